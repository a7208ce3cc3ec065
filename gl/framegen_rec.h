#pragma once
// Frame generation's side of the ring executor: while frame generation is on,
// every real frame is recorded as it executes (a replayable command log and a
// list of its triangles, per displayed buffer), and at each present the step
// decides whether and how many frames to generate and hands the schedule to
// the idle callback. The planner, estimators and drawing belong to frame
// generation itself and are reached through FramegenLink.
#include <atomic>
#include <cstdint>

struct RingRecordHeader;

// 108-byte primitive record.
struct FramegenPrim {
  int32_t log_index;
  uint32_t hash;
  uint8_t matched[12];  // from the matched vertex record, zero when none
  float xy[6];
  float blocks[3][4];  // from the matched vertex record
  int32_t area[4];
};
static_assert(sizeof(FramegenPrim) == 108, "primitive record");

// The frame-generation vertex record (ring opcode 38): 84 bytes. The projected
// screen positions come first; the rest is frame generation's.
struct FrameGenPrimRecord {
  float sx[3], sy[3];
  uint8_t matched[12];
  float blocks[3][4];
};
static_assert(sizeof(FrameGenPrimRecord) == 84, "vertex record");

struct FramegenRect {
  int32_t x, y, w, h;
};

struct FramegenSlot {
  int32_t valid;
  FramegenRect rect;
  int32_t wide_width;
  int32_t scale;
  int32_t snapshot[27];
  uint8_t* log = nullptr;
  uint32_t log_bytes = 0, log_cap = 0;
  uint32_t* offsets = nullptr;
  uint32_t entries = 0, offsets_cap = 0;
  FramegenPrim* prims = nullptr;
  uint32_t prim_count = 0, prim_cap = 0;
};

inline constexpr int FRAMEGEN_SLOTS = 3;

// What the present step needs of frame generation. Null entries count as
// "nothing" (no estimate, no plan).
struct FramegenLink {
  void (*snapshot)(int32_t out[27]);
  void (*slot_close)(FramegenSlot* slot);
  void (*present_generated)();
  // Forced generation: the cadence multiple, 0 when not forced.
  int (*forced_multiple)();
  int (*breaker_allows)();
  int (*hold_passed)();
  int (*plan_count)(double interval, double cadence_fraction, double cost, double predicted, double budget,
                    int hold_count, const char** reason);
  int (*estimate_camera)(const FramegenSlot* older, const FramegenSlot* newer);  // 0 none, 2 through geometry
  int (*estimate_motion)(const FramegenSlot* slot);
  void (*note_late)(const char* reason);
  int (*method)();  // 0 redraw, 1 reprojection
  double (*guest_rate)();
  double (*avg_generation_s)();
  double (*avg_swap_s)();
  double (*last_generation_s)();
  uint64_t (*last_generated_present_ns)();
  void (*capture)(const FramegenRect* rect);
  double (*frame_interval)(double rate, double average, int count);
  uint64_t (*idle_now)(uint64_t now_ns);
};
void framegen_set_link(const FramegenLink* link);

struct FramegenCounters {
  std::atomic<uint64_t> real{0}, dups{0}, flushed{0}, not_planned{0}, ignored_late{0}, ignored_bp{0}, src_triangles{0},
      rejected{0};
};
FramegenCounters& framegen_counters();

// The schedule the idle callback works through.
struct FramegenSchedule {
  int32_t pending;
  int32_t older, newer;
  int32_t planned;
  int32_t next_index;
  uint64_t real_present_ns;
  double interval;
  double period;
};
FramegenSchedule& framegen_schedule();

void framegen_record(const RingRecordHeader* header, const uint8_t* payload);
// 1 when the step finished the present itself.
int framegen_present_step(int16_t opcode, const uint8_t* payload);
void framegen_rec_reset();
void framegen_note_guest_late();
void framegen_request_reset();
void framegen_on_context_release();
// Presents per guest frame, published for the emulation thread.
int32_t framegen_presents_per_guest_frame();
const char* framegen_last_refusal();

// Inspection (tests, diagnostics).
int32_t framegen_current_slot();
int32_t framegen_current_display();
int32_t framegen_display_count();
FramegenRect framegen_display(int32_t i);
const FramegenSlot& framegen_slot(int32_t i);
