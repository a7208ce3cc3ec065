#pragma once
// Frame history: one record of the guest's observable state per frame, the
// display ring of VRAM copies and the fingerprint ring.
#include <cstdint>

#include "gpu/gpu.h"

struct FrameHistoryEntry {
  uint32_t frame;
  int32_t verify_pass, diff_count;
  uint32_t gpr[32];
  uint32_t hi, lo, cop0_sr, cop0_cause, cop0_epc, i_stat, i_mask;
  int16_t x, y, w, h;
  uint8_t disabled;
  uint16_t pad_buttons, sio_stat, sio_ctrl;
  uint32_t dispatch_count;
  uint64_t total_dispatches;
  char last_func[32];
  uint32_t snap_addr[4];
  uint8_t snap[4][128];
};
enum : uint32_t { FRAME_HISTORY_CAPACITY = 36000, DISPLAY_RING_SLOTS = 64, FINGERPRINT_RING = 32768 };

struct DisplayRingSlot {
  uint32_t frame;
  uint8_t valid;
  GpuDisplayInfo info;
  uint16_t* vram;
};

struct FrameFingerprint {
  uint32_t frame;
  uint64_t wr, pc, wc, ws, mmio, mc, sp, sc, qc, cyc;
};

// The ring and its count (the next frame); null until allocated.
extern FrameHistoryEntry* g_frame_history;
extern uint64_t g_frame_history_count;
extern uint32_t g_snapshot_addr[4], g_snapshot_active[4];
extern DisplayRingSlot g_display_ring[DISPLAY_RING_SLOTS];
extern FrameFingerprint g_fingerprint_ring[FINGERPRINT_RING];
extern uint32_t g_fingerprint_index;
extern uint64_t g_fingerprint_count;

// What the debug server's start does: allocate the ring, empty the count and
// the snapshot slots. Returns false when the allocation fails.
bool frame_history_alloc();
void frame_history_free_for_test();
// The per-frame step; advances g_frame_counter while the ring exists.
int frame_history_record();
void frame_history_set_snapshot(int slot, uint32_t address);
void display_ring_reset_for_test();

// Renderer read-back of VRAM (x, y, w, h into dst); 1 when it delivered.
int fbo_peek_request(int x, int y, int w, int h, uint16_t* dst);
