/*
 * Converts the live GPU globals to and from a packed byte blob whose layout is the order of two
 * field tables. Blob work goes through a GpuImage copied from the globals: saving and hashing read
 * that copy, loading decodes into it and then writes it back. A save-state load checks ranges
 * first and updates the backend afterwards, while the checkpoint pair also carries side counters,
 * widescreen state and the packet memo outside the blob. The checkpoint is one global slot, filled
 * by a save and emptied by the next restore.
 */
#include "gpu/gpu_state.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/hooks/device_services.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"
#include "gpu/gpu_dma_prewalk.h"
#include "gpu/widescreen.h"
#include "gpu/ws_gpu.h"

namespace {

// Where a blob field lives: in GpuState or in the GPU's side bookkeeping.
enum Home : uint8_t { kState, kAux };

// Offset and size let one loop copy a field whatever its type. The table order is the blob format
// and the blob holds no field names, so swapping two entries of equal size would still pass the
// size check and decode wrongly.
struct Field {
  const char* name;
  uint8_t size;
  Home home;
  size_t offset;
  // Read only in the dump's kTail loop; an entry set to false in kHead would still be printed.
  bool dumped;
};

#define QR_S(name) \
  { #name, sizeof(GpuState::name), kState, offsetof(GpuState, name), true }
#define QR_A(name) \
  { #name, sizeof(GpuAuxState::name), kAux, offsetof(GpuAuxState, name), false }

// The blob in order. gp0_cmd_buf sits between gp0_state and gp0_words_collected
// and is handled on its own.
constexpr Field kHead[] = {
    QR_S(texpage_x),
    QR_S(texpage_y),
    QR_S(semi_transparency),
    QR_S(texpage_colors),
    QR_S(dither_enabled),
    QR_S(draw_to_display),
    QR_S(texture_disable),
    QR_S(texture_window_value),
    QR_S(set_mask_bit),
    QR_S(check_mask_bit),
    QR_S(interlace_field),
    QR_S(reverse_flag),
    QR_S(draw_area_left),
    QR_S(draw_area_top),
    QR_S(draw_area_right),
    QR_S(draw_area_bottom),
    QR_S(draw_offset_x),
    QR_S(draw_offset_y),
    QR_S(hres1),
    QR_S(hres2),
    QR_S(vres),
    QR_S(video_mode),
    QR_S(display_depth),
    QR_S(vertical_interlace),
    QR_S(display_disabled),
    QR_S(irq1_flag),
    QR_S(dma_direction),
    QR_S(lcf),
    QR_S(display_area_x),
    QR_S(display_area_y),
    QR_S(h_display_x1),
    QR_S(h_display_x2),
    QR_S(v_display_y1),
    QR_S(v_display_y2),
    QR_S(gpuread_latch),
    QR_S(gp0_state),
};
constexpr Field kTail[] = {
    QR_S(gp0_words_collected),  QR_S(gp0_words_needed),
    QR_S(gp0_next_source_addr), QR_S(gp0_cmd_source_addr),
    QR_S(polyline_color),       QR_S(polyline_prev_x),
    QR_S(polyline_prev_y),      QR_S(polyline_prev_c),
    QR_S(polyline_semi_trans),  QR_S(polyline_has_prev),
    QR_S(vram_write_x),         QR_S(vram_write_y),
    QR_S(vram_write_w),         QR_S(vram_write_h),
    QR_S(vram_write_col),       QR_S(vram_write_row),
    QR_S(vram_write_remaining), QR_S(vram_read_active),
    QR_S(vram_read_x),          QR_S(vram_read_y),
    QR_S(vram_read_w),          QR_S(vram_read_h),
    QR_S(vram_read_col),        QR_S(vram_read_row),
    QR_A(display24_width),      QR_A(display_change_pending),
    QR_A(last_display_height),
};
#undef QR_S
#undef QR_A

// The serialised part of the GPU, as one value that can be decoded and checked
// before it replaces the live state.
struct GpuImage {
  GpuState state;
  GpuAuxState aux;
};

uint8_t* field_ptr(GpuImage& img, const Field& f) {
  uint8_t* base = f.home == kState ? reinterpret_cast<uint8_t*>(&img.state) : reinterpret_cast<uint8_t*>(&img.aux);
  return base + f.offset;
}

// Starting from the live values means that whatever a decoder does not reach, including members in
// neither table, goes back unchanged.
GpuImage live_image() {
  GpuImage img;
  std::memcpy(&img.state, &g_gpu, sizeof g_gpu);
  std::memcpy(&img.aux, &g_gpu_aux, sizeof g_gpu_aux);
  return img;
}

// Of the side bookkeeping only these three members are written back, so a new QR_A entry needs its
// own line here too.
void apply_image(const GpuImage& img) {
  std::memcpy(&g_gpu, &img.state, sizeof g_gpu);
  g_gpu_aux.display24_width = img.aux.display24_width;
  g_gpu_aux.display_change_pending = img.aux.display_change_pending;
  g_gpu_aux.last_display_height = img.aux.last_display_height;
}

int serialize_image(GpuImage& img, StateBlobWriter* w) {
  if (!w->cursor) {
    // The count is the constant, not a sum over the tables, so a changed table has to be matched
    // in GPU_STATE_SIZE.
    w->count += GPU_STATE_SIZE;
    return 1;
  }
  auto put = [&](const void* p, size_t size) { return w->room() >= 4 && w->put(p, size); };
  for (const Field& f : kHead)
    if (!put(field_ptr(img, f), f.size)) return 0;
  for (uint32_t word : img.state.gp0_cmd_buf)
    if (!put(&word, 4)) return 0;
  for (const Field& f : kTail)
    if (!put(field_ptr(img, f), f.size)) return 0;
  return 1;
}

int deserialize_image(GpuImage& img, StateBlobReader* r) {
  auto take = [&](void* p, size_t size) {
    // The order of the pointers is tested before the subtraction: an end one byte before the
    // cursor would give -1, which as size_t is huge and would pass the length test.
    if (!r->cursor || r->end < r->cursor || size_t(r->end - r->cursor) < size) return false;
    std::memcpy(p, r->cursor, size);
    r->cursor += size;
    return true;
  };
  for (const Field& f : kHead)
    if (!take(field_ptr(img, f), f.size)) return 0;
  for (uint32_t& word : img.state.gp0_cmd_buf)
    if (!take(&word, 4)) return 0;
  for (const Field& f : kTail)
    if (!take(field_ptr(img, f), f.size)) return 0;
  return 1;
}

// The values that index a buffer or drive a transfer must be ones the GPU
// itself can produce; anything else would make the command collector write past
// gp0_cmd_buf or a transfer overrun the VRAM staging buffer.
bool image_in_range(const GpuImage& img) {
  const GpuState& g = img.state;
  if (g.gp0_state > GP0_SHADED_POLYLINE) return false;
  if (g.gp0_words_collected > 16 || g.gp0_words_needed > 16) return false;
  if (g.vram_write_w > VRAM_WIDTH || g.vram_write_h > VRAM_HEIGHT) return false;
  if (g.vram_read_w > VRAM_WIDTH || g.vram_read_h > VRAM_HEIGHT) return false;
  // Position and remaining count matter only during an upload, so leftovers in another port state
  // do not refuse the blob. Column and row are zero-based, hence the exclusive bounds.
  if (g.gp0_state == GP0_CPU_TO_VRAM) {
    if (!g.vram_write_w || !g.vram_write_h) return false;
    if (g.vram_write_col >= g.vram_write_w || g.vram_write_row >= g.vram_write_h) return false;
    // Two 16-bit pixels travel in each word, rounded up: a 3 by 3 upload has 9 pixels and needs (9
    // + 1) / 2 = 5 words.
    if (g.vram_write_remaining > (uint32_t(g.vram_write_w) * g.vram_write_h + 1) / 2) return false;
  }
  if (g.vram_read_active && (!g.vram_read_w || !g.vram_read_h)) return false;
  if (img.aux.display24_width > VRAM_WIDTH) return false;
  return true;
}

constexpr uint64_t kHashStart = 0x14650FB0739D0383ull;
constexpr uint64_t kHashPrime = 0x100000001B3ull;

struct Checkpoint {
  uint8_t blob[GPU_CHECKPOINT_CAPACITY];
  // Zero means that no checkpoint is held.
  uint32_t bytes = 0;
  uint32_t gpustat_poll_count;
  int32_t doff_run_min, doff_run_max, doff_run_cnt;
  uint8_t split_left_drawn, split_right_drawn;
  uint16_t split_display_w, split_display_h;
  std::unique_ptr<uint8_t[]> memo;  // a PacketMemoSnapshot, allocated on first use
  WidescreenFrameState ws;  // the widescreen per-frame state with the GP0 notes
};
Checkpoint g_checkpoint;

}  // namespace

// Runs the counting pass, which relies on a fresh writer having a null cursor.
uint32_t gpu_state_size() {
  StateBlobWriter counter;
  gpu_state_serialize(&counter);
  return uint32_t(counter.count);
}

int gpu_state_serialize(StateBlobWriter* writer) {
  if (!writer) return 0;
  GpuImage img = live_image();
  return serialize_image(img, writer);
}

// No length is passed in, so the caller must provide at least gpu_state_size() bytes.
void gpu_state_save(uint8_t* buffer) {
  if (!buffer) return;
  StateBlobWriter w;
  w.cursor = buffer;
  w.limit = buffer + gpu_state_size();
  gpu_state_serialize(&w);
}

// Unlike gpu_state_load, this checks no ranges and makes no backend calls; gpu_checkpoint_restore
// makes its own afterwards.
int gpu_state_deserialize(StateBlobReader* reader) {
  if (!reader) return 0;
  // The fields read before a short one stay applied.
  GpuImage img = live_image();
  const int ok = deserialize_image(img, reader);
  apply_image(img);
  return ok;
}

int gpu_state_load(const uint8_t* buffer, size_t size) {
  if (!buffer || size != gpu_state_size()) return 0;
  GpuImage img = live_image();
  StateBlobReader r{buffer, buffer + size};
  // Decoding and checking touch only the local image, so a refusal has nothing to undo.
  if (!deserialize_image(img, &r) || !image_in_range(img)) return 0;
  apply_image(img);
  // This and the backend calls below take their values from g_gpu, so they must follow
  // apply_image.
  video_set_standard(int(g_gpu.video_mode));
  ws_frame_state_reset();
  backend_set_draw_area(g_gpu.draw_area_left, g_gpu.draw_area_top, g_gpu.draw_area_right, g_gpu.draw_area_bottom);
  backend_set_dither(int(g_gpu.dither_enabled));
  // A blob may have been taken in the middle of an upload, so the backend's flag follows the
  // loaded port state.
  backend_set_hd_upload(g_gpu.gp0_state == GP0_CPU_TO_VRAM ? 1 : 0);
  ws_nw_sync_backend();
  return 1;
}

// Overwrites the single slot, so checkpoints do not nest. The capacity test comes first, before
// anything in the slot changes.
int gpu_checkpoint_save() {
  if (gpu_state_size() > GPU_CHECKPOINT_CAPACITY) return 0;
  StateBlobWriter w;
  w.cursor = g_checkpoint.blob;
  w.limit = g_checkpoint.blob + GPU_CHECKPOINT_CAPACITY;
  if (!gpu_state_serialize(&w)) return 0;
  g_checkpoint.bytes = uint32_t(w.count);
  // The blob carries only three side values; these others are kept beside it.
  const GpuAuxState& a = g_gpu_aux;
  g_checkpoint.gpustat_poll_count = a.gpustat_poll_count;
  g_checkpoint.doff_run_min = a.doff_run_min;
  g_checkpoint.doff_run_max = a.doff_run_max;
  g_checkpoint.doff_run_cnt = a.doff_run_cnt;
  g_checkpoint.split_left_drawn = a.split_left_drawn;
  g_checkpoint.split_right_drawn = a.split_right_drawn;
  g_checkpoint.split_display_w = a.split_display_w;
  g_checkpoint.split_display_h = a.split_display_h;
  g_checkpoint.ws = g_ws_frame;
  // The buffer is allocated once and reused by later saves, so the snapshot size must stay the
  // same while the program runs.
  if (!g_checkpoint.memo) g_checkpoint.memo.reset(new uint8_t[gpu_packet_memo_snapshot_size()]);
  gpu_packet_memo_snapshot(reinterpret_cast<PacketMemoSnapshot*>(g_checkpoint.memo.get()));
  return 1;
}

// Does nothing without a held checkpoint, and a second call after one save is such a case.
void gpu_checkpoint_restore() {
  if (g_checkpoint.bytes == 0) return;
  StateBlobReader r{g_checkpoint.blob, g_checkpoint.blob + g_checkpoint.bytes};
  (void)gpu_state_deserialize(&r);
  GpuAuxState& a = g_gpu_aux;
  a.gpustat_poll_count = g_checkpoint.gpustat_poll_count;
  a.doff_run_min = g_checkpoint.doff_run_min;
  a.doff_run_max = g_checkpoint.doff_run_max;
  a.doff_run_cnt = g_checkpoint.doff_run_cnt;
  a.split_left_drawn = g_checkpoint.split_left_drawn;
  a.split_right_drawn = g_checkpoint.split_right_drawn;
  a.split_display_w = g_checkpoint.split_display_w;
  a.split_display_h = g_checkpoint.split_display_h;
  g_ws_frame = g_checkpoint.ws;
  gpu_packet_memo_restore(reinterpret_cast<const PacketMemoSnapshot*>(g_checkpoint.memo.get()));
  backend_set_texture_window(g_gpu.texture_window_value);
  backend_set_draw_area(g_gpu.draw_area_left, g_gpu.draw_area_top, g_gpu.draw_area_right, g_gpu.draw_area_bottom);
  backend_set_draw_offset(g_gpu.draw_offset_x, g_gpu.draw_offset_y);
  backend_set_mask_bits(int(g_gpu.set_mask_bit), int(g_gpu.check_mask_bit));
  backend_set_dither(int(g_gpu.dither_enabled));
  ws_nw_sync_backend();
  // Whatever the sync touched of the per-frame state is the checkpoint's again.
  g_ws_frame = g_checkpoint.ws;
  g_checkpoint.bytes = 0;
}

// Covers the blob and the poll count only; changes to the widescreen state, the packet memo or the
// other side counters do not show. A result of 0 also stands for a failed serialisation.
uint64_t gpu_checkpoint_hash() {
  uint8_t blob[GPU_CHECKPOINT_CAPACITY];
  if (gpu_state_size() > GPU_CHECKPOINT_CAPACITY) return 0;
  StateBlobWriter w;
  w.cursor = blob;
  w.limit = blob + sizeof blob;
  if (!gpu_state_serialize(&w)) return 0;
  uint64_t h = kHashStart;
  // Xor comes before the multiply for each byte, and the product wraps at 64 bits, so the result
  // depends on byte order as well as content.
  for (size_t i = 0; i < w.count; i++) h = (h ^ blob[i]) * kHashPrime;
  return (h ^ uint64_t(g_gpu_aux.gpustat_poll_count)) * kHashPrime;
}

void gpu_state_dump(char* text, size_t size) {
  if (!text || size < 2) return;
  text[0] = 0;
  size_t used = 0;
  // Appends one piece; false when the dump has to end here.
  auto piece = [&](int n) {
    if (n < 0) {
      text[0] = 0;
      return false;
    }
    const size_t room = size - used;
    // snprintf returns the length it wanted, not what it wrote. With size 10, used 4 and n 9, room
    // is 6, so used becomes 9, the index of the terminator; one byte is left and the dump stops.
    used += size_t(n) < room ? size_t(n) : room - 1;
    return size - used >= 2;
  };
  GpuImage img = live_image();
  auto value_of = [&](const Field& f) -> unsigned long long {
    const uint8_t* p = field_ptr(img, f);
    // Any size other than 2 is read as four bytes, so a dumped field has to be two or four bytes
    // wide.
    if (f.size == 2) {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  for (const Field& f : kHead)
    if (!piece(std::snprintf(text + used, size - used, " %s %llx", f.name, value_of(f)))) return;
  for (int i = 0; i < 16; i++)
    if (!piece(std::snprintf(text + used, size - used, " gp0_cmd_buf%d %08x", i, g_gpu.gp0_cmd_buf[i]))) return;
  for (const Field& f : kTail) {
    if (!f.dumped) continue;
    if (!piece(std::snprintf(text + used, size - used, " %s %llx", f.name, value_of(f)))) return;
  }
  // A dump cut short returns earlier, so it lacks this newline.
  piece(std::snprintf(text + used, size - used, "\n"));
}

uint32_t gpu_vram_size() {
  // Two bytes for each 16-bit pixel.
  return VRAM_WIDTH * VRAM_HEIGHT * 2;
}

// Three-way comparison in the form qsort takes; memcpy lets the elements lie at any alignment.
int u32_compare(const void* a, const void* b) {
  uint32_t x, y;
  std::memcpy(&x, a, 4);
  std::memcpy(&y, b, 4);
  // Compares instead of subtracting, because 1 - 0xFFFFFFFF wraps to 2 and would sort 1 after the
  // larger value.
  return x < y ? -1 : (x > y ? 1 : 0);
}
