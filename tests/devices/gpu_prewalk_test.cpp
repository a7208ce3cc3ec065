// The GPU's pre-walk of a DMA list: node memo, HUD records and their ranks,
// grouping and anchors, and the notes that discard a memo gone stale.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "core/events.h"
#include "devices/dma.h"
#include "dma_fixture.h"
#include "gpu/gpu.h"
#include "gpu/gpu_dma_prewalk.h"

namespace dmatest {
namespace {

// Values returned by the link functions below. SetUp resets only the first three, so a test that
// calls gpu_packet_memo_lookup() has to set the source address, the word count and, when the words
// are compared, the buffer itself.
int g_auto_ui = 1;
int g_in_place = 0;
int g_game_mode = 0;
uint32_t g_source = 0xFFFFFFFF;
uint32_t g_needed = 0;
uint32_t g_buf[16];

int on() {
  return g_auto_ui;
}
int off() {
  return 0;
}
int in_place() {
  return g_in_place;
}
int game_mode() {
  return g_game_mode;
}
void display_320x240(int32_t* w, int32_t* h) {
  *w = 320;
  *h = 240;
}
void draw_area(uint32_t* l, uint32_t* r) {
  *l = 0;
  *r = 319;
}
int32_t length(uint32_t cmd) {
  return gp0_command_length(cmd);
}
// Returning 0 leaves the output pointers unwritten.
int no_state(uint32_t*, const uint32_t**, uint32_t*) {
  return 0;
}
uint32_t source() {
  return g_source;
}
uint32_t needed() {
  return g_needed;
}
const uint32_t* buf() {
  return g_buf;
}

// Lays out a list in RAM: each node is its packet words; nodes follow each
// other from `base` in steps of 0x100 and the last one ends the list.
uint32_t build_list(uint32_t base, const std::vector<std::vector<uint32_t>>& nodes) {
  for (size_t i = 0; i < nodes.size(); i++) {
    const uint32_t at = base + 0x100 * uint32_t(i);
    // A node header holds the packet's word count in its top 8 bits and the next node's address in
    // the low 24, where 0xFFFFFF ends the list. Steps of 0x100 bytes leave room for 63 packet
    // words.
    const uint32_t next = i + 1 < nodes.size() ? at + 0x100 : 0xFFFFFF;
    ram_write(at, (uint32_t(nodes[i].size()) << 24) | next);
    for (size_t k = 0; k < nodes[i].size(); k++) ram_write(at + 4 + 4 * uint32_t(k), nodes[i][k]);
  }
  return base;
}

// A 16x16 flat rectangle at (x, y).
std::vector<uint32_t> sprite16(int x, int y, uint32_t colour = 0x00FF00) {
  // Masking x to 16 bits keeps the sign extension of a negative x out of the y half.
  return {0x78000000u | colour, (uint32_t(y) << 16) | uint32_t(x & 0xFFFF)};
}

class Prewalk : public DmaTest {
 protected:
  void SetUp() override {
    DmaTest::SetUp();
    g_auto_ui = 1;
    g_in_place = 0;
    g_game_mode = 0;
    // The links are filled by position, so this order must follow the struct's members.
    gpu_packet_memo_links() = PacketMemoLinks{on,  off, off, in_place, game_mode, display_320x240, draw_area, length,
                                              off, off, off, off,      no_state,  source,          needed,    buf};
  }
  void TearDown() override {
    // The links are shared by the whole program. The defaults go back first, so that the settings
    // notice runs with them in place rather than with the stubs.
    gpu_packet_memo_links() = gpu_packet_memo_links_default();
    gpu_packet_memo_settings_changed();
    DmaTest::TearDown();
  }
};

TEST(WordHash, EmptySequenceAndByteOrder) {
  EXPECT_EQ(gpu_word_hash(nullptr, 0), 0x44BD2BD473CCF799ull);
  const uint32_t a[1] = {0x01020304};
  const uint32_t b[1] = {0x04030201};
  EXPECT_NE(gpu_word_hash(a, 1), gpu_word_hash(b, 1));
  const uint32_t z1[1] = {0};
  const uint32_t z2[2] = {0, 0};
  EXPECT_NE(gpu_word_hash(z1, 1), gpu_word_hash(z2, 2)) << "the count closes the hash";
}

TEST_F(Prewalk, PrimitivesBeforeTheFirstEmptyNodeHaveNoRank) {
  // The sprite at x 10 comes before any empty node and is left out. The last two follow the empty
  // node at 0x10100 and share rank 0; the record's source is the first packet word, 0x10200 + 4.
  build_list(0x10000, {sprite16(10, 10), {}, sprite16(20, 200), sprite16(40, 200)});
  gpu_dma_linked_list(0x10000);
  const PacketMemoView v = gpu_packet_memo_view();
  EXPECT_EQ(v.node_count, 4u);
  EXPECT_EQ(v.ot_rank, 0u) << "the first empty node gives rank 0";
  ASSERT_EQ(v.n, 2u);
  EXPECT_EQ(v.records[0].x, 20);
  EXPECT_EQ(v.records[0].src, 0x10204u);
  EXPECT_EQ(v.records[0].rank, 0);
  EXPECT_EQ(v.records[0].words, 2u);
  EXPECT_EQ(v.records[0].hash, gpu_word_hash(sprite16(20, 200).data(), 2));
  EXPECT_EQ(v.nodes[1].hash, 0x44BD2BD473CCF799ull) << "an empty node";
}

TEST_F(Prewalk, NoDrawingAfterAnEmptyNodeRecordsNothing) {
  build_list(0x10000, {{}, {0xE1000000u}, {0xE3000000u}});
  gpu_dma_linked_list(0x10000);
  const PacketMemoView v = gpu_packet_memo_view();
  EXPECT_EQ(v.n, 0u);
  EXPECT_EQ(v.ot_rank, 0xFFFF);
  EXPECT_EQ(v.counters.opcode, 2u);
}

TEST_F(Prewalk, UploadsAndPolylinesEndTheirNodesAnalysis) {
  // A 1x1 upload with one data word, and below it a polyline closed by 0x55555555. Both have a
  // sprite appended that would be recorded if the analysis of the node went on; the next node is
  // analysed as usual.
  std::vector<uint32_t> upload{0xA0000000u, 0, 0x00010001u, 0x1234};
  for (uint32_t w : sprite16(30, 30)) upload.push_back(w);
  std::vector<uint32_t> polyline{0x48FFFFFFu, 0, 0x00100010u, 0x55555555u};
  for (uint32_t w : sprite16(60, 30)) polyline.push_back(w);
  build_list(0x10000, {{}, upload, polyline, sprite16(90, 30)});
  gpu_dma_linked_list(0x10000);
  const PacketMemoView v = gpu_packet_memo_view();
  ASSERT_EQ(v.n, 1u);
  EXPECT_EQ(v.records[0].x, 90);
}

TEST_F(Prewalk, BackgroundAndDegenerateRectanglesAreNotRecorded) {
  // Variable rectangles: (x, y, w, h).
  auto rect = [](int x, int y, int w, int h) {
    return std::vector<uint32_t>{0x60000000u, (uint32_t(y) << 16) | uint32_t(x), (uint32_t(h) << 16) | uint32_t(w)};
  };
  // In the 320x240 view 316 pixels from x 2 count as spanning it, and 200x70 exceeds half the
  // width (160) and a quarter of the height (60). Two more have a zero side, which leaves the
  // 16x16 one.
  build_list(
      0x10000,
      {{}, rect(2, 0, 316, 20), rect(0, 0, 200, 70), rect(5, 5, 0, 10), rect(5, 5, 10, 0), rect(100, 100, 16, 16)});
  gpu_dma_linked_list(0x10000);
  const PacketMemoView v = gpu_packet_memo_view();
  EXPECT_EQ(v.counters.too_big, 2u) << "spans the view; wider than half and taller than a quarter";
  EXPECT_EQ(v.counters.degenerate, 2u);
  ASSERT_EQ(v.n, 1u);
  EXPECT_EQ(v.records[0].w, 16);
}

TEST_F(Prewalk, HudRankIsTheHighestRankHoldingDrawing) {
  // The three empty nodes open ranks 0, 1 and 2. Rank 2 holds no drawing, so rank 1 is chosen, and
  // the sprite at x 10 in rank 0 is rejected but kept as a sample.
  build_list(0x10000, {{}, sprite16(10, 10), {}, sprite16(200, 200), {}});
  gpu_dma_linked_list(0x10000);
  const PacketMemoView v = gpu_packet_memo_view();
  EXPECT_EQ(v.ot_rank, 1u);
  ASSERT_EQ(v.n, 1u);
  EXPECT_EQ(v.records[0].x, 200);
  EXPECT_EQ(v.counters.rank_rejected, 1u);
  EXPECT_EQ(v.samples, 1u);
  EXPECT_EQ(v.sample[0].x, 10);
}

TEST_F(Prewalk, ThirtyTwoPiecesMakeADenseScreen) {
  for (int count : {31, 32}) {
    SCOPED_TRACE(count);
    std::vector<std::vector<uint32_t>> nodes{{}};
    for (int i = 0; i < count; i++) nodes.push_back(sprite16(8 * (i % 8), 40 * (i / 8)));
    build_list(0x20000, nodes);
    gpu_dma_linked_list(0x20000);
    const PacketMemoView v = gpu_packet_memo_view();
    ASSERT_EQ(v.n, uint32_t(count));
    EXPECT_EQ(v.dense, count == 32);
    if (count == 32) {
      for (uint32_t i = 0; i < v.n; i++) {
        // The pieces lie between x 0 and 72, in the left third, which would give anchor 0; a dense
        // screen anchors them to the centre instead.
        EXPECT_EQ(v.records[i].anchor, 160);
      }
    }
  }
  // The list of 32 pieces from the last round is still in RAM, so only the mode differs.
  g_game_mode = 1;
  gpu_dma_linked_list(0x20000);
  EXPECT_FALSE(gpu_packet_memo_view().dense) << "never dense in the GTE game mode";
}

TEST_F(Prewalk, AnchorsByThirdsOfTheView) {
  build_list(0x10000, {{}, sprite16(4, 200), sprite16(150, 200, 0x0000FF), sprite16(300, 200, 0xFF0000)});
  gpu_dma_linked_list(0x10000);
  const PacketMemoView v = gpu_packet_memo_view();
  ASSERT_EQ(v.n, 3u);
  EXPECT_EQ(v.records[0].anchor, 0);
  EXPECT_EQ(v.records[1].anchor, 160);
  EXPECT_EQ(v.records[2].anchor, 320);
  EXPECT_EQ(v.records[0].v_anchor, 216) << "a group in the lower half hangs from its bottom";
}

TEST(UiGroupAnchors, SameKeyJoinsWithin24Pixels) {
  for (int gap : {24, 25}) {
    SCOPED_TRACE(gap);
    // Items one and three share key 7 and lie gap pixels apart, with another key between them in
    // the array. At 24 the group spans 0 to 44, and its anchor is its own centre, 22.
    UiGroupItem items[3] = {{7, 0, 10, 0, 10, 0, 0}, {9, 200, 10, 200, 10, 0, 1}, {7, 10 + gap, 10, 100, 10, 0, 2}};
    ui_group_anchors(items, 3, 320, false, true);
    EXPECT_EQ(items[2].root == items[0].root, gap == 24);
    if (gap == 24) {
      EXPECT_EQ(items[0].anchor, (10 + gap + 10) / 2);
    }
  }
  // Neighbours in order join on nearness alone.
  UiGroupItem pair[2] = {{1, 0, 10, 0, 10, 0, 0}, {2, 30, 10, 12, 10, 0, 1}};
  ui_group_anchors(pair, 2, 320, false, false);
  EXPECT_EQ(pair[0].root, pair[1].root);
  EXPECT_EQ(pair[0].anchor, 0);
  UiGroupItem centre[1] = {{1, 0, 10, 0, 10, 0, 0}};
  ui_group_anchors(centre, 1, 321, true, false);
  EXPECT_EQ(centre[0].anchor, 160);
}

TEST(QuadShape, AxisAlignedMeansFourCorners) {
  const int32_t rx[4] = {0, 10, 0, 10}, ry[4] = {0, 0, 5, 5};
  EXPECT_TRUE(quad_is_axis_aligned(rx, ry));
  const int32_t dx[4] = {5, 10, 0, 5}, dy[4] = {0, 5, 5, 10};  // a diamond
  EXPECT_FALSE(quad_is_axis_aligned(dx, dy));
  // Each point lies on the bounding box's corners, but (0, 5) appears twice and (10, 5) is
  // missing, so checking the coordinates alone would not be enough.
  const int32_t tx[4] = {0, 10, 0, 0}, ty[4] = {0, 0, 5, 5};  // a corner twice
  EXPECT_FALSE(quad_is_axis_aligned(tx, ty));
  int32_t x, y;
  // Both coordinates are signed 11-bit values: 0x400 is -1024 and 0x7FF is -1.
  gpu_vertex_xy_decode(0x07FF0400, &x, &y);
  EXPECT_EQ(x, -1024);
  EXPECT_EQ(y, -1);
}

TEST_F(Prewalk, GuestStoresBetweenPrewalkAndWalkDiscardTheMemo) {
  struct Case {
    const char* name;
    uint32_t address, value;
    int why;  // stale_why index
  };
  const Case cases[] = {
      {"node header changed", 0x10100, (2u << 24) | 0x10300, 2},
      {"node words changed", 0x10208, 0x00500050, 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    build_list(0x10000, {{}, sprite16(10, 10), sprite16(50, 10)});
    gpu_dma_linked_list(0x10000);
    ASSERT_EQ(gpu_packet_memo_view().n, 2u);
    const PacketMemoCounters before = gpu_packet_memo_view().counters;
    ram_write(k.address, k.value);
    // This repeats by hand what the walk reports, first the header and then the packet. The second
    // case leaves the header alone, so only the packet's words reveal the change. The counter must
    // rise once even though nodes may follow the stale one.
    for (uint32_t node : {0x10000u, 0x10100u, 0x10200u}) {
      gpu_packet_memo_note_write(node, ram_read(node));
      gpu_packet_memo_note_block(node, ram_read(node) >> 24);
    }
    const PacketMemoView v = gpu_packet_memo_view();
    EXPECT_EQ(v.counters.stale_why[k.why], before.stale_why[k.why] + 1);
    EXPECT_EQ(v.n, 0u);
    EXPECT_EQ(v.ot_rank, 0xFFFF);
    g_source = 0x10104;
    g_needed = 2;
    EXPECT_EQ(gpu_packet_memo_lookup(), nullptr) << "no record for the rest of the list";
  }
  // A node the pre-walk never saw.
  build_list(0x10000, {{}, sprite16(10, 10)});
  gpu_dma_linked_list(0x10000);
  const uint32_t missing = gpu_packet_memo_view().counters.stale_why[1];
  gpu_packet_memo_note_write(0x30000, 0x00FFFFFF);
  EXPECT_EQ(gpu_packet_memo_view().counters.stale_why[1], missing + 1);
}

TEST_F(Prewalk, LookupChecksTheCollectedWords) {
  build_list(0x10000, {{}, sprite16(10, 10)});
  gpu_dma_linked_list(0x10000);
  const std::vector<uint32_t> words = sprite16(10, 10);
  g_source = 0x80010104;
  g_needed = 2;
  g_buf[0] = words[0];
  g_buf[1] = words[1];
  const UiPacketRecord* r = gpu_packet_memo_lookup();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->x, 10);
  EXPECT_EQ(gpu_packet_memo_view().counters.candidates, 1u);
  // An unknown source only misses and keeps the memo, while a known source with different words
  // discards it, as the last lookup shows.
  g_source = 0x10200;  // no record there
  EXPECT_EQ(gpu_packet_memo_lookup(), nullptr);
  EXPECT_EQ(gpu_packet_memo_view().n, 1u);
  g_source = 0x10104;
  g_buf[1] ^= 1;
  const uint32_t mismatches = gpu_packet_memo_view().counters.stale_why[0];
  EXPECT_EQ(gpu_packet_memo_lookup(), nullptr);
  EXPECT_EQ(gpu_packet_memo_view().counters.stale_why[0], mismatches + 1);
  EXPECT_EQ(gpu_packet_memo_view().n, 0u);
}

TEST_F(Prewalk, SettingOffLeavesTheMemoEmpty) {
  g_auto_ui = 0;
  build_list(0x10000, {{}, sprite16(10, 10)});
  gpu_dma_linked_list(0x10000);
  EXPECT_EQ(gpu_packet_memo_view().n, 0u);
  EXPECT_EQ(gpu_packet_memo_view().node_count, 0u);
}

TEST_F(Prewalk, NodeTableCapAbandonsTheList) {
  const uint32_t base = 0x40000;
  // Each node is a bare header pointing to the next word, with a count of 0. The loop lays out
  // MEMO_NODE_CAP + 1 of them and the line after it turns the last into the end, so the list is
  // one node over the cap.
  for (uint32_t i = 0; i <= MEMO_NODE_CAP; i++) ram_write(base + 4 * i, base + 4 * (i + 1));
  ram_write(base + 4 * MEMO_NODE_CAP, 0x00FFFFFF);
  ram_write(base + 4 * MEMO_NODE_CAP + 4, 0);
  gpu_dma_linked_list(base);
  const PacketMemoView v = gpu_packet_memo_view();
  EXPECT_EQ(v.counters.cap, 1u);
  EXPECT_EQ(v.node_count, 0u);
}

TEST_F(Prewalk, TheWalkOfAnUnchangedListKeepsTheMemo) {
  dma_write32(kDpcr, 0x0FFFFFFF);
  timing_reset();
  build_list(0x10000, {{}, sprite16(10, 10), sprite16(50, 10)});
  start(2, 0x10000, 0, (1u << 24) | (2u << 9) | 1);
  // Two sprites of two words each reach GP0; the node headers do not.
  EXPECT_EQ(g_ep.gp0.size(), 4u);
  const PacketMemoView v = gpu_packet_memo_view();
  EXPECT_EQ(v.n, 2u);
  EXPECT_EQ(v.counters.stale, 0u) << "each walk counts its own stale records";
  timing_reset();
}

}  // namespace
}  // namespace dmatest
