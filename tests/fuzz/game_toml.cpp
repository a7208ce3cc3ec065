// fuzz-sources: config/game_config.cpp config/cfg_readers.cpp config/cfg_runtime_tables.cpp config/cfg_video.cpp
// fuzz-sources: config/cfg_hash.cpp core/psxexe.cpp config/widescreen_config.cpp platform/user_file.cpp
// game.toml ships beside the game but can be edited by anyone: any byte string
// must load or be refused with the loader's error or the TOML library's own,
// and a loaded record must keep the invariants its tables promise.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/game_config.h"
#include "tests/fuzz/fuzz_scratch.h"

namespace {

const std::filesystem::path& scratch_file() {
  // The folder is made on the first call, and every input then overwrites the same file in it.
  static const std::filesystem::path path = fuzzing::scratch_dir("game-toml") / "game.toml";
  return path;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_record(const GameConfig& c) {
  check(c.config_path.is_absolute() && c.exe_path.is_absolute());
  check(c.local_viewport.empty() || c.local_viewport == "vertical_split");
  // Written as an implication: an aspect may be set only when a viewport is set. The width sites
  // below depend on the projection renderer in the same way.
  check(c.local_viewport_aspect.empty() || !c.local_viewport.empty());
  check(c.local_viewport_width_sites.size() <= 16);
  check(c.local_viewport_width_sites.empty() || c.local_viewport_renderer == "projection");
  check(c.discovery == "whole-image" || c.discovery == "reachable");
  for (const RecompilerPatch& p : c.patches) check(!p.id.empty() && (p.address & 3) == 0);
  // The mask demands word alignment and clears bits 23 to 28, leaving an offset below 8 MB under
  // the segment bits. So 0x80010004 passes, 0x80010002 fails on alignment and 0x1F800000 fails on
  // the high bits.
  for (uint32_t s : c.mod_instruction_sites) check(s <= 0xBFFFFFFFu && (s & 0x1F800003u) == 0);
  check(c.guest_cycle_scale >= 1 && c.guest_cycle_scale <= 64);
  check(c.guest_cycle_scale_gate.size() <= 8);
  check(c.warm_cd_routes.size() <= 17);
  for (const WarmCdRouteConfig& r : c.warm_cd_routes) check(!r.lbas.empty() && r.lbas.size() <= 64);
  check(c.supersample >= 1000 && c.supersample <= 4000);
  check(c.audio_buffer_ms >= 30 && c.audio_buffer_ms <= 500);
  // NaN is the one value unequal to itself, so the last term admits it where the range test would
  // not.
  check((c.scanline_strength >= 0.0 && c.scanline_strength <= 1.0) || c.scanline_strength != c.scanline_strength);
  check(c.texture_filtering == kTextureFilterNearest || c.texture_filtering == kTextureFilterBilinear ||
        c.texture_filtering == kTextureFilterXbr);
  check(c.aspect_ratio_w >= 1 && c.aspect_ratio_w <= 99 && c.aspect_ratio_h >= 1 && c.aspect_ratio_h <= 99);
  (void)cfg_game_config_hash(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path& path = scratch_file();
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    // Without a file there is nothing to load, so the input is skipped and not counted as a
    // failure.
    return 0;
  }
  try {
    // The exceptions caught below count as a proper refusal; any other type escapes and ends the
    // run. A failed check traps instead of throwing, so these handlers cannot hide it.
    check_record(cfg_load_game_toml(path));
  } catch (const ConfigError&) {
  } catch (const toml::exception&) {
  } catch (const std::out_of_range&) {
  }
  // A plain substring search, so the name inside a comment or string also triggers the read. It
  // stands outside the try block: here an exception is a failure, even for a file the loader has
  // just refused.
  if (std::string_view(reinterpret_cast<const char*>(data), size).find("fov_scale") != std::string_view::npos) {
    const double fov = gte_read_fov_scale(path);
    // A NaN fails this check too, since its comparisons are false.
    check(fov > 0.0 && fov <= 8.0);
  }
  return 0;
}
