// The host frame's latency stamps the present paths mark.
#pragma once

#include <cstdint>

void latency_mark_phase(int32_t phase);  // 1 paced, 2 swap begin, 3 swap end
void latency_mark_input();
