#pragma once
// PGXP switches that the configuration, a mod's policy and the debug server set.
#include <cstdint>

void pgxp_set_cpu_mode(int32_t on);
int32_t pgxp_cpu_mode();
void pgxp_set_tolerance(float tolerance);  // negative: no tolerance test
float pgxp_tolerance();
void pgxp_set_position_fallback(int32_t on);
int32_t pgxp_position_fallback();
void pgxp_set_preserve_projection(int32_t on);
int32_t pgxp_preserve_projection();
void pgxp_set_culling(int32_t on);
int32_t pgxp_culling();

// A mod's request through the psx.pgxp feature; pgxp_configure reads and clears it.
void pgxp_set_mod_policy(int32_t enabled, int32_t cpu_mode, int32_t culling);
// Reads the policy and clears it; answers whether one was set.
int pgxp_mod_policy(int32_t* enabled, int32_t* cpu_mode, int32_t* culling);
void pgxp_clear_mod_policy();

// Geometry correction switch (the screen map and its records come with it).
void gte_set_geometry_correction(int32_t on);
