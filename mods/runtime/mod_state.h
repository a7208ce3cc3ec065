#pragma once
// The mod runtime's one record: the package manager of the run, the committed
// plan and its sector indexes, the fingerprints it was resolved against and
// the flags that say how far the plan has been put into force. Main thread
// only; reached through mod_state(), which builds it on first use.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "include/psx_runtime.h"
#include "mods/package/mod_package.h"

struct ModDiscRange {
  uint32_t first_lba = 0;
  uint32_t sector_count = 0;
  const uint8_t* payload = nullptr;  // sector_count x 2336 bytes
};

struct ModDiscTrack {
  uint32_t first_lba = 0;
  uint32_t sector_count = 0;
  int32_t source_lba = 0;
  const uint8_t* data = nullptr;  // sector_count raw sectors, or none
};

using ModSectorIndex = std::map<uint32_t, std::vector<uint64_t>>;

struct ModRuntimeState {
  std::vector<ModDiscRange> appended_ranges;
  std::vector<ModDiscTrack> extra_tracks;
  uint32_t stock_lead_out = 0;
  bool plugin_activation_open = false;
  QuillruneV4::ModPackageManager manager{std::filesystem::path{}};
  QuillruneV4::ModPlan plan;
  QuillruneV4::ModPlan resolved_plan;
  ModSectorIndex raw_write_index;
  ModSectorIndex user_write_index;
  ModSectorIndex raw_overlay_index;
  ModSectorIndex user_overlay_index;
  std::string game_id;
  std::string last_error;
  std::string exe_sha256;
  std::string disc_sha256;
  std::filesystem::path image_path;
  std::filesystem::path derived_disc_path;
  uint32_t trigger_pc = 0;
  bool activated = false;
  bool ram_applied = false;
  bool ram_rejected = false;
  bool disc_layer_enabled = false;
  bool disc_plan_rejected = false;
  bool mods_inactive = false;
  const QuillruneV4::ModPluginBinding* hook_binding = nullptr;
  CpuContext* hook_cpu = nullptr;
  uint8_t hook_handled = 0;
};

ModRuntimeState& mod_state();
// Forgets the resolved plan and everything built from it (hook tables, disc
// layers and their indexes, the derived disc); the catalog stays.
void mod_state_drop_plan(ModRuntimeState& s);
// The player's own package manager while a netplay session's selection is in
// force; empty otherwise.
std::optional<QuillruneV4::ModPackageManager>& netplay_saved_manager();

// The plan a netplay session agreed on; empty until one is set.
void mod_set_plan_id(const std::string& id);
const std::string& mod_plan_id();
bool mod_netplay_negotiation();

// A disc image's fingerprint: 64 lower-case hex digits of the SHA-256 of a
// CHD's decoded raw sectors or of any other image's data file. An empty path
// gives an empty digest. On failure the message goes to `error`.
bool mod_image_fingerprint(const std::filesystem::path& image, std::string& digest, std::string* error);

// Verifies, builds and commits a resolved plan (see disc_layers.cpp).
bool mod_build_disc_layers(QuillruneV4::ModPlan&& plan, bool persist, bool netplay_checks, std::string* error);
// The stock data file of the state's image_path; empty with last_error set.
std::filesystem::path mod_read_cue();
// Runs the VCDIFF decoder: decoder -f -n -d -s source patch output. The
// output may not grow past max_output bytes (0: no bound): the decoder is
// stopped by the kernel at the first write beyond. The decoder ends with the
// runtime (its exit, a stop signal or a SIGKILL).
bool mod_run_xdelta3(const std::filesystem::path& decoder, const std::filesystem::path& source,
                     const std::filesystem::path& patch, const std::filesystem::path& output,
                     uint64_t max_output = 0);
// The decoder start-up uses: QUILLRUNE_XDELTA3 when set and not empty, else
// xdelta3 beside the executable (the mods root's parent folder).
std::filesystem::path mod_xdelta3_path(const std::filesystem::path& mods_root);

// Start-up resolution: fingerprints the disc, prepares media, resolves the
// selection and commits the plan. True when nothing is active.
bool mod_startup_resolve(const std::filesystem::path& image, std::string* error, bool persist);
bool mod_startup_resolve_persistent(const std::filesystem::path& image, std::string* error);
bool mod_imports_dir(const std::filesystem::path& image, std::string* error);
// The per-user imports folder: LOCALAPPDATA, else $XDG_CACHE_HOME or
// ~/.cache, the temporary folder last, joined with "quillrune/imports".
std::filesystem::path mod_imports_folder();

// The disc side of the plan on one sector just read (see disc_service.cpp).
void modplan_apply_disc(int32_t lba, bool raw, uint8_t* buf, uint32_t len);
void mod_disc_apply_plan(int32_t lba, bool raw, uint8_t* buf, uint32_t len);
uint32_t mod_disc_sector_count();
uint32_t mod_disc_leadout(uint32_t lba);
int mod_disc_read_sector(uint32_t lba, bool raw, uint8_t* out, uint32_t out_len);
uint32_t mod_disc_track_count();
uint32_t mod_disc_track_start(int32_t index);
int mod_disc_track_read_raw(uint32_t lba, uint8_t* dst, uint32_t dst_len, int32_t* out_lba);

// Recomputes the one flag the function-entry hook tests before anything else:
// set while the committed plan's RAM side waits for the trigger. Called after
// every change of activated, ram_applied or ram_rejected.
void mod_ram_arm_update();

// Writes one guarded write into guest RAM.
void modplan_write_guarded(const QuillruneV4::ModPlanWrite& write);
QuillruneV4::ModPackageManager& mod_selection_store();
