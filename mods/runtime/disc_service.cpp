// The disc layer the CD-ROM drive reads through: the committed plan's disc
// writes and overlays on each sector just read, the data track plug-ins
// append and the track layout they build.
#include <cstdio>
#include <cstring>
#include <vector>

#include "devices/disc_access.h"
#include "mods/mod_startup.h"
#include "mods/runtime/mod_state.h"

using QuillruneV4::ModPlanOverlay;
using QuillruneV4::ModPlanWrite;

namespace {

constexpr uint32_t kRaw = static_cast<uint32_t>(QuillruneV4::ModPatchTarget::disc_raw);
constexpr uint32_t kUser = static_cast<uint32_t>(QuillruneV4::ModPatchTarget::disc_user);

// Null means that no entry concerns this sector; callers use that as their test for an untouched
// one.
const std::vector<uint64_t>* listed(const ModSectorIndex& index, uint32_t lba) {
  // Most sectors lie outside every patched range: two compares before a search.
  if (index.empty() || lba < index.begin()->first || lba > index.rbegin()->first) return nullptr;
  const auto it = index.find(lba);
  return it == index.end() ? nullptr : &it->second;
}

// One pass of the plan over one target's view of a sector: guards, then
// writes, then overlays. False when a guard rejected (nothing of this pass
// was written).
bool apply_pass(ModRuntimeState& s, uint32_t lba, bool raw, uint8_t* buf, uint32_t len) {
  const uint32_t target = raw ? kRaw : kUser;
  const std::vector<uint64_t>* writes = listed(raw ? s.raw_write_index : s.user_write_index, lba);
  const std::vector<uint64_t>* overlays = listed(raw ? s.raw_overlay_index : s.user_overlay_index, lba);
  if (!writes && !overlays) return true;
  // Byte bounds in the target's own address space, so len must be that view's sector size. Sector
  // 2 of the user view covers 4096 up to, but not including, 6144.
  const uint64_t start = uint64_t(lba) * len, end = start + len;
  // Takes only writes that lie wholly within the sector. The guard loop and the write loop share
  // this test, so no write is made whose expected bytes were not compared.
  auto inside = [&](const ModPlanWrite& w) {
    return w.target == target && w.address >= start && w.address + w.expected.size() <= end;
  };
  if (writes) {
    // All guards are compared in a loop of their own before the first write, which also keeps one
    // write from changing the bytes another one expects.
    for (uint64_t i : *writes) {
      const ModPlanWrite& w = s.plan.writes[i];
      if (!inside(w)) continue;
      if (std::memcmp(buf + (w.address - start), w.expected.data(), w.expected.size()) != 0) {
        std::fprintf(stderr,
                     "quillrune: disc mod plan %s rejected at LBA %u+%zu (expected-byte guard failed; disc overlay "
                     "disabled)\n",
                     s.plan.plan_id.c_str(), lba, static_cast<size_t>(w.address - start));
        // Ends patching for later sectors as well: modplan_apply_disc tests this flag before doing
        // anything.
        s.disc_plan_rejected = true;
        return false;
      }
    }
    for (uint64_t i : *writes) {
      const ModPlanWrite& w = s.plan.writes[i];
      if (!inside(w)) continue;
      uint8_t* at = buf + (w.address - start);
      // With segments, only their bytes change, each at an offset from the write's address; the
      // bytes between them stay.
      if (w.segments.empty()) {
        std::memcpy(at, w.replacement.data(), w.replacement.size());
      } else {
        for (const QuillruneV4::ModPlanSegment& seg : w.segments)
          std::memcpy(at + seg.offset, seg.bytes.data(), seg.bytes.size());
      }
    }
  }
  // Coming after the writes, an overlay wins wherever both touch the same byte.
  if (overlays) {
    for (uint64_t i : *overlays) {
      const ModPlanOverlay& o = s.plan.overlays[i];
      if (o.target != target) continue;
      // Clips the overlay to this sector. With 3000 bytes at user offset 5000, sector 2 takes 5000
      // up to 6144: 1144 payload bytes, copied to buffer position 904.
      const uint64_t from = std::max(start, o.offset), to = std::min(end, o.offset + o.payload.size());
      if (from < to) std::memcpy(buf + (from - start), o.payload.data() + (from - o.offset), to - from);
    }
  }
  return true;
}

bool layer_sector(uint32_t lba, bool raw, uint8_t* out, uint32_t len) {
  return mod_disc_read_sector(lba, raw, out, len) == 1;
}
void layer_apply(int32_t lba, bool raw, uint8_t* buf, uint32_t len) {
  mod_disc_apply_plan(lba, raw, buf, len);
}
int32_t layer_track_count() {
  return static_cast<int32_t>(mod_disc_track_count());
}
int32_t layer_track_read(uint32_t lba, uint8_t* out, uint32_t len, int32_t* redirect) {
  return mod_disc_track_read_raw(lba, out, len, redirect);
}

// Filled by position, so the entries must keep the field order of DiscModLayer. It has static
// lifetime because mod_disc_enable hands out its address.
const DiscModLayer kLayer = {mod_disc_sector_count, mod_disc_leadout, layer_sector, layer_apply,
                             layer_track_count,      mod_disc_track_start, layer_track_read};

}  // namespace

void modplan_apply_disc(int32_t lba, bool raw, uint8_t* buf, uint32_t len) {
  ModRuntimeState& s = mod_state();
  if (!s.activated || len == 0 || !buf || s.disc_plan_rejected || lba < 0) return;
  // Byte 15 is the sector's mode, and bit 0x20 of byte 18, the submode, marks Form 2. 2072 is the
  // 24 leading bytes plus 2048 of user data, so the user pass stays inside the buffer.
  const bool form1 = raw && len >= 2072 && buf[15] == 2 && (buf[18] & 0x20) == 0;
  if (!form1) {
    apply_pass(s, uint32_t(lba), raw, buf, len);
    return;
  }
  // Both passes of a raw Mode 2 Form 1 sector work on a copy that replaces
  // the sector only when neither rejected: a rejection in the user pass must
  // not leave the raw pass's writes behind in a half-patched sector.
  const uint32_t user = uint32_t(lba);
  // Spares untouched sectors the copy below.
  if (!listed(s.raw_write_index, user) && !listed(s.raw_overlay_index, user) && !listed(s.user_write_index, user) &&
      !listed(s.user_overlay_index, user))
    return;
  std::vector<uint8_t> copy(buf, buf + len);
  if (!apply_pass(s, user, true, copy.data(), len)) return;
  // User data starts 24 bytes in. This pass works on the raw pass's result, so its guards see
  // bytes the raw pass has already changed.
  if (!apply_pass(s, user, false, copy.data() + 24, 2048)) return;
  std::memcpy(buf, copy.data(), len);
}

void mod_disc_apply_plan(int32_t lba, bool raw, uint8_t* buf, uint32_t len) {
  if (mod_state().disc_layer_enabled) modplan_apply_disc(lba, raw, buf, len);
}

void mod_disc_enable() {
  mod_state().disc_layer_enabled = true;
  disc_set_mod_layer(&kLayer);
}

std::string mod_disc_cache_path() {
  return mod_state().derived_disc_path.string();
}

uint32_t mod_disc_sector_count() {
  const ModRuntimeState& s = mod_state();
  return s.disc_layer_enabled && !s.appended_ranges.empty() ? s.stock_lead_out : 0;
}

// Can only raise the lead-out, never lower it. The last range is taken as the furthest one, so
// appended_ranges must be kept in ascending order.
uint32_t mod_disc_leadout(uint32_t lba) {
  const ModRuntimeState& s = mod_state();
  if (!s.disc_layer_enabled || s.appended_ranges.empty() || s.stock_lead_out == 0) return lba;
  const ModDiscRange& last = s.appended_ranges.back();
  return std::max(lba, last.first_lba + last.sector_count);
}

// Returns 1 with out filled for a sector in an appended range, and 0 otherwise. The ranges hold
// 2336 bytes per sector, without sync and header, which a raw read gets built here.
int mod_disc_read_sector(uint32_t lba, bool raw, uint8_t* out, uint32_t out_len) {
  const ModRuntimeState& s = mod_state();
  if (!out || out_len < (raw ? 2352u : 2048u) || !s.disc_layer_enabled || s.appended_ranges.empty() ||
      s.stock_lead_out == 0)
    return 0;
  for (const ModDiscRange& r : s.appended_ranges) {
    if (lba < r.first_lba || lba - r.first_lba >= r.sector_count) continue;
    const uint8_t* payload = r.payload + uint64_t(lba - r.first_lba) * 2336;
    if (!raw) {
      // Steps over the 8-byte subheader to the user data.
      std::memcpy(out, payload + 8, 2048);
      return 1;
    }
    static const uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    std::memcpy(out, kSync, 12);
    // The header holds minute, second and frame in BCD, at 75 frames a second and counted from 150
    // frames before LBA 0. LBA 4350 gives 4500, which is 01:00:00.
    const uint32_t n = lba + 150;
    out[12] = disc_bcd(n / 4500);
    out[13] = disc_bcd(n / 75 % 60);
    out[14] = disc_bcd(n % 75);
    out[15] = 2;
    std::memcpy(out + 16, payload, 2336);
    return 1;
  }
  return 0;
}

// The 1 stands for the data track ahead of the extra ones. 0 means there is no built layout.
uint32_t mod_disc_track_count() {
  const ModRuntimeState& s = mod_state();
  return s.disc_layer_enabled && !s.extra_tracks.empty() ? 1 + uint32_t(s.extra_tracks.size()) : 0;
}

// Index 0 asks for the end of the last extra track, 1 is the data track at sector 0, and 2 onwards
// are the extra tracks in order. An index outside these also gives 0.
uint32_t mod_disc_track_start(int32_t index) {
  const ModRuntimeState& s = mod_state();
  if (!s.disc_layer_enabled || s.extra_tracks.empty()) return 0;
  if (index == 0) return s.extra_tracks.back().first_lba + s.extra_tracks.back().sector_count;
  if (index == 1) return 0;
  if (index >= 2 && size_t(index - 2) < s.extra_tracks.size()) return s.extra_tracks[size_t(index - 2)].first_lba;
  return 0;
}

// Returns 1 when dst was filled from the track's own data, 2 when the caller must read the sector
// stored in out_lba instead, and 0 when no extra track holds lba.
int mod_disc_track_read_raw(uint32_t lba, uint8_t* dst, uint32_t dst_len, int32_t* out_lba) {
  const ModRuntimeState& s = mod_state();
  if (!dst || !out_lba || dst_len < 2352 || !s.disc_layer_enabled || s.extra_tracks.empty()) return 0;
  for (const ModDiscTrack& t : s.extra_tracks) {
    if (lba < t.first_lba || lba - t.first_lba >= t.sector_count) continue;
    if (t.data) {
      std::memcpy(dst, t.data + uint64_t(lba - t.first_lba) * 2352, 2352);
      return 1;
    }
    *out_lba = t.source_lba + int32_t(lba - t.first_lba);
    return 2;
  }
  return 0;
}
