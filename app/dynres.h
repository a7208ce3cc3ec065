#pragma once
// The two dynamic-resolution level controllers as start-up and the frame hook
// set them up: levels 1..32, level L renders L times the console's lines.
#include <cstdint>

struct DynresLoadConfig {
  double late_ratio;
};
struct DynresCostConfig {
  double budget_margin;
};

struct DynresLoadController {
  DynresLoadConfig config;
  int32_t floor, ceiling, level;
  int32_t forced;  // 0 none, else the fixed level
  const char* decision;
};
struct DynresCostController {
  DynresCostConfig config;
  int32_t floor, ceiling, level;
  int32_t forced;
  const char* decision;
};

void dynres_load_config_defaults(DynresLoadConfig* config);
void dynres_cost_config_defaults(DynresCostConfig* config);
// Floor and ceiling kept within 1..32 with floor <= ceiling, the level within
// them; the decision becomes "start".
void dynres_load_init(DynresLoadController* c, const DynresLoadConfig* config, int32_t floor, int32_t ceiling,
                      int32_t level);
void dynres_cost_init(DynresCostController* c, const DynresCostConfig* config, int32_t floor, int32_t ceiling,
                      int32_t level);
// A level above 0 is clamped to floor..ceiling, fixed ("forced") and returned;
// 0 or less releases it ("force released").
int32_t dynres_load_force(DynresLoadController* c, int32_t level);
int32_t dynres_cost_force(DynresCostController* c, int32_t level);

extern DynresLoadController g_dynres_load;
extern DynresCostController g_dynres_cost;
