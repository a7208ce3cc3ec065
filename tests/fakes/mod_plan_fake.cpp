/*
 * Keeps one identity text; the pointer handed out holds only until the next set.
 */
#include "fakes/mod_plan_fake.h"

#include "devices/hooks/mod_counters.h"

namespace {
std::string g_identity;
}

void fake_mod_plan_set(const std::string& identity) {
  g_identity = identity;
}

const char* mod_plan_identity() {
  return g_identity.c_str();
}
