#pragma once
// The rollback self-check: every few hundred frames it snapshots the machine
// at a safe point, records pad inputs and a digest record at each following
// frame boundary, then rewinds to the snapshot several times, replays the
// inputs and compares the digest records of the passes. Off unless
// PSX_RB_SELFCHECK is set. Guest (main) thread only.
#include <cstddef>
#include <cstdint>

#include "include/psx_runtime.h"

struct PadInputRecord {
  uint16_t buttons;  // active low
  uint8_t axis[4];
  uint8_t mode;
  uint8_t valid;
};
static_assert(sizeof(PadInputRecord) == 8);

struct SelfCheckRecord {
  PadInputRecord inputs[8];
  uint32_t cpu, clk, tim, ram, dirty, profile, core, av, aux, cd, spad, dma, sioR, sioP, sioM, sioT, sio_tail;
};

enum SelfCheckState : int32_t {
  SC_OFF = 0,
  SC_IDLE = 1,
  SC_ARMED = 2,
  SC_RECORDING = 3,
  SC_REPLAY_DUE = 4,
  SC_REPLAYING = 5,
};

void selfcheck_configure(CpuContext* ctx, uint32_t bios_sum, uint32_t game_entry);
void selfcheck_step(int32_t skip);
void selfcheck_poll(CpuContext* ctx, uint32_t hint);
void selfcheck_present_hook();
void selfcheck_record_input(int32_t index, uint16_t buttons, uint8_t axis0, uint8_t axis1, uint8_t axis2, uint8_t axis3,
                            uint8_t mode);
// 1 when it replaced the button word (active low) with the masher's.
int selfcheck_mash_input(uint16_t* buttons);

int selfcheck_active();
int selfcheck_resimulating();
int selfcheck_replaying();
int selfcheck_replay_late();
int selfcheck_window_open();

void selfcheck_abort(const char* reason);
// Loads the snapshot and resumes the guest there (does not return then); 0
// when the window was aborted instead.
int selfcheck_replay(CpuContext* ctx, const char* via);
void selfcheck_collect_digests(SelfCheckRecord* record);
// Labels of the differing parts joined by "," (at most 127 characters); the
// number of differing parts.
int selfcheck_parts_text(const SelfCheckRecord* a, const SelfCheckRecord* b, char* text, size_t size);
void selfcheck_gpr_diff(const uint32_t* registers, const CpuContext* ctx, const char* label);
void selfcheck_verdict();

// One step of the masher's generator (a zero result becomes 0xA5A5A5A5).
uint32_t selfcheck_xorshift(uint32_t x);

// Tests: the state, the boundary counter and the totals.
struct SelfCheckView {
  int32_t state;
  uint32_t boundary, next_start, deadline, window, span, interval, prime;
  uint32_t passes, fails, cold_count, cold_first, warm_count, drift_count;
  uint16_t held_mask;
  uint32_t hold, mash_state, edges;
};
SelfCheckView selfcheck_view();
void selfcheck_reset();

// Netplay front: applies one recorded pad input to ports 0 and 1.
void netplay_apply_pad_record(int32_t index, const PadInputRecord* record);
