// Disc additions of plug-in code: appended Mode 2 ranges and the track layout.
#include "mods/plugin/disc_additions.h"

#include <cstring>

#include "mods/runtime/image_util.h"
#include "mods/runtime/mod_state.h"

namespace {

// A raw 2352-byte sector without its 12 sync bytes and 4 header bytes, so 2352 - 16 = 2336.
// Appended ranges are measured in this unit, resource audio tracks in the full kRaw.
constexpr uint32_t kPayload = 2336;
constexpr uint32_t kRaw = 2352;
constexpr uint32_t kRangeEnd = 449850;  // exclusive: MSF 99:59:74 is LBA 449,849
constexpr uint32_t kTrackLimit = 449849;
constexpr size_t kMaxTracks = 98;

// The image the drive reads: the derived disc when the plan built one.
std::filesystem::path base_image(const ModRuntimeState& s) {
  return s.derived_disc_path.empty() ? s.image_path : s.derived_disc_path;
}

}  // namespace

// Looks the name up among the plan's resources, matching package, feature and resource id against
// the binding whose code is running. With no binding set, or before activation, it finds nothing.
// On success the caller gets a pointer to the donor's own buffer rather than a copy.
int mod_binding_resource_bytes(const char* name, const uint8_t** out_data, uint64_t* out_size) {
  // The outputs are cleared before the arguments are checked, so a failed call leaves null and 0
  // in whichever output was given.
  if (out_data) *out_data = nullptr;
  if (out_size) *out_size = 0;
  if (!name || !*name || !out_data || !out_size) return 0;
  const ModRuntimeState& s = mod_state();
  const QuillruneV4::ModPluginBinding* b = s.hook_binding;
  if (!s.plan.ok || !s.activated || !b) return 0;
  for (const QuillruneV4::ModPlanResource& r : s.plan.resources) {
    // A matching record without a donor is passed over and the search goes on.
    if (r.package_id != b->package_id || r.feature_id != b->feature_id || r.resource_id != name || !r.donor) continue;
    *out_data = r.donor->data();
    *out_size = r.donor->size();
    return 1;
  }
  return 0;
}

// Places count sectors of a resource directly behind the disc or behind the previous range. The
// range refers to the resource's bytes in place, so they must outlive it. A refusal changes no
// shared state, because both writes to it come after the last check.
int mod_disc_append_range(const char* name, uint64_t byte_offset, uint32_t count, uint32_t* out_lba) {
  if (out_lba) *out_lba = 0;
  ModRuntimeState& s = mod_state();
  if (!out_lba || count == 0 || !s.plugin_activation_open) return 0;
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;
  if (!mod_binding_resource_bytes(name, &bytes, &size)) return 0;
  // The offset is tested first so that the subtraction cannot wrap, and the product is taken in 64
  // bits. With size 4672 and offset 2336, one sector fits and two (4672 > 2336) are refused.
  if (byte_offset > size || uint64_t{count} * kPayload > size - byte_offset) return 0;
  uint32_t start = 0, lead_out = s.stock_lead_out;
  // Only the first range opens the image to learn the lead-out. Later ones chain on: with a
  // lead-out of 200000 and a first range of 100 sectors, the second starts at 200100, and
  // stock_lead_out stays 200000.
  if (s.appended_ranges.empty()) {
    const std::filesystem::path image = base_image(s);
    if (image.empty()) return 0;
    ModOwnedImage disc;
    if (!disc_image_open(&disc.image, image.string()) || disc_track_count(&disc.image) >= 99) return 0;
    start = lead_out = disc_leadout_lba(&disc.image);
    if (start == 0) return 0;
  } else {
    const ModDiscRange& last = s.appended_ranges.back();
    start = last.first_lba + last.sector_count;
  }
  if (uint64_t{start} + count > kRangeEnd) return 0;
  const uint8_t* payload = bytes + byte_offset;
  for (uint32_t i = 0; i < count; ++i)
    if (std::memcmp(payload + uint64_t{i} * kPayload, payload + uint64_t{i} * kPayload + 4, 4) != 0) return 0;
  s.appended_ranges.push_back(ModDiscRange{start, count, payload});
  s.stock_lead_out = lead_out;
  *out_lba = start;
  return 1;
}

// Packs tracks end to end from sector 150: a first track of 1000 sectors makes the next start at
// 1150. A resource track passes its bytes in data, a stock track passes null and its disc position
// in source_lba.
int mod_disc_append_track(uint32_t count, int32_t source_lba, const uint8_t* data, uint32_t* out_start) {
  if (out_start) *out_start = 0;
  ModRuntimeState& s = mod_state();
  if (count == 0 || !s.plugin_activation_open || s.extra_tracks.size() >= kMaxTracks) return 0;
  const uint32_t start =
      s.extra_tracks.empty() ? 150u : s.extra_tracks.back().first_lba + s.extra_tracks.back().sector_count;
  if (uint64_t{start} + count > kTrackLimit) return 0;
  s.extra_tracks.push_back(ModDiscTrack{start, count, source_lba, data});
  if (out_start) *out_start = start;
  return 1;
}

// Adds all the tracks or none, in the order of specs, filling out_lbas and out_counts by the same
// index.
int mod_disc_add_tracks(const ModDiscTrackSpec* specs, uint32_t count, uint32_t* out_lbas, uint32_t* out_counts) {
  // The count and output pointers must pass before the memsets use them, so a refusal here leaves
  // the outputs untouched, while later ones leave zeros.
  if (count == 0 || count > kMaxTracks || !out_lbas || !out_counts) return 0;
  std::memset(out_lbas, 0, count * sizeof *out_lbas);
  std::memset(out_counts, 0, count * sizeof *out_counts);
  ModRuntimeState& s = mod_state();
  if (!specs || !s.plugin_activation_open || s.extra_tracks.size() + count > kMaxTracks) return 0;
  const size_t kept = s.extra_tracks.size();
  // Undoes a half-built layout by cutting extra_tracks back to its length on entry, so tracks from
  // earlier calls survive.
  auto fail = [&] {
    s.extra_tracks.resize(kept);
    std::memset(out_lbas, 0, count * sizeof *out_lbas);
    std::memset(out_counts, 0, count * sizeof *out_counts);
    return 0;
  };
  for (uint32_t i = 0; i < count; ++i) {
    const ModDiscTrackSpec& spec = specs[i];
    uint32_t first = 0, sectors = 0;
    if (spec.resource) {
      const uint8_t* bytes = nullptr;
      uint64_t size = 0;
      if (spec.stock_track != 0 || spec.sector_count == 0 || !mod_binding_resource_bytes(spec.resource, &bytes, &size))
        return fail();
      if (spec.byte_offset > size || uint64_t{spec.sector_count} * kRaw > size - spec.byte_offset) return fail();
      sectors = spec.sector_count;
      if (!mod_disc_append_track(sectors, 0, bytes + spec.byte_offset, &first)) return fail();
    } else {
      if (spec.byte_offset != 0 || spec.sector_count != 0) return fail();
      const std::filesystem::path image = base_image(s);
      ModOwnedImage disc;
      if (image.empty() || !disc_image_open(&disc.image, image.string())) return fail();
      const uint32_t tracks = disc_track_count(&disc.image);
      const int32_t n = static_cast<int32_t>(spec.stock_track);
      if (spec.stock_track < 1 || spec.stock_track > tracks || !disc_track_is_audio(&disc.image, n)) return fail();
      const uint32_t start = disc_track_start(&disc.image, n);
      // The last track has no successor to end it, so the lead-out does. A start of 20000 and an
      // end of 25000 give 5000 sectors.
      const uint32_t end =
          spec.stock_track == tracks ? disc_leadout_lba(&disc.image) : disc_track_first_lba(&disc.image, n + 1);
      if (start >= end) return fail();
      sectors = end - start;
      if (!mod_disc_append_track(sectors, static_cast<int32_t>(start), nullptr, &first)) return fail();
    }
    out_lbas[i] = first;
    out_counts[i] = sectors;
  }
  return 1;
}
