/*
 * Turns environment variables into a staged state load and armed traces. The two parsers take
 * plain text and touch no global state; the two startup actions fetch the variables, pass them
 * through the parsers and print what was done.
 */
#include "app/entry_env.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/port_settings.h"
#include "devices/hooks/device_trace.h"
#include "diag/trace.h"
#include "state/netplay.h"
#include "state/savestate.h"

namespace {

constexpr uint32_t kBuiltinWatch[6] = {0x801feb78u, 0x8006d9acu, 0x800cd3f8u, 0x800cd3fcu, 0x800cd404u, 0x800200f4u};

// Only the first character counts: "01" is off, while "no" is on.
bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] != '\0' && v[0] != '0';
}

}  // namespace

int32_t startup_load_slot(const char* text) {
  if (!text) return -1;
  const int slot = std::atoi(text);
  return slot >= 0 && slot <= 11 ? slot : -1;
}

int startup_parity_watch_list(const char* text, uint32_t out[6]) {
  if (!text || !*text) {
    for (int i = 0; i < 6; ++i) out[i] = kBuiltinWatch[i];
    return 6;
  }
  int n = 0;
  const std::string all(text);
  size_t start = 0;
  // Allowing start to equal the size gives a trailing comma one last, empty piece, which is
  // skipped. "0x10,,8" yields 16 and 8 and returns 2; the other entries of out stay unwritten.
  while (n < 6 && start <= all.size()) {
    size_t comma = all.find(',', start);
    if (comma == std::string::npos) comma = all.size();
    const std::string piece = all.substr(start, comma - start);
    if (!piece.empty()) out[n++] = static_cast<uint32_t>(std::strtoul(piece.c_str(), nullptr, 0));
    start = comma + 1;
  }
  return n;
}

void startup_stage_load_slot() {
  const int32_t slot = startup_load_slot(std::getenv("PSX_LOAD_SLOT"));
  if (slot < 0) return;
  // During netplay the load is not even requested. A refused request prints nothing.
  if (netplay_active())
    std::printf("quillrune: PSX_LOAD_SLOT=%d ignored (use the save-state menu after netplay starts)\n", slot);
  else if (savestate_request_load(slot))
    std::printf("quillrune: PSX_LOAD_SLOT=%d staged\n", slot);
}

void startup_arm_traces() {
  if (env_on("PSX_PARITY_TRACE")) {
    const uint32_t tcb = env_u32("PSX_PARITY_TCB", 0xa000e35cu);
    const uint32_t trigger = env_u32("PSX_PARITY_TRIGGER", 0x800cd3f8u);
    uint32_t watch[6];
    const int count = startup_parity_watch_list(std::getenv("PSX_PARITY_WATCH"), watch);
    // Configured before it is enabled; count tells how many entries of watch are filled.
    parity_trace_configure(tcb, trigger, 136, 0, watch, count);
    parity_trace_enable(1);
    std::printf("quillrune: parity trace ARMED tcb=0x%08X trigger=0x%08X (%d watch)\n", tcb, trigger, count);
    std::fflush(stdout);
  }
  // The parity trace brings the device trace with it.
  if (env_on("PSX_PARITY_TRACE") || env_on("PSX_DEVTRACE")) {
    devtrace_enable(1);
    std::printf("quillrune: device-event trace ARMED\n");
    std::fflush(stdout);
  }
}
