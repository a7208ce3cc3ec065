// Whether the host runs the guest faster than real time.
#pragma once

#include <cstdint>

int fast_forward_active();
