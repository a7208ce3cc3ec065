// The player's stereo switch over the render-pass driver. The eyes come from
// the pass driver's eye passes over the displayed area; without a game's own
// stereo renderer (a mod feature supplies one through the render-pass
// interface) each eye keeps the frame as the game drew it.
#include "app/stereo_frame.h"

#include <cstdio>
#include <cstring>

#include "core/env.h"
#include "core/hooks/diagnostics.h"
#include "gl/pass.h"
#include "gl/pass_gl.h"
#include "gpu/gpu.h"

namespace {

PassEnvSwitch g_on;
bool g_started = false;
bool g_refused_noted = false;

int eye_as_drawn(CpuContext*, void*, uint32_t) {
  return 1;
}

}  // namespace

void stereo_frame_step() {
  if (!pass_env_on(&g_on, "PSX_STEREO")) return;
  if (!g_started) {
    g_started = true;
    stereo_set_presentation(1);
    const char* dump = env_raw("PSX_STEREO_DUMP");
    if (dump && dump[0] && !stereo_dump_arm(dump, 4))
      std::fprintf(stderr, "quillrune: PSX_STEREO_DUMP refused (a folder of at most 399 characters)\n");
    std::printf("quillrune: stereo pairs on (render passes; both eyes side by side)\n");
    std::fflush(stdout);
  }
  CpuContext* ctx = g_dbg_cpu_context;
  GpuDisplayInfo info{};
  gpu_display_info(&info);
  if (!ctx || info.disabled || info.depth24 || info.width == 0 || info.height == 0) return;
  const StereoPairRequest request{16,
                                  1,
                                  static_cast<uint16_t>(info.display_x),
                                  static_cast<uint16_t>(info.display_y),
                                  static_cast<uint16_t>(info.width),
                                  static_cast<uint16_t>(info.height)};
  const int32_t ok_pair = pass_run_stereo_pair(ctx, &request, eye_as_drawn, nullptr);
  if (!ok_pair && !g_refused_noted) {
    StereoStats s{};
    stereo_stats_copy(&s);
    if (s.pairs == 0 && s.attempts >= 120) {
      g_refused_noted = true;
      std::printf("quillrune: stereo pairs not available yet (%s, status %d)\n",
                  s.last_failure ? s.last_failure : "none", pass_status_stereo());
      std::fflush(stdout);
    }
  }
}

void stereo_frame_counts(uint64_t* pairs, uint64_t* presents) {
  StereoStats s{};
  stereo_stats_copy(&s);
  if (pairs) *pairs = s.pairs;
  if (presents) *presents = stereo_presents_total();
}

void stereo_frame_reset_for_tests() {
  g_on = PassEnvSwitch{};
  g_started = false;
  g_refused_noted = false;
}
