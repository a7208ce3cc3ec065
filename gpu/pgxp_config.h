#pragma once
// Start-up resolution of the PGXP switches from the settings, a mod's policy
// and the environment.
#include <cstdint>

struct PgxpConfigRequest { int32_t geometry_correction; int32_t perspective_texturing; int32_t cpu_mode; float tolerance;
  int32_t position_fallback; int32_t tolerance_set; int32_t position_fallback_set; int32_t preserve_projection;
  int32_t mod_only; int32_t netplay; };
struct PgxpConfigResult { int32_t geometry_correction; int32_t perspective_texturing; int32_t cpu_tracking; int32_t culling;
  int32_t env_geometry_correction; int32_t env_perspective_texturing; int32_t env_cpu_mode; int32_t mod_policy; };
void pgxp_configure(const PgxpConfigRequest* request, PgxpConfigResult* result);
int pgxp_cpu_tracking_enabled();
