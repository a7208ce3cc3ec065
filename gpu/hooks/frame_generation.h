// Frame generation's record of the triangles the GPU draws.
#pragma once

#include <cstdint>

// The GPU's triangle path: one opcode-38 record per drawn triangle while frame
// generation is on and drawing goes through the render ring.
void framegen_record_prim(const uint32_t vertex_id[3], const int32_t screen[6], const int32_t view_pos[9],
                          const int32_t proj_dist[3]);
int32_t framegen_enabled();

// 1 when the caller must write a ring record instead of running directly.
int32_t gl_should_enqueue();
