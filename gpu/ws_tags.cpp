// Sprite tagging and the widescreen class of the primitive the GPU runs: a
// game function that builds a sprite packet reports the packet's address, and
// the packet is recognised when the GPU executes it.
#include <cstdio>

#include "core/bus.h"
#include "core/hooks/diagnostics.h"
#include "gpu/gpu.h"
#include "gpu/gpu_dma_prewalk.h"
#include "gpu/widescreen.h"
#include "gpu/ws_engine.h"

// Remembers where game code builds sprite packets, then tells the GPU command runner how to treat
// the primitive it is executing for widescreen. The hook files packet addresses with their anchor
// and frame in a hashed table in g_ws_frame; at execution, the current command's source address is
// looked up there. HUD tags, shaded polygons seen this frame and the near-wide settings can
// override that result, and a debug mode replaces it altogether. Tags expire by frame age, so
// nothing has to clear the tables between frames. The remaining functions hand debug state,
// counters and a JSON dump to outside readers.
uint32_t g_ws_dbg_stretch_on = 1;

namespace {

WsTagStats g_hud_stats{}, g_bg_stats{};
int32_t g_dbg_mode = 0;
uint32_t g_dbg_lo = 0, g_dbg_hi = 0, g_dbg_clut = 0;
uint32_t g_matched = 0, g_matched_tagged = 0, g_latched = 0, g_latched_tagged = 0;
// Per-frame classification state shared with the command runner.
uint32_t g_class_frame = 0;
// An empty range has lo above hi, so the first address seen replaces both ends.
uint32_t g_src_lo = 0xFFFFFFFFu, g_src_hi = 0;

// Ages are unsigned 32-bit differences of this value, so they stay right when the counter wraps.
inline uint32_t now() {
  return static_cast<uint32_t>(g_frame_counter);
}
// The reset happens at the first primitive of a new frame, not at the frame boundary itself.
void note_frame() {
  if (g_class_frame != now()) {
    g_class_frame = now();
    g_src_lo = 0xFFFFFFFFu;
    g_src_hi = 0;
  }
}
// Whether a shaded polygon ran in the current frame.
bool shaded_this_frame() {
  const WsGpuNotes& n = g_ws_frame.gpu;
  // shaded_seen is not cleared here; the frame comparison is what makes an old note lapse.
  return n.shaded_seen && n.last_run_frame == static_cast<int32_t>(now());
}
// One pass of the classification at a physical word address: 1 match, 0 none.
int class_pass(uint32_t key, bool first) {
  const WidescreenFrameState& f = g_ws_frame;
  for (uint32_t i = 0; i < 8; ++i) {
    const SquashAnchorSlot& s = f.anchors[((key >> 2) + i) & 0xFFF];
    if (s.address != key || now() - s.frame >= 3) continue;
    if (!s.words_recorded) return 1;
    if (!first || ws_mode() != 1) continue;
    const uint32_t words = g_gpu.gp0_words_needed;
    if (words == 0 || words > 16) continue;
    if (s.word_count == words && s.hash == gpu_word_hash(g_gpu.gp0_cmd_buf, words)) return 1;
  }
  return 0;
}

}  // namespace

// Register 4 is a0, the first argument in the MIPS calling convention, and here carries the packet
// address. Key 0 is refused because address 0 marks an empty slot.
void ws_sprite_anchor_hook(CpuContext* ctx) {
  if (!ctx || ws_mode() == 0 || ws_sprite_anchor_addr() == 0) return;
  const uint32_t key = bus_phys_word_addr(ctx->gpr[4]);
  if (key == 0) return;
  const uint32_t word = ctx->read32 ? ctx->read32(ws_sprite_anchor_addr()) : bus_read32_export(ws_sprite_anchor_addr());
  // The low halfword is signed: 0xFFF0 becomes -16.
  const int32_t anchor = static_cast<int16_t>(word & 0xFFFF);
  WidescreenFrameState& f = g_ws_frame;
  f.last_tag_frame = now();
  int slot = -1;
  for (uint32_t i = 0; i < 8 && slot < 0; ++i) {
    const uint32_t at = ((key >> 2) + i) & 0xFFF;
    if (f.anchors[at].address == key || f.anchors[at].address == 0) slot = static_cast<int>(at);
  }
  // With no equal or empty slot among the eight, the last neighbour older than two frames is
  // replaced. If all seven neighbours are recent, the home slot is overwritten whatever its age.
  if (slot < 0) {
    slot = static_cast<int>((key >> 2) & 0xFFF);
    for (uint32_t i = 1; i < 8; ++i) {
      const uint32_t at = ((key >> 2) + i) & 0xFFF;
      if (now() - f.anchors[at].frame > 2) slot = static_cast<int>(at);
    }
  }
  SquashAnchorSlot& s = f.anchors[slot];
  // Resetting the whole slot keeps words recorded for an earlier packet from being compared with
  // this one.
  s = {};
  s.address = key;
  s.frame = now();
  s.anchor_x = anchor;
}

// A DMA list packet has a link word just before its first command word, so the address four bytes
// back is tried first. The second pass covers packets reported by the address of the command
// itself, and accepts address-only entries.
int ws_packet_class() {
  const uint32_t source = g_gpu.gp0_cmd_source_addr;
  if (ws_mode() == 0 || source == 0xFFFFFFFFu) return 0;
  if (class_pass(bus_phys_word_addr(source - 4), true)) return 1;
  return class_pass(bus_phys_word_addr(source), false);
}

int ws_packet_is_hud() {
  const uint32_t source = g_gpu.gp0_cmd_source_addr;
  if (source == 0xFFFFFFFFu) return 0;
  const uint32_t key = bus_phys_word_addr(source - 4);
  for (uint32_t i = 0; i < 4; ++i) {
    const HudTagRingEntry& h = g_ws_frame.hud[((key >> 2) + i) & 0xFFF];
    // The first recent entry for the key decides, even when its stored flag is 0.
    if (h.address == key && now() - h.frame <= 2) return h.hud;
  }
  return 0;
}

void ws_note_shaded_polygon() {
  WsGpuNotes& n = g_ws_frame.gpu;
  const int32_t f = static_cast<int32_t>(now());
  n.last_run_frame = f;
  n.shaded_seen = 1;
  n.shaded_seen_frame = f;
}

// Returns 0, 1 or 2 for the current primitive; 2 comes from the textured-edge rule alone. The
// order of the tests matters, since an earlier rule hides the later ones.
int ws_primitive_ring_flags() {
  note_frame();
  const uint32_t source = g_gpu.gp0_cmd_source_addr;
  if (source != 0xFFFFFFFFu) {
    // Dropping the segment bits makes 0x80100000 and 0xA0100000 the same address, 0x00100000.
    const uint32_t p = source & 0x1FFFFFFFu;
    if (p < g_src_lo) g_src_lo = p;
    if (p > g_src_hi) g_src_hi = p;
  }
  const uint32_t w0 = g_gpu.gp0_cmd_buf[0];
  // The mask tests the polygon command group and the texture bit: 0x2C passes, 0x28 does not. The
  // rectangle test below takes variable-size textured rectangles, so fixed-size sprites such as
  // 0x74 count as untextured here.
  const bool textured_poly = (w0 & 0xE4000000u) == 0x24000000u;
  const bool textured_rect = w0 >= 0x64000000u && w0 <= 0x67FFFFFFu;
  if (g_dbg_mode != 0) {
    const bool textured = textured_poly || textured_rect;
    const int cls = ws_packet_class();
    bool match = false;
    switch (g_dbg_mode) {
      case 1: {
        const uint32_t s = source & 0x1FFFFFFFu;
        // Both ends are inclusive, but equal or reversed bounds match nothing.
        match = g_dbg_lo < g_dbg_hi && g_dbg_lo <= s && s <= g_dbg_hi;
        break;
      }
      case 2:
        match = textured && (g_gpu.gp0_cmd_buf[2] >> 16) == (g_dbg_clut & 0xFFFF);
        break;
      case 3: {
        const uint32_t half = (g_gpu.gp0_cmd_buf[4] >> 16) & 0xFFFF;  // byte 18 of the packet
        // Compares the low nine bits as signed numbers: 0x01FF and 0xFFFF both give -1 and so
        // match.
        const int32_t a = static_cast<int32_t>(half << 23) >> 23, b = static_cast<int32_t>(g_dbg_clut << 23) >> 23;
        match = textured && a == b;
        break;
      }
      case 4:
        match = cls != 0;
        break;
      case 5:
        match = textured && !cls;
        break;
      case 6:
        match = textured;
        break;
      case 7:
        match = true;
        break;
      case 8:
        match = !textured;
        break;
      default:
        return 0;
    }
    if (!match) return 0;
    ++g_matched;
    if (cls == 1) ++g_matched_tagged;
    return 1;
  }
  if (ws_packet_is_hud()) return 0;
  if (ws_nw_textured_edges() && textured_poly) return 2;
  // With the backdrop setting on, what runs before the frame's first shaded polygon gets 1.
  // Afterwards the result is 0 and tags are no longer consulted.
  if (ws_nw_phase_backdrop() && !shaded_this_frame()) return 1;
  if (shaded_this_frame()) return 0;
  return ws_packet_class();
}

void ws_set_dbg_stretch(int32_t mode, uint32_t lo, uint32_t hi, uint32_t clut) {
  g_dbg_mode = mode;
  g_dbg_lo = lo & 0x1FFFFFFFu;
  g_dbg_hi = hi & 0x1FFFFFFFu;
  g_dbg_clut = clut & 0xFFFF;
}
void ws_dbg_stretch_get(int32_t* mode, uint32_t* lo, uint32_t* hi, uint32_t* clut) {
  if (mode) *mode = g_dbg_mode;
  if (lo) *lo = g_dbg_lo;
  if (hi) *hi = g_dbg_hi;
  if (clut) *clut = g_dbg_clut;
}
void ws_dbg_source_range(uint32_t* lo, uint32_t* hi) {
  if (lo) *lo = g_src_lo;
  if (hi) *hi = g_src_hi;
}
// Call once per frame: a second call before new matches latches zeros over the finished counts.
void ws_take_frame_counts() {
  g_latched = g_matched;
  g_latched_tagged = g_matched_tagged;
  g_matched = g_matched_tagged = 0;
}
void ws_frame_counts(uint32_t* matched, uint32_t* matched_tagged) {
  if (matched) *matched = g_latched;
  if (matched_tagged) *matched_tagged = g_latched_tagged;
}
void ws_tag_stats_copy(WsTagStats* hud, WsTagStats* background) {
  if (hud) *hud = g_hud_stats;
  if (background) *background = g_bg_stats;
}

// Writes a fragment without enclosing braces, which the caller must supply, and returns its length
// without the terminator.
int ws_ui_groups_json(char* buf, int32_t len) {
  if (!buf || len <= 0) return 0;
  const PacketMemoView v = gpu_packet_memo_view();
  const PacketMemoCounters& c = v.counters;
  const int active = ws_squash_num() != ws_squash_den() && !ws_is_suspended();
  const int rank = v.ot_rank == 0xFFFF ? -1 : v.ot_rank;
  int pos = std::snprintf(
      buf, static_cast<size_t>(len),
      "\"active\":%d,\"squash\":%d,\"dense\":%d,\"rank\":%d,\"disp_x\":%d,\"disp_w\":%d,\"join_gap\":%d,"
      "\"rejected\":{\"opcode\":%u,\"not_axis\":%u,\"degenerate\":%u,\"too_big\":%u,\"cap\":%u,\"rank\":%u,"
      "\"stale\":%u},\"stale_why\":[%u,%u,%u,%u,%u],\"stale_addr\":\"0x%08X\",\"backing_panels\":%u,"
      "\"enclosed_parts\":%u,\"n\":%u,",
      active, ws_auto_ui_squash(), v.dense ? 1 : 0, rank, ws_split_origin_x(), ws_local_view_width(), 24, c.opcode,
      c.not_axis, c.degenerate, c.too_big, c.cap, c.rank_rejected, c.stale, c.stale_why[0], c.stale_why[1],
      c.stale_why[2], c.stale_why[3], c.stale_why[4], c.stale_addr, c.backing_panels, c.enclosed_parts, v.n);
  if (pos < 0 || pos >= len) return len - 1;
  // need is a minimum of free space checked beforehand; the snprintf result is the real test. On
  // failure pos stays put, so the next append writes over the cut-off text.
  auto append = [&](int need, auto&& write) {
    if (len - pos < need) return false;
    const int w = write(buf + pos, static_cast<size_t>(len - pos));
    if (w < 0 || w >= len - pos) return false;
    pos += w;
    return true;
  };
  append(16, [](char* p, size_t n) { return std::snprintf(p, n, "\"rank_dropped\":["); });
  const char* sep = "";
  for (uint32_t i = 0; i < v.samples; ++i) {
    const RankDroppedSample& s = v.sample[i];
    if (!append(120, [&](char* p, size_t n) {
          return std::snprintf(p, n, "%s{\"op\":\"%02x\",\"rank\":%u,\"x\":%d,\"w\":%d,\"y\":%d,\"h\":%d}", sep, s.op,
                               s.rank, s.x, s.w, s.y, s.h);
        }))
      break;
    // Set after a successful append, so the first item has no comma before it.
    sep = ",";
  }
  append(12, [](char* p, size_t n) { return std::snprintf(p, n, "],\"items\":["); });
  sep = "";
  for (uint32_t i = 0; i < v.n; ++i) {
    const UiPacketRecord& r = v.records[i];
    const int32_t centre = r.x + r.w / 2;
    // Bands are 24 pixels wide and wrap after 32: x 100 with w 20 has centre 110 and band 4, while
    // centre 800 gives 33, stored as 1. Negative centres go to band 0.
    const uint32_t band = centre < 0 ? 0 : static_cast<uint32_t>(centre / 24) & 31;
    if (!append(220, [&](char* p, size_t n) {
          return std::snprintf(p, n,
                               "%s{\"i\":%u,\"op\":\"%02x\",\"key\":\"%08x\",\"root\":%u,\"x\":%d,\"w\":%d,\"y\":%d,"
                               "\"h\":%d,\"band\":%u,\"family\":%u,\"anchor\":%d,\"src\":\"%08x\"}",
                               sep, i, r.op, r.key, r.root, r.x, r.w, r.y, r.h, band, r.op < 0x60 ? 1u : 2u, r.anchor,
                               r.src);
        }))
      break;
    sep = ",";
  }
  append(2, [](char* p, size_t n) { return std::snprintf(p, n, "]"); });
  return pos;
}
