// The mod runtime's record, boot activation and start-up resolution.
#include "mods/runtime/mod_state.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>

#include "core/checksum.h"
#include "devices/disc_access.h"
#include "devices/disc_image.h"
#include "mods/file_sha256.h"
#include "devices/hooks/mod_counters.h"
#include "mods/mod_startup.h"
#include "mods/netplay/title_profile.h"
#include "mods/plugin/mod_hooks.h"
#include "mods/runtime/image_util.h"
#include "mods/runtime/span_scope.h"
#include "platform/user_file.h"

namespace fs = std::filesystem;
using QuillruneV4::ModPackage;
using QuillruneV4::ModPackageManager;
using QuillruneV4::ModPlan;

namespace {

// Built on the first call rather than at program start, so no static initialiser elsewhere can
// find it unbuilt. mod_plan_id() hands out a reference to this same string, so a reference kept
// across mod_set_plan_id() reads the new id.
std::string& plan_id_text() {
  static std::string text;
  return text;
}

bool g_netplay_negotiation = false;

// Keeps ASCII letters, digits, '-' and '_' and turns every other byte into '_', so the id is one
// folder name with no separators: "AB/12.3" becomes "AB_12_3".
std::string texture_pack_name(const std::string& game_id) {
  if (game_id.empty()) return "game";
  std::string name = game_id;
  // The cast matters: std::isalnum is undefined for a negative char.
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  return name;
}

// A package without targets matches no game, while "*" matches even an empty game id.
bool targets_game(const ModPackage& p, const std::string& game_id) {
  for (const QuillruneV4::ModTarget& t : p.targets)
    if (t.game_id == game_id || t.game_id == "*") return true;
  return false;
}

// HD-texture features get a texture-pack folder of their own under the mods
// root unless the player chose one.
void prepare_texture_pack_folders(ModRuntimeState& s) {
  const std::string name = texture_pack_name(s.game_id);
  // The ids are copied out first, so the main loop can change selections through the manager
  // without walking its catalog at the same time.
  std::vector<std::string> ids;
  for (const auto& [id, versions] : s.manager.catalog) ids.push_back(id);
  for (const std::string& id : ids) {
    const ModPackage* p = s.manager.modpkg_selection_of(id);
    if (!p || !targets_game(*p, s.game_id)) continue;
    const ModPackage package = *p;  // the selection edits below must not move what we walk
    for (const QuillruneV4::ModPluginDecl& decl : package.plugins) {
      if (decl.id != "psx.hd-textures") continue;
      if (!s.manager.modpkg_resource_path(id, decl.feature, "pack").empty()) continue;
      // The plug-in declaration alone is not enough: the package must also declare a "pack"
      // resource for the same feature in a folder format, or there is nothing to point at the
      // folder.
      bool has_pack = false;
      for (const QuillruneV4::ModResource& r : package.resources)
        has_pack = has_pack || (r.feature == decl.feature && r.id == "pack" &&
                                (r.format == "folder" || r.format == "directory"));
      if (!has_pack) continue;
      std::error_code ec;
      // Made absolute so that the stored path does not depend on the working directory.
      const fs::path root = fs::absolute(s.manager.root, ec);
      if (ec) {
        std::fprintf(stderr, "quillrune: texture pack folder: %s\n", ec.message().c_str());
        continue;
      }
      const fs::path folder = root / "texture-packs" / name;
      // create_directories returns false both for a folder that already exists and for a failure.
      // Only the error code tells them apart, so both are tested.
      if (!fs::create_directories(folder / "replacements", ec) && ec) {
        std::fprintf(stderr, "quillrune: texture pack folder: %s\n", ec.message().c_str());
        continue;
      }
      if (!fs::create_directories(folder / "dumps", ec) && ec) {
        std::fprintf(stderr, "quillrune: texture pack folder: %s\n", ec.message().c_str());
        continue;
      }
      std::string message;
      if (!s.manager.modpkg_set_feature_resource(id, decl.feature, "pack", folder, &message))
        std::fprintf(stderr, "quillrune: texture pack folder: %s\n", message.c_str());
    }
  }
}

// Copies last_error out for callers that passed a string and returns false, so it must run after
// last_error has been filled in.
bool fail_with(ModRuntimeState& s, std::string* error) {
  if (error) *error = s.last_error;
  return false;
}

}  // namespace

std::optional<ModPackageManager>& netplay_saved_manager() {
  static std::optional<ModPackageManager> saved;
  return saved;
}

ModRuntimeState& mod_state() {
  static ModRuntimeState state;
  return state;
}

QuillruneV4::ModPackageManager& mod_selection_store() {
  return mod_state().manager;
}

void mod_set_plan_id(const std::string& id) {
  plan_id_text() = id;
}
const std::string& mod_plan_id() {
  return plan_id_text();
}
void mod_netplay_negotiation_set(int32_t on) {
  g_netplay_negotiation = on != 0;
}
bool mod_netplay_negotiation() {
  return g_netplay_negotiation;
}

// The digest is cleared before anything can fail, so a false return leaves it empty and never
// holding an earlier image's value.
bool mod_image_fingerprint(const fs::path& image, std::string& digest, std::string* error) {
  digest.clear();
  if (image.empty()) return true;
  auto fail = [&](const std::string& message) {
    if (error) *error = message;
    return false;
  };
  const DiscSelection sel = disc_select_image(image);
  uint8_t out[32];
  // A CHD is a compressed container, so its decoded sectors are hashed instead of the file, which
  // keeps the compression settings out of the digest. Sectors 0 up to but not including the
  // lead-out go in at 2352 bytes each: a lead-out of 300000 hashes 705,600,000 bytes.
  if (mod_lower_extension(sel.mount_path) == ".chd") {
    ModOwnedImage disc;
    if (!disc_image_open(&disc.image, sel.mount_path.string()))
      return fail("cannot decode image fingerprint: " + sel.mount_path.string());
    Sha256Ctx ctx;
    sha256_init(&ctx);
    std::unique_ptr<uint8_t[]> sector(new uint8_t[2352]);
    const uint32_t leadout = disc_leadout_lba(&disc.image);
    for (uint32_t lba = 0; lba < leadout; ++lba) {
      if (!disc_read_raw_sector(&disc.image, lba, sector.get()))
        return fail("cannot finish decoding image fingerprint: " + sel.mount_path.string());
      sha256_update(&ctx, sector.get(), 2352);
    }
    sha256_final(&ctx, out);
  } else {
    const int r = file_sha256(sel.data_path, out);
    if (r == 1) return fail("cannot fingerprint image: " + sel.data_path.string());
    if (r != 0) return fail("cannot finish fingerprinting image: " + sel.data_path.string());
  }
  digest = mod_digest_hex(out);
  return true;
}

// The flags, fingerprints and image path are left alone; a caller that starts over, as
// mod_boot_activate does, resets those itself.
void mod_state_drop_plan(ModRuntimeState& s) {
  mod_clear_hook_tables();
  s.appended_ranges.clear();
  s.extra_tracks.clear();
  s.stock_lead_out = 0;
  s.plan = ModPlan{};
  s.resolved_plan = ModPlan{};
  s.raw_write_index.clear();
  s.user_write_index.clear();
  s.raw_overlay_index.clear();
  s.user_overlay_index.clear();
  s.derived_disc_path.clear();
}

// Everything from an earlier boot is cleared before the first step that can fail. An error return
// therefore leaves activated false, and mod_startup_resolve and the RAM hook then do nothing.
bool mod_boot_activate(const fs::path& mods_root, const std::string& game_id, uint32_t entry_pc, const fs::path& exe,
                       std::string* error) {
  title_profile_session_set(false);
  title_profile_set_digest("");
  ModRuntimeState& s = mod_state();
  netplay_saved_manager().reset();
  mod_set_plan_id("");
  s.manager.modpkg_set_root({});
  mod_state_drop_plan(s);
  s.game_id.clear();
  s.last_error.clear();
  s.exe_sha256.clear();
  s.disc_sha256.clear();
  s.image_path.clear();
  s.trigger_pc = 0;
  s.activated = s.ram_applied = s.ram_rejected = s.disc_layer_enabled = s.disc_plan_rejected = false;
  // The hook tests a cached flag, not the record, so it has to be disarmed here as well as after
  // the flags change below.
  mod_ram_arm_update();

  s.manager.modpkg_set_root(mods_root);
  s.game_id = game_id;
  // Drops the segment bits, so 0x80010000 and 0xA0010000 both become 0x00010000. modplan_apply_ram
  // masks the program counter the same way before comparing.
  s.trigger_pc = entry_pc & 0x1FFFFFFFu;
  if (!s.manager.modpkg_scan(&s.last_error) || !s.manager.modpkg_load_state(&s.last_error))
    return fail_with(s, error);
  for (const std::string& m : s.manager.messages)
    std::fprintf(stderr, "quillrune: mod manifest ignored: %s\n", printable_text(m, true).c_str());
  for (const std::string& id : s.manager.modpkg_uncatalogued_selections())
    std::printf("quillrune: mod selection kept but inactive: %s is not in this build's mod catalog\n", id.c_str());
  // Runs after the saved state is loaded, because it reads the selections and any pack path
  // already set.
  prepare_texture_pack_folders(s);
  // An executable that cannot be hashed does not stop the boot: the digest stays empty and the
  // error is wiped so that it is not reported later.
  if (!mod_image_fingerprint(exe, s.exe_sha256, &s.last_error)) {
    s.exe_sha256.clear();
    s.last_error.clear();
  }
  s.activated = true;
  mod_ram_arm_update();
  return true;
}

// A variable that is set but empty counts as unset. Only HOME gets ".cache" added: /home/user
// gives /home/user/.cache/quillrune/imports.
fs::path mod_imports_folder() {
  const char* local = std::getenv("LOCALAPPDATA");
  fs::path base;
  if (local && *local) {
    base = local;
  } else if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) {
    base = cache;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = fs::path(home) / ".cache";
  } else {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
  }
  return base / "quillrune/imports";
}

bool mod_imports_dir(const fs::path& image, std::string* error) {
  ModSpanScope span(kStagePrepareResources);
  ModRuntimeState& s = mod_state();
  if (!s.activated) return span.succeed();
  if (!s.manager.modpkg_prepare_media(s.game_id, image, mod_imports_folder(), &s.last_error, false))
    return fail_with(s, error);
  return span.succeed();
}

// Each step feeds the next: the disc digest goes into resolve, and the resulting plan into the
// layer build, whose result is returned. Any earlier return closes the commit span as not ok.
bool mod_startup_resolve(const fs::path& image, std::string* error, bool persist) {
  ModSpanScope span(kStageCommit);
  ModRuntimeState& s = mod_state();
  s.mods_inactive = false;
  if (!s.activated) return span.succeed();
  // The digest is kept per path, so resolving the same image again skips the long hash. The path
  // is recorded even when hashing fails, leaving an empty digest for resolve; boot activation
  // clears both.
  if (image != s.image_path) {
    ModSpanScope hash(kStageDiscHash);
    if (!image.empty()) mod_counter_add("startup.disc_hash", 1);
    std::string digest, message;
    if (!hash.succeed(mod_image_fingerprint(image, digest, &message))) digest.clear();
    s.image_path = image;
    s.disc_sha256 = digest;
  }
  if (!mod_imports_dir(image, error)) return false;
  ModPlan plan;
  {
    // The inner block ends this span before the layers are built, so their time is not counted as
    // resolving. A plan that is not ok is still passed on.
    ModSpanScope resolve(kStageResolve);
    plan = s.manager.resolve(s.game_id, s.exe_sha256, s.disc_sha256, false);
    resolve.succeed(plan.ok);
  }
  // Netplay checks are on exactly when the plan is not persisted.
  return span.succeed(mod_build_disc_layers(std::move(plan), persist, !persist, error));
}

bool mod_startup_resolve_persistent(const fs::path& image, std::string* error) {
  return mod_startup_resolve(image, error, true);
}
