#pragma once
// GTE and PGXP switches and precise-vertex lookups read by the GPU.
#include <cstdint>

int gte_geometry_correction_enabled();
void gte_set_projection_correction(int flag);
void pgxp_enable(int flag);
int pgxp_packet_vertex_checked(uint32_t address, uint32_t word, int32_t x, int32_t y);
void pgxp_count_rect(int flag);
