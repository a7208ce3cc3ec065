/*
 * Walks a linked list of GP0 packets in guest memory, picks out the polygons and rectangles that
 * look like a HUD, and gives each a horizontal and a vertical anchor. gpu_dma_linked_list fills
 * the shared g_memo with nodes and records, and end_of_list filters and groups the records once
 * the end marker is reached. When a command is about to be drawn, gpu_packet_memo_lookup finds its
 * record by source address and checks the words by hash. The note functions compare guest memory
 * with the remembered nodes and discard the whole memo on a mismatch. Settings and GPU state are
 * read through g_links, a table of functions that can be replaced.
 */
#include "gpu/gpu_dma_prewalk.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/bus.h"
#include "gpu/gpu.h"
#include "gpu/widescreen.h"
#include "gpu/ws_engine.h"
#include "psx_runtime.h"

namespace {

constexpr uint64_t kHashStart = 0x14650FB0739D0383ull;
constexpr uint64_t kHashPrime = 0x100000001B3ull;
// Stands for "no rank yet". Because it is the largest uint16_t, the first increment of a rank
// wraps it to 0.
constexpr uint16_t kNoRank = 0xFFFF;
constexpr int32_t kJoinGap = 24;

// A generation that starts at 1 and an impossible sorted_count make the sorted index count as
// outdated until it is first built. The other members describe the latest walk, apart from a few
// counters that are carried over.
struct Memo {
  uint32_t generation = 1;
  std::unique_ptr<MemoNode[]> nodes;
  uint32_t node_count = 0;
  std::unique_ptr<UiPacketRecord[]> records;
  uint32_t n = 0;
  std::unique_ptr<uint16_t[]> sorted;
  uint32_t sorted_generation = 0;
  uint32_t sorted_count = 0xFFFFFFFF;
  uint16_t ot_rank = kNoRank;
  bool dense = false;
  RankDroppedSample samples[8]{};
  uint32_t sample_count = 0;
  PacketMemoCounters c{};
};
Memo g_memo;

// Allocates each table on first use and keeps it from then on. find_node relies on a walk having
// done this already, which its callers ensure by returning early when there are no records.
void ensure_tables() {
  if (!g_memo.nodes) g_memo.nodes.reset(new MemoNode[MEMO_NODE_CAP]());
  if (!g_memo.records) g_memo.records.reset(new UiPacketRecord[MEMO_RECORD_CAP]());
  if (!g_memo.sorted) g_memo.sorted.reset(new uint16_t[MEMO_NODE_CAP]());
}

// ---- defaults: the widescreen engine's settings and the GPU's own state ----
int link_squash_ratio_equal() {
  return ws_squash_num() == ws_squash_den() ? 1 : 0;
}
int link_halves_recent() {
  // Both ages must be at most 8; one half that has gone stale is enough for a 0.
  return g_gpu_aux.left_age <= 8 && g_gpu_aux.right_age <= 8 ? 1 : 0;
}
void link_display_size(int32_t* w, int32_t* h) {
  GpuDisplayInfo info{};
  gpu_display_info(&info);
  *w = int32_t(info.width);
  *h = int32_t(info.height);
}
void link_draw_area_x(uint32_t* l, uint32_t* r) {
  *l = uint32_t(g_gpu.draw_area_left);
  *r = uint32_t(g_gpu.draw_area_right);
}
int32_t link_command_length(uint32_t cmd) {
  return gp0_command_length(cmd);
}
uint32_t link_source() {
  return g_gpu.gp0_cmd_source_addr;
}
uint32_t link_words_needed() {
  return g_gpu.gp0_words_needed;
}
const uint32_t* link_cmd_buf() {
  return g_gpu.gp0_cmd_buf;
}

constexpr PacketMemoLinks kDefaultLinks{ws_auto_ui_squash,
                                        link_squash_ratio_equal,
                                        ws_is_suspended,
                                        ws_auto_ui_in_place,
                                        ws_gte_game_mode,
                                        link_display_size,
                                        link_draw_area_x,
                                        link_command_length,
                                        ws_local_viewport_active,
                                        ws_local_viewport_native_wide,
                                        ws_local_viewport_state_ok,
                                        link_halves_recent,
                                        ws_local_viewport_state,
                                        link_source,
                                        link_words_needed,
                                        link_cmd_buf};
PacketMemoLinks g_links = kDefaultLinks;

// Drops the memo after it was found not to match guest memory and counts that as stale. The new
// generation invalidates the sorted index.
void discard() {
  g_memo.n = 0;
  g_memo.node_count = 0;
  g_memo.generation++;
  g_memo.ot_rank = kNoRank;
  g_memo.dense = false;
  g_memo.c.stale++;
}

// Gives up an unfinished walk. Unlike discard it leaves the stale counter alone, since no
// remembered data turned out wrong.
void abandon() {
  g_memo.n = 0;
  g_memo.node_count = 0;
  g_memo.generation++;
}

bool memo_gated_off() {
  // With equal numerator and denominator the squash changes nothing, so there is no need for a
  // memo.
  return !g_links.auto_ui_squash() || g_links.squash_ratio_equal() || g_links.ws_is_suspended();
}

// Sign-extends the low bits of v. For 11 bits, 0x7FF becomes 0x7FF ^ 0x400 = 0x3FF, minus 0x400
// gives -1. bits must stay between 1 and 31, as a shift by 32 is undefined.
int32_t sext(uint32_t v, int bits) {
  const uint32_t m = 1u << (bits - 1);
  v &= (1u << bits) - 1;
  return int32_t((v ^ m) - m);
}

// Right and bottom are exclusive, so two boxes that only touch do not overlap.
struct Box {
  int32_t left, top, right, bottom;
};
Box box_of(const UiPacketRecord& r) {
  return {r.x, r.y, r.x + r.w, r.y + r.h};
}
// Shared edges count as contained, so a box contains itself.
bool contains(const Box& outer, const Box& inner) {
  return inner.left >= outer.left && inner.right <= outer.right && inner.top >= outer.top &&
         inner.bottom <= outer.bottom;
}
// Distance between two spans, 0 when they overlap or touch: 0 to 10 and 14 to 20 are 4 apart, in
// either order.
int32_t gap(int32_t a0, int32_t a1, int32_t b0, int32_t b1) {
  if (a0 < b1 && b0 < a1) return 0;
  return a1 <= b0 ? b0 - a1 : a0 - b1;
}

void rebuild_sorted_index() {
  // Skips the sort while neither the generation nor the node count has changed, so repeated
  // lookups between two walks sort just once.
  if (g_memo.sorted_generation == g_memo.generation && g_memo.sorted_count == g_memo.node_count) return;
  for (uint32_t i = 0; i < g_memo.node_count; i++) g_memo.sorted[i] = uint16_t(i);
  std::sort(g_memo.sorted.get(), g_memo.sorted.get() + g_memo.node_count,
            [](uint16_t a, uint16_t b) { return memo_node_compare(a, b) < 0; });
  g_memo.sorted_generation = g_memo.generation;
  g_memo.sorted_count = g_memo.node_count;
}

// The memo node at `address` (translated), or null; `addr_out` gets the key.
const MemoNode* find_node(uint32_t address, uint32_t* addr_out) {
  const uint32_t key = bus_phys_word_addr(bus_dma_addr(address));
  *addr_out = key;
  rebuild_sorted_index();
  // A lower-bound search that stops at the first entry not below the key. If the list held two
  // nodes at one address, this yields the one walked first, because ties are sorted by walk index.
  uint32_t lo = 0, hi = g_memo.node_count;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (g_memo.nodes[g_memo.sorted[mid]].addr < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < g_memo.node_count && g_memo.nodes[g_memo.sorted[lo]].addr == key) return &g_memo.nodes[g_memo.sorted[lo]];
  return nullptr;
}

void read_node_words(uint32_t node, uint32_t count, uint32_t* out) {
  // The payload starts one word after the header. Each word's address is translated separately,
  // not just the first.
  const uint32_t base = bus_dma_addr(node + 4);
  for (uint32_t i = 0; i < count; i++) out[i] = bus_read32(bus_dma_addr(base + 4 * i));
}

// ---- pre-walk ----
struct WalkView {
  int32_t width, height;  // display, raw
  int32_t view_w;         // width, 320 when 0
  int32_t quarter_h;      // height / 4, 60 when 0
  // Starts from the draw area registers and then follows the E3 and E4 commands met in the list,
  // so each packet is judged by the area in force at its place.
  uint32_t draw_left, draw_right;
};

// Turns one GP0 command into a record, or counts the reason for leaving it out. It needs len of at
// least 1 and a free slot in the record table; the caller checks both.
void analyse_packet(const WalkView& v, const uint32_t* p, uint32_t len, uint32_t address, uint16_t rank) {
  // Words beyond the packet read as 0, so the fixed positions used below can't reach into the next
  // command.
  auto word = [&](uint32_t k) { return k < len ? p[k] : 0u; };
  const uint32_t w = p[0];
  const int32_t sw = int32_t(w);
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  uint8_t not_axis = 0;
  const bool polygon = (w & 0xE0000000u) == 0x20000000u;
  if (polygon) {
    const bool quad = w & 0x08000000u;
    // Words per vertex: the position, plus one for a texture coordinate (bit 26) and one for a
    // colour (bit 28). Opcode 2C has a stride of 2, with vertices at words 1, 3, 5 and 7; 3C has a
    // stride of 3, with vertices at 1, 4, 7 and 10.
    const uint32_t stride = 1 + ((w >> 26) & 1) + ((w >> 28) & 1);
    const int nv = quad ? 4 : 3;
    int32_t xs[4], ys[4];
    for (int k = 0; k < nv; k++) gpu_vertex_xy_decode(word(1 + k * stride), &xs[k], &ys[k]);
    if (quad) {
      // A skewed quad is still recorded, only flagged. It can stay later if it lies inside chosen
      // panels. Triangles get the same flag but are not counted here.
      if (!quad_is_axis_aligned(xs, ys)) {
        g_memo.c.not_axis++;
        not_axis = 1;
      }
    } else {
      not_axis = 1;
    }
    x0 = *std::min_element(xs, xs + nv);
    x1 = *std::max_element(xs, xs + nv);
    y0 = *std::min_element(ys, ys + nv);
    y1 = *std::max_element(ys, ys + nv);
  } else if (sw < 0x60000000) {
    g_memo.c.opcode++;
    return;
  } else {
    int32_t px, py;
    gpu_vertex_xy_decode(word(1), &px, &py);
    int32_t width = 0, height = 0;
    switch ((w >> 27) & 3) {
      case 0:
        // A textured rectangle has its size in word 3 and wraps by mask, so a width of 1024
        // becomes 0. An untextured one has it in word 2 and is clamped, so 1024 becomes 1023.
        if (w & 0x04000000u) {
          width = int32_t(word(3) & 0x3FF);
          height = int32_t((word(3) >> 16) & 0x1FF);
        } else {
          width = std::min<int32_t>(int32_t(word(2) & 0xFFFF), 1023);
          height = std::min<int32_t>(int32_t(word(2) >> 16), 511);
        }
        if (width == 0) height = 0;  // a variable rectangle of width 0 is degenerate
        break;
      case 1:
        width = height = 1;
        break;
      case 2:
        width = height = 8;
        break;
      case 3:
        width = height = 16;
        break;
    }
    if (height == 0) {
      g_memo.c.degenerate++;
      return;
    }
    x0 = px;
    y0 = py;
    x1 = px + width;
    y1 = py + height;
  }
  const int32_t bw = x1 - x0;
  const int32_t bh = y1 - y0;
  // At a view width of 320 the margin is 5 pixels. A box from 5 to 315 counts as full width and is
  // left out, and so is one wider than 160 that is also taller than a quarter of the display.
  const int32_t edge = v.view_w / 64;
  if ((x0 <= edge && x1 >= v.view_w - edge) || (bw > v.view_w / 2 && bh > v.quarter_h)) {
    g_memo.c.too_big++;
    return;
  }
  UiPacketRecord& r = g_memo.records[g_memo.n];
  // The slot is filled completely before n is raised at the end, so a half-written record is never
  // counted.
  r = {};
  uint32_t key = 0;
  const bool untextured_polygon = polygon && !(w & 0x04000000u);
  // Word 2 carries the palette in its upper half for textured packets, so pieces with the same
  // palette tend to share a key. For a variable untextured rectangle the same bits are its height.
  if (!untextured_polygon) key = (word(2) >> 16) * 0x9E3779B1u;
  if ((w & 0xE4000000u) == 0x24000000u) {
    // The page word comes with the second vertex, one word later when that vertex also has a
    // colour. Bits 16 to 24 of it go into the key.
    const uint32_t tp = (w & 0x10000000u) ? word(5) : word(4);
    key ^= (tp >> 5) & 0xFF800u;
  }
  const int32_t centre = y0 + int32_t(int16_t(uint16_t(bh))) / 2;
  // The multiplication divides by 3 and the mask drops three more bits, which gives bands of 24
  // lines: centre 47 gives 15 and then 8, centre 48 gives 16. Centres above the screen add
  // nothing.
  if (centre >= 0) key ^= uint32_t((int64_t(centre) * 43691) >> 17) & 0xF8u;
  // Keeps polygons and rectangles apart that would otherwise share a key.
  key ^= w < 0x60000000u ? 1u : 2u;
  if (key == 0) key = 1;
  r.key = key;
  r.x = x0;
  r.w = bw;
  r.y = y0;
  r.h = bh;
  r.anchor = 0;
  r.root = g_memo.n;
  // The lookup compares this physical address with that of the command being drawn.
  r.src = bus_phys_word_addr(address);
  r.rank = rank;
  r.y_copy = y0;
  r.h_copy = bh;
  r.op = uint8_t(w >> 24);
  // The right edge is inclusive, hence the + 1: 0 to 319 is 320 wide. The 64-bit casts keep a left
  // edge beyond the right one from wrapping to a huge width.
  r.full_width_area = int64_t(v.draw_right) - int64_t(v.draw_left) + 1 >= v.width ? 1 : 0;
  r.split = 0;
  r.not_axis = not_axis;
  r.words = len;
  r.hash = gpu_word_hash(p, len);
  g_memo.n++;
}

// Decides whether every kept record is to be anchored at the centre. It takes at least 32 records
// outside the GTE game mode. In a native-wide split view with both halves recent, the guest's
// state word must also be readable and match none of the listed values.
bool dense_allowed(uint32_t kept) {
  if (kept < 32 || g_links.gte_game_mode()) return false;
  if (g_links.local_viewport_active() && g_links.local_viewport_native_wide() && g_links.split_halves_recent()) {
    uint32_t addr = 0, count = 0;
    const uint32_t* values = nullptr;
    if (!g_links.local_viewport_state(&addr, &values, &count) || !values || !count) return false;
    const uint32_t word = bus_read32(addr);
    for (uint32_t i = 0; i < count; i++)
      if (values[i] == word) return false;
  }
  return true;
}

// Reduces the records to the HUD and anchors them. The order matters: selection by rank, backing
// panels, enclosed parts, compaction, and only then grouping, because the roots are indices into
// the compacted array.
void end_of_list(const WalkView& v, uint16_t hud_rank) {
  Memo& m = g_memo;
  if (m.n == 0) return;
  if (hud_rank == kNoRank) {
    m.c.rank_rejected = m.n;
    m.n = 0;
    return;
  }
  m.ot_rank = hud_rank;
  UiPacketRecord* rec = m.records.get();
  const uint32_t n = m.n;
  // Backing rank: the highest rank below the HUD rank holding axis-aligned records.
  int32_t backing = -1;
  for (uint32_t i = 0; i < n; i++)
    if (!rec[i].not_axis && rec[i].rank < hud_rank && int32_t(rec[i].rank) > backing) backing = rec[i].rank;
  std::vector<uint8_t> selected(n, 0);
  // The axis-aligned records of the HUD rank are the seed from which the following steps grow the
  // selection.
  for (uint32_t i = 0; i < n; i++)
    if (rec[i].rank == hud_rank && !rec[i].not_axis) selected[i] = 1;
  const int32_t quarter_w = v.view_w / 4;
  const int32_t quarter_h = v.quarter_h;
  if (backing >= 0) {
    bool added = true;
    // Repeats until a pass adds nothing, since a piece just taken can support another one earlier
    // in the array. Each further pass needs at least one addition, so the loop ends.
    while (added) {
      added = false;
      for (uint32_t j = 0; j < n; j++) {
        if (selected[j] || rec[j].rank != uint16_t(backing) || rec[j].not_axis) continue;
        // Untextured quads, flat (28 to 2B) or shaded (38 to 3B), and untextured variable
        // rectangles (60 to 63).
        const bool panel = (rec[j].op & 0xEC) == 0x28 || (rec[j].op & 0xFC) == 0x60;
        const Box bj = box_of(rec[j]);
        bool take = false;
        // Small pieces may also join by closeness: overlapping columns and at most 4 lines between
        // them. Larger ones must be panels that contain a selected box, or scenery next to the HUD
        // would be drawn in.
        if (rec[j].w <= quarter_w && rec[j].h <= quarter_h) {
          for (uint32_t l = 0; l < n && !take; l++) {
            if (!selected[l]) continue;
            const Box bl = box_of(rec[l]);
            if (panel && contains(bj, bl)) take = true;
            if (bj.left < bl.right && bl.left < bj.right && gap(bj.top, bj.bottom, bl.top, bl.bottom) <= 4) take = true;
          }
        } else if (panel) {
          for (uint32_t l = 0; l < n && !take; l++)
            if (selected[l] && contains(bj, box_of(rec[l]))) take = true;
        }
        if (take) {
          selected[j] = 1;
          added = true;
          m.c.backing_panels++;
        }
      }
    }
  }
  // Enclosed parts: non-axis pieces of the HUD rank inside the selected panels.
  std::vector<uint8_t> enclosed(n, 0);
  for (uint32_t j = 0; j < n; j++) {
    if (rec[j].rank != hud_rank || !rec[j].not_axis) continue;
    const Box bj = box_of(rec[j]);
    bool any = false;
    Box u{};
    for (uint32_t i = 0; i < n; i++) {
      if (!selected[i] || rec[i].not_axis) continue;
      const Box bi = box_of(rec[i]);
      if (!(bi.left < bj.right && bj.left < bi.right && bi.top < bj.bottom && bj.top < bi.bottom)) continue;
      if (!any) {
        // The union of all overlapped panels is tested, not each alone. A triangle from x = 30 to
        // 50 across panels 0 to 40 and 40 to 80 fits only in the union.
        u = bi;
        any = true;
      } else {
        u = {std::min(u.left, bi.left), std::min(u.top, bi.top), std::max(u.right, bi.right),
             std::max(u.bottom, bi.bottom)};
      }
    }
    if (any && contains(u, bj)) {
      enclosed[j] = 1;
      m.c.enclosed_parts++;
    }
  }
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (selected[i] || enclosed[i]) {
      // Compacts in place. kept never exceeds i, so no record is overwritten before it has been
      // read.
      rec[kept++] = rec[i];
    } else if (m.sample_count < 8) {
      m.samples[m.sample_count++] = {rec[i].x, rec[i].y, rec[i].w, rec[i].h, rec[i].rank, rec[i].op};
    }
  }
  m.c.rank_rejected = n - kept;
  m.n = kept;
  m.dense = dense_allowed(kept);
  if (kept == 0) return;

  std::vector<UiGroupItem> items(kept);
  // The last member starts as the item's own index; ui_group_anchors replaces it with the group's
  // root.
  for (uint32_t i = 0; i < kept; i++) items[i] = {rec[i].key, rec[i].x, rec[i].w, rec[i].y, rec[i].h, 0, i};
  ui_group_anchors(items.data(), kept, v.view_w, m.dense, g_links.auto_ui_in_place() != 0);
  for (uint32_t i = 0; i < kept; i++) {
    rec[i].anchor = items[i].anchor;
    rec[i].root = items[i].root;
  }
  const int32_t half_h = v.height ? v.height / 2 : 120;
  for (uint32_t i = 0; i < kept; i++) {
    int32_t top = INT32_MAX, bottom = INT32_MIN;
    for (uint32_t k = 0; k < kept; k++) {
      if (rec[k].root != rec[i].root) continue;
      top = std::min(top, rec[k].y);
      bottom = std::max(bottom, rec[k].y + rec[k].h);
    }
    // A group is held by its top edge when its centre lies in the upper half, otherwise by its
    // bottom edge. On 240 lines a group from 200 to 230 has its centre at 215 and gets 230.
    rec[i].v_anchor = (int64_t(top) + bottom) / 2 < half_h ? top : bottom;
  }
  if (g_links.local_viewport_active() && g_links.local_viewport_state_ok()) {
    const int32_t W = v.view_w;
    const int32_t H = v.height ? v.height : 240;
    for (uint32_t i = 0; i < kept; i++) {
      bool all_full = true;
      int32_t left = INT32_MAX, right = INT32_MIN, top = INT32_MAX, bottom = INT32_MIN;
      for (uint32_t k = 0; k < kept; k++) {
        if (rec[k].root != rec[i].root) continue;
        all_full = all_full && rec[k].full_width_area;
        left = std::min(left, rec[k].x);
        right = std::max(right, rec[k].x + rec[k].w);
        top = std::min(top, rec[k].y);
        bottom = std::max(bottom, rec[k].y + rec[k].h);
      }
      // A group that crosses the middle is marked as split and anchored there, if it is at most
      // half the width and a quarter of the height and each member had a full-width draw area. At
      // 320 x 240, a group from 100 to 220 that is 40 high qualifies.
      if (all_full && left < W / 2 && right > W / 2 && right - left <= W / 2 && bottom - top <= H / 4) {
        rec[i].split = 1;
        rec[i].anchor = W / 2;
      }
    }
  }
}

// Finds the root first, then points every item on the way directly at it, which keeps later
// searches short.
uint32_t find_root(std::vector<uint32_t>& parent, uint32_t i) {
  uint32_t r = i;
  while (parent[r] != r) r = parent[r];
  while (parent[i] != r) {
    const uint32_t next = parent[i];
    parent[i] = r;
    i = next;
  }
  return r;
}

// s is three times the sum of the left and right edges, which avoids fractions: the limits are
// centres at one and two thirds of the width. At 320, a group from 20 to 80 gives 300 and anchor
// 0, 130 to 190 gives 960 and anchor 160, 260 to 310 gives 1710 and anchor 320.
int32_t thirds_anchor(int64_t s, int32_t width) {
  if (s < 2 * int64_t(width)) return 0;
  if (s <= 4 * int64_t(width)) return width / 2;
  return width;
}

}  // namespace

PacketMemoLinks& gpu_packet_memo_links() {
  // Handed out by reference, so a caller can swap single entries and restore them from the
  // defaults.
  return g_links;
}
const PacketMemoLinks& gpu_packet_memo_links_default() {
  return kDefaultLinks;
}

// Takes the bytes of each word from low to high by shifting, so the result does not depend on the
// host's byte order. The count is mixed in last.
uint64_t gpu_word_hash(const uint32_t* words, size_t count) {
  uint64_t h = kHashStart;
  for (size_t i = 0; i < count; i++)
    for (int b = 0; b < 4; b++) h = (h ^ ((words[i] >> (8 * b)) & 0xFF)) * kHashPrime;
  return (h ^ uint64_t(count)) * kHashPrime;
}

void gpu_vertex_xy_decode(uint32_t word, int32_t* x, int32_t* y) {
  // No wide-packet pool is registered in this system, so x is always 11 bits.
  if (x) *x = sext(word, 11);
  if (y) *y = sext(word >> 16, 11);
}

uint32_t gpu_wide_pool_record() {
  return 0;
}

// Each vertex must lie on a corner of the bounding box and all four corners must be hit, in any
// order. A quad collapsed to a line still passes, since one vertex then stands for two corners.
bool quad_is_axis_aligned(const int32_t xs[4], const int32_t ys[4]) {
  const int32_t minx = std::min({xs[0], xs[1], xs[2], xs[3]});
  const int32_t maxx = std::max({xs[0], xs[1], xs[2], xs[3]});
  const int32_t miny = std::min({ys[0], ys[1], ys[2], ys[3]});
  const int32_t maxy = std::max({ys[0], ys[1], ys[2], ys[3]});
  unsigned corners = 0;
  for (int k = 0; k < 4; k++) {
    const bool l = xs[k] == minx, r = xs[k] == maxx, t = ys[k] == miny, b = ys[k] == maxy;
    unsigned c = 0;
    if (t && l) c |= 1;
    if (t && r) c |= 2;
    if (b && l) c |= 4;
    if (b && r) c |= 8;
    if (!c) return false;
    corners |= c;
  }
  return corners == 15;
}

int memo_node_compare(uint16_t a, uint16_t b) {
  const uint32_t aa = g_memo.nodes[a].addr, ba = g_memo.nodes[b].addr;
  if (aa != ba) return aa < ba ? -1 : 1;
  // The index breaks ties, which makes the order of nodes with equal addresses definite although
  // std::sort is not stable.
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Groups neighbouring items and writes an anchor and a root into each. With a width of 0 or less,
// the items stay unchanged.
void ui_group_anchors(UiGroupItem* items, uint32_t count, int32_t width, bool all_centre, bool in_place) {
  if (!items || count == 0 || width <= 0) return;
  // Without grouping each item is its own root, so later steps treat it as a group of one.
  if (all_centre) {
    for (uint32_t i = 0; i < count; i++) {
      items[i].anchor = int32_t(uint32_t(width) >> 1);
      items[i].root = i;
    }
    return;
  }
  std::vector<uint32_t> parent(count);
  for (uint32_t i = 0; i < count; i++) parent[i] = i;
  for (uint32_t i = 0; i < count; i++) {
    for (uint32_t j = i + 1; j < count; j++) {
      const UiGroupItem& a = items[i];
      const UiGroupItem& b = items[j];
      const int32_t hgap = gap(a.x, a.x + a.w, b.x, b.x + b.w);
      const int32_t vgap = gap(a.y, a.y + a.h, b.y, b.y + b.h);
      const bool x_overlap = a.x < b.x + b.w && b.x < a.x + a.w;
      // Three ways to join: stacked with at most 4 lines between, the same key within 24 pixels
      // sideways, or direct neighbours in the list that are close both ways. The key rule has no
      // vertical test; the line band mixed into the key limits it instead.
      const bool join = (x_overlap && vgap <= 4) || (a.key == b.key && hgap <= kJoinGap) ||
                        (j == i + 1 && hgap <= kJoinGap && vgap <= 4);
      if (!join) continue;
      const uint32_t ri = find_root(parent, i), rj = find_root(parent, j);
      if (ri == rj) continue;
      // The later item's root goes under the earlier item's root.
      if (ri < rj)
        parent[rj] = ri;
      else
        parent[ri] = rj;
    }
  }
  // The extents are gathered at the root's index only. The entries of other items keep their start
  // values and are never read.
  std::vector<int32_t> left(count, INT32_MAX), right(count, INT32_MIN);
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t r = find_root(parent, i);
    left[r] = std::min(left[r], items[i].x);
    right[r] = std::max(right[r], items[i].x + items[i].w);
  }
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t r = find_root(parent, i);
    // In place, a group is anchored at its own centre instead of at the left edge, middle or right
    // edge of the view.
    if (in_place)
      items[i].anchor = left[r] + (right[r] - left[r]) / 2;
    else
      items[i].anchor = thirds_anchor(3 * (int64_t(left[r]) + right[r]), width);
    items[i].root = r;
  }
}

void gpu_dma_linked_list(uint32_t start) {
  ensure_tables();
  Memo& m = g_memo;
  m.generation++;
  m.n = 0;
  m.node_count = 0;
  m.sample_count = 0;
  // The counters are cleared for each walk, but the stale reasons, the last stale address, the
  // candidates and the transforms are put back and so add up over many lists.
  const uint32_t why[5] = {m.c.stale_why[0], m.c.stale_why[1], m.c.stale_why[2], m.c.stale_why[3], m.c.stale_why[4]};
  const uint32_t stale_addr = m.c.stale_addr, candidates = m.c.candidates, transforms = m.c.transforms;
  m.c = {};
  std::memcpy(m.c.stale_why, why, sizeof why);
  m.c.stale_addr = stale_addr;
  m.c.candidates = candidates;
  m.c.transforms = transforms;
  m.ot_rank = kNoRank;
  m.dense = false;
  // The memo has been emptied by now, so nothing from an earlier list survives while the feature
  // is off.
  if (memo_gated_off()) return;

  WalkView v{};
  g_links.display_size(&v.width, &v.height);
  v.view_w = v.width ? v.width : 320;
  v.quarter_h = v.height ? v.height / 4 : 60;
  g_links.draw_area_x(&v.draw_left, &v.draw_right);
  uint16_t packet_rank = kNoRank;
  uint16_t hud_rank = kNoRank;
  uint32_t words[256];
  uint32_t node = start;
  // The limit ends a list that loops back on itself.
  for (uint32_t visited = 0; visited < MEMO_WALK_LIMIT; visited++) {
    const uint32_t header = bus_read32(node);
    if (m.node_count >= MEMO_NODE_CAP) {
      m.c.cap++;
      abandon();
      return;
    }
    // The top byte is the payload length, at most 255, so words[256] always suffices.
    const uint32_t count = header >> 24;
    read_node_words(node, count, words);
    m.nodes[m.node_count++] = {bus_phys_word_addr(node), header, count, gpu_word_hash(words, count)};
    if (count == 0) {
      // An empty node marks a step in the ordering table. Packets before the first one have no
      // rank and are not recorded.
      packet_rank++;
    } else {
      const uint32_t packet_base = bus_dma_addr(node + 4);
      uint32_t pos = 0;
      while (pos < count) {
        const uint32_t w = words[pos];
        const uint32_t cmd = w >> 24;
        const int32_t len = g_links.gp0_command_length(cmd);
        // Parsing stops for this node at an unknown length, at a CPU-to-VRAM transfer, whose pixel
        // data would be taken for commands, or at a command that runs past the node. The walk then
        // goes on with the next node.
        if (len <= 0 || (cmd & 0xE0) == 0xA0 || pos + uint32_t(len) > count) break;
        // Ends up as the highest rank with an opcode from 20 to 7F, which is drawn last and so
        // lies on top. The signed comparison leaves out opcodes from 80 up.
        if (int32_t(w) >= 0x20000000 && packet_rank != kNoRank && (hud_rank == kNoRank || hud_rank < packet_rank))
          hud_rank = packet_rank;
        if (cmd == 0xE3) v.draw_left = w & 0x3FF;
        if (cmd == 0xE4) v.draw_right = w & 0x3FF;
        if (packet_rank != kNoRank) {
          // A full record table only counts the loss and the walk continues, whereas a full node
          // table abandons it, as later checks need every node.
          if (m.n >= MEMO_RECORD_CAP)
            m.c.cap++;
          else
            analyse_packet(v, &words[pos], uint32_t(len), bus_dma_addr(packet_base + 4 * pos), packet_rank);
        }
        pos += uint32_t(len);
      }
    }
    // Only a list that reaches its end marker is evaluated; the anchors need the complete set of
    // records.
    if ((header & 0xFFFFFF) == 0xFFFFFF) {
      end_of_list(v, hud_rank);
      return;
    }
    node = bus_dma_addr(header & 0xFFFFFF);
  }
  // Reached when the limit ran out before an end marker.
  abandon();
}

void gpu_packet_memo_note_write(uint32_t node, uint32_t header) {
  if (g_memo.n == 0) return;
  uint32_t key;
  const MemoNode* mn = find_node(node, &key);
  // A header that matches the remembered one means the list is unchanged here, so the memo stays.
  if (mn && mn->header == header) return;
  // Reason 1 is a node the walk never saw, reason 2 a known node whose header differs.
  g_memo.c.stale_why[mn ? 2 : 1]++;
  g_memo.c.stale_addr = key;
  discard();
}

void gpu_packet_memo_note_block(uint32_t node, uint32_t words) {
  if (g_memo.n == 0) return;
  uint32_t key;
  const MemoNode* mn = find_node(node, &key);
  int why = -1;
  if (!mn) {
    why = 1;
  } else if (mn->count != words) {
    why = 3;
  } else {
    uint32_t buf[256];
    const uint32_t count = std::min<uint32_t>(words, 255);
    read_node_words(node, count, buf);
    // The same words are read again and hashed as in the walk, so a payload rewritten with equal
    // contents keeps the memo valid.
    if (gpu_word_hash(buf, count) == mn->hash) return;
    why = 4;
  }
  g_memo.c.stale_why[why]++;
  g_memo.c.stale_addr = key;
  discard();
}

// Returns the record of the command now in the GP0 buffer, or null. The pointer leads into the
// record table, so use it before the next walk or restore rewrites the entries.
const UiPacketRecord* gpu_packet_memo_lookup() {
  if (memo_gated_off()) return nullptr;
  const uint32_t source = g_links.gp0_cmd_source_addr();
  if (source == 0xFFFFFFFFu) return nullptr;
  const uint32_t key = bus_phys_word_addr(source);
  for (uint32_t i = 0; i < g_memo.n; i++) {
    const UiPacketRecord& r = g_memo.records[i];
    if (r.src != key) continue;
    const uint32_t needed = g_links.gp0_words_needed();
    // The command buffer holds 16 words, so a longer packet can't be verified and counts as a
    // mismatch.
    if (needed == r.words && needed <= 16 && gpu_word_hash(g_links.gp0_cmd_buf(), needed) == r.hash) {
      g_memo.c.candidates++;
      return &r;
    }
    // The address is known but the words differ, so the memory was reused after the walk. The
    // other records are then in doubt as well, and the whole memo goes.
    g_memo.c.stale_why[0]++;
    g_memo.c.stale_addr = key;
    discard();
    return nullptr;
  }
  return nullptr;
}

uint32_t gpu_packet_memo_record_count() {
  return g_memo.n;
}

// Looks up a tag in a hash table of 4096 slots. It returns 1 with the value, 0 when no slot
// matches, -1 when the entry is too old or from a later frame, and -2 when the words differ.
int gpu_packet_memo_find(const SpriteTagSlot* table, uint32_t address, uint32_t words, uint32_t frame, int32_t* value) {
  if (!table) return 0;
  const uint32_t home = (address >> 2) & 0xFFF;
  for (uint32_t probe = 0; probe < 8; probe++) {
    // Probing wraps at the end of the table: from home slot 0xFFF the next one is 0.
    const SpriteTagSlot& s = table[(home + probe) & 0xFFF];
    // An unused slot is passed over and does not end the search, so all eight are tried.
    if (!s.in_use || s.address != address) continue;
    // An entry from frame 10 is accepted in frames 10, 11 and 12. The first test keeps the
    // unsigned subtraction from wrapping.
    if (s.frame > frame || frame - s.frame >= 3) return -1;
    if (s.words != words || words > 16 || gpu_word_hash(g_links.gp0_cmd_buf(), words) != s.hash) return -2;
    if (value) *value = s.value;
    return 1;
  }
  return 0;
}

// Existing anchors were computed under the old settings, so the records go. This is no mismatch
// and is not counted as stale.
void gpu_packet_memo_settings_changed() {
  g_memo.n = 0;
  g_memo.node_count = 0;
  g_memo.generation++;
  g_memo.ot_rank = kNoRank;
  g_memo.dense = false;
  g_memo.c.candidates = 0;
  g_memo.c.transforms = 0;
}

void gpu_packet_memo_count_transform() {
  g_memo.c.transforms++;
}

// The view points into the live tables, whose contents change with the next walk.
PacketMemoView gpu_packet_memo_view() {
  ensure_tables();
  return {g_memo.generation, g_memo.n,     g_memo.records.get(), g_memo.node_count, g_memo.nodes.get(),
          g_memo.ot_rank,    g_memo.dense, g_memo.sample_count,  g_memo.samples,    g_memo.c};
}

struct PacketMemoSnapshot {
  uint32_t n;
  uint32_t node_count;
  uint16_t ot_rank;
  bool dense;
  UiPacketRecord records[MEMO_RECORD_CAP];
  MemoNode nodes[MEMO_NODE_CAP];
};

size_t gpu_packet_memo_snapshot_size() {
  return sizeof(PacketMemoSnapshot);
}

void gpu_packet_memo_snapshot(PacketMemoSnapshot* out) {
  ensure_tables();
  out->n = g_memo.n;
  out->node_count = g_memo.node_count;
  out->ot_rank = g_memo.ot_rank;
  out->dense = g_memo.dense;
  // Copies only the used entries; the rest of the snapshot keeps whatever it held.
  std::copy(g_memo.records.get(), g_memo.records.get() + g_memo.n, out->records);
  std::copy(g_memo.nodes.get(), g_memo.nodes.get() + g_memo.node_count, out->nodes);
}

void gpu_packet_memo_restore(const PacketMemoSnapshot* in) {
  ensure_tables();
  // The counts are clamped before copying, so a snapshot with too large a count can't write past
  // the tables. The generation and the counters are not part of the snapshot and stay as they are.
  g_memo.n = std::min<uint32_t>(in->n, MEMO_RECORD_CAP);
  g_memo.node_count = std::min<uint32_t>(in->node_count, MEMO_NODE_CAP);
  g_memo.ot_rank = in->ot_rank;
  g_memo.dense = in->dense;
  std::copy(in->records, in->records + g_memo.n, g_memo.records.get());
  std::copy(in->nodes, in->nodes + g_memo.node_count, g_memo.nodes.get());
  // The sorted index follows the restored nodes.
  g_memo.sorted_count = 0xFFFFFFFF;
}
