// Shared set-up of the execution-core tests: a fresh clock, bus and safe
// point, a CpuContext wired to the bus, and a recording table of units that
// scripts device answers and the BIOS handler.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/cycles.h"
#include "core/env.h"
#include "core/events.h"
#include "core/units.h"

namespace coretest {

struct UnitCall {
  std::string fn;
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t c = 0;
  bool operator==(const UnitCall& o) const { return fn == o.fn && a == o.a && b == o.b && c == o.c; }
};
std::ostream& operator<<(std::ostream& os, const UnitCall& c);

// What the recording units saw and answer.
struct UnitScript {
  std::vector<UnitCall> calls;
  std::map<uint32_t, uint32_t> reads;  // register answers by physical address
  // A scripted device: events at these absolute device cycles (sorted); an
  // event is passed once the device time reaches it.
  std::vector<uint64_t> timer_events;
  uint64_t device_time = 0;
  std::vector<uint32_t> advances;  // sizes handed to timer_advance
  // Runs as the BIOS backend's exception entry (plain pointer: a longjmp skips it).
  void (*handler)(CpuContext* ctx, uint32_t pc) = nullptr;
  std::vector<uint32_t> handler_pcs;
  int savestate_calls = 0;
  int dbg_calls = 0;
  int vblank_services = 0;
};

extern UnitScript g_script;

CoreUnitOps recording_units();

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Calls of one unit function, in order.
  std::vector<UnitCall> calls_of(const std::string& fn) const;

  CpuContext ctx{};
  uint32_t sr_word = 0;
  CoreUnitOps saved_units{};
};

void set_env(const char* name, const char* value);  // null unsets; resets the switch cache

}  // namespace coretest
