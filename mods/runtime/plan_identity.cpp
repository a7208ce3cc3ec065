// The committed plan's id, for the resident disc cache's digest. A file of its
// own, so that a test fake of it replaces only this.
#include "devices/hooks/mod_counters.h"
#include "mods/runtime/mod_state.h"

const char* mod_plan_identity() {
  return mod_state().plan.plan_id.c_str();
}
