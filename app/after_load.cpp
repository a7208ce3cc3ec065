// After a state load the host forgets what it derived from the old picture and
// timing; an optional probe then shows, one line per VBlank, whether the guest
// draws again.
#include "app/after_load.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/frame_hook.h"
#include "app/frame_pacer.h"
#include "app/host_services.h"
#include "core/bus.h"
#include "core/cycles.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "devices/audio_out.h"
#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "devices/timers.h"
#include "gl/gl_renderer.h"
#include "gl/geocap.h"
#include "gpu/gpu.h"
#include "core/hooks/mod_services.h"
#include "platform/sdl_layer.h"
#include "state/host_ui.h"
#include "state/savestate_links.h"
#include "state/savestate_slots.h"

// Holds 0 until post_load_probe_arm asks for a hold of 2.0; savestate_after_load_host leaves it
// alone.
double g_dynres_savestate_hold_request = 0.0;
int32_t g_post_load_probe_active = 0;

namespace {

// The armed message in post_load_probe_arm spells this number out as text, so a change here must
// be made there too.
constexpr int32_t kProbeFrames = 300;
// Room for eight different addresses per list; once it is full, new addresses are dropped while
// the known ones go on counting.
constexpr int kPcListMax = 8;

// The arrays run in parallel: pc[i] was seen hits[i] times, and only the first count entries are
// valid. Entries stay in the order they were first seen, not sorted by hits.
struct PcList {
  uint32_t pc[kPcListMax];
  uint32_t hits[kPcListMax];
  int count;
};

// The *_base fields hold the sample taken at the previous step (or at arming), so that a step can
// report differences from counters that only run on. A run is in progress while left is above
// zero.
struct Probe {
  // -1 means the environment has not been read yet; probe_switch turns it into 0 or 1.
  int32_t switch_on = -1;
  int32_t left = 0;
  uint32_t count = 0;
  uint64_t gp0_base = 0, cycle_base = 0, raises_base = 0, delivered_base = 0;
  uint64_t sp_base[6] = {};
  double last_ms = 0;
  uint64_t gp0_total = 0, swap_total = 0, skip_total = 0, dirty_total = 0;
  uint8_t stalled = 0;
  uint32_t stall_vblanks = 0;
  PcList stall_pcs{}, live_pcs{};
};
Probe g_probe;
uint64_t (*g_gp0_source)() = nullptr;

uint64_t gp0_now() {
  return g_gp0_source ? g_gp0_source() : gpu_gp0_write_count();
}

double now_ms() {
  return double(sdl::GetTicks());
}

// Address 0 stands for "nothing known" and is not recorded, so callers may pass a latch that was
// never filled.
void pc_note(PcList& list, uint32_t pc) {
  if (pc == 0) return;
  for (int i = 0; i < list.count; ++i)
    if (list.pc[i] == pc) {
      // The count stops at its highest value instead of wrapping to 0, which would make the most
      // frequent address look rare.
      if (list.hits[i] != 0xFFFFFFFFu) ++list.hits[i];
      return;
    }
  if (list.count >= kPcListMax) return;
  list.pc[list.count] = pc;
  list.hits[list.count] = 1;
  ++list.count;
}

void pc_print(const PcList& list, const char* kind, const char* label) {
  if (list.count == 0) return;
  std::fprintf(stderr, "post_load_probe %s (%s):", kind, label);
  for (int i = 0; i < list.count; ++i) std::fprintf(stderr, " 0x%08X×%u", list.pc[i], list.hits[i]);
  std::fprintf(stderr, "\n");
}

// The variable is read once and the answer kept until post_load_probe_reset. Only its first
// character counts: "1" and "10" switch the probe on, "true" does not.
bool probe_switch() {
  if (g_probe.switch_on < 0) {
    const char* v = std::getenv("PSX_POST_LOAD_PROBE");
    g_probe.switch_on = v && v[0] == '1' ? 1 : 0;
  }
  return g_probe.switch_on == 1;
}

// Runs at arming and after each finished stall, so that the addresses of one stall never appear in
// the report of the next.
void stall_clear() {
  g_probe.stalled = 0;
  g_probe.stall_vblanks = 0;
  g_probe.stall_pcs = PcList{};
  g_probe.live_pcs = PcList{};
}

void refresh_present() {
  restage_vram_after_savestate();
  invalidate_present();
}

}  // namespace

// Builds one toast for the four outcomes of save or load, success or failure. Slots count from 0
// here and from 1 for the player: a successful load of slot 0 shows "Loaded slot 1" and returns
// 13, the length of that text.
int savestate_slot_notify(int32_t is_load, uint32_t slot, int32_t ok) {
  const char* fmt = "Save failed slot %d";
  if (ok && !is_load) {
    savestate_menu_invalidate();
    fmt = "Saved slot %d";
  } else if (ok) {
    // The restored RAM predates or lacks the mod plan's writes.
    modplan_reapply_ram();
    mouse_policy_release();
    pad_quiet_stamps_set();
    fmt = "Loaded slot %d";
  } else if (is_load) {
    fmt = "Load failed slot %d";
  }
  char text[160];
  int n = std::snprintf(text, sizeof text, fmt, int(slot) + 1);
  // A failed save says why, so the player knows whether trying again helps.
  const char* why = !ok && !is_load ? savestate_last_save_failure() : "";
  // The test on n comes first because snprintf reports a negative value on error and the full
  // length when it had to cut; either would make the remaining size wrong. A reason that is too
  // long is cut at the buffer's end.
  if (why[0] && n > 0 && n < int(sizeof text)) n += std::snprintf(text + n, sizeof text - n, ": not made: %s", why);
  host_osd_toast(text, 2000);
  return n;
}

void savestate_host_notice(int32_t, int32_t, const char* text) {
  host_osd_toast(text, 3000);
}

// The reset of picture, pacing and sound happens on each call; the environment switch decides only
// whether the probe starts as well. Arming again during a run begins a new one from zero.
void post_load_probe_arm() {
  mouse_policy_release();
  g_dynres_savestate_hold_request = 2.0;
  g_present_invalidated = 1;
  g_present_blanked = 0;
  // Zero drops the deadline set before the load, so that pacing does not measure new frames
  // against it.
  g_frame_pacer.next_deadline = 0;
  g_audio_reset_request = 1;
  gpu_clear_display_change();
  g_fmv_blank_countdown = 0;
  smooth60_forget();
  refresh_present();
  if (!probe_switch()) {
    // Also ends a run that an earlier arming started, because post_load_probe_step returns at once
    // when left is 0.
    g_probe.left = 0;
    g_post_load_probe_active = 0;
    return;
  }
  g_probe.gp0_total = g_probe.swap_total = g_probe.skip_total = g_probe.dirty_total = 0;
  // All counters are sampled here, so the first step reports only what happened since arming and
  // not the totals since power-on.
  g_probe.gp0_base = gp0_now();
  g_probe.cycle_base = cycle_now();
  g_probe.raises_base = g_vblank_paced_raises;
  g_probe.delivered_base = g_vblank_delivered;
  safepoint_probe_counters(&g_probe.sp_base[0], &g_probe.sp_base[1], &g_probe.sp_base[2], &g_probe.sp_base[3],
                           &g_probe.sp_base[4], &g_probe.sp_base[5]);
  g_probe.last_ms = now_ms();
  g_probe.count = 0;
  stall_clear();
  g_post_load_probe_active = 1;
  g_probe.left = kProbeFrames;
  std::fprintf(stderr,
               "savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n");
}

void savestate_after_load_host() {
  // Captured transforms belong to the timeline the load left.
  geocap_reset_all();
  // The restored RAM predates or lacks the mod plan's writes.
  modplan_reapply_ram();
  g_audio_reset_request = 1;
  gpu_clear_display_change();
  g_fmv_blank_countdown = 0;
  smooth60_forget();
  GpuDisplayInfo info{};
  gpu_display_info(&info);
  // One of these four signs is enough to unblank and invalidate the picture. Without them this
  // function leaves g_present_blanked as it was, and refresh_present alone asks for the new
  // picture.
  if (info.depth24 || mdec_active_within(8) || cdrom_streaming() || cdrom_xa_playing()) {
    g_present_blanked = 0;
    g_present_invalidated = 1;
  }
  refresh_present();
}

// Expects one call per VBlank. It takes the differences since the last call, updates the stall
// record, prints when there is a reason to, and closes the run after the last counted VBlank.
void post_load_probe_step(int32_t turbo, int32_t presented) {
  (void)presented;
  if (g_probe.left < 1) return;
  ++g_probe.count;
  --g_probe.left;
  const uint64_t gp0 = gp0_now();
  // With a base of 1000 and a reading of 1250 the delta is 250, and 1250 becomes the next base.
  // The subtraction is unsigned, so it stays right even across a wrap of the counter.
  const uint64_t gp0_delta = gp0 - g_probe.gp0_base;
  g_probe.gp0_base = gp0;
  g_probe.gp0_total += gp0_delta;
  const uint64_t cyc = cycle_now();
  const uint64_t cyc_delta = cyc - g_probe.cycle_base;
  g_probe.cycle_base = cyc;
  // Both differences must be taken before the bases are moved just below, or they would be zero.
  const uint64_t raises = g_vblank_paced_raises - g_probe.raises_base;
  const uint64_t delivered = g_vblank_delivered - g_probe.delivered_base;
  g_probe.raises_base = g_vblank_paced_raises;
  g_probe.delivered_base = g_vblank_delivered;
  uint64_t sp[6] = {};
  // The order of these six counters is that of the chk fields in the printed line: e, fsr, fn,
  // mid, eval, irq.
  safepoint_probe_counters(&sp[0], &sp[1], &sp[2], &sp[3], &sp[4], &sp[5]);
  uint64_t sp_delta[6];
  for (int i = 0; i < 6; ++i) {
    sp_delta[i] = sp[i] - g_probe.sp_base[i];
    g_probe.sp_base[i] = sp[i];
  }
  const double t = now_ms();
  const double host_ms = t - g_probe.last_ms;
  g_probe.last_ms = t;

  const uint32_t irq_pc = g_safepoint_latched_pc;
  const uint32_t resume = g_safepoint_hint_pc;
  const uint32_t func = g_current_func;
  GpuDisplayInfo info{};
  gpu_display_info(&info);
  // A display without width or height has no rectangle to ask about and counts as not dirty.
  const int rect_dirty = info.width && info.height ? present_rect_dirty(int(info.display_x), int(info.display_y),
                                                                        int(info.width), int(info.height))
                                                   : 0;
  // A VBlank without a single GP0 write counts as stalled. The latched interrupt address is
  // preferred and the resume hint used only when it is 0; the current function goes into the same
  // list, so one VBlank can add two hits.
  if (gp0_delta == 0) {
    ++g_probe.stall_vblanks;
    g_probe.stalled = 1;
    pc_note(g_probe.stall_pcs, irq_pc ? irq_pc : resume);
    pc_note(g_probe.stall_pcs, func);
  } else if (g_probe.stalled) {
    // Reached at the first VBlank that draws again. If #5 to #7 were silent and #8 writes, the
    // line says "at #8 after 3 vblanks".
    std::fprintf(stderr,
                 "post_load_probe STALL_END at #%d after %d vblanks (irq_pc=0x%08X resume=0x%08X func=0x%08X "
                 "live=0x%08X ra=0x%08X unit=%d disp=%d)\n",
                 int(g_probe.count), int(g_probe.stall_vblanks), irq_pc, resume, func, 0u, 0u, 0,
                 int(g_dispatch_depth));
    post_load_probe_stall_pcs("end");
    post_load_probe_live_pcs("end");
    // Must follow the two prints above, which read the lists it empties.
    stall_clear();
  }
  const bool last = g_probe.left == 0;
  // Stalled VBlanks are printed without exception, drawing ones only while the run is young or at
  // every fifteenth: #32 and #45 appear, #33 does not, and #300 does as the last.
  const bool print = gp0_delta == 0 || g_probe.count <= 32 || g_probe.count % 15 == 0 || last;
  if (print) {
    // The arguments match the format by position alone, so a field added to one must be added at
    // the same place in the other. 64-bit values are cast because %llu expects unsigned long long.
    std::fprintf(
        stderr,
        "post_load_probe #%d: live=0x%08X ra=0x%08X irq_pc=0x%08X resume=0x%08X func=0x%08X store=0x%08X "
        "idle=0x%08X unit=%d disp=%d turbo=%d reached=%d swap=%llu skip=%llu dirty_marks=%llu force=%d "
        "rect_dirty=%d fb=%ux%u@(%u,%u) dis=%d d24=%d gp0=%llu cd(pend=%d cmd=0x%02X dly=%d read=%d rdly=%d xa=%d "
        "wait=%d boost=%d) exc=%d cool=%d istat=0x%X imask=0x%X vb(r=%llu d=%llu a=%llu) tcb=0x%08X gp9f8=%d "
        "gpA48=%d dirty_blks=%llu dins=%llu dpump=%llu stores=%llu sr=0x%08X iec=%d im2=%d cause=0x%08X cyc=%llu "
        "host_ms=%.2f chk(e=%llu fsr=%llu fn=%llu mid=%llu eval=%llu irq=%llu) ci(unit=%llu supp=%llu none=%llu "
        "sr=%llu deliv=%llu enter=%llu) adv(n=%llu sum=%llu max=%u svc=%llu) idle_skip(n=%llu cyc=%llu) "
        "hz(n=%llu cyc=%llu)\n",
        int(g_probe.count), 0u, 0u, irq_pc, resume, func, g_last_store_pc, 0u, 0, int(g_dispatch_depth), turbo,
        game_entry_reached(), 0ull, 0ull, 0ull, int(g_present_invalidated), rect_dirty, info.width, info.height,
        info.display_x, info.display_y, int(info.disabled), int(info.depth24), (unsigned long long)gp0_delta, 0, 0u, 0,
        0, 0, cdrom_xa_playing(), 0, cdrom_boost_active(), 0, 0, static_cast<uint32_t>(g_i_stat),
        static_cast<uint32_t>(g_i_mask), (unsigned long long)raises, (unsigned long long)delivered, 0ull, 0u, 0, 0,
        0ull, 0ull, 0ull, 0ull, 0u, 0, 0, 0u, (unsigned long long)cyc_delta, host_ms, (unsigned long long)sp_delta[0],
        (unsigned long long)sp_delta[1], (unsigned long long)sp_delta[2], (unsigned long long)sp_delta[3],
        (unsigned long long)sp_delta[4], (unsigned long long)sp_delta[5], 0ull, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull,
        0ull, 0u, 0ull, 0ull, 0ull, 0ull, 0ull);
  }
  if (last) {
    // A stall still open here never reached STALL_END, so its addresses are printed now under a
    // label of their own.
    if (g_probe.stalled) {
      post_load_probe_stall_pcs("done-still-stalled");
      post_load_probe_live_pcs("done-still-stalled");
    }
    g_post_load_probe_active = 0;
    std::fprintf(stderr, "post_load_probe DONE: n=%d swap_tot=%llu skip_tot=%llu dirty_tot=%llu gp0_tot=%llu\n",
                 int(g_probe.count), (unsigned long long)g_probe.swap_total, (unsigned long long)g_probe.skip_total,
                 (unsigned long long)g_probe.dirty_total, (unsigned long long)g_probe.gp0_total);
  }
}

void post_load_probe_stall_pcs(const char* label) {
  pc_print(g_probe.stall_pcs, "stall_pcs", label);
}
void post_load_probe_live_pcs(const char* label) {
  pc_print(g_probe.live_pcs, "live_pcs", label);
}

void post_load_probe_reset() {
  // Puts switch_on back to -1, so the environment is read again at the next arming. The GP0 source
  // is not part of Probe and stays set.
  g_probe = Probe{};
  g_post_load_probe_active = 0;
}

// Set it before arming: a base taken from one counter and a reading from another give a
// meaningless first delta.
void post_load_probe_gp0_source_set(uint64_t (*gp0_writes)()) {
  g_gp0_source = gp0_writes;
}
