/*
 * Decides whether an online session may begin, then holds the run until the peers are in step.
 * netplay_admission checks the disc first, then the bind address, fills in the session values and
 * starts netplay; a refusal prints its reason and returns 1, while 0 means carry on. The cycle
 * scale is folded into the plan text before the start, so the configuration handed over already
 * carries it. netplay_lockstep_wait blocks in the peer admit and then turns off idle skipping and
 * automatic FMV skipping.
 */
#include "app/netplay_admission.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "app/disc_select.h"
#include "app/frame_hook.h"
#include "app/host_input.h"
#include "app/host_pacing.h"
#include "app/host_services.h"
#include "app/runtime_shutdown.h"
#include "app/startup.h"
#include "app/startup_settings.h"
#include "core/game_tuning.h"
#include "core/sched.h"
#include "devices/disc_fingerprint.h"
#include "gpu/gpu.h"
#include "devices/hooks/mod_counters.h"
#include "mods/mod_runtime.h"
#include "mods/mod_startup.h"
#include "platform/sdl_layer.h"
#include "psx_runtime.h"

std::string g_netplay_toc_fingerprint;
// 1 only when the disc inspection passed its netplay check and gave a non-empty fingerprint;
// admission leaves it unchanged when there is no disc path.
uint8_t g_netplay_toc_verified = 0;
const char* g_exit_reason_text = nullptr;

namespace {

// Shared by every peer of this build: a scale is folded into the plan with
// this tag, and a run without a full plan starts from this filler, so two
// peers with no plan and the same scale agree.
constexpr uint32_t kCycleScaleTag = 0x51520000u;
constexpr char kPlanFiller[] = "5175696c6c72756e652d6e6574706c61792d6379636c652d7363616c652d7631";
static_assert(sizeof kPlanFiller == 65);

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

DiscTocRequirement disc_requirement() {
  const NetplayContentRequirement& r = g_netplay_content_requirement;
  DiscTocRequirement req;
  req.require_full_cue = r.require_cue != 0;
  req.tracks = static_cast<int32_t>(r.required_tracks);
  req.check_leadout = r.has_required_leadout_lba != 0;
  req.leadout = static_cast<uint32_t>(r.required_leadout_lba);
  req.fingerprint = r.required_disc_fp;
  return req;
}

}  // namespace

// Returns 1 to refuse, and only when netplay is on, the title needs GL textures and the OpenGL
// backend is not ready.
int netplay_texture_bank_check(const NetplayConfig& cfg) {
  if (!cfg.enabled || !title_profile_needs_gl_textures() || backend_opengl_ready()) return 0;
  std::fprintf(stderr,
               "quillrune: this title's netplay profile requires OpenGL retained texture banks; the backend is "
               "unavailable\n");
  std::fflush(stderr);
  return 1;
}

void netplay_fold_cycle_scale(char (&plan)[65], uint32_t factor) {
  // A factor of 1 leaves the plan as it is, even when empty.
  if (factor == 1) return;
  char tag[9];
  std::snprintf(tag, sizeof tag, "%08x", factor | kCycleScaleTag);
  // The loop below edits positions 56 to 63, so a plan of any length but 64 is first replaced
  // whole by the filler.
  if (std::strlen(plan) != 64) std::memcpy(plan, kPlanFiller, sizeof kPlanFiller);
  static const char kDigits[] = "0123456789abcdef";
  // XORs the tag into the last eight hex digits. Factor 2 gives the tag 51520002, so a plan ending
  // in 00000013 then ends in 51520011 (3 ^ 2 is 1). Folding the same factor in twice would cancel
  // it, so fold once per plan.
  for (int i = 0; i < 8; ++i) plan[56 + i] = kDigits[(hex_value(plan[56 + i]) ^ hex_value(tag[i])) & 15];
  plan[64] = '\0';
  std::fprintf(stderr, "quillrune: netplay requires guest_cycle_scale %u on every peer\n", factor);
}

void netplay_session_values(NetplayConfig* cfg, const HostPadSlot* pads, int32_t content_negotiation,
                            const char* plan_id, const NetplayModPlan* session_plan, uint32_t cycle_scale) {
  // An input player of 0 or 1 is kept; otherwise the first pad slot with a nonzero kind is taken,
  // or 0 when neither has one.
  if (cfg->input_player != 0 && cfg->input_player != 1)
    cfg->input_player = pads[0].kind != 0 ? 0 : pads[1].kind != 0 ? 1 : 0;
  cfg->slots = 2;
  g_netplay_high_water_tick = 0;
  cfg->mod_plan[0] = '\0';
  // With content negotiation on, the plan identity is used if the transport is 2 or no session
  // plan is present; otherwise the field stays empty up to the fold below.
  if (content_negotiation && (cfg->transport == 2 || !session_plan || session_plan->present == 0)) {
    std::snprintf(cfg->mod_plan, sizeof cfg->mod_plan, "%.64s", plan_id ? plan_id : "");
  }
  // Must follow the plan text, which would otherwise overwrite the folded digits.
  netplay_fold_cycle_scale(cfg->mod_plan, cycle_scale);
}

void netplay_start_failure_report(int32_t code, const NetplayConfig& cfg) {
  char text[192];
  const char* system_text = "";
  netplay_error_text(code, 0, cfg.bind, cfg.peer, -1, 0, system_text, text, sizeof text);
  const bool sys = system_text[0] != '\0';
  std::fprintf(stderr, "quillrune: netplay start failed (%d) \xE2\x80\x94 %s%s%s%s (slot=%d bind=%s peer=%s)\n", code,
               text, sys ? " [system: " : "", system_text, sys ? "]" : "", cfg.slot, cfg.bind, cfg.peer);
  std::fflush(stderr);
}

int netplay_admission(const StartupRun& run, NetplayConfig* cfg) {
  if (!cfg->enabled) return 0;
  // Only a verified dump of the supported disc may go online.
  if (run.disc_path.empty()) {
    std::fprintf(stderr,
                 "quillrune: netplay refused \xE2\x80\x94 no verified disc TOC fingerprint (mount the supported .cue "
                 "dump)\n");
    std::fflush(stderr);
    return 1;
  }
  const std::string expected = disc_expected_id(run.disc_path, run.game_id);
  const DiscTocRequirement req = disc_requirement();
  const DiscTocInfo info =
      disc_inspect_toc(run.disc_path.string(), expected, run.disc_crc, run.disc_crc_given, false, &req);
  // Stored before the verdict is tested, so a refused disc still leaves its fingerprint here.
  g_netplay_toc_fingerprint = info.fingerprint;
  g_netplay_toc_verified = info.netplay_ok && !info.fingerprint.empty() ? 1 : 0;
  netplay_set_disc_fingerprint(g_netplay_toc_fingerprint.c_str());
  if (!g_netplay_toc_verified) {
    const std::string& why = info.netplay_error;
    std::fprintf(stderr, "quillrune: netplay refused \xE2\x80\x94 disc mount not valid for online (%s)\n",
                 why.empty() ? "TOC fingerprint missing or policy failed" : why.c_str());
    std::fflush(stderr);
    return 1;
  }
  if (cfg->bind[0] == '\0') {
    std::fprintf(stderr, "quillrune: netplay refused \xE2\x80\x94 empty bind (bind='%s' peer='%s' session=%u)\n",
                 cfg->bind, cfg->peer, cfg->session_id);
    std::fflush(stderr);
    return 1;
  }
  netplay_session_values(cfg, g_host_pad_slots, g_netplay_content_negotiation, mod_plan_identity(),
                         netplay_session_mod_plan(), overclock_factor());
  const int32_t r = netplay_start(cfg);
  if (r != 0) {
    netplay_start_failure_report(r, *cfg);
    return 1;
  }
  mod_display_aspect_apply(true);
  const char* transport = netplay_transport_name();
  std::fprintf(stderr,
               "quillrune: netplay transport=%s slot=%d input_player=%d delay=%d force_turn=%d bind=%s peer=%s "
               "session=%u\n",
               transport, cfg->slot, cfg->input_player, cfg->delay, cfg->force_turn ? 1 : 0, cfg->bind,
               std::strcmp(transport, "ice") == 0 ? "(ice)" : cfg->peer, cfg->session_id);
  std::fflush(stderr);
  return 0;
}

// Returns true when a stop was requested by the time the admit call returned; SDL has then been
// shut down, so the caller must not go on using it.
bool netplay_lockstep_wait() {
  // Pumping first brings pending system events into the queue, so the flush also removes those of
  // its type.
  sdl::PumpEvents();
  sdl::FlushEvent(0x100);
  std::fprintf(stderr, "quillrune: netplay waiting for peer START + tick-0 admit\xE2\x80\xA6\n");
  std::fflush(stderr);
  netplay_lockstep_admit(-1);
  if (sched_stop_requested()) {
    runtime_early_teardown();
    mod_netplay_leave();
    netplay_lockstep_armed();
    sdl::Quit();
    return true;
  }
  g_netplay_lockstep = 1;
  host_update_swap_interval();
  // The line is printed only if idle skipping was on; the earlier setting is not kept for
  // restoring.
  if (g_idle_skip_enabled != 0) {
    g_idle_skip_enabled = 0;
    std::fprintf(stderr, "quillrune: netplay \xE2\x80\x94 idle_skip forced off\n");
    std::fflush(stderr);
  }
  g_fmv_auto_skip = 0;
  std::fprintf(stderr, "quillrune: netplay lockstep armed (sim_tick=%u, vsync off)\n", netplay_sim_tick());
  std::fflush(stderr);
  return false;
}
