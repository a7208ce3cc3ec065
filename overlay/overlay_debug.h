#pragma once
// The native-overlay runtime's debug switches, as the debug server drives
// them (changed-code diffing, native execution, the interrupt-check rate
// limit, the native-call blocklist, the cache rescan: overlay/overlay.h), and
// the capture store's entry count.
#include <cstdint>

#include "overlay/overlay.h"

uint64_t capture_entry_count();
