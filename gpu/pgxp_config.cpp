// PGXP switches and their start-up resolution: the environment wins over a
// mod's policy, which wins over the user's settings.
#include "gpu/pgxp_config.h"

#include "core/env.h"
#include "gpu/gpu.h"
#include "gpu/gte_geometry.h"
#include "gpu/pgxp.h"
#include "gpu/pgxp_switches.h"

namespace {

int32_t g_cpu_mode = 0;
// A negative tolerance turns the distance test off. This default lasts only until pgxp_configure
// runs, which stores -1 when the request leaves the tolerance unset.
float g_tolerance = 0.5f;
int32_t g_position_fallback = 0;
int32_t g_preserve_projection = 0;
int32_t g_culling = 0;

struct ModPolicy {
  int32_t set, enabled, cpu_mode, culling;
};
ModPolicy g_mod_policy = {0, 0, 0, 0};

// Unset -1; empty or a leading "0" gives 0; anything else 1.
int32_t env_tristate(const char* name) {
  const char* v = env_raw(name);
  if (!v) return -1;
  // Only the first character counts: "0" and "0x1" both give 0, while "off" or "false" gives 1.
  return (v[0] == '\0' || v[0] == '0') ? 0 : 1;
}

}  // namespace

void pgxp_set_cpu_mode(int32_t on) {
  g_cpu_mode = on ? 1 : 0;
}
int32_t pgxp_cpu_mode() {
  return g_cpu_mode;
}
void pgxp_set_tolerance(float tolerance) {
  g_tolerance = tolerance;
}
float pgxp_tolerance() {
  return g_tolerance;
}
void pgxp_set_position_fallback(int32_t on) {
  g_position_fallback = on ? 1 : 0;
}
int32_t pgxp_position_fallback() {
  return g_position_fallback;
}
void pgxp_set_preserve_projection(int32_t on) {
  g_preserve_projection = on ? 1 : 0;
}
int32_t pgxp_preserve_projection() {
  return g_preserve_projection;
}
void pgxp_set_culling(int32_t on) {
  g_culling = on ? 1 : 0;
}
int32_t pgxp_culling() {
  return g_culling;
}

void pgxp_set_mod_policy(int32_t enabled, int32_t cpu_mode, int32_t culling) {
  // set is derived, not passed: any nonzero argument raises it, and three zeros equal having no
  // policy, which is how pgxp_clear_mod_policy works.
  g_mod_policy = {enabled || cpu_mode || culling ? 1 : 0, enabled ? 1 : 0, cpu_mode ? 1 : 0, culling ? 1 : 0};
}

// Reading consumes the policy, so a second read answers 0 until a policy is set again.
// pgxp_configure therefore reads it once and works from its local copies.
int pgxp_mod_policy(int32_t* enabled, int32_t* cpu_mode, int32_t* culling) {
  ModPolicy p = g_mod_policy;
  g_mod_policy = {0, 0, 0, 0};
  if (enabled) *enabled = p.enabled;
  if (cpu_mode) *cpu_mode = p.cpu_mode;
  if (culling) *culling = p.culling;
  return p.set;
}

void pgxp_clear_mod_policy() {
  pgxp_set_mod_policy(0, 0, 0);
}

int pgxp_cpu_tracking_enabled() {
  return g_cpu_mode;
}

void pgxp_configure(const PgxpConfigRequest* request, PgxpConfigResult* result) {
  const PgxpConfigRequest& r = *request;
  int32_t mod_enabled = 0, mod_cpu = 0, mod_culling = 0;
  int32_t mod_set = pgxp_mod_policy(&mod_enabled, &mod_cpu, &mod_culling);
  const int32_t env_geometry = env_tristate("PSX_GEOMETRY_CORRECTION");
  const int32_t env_perspective = env_tristate("PSX_PERSPECTIVE_TEXTURING");
  const int32_t env_cpu = env_tristate("PSX_PGXP_CPU_MODE");
  const int32_t env_culling = env_tristate("PSX_PGXP_CULLING");
  const bool user = !r.mod_only;

  // An environment value of 0 is still >= 0, so it forces the switch off even when the mod and the
  // user ask for it. mod_only drops the user's settings but not the environment.
  int32_t geometry = env_geometry >= 0 ? env_geometry : (mod_enabled || (user && r.geometry_correction) ? 1 : 0);
  int32_t perspective =
      env_perspective >= 0 ? env_perspective : (mod_enabled || (user && r.perspective_texturing) ? 1 : 0);
  // A mod's cpu_mode counts only together with its enabled flag, whereas the user's setting counts
  // by itself.
  int32_t cpu = env_cpu >= 0 ? env_cpu : ((mod_enabled && mod_cpu) || (user && r.cpu_mode) ? 1 : 0);
  // Culling stays 0 under netplay or when geometry resolved to 0, even if the environment asks for
  // it.
  int32_t culling = 0;
  if (!r.netplay && geometry) culling = env_culling >= 0 ? env_culling : (mod_enabled && mod_culling ? 1 : 0);

  pgxp_set_tolerance(r.tolerance_set ? r.tolerance : -1.0f);
  pgxp_set_position_fallback(r.position_fallback_set ? r.position_fallback : 0);
  pgxp_set_preserve_projection(r.preserve_projection);

  pgxp_set_culling(culling);
  gte_set_geometry_correction(geometry);
  gpu_set_pgxp_forced(perspective);
  pgxp_set_cpu_mode(cpu);

  if (result) {
    result->geometry_correction = geometry;
    result->perspective_texturing = perspective;
    result->cpu_tracking = cpu;
    result->culling = culling;
    result->env_geometry_correction = env_geometry;
    result->env_perspective_texturing = env_perspective;
    result->env_cpu_mode = env_cpu;
    // A policy that set only cpu_mode or culling has mod_set = 1 yet reports 0 here, since neither
    // takes effect without enabled.
    result->mod_policy = mod_set && mod_enabled ? 1 : 0;
  }
}
