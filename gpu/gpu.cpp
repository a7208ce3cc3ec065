// GPU registers, GP1, VBlank, the displayed rectangle, and the GP0 port with its
// command collector and VRAM transfers.
#include "gpu/gpu.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/hooks/translation.h"
#include "core/events.h"
#include "core/exec_links.h"
#include "core/hooks/device_services.h"
#include "devices/dma_gpu_list.h"
#include "core/hooks/diagnostics.h"
#include "devices/hooks/device_trace.h"
#include "gpu/backend.h"
#include "gpu/gpu_internal.h"
#include "gpu/vram_display.h"
#include "gpu/widescreen.h"
#include "gpu/ws_gpu.h"
#include "include/psx_runtime.h"
#include "gpu/hooks/vblank_hooks.h"
#include "core/hooks/overlay_runtime.h"
#include "core/hooks/netplay_session.h"

// VRAM starts on a page boundary. Where it otherwise lands within a 4 KiB page
// depends on everything linked before it, and moves the rasterizer's frame
// time by several per cent (accesses whose addresses agree in the low twelve
// bits wait for one another).
alignas(4096) uint16_t gpu_vram[VRAM_WIDTH * VRAM_HEIGHT];
GpuState g_gpu;
// The offset extremes start inverted so that the first draw offset replaces both of them. An age
// of 255 is the saturated value, meaning that half of the split has not been drawn recently.
GpuAuxState g_gpu_aux = [] {
  GpuAuxState a{};
  a.doff_run_min = 2147483647;
  a.doff_run_max = -2147483647;
  a.left_age = a.right_age = 255;
  return a;
}();
GpuCounters g_gpu_counters;
// An index of -1 means no transfer is being recorded. Zero would be a valid entry and would
// collect words that do not belong to it.
GpuHistories g_gpu_hist = [] {
  GpuHistories h{};
  h.a0_current = -1;
  h.c0_current = -1;
  return h;
}();

// Read by the safe point's inline quiet visit (include/psx_runtime.h).
ExecGateSwitch<uint8_t, EXEC_GATE_FRAME_WORK> g_frame_callback_pending{0};

namespace {

// The configured standard is kept apart from g_gpu.video_mode because a reset and GP1(08) both
// overwrite the latter; gpu_power_on reapplies this one.
int g_configured_pal = 0;
void (*g_frame_callback)() = nullptr;
uint8_t g_frame_callback_busy = 0;
// Negative until the environment has been read, then 0 or 1.
int g_pollhack_switch = -1;

// Staging buffer handed to the renderer at the end of a CPU-to-VRAM transfer.
uint16_t g_staging[VRAM_WIDTH * VRAM_HEIGHT];

// The format must consume exactly two 32-bit values, the opcode and the whole word. Text beyond 95
// characters is cut off.
[[noreturn]] void fatal_command(const char* format, uint32_t opcode, uint32_t word) {
  char text[96];
  std::snprintf(text, sizeof text, format, opcode, word);
  crash_fatal(text);
}

// Reads PSX_POLLHACK_VBLANK on the first call and caches the answer, so later changes to the
// environment have no effect until gpu_pollhack_switch_reset. Just the first character is tested:
// "1" and "10" both enable it.
bool pollhack_enabled() {
  if (g_pollhack_switch < 0) {
    const char* v = std::getenv("PSX_POLLHACK_VBLANK");
    g_pollhack_switch = (v && v[0] == '1') ? 1 : 0;
  }
  return g_pollhack_switch == 1;
}

// Keeps up to four distinct display starts, oldest first. A repeated value returns early and does
// not move to the end. With 0, 256, 512, 640 stored, 320 drops the 0 and gives 256, 512, 640, 320.
void note_recent_display_x(uint32_t x) {
  GpuAuxState& a = g_gpu_aux;
  for (uint32_t i = 0; i < a.recent_display_count; ++i)
    if (a.recent_display_x[i] == x) return;
  if (a.recent_display_count < 4) {
    a.recent_display_x[a.recent_display_count++] = x;
    return;
  }
  for (int i = 0; i < 3; ++i) a.recent_display_x[i] = a.recent_display_x[i + 1];
  a.recent_display_x[3] = x;
}

// Records the rectangle and the guest registers at the moment of the command, so start_cpu_to_vram
// must have stored the normalized rectangle before calling. Without a CPU context the registers
// and stack words stay zero.
void fill_a0_entry(GpuA0Entry& e) {
  e = GpuA0Entry{};
  e.x = g_gpu.vram_write_x;
  e.y = g_gpu.vram_write_y;
  e.w = g_gpu.vram_write_w;
  e.h = g_gpu.vram_write_h;
  e.func = g_current_func;
  const CpuContext* ctx = g_dbg_cpu_context;
  if (ctx) {
    e.sp = ctx->gpr[29];
    e.ra = ctx->gpr[31];
    e.s1 = ctx->gpr[17];
    e.s2 = ctx->gpr[18];
    e.a0 = ctx->gpr[4];
    e.a1 = ctx->gpr[5];
  }
  e.frame = static_cast<uint32_t>(g_frame_counter);
  // Ten stack words, each only while it lies inside RAM.
  uint32_t base = e.sp & g_ram_mask & 0x7FFFFF;
  for (uint32_t i = 0; i < 10; ++i) {
    // The masked offset serves for the range check alone; the read uses the guest's own address. A
    // stack pointer 8 bytes below the end of RAM yields two words and leaves the other eight at
    // zero.
    uint32_t off = base + i * 4;
    if (ctx && off + 4 <= g_ram_size) e.stack[i] = bus_read32(e.sp + i * 4);
  }
}

void start_cpu_to_vram() {
  const uint32_t* w = g_gpu.gp0_cmd_buf;
  g_gpu.vram_write_x = static_cast<uint16_t>(w[1] & 1023);
  g_gpu.vram_write_y = static_cast<uint16_t>((w[1] >> 16) & 511);
  // A size field of 0 stands for the full dimension, because 1024 and 512 do not fit into the
  // masked bits. The result is 1..1024 by 1..512.
  uint32_t ww = w[2] & 1023, hh = (w[2] >> 16) & 511;
  g_gpu.vram_write_w = static_cast<uint16_t>(ww ? ww : 1024);
  g_gpu.vram_write_h = static_cast<uint16_t>(hh ? hh : 512);
  backend_hd_upload_begin(g_gpu.vram_write_x, g_gpu.vram_write_y, g_gpu.vram_write_w, g_gpu.vram_write_h);
  GpuHistories& h = g_gpu_hist;
  // Cleared before the capacity test: this history keeps the first GPU_A0_HISTORY transfers and
  // then stops, and a stale index would add the words of later transfers to an old entry.
  h.a0_current = -1;
  if (h.a0_count < GPU_A0_HISTORY) {
    fill_a0_entry(h.a0[h.a0_count]);
    h.a0_current = static_cast<int32_t>(h.a0_count++);
  }
  g_gpu.vram_write_col = g_gpu.vram_write_row = 0;
  // Each data word carries two pixels, so an odd count is rounded up. A 3x3 rectangle has 9 pixels
  // and takes 5 words.
  g_gpu.vram_write_remaining = (static_cast<uint32_t>(g_gpu.vram_write_w) * g_gpu.vram_write_h + 1) / 2;
  g_gpu.gp0_state = GP0_CPU_TO_VRAM;
}

void start_vram_to_cpu() {
  const uint32_t* w = g_gpu.gp0_cmd_buf;
  g_gpu.vram_read_x = static_cast<uint16_t>(w[1] & 1023);
  g_gpu.vram_read_y = static_cast<uint16_t>((w[1] >> 16) & 511);
  uint32_t ww = w[2] & 1023, hh = (w[2] >> 16) & 511;
  g_gpu.vram_read_w = static_cast<uint16_t>(ww ? ww : 1024);
  g_gpu.vram_read_h = static_cast<uint16_t>(hh ? hh : 512);
  GpuHistories& h = g_gpu_hist;
  // Unlike the A0 history this one is a ring of 256, so the newest read replaces the oldest and
  // there is always a slot to record into.
  uint32_t slot = static_cast<uint32_t>(h.c0_total & 255);
  h.c0_total++;
  GpuC0Entry& e = h.c0[slot];
  e = GpuC0Entry{};
  e.x = g_gpu.vram_read_x;
  e.y = g_gpu.vram_read_y;
  e.w = g_gpu.vram_read_w;
  e.h = g_gpu.vram_read_h;
  e.func = g_current_func;
  if (g_dbg_cpu_context) {
    e.sp = g_dbg_cpu_context->gpr[29];
    e.s1 = g_dbg_cpu_context->gpr[17];
  }
  e.frame = static_cast<uint32_t>(g_frame_counter);
  h.c0_current = static_cast<int32_t>(slot);
  g_gpu.vram_read_col = g_gpu.vram_read_row = 0;
  // From here gpu_read_data delivers pixels instead of the latch. GP0 stays in its current state,
  // since the data leaves through the read port.
  g_gpu.vram_read_active = 1;
}

void vram_copy() {
  const uint32_t* w = g_gpu.gp0_cmd_buf;
  int sx = w[1] & 1023, sy = (w[1] >> 16) & 511;
  int dx = w[2] & 1023, dy = (w[2] >> 16) & 511;
  int cw = w[3] & 1023, ch = (w[3] >> 16) & 511;
  // A zero width or height means 1024 or 512, as in the transfers. The rectangles are passed on
  // without splitting them at the VRAM edges.
  backend_copy(sx, sy, dx, dy, cw ? cw : 1024, ch ? ch : 512);
}

// Stores one pixel of a CPU-to-VRAM transfer and advances the cursor; true when
// the rectangle is complete (the transfer has then been finished).
inline bool cpu_to_vram_pixel(uint16_t pixel) {
  GpuState& g = g_gpu;
  // Both coordinates wrap, so a rectangle at x 1020 with width 8 continues at x 0 in the same row.
  // As the size is at most 1024x512, no pixel is visited twice within a transfer.
  int x = (g.vram_write_x + g.vram_write_col) & 1023;
  int y = (g.vram_write_y + g.vram_write_row) & 511;
  // A protected pixel is skipped, but the cursor below still advances, as the incoming data was
  // consumed. The test reads through the backend, while the store goes to gpu_vram and reaches the
  // renderer when the transfer finishes.
  if (!g.check_mask_bit || !(backend_vram_read(x, y) & 0x8000)) {
    gpu_vram[y * VRAM_WIDTH + x] = g.set_mask_bit ? static_cast<uint16_t>(pixel | 0x8000) : pixel;
    if (vram_dirty_enabled()) vram_dirty_mark_row(y);
  }
  if (++g.vram_write_col >= g.vram_write_w) {
    g.vram_write_col = 0;
    if (++g.vram_write_row >= g.vram_write_h) {
      gpu_vram_write_finish();
      return true;
    }
  }
  return false;
}

void polyline_flat_word(uint32_t word) {
  GpuState& g = g_gpu;
  // The terminator is recognized once two vertices have arrived, so the first two words are taken
  // as vertices whatever they contain. The mask looks at the top four bits of each half:
  // 0x55555555 and 0x50005000 both end the line.
  if ((word & 0xF000F000) == 0x50005000 && g.polyline_has_prev >= 2) {
    g.gp0_state = GP0_AWAIT_COMMAND;
    return;
  }
  int32_t x = gpu_vertex_x(word) + g.draw_offset_x;
  int32_t y = gpu_vertex_y(word) + g.draw_offset_y;
  if (g.polyline_has_prev == 0) {
    g.polyline_prev_x = x;
    g.polyline_prev_y = y;
    g.polyline_has_prev = 1;
    return;
  }
  // A segment more than 1023 pixels wide or 511 high is dropped, yet its end point still becomes
  // the start of the next segment. The draw offset was added to both ends and cancels out here.
  if (std::abs(x - g.polyline_prev_x) <= 1023 && std::abs(y - g.polyline_prev_y) <= 511)
    backend_draw_line(g.polyline_prev_x, g.polyline_prev_y, x, y, g.polyline_color);
  g.polyline_prev_x = x;
  g.polyline_prev_y = y;
  g.polyline_has_prev = 2;
}

// Steps through polyline_has_prev: 0 expects the first vertex, whose colour came with the command
// word; 1 expects a colour; 2 expects the vertex for it and draws; 3 follows a drawn segment and
// expects a terminator or the next colour. A terminator pattern is therefore honoured only in the
// place of a colour, and a vertex with the same bits is still drawn.
void polyline_shaded_word(uint32_t word) {
  GpuState& g = g_gpu;
  switch (g.polyline_has_prev) {
    case 0:
      g.polyline_prev_x = gpu_vertex_x(word) + g.draw_offset_x;
      g.polyline_prev_y = gpu_vertex_y(word) + g.draw_offset_y;
      g.polyline_prev_c = g.polyline_color;
      g.polyline_has_prev = 1;
      break;
    case 3:
      if ((word & 0xF000F000) == 0x50005000) {
        g.gp0_state = GP0_AWAIT_COMMAND;
        break;
      }
      [[fallthrough]];
    case 1:
      g.polyline_color = gpu_colour15(word);
      g.polyline_has_prev = 2;
      break;
    default: {
      int32_t x = gpu_vertex_x(word) + g.draw_offset_x;
      int32_t y = gpu_vertex_y(word) + g.draw_offset_y;
      if (std::abs(x - g.polyline_prev_x) <= 1023 && std::abs(y - g.polyline_prev_y) <= 511)
        backend_draw_shaded_line(g.polyline_prev_x, g.polyline_prev_y, g.polyline_prev_c, x, y, g.polyline_color);
      g.polyline_prev_x = x;
      g.polyline_prev_y = y;
      // The end colour becomes the next start colour even if the segment was too long to draw, so
      // that colour and position stay paired.
      g.polyline_prev_c = g.polyline_color;
      g.polyline_has_prev = 3;
      break;
    }
  }
}

}  // namespace

void gpu_pollhack_switch_reset() {
  g_pollhack_switch = -1;
}

// ---------------------------------------------------------------------------
// Reset and power

void gpu_reset(int clear_vram) {
  // Serves both power-on and GP1(00). Only the former clears VRAM; in the latter case the backend
  // is initialized again with the picture the guest left there.
  GpuState& g = g_gpu;
  ws_frame_state_reset();
  if (clear_vram) {
    std::memset(gpu_vram, 0, sizeof gpu_vram);
    vram_dirty_mark_all();
  }
  backend_init(gpu_vram);
  g.gp0_state = 0;
  g.gp0_words_collected = g.gp0_words_needed = 0;
  std::memset(g.gp0_cmd_buf, 0, sizeof g.gp0_cmd_buf);
  // All ones marks the source address as unknown until one is supplied.
  g.gp0_next_source_addr = g.gp0_cmd_source_addr = 0xFFFFFFFF;
  g.polyline_color = g.polyline_prev_c = 0;
  g.polyline_prev_x = g.polyline_prev_y = 0;
  g.polyline_semi_trans = g.polyline_has_prev = 0;
  g.vram_write_x = g.vram_write_y = g.vram_write_w = g.vram_write_h = 0;
  g.vram_write_col = g.vram_write_row = 0;
  g.vram_write_remaining = 0;
  g.vram_read_active = 0;
  g.vram_read_x = g.vram_read_y = g.vram_read_w = g.vram_read_h = g.vram_read_col = g.vram_read_row = 0;
  g.texpage_x = g.texpage_y = g.semi_transparency = g.texpage_colors = 0;
  g.dither_enabled = g.draw_to_display = g.texture_disable = 0;
  backend_set_dither(0);
  g.set_mask_bit = g.check_mask_bit = 0;
  g.interlace_field = g.reverse_flag = 0;
  g.draw_area_left = g.draw_area_top = g.draw_area_right = g.draw_area_bottom = 0;
  g.draw_offset_x = g.draw_offset_y = 0;
  g.texture_window_value = 0;
  GpuAuxState& a = g_gpu_aux;
  a.split_left_drawn = a.split_right_drawn = 0;
  a.split_display_w = a.split_display_h = 0;
  a.left_age = a.right_age = 255;
  a.split_last_w = a.split_last_h = 0;
  g.hres1 = g.hres2 = g.vres = g.video_mode = 0;
  // Falls back to standard 0 whatever gpu_set_pal configured, which is why gpu_power_on sets the
  // standard after the reset and not before it.
  video_set_standard(0);
  g.display_depth = g.vertical_interlace = 0;
  g.display_disabled = 1;
  g.irq1_flag = g.dma_direction = g.lcf = 0;
  g.display_area_x = g.display_area_y = 0;
  // These defaults give a span of 2560 cycles, or 256 pixels at the 10 cycles per dot of hres1 0,
  // and 240 lines.
  g.h_display_x1 = 512;
  g.h_display_x2 = 3072;
  g.v_display_y1 = 16;
  g.v_display_y2 = 256;
  g.gpuread_latch = 0;
  a.gpustat_poll_count = 0;
  a.display24_width = 0;
  a.display_change_pending = 0;
  a.last_display_height = 0;
  a.rect_flip = 0;
  a.texture_disable_allowed = 0;
}

void gpu_power_on() {
  gpu_reset(1);
  g_gpu.video_mode = g_configured_pal ? 1 : 0;
  video_set_standard(g_configured_pal);
}

void gpu_set_pal(int flag) {
  g_configured_pal = flag != 0;
  g_gpu.video_mode = static_cast<uint32_t>(g_configured_pal);
  video_set_standard(g_configured_pal);
}

// ---------------------------------------------------------------------------
// Read ports

// GPUSTAT as the guest would read it, without the read's effects (the poll
// counter, its interlace flip and VBlank raise): for the diagnostics.
uint32_t gpu_status_peek() {
  const GpuState& g = g_gpu;
  // Bits 26 and 28 are constant, so the command and DMA ready flags read as set in every state.
  // Bit 25 follows just whether a DMA direction is selected, and bit 27 whether a VRAM read still
  // has pixels to deliver.
  uint32_t s = (g.texpage_x & 15) | (g.texpage_y & 1) << 4 | (g.semi_transparency & 3) << 5 |
               (g.texpage_colors & 3) << 7 | (g.dither_enabled & 1) << 9 | (g.draw_to_display & 1) << 10 |
               (g.set_mask_bit & 1) << 11 | (g.check_mask_bit & 1) << 12 | (g.interlace_field & 1) << 13 |
               (g.reverse_flag & 1) << 14 | (g.texture_disable & 1) << 15 | (g.hres2 & 1) << 16 | (g.hres1 & 3) << 17 |
               (g.vres & 1) << 19 | (g.video_mode & 1) << 20 | (g.display_depth & 1) << 21 |
               (g.vertical_interlace & 1) << 22 | (g.display_disabled & 1) << 23 | (g.irq1_flag & 1) << 24 |
               (g.dma_direction != 0 ? 1u : 0u) << 25 | 1u << 26 | (g.vram_read_active != 0 ? 1u : 0u) << 27 |
               1u << 28 | (g.dma_direction & 3) << 29 | (g.lcf & 1) << 31;
  return s;
}

uint32_t gpu_read_status() {
  GpuState& g = g_gpu;
  // The count is also cleared by each VBlank, so the threshold means 1000 status reads within one
  // period, as in a tight wait loop. It restarts at the threshold even with the switch off.
  if (++g_gpu_aux.gpustat_poll_count >= 1000) {
    g_gpu_aux.gpustat_poll_count = 0;
    if (pollhack_enabled()) {
      g_gpu_aux.pollhack_raise++;
      // The field bit is flipped before the status is composed, so the poll that triggers the
      // raise already sees bit 31 changed.
      g.lcf ^= 1;
      irq_raise(0, 0);
      event_ring_push_value(10, 16, 0xFFFFFFFF);
    }
  }
  return gpu_status_peek();
}

// Returns two pixels per read, the first in the low half. When the rectangle has an odd number of
// pixels, the last word has a zero high half: a 3x1 read takes two words, the second with one
// pixel. Once the transfer is over, the latch repeats the last word until GP1(10h) or a reset
// replaces it.
uint32_t gpu_read_data() {
  GpuState& g = g_gpu;
  if (!g.vram_read_active) return g.gpuread_latch;
  auto read_advance = [&]() -> uint32_t {
    uint32_t p = backend_vram_read((g.vram_read_x + g.vram_read_col) & 1023, (g.vram_read_y + g.vram_read_row) & 511);
    if (++g.vram_read_col >= g.vram_read_w) {
      g.vram_read_col = 0;
      g.vram_read_row++;
    }
    if (g.vram_read_row >= g.vram_read_h) g.vram_read_active = 0;
    return p;
  };
  uint32_t result = read_advance();
  // The first pixel may have ended the transfer, so the flag is tested again before fetching the
  // second.
  if (g.vram_read_active) result |= read_advance() << 16;
  GpuHistories& h = g_gpu_hist;
  if (h.c0_current >= 0) {
    GpuC0Entry& e = h.c0[h.c0_current];
    if (e.words < 4) e.first[e.words] = result;
    e.words++;
    if (!g.vram_read_active) h.c0_current = -1;
  }
  g.gpuread_latch = result;
  return result;
}

// ---------------------------------------------------------------------------
// GP1

void gp1_write(uint32_t word) {
  GpuState& g = g_gpu;
  // The top two bits are ignored, so 0x45 acts as 0x05.
  uint32_t cmd = (word >> 24) & 0x3F;
  switch (cmd) {
    case 0x00:
      gpu_reset(0);
      break;
    case 0x01:
      // An aborted transfer does not reach gpu_vram_write_finish, so the HD upload flag has to be
      // dropped here. This must come before the state is overwritten, as the test depends on it.
      if (g.gp0_state == GP0_CPU_TO_VRAM) backend_set_hd_upload(0);
      g.gp0_state = 0;
      g.gp0_words_collected = g.gp0_words_needed = 0;
      g.vram_write_remaining = 0;
      break;
    case 0x02:
      g.irq1_flag = 0;
      break;
    case 0x03: {
      uint32_t now = word & 1;
      // Acts on the change from enabled to disabled, so it has to run before display_disabled is
      // updated. Repeated disable commands do not clear the margins again.
      if (now == 1 && g.display_disabled == 0 && ws_nw_backdrop_clear_reveal() && ws_mode() == 2) {
        for (uint32_t i = 0; i < g_gpu_aux.recent_display_count; ++i)
          backend_wide_fill_margins(static_cast<int>(g_gpu_aux.recent_display_x[i]), 0, 512, 0, 3);
      }
      g.display_disabled = now;
      break;
    }
    case 0x04:
      g.dma_direction = word & 3;
      break;
    case 0x05:
      g.display_area_x = word & 0x3FF;
      g.display_area_y = (word >> 10) & 0x1FF;
      note_recent_display_x(g.display_area_x);
      gpu_timeline_record(2, g.display_area_x, g.display_area_y);
      break;
    case 0x06:
      g.h_display_x1 = word & 0xFFF;
      g.h_display_x2 = (word >> 12) & 0xFFF;
      break;
    case 0x07: {
      uint32_t y1 = word & 0x3FF, y2 = (word >> 10) & 0x3FF;
      uint32_t lines = y2 > y1 ? y2 - y1 : 0;
      GpuAuxState& a = g_gpu_aux;
      // In 24-bit mode a new window height invalidates the measured picture width and announces
      // the change for three calls of gpu_take_display_change. Going from 16..256 to 24..248 turns
      // 240 lines into 224 and triggers it. The first height after a reset does not, as there is
      // nothing to compare with.
      if ((g.display_depth & 1) && a.last_display_height != 0 && lines != a.last_display_height) {
        a.display24_width = 0;
        a.display_change_pending = 3;
      }
      g.v_display_y1 = y1;
      g.v_display_y2 = y2;
      // An empty window leaves the remembered height alone, so closing and reopening the same
      // window does not add a change of its own on reopening.
      if (y2 > y1) a.last_display_height = lines;
      break;
    }
    case 0x08: {
      g.hres1 = word & 3;
      g.vres = (word >> 2) & 1;
      g.video_mode = (word >> 3) & 1;
      video_set_standard(static_cast<int>(g.video_mode));
      uint32_t depth = (word >> 4) & 1;
      // Compared before the new depth is stored; the measured width belongs to the mode being
      // left.
      if (depth != g.display_depth) g_gpu_aux.display24_width = 0;
      g.display_depth = depth;
      g.vertical_interlace = (word >> 5) & 1;
      if (!g.vertical_interlace) g.interlace_field = 0;
      g.hres2 = (word >> 6) & 1;
      g.reverse_flag = (word >> 7) & 1;
      break;
    }
    case 0x09:
      // The texture-disable permission: E1 bit 11 and the page words of
      // textured polygons reach GPUSTAT bit 15 only while it is set.
      g_gpu_aux.texture_disable_allowed = word & 1;
      break;
    default:
      if (cmd >= 0x10 && cmd <= 0x1F) {
        // GP1(10h) to GP1(1Fh) load the latch that gpu_read_data returns while no VRAM read is
        // active. Indices without a case leave the previous value in place.
        switch (word & 0xF) {
          case 2:
            g.gpuread_latch = g.texture_window_value;
            break;
          case 3:
            // Packed as in the E3 command: left 320 and top 16 read back as 0x4140.
            g.gpuread_latch = static_cast<uint32_t>(g.draw_area_top) << 10 | static_cast<uint32_t>(g.draw_area_left);
            break;
          case 4:
            g.gpuread_latch =
                static_cast<uint32_t>(g.draw_area_bottom) << 10 | static_cast<uint32_t>(g.draw_area_right);
            break;
          case 5:
            // The masks cut the sign extension back to 11 bits per field, so a y offset of -1
            // becomes 0x3FF800 and does not spill into higher bits.
            g.gpuread_latch = ((static_cast<uint32_t>(g.draw_offset_y) << 11) & 0x3FF800) |
                              (static_cast<uint32_t>(g.draw_offset_x) & 0x7FF);
            break;
          case 7:
            g.gpuread_latch = 2;
            break;
          case 8:
            g.gpuread_latch = 0;
            break;
          default:
            break;
        }
        break;
      }
      fatal_command("GPU GP1 unknown command 0x%02X (word 0x%08X)", cmd, word);
  }
}

// ---------------------------------------------------------------------------
// VBlank and the host frame callback

void gpu_vblank() {
  GpuState& g = g_gpu;
  GpuAuxState& a = g_gpu_aux;
  g.lcf ^= 1;
  gpu_timeline_record(1, g.lcf, 0);
  if (g.vertical_interlace) g.interlace_field = (~g.lcf) & 1;
  // Publishes the range of y offsets seen since the last VBlank. A frame that set no offset keeps
  // the earlier result, so readers do not meet the inverted start values.
  if (a.doff_run_cnt != 0) {
    a.doff_min = a.doff_run_min;
    a.doff_max = a.doff_run_max;
    a.doff_cnt = a.doff_run_cnt;
  }
  a.doff_run_min = 2147483647;
  a.doff_run_max = -2147483647;
  a.doff_run_cnt = 0;
  // A new split size makes both ages stale before the drawn flags are looked at, so a half drawn
  // in this same frame still comes out with age 0. A width of 0 means no split was noted this
  // frame, and the comparison is skipped.
  if (a.split_display_w != 0 && (a.split_display_w != a.split_last_w || a.split_display_h != a.split_last_h)) {
    a.left_age = a.right_age = 255;
    a.split_last_w = a.split_display_w;
    a.split_last_h = a.split_display_h;
  }
  // Counts the VBlanks since each half was last drawn and stops at 255, where a further increment
  // could wrap round and make an old half look fresh.
  if (a.split_left_drawn)
    a.left_age = 0;
  else if (a.left_age != 255)
    a.left_age++;
  if (a.split_right_drawn)
    a.right_age = 0;
  else if (a.right_age != 255)
    a.right_age++;
  a.split_display_h = a.split_display_w = 0;
  a.split_left_drawn = a.split_right_drawn = 0;
  a.gpustat_poll_count = 0;
  // The hooks run before the interrupt is raised and before the host callback, so both of those
  // follow any change the hooks make.
  mod_vblank_hooks();
  irq_raise(0, 0);
  if (g_frame_callback) {
    // A VBlank reached from the CPU hold of a GPU list transfer arrives inside
    // the guest's CHCR store; host frame work then waits for the safe point.
    if (!netplay_active() && !dma_gpu_list_hold_active())
      g_frame_callback();
    else if (!g_frame_callback_pending)
      g_frame_callback_pending = 1;
  }
}

void set_frame_callback(void (*fn)()) {
  g_frame_callback = fn;
}

// Runs the frame work that gpu_vblank postponed. It returns at once if a callback is already
// running, nothing is pending or an interrupt context is active; in the last case the request
// stays pending for a later call.
void gpu_run_deferred_frame_callback() {
  if (g_frame_callback_busy || !(g_frame_callback_pending & 1) || irq_context_active()) return;
  g_frame_callback_busy = 1;
  if (g_frame_callback_pending == 1) {
    do {
      // Cleared before the call, so that a VBlank deferred during the callback sets it again and
      // the loop makes another pass. Clearing it afterwards would lose that frame.
      g_frame_callback_pending = 0;
      void (*fn)() = g_frame_callback;
      if (!fn) break;
      fn();
    } while (g_frame_callback_pending);
  }
  g_frame_callback_busy = 0;
}

void gpu_frame_callback_reset() {
  g_frame_callback_pending = 0;
  g_frame_callback_busy = 0;
}

// Releases the re-entry guard but keeps a pending request, whereas gpu_frame_callback_reset drops
// both.
void gpu_frame_callback_clear_busy() {
  g_frame_callback_busy = 0;
}

// ---------------------------------------------------------------------------
// Display information

uint32_t gpu_display_width() {
  const GpuState& g = g_gpu;
  static const uint32_t kWidths[4] = {256, 320, 512, 640};
  uint32_t width = g.hres2 ? 368 : kWidths[g.hres1 & 3];
  // Without a valid horizontal range the nominal width of the mode stands, with hres2 taking
  // precedence over hres1.
  if (g.h_display_x2 > g.h_display_x1) {
    // Cycles per dot 7, 10, 8, 5 or 4; each a constant divisor (this runs for
    // every polygon's notes).
    const uint32_t cycles = g.h_display_x2 - g.h_display_x1;
    uint32_t dots;
    if (g.hres2) {
      dots = cycles / 7;
    } else {
      switch (g.hres1 & 3) {
        case 0:
          dots = cycles / 10;
          break;
        case 1:
          dots = cycles / 8;
          break;
        case 2:
          dots = cycles / 5;
          break;
        default:
          dots = cycles / 4;
          break;
      }
    }
    // Rounds to the nearest multiple of 4, with halves going up: 318 dots become 320 and 317
    // become 316. A range of fewer than 2 dots would round to 0 and is reported as 4. A span of
    // 2560 cycles at 8 per dot gives exactly 320.
    uint32_t w = (dots + 2) & ~3u;
    width = w ? w : 4;
  }
  return std::min(width, 640u);
}

// Works out the visible picture and returns the frame height; out may be null. In 15-bit modes the
// frame is just the visible lines. In 24-bit mode it is the whole 240 or 288 line frame, and
// crop_top says how far down the picture starts. A 24-bit NTSC window of 32..224 gives height 192,
// crop_top 16 and frame height 240.
int gpu_display_info(GpuDisplayInfo* out) {
  const GpuState& g = g_gpu;
  GpuDisplayInfo d{};
  d.display_x = g.display_area_x;
  d.display_y = g.display_area_y;
  d.depth24 = static_cast<int32_t>(g.display_depth & 1);
  d.disabled = g.display_disabled;
  d.width = gpu_display_width();

  bool pal = g.video_mode != 0;
  int32_t base = pal ? 20 : 16, last = pal ? 308 : 256, frame = pal ? 288 : 240;
  int32_t y1 = static_cast<int32_t>(g.v_display_y1), y2 = static_cast<int32_t>(g.v_display_y2);
  int32_t lines, top = 0, cut = 0, centre = 0;
  // An inverted or empty range counts as a full 240-line picture, also for PAL. A valid range that
  // lies wholly outside the visible lines gives 0 lines instead.
  if (y2 <= y1) {
    lines = 240;
    frame = 240;
  } else {
    int32_t start = std::max(y1, base);
    int32_t end = std::min(std::max(y2, base), last);
    if (end <= start) {
      lines = 0;
    } else {
      lines = end - start;
      top = start - base;
      // Counts the lines cut off above the visible area. For NTSC 10..250 the picture starts at
      // 16, so lines is 234, top 0, cut 6, and centre is (16 + 250 - 272) / 2 = -3.
      cut = y1 < base ? base - y1 : 0;
      int16_t sum = static_cast<int16_t>(start + end - (pal ? 326 : 272));
      centre = sum / 2;
    }
  }
  // Double vertical resolution scales each line count, so these must all be in single lines until
  // here; centre is doubled separately below.
  if (g.vres) {
    lines *= 2;
    frame *= 2;
    top *= 2;
    cut *= 2;
  }
  if (!(g.display_depth & 1)) {
    d.height = static_cast<uint32_t>(std::min(lines, 512));
    d.frame_height = d.height;
  } else {
    d.frame_height = static_cast<uint32_t>(frame);
    d.crop_top = static_cast<uint32_t>(std::min(top, frame));
    // Keeps crop_top + height within the frame, and gives 0 when the picture would begin below it.
    d.height = top < frame ? static_cast<uint32_t>(std::min(lines, frame - static_cast<int32_t>(d.crop_top))) : 0;
    d.crop_offset = static_cast<uint32_t>(cut);
  }
  d.screen_offset_y = g.vres ? centre * 2 : centre;
  if (out) *out = d;
  return static_cast<int>(d.frame_height);
}

int gpu_display_is_24bit() {
  return static_cast<int>(g_gpu.display_depth & 1);
}

void gpu_display_ranges(uint32_t* x1, uint32_t* x2, uint32_t* y1, uint32_t* y2, uint32_t* hres1, uint32_t* hres2) {
  if (x1) *x1 = g_gpu.h_display_x1;
  if (x2) *x2 = g_gpu.h_display_x2;
  if (y1) *y1 = g_gpu.v_display_y1;
  if (y2) *y2 = g_gpu.v_display_y2;
  if (hres1) *hres1 = g_gpu.hres1;
  if (hres2) *hres2 = g_gpu.hres2;
}

uint16_t* gpu_vram_pointer() {
  return gpu_vram;
}

// Limits a 24-bit row of n pixels to the part that uploads have covered. The width is measured in
// halfwords and a pixel takes 3 bytes: a limit of 480 with x 0 gives 960 bytes, or 320 pixels. A
// width of 0 means nothing has been measured, and the row is then empty. In 15-bit modes n passes
// through unchanged.
int gpu_display24_row_limit(int x, int n) {
  if (n == 0 || !(g_gpu.display_depth & 1)) return n;
  uint32_t limit = g_gpu_aux.display24_width;
  uint32_t xs = static_cast<uint32_t>(x) & 1023;
  if (limit == 0 || limit <= xs) return 0;
  int d = static_cast<int>(2 * (limit - xs));
  return d >= 3 ? std::min(n, d / 3) : 0;
}

void gpu_clear_display24_width() {
  g_gpu_aux.display24_width = 0;
}

// Consumes one count per call, so a single height change is reported to three successive calls.
int gpu_take_display_change() {
  if (g_gpu_aux.display_change_pending > 0) {
    g_gpu_aux.display_change_pending--;
    return 1;
  }
  return 0;
}

void gpu_clear_display_change() {
  g_gpu_aux.display_change_pending = 0;
}

void display_set_color_model(int model) {
  // Out-of-range models fall back to 0, and an unchanged model is not stored again.
  if (model >= 4 || model < 0) model = 0;
  if (model != display_color_model()) display_color_model_store(model);
}

// ---------------------------------------------------------------------------
// GP0 port

int gp0_command_length(uint32_t opcode) {
  // Returns the words to collect including the command word, 0 for an unknown opcode, and -1 for
  // polylines, whose end is marked in the data. For 0xA0 to 0xBF it covers just the three header
  // words; the pixels are handled by the transfer state.
  opcode &= 0xFF;
  if (opcode == 0x02) return 3;
  if (opcode < 0x20) return 1;
  if (opcode < 0x40) {
    // Indexed by opcode bits 2 to 4: textured, four vertices, shaded. For 0x2C the index is 3,
    // giving 9 words: the command, four positions and four texture words.
    static const int kPoly[8] = {4, 7, 5, 9, 6, 9, 8, 12};
    return kPoly[(opcode >> 2) & 7];
  }
  if (opcode < 0x48) return 3;
  if (opcode < 0x50) return -1;
  if (opcode < 0x58) return 4;
  if (opcode < 0x60) return -1;
  if (opcode < 0x80) {
    // Bit 2 adds the texture word, and bits 3 and 4 select the size. Only size 0 carries a
    // separate size word, so 0x64 needs 4 words and 0x74 needs 3.
    static const int kRect[8] = {3, 4, 2, 3, 2, 3, 2, 3};
    return kRect[(opcode >> 2) & 7];
  }
  if (opcode < 0xA0) return 4;
  if (opcode < 0xE0) return 3;
  if (opcode < 0xF0) return 1;
  if (opcode == 0xFF) return 1;
  return 0;
}

namespace {
void gp0_write_dispatch(uint32_t word);
}

void gp0_write(uint32_t word) {
  GpuState& g = g_gpu;
  // Most words are parameters of a command still being collected: stored
  // without calling out, so nothing can see the execution phase either way.
  if (g.gp0_state == GP0_COLLECTING && g.gp0_words_collected + 1 < g.gp0_words_needed) {
    g_gpu_counters.gp0_writes++;
    g.gp0_cmd_buf[g.gp0_words_collected++ & 15] = word;
    return;
  }
  gp0_write_dispatch(word);
}

namespace {

// Every other word: a command's first or last word, VRAM transfer data and
// polyline vertices. Kept out of line so that the path above stays a leaf.
[[gnu::noinline]] void gp0_write_dispatch(uint32_t word) {
  GpuState& g = g_gpu;
  int32_t saved_phase = g_exec_phase;
  g_exec_phase = 4;
  g_gpu_counters.gp0_writes++;
  switch (g.gp0_state) {
    case GP0_AWAIT_COMMAND: {
      uint32_t opcode = word >> 24;
      int len = gp0_command_length(opcode);
      if (len == 0) fatal_command("GPU GP0 unknown command 0x%02X (word 0x%08X)", opcode, word);
      if (len < 0) {
        // Polylines have no fixed length, so they skip the command buffer and gp0_run_command.
        // Their counters and blending state are therefore handled here.
        g.polyline_semi_trans = (word >> 25) & 1;
        g.polyline_color = g.polyline_prev_c = gpu_colour15(word);
        g.polyline_has_prev = 0;
        backend_set_semi_transparency(static_cast<int>(g.polyline_semi_trans), static_cast<int>(g.semi_transparency));
        g.gp0_state = (word & (1u << 28)) ? GP0_SHADED_POLYLINE : GP0_FLAT_POLYLINE;
        g_gpu_counters.gp0_draw++;
        g_gpu_counters.opcode_counts[opcode]++;
        break;
      }
      g.gp0_cmd_buf[0] = word;
      // Taken with the first word, since by the time the command runs the next source address may
      // belong to a later word.
      g.gp0_cmd_source_addr = g.gp0_next_source_addr;
      if (len == 1) {
        g.gp0_words_collected = g.gp0_words_needed = 1;
        gp0_run_command();
      } else {
        g.gp0_state = GP0_COLLECTING;
        g.gp0_words_collected = 1;
        g.gp0_words_needed = static_cast<uint32_t>(len);
      }
      break;
    }
    case GP0_COLLECTING:
      // The longest command has 12 words, so the mask keeps the index inside the buffer without
      // wrapping in practice.
      g.gp0_cmd_buf[g.gp0_words_collected++ & 15] = word;
      if (g.gp0_words_collected >= g.gp0_words_needed) {
        // Must precede the run: an 0xA0 command switches the state to GP0_CPU_TO_VRAM, and
        // resetting it afterwards would turn the pixel data into commands.
        g.gp0_state = GP0_AWAIT_COMMAND;
        gp0_run_command();
      }
      break;
    case GP0_CPU_TO_VRAM: {
      GpuHistories& h = g_gpu_hist;
      if (h.a0_current >= 0) {
        GpuA0Entry& e = h.a0[h.a0_current];
        if (e.words < 4) e.first[e.words] = word;
        e.words++;
      }
      // Leaves as soon as the rectangle is complete. With an odd pixel count the high half of the
      // last word is padding and must not be stored, and the remaining count has already been
      // zeroed by the finish.
      if (cpu_to_vram_pixel(static_cast<uint16_t>(word))) break;
      if (cpu_to_vram_pixel(static_cast<uint16_t>(word >> 16))) break;
      if (--g.vram_write_remaining == 0) gpu_vram_write_finish();
      break;
    }
    case GP0_FLAT_POLYLINE:
      polyline_flat_word(word);
      break;
    case GP0_SHADED_POLYLINE:
      polyline_shaded_word(word);
      break;
    default:
      g.gp0_state = GP0_AWAIT_COMMAND;
      break;
  }
  g_exec_phase = saved_phase;
}

}  // namespace

void gp0_run_command() {
  uint32_t opcode = g_gpu.gp0_cmd_buf[0] >> 24;
  g_gpu_counters.opcode_counts[opcode]++;
  gp0_widescreen_bookkeeping(opcode);
  if (opcode <= 0x01)
    g_gpu_counters.gp0_nop++;
  else if (opcode == 0x02)
    g_gpu_counters.gp0_fill++;
  else if (opcode >= 0x20 && opcode <= 0x7F)
    g_gpu_counters.gp0_draw++;
  else if (opcode >= 0xE1 && opcode <= 0xE6)
    g_gpu_counters.gp0_env++;
  else if (opcode >= 0x80 && opcode <= 0xDF)
    g_gpu_counters.gp0_copy++;
  // A nonzero result from the split code means that the command is not to be executed again here.
  if (!gp0_split_duplicate(opcode)) gp0_execute(opcode);
}

void gp0_execute(uint32_t opcode) {
  GpuState& g = g_gpu;
  const uint32_t w0 = g.gp0_cmd_buf[0];
  opcode &= 0xFF;
  if (opcode == 0x02) {
    gp0_fill_rect();
  } else if ((opcode >= 0x20 && opcode <= 0x47) || (opcode >= 0x50 && opcode <= 0x57) ||
             (opcode >= 0x60 && opcode <= 0x7F)) {
    gp0_execute_primitive(opcode);
  } else if (opcode >= 0x80 && opcode <= 0x9F) {
    vram_copy();
  } else if (opcode >= 0xA0 && opcode <= 0xBF) {
    start_cpu_to_vram();
  } else if (opcode >= 0xC0 && opcode <= 0xDF) {
    start_vram_to_cpu();
  } else if (opcode == 0xE1) {
    gp0_set_draw_mode();
  } else if (opcode == 0xE2) {
    // Kept packed, because GP1(10h) index 2 returns this same value.
    g.texture_window_value = w0 & 0xFFFFF;
    backend_set_texture_window(g.texture_window_value);
  } else if (opcode == 0xE3) {
    gp0_set_draw_area_top_left();
  } else if (opcode == 0xE4) {
    gp0_set_draw_area_bottom_right();
  } else if (opcode == 0xE5) {
    gp0_set_draw_offset();
  } else if (opcode == 0xE6) {
    g.set_mask_bit = w0 & 1;
    g.check_mask_bit = (w0 >> 1) & 1;
    backend_set_mask_bits(static_cast<int>(g.set_mask_bit), static_cast<int>(g.check_mask_bit));
  } else if (opcode <= 0x1F || opcode == 0xE0 || (opcode >= 0xE7 && opcode <= 0xEF) || opcode == 0xFF) {
    // no operation
  } else {
    // Polyline opcodes would end up here too, but the dispatcher takes them before a command is
    // run.
    fatal_command("GPU GP0 unimplemented command 0x%02X (word 0x%08X)", opcode, w0);
  }
}

// Completes a CPU-to-VRAM transfer. The rectangle is gathered from gpu_vram instead of the
// incoming words, so the mask bits are included and skipped pixels go out with the value stored
// there.
void gpu_vram_write_finish() {
  GpuState& g = g_gpu;
  int x = g.vram_write_x, y = g.vram_write_y, w = g.vram_write_w, h = g.vram_write_h;
  uint16_t* out = g_staging;
  for (int r = 0; r < h; ++r) {
    const uint16_t* row = gpu_vram + ((y + r) & 511) * VRAM_WIDTH;
    // Rows inside VRAM are copied in one piece; a row crossing the right edge is copied pixel by
    // pixel with wrapping, as memcpy would run on into the next row.
    if (x + w <= VRAM_WIDTH) {
      std::memcpy(out, row + x, static_cast<size_t>(w) * 2);
    } else {
      for (int c = 0; c < w; ++c) out[c] = row[(x + c) & 1023];
    }
    out += w;
  }
  backend_upload(x, y, w, h, g_staging);
  GpuAuxState& a = g_gpu_aux;
  // Measures how far 24-bit pictures reach, in halfwords. Uploads narrower than 256 are ignored,
  // and nothing is measured while a display change is still being reported. The maximum is kept,
  // so separate strips add up: x 0 with width 256, then x 256 with width 256, give 512.
  if (g.display_depth && w >= 256 && a.display_change_pending <= 0)
    a.display24_width = std::max(a.display24_width, static_cast<uint32_t>(std::min(x + w, 1024)));
  g.gp0_state = GP0_AWAIT_COMMAND;
  g.vram_write_remaining = 0;
  g_gpu_hist.a0_current = -1;
  xlate_on_vram_upload(x, y, w, h);
}

void gp0_fill_rect() {
  const uint32_t* w = g_gpu.gp0_cmd_buf;
  uint16_t colour = gpu_colour15(w[0]);
  int x = static_cast<int>(w[1] & 0x3F0);
  int y = static_cast<int>((w[1] >> 16) & 511);
  // Widths round up to a multiple of 16 while x rounds down: 1 becomes 16, 1023 becomes 1024 and 0
  // stays 0.
  int fw = static_cast<int>(((w[2] & 1023) + 15) & ~15u);
  int fh = static_cast<int>((w[2] >> 16) & 511);
  backend_fill(x, y, fw, fh, colour);
  gpu_timeline_record(9, static_cast<uint32_t>(y << 16 | x), static_cast<uint32_t>(fh << 16 | fw));
  // Repeats the fill in the wide picture, where the normal fill does not reach. A fill that starts
  // at a recent display start is taken as a clear of that picture; failing that, the split
  // layout's left edge is accepted if the draw area overlaps it.
  if (ws_mode() == 2 && !ws_is_suspended()) {
    const GpuAuxState& a = g_gpu_aux;
    for (uint32_t i = 0; i < a.recent_display_count; ++i) {
      if (a.recent_display_x[i] == static_cast<uint32_t>(x)) {
        backend_wide_fill(x, y, fh, colour);
        return;
      }
    }
    int ox = 0, sw = 0;
    if (ws_split_layout(&ox, &sw, nullptr, nullptr)) {
      GpuDisplayInfo info;
      gpu_display_info(&info);
      const GpuState& g = g_gpu;
      if (info.height > 0 && g.draw_area_right >= ox && g.draw_area_left < ox + sw &&
          g.draw_area_bottom >= g.draw_area_top && x == ox)
        backend_wide_fill(x, y, fh, colour);
    }
  }
}

void gp0_set_draw_mode() {
  GpuState& g = g_gpu;
  uint32_t w = g.gp0_cmd_buf[0];
  g.texpage_x = w & 15;
  g.texpage_y = (w >> 4) & 1;
  g.semi_transparency = (w >> 5) & 3;
  g.texpage_colors = (w >> 7) & 3;
  g.dither_enabled = (w >> 9) & 1;
  backend_set_dither(static_cast<int>(g.dither_enabled));
  g.draw_to_display = (w >> 10) & 1;
  // Without permission an E1 command clears the flag, while the page word of a polygon then leaves
  // it as it was.
  g.texture_disable = g_gpu_aux.texture_disable_allowed ? (w >> 11) & 1 : 0;
  g_gpu_aux.rect_flip = (w >> 12) & 3;
}

void gpu_take_page_texture_disable(uint32_t page_word) {
  if (g_gpu_aux.texture_disable_allowed) g_gpu.texture_disable = (page_word >> 11) & 1;
}

void gp0_set_draw_area_top_left() {
  GpuState& g = g_gpu;
  uint32_t w = g.gp0_cmd_buf[0];
  g.draw_area_left = static_cast<int32_t>(w & 1023);
  g.draw_area_top = static_cast<int32_t>((w >> 10) & 1023);
  // Runs after the field is stored and before the backend is told, so the values sent below are
  // those in force after the hook.
  split_draw_area_hook();
  backend_set_draw_area(g.draw_area_left, g.draw_area_top, g.draw_area_right, g.draw_area_bottom);
  ws_nw_sync_backend();
  gpu_timeline_record(3, static_cast<uint32_t>(g.draw_area_left), static_cast<uint32_t>(g.draw_area_top));
}

void gp0_set_draw_area_bottom_right() {
  GpuState& g = g_gpu;
  uint32_t w = g.gp0_cmd_buf[0];
  g.draw_area_right = static_cast<int32_t>(w & 1023);
  g.draw_area_bottom = static_cast<int32_t>((w >> 10) & 1023);
  split_draw_area_hook();
  backend_set_draw_area(g.draw_area_left, g.draw_area_top, g.draw_area_right, g.draw_area_bottom);
  ws_nw_sync_backend();
}

void gp0_set_draw_offset() {
  GpuState& g = g_gpu;
  uint32_t w = g.gp0_cmd_buf[0];
  // Shifting the 11-bit field to the top and back extends its sign: 0x7FF becomes -1 and 0x400
  // becomes -1024. The y field lies 11 bits higher, hence the smaller left shift.
  g.draw_offset_x = static_cast<int32_t>(w << 21) >> 21;
  g.draw_offset_y = static_cast<int32_t>(w << 10) >> 21;
  GpuAuxState& a = g_gpu_aux;
  // Collects the y range that gpu_vblank publishes and then restarts.
  a.doff_run_min = std::min(a.doff_run_min, g.draw_offset_y);
  a.doff_run_max = std::max(a.doff_run_max, g.draw_offset_y);
  a.doff_run_cnt++;
  backend_set_draw_offset(g.draw_offset_x, g.draw_offset_y);
}
