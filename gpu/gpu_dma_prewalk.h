#pragma once
// The GPU's own pass over a linked list before DMA walks it: the packet memo
// (a table of the list's nodes with a hash of each node's words) and the HUD
// candidates of the frame (one UiPacketRecord per kept primitive). The DMA list
// walker reports every node it feeds, and GP0 looks up the packet it runs;
// any difference from the pre-walk discards the memo.
#include <cstddef>
#include <cstdint>
#include "devices/hooks/gpu_ports.h"

struct MemoNode {
  uint32_t addr;  // physical word address of the node
  uint32_t header;
  uint32_t count;
  uint64_t hash;  // of the node's packet words
};

struct UiPacketRecord {
  uint32_t key;
  int32_t x;
  int32_t w;
  int32_t y;
  int32_t h;
  int32_t anchor;
  uint32_t root;
  uint32_t src;
  uint16_t rank;
  int32_t y_copy;
  int32_t h_copy;
  uint8_t op;
  uint8_t full_width_area;
  uint8_t split;
  uint8_t not_axis;
  int32_t v_anchor;
  uint32_t words;
  uint64_t hash;
};

struct UiGroupItem {
  uint32_t key;
  int32_t x;
  int32_t w;
  int32_t y;
  int32_t h;
  int32_t anchor;
  uint32_t root;
};

struct SpriteTagSlot {
  uint32_t address;
  uint32_t frame;
  int8_t value;
  uint8_t in_use;
  uint32_t words;
  uint64_t hash;
};

inline constexpr uint32_t MEMO_NODE_CAP = 8192;
inline constexpr uint32_t MEMO_RECORD_CAP = 2048;
inline constexpr uint32_t MEMO_WALK_LIMIT = 0x40001;
inline constexpr uint32_t SPRITE_TAG_SLOTS = 4096;
inline constexpr uint64_t WORD_HASH_EMPTY = 0x44BD2BD473CCF799ull;

// FNV-1a 64 over the words' bytes (low byte first) with this system's start
// value, closed with the word count.
uint64_t gpu_word_hash(const uint32_t* words, size_t count);

const UiPacketRecord* gpu_packet_memo_lookup();
// How many records the memo holds; with none, every lookup misses and
// counts nothing.
uint32_t gpu_packet_memo_record_count();
int gpu_packet_memo_find(const SpriteTagSlot* table, uint32_t address, uint32_t words, uint32_t frame, int32_t* value);
void gpu_vertex_xy_decode(uint32_t word, int32_t* x, int32_t* y);
bool quad_is_axis_aligned(const int32_t xs[4], const int32_t ys[4]);
uint32_t gpu_wide_pool_record();
int memo_node_compare(uint16_t a, uint16_t b);
void ui_group_anchors(UiGroupItem* items, uint32_t count, int32_t width, bool all_centre, bool in_place);
// Empties the memo the way the auto-UI setting change does (generation bumped,
// `ot_rank` 0xFFFF, `dense` cleared, `candidates` and `transforms` zeroed).
void gpu_packet_memo_settings_changed();
// A primitive changed through its memo record (the squash adjustments).
void gpu_packet_memo_count_transform();

struct PacketMemoCounters {
  uint32_t opcode, not_axis, degenerate, too_big, cap, rank_rejected, stale, backing_panels, enclosed_parts;
  uint32_t stale_why[5];  // lookup mismatch, node missing, header changed, word count changed, words changed
  uint32_t stale_addr;
  uint32_t candidates, transforms;
};
struct RankDroppedSample {
  int32_t x, y, w, h;
  uint16_t rank;
  uint8_t op;
};

// Read access for reports, the primitive adjustments and checkpoints.
struct PacketMemoView {
  uint32_t generation;
  uint32_t n;  // records
  const UiPacketRecord* records;
  uint32_t node_count;
  const MemoNode* nodes;
  uint16_t ot_rank;
  bool dense;
  uint32_t samples;
  const RankDroppedSample* sample;
  PacketMemoCounters counters;
};
PacketMemoView gpu_packet_memo_view();

// A copy of the memo for the rendering checkpoint.
struct PacketMemoSnapshot;
size_t gpu_packet_memo_snapshot_size();
void gpu_packet_memo_snapshot(PacketMemoSnapshot* out);
void gpu_packet_memo_restore(const PacketMemoSnapshot* in);

// What the pre-walk and the lookup read of the GPU state and of the widescreen
// settings. The defaults read the real services; tests install their own.
struct PacketMemoLinks {
  int (*auto_ui_squash)();      // the auto-UI squash setting is on
  int (*squash_ratio_equal)();  // the widescreen squash ratio is 1:1
  int (*ws_is_suspended)();
  int (*auto_ui_in_place)();  // auto_ui_anchor = "in_place"
  int (*gte_game_mode)();
  void (*display_size)(int32_t* width, int32_t* height);
  void (*draw_area_x)(uint32_t* left, uint32_t* right);
  int32_t (*gp0_command_length)(uint32_t command);
  int (*local_viewport_active)();
  int (*local_viewport_native_wide)();
  int (*local_viewport_state_ok)();
  int (*split_halves_recent)();  // both halves drew within the last 8 frames
  // The configured state address and values; 0 when either is missing.
  int (*local_viewport_state)(uint32_t* address, const uint32_t** values, uint32_t* count);
  // The GP0 command being run.
  uint32_t (*gp0_cmd_source_addr)();
  uint32_t (*gp0_words_needed)();
  const uint32_t* (*gp0_cmd_buf)();
};
PacketMemoLinks& gpu_packet_memo_links();
const PacketMemoLinks& gpu_packet_memo_links_default();
