#pragma once
// Trace recorders and instrumentation rings fed by the core and the devices.
// Every ring: a power-of-two capacity, a running count, record n in slot
// n mod capacity; readers copy the newest N oldest first.
#include <cstdint>
#include <cstdio>
#include <string>

#include "include/psx_runtime.h"
#include "overlay/event_ring.h"
#include "devices/hooks/card_recorders.h"

// ---- parity trace ---------------------------------------------------------
struct ParityTransition {
  uint64_t seq;
  uint32_t frame, kind;
  uint64_t cycle;
  uint32_t cur_tcb, pc, ra, sp, epc, state, target;
  uint32_t w[6];
  uint32_t wwpc[6];
  uint64_t wwcy[6];
  uint32_t wwf[6], wwt[6];
};
enum : uint32_t { PARITY_RING = 131072 };
void parity_trace_configure(uint32_t tcb, uint32_t trigger, uint32_t offset_a, uint32_t offset_b, const uint32_t* watch,
                            int watch_count);
void parity_trace_enable(int on);
void parity_trace_reset();
int parity_trace_enabled();
int parity_trace_frozen();
uint64_t parity_trace_total();
uint64_t parity_store_total();
const char* parity_kind_name(uint32_t kind);
void parity_trace_record(int kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target,
                         uint32_t (*read_word)(CpuContext*, uint32_t), CpuContext* ctx);
void parity_watch_store(uint32_t address, uint32_t width, uint32_t writer);
void parity_watch_store_record(uint32_t address, uint32_t value, uint32_t writer);
uint32_t parity_trace_copy(ParityTransition* out, uint32_t n);
uint32_t parity_store_copy(ParityTransition* out, uint32_t n);

// ---- device-event trace ---------------------------------------------------
struct DevtraceEvent {
  uint64_t seq, cycle;
  uint32_t frame, source, detail;
};
enum : uint32_t { DEVTRACE_RING = 1048576 };
void devtrace_enable(int on);
int devtrace_enabled();
uint64_t devtrace_total();
void devtrace_reset();
const char* devtrace_source_name(uint32_t source);
void devtrace_record(uint32_t source, uint32_t detail);
uint32_t devtrace_copy(DevtraceEvent* out, uint32_t n);

// ---- pc-pair table --------------------------------------------------------
struct PcPairBucket {
  uint32_t site_ra, wild_pc, site_sp, guest_sp;
  uint64_t count;
  uint32_t frame;
  uint8_t used;
};
struct PcPairFirst {
  uint32_t site_ra, wild_pc, site_sp, guest_sp, frame, in_exc;
  uint8_t set;
};
struct RaTripwire {
  uint32_t latched, site, pc, prev_ra, frame, in_exc, sp;
};
enum : uint32_t { PC_PAIR_BUCKETS = 1024 };
extern PcPairBucket g_pc_pairs[PC_PAIR_BUCKETS];
extern PcPairFirst g_pc_pair_first;
extern RaTripwire g_ra_tripwire;
void pc_pair_counter_add(uint32_t site_ra, uint32_t site_sp, uint32_t wild_pc, uint32_t guest_sp);
void pc_pair_counter_top(uint32_t* site_ra, uint32_t* wild_pc, uint32_t* site_sp, uint32_t* guest_sp, uint64_t* count,
                         uint32_t* distinct);
void pc_pair_reset();
void diag_first_event_note(CpuContext* ctx, uint32_t prev_ra, uint32_t pc, uint32_t site);

// ---- guest call profiler --------------------------------------------------
struct GcpRow {
  uint64_t cycle;
  uint32_t frame, block, fn, ra, native, disp, weight;
  uint8_t phase, flags;
};
enum : uint32_t { GCP_RING = 524288 };
void gcp_init();
void gcp_sample(uint64_t cycle, uint32_t weight);
uint32_t gcp_period();
uint64_t gcp_total();
uint64_t gcp_capacity();
uint64_t gcp_oldest();
int gcp_row_get(uint64_t seq, GcpRow* out);
int gcp_write_csv(const char* path, uint32_t frame_lo, uint32_t frame_hi, uint64_t* rows, uint64_t* weight_sum);
// The same rows, header first, to an open stream.
void gcp_write_csv_stream(FILE* f, uint32_t frame_lo, uint32_t frame_hi, uint64_t* rows, uint64_t* weight_sum);
void gcp_reset_for_test();

// ---- memory-card recorders ------------------------------------------------
struct CardReadRecord {
  uint64_t seq, cycle;
  uint32_t current_func, last_store_pc;
  uint16_t sector;
  uint8_t slot, cmd, checksum, data_idx;
  uint32_t dest_ram;
  uint8_t data[16];
};
struct CardDataWrite {
  uint64_t seq, cycle;
  uint32_t addr, store_pc, func, value;
  uint16_t mc_state;
  uint8_t mc_idx, width, slot;
};
void card_read_summary_set_dest(uint32_t address);
uint32_t card_read_summary_get(CardReadRecord** table);
void card_read_summary_reset();
int card_data_write_record(uint32_t address, uint32_t value, uint32_t width);
uint32_t card_data_writes_get(CardDataWrite** ring, uint64_t* total, uint32_t* next_index);
void card_data_writes_reset();

// ---- stack-depth samples --------------------------------------------------
// Once per host frame: the main thread's stack depth (stack base minus the
// current position). The per-frame work calls it.
void stack_profile_frame(uint32_t frame, uint64_t stack_base, uint64_t stack_pos);
// The same with the calling thread's own stack.
void stack_profile_sample_now();
int stack_profile_json(char* buf, int len);
void stack_profile_reset();

// ---- overlay event ring (written by the overlay runtime) --------------------
// (the ring itself: overlay/event_ring.h)
// The whole held ring as a JSON array, oldest first; returns the entries.
int event_ring_json(std::string* out);
int event_ring_write_file(const char* path);
int event_ring_tail_json(char* buf, int len, int n);
