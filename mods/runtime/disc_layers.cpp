// The last step of every resolution: prove the stock bytes under each disc
// overlay, build or reuse the derived disc, save the selection and commit the
// plan with the sector indexes the disc layer serves from.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "core/checksum.h"
#include "devices/disc_image.h"
#include "mods/file_sha256.h"
#include "mods/netplay/mod_netplay.h"
#include "mods/plugin/mod_hooks.h"
#include "mods/runtime/image_util.h"
#include "mods/runtime/mod_state.h"
#include "mods/runtime/span_scope.h"
#include "platform/child_process.h"
#include "platform/user_file.h"

namespace fs = std::filesystem;
using QuillruneV4::ModPatchTarget;
using QuillruneV4::ModPlan;
using QuillruneV4::ModPlanDerivedDisc;
using QuillruneV4::ModPlanOverlay;

namespace {

constexpr uint32_t kRaw = static_cast<uint32_t>(ModPatchTarget::disc_raw);
constexpr uint32_t kUser = static_cast<uint32_t>(ModPatchTarget::disc_user);

// The result is false whatever the message, so a caller can leave its reason in last_error and
// return in one statement.
bool fail(const std::string& message) {
  mod_state().last_error = message;
  return false;
}

// The patch and the decoder's output are plain files: hashed as such, never
// opened as disc images whatever their names.
bool file_digest_is(const fs::path& path, const std::string& expected) {
  uint8_t digest[32];
  return file_sha256(path, digest) == 0 && mod_digest_hex(digest) == expected;
}

// The SHA-256 of the stock bytes an overlay replaces, read from the stock
// image one sector (or 2048-byte piece) at a time.
bool stock_range_digest(const ModPlanOverlay& o, std::string& digest) {
  const ModRuntimeState& s = mod_state();
  const fs::path image = s.image_path;
  Sha256Ctx ctx;
  sha256_init(&ctx);
  uint64_t pos = o.offset;
  uint64_t left = o.payload.size();
  std::unique_ptr<uint8_t[]> buf(new uint8_t[2352]);
  if (mod_lower_extension(image) == ".chd") {
    ModOwnedImage disc;
    if (!disc_image_open(&disc.image, image.string())) return fail("cannot open stock CHD range: " + image.string());
    const uint32_t size = o.target == kRaw ? 2352 : 2048;
    const uint32_t leadout = disc_leadout_lba(&disc.image);
    while (left > 0) {
      // A user offset of 5000 is sector 2, byte 904, so the first piece is the 1144 bytes left in
      // that sector and later pieces start at byte 0.
      const uint64_t lba = pos / size;
      const uint32_t start = static_cast<uint32_t>(pos % size);
      if (lba >= leadout) return fail("overlay expected range exceeds stock CHD");
      const bool ok = o.target == kRaw ? disc_read_raw_sector(&disc.image, uint32_t(lba), buf.get())
                                       : disc_read_sector(&disc.image, uint32_t(lba), buf.get());
      if (!ok) return fail("cannot decode stock CHD overlay range");
      const uint64_t n = std::min<uint64_t>(size - start, left);
      sha256_update(&ctx, buf.get() + start, n);
      pos += n;
      left -= n;
    }
  } else {
    const fs::path data = mod_read_cue();
    // mod_read_cue has already put its reason in last_error, so nothing is added here.
    if (data.empty()) return false;
    std::ifstream in(data, std::ios::binary);
    if (!in) return fail("cannot open stock image range: " + data.string());
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (end < 0) return fail("cannot size stock image: " + data.string());
    const uint64_t file_size = static_cast<uint64_t>(end);
    bool raw_image = false;
    // Only a user overlay needs the sector layout; raw offsets are file offsets already.
    if (o.target == kUser && !disc_cue_open(image.string(), &raw_image))
      return fail("cannot determine stock image sector geometry: " + image.string());
    while (left > 0) {
      uint64_t piece, at;
      if (o.target == kUser && raw_image) {
        const uint64_t in_sector = pos % 2048;
        piece = std::min<uint64_t>(2048 - in_sector, left);
        // A raw file keeps 24 bytes of sync, header and subheader before each sector's 2048 user
        // bytes. User offset 5000 therefore lies at 2 * 2352 + 24 + 904 = 5632. The piece above
        // ends at the sector's edge because the next user byte is not adjacent in the file.
        at = (pos / 2048) * 2352 + 24 + in_sector;
      } else {
        piece = std::min<uint64_t>(2048, left);
        at = pos;
      }
      // The first test keeps file_size - at from wrapping.
      if (at > file_size || piece > file_size - at) return fail("overlay expected range exceeds stock image");
      in.clear();
      in.seekg(static_cast<std::streamoff>(at));
      in.read(reinterpret_cast<char*>(buf.get()), static_cast<std::streamsize>(piece));
      if (!in || static_cast<uint64_t>(in.gcount()) != piece) return fail("cannot read stock image overlay range");
      sha256_update(&ctx, buf.get(), piece);
      pos += piece;
      left -= piece;
    }
  }
  uint8_t out[32];
  sha256_final(&ctx, out);
  digest = mod_digest_hex(out);
  return true;
}

// True only for an exact size. A negative size is refused before the cast would turn it into a
// huge number.
bool regular_file_of_size(const fs::path& p, int64_t size) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  const uintmax_t n = fs::file_size(p, ec);
  return !ec && size >= 0 && n == static_cast<uintmax_t>(size);
}

// Builds (or finds in the cache) the derived disc of recipe d.
bool derived_disc(const ModPlanDerivedDisc& d, const std::string& plan_id, fs::path& out) {
  ModRuntimeState& s = mod_state();
  if (!file_digest_is(d.patch_path, d.patch_sha256)) return fail(d.package_id + ": derived-disc patch checksum failed");
  const fs::path cache = s.manager.root / "cache";
  const fs::path file = cache / (plan_id + ".bin");
  // A cached file is matched by its size; the digest is checked further down, before a newly
  // decoded file takes this name.
  if (regular_file_of_size(file, d.output_size)) {
    out = file;
    return true;
  }
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) return fail("cannot create derived-disc cache: " + ec.message());
  // A start that was killed while decoding left its temporary: removed here
  // once its process is gone.
  for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const size_t at = name.rfind(".bin.tmp");
    // Keeps the name up to and including .bin: abc.bin.tmp123 becomes abc.bin, the base whose
    // temporaries are to be cleared.
    if (at != std::string::npos) user_file_remove_stale_pid_temps(cache / name.substr(0, at + 4));
  }
  // Errors of the clean-up scan are dropped; they must not stop the build.
  ec.clear();
  const fs::path decoder = mod_xdelta3_path(s.manager.root);
  if (!fs::is_regular_file(decoder, ec))
    return fail("this mod needs the trusted xdelta3 decoder, but it is missing: " + decoder.string());
  const fs::path source = mod_read_cue();
  if (source.empty()) return false;
  // The process id keeps two runs that build the same plan from writing one temporary. Being in
  // the cache folder itself, it can be renamed into place without a copy.
  const fs::path temp = cache / (plan_id + ".bin.tmp" + std::to_string(::getpid()));
  fs::remove(temp, ec);
  std::printf("quillrune: building derived disc for %s...\n", d.package_id.c_str());
  std::fflush(stdout);
  // Removes the temporary on each failure after decoding began. An empty message keeps the reason
  // mod_run_xdelta3 has already stored.
  auto drop = [&](const std::string& message) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return message.empty() ? false : fail(message);
  };
  if (d.output_size <= 0) return fail(d.package_id + ": derived disc declares no output size");
  if (!mod_run_xdelta3(decoder, source, d.patch_path, temp, static_cast<uint64_t>(d.output_size))) return drop("");
  if (!regular_file_of_size(temp, d.output_size)) return drop(d.package_id + ": derived disc has the wrong output size");
  if (!file_digest_is(temp, d.output_sha256)) return drop(d.package_id + ": derived disc checksum failed");
  // The rename comes after both checks, so an unfinished decode never bears the cache name. If it
  // fails, the old file is removed and the rename tried once more.
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    fs::remove(file, ec);
    if (::rename(temp.c_str(), file.c_str()) != 0) {
      // The error text is taken before drop removes the temporary, which could change errno.
      const std::string why = std::strerror(errno);
      return drop("cannot publish derived-disc cache: " + why);
    }
  }
  std::printf("quillrune: cached derived disc %s\n", file.string().c_str());
  out = file;
  return true;
}

// True when state.toml already holds the selection a save would write (no
// file holds what an empty selection does). The file is compared by what it
// selects, not by its text: a file the player annotated with comments or laid
// out by hand, that selects the same, is left as it is. Runs that share a
// mods folder then never race on it either.
bool selection_already_saved(const QuillruneV4::ModPackageManager& m) {
  const std::string text = m.modpkg_state_text();
  const fs::path path = m.root / "state.toml";
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return text == QuillruneV4::ModPackageManager().modpkg_state_text();
  // Loading into a copy leaves the live selection alone. A file that does not load counts as
  // different, so the caller saves over it.
  QuillruneV4::ModPackageManager held = m;
  if (!held.modpkg_load_state(nullptr)) return false;
  return held.modpkg_state_text() == text;
}

// Lists, for each sector, the plan entries that concern it, so that a sector read need not scan
// the whole plan. The lists hold positions in s.plan's vectors and must be rebuilt whenever the
// plan is replaced. Positions go in ascending, so where entries overlap the later one is applied
// last.
void index_plan(ModRuntimeState& s) {
  s.raw_write_index.clear();
  s.user_write_index.clear();
  s.raw_overlay_index.clear();
  s.user_overlay_index.clear();
  for (uint64_t i = 0; i < s.plan.writes.size(); ++i) {
    const QuillruneV4::ModPlanWrite& w = s.plan.writes[i];
    // A write is listed only under the sector in which it starts: raw address 5000 goes under
    // sector 2.
    if (w.target == kRaw) s.raw_write_index[uint32_t(w.address / 2352)].push_back(i);
    if (w.target == kUser) s.user_write_index[uint32_t(w.address / 2048)].push_back(i);
  }
  for (uint64_t i = 0; i < s.plan.overlays.size(); ++i) {
    const ModPlanOverlay& o = s.plan.overlays[i];
    // With no payload, the last byte worked out below would fall before the first, or wrap at
    // offset 0.
    if (o.payload.empty()) continue;
    const uint64_t size = o.target == kRaw ? 2352 : 2048;
    ModSectorIndex& index = o.target == kRaw ? s.raw_overlay_index : s.user_overlay_index;
    // An overlay is listed under each sector it touches. A user overlay of 3000 bytes at offset
    // 5000 ends at byte 7999, so it goes under sectors 2 and 3.
    const uint64_t first = o.offset / size, last = (o.offset + o.payload.size() - 1) / size;
    for (uint64_t sector = first; sector <= last; ++sector) index[uint32_t(sector)].push_back(i);
  }
}

}  // namespace

// The environment variable wins when set and not empty; otherwise the decoder is expected beside
// the mods folder.
fs::path mod_xdelta3_path(const fs::path& mods_root) {
  const char* named = std::getenv("QUILLRUNE_XDELTA3");
  if (named && *named) return named;
  return mods_root.parent_path() / "xdelta3";
}

// Turns the configured image into the file that holds its data. Anything but a .cue is returned as
// it is; for a .cue the first usable FILE line decides. An empty path means failure, with the
// reason in last_error.
fs::path mod_read_cue() {
  ModRuntimeState& s = mod_state();
  const fs::path image = s.image_path;
  if (mod_lower_extension(image) != ".cue") return image;
  std::ifstream in(image);
  if (!in) {
    s.last_error = "cannot open disc CUE: " + image.string();
    return {};
  }
  std::string line;
  while (std::getline(in, line)) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line.size() - i < 4) continue;
    std::string word = line.substr(i, 4);
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The word was upper-cased, so file and File match too. A line with nothing after the word is
    // passed over.
    if (word != "FILE" || line.size() - i <= 4) continue;
    i = line.find_first_not_of(" \t", i + 4);
    if (i == std::string::npos) continue;
    std::string name;
    // Quotes let a name hold spaces: FILE "My Disc.bin" BINARY gives My Disc.bin. An unquoted name
    // ends at the first blank or carriage return, and a missing closing quote skips the line.
    if (line[i] == '"') {
      const size_t close = line.find('"', i + 1);
      if (close == std::string::npos) continue;
      name = line.substr(i + 1, close - i - 1);
    } else {
      const size_t end = line.find_first_of(" \t\r", i);
      name = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
    }
    // A relative name is taken from the CUE's own folder; an absolute one replaces that folder.
    return image.parent_path() / name;
  }
  s.last_error = "disc CUE has no source file: " + image.string();
  return {};
}

bool mod_run_xdelta3(const fs::path& decoder, const fs::path& source, const fs::path& patch, const fs::path& output,
                     uint64_t max_output) {
  // An argument vector for the decoder named by its full path: no shell
  // reads the file names and no search path picks the program.
  const std::string args[] = {decoder.string(), "-f", "-n", "-d", "-s", source.string(), patch.string(), output.string()};
  // Eight arguments and the closing null. The pointers lead into args, which must live until the
  // child has been spawned.
  const char* argv[9];
  for (int i = 0; i < 8; ++i) argv[i] = args[i].c_str();
  argv[8] = nullptr;
  // The decoder gets no descriptor of ours: its standard streams are the null
  // device and every other descriptor is closed.
  ChildStreams streams;
  streams.die_with_parent = true;
  // The declared size becomes the child's file-size limit, so a patch that expands further is cut
  // off instead of filling the disk.
  streams.max_file_size = max_output;
  const pid_t pid = child_spawn(argv, streams);
  // A negative result is taken as a negated errno value.
  if (pid <= 0) return fail("cannot start trusted xdelta3 decoder (" + std::string(std::strerror(-pid)) + ")");
  // A decoder ended by a signal counts as failed with code 1.
  int signal = 0;
  const int waited = child_wait(pid, &signal);
  // Tested before the exit code, so that an oversized output gets its own message and not the
  // general one.
  if (signal == SIGXFSZ)
    return fail("derived disc output passes its declared size of " + std::to_string(max_output) +
                " bytes; the decoder was stopped");
  const int code = waited < 0 ? 1 : waited;
  if (code != 0) return fail("trusted xdelta3 decoder failed with exit code " + std::to_string(code));
  return true;
}

// Runs the checks in order and commits only after the last of them: until s.plan is assigned, a
// failure leaves the earlier plan in force. Each failure returns through failed(), which copies
// last_error to the caller's string if there is one.
bool mod_build_disc_layers(ModPlan&& plan, bool persist, bool netplay_checks, std::string* error) {
  ModRuntimeState& s = mod_state();
  auto failed = [&]() {
    if (error) *error = s.last_error;
    return false;
  };
  // A copy, because plan is still needed for the commit. It is kept even when the plan turns out
  // not to be ok.
  s.resolved_plan = plan;
  for (const QuillruneV4::ModPlanActivation& a : plan.activations)
    std::printf("quillrune: mod feature %s/%s activated implicitly (required by %s/%s)\n", a.package_id.c_str(),
                a.feature_id.c_str(), a.required_by_package_id.c_str(), a.required_by_feature_id.c_str());
  if (!plan.ok) {
    std::string joined;
    for (size_t i = 0; i < plan.errors.size(); ++i) joined += (i ? "\n" : "") + plan.errors[i];
    s.last_error = joined;
    return failed();
  }
  if (netplay_checks) {
    for (const QuillruneV4::ModPlanResource& r : plan.resources)
      if (!r.donor || r.sha256.size() != 64) {
        // 64 is the length of a SHA-256 in hex; a shorter or missing digest cannot vouch for the
        // resource.
        s.last_error = r.package_id + "/" + r.feature_id +
                       ": netplay requires a verified size and SHA-256 for resource " + r.resource_id;
        return failed();
      }
    if (!mod_compare_peer_plan(&s.last_error)) return failed();
  }
  {
    ModSpanScope span(kStageOverlayVerify);
    for (const ModPlanOverlay& o : plan.overlays) {
      // Without an expected digest there is nothing to compare, so the stock bytes are not read.
      if (o.expected_sha256.empty()) continue;
      std::string digest;
      if (!stock_range_digest(o, digest)) return failed();
      if (digest != o.expected_sha256) {
        s.last_error = o.package_id + "/" + o.feature_id + ": stock overlay range checksum failed";
        return failed();
      }
    }
    span.succeed();
  }
  fs::path derived;
  {
    ModSpanScope span(kStageDerivedDisc);
    // Only the first recipe is built; with none, derived stays empty and so does the committed
    // path.
    if (!plan.derived_discs.empty() && !derived_disc(plan.derived_discs.front(), plan.plan_id, derived))
      return failed();
    span.succeed();
  }
  if (persist) {
    ModSpanScope span(kStageSaveState);
    // Saved after the checks and before the commit: a plan that fails a check never reaches
    // state.toml, and a failed save stops the commit.
    if (!selection_already_saved(s.manager) && !s.manager.modpkg_save_state(&s.last_error)) return failed();
    span.succeed();
  }
  // Emptied so that the disc service stops serving sectors and tracks added under the earlier
  // plan.
  s.appended_ranges.clear();
  s.extra_tracks.clear();
  s.stock_lead_out = 0;
  // The hook records point into the plan they were built from.
  mod_clear_hook_tables();
  // Leaves plan empty-handed, so later steps must use s.plan. The sector indexes still hold the
  // old plan's positions until index_plan runs just below.
  s.plan = std::move(plan);
  {
    ModSpanScope span(kStageBuildDiscIndex);
    index_plan(s);
    span.succeed();
  }
  s.derived_disc_path = derived;
  s.ram_applied = s.ram_rejected = false;
  mod_ram_arm_update();
  s.last_error.clear();
  return true;
}
