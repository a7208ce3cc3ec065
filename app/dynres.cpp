// Set-up and forcing of the dynamic-resolution controllers. Their per-frame
// steps run only with the OpenGL renderer, which this build does not start.
#include "app/dynres.h"

DynresLoadController g_dynres_load{};
DynresCostController g_dynres_cost{};

namespace {

int32_t clamp(int32_t v, int32_t lo, int32_t hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

template <typename C, typename Config>
void init(C* c, const Config& config, int32_t floor, int32_t ceiling, int32_t level) {
  c->config = config;
  c->floor = clamp(floor, 1, 32);
  c->ceiling = clamp(ceiling, 1, 32);
  if (c->floor > c->ceiling) c->floor = c->ceiling;
  c->level = clamp(level, c->floor, c->ceiling);
  c->forced = 0;
  c->decision = "start";
}

template <typename C>
int32_t force(C* c, int32_t level) {
  if (level <= 0) {
    c->forced = 0;
    c->decision = "force released";
    return c->level;
  }
  c->level = clamp(level, c->floor, c->ceiling);
  c->forced = c->level;
  c->decision = "forced";
  return c->level;
}

}  // namespace

void dynres_load_config_defaults(DynresLoadConfig* config) {
  config->late_ratio = 1.1;
}
void dynres_cost_config_defaults(DynresCostConfig* config) {
  config->budget_margin = 0.15;
}
void dynres_load_init(DynresLoadController* c, const DynresLoadConfig* config, int32_t floor, int32_t ceiling,
                      int32_t level) {
  DynresLoadConfig d;
  dynres_load_config_defaults(&d);
  init(c, config ? *config : d, floor, ceiling, level);
}
void dynres_cost_init(DynresCostController* c, const DynresCostConfig* config, int32_t floor, int32_t ceiling,
                      int32_t level) {
  DynresCostConfig d;
  dynres_cost_config_defaults(&d);
  init(c, config ? *config : d, floor, ceiling, level);
}
int32_t dynres_load_force(DynresLoadController* c, int32_t level) {
  return force(c, level);
}
int32_t dynres_cost_force(DynresCostController* c, int32_t level) {
  return force(c, level);
}
