#pragma once
// Debug hooks, probes and small recorders shared by the core, the devices and
// the debug commands.
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "include/psx_runtime.h"

extern CpuContext* g_dbg_cpu_context;

void dbg_set_cpu_context(CpuContext* ctx);
// Keeps a copy of the registered context as the registered one, for a
// context whose storage is about to end.
void dbg_retire_cpu_context();
// The registered context's RA and SP (0 without one); inline, as the sampling
// recorders read them on every sample.
inline uint32_t dbg_guest_ra() {
  return g_dbg_cpu_context ? g_dbg_cpu_context->gpr[31] : 0;
}
inline uint32_t dbg_guest_sp() {
  return g_dbg_cpu_context ? g_dbg_cpu_context->gpr[29] : 0;
}

// Debug server (its own issue): the request poll and its listening state.
void dbg_dispatch();
void dbg_server_status(int* listening, int* port, int* last_error);

// Sampling profiler: 64 one-second slots and two hot tables. The profiler
// thread is their only writer; the debug commands read them on the emulation
// thread while samples arrive, so every field is atomic (relaxed: a reader may
// see a slot mid-reset, which costs at most one second's counts).
struct ProfSlot {
  std::atomic<uint64_t> second;
  std::atomic<uint32_t> samples, interp, native, stat, gpu, in_irq;
};
enum : uint32_t { PROF_SLOTS = 64, PROF_HOT_SIZE = 4096 };
struct ProfHotTable {
  std::atomic<uint32_t> addr[PROF_HOT_SIZE];
  std::atomic<uint64_t> count[PROF_HOT_SIZE];
  std::atomic<uint64_t> drops;
};
extern ProfSlot g_prof_slots[PROF_SLOTS];
extern std::atomic<uint64_t> g_prof_total_samples, g_prof_total_interp, g_prof_total_native, g_prof_total_static;
extern ProfHotTable g_prof_hot_static, g_prof_hot_native;
void prof_hot_add(ProfHotTable& table, uint32_t address);
void prof_hot_clear(ProfHotTable& table);
// One profiler sample at tick_ms (the thread body sleeps 1 ms between them).
void dbg_profiler_sample(uint64_t tick_ms);
// Starts the profiler thread once; it runs until the process ends.
void dbg_profiler_start();
[[noreturn]] void dbg_profiler_thread();

// Unknown dispatches.
struct UnknownDispatchEntry {
  uint64_t seq;
  uint32_t addr, phys, ra, a0, a1, frame;
};
void unknown_dispatch_record(uint32_t addr, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1);
uint64_t unknown_dispatch_total();
UnknownDispatchEntry* unknown_dispatch_entry(UnknownDispatchEntry* out, uint32_t index);
// Distinct targets: count of the slot holding phys (0 when absent) and the number of distinct targets.
uint64_t unknown_dispatch_distinct_count(uint32_t phys);
uint32_t unknown_dispatch_distinct();
uint64_t recent_fn_total();
uint32_t recent_fn_at(uint64_t index);

// BIOS calls.
struct BiosCallEntry {
  uint64_t seq;
  uint32_t table, index, func, a0, a1, a2, a3, ra, current_func, frame;
  uint8_t in_exc;
};
struct BiosCallDistinct {
  uint32_t table, index;
  uint64_t count;
};
void bioscall_record(uint32_t table, uint32_t index, uint32_t func, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                     uint32_t ra);
uint64_t bioscall_total();
const BiosCallEntry* bioscall_ring();
const BiosCallDistinct* bioscall_distinct_table(uint32_t* distinct);

// Cycle watch and the dirty-break capture.
struct CycWatchHit {
  uint32_t index, phys;
  uint64_t cycles;
};
struct CycWatchState {
  int32_t armed;
  uint32_t anchor, anchor_phys, end, end_phys;
  uint8_t in_window;
  uint64_t window_start;
  uint32_t capacity, count, last_target;
  uint64_t last_cycle;
  CycWatchHit hits[1024];
};
struct DirtyBreakState {
  int32_t armed;
  uint32_t lo, hi;
  uint64_t hits;
  uint32_t target, ra, a0, a1, a2, a3, sp, frame;
};
extern CycWatchState g_cyc_watch;
extern DirtyBreakState g_dirty_break;
void cyc_watch_arm(uint32_t anchor, uint32_t end, uint32_t capacity);
// Arms from PSX_CYC_WATCH and PSX_CYC_WATCH_N when set; returns whether it armed.
int cyc_watch_arm_from_env();
int32_t cyc_watch_on_call(uint32_t target, CpuContext* ctx);

// Read watch into the frame recorder.
struct FrameAccessRecord {
  uint8_t kind;
  uint32_t addr, val, pc, ra;
  uint64_t cyc;
};
enum : uint32_t { FRAME_RECORD_CAPACITY = 400000 };
extern int32_t g_read_watch_armed;
extern uint32_t g_read_watch_lo, g_read_watch_hi;
extern int64_t g_record_frame;
extern uint32_t g_record_count, g_record_overflow;
extern FrameAccessRecord* g_frame_records;  // allocated on first record
void read_watch_record(uint32_t offset, uint32_t value);

// PC probes.
struct PcProbeSlot {
  uint32_t pc;
  uint32_t hits;
  uint32_t samples[48];
};
enum : int { PC_PROBE_SLOTS = 16 };
extern PcProbeSlot g_pc_probe[PC_PROBE_SLOTS];
extern int32_t g_pc_probe_count, g_pc_probe_armed;
extern uint32_t g_pc_probe_limit;
void pc_probe_clear();
void pc_probe_add_list(const char* text);
void pc_probe_preset_2();
void pc_probe_preset_3();
void pc_probe_preset_4();
void pc_probe_preset_5();
void pc_probe_preset_default();
// The start-up arming from PSX_VX_INTRO_PROBE and PSX_PC_PROBE.
void pc_probe_arm_from_env();

// Pad and input overrides.
struct InputRouteStep {
  uint32_t frames;
  uint16_t buttons;
};
struct DbgPadOverride {
  int32_t pad1_buttons = -1, pad1_polls = 0, pad_type = -1;
  int32_t analog_on = 0;
  uint8_t lx = 128, ly = 128, rx = 128, ry = 128;
  int32_t triggers_on = 0;
  uint8_t lt = 0, rt = 0;
  int32_t pad2_buttons = -1, pad2_polls = 0;
  uint8_t host_on = 0;
  uint16_t host_buttons = 0xFFFF;
  uint8_t hlx = 128, hly = 128, hrx = 128, hry = 128, hlt = 0, hrt = 0;
  uint8_t route_active = 0;
  uint32_t route_step = 0, route_count = 0;
  uint64_t route_start = 0;
  InputRouteStep route[4096]{};  // the debug input route's steps
  uint32_t route_polls = 0;
  int32_t turbo = 0;
};
extern DbgPadOverride g_dbg_pad;
int32_t dbg_pad_override_buttons();
int32_t dbg_pad2_override_buttons();
int32_t dbg_pad_override_analog(uint32_t* axes);
int32_t dbg_pad_override_triggers(int32_t* lt, int32_t* rt);
int32_t dbg_set_input_override(uint16_t* buttons, uint32_t* axes, uint8_t* lt, uint8_t* rt);
int32_t dbg_initial_pad_type();
int32_t dbg_turbo_active();

// FMV-quiet.
int32_t fmv_quiet_set(int32_t on);
int32_t fmv_quiet_active();
void fmv_quiet_reset_for_test();

// Frame fingerprint state.
struct FrameFingerprintState {
  uint64_t a_lo, a_hi, b_lo, b_hi, c_lo, c_hi, d_lo, d_hi, e;
};
extern FrameFingerprintState g_frame_fp;
extern uint8_t g_frame_fp_reset_armed;
void frame_fingerprint_reset();

void guest_fn_set_current(uint32_t address);
int32_t ce_profile_json(char* buf, int32_t size);

// Capture mark.
struct CaptureMark {
  uint8_t frozen;
  uint64_t frame, count;
  char wide_path[512];
  int32_t wide_ok;
};
extern CaptureMark g_capture_mark;
void capture_mark_freeze();
void capture_mark_release();
const char* wide_frame_png_write(const char* path, int32_t* width, int32_t* height);

// PNG writer: 8-bit RGB, stored deflate blocks.
int32_t dbg_png_write_rgb(FILE* f, const uint8_t* rgb, int32_t width, int32_t height);
void dbg_png_write_chunk(FILE* f, const char type[4], const uint8_t* data, uint32_t length);

// Empty hooks that mark places where traces can be attached.
void restore_trace_record(int32_t kind, uint32_t pc, uint32_t count);
void thread_trace_record(int kind, CpuContext* ctx, uint32_t a, uint32_t b, uint32_t c);
void sio_trace_record(uint32_t address, uint32_t value, uint32_t width);
void mmio_read_trace(uint32_t address, uint32_t value, uint32_t width);
void mmio_write_trace(uint32_t address, uint32_t value, uint32_t width);
void dispatch_trace_hook();
void bios_dispatch_trace_hook(uint32_t pc);
void bios_host_nop_hook();
