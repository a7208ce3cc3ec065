// Start-up resolution of the PGXP switches: environment over a mod's policy over
// the user's settings, culling only with geometry correction and never in netplay.
#include "gpu/pgxp_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "gpu/gpu.h"
#include "gpu/pgxp.h"
#include "gpu/pgxp_switches.h"

namespace {

// Each case sets environment variables, an optional mod policy and a request, runs pgxp_configure
// and checks both the reported result and the live switches. The order of this array matters,
// because the env column of the case table is indexed by it. Switches, policy and environment
// belong to the whole process, so they are cleared or set back between cases and at the end of a
// test.
const char* const kVars[] = {"PSX_GEOMETRY_CORRECTION", "PSX_PERSPECTIVE_TEXTURING", "PSX_PGXP_CPU_MODE",
                             "PSX_PGXP_CULLING"};

// Clears on entry too, so that values inherited from the shell cannot decide a case.
struct EnvGuard {
  EnvGuard() { clear(); }
  ~EnvGuard() { clear(); }
  static void clear() {
    for (const char* v : kVars) unsetenv(v);
  }
};

// The fields not named here start at zero: no netplay, no mod_only, and the tolerance and fallback
// marked as not set.
PgxpConfigRequest request(int32_t geometry, int32_t perspective, int32_t cpu) {
  PgxpConfigRequest r{};
  r.geometry_correction = geometry;
  r.perspective_texturing = perspective;
  r.cpu_mode = cpu;
  return r;
}

TEST(PgxpConfigure, Precedence) {
  EnvGuard guard;
  struct Case {
    const char* name;
    PgxpConfigRequest req;
    // A negative first value means the policy is never set for that case.
    int32_t mod[3];      // enabled, cpu_mode, culling; {-1} for no policy
    const char* env[4];  // values of kVars, null = unset
    int32_t want[4];     // geometry, perspective, cpu tracking, culling
    // What the result reports for the first three variables: -1 when unset, otherwise the 0 or 1
    // it was read as. An empty string and "0x" read as 0, "yes" and "2" as 1.
    int32_t want_env[3];
    // 1 whenever a policy was present, even where the environment overrode it.
    int32_t want_mod;
  } cases[] = {
      {"settings alone", request(1, 0, 1), {-1, 0, 0}, {}, {1, 0, 1, 0}, {-1, -1, -1}, 0},
      {"mod_only blocks the settings",
       [] {
         // With mod_only the request's own switches are ignored, so without a policy everything
         // stays off.
         auto r = request(1, 1, 1);
         r.mod_only = 1;
         return r;
       }(),
       {-1, 0, 0},
       {},
       {0, 0, 0, 0},
       {-1, -1, -1},
       0},
      {"mod policy turns it on",
       [] {
         // The policy's enabled value drives perspective texturing as well as geometry correction.
         auto r = request(0, 0, 0);
         r.mod_only = 1;
         return r;
       }(),
       {1, 1, 1},
       {},
       {1, 1, 1, 1},
       {-1, -1, -1},
       1},
      {"environment wins over the mod", request(0, 0, 0), {1, 1, 1}, {"0", "", "0x", "0"}, {0, 0, 0, 0}, {0, 0, 0}, 1},
      {"environment turns on", request(0, 0, 0), {-1, 0, 0}, {"1", "yes", "2", "1"}, {1, 1, 1, 1}, {1, 1, 1}, 0},
      {"culling needs geometry correction",
       request(0, 0, 0),
       {-1, 0, 0},
       {nullptr, nullptr, nullptr, "1"},
       {0, 0, 0, 0},
       {-1, -1, -1},
       0},
      {"netplay blocks culling",
       [] {
         // Both the policy and the environment ask for culling here, and geometry correction is
         // on, so netplay alone keeps it off.
         auto r = request(1, 0, 0);
         r.netplay = 1;
         return r;
       }(),
       {1, 0, 1},
       {nullptr, nullptr, nullptr, "1"},
       {1, 1, 0, 0},
       {-1, -1, -1},
       1},
  };
  for (const Case& c : cases) {
    // Needed for every case, because a null entry below leaves its variable as it is.
    EnvGuard::clear();
    for (int i = 0; i < 4; ++i)
      if (c.env[i]) setenv(kVars[i], c.env[i], 1);
    // Must come before pgxp_configure, which uses the policy up, so it does not carry over to the
    // next case.
    if (c.mod[0] >= 0) pgxp_set_mod_policy(c.mod[0], c.mod[1], c.mod[2]);
    PgxpConfigResult res{};
    pgxp_configure(&c.req, &res);
    EXPECT_EQ(res.geometry_correction, c.want[0]) << c.name;
    EXPECT_EQ(res.perspective_texturing, c.want[1]) << c.name;
    EXPECT_EQ(res.cpu_tracking, c.want[2]) << c.name;
    EXPECT_EQ(res.culling, c.want[3]) << c.name;
    EXPECT_EQ(res.env_geometry_correction, c.want_env[0]) << c.name;
    EXPECT_EQ(res.env_perspective_texturing, c.want_env[1]) << c.name;
    EXPECT_EQ(res.env_cpu_mode, c.want_env[2]) << c.name;
    EXPECT_EQ(res.mod_policy, c.want_mod) << c.name;
    // Applied to the switches.
    EXPECT_EQ(gte_geometry_correction_enabled(), c.want[0]) << c.name;
    // Compared as true or false, since the forced switch need not be exactly 1.
    EXPECT_EQ(gpu_pgxp_forced() != 0, c.want[1] != 0) << c.name;
    EXPECT_EQ(pgxp_cpu_tracking_enabled(), c.want[2]) << c.name;
    EXPECT_EQ(pgxp_culling(), c.want[3]) << c.name;
  }
  // The policy is read once: the next configure no longer sees it.
  pgxp_set_mod_policy(1, 0, 0);
  PgxpConfigRequest r = request(0, 0, 0);
  PgxpConfigResult res{};
  pgxp_configure(&r, &res);
  EXPECT_EQ(res.mod_policy, 1);
  pgxp_configure(&r, &res);
  EXPECT_EQ(res.mod_policy, 0);
  // The request asks for nothing, so geometry correction is off again once the policy is gone.
  EXPECT_EQ(res.geometry_correction, 0);
}

TEST(PgxpConfigure, ToleranceAndFallbackDefaults) {
  EnvGuard guard;
  PgxpConfigRequest r = request(0, 0, 0);
  r.tolerance = 0.25f;
  r.position_fallback = 1;
  r.preserve_projection = 1;
  // The result pointer may be null when only the switches matter. The tolerance and fallback are
  // ignored until their _set flags are raised, whereas preserve_projection has no such flag and
  // applies at once.
  pgxp_configure(&r, nullptr);
  EXPECT_EQ(pgxp_tolerance(), -1.0f);  // absent
  EXPECT_EQ(pgxp_position_fallback(), 0);
  EXPECT_EQ(pgxp_preserve_projection(), 1);
  r.tolerance_set = 1;
  r.position_fallback_set = 1;
  pgxp_configure(&r, nullptr);
  EXPECT_EQ(pgxp_tolerance(), 0.25f);
  EXPECT_EQ(pgxp_position_fallback(), 1);
  gpu_set_pgxp_forced(0);
  // The vertex lookup tests read these switches and expect the start-up values.
  pgxp_set_tolerance(0.5f);
  pgxp_set_position_fallback(0);
  pgxp_set_preserve_projection(0);
}

}  // namespace
