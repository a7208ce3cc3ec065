// Frame history recorder: one entry per frame, the display ring and the
// fingerprint ring. Its ring exists only once the debug server has started.
#include "diag/frame_history.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/bus.h"
#include "core/cycles.h"
#include "core/hooks/device_services.h"
#include "devices/sio.h"
#include "diag/dbg_hooks.h"
#include "core/hooks/diagnostics.h"
#include "diag/latency.h"

// Once per frame, frame_history_record copies the CPU, interrupt, display, pad and SIO state into
// a ring entry chosen by the frame number, then fills the display ring and the fingerprint ring.
// It does this only after frame_history_alloc has succeeded and a CPU context is set; until then a
// frame leaves all three rings and the frame counter alone. While fmv_quiet_active holds, frames
// are counted but not stored, so a reader must compare an entry's frame field with the number it
// looked for.
FrameHistoryEntry* g_frame_history = nullptr;
uint64_t g_frame_history_count = 0;
uint32_t g_snapshot_addr[4], g_snapshot_active[4];
DisplayRingSlot g_display_ring[DISPLAY_RING_SLOTS];
FrameFingerprint g_fingerprint_ring[FINGERPRINT_RING];
uint32_t g_fingerprint_index;
uint64_t g_fingerprint_count;

namespace {
uint16_t* g_display_store = nullptr;
// -1 means PSX_DISPLAY_RING has not been read yet; 0 is off and 1 is on.
int g_display_switch = -1;

// Allocates one block for all slots on first need and points each slot into it, so the slots own
// nothing and only g_display_store is freed. After a failed malloc the next frame tries again.
bool display_ring_ready() {
  if (g_display_store) return true;
  g_display_store = static_cast<uint16_t*>(std::malloc(size_t{DISPLAY_RING_SLOTS} * VRAM_WIDTH * VRAM_HEIGHT * 2));
  if (!g_display_store) return false;
  for (uint32_t i = 0; i < DISPLAY_RING_SLOTS; ++i)
    g_display_ring[i].vram = g_display_store + size_t{i} * VRAM_WIDTH * VRAM_HEIGHT;
  return true;
}
}  // namespace

void frame_fingerprint_ring_clear() {
  g_fingerprint_index = 0;
  g_fingerprint_count = 0;
}

bool frame_history_alloc() {
  if (!g_frame_history) g_frame_history = new (std::nothrow) FrameHistoryEntry[FRAME_HISTORY_CAPACITY]();
  if (!g_frame_history) return false;
  g_frame_history_count = 0;
  std::memset(g_snapshot_addr, 0, sizeof g_snapshot_addr);
  std::memset(g_snapshot_active, 0, sizeof g_snapshot_active);
  return true;
}

void frame_history_free_for_test() {
  delete[] g_frame_history;
  g_frame_history = nullptr;
  g_frame_history_count = 0;
}

void frame_history_set_snapshot(int slot, uint32_t address) {
  if (slot < 0 || slot > 3) return;
  g_snapshot_addr[slot] = address;
  // Address 0 switches the slot off, so guest address 0 itself cannot be watched.
  g_snapshot_active[slot] = address != 0;
}

void display_ring_reset_for_test() {
  std::free(g_display_store);
  g_display_store = nullptr;
  g_display_switch = -1;
  // The slots point into the block just freed, so their vram pointers must be cleared with it.
  for (DisplayRingSlot& s : g_display_ring) s = DisplayRingSlot{};
}

int frame_history_record() {
  if (fmv_quiet_active()) {
    ++g_frame_counter;
    g_frame_history_count = g_frame_counter;
    return 0;
  }
  const CpuContext* ctx = g_dbg_cpu_context;
  if (!g_frame_history || !ctx) return 0;
  const uint64_t f = g_frame_counter;
  // With 36,000 entries, frame 36,005 lands in entry 5 and replaces frame 5.
  FrameHistoryEntry& e = g_frame_history[f % FRAME_HISTORY_CAPACITY];
  e.frame = static_cast<uint32_t>(f);
  e.verify_pass = -1;
  e.diff_count = 0;
  std::memcpy(e.gpr, ctx->gpr, sizeof e.gpr);
  e.hi = ctx->hi;
  e.lo = ctx->lo;
  e.cop0_sr = ctx->cop0[COP0_SR];
  e.cop0_cause = ctx->cop0[COP0_CAUSE];
  e.cop0_epc = ctx->cop0[COP0_EPC];
  e.i_stat = g_i_stat;
  e.i_mask = g_i_mask;
  GpuDisplayInfo info{};
  gpu_display_info(&info);
  e.x = static_cast<int16_t>(info.display_x);
  e.y = static_cast<int16_t>(info.display_y);
  e.w = static_cast<int16_t>(info.width);
  e.h = static_cast<int16_t>(info.height);
  e.disabled = static_cast<uint8_t>(info.disabled != 0);
  e.pad_buttons = pad_get_buttons0();
  e.sio_stat = sio_get_stat();
  e.sio_ctrl = sio_get_ctrl();
  e.dispatch_count = 0;
  e.total_dispatches = f;
  std::memset(e.last_func, 0, sizeof e.last_func);
  std::strcpy(e.last_func, "(no tracking)");
  for (int i = 0; i < 4; ++i) {
    e.snap_addr[i] = g_snapshot_addr[i];
    if (g_snapshot_active[i] && g_snapshot_addr[i])
      for (uint32_t b = 0; b < 128; ++b) e.snap[i][b] = bus_read8(g_snapshot_addr[i] + b);
    else
      std::memset(e.snap[i], 0, 128);
  }
  // The variable is read once. Only a value starting with 0 turns the ring off; unset or empty
  // leaves it on.
  if (g_display_switch < 0) {
    const char* v = std::getenv("PSX_DISPLAY_RING");
    g_display_switch = v && v[0] == '0' ? 0 : 1;
  }
  if (g_display_switch && !g_capture_mark.frozen && display_ring_ready()) {
    DisplayRingSlot& slot = g_display_ring[f % DISPLAY_RING_SLOTS];
    slot.frame = static_cast<uint32_t>(f);
    // Cleared before the copy, so a frame with the display off does not pass off the slot's older
    // picture as its own.
    slot.valid = 0;
    GpuDisplayInfo now{};
    gpu_display_info(&now);
    if (!now.disabled && now.width && now.height) {
      gpu_timeline_record(8, 0, (now.display_y << 16) | now.display_x);
      slot.info = now;
      const size_t bytes = size_t{VRAM_WIDTH} * VRAM_HEIGHT * 2;
      // A 24-bit display, or a read-back the renderer did not deliver, takes the copy from
      // gpu_vram instead.
      if (now.depth24 || !fbo_peek_request(0, 0, VRAM_WIDTH, VRAM_HEIGHT, slot.vram))
        std::memcpy(slot.vram, gpu_vram, bytes);
      slot.valid = 1;
    }
  }
  g_frame_counter = f + 1;
  g_frame_history_count = f + 1;
  FrameFingerprint& fp = g_fingerprint_ring[g_fingerprint_index];
  // The fingerprint carries f + 1, the count after this frame: history entry 10 pairs with
  // fingerprint 11.
  const FrameFingerprintState& s = g_frame_fp;
  // The nine words in the order wr, pc, wc, ws, mmio, mc, sp, sc, qc.
  fp = {static_cast<uint32_t>(f + 1), s.a_lo, s.a_hi, s.b_lo, s.b_hi, s.c_lo, s.c_hi, s.d_lo, s.d_hi, s.e, cycle_now()};
  g_fingerprint_index = (g_fingerprint_index + 1) % FINGERPRINT_RING;
  ++g_fingerprint_count;
  return 1;
}
