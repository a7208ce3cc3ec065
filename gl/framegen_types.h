#pragma once
// The plain records frame generation keeps of real frames: the per-triangle
// record the GPU sends (ring opcode 38), the primitive list of a stored frame,
// the drawing state at a frame's start and the four frame slots. Render thread
// only, apart from the few slot fields the switches reset while it is parked.
#include <atomic>
#include <cstdint>

enum FrameGenMethod : int32_t { FRAMEGEN_REDRAW = 0, FRAMEGEN_REPROJECTION = 1 };

// Ring opcode 38: 21 little-endian words.
struct FrameGenPrimRecord {
  uint32_t vertex_id[3];
  int32_t screen[6];    // x0, y0, x1, y1, x2, y2 as the GPU draws them
  int32_t view_pos[9];  // view-space x, y, z per vertex
  int32_t proj_dist[3];
};
static_assert(sizeof(FrameGenPrimRecord) == 84, "opcode-38 payload");

// The renderer's drawing state at a frame's first recorded command.
struct FrameGenDrawState {
  int32_t v[27];
};
enum FrameGenDrawStateIndex {
  FGS_SEMI = 0,         // 2 values
  FGS_MASK = 2,         // 2
  FGS_TWIN = 4,         // mask x, mask y, offset x, offset y
  FGS_MOD = 8,          // r, g, b, raw
  FGS_AREA = 12,        // left, top, right, bottom
  FGS_OFFSET = 16,      // x, y
  FGS_WIDE_BOUND = 18,  // bound flag, bound display x
  FGS_WIDE_VIEW = 20,   // 4 values
  FGS_SYNC = 24,        // 3 values
};

struct FrameGenPrim {
  int32_t command;
  uint32_t prim_key;
  uint32_t area_key;
  float area[4];
  uint32_t vertex_id[3];
  float sx[3], sy[3];
  float view_pos[9];
  float proj_dist[3];
};
static_assert(sizeof(FrameGenPrim) == 112, "stored primitive");

struct FrameGenPrimList {
  FrameGenPrim* items = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;
};
void framegen_list_clear(FrameGenPrimList* list);
// 0 when the list cannot grow (it is left unchanged).
int framegen_list_push(FrameGenPrimList* list, const FrameGenPrim* item);
void framegen_list_free(FrameGenPrimList* list);

// One command-log entry header; the payload follows, padded to 4 bytes.
struct FrameGenLogEntry {
  int16_t opcode;
  int16_t flags;
  uint32_t length;
};

struct FrameGenSlot {
  uint8_t* log = nullptr;
  uint64_t log_bytes = 0, log_capacity = 0;
  uint32_t* index = nullptr;
  int32_t count = 0, index_capacity = 0;
  FrameGenPrimList prims;
  int32_t* map = nullptr;
  int32_t map_capacity = 0;
  FrameGenDrawState start{};
  std::atomic<int32_t> valid{0};
  std::atomic<int32_t> wide_present{0};
  std::atomic<int32_t> x{0}, y{0}, width{0}, height{0};
  int32_t wide_width = 0, wide_margin = 0, scale = 0;
  std::atomic<int32_t> linear{0}, native_aspect{0};
};

inline constexpr int FRAMEGEN_SLOT_COUNT = 4;

uint32_t fnv1a32_words(uint32_t hash, const uint32_t* words, int count);
inline constexpr uint32_t kFnvBasis = 0x811c9dc5u;

// One word of `fnv1a32_words`, its four bytes lowest first, written out so
// that the hot paths keep the chain in a register.
constexpr uint32_t fnv1a32_word(uint32_t hash, uint32_t word) {
  hash = (hash ^ (word & 0xFFu)) * 16777619u;
  hash = (hash ^ ((word >> 8) & 0xFFu)) * 16777619u;
  hash = (hash ^ ((word >> 16) & 0xFFu)) * 16777619u;
  return (hash ^ (word >> 24)) * 16777619u;
}
