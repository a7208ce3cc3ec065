// The built-in runtime features other than psx.8mb-ram: load acceleration,
// disc speed, PGXP, bezel artwork and HD textures. Each registers its feature
// handler before main (this folder is linked as objects, so the linker keeps
// registrars that nothing calls by name); the handler runs when start-up
// builds the hook tables for a plan that binds the plug-in.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/pgxp_switches.h"
#include "mods/builtin/builtin_features.h"
#include "mods/hooks/plugin_links.h"
#include "mods/package/mod_registry.h"
#include "mods/plugin/feature_options.h"

namespace {

// A switch counts as on only when its text is exactly "true".
bool option_on(const char* package, const char* feature, const char* option) {
  char text[16];
  return mod_feature_option(package, feature, option, text, sizeof text) && std::strcmp(text, "true") == 0;
}

// A whole, positive base-10 number; anything else gives the default.
uint32_t option_number(const char* package, const char* feature, const char* option, uint32_t fallback) {
  char text[32];
  if (!mod_feature_option(package, feature, option, text, sizeof text)) return fallback;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || v <= 0 || v > 0xFFFFFFFFL) return fallback;
  return static_cast<uint32_t>(v);
}

}  // namespace

void feature_fast_loading_apply() {
  const char* pkg = "psx.enhancement.fast-loading";
  const char* feature = "fast-loading";
  if (option_on(pkg, feature, "uncapped"))
    mod_host_set_load_acceleration(0, 0);
  else
    mod_host_set_load_acceleration(option_number(pkg, feature, "multiplier", 4), 0);
}

void feature_cd_speed_apply() {
  const char* pkg = "psx.enhancement.cd-speed";
  const char* feature = "cd-speed";
  if (option_on(pkg, feature, "instant"))
    mod_host_set_disc_speed(0, option_number(pkg, feature, "instant_budget", 32));
  else
    mod_host_set_disc_speed(option_number(pkg, feature, "multiplier", 4), 0);
}

void feature_pgxp_apply() {
  const char* pkg = "psx.enhancement.pgxp";
  const char* feature = "pgxp";
  pgxp_set_mod_policy(1, option_on(pkg, feature, "cpu_mode") ? 1 : 0, option_on(pkg, feature, "culling") ? 1 : 0);
}

void feature_bezel_apply() {
  char path[1024];
  if (mod_feature_resource("artwork", path, sizeof path)) {
    mod_host_set_bezel_artwork(path);
    return;
  }
  std::printf("quillrune: bezel artwork enabled with no image selected\n");
  std::fflush(stdout);
}

void feature_hd_textures_apply() {
  char text[16];
  const bool replacements = !mod_current_feature_option("replacements", text, sizeof text) ||
                            std::strcmp(text, "true") == 0;
  const bool dump = mod_current_feature_option("dump", text, sizeof text) && std::strcmp(text, "true") == 0;
  mod_hd_textures_activate("pack", replacements, dump);
}

namespace {

bool mod_register_builtins_loading() {
  const bool a = mod_register_feature_handler("psx.fast-loading", feature_fast_loading_apply);
  const bool b = mod_register_feature_handler("psx.cd-speed", feature_cd_speed_apply);
  return a && b;
}
bool mod_register_builtin_pgxp() {
  return mod_register_feature_handler("psx.pgxp", feature_pgxp_apply);
}
bool mod_register_builtin_bezel() {
  return mod_register_feature_handler("psx.bezel", feature_bezel_apply);
}
bool mod_register_builtin_hd_textures() {
  return mod_register_feature_handler("psx.hd-textures", feature_hd_textures_apply);
}

const bool g_loading = mod_register_builtins_loading();
const bool g_pgxp = mod_register_builtin_pgxp();
const bool g_bezel = mod_register_builtin_bezel();
const bool g_hd_textures = mod_register_builtin_hd_textures();

}  // namespace
