// The host's work after a save state loaded, which the self-check calls.
#pragma once

#include <cstdint>

void savestate_after_load_host();
