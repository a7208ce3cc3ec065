/*
 * Finds a BIOS file, proves by size and CRC-32 that a registered backend was built from it,
 * activates that backend and loads the image. startup_select_bios drives the rest: it takes a path
 * from the options, from bios.cfg or from a file dialog, has bios_path_resolve locate it, and lets
 * bios_identity_check accept it, build a backend for it or refuse it. The bundled BIOS, when it is
 * preferred, takes over from a missing or refused file. g_exe_dir_text must be set before the
 * check or the list of accepted images is used, since both look for the toolchain through it.
 */
#include "app/bios_select.h"

#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "app/cli.h"
#include "app/disc_select.h"
#include "app/frame_hook.h"
#include "app/startup.h"
#include "config/bios_profile.h"
#include "core/bus.h"
#include "core/cycles.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "core/hooks/diagnostics.h"
#include "gpu/gpu.h"
#include "mods/mod_startup.h"
#include "platform/host_paths.h"
#include "platform/user_file.h"
#include "state/netplay.h"

namespace fs = std::filesystem;

// Filled at the start of startup_select_bios. While it is empty no toolchain is looked for, so
// only images with a registered backend are accepted or listed.
std::string g_exe_dir_text;

namespace {
// 16 MiB also keeps the length far inside the 32 bits to which it is narrowed for the CRC and the
// profile lookup.
constexpr uint64_t kBiosFileMaxBytes = 16ull << 20;
}  // namespace

// Tries the path as given, then a looser match, then the folders above the executable. The result
// may name a file that does not exist, so callers test it; an empty setting gives an empty path.
fs::path bios_path_resolve(const std::string& configured, const char* argv0) {
  if (configured.empty()) return {};
  const fs::path p(configured);
  // An existing file wins at once; for a relative path that means relative to the working
  // directory. It is made absolute so that a later change of directory does not matter.
  if (host_path_exists(p)) return host_path_absolute(p);
  const fs::path found = bios_find_image(p);
  if (found != p && host_path_exists(found)) return host_path_absolute(found);
  // An absolute path is not searched for beside the executable; it comes back unchanged, so that a
  // message can name it.
  if (p.is_absolute()) return p;
  const fs::path exe_dir = host_exe_dir(argv0);
  const fs::path holder = host_find_ancestor_with(exe_dir, configured);
  if (!holder.empty()) return holder / p;
  // Walks from the executable's folder up to the root, trying the looser match in each. From
  // /opt/game/bin it looks in /opt/game/bin, /opt/game, /opt and /. The root is its own parent,
  // which ends the loop.
  for (fs::path dir = host_path_absolute(exe_dir);; dir = dir.parent_path()) {
    const fs::path joined = dir / p;
    const fs::path loose = bios_find_image(joined);
    if (loose != joined && host_path_exists(loose)) return loose;
    if (dir.parent_path() == dir || dir.parent_path().empty()) break;
  }
  const fs::path v4 = host_find_ancestor_with(exe_dir, "quillrune-v4");
  // Here only the folder is known to exist, not the file inside it.
  if (!v4.empty()) return v4 / "quillrune-v4" / p;
  return p;
}

// Null has two meanings, told apart by length: 0 when nothing could be read, otherwise an image
// that no backend was made from. bios_identity_check uses the CRC and length of the second kind to
// look for a model that can be built.
const BiosModule* host_read_file_crc32(const fs::path& path, uint32_t& crc, uint64_t& length) {
  crc = 0;
  length = 0;
  // Real images are 512 KiB or 1 MiB; the bound only keeps a wrong path (a
  // disc image, a link to a device) from being loaded whole.
  const UserFile file = user_file_read(path, kBiosFileMaxBytes);
  if (file.status != UserFileStatus::ok) {
    std::fprintf(stderr, "quillrune: BIOS image not usable: %s\n", file.message.c_str());
    return nullptr;
  }
  if (file.data.empty()) return nullptr;
  length = file.data.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data.data());
  crc = static_cast<uint32_t>(::crc32(0L, bytes, static_cast<uInt>(length)));
  for (int i = 0; i < biosmod_backend_count(); ++i) {
    const BiosModule* m = biosmod_backend_at(i);
    const BiosImageDescriptor* b = m ? m->descriptor : nullptr;
    // Both size and CRC must agree. The order of registration decides between backends that share
    // an image.
    if (b && b->size != 0 && b->size == length && b->crc32 == crc) return m;
  }
  return nullptr;
}

// Names the images a player can supply: first those with a registered backend, then the models the
// toolchain could build. For a linked image of 524288 bytes the size reads "512 KB".
std::string bios_accepted_list_text() {
  std::string text;
  for (int i = 0; i < biosmod_backend_count(); ++i) {
    const BiosModule* m = biosmod_backend_at(i);
    const BiosImageDescriptor* b = m ? m->descriptor : nullptr;
    // The bundled image is left out because the player does not have to provide it.
    if (!b || b->bundled) continue;
    if (!text.empty()) text += ", ";
    text += std::string(b->image_id ? b->image_id : "?") + " (" + std::to_string(b->size / 1024) + " KB)";
  }
  if (!g_exe_dir_text.empty() && biosmod_locate_toolchain(g_exe_dir_text.c_str())) {
    for (const char* model : {"SCPH-1001", "SCPH-5500", "SCPH-5501", "SCPH-5552"}) {
      // A model already named by a registered backend is not listed a second time as one to be
      // built.
      if (text.find(model) != std::string::npos) continue;
      if (!text.empty()) text += ", ";
      text += std::string(model) + " (512 KB, built on first use)";
    }
  }
  return text.empty() ? "(this build ships its own BIOS)" : text;
}

namespace {
constexpr const char* kStockRunsInstead = "\n\nThe bundled BIOS runs instead.";
}  // namespace

// A file passes if a backend matches it, or if its model is known and a backend can be built for
// it now. Success means the backend is active, not merely found; a refusal has already been shown
// to the player in a box, except when activation itself fails.
bool bios_identity_check(const fs::path& path, bool stock_takes_over) {
  const char* after = stock_takes_over ? kStockRunsInstead : "";
  uint32_t crc = 0;
  uint64_t length = 0;
  const BiosModule* backend = host_read_file_crc32(path, crc, length);
  if (backend) return biosmod_activate(backend);
  // Null when CRC and length belong to no known model, in which case there is nothing to build and
  // the mismatch box follows.
  const char* model = biosmod_profile_for(crc, static_cast<uint32_t>(length));
  if (!g_exe_dir_text.empty() && biosmod_locate_toolchain(g_exe_dir_text.c_str()) && model) {
    // The notice comes before the build, since the program may seem to hang for a minute once it
    // has begun.
    if (!biosmod_read_bios(path.string().c_str(), g_exe_dir_text.c_str()))
      host_info_box("Preparing your BIOS",
                    (std::string(model) +
                     " is not part of this build, so it will be compiled from your own image now. This happens once "
                     "and can take a minute; the game starts when it finishes.")
                        .c_str());
    // Cleared first, so the box below shows an empty reason rather than stray bytes if the build
    // leaves no text.
    char error[256] = {};
    const BiosModule* built = biosmod_ensure(path.string().c_str(), g_exe_dir_text.c_str(), 1, error, sizeof error);
    if (built) return biosmod_activate(built);
    host_error_box("BIOS Not Prepared", (std::string("Could not build a backend for this BIOS: ") + error +
                                         "\n\nSee the log beside the executable. Clear the BIOS field to play on the "
                                         "bundled OpenBIOS." + after)
                                            .c_str());
    return false;
  }
  char text[512];
  std::snprintf(text, sizeof text,
                "That BIOS (%llu bytes, CRC32 %08X) is not an image this build was compiled from.\n\nThis build "
                "accepts: %s\n\nThe compiled-in code would execute against mismatched data and crash.",
                static_cast<unsigned long long>(length), crc, bios_accepted_list_text().c_str());
  // The closing sentence is kept whole even where the list filled the box.
  host_error_box("BIOS Mismatch", (std::string(text) + after).c_str());
  return false;
}

std::string mods_mount_private_cache(const std::string& disc) {
  const std::string cache = mod_disc_cache_path();
  if (cache.empty()) return disc;
  std::printf("quillrune: stock disc remains %s; mounting private mod cache %s\n", disc.c_str(), cache.c_str());
  return cache;
}

// False means the start must end, and the reason has then been printed or shown. On success
// run.bios_chosen is set, the disc path may have been replaced by the mod cache, and the image is
// loaded.
bool startup_select_bios(const StartupOptions& opts, StartupRun& run) {
  const BiosModule* stock = biosmod_find_bundled();
  g_exe_dir_text = run.exe_dir.string();
  const bool no_builder = !biosmod_has_builtin() && !biosmod_locate_toolchain(g_exe_dir_text.c_str());
  // Without any backend no file could pass the check, so this ends the start before a path is
  // looked at or a dialog opened.
  if (biosmod_backend_count() == 0) {
    host_error_box("Setup host \xE2\x80\x94 finish Generate & rebuild",
                   "This executable is the first-run setup host (no game/BIOS code linked).\n\nUse Generate & rebuild "
                   "in the launcher. After that succeeds, open this same shortcut again \xE2\x80\x94 it starts the "
                   "game from build-release/ (where bios/, mods/, and settings live).\n\nOr run "
                   "build-release/<game>.exe directly.");
    std::fprintf(stderr, "quillrune: no BIOS selected; exiting.\n");
    return false;
  }
  // True only if a bundled backend exists; the code that later reads stock->descriptor relies on
  // this.
  const bool prefer_stock = run.openbios && stock;
  fs::path candidate;
  const bool chosen_missing = opts.bios_path_chosen && opts.bios_path && *opts.bios_path &&
                              !host_path_exists(bios_path_resolve(opts.bios_path, run.argv0));
  if (chosen_missing)
    // A chosen file that is not there counts as none: say which, and what
    // runs in its place.
    std::fprintf(stderr, "quillrune: BIOS file %s does not exist%s\n", opts.bios_path,
                 prefer_stock ? "; the bundled BIOS runs instead" : "");
  else if (prefer_stock && no_builder && opts.bios_path_chosen && opts.bios_path && *opts.bios_path)
    std::fprintf(stderr,
                 "quillrune: BIOS %s is not used: [runtime] openbios = true (the default) selects the bundled "
                 "BIOS, and this build cannot build a backend for another image\n",
                 opts.bios_path);
  // If the bundled BIOS is preferred and no other can be built, candidate stays empty and the
  // choice falls straight through to the bundled image.
  if (!(prefer_stock && no_builder)) {
    if (opts.bios_path_chosen && opts.bios_path && *opts.bios_path) {
      candidate = bios_path_resolve(opts.bios_path, run.argv0);
    } else {
      // The remembered file is consulted only when none was named for this run. A named file that
      // is missing does not fall back to it.
      const fs::path remembered = cfg_read_remembered_path(run.argv0, "bios.cfg");
      if (host_path_exists(remembered)) candidate = remembered;
    }
  }
  fs::path chosen;
  bool try_stock = false;
  if (!candidate.empty() && host_path_exists(candidate)) {
    // If a file is refused while the bundled BIOS is not preferred, chosen stays empty and the
    // start ends below; the dialog opens only when there was no file to check.
    if (bios_identity_check(candidate, prefer_stock))
      chosen = candidate;
    else if (prefer_stock)
      try_stock = true;
  } else if (prefer_stock) {
    try_stock = true;
  } else {
    const std::string accepted = bios_accepted_list_text();
    const std::string title = g_game_display_name + " \xE2\x80\x94 PlayStation BIOS needed";
    const std::string text =
        g_game_display_name +
        " requires a PlayStation BIOS.\n\nStep 1 of 2 \xE2\x80\x94 PlayStation BIOS\n\nIn the next "
        "window, select your PlayStation BIOS dump. This build requires the exact image it was "
        "compiled from: " +
        accepted +
        ". Usually named SCPH1001.BIN and exactly 512 KB. Dump from your own console or otherwise "
        "legally obtain it.\n\n(This is NOT the game disc \xE2\x80\x94 that is asked for next.)";
    host_info_box(title.c_str(), text.c_str());
    const std::string dialog_title =
        g_game_display_name + " \xE2\x80\x94 Step 1 of 2: select PlayStation BIOS (" + accepted + ")";
    const std::vector<FilePickerFilter> filters = {{"PlayStation BIOS (*.bin)", "*.bin"}, {"All Files (*.*)", "*.*"}};
    std::string picked;
    // A refused file brings the dialog back after its message; cancelling leaves chosen empty.
    // Only an accepted path is written to bios.cfg, so the next start does not ask again.
    while (host_open_file_dialog(dialog_title, filters, picked, "--bios")) {
      if (bios_identity_check(picked)) {
        cfg_write_remembered_path(run.argv0, "bios.cfg", picked);
        chosen = picked;
        break;
      }
    }
  }
  if (try_stock) {
    const fs::path path = bios_path_resolve(g_default_bios_path, run.argv0);
    uint32_t crc = 0;
    uint64_t length = 0;
    // The file must match the bundled backend itself. An image that belongs to another registered
    // backend is not accepted in its place.
    if (host_path_exists(path) && host_read_file_crc32(path, crc, length) == stock && biosmod_activate(stock)) {
      chosen = path;
    } else {
      const std::string text = std::string("This build ships its own BIOS (") +
                               (stock->descriptor->image_id ? stock->descriptor->image_id : "") +
                               "), but the bundled image is missing or does not match.\n\nExpected next to the "
                               "executable:\n" +
                               g_default_bios_path + "\n\nReinstall or rebuild.";
      host_error_box("Bundled BIOS Missing", text.c_str());
    }
  }
  // Catches each path that ended without an image: a cancelled dialog, a refused file, or a
  // bundled image that is missing or damaged.
  if (chosen.empty()) {
    std::fprintf(stderr, "quillrune: no BIOS selected; exiting.\n");
    return false;
  }
  run.bios_chosen = chosen;
  if (!run.disc_path.empty()) run.disc_path = mods_mount_private_cache(run.disc_path.string());
  std::printf("quillrune runtime: loading BIOS from %s%s\n", chosen.string().c_str(), "");
  // Clocks, frame state and dispatch bookkeeping go back to zero before the image is loaded, so
  // the guest starts from a known point.
  timing_reset();
  timing_init_hook();
  host_frame_state_reset();
  netplay_bios_ready();
  g_frame_counter = 0;
  g_current_func = 0;
  g_last_store_pc = 0;
  g_call_unit = 0;
  g_dispatch_depth = 0;
  // The file is read and checked again right before loading, so one that was replaced since it was
  // chosen is refused. No other BIOS takes over at this point.
  if (!bios_identity_check(chosen)) {
    std::fprintf(stderr, "quillrune: BIOS activate failed for %s%s\n", chosen.string().c_str(), "");
    return false;
  }
  load_bios_image(chosen.string().c_str());
  return true;
}
