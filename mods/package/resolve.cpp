// Resolution of the player's selection into the one ModPlan a game image runs
// with: which package versions are active and in what order, the records each
// contributes, the checks between them and the plan's identity.
#include <algorithm>
#include <limits>
#include <unordered_map>

#include "mods/package/mod_package.h"
#include "mods/package/mod_registry.h"

namespace fs = std::filesystem;

namespace QuillruneV4 {
namespace {

const ModSelection& empty_selection() {
  static const ModSelection none;
  return none;
}

const ModSelection& selection_in(const ModSelectionMap& map, const std::string& id) {
  const auto it = map.find(id);
  return it == map.end() ? empty_selection() : it->second;
}

const char* target_name(uint32_t target) {
  switch (target) {
    case 0: return "main_exe";
    case 1: return "disc_raw";
    default: return "disc_user";
  }
}

std::string hex_number(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Names a single byte as a half-open range: target 0 at address 0x1F0 gives main_exe:0x1f0-0x1f1.
std::string location(uint32_t target, uint64_t address) {
  return std::string(target_name(target)) + ":0x" + hex_number(address) + "-0x" + hex_number(address + 1);
}

std::string party(const std::string& package, const std::string& feature) { return package + "/" + feature; }

bool feature_on(const ModPackage& version, const ModSelection& selection, const std::string& feature) {
  const ModFeature* f = modpkg_find_feature(version, feature);
  return f && modpkg_feature_enabled(version, selection, *f);
}

// The little-endian bytes of value in an encoding's width; false when the value
// leaves the encoding's range.
bool encode_value(int64_t value, ModEncoding encoding, std::vector<uint8_t>& out) {
  // The value is refused, not truncated: 300 does not fit u8, and as u16le it becomes 2C 01.
  // Negative values fail in every width.
  const int64_t limit = encoding == ModEncoding::u8 ? 0xFF : encoding == ModEncoding::u16le ? 0xFFFF : 0xFFFFFFFFll;
  if (value < 0 || value > limit) return false;
  const size_t width = encoding == ModEncoding::u8 ? 1 : encoding == ModEncoding::u16le ? 2 : 4;
  out.resize(width);
  for (size_t i = 0; i < width; ++i) out[i] = uint8_t(uint64_t(value) >> (8 * i));
  return true;
}

// The option's canonical integer text plus addend, encoded; false on any miss.
bool option_bytes(const std::string& text, int64_t addend, ModEncoding encoding, std::vector<uint8_t>& out) {
  int64_t value = 0;
  if (!modpkg_parse_integer_text(text, value)) return false;
  int64_t sum = 0;
  // The sum is checked for 64-bit overflow before the range test, as a wrapped sum might land back
  // inside the range.
  if (__builtin_add_overflow(value, addend, &sum)) return false;
  return encode_value(sum, encoding, out);
}

bool when_integer_holds(const ModPackage& version, const ModSelection& selection, const ModPatch& p) {
  int64_t v = 0;
  // Text that is not an integer makes the condition false for every operator, ne included, so the
  // patch is left out.
  if (!modpkg_parse_integer_text(modpkg_effective_option(version, selection, p.feature, p.when_integer_option), v))
    return false;
  const int64_t w = p.when_integer_value;
  switch (p.when_integer_op) {
    case ModCompareOp::eq: return v == w;
    case ModCompareOp::ne: return v != w;
    case ModCompareOp::lt: return v < w;
    case ModCompareOp::le: return v <= w;
    case ModCompareOp::gt: return v > w;
    case ModCompareOp::ge: return v >= w;
  }
  return false;
}

// The sort is stable, so items with equal order keep their manifest order and the plan comes out
// the same each time.
template <typename T>
std::vector<const T*> sorted_by_order(const std::vector<const T*>& items) {
  std::vector<const T*> out = items;
  std::stable_sort(out.begin(), out.end(), [](const T* a, const T* b) { return a->order < b->order; });
  return out;
}

// Builds one write from one of three sources: a value taken from an option, a list of sparse
// fields, or the literal replacement. The write is appended only at the end, so each early return
// leaves no trace of the patch except an error where encoding failed.
void generate_write(const ModPackage& version, const ModSelection& selection, const ModPatch& p, ModPlan& plan) {
  const std::string owner = party(version.id, p.feature);
  ModPlanWrite w;
  w.target = static_cast<uint32_t>(p.target);
  w.address = static_cast<uint64_t>(p.address);
  w.expected = p.expected;
  w.package_id = version.id;
  w.feature_id = p.feature;
  if (!p.from_option.empty()) {
    const std::string text = modpkg_effective_option(version, selection, p.feature, p.from_option);
    const ModOption* option = modpkg_find_option(version.options, p.feature, p.from_option);
    // The option text is compared, not the encoded bytes; with an unchanged option the patch
    // claims nothing.
    if (p.omit_when_default && option && text == option->default_value) return;
    std::vector<uint8_t> bytes;
    const ModEncoding width = p.from_encoding == ModEncoding::mips_lui_ori_u32 ? ModEncoding::u32le : p.from_encoding;
    if (!option_bytes(text, p.from_addend, width, bytes)) {
      plan.errors.push_back(owner + ": could not encode replace_from option " + p.from_option);
      return;
    }
    w.replacement = p.expected;
    if (p.from_encoding == ModEncoding::mips_lui_ori_u32) {
      if (w.replacement.size() < 6) return;  // the manifest reader admits only 8-byte guards
      // The value is split over the low halves of two little-endian instruction words. For
      // 0x80123456 bytes holds 56 34 12 80, so 12 80 goes to offsets 0 and 1 and 56 34 to 4 and 5,
      // leaving the opcode and register bytes as the guard has them. No carry adjustment of the
      // upper half is needed, because ori zero-extends its immediate.
      w.replacement[0] = bytes[2];
      w.replacement[1] = bytes[3];
      w.replacement[4] = bytes[0];
      w.replacement[5] = bytes[1];
    } else {
      const size_t at = static_cast<size_t>(p.from_offset);
      if (at + bytes.size() > w.replacement.size()) return;
      std::copy(bytes.begin(), bytes.end(), w.replacement.begin() + at);
    }
    // A write that changes nothing is dropped, except under omit_when_default: there a non-default
    // value that encodes to the guard bytes still claims them in the collision checks.
    if (w.replacement == w.expected && !p.omit_when_default) return;
  } else if (!p.fields.empty()) {
    auto add_run = [&](uint64_t offset, const std::vector<uint8_t>& run) {
      if (offset + run.size() > w.expected.size()) return;
      // A run equal to the guard is not recorded, so those bytes stay unowned and another package
      // may change them without a clash.
      if (std::equal(run.begin(), run.end(), w.expected.begin() + offset)) return;
      w.segments.push_back(ModPlanSegment{offset, run});
    };
    for (const ModSparseField& f : p.fields) {
      const uint64_t offset = static_cast<uint64_t>(f.offset);
      if (!f.literal.empty()) {
        add_run(offset, f.literal);
        continue;
      }
      std::vector<uint8_t> bytes;
      const ModEncoding width = f.encoding == ModEncoding::mips_lui_ori_u32 ? ModEncoding::u32le : f.encoding;
      if (!option_bytes(modpkg_effective_option(version, selection, p.feature, f.option), f.addend, width, bytes)) {
        plan.errors.push_back(owner + ": could not encode sparse field option " + f.option);
        return;
      }
      if (f.encoding == ModEncoding::mips_lui_ori_u32) {
        // Each half becomes its own run, so the bytes between them are not owned. If the guard
        // already holds one half, only the other is recorded.
        add_run(offset, {bytes[2], bytes[3]});
        add_run(offset + 4, {bytes[0], bytes[1]});
      } else {
        add_run(offset, bytes);
      }
    }
    if (w.segments.empty()) return;
    // well_formed demands ascending offsets, while the fields were taken in the order they are
    // listed.
    std::stable_sort(w.segments.begin(), w.segments.end(),
                     [](const ModPlanSegment& a, const ModPlanSegment& b) { return a.offset < b.offset; });
  } else {
    w.replacement = p.replace;
  }
  plan.writes.push_back(std::move(w));
}

void build_declarative(const ModPackage& version, const ModSelection& selection, ModPlan& plan) {
  // Derived discs are taken only from packages whose first feature is implicit, and are tied to
  // the package's own enabled flag.
  const bool legacy = !version.features.empty() && version.features.front().implicit;
  if (legacy && selection.enabled) {
    for (const ModDerivedDisc& d : version.derived_discs) {
      if (!modpkg_options_match(version, selection, version.features.front().id, d.conditions)) continue;
      plan.derived_discs.push_back(
          ModPlanDerivedDisc{d.kind, d.patch, d.patch_sha256, d.output_size, d.output_sha256, version.id});
    }
  }
  std::vector<const ModPatch*> patches;
  for (const ModPatch& p : version.patches) {
    if (!feature_on(version, selection, p.feature)) continue;
    if (!modpkg_options_match(version, selection, p.feature, p.conditions)) continue;
    if (p.has_when_integer && !when_integer_holds(version, selection, p)) continue;
    patches.push_back(&p);
  }
  for (const ModPatch* p : sorted_by_order(patches)) generate_write(version, selection, *p, plan);
}

// Runs for a package after its built-in resolver or build_declarative. A bad overlay, plug-in or
// resource adds an error and the loops go on, so one run reports as many problems as it can find.
void build_common(const ModPackage& version, const ModSelection& selection,
                  const std::map<std::string, const ModPackage*>& active, const ModSelectionMap& selections,
                  bool skip_preparer_resources, ModPlan& plan) {
  std::vector<const ModOverlay*> overlays;
  for (const ModOverlay& o : version.overlays) {
    if (!feature_on(version, selection, o.feature)) continue;
    if (!modpkg_options_match(version, selection, o.feature, o.conditions)) continue;
    if (o.has_when_feature) {
      const auto it = active.find(o.when_feature_package);
      // An inactive package counts as feature off, so an overlay that asks for the feature to be
      // disabled also applies when that package is absent.
      const bool on = it != active.end() &&
                      feature_on(*it->second, selection_in(selections, o.when_feature_package), o.when_feature_feature);
      if (on != o.when_feature_enabled) continue;
    }
    overlays.push_back(&o);
  }
  for (const ModOverlay* o : sorted_by_order(overlays)) {
    const std::string owner = party(version.id, o->feature);
    std::vector<uint8_t> payload;
    std::string error;
    if (!modpkg_read_file(o->file, payload, &error)) {
      plan.errors.push_back(owner + ": " + error);
      continue;
    }
    // The payload is read afresh for each plan, so it is checked again; the size test comes first
    // and spares hashing a file of the wrong length.
    if (payload.size() != o->length ||
        modpkg_file_sha256(std::string(payload.begin(), payload.end())) != o->sha256) {
      plan.errors.push_back(owner + ": overlay payload changed after installation");
      continue;
    }
    plan.overlays.push_back(ModPlanOverlay{static_cast<uint32_t>(o->target), static_cast<uint64_t>(o->offset),
                                           std::move(payload), o->sha256, o->expected_sha256, version.id, o->feature});
  }

  std::vector<const ModPluginDecl*> plugins;
  for (const ModPluginDecl& d : version.plugins)
    if (feature_on(version, selection, d.feature) && modpkg_options_match(version, selection, d.feature, d.conditions))
      plugins.push_back(&d);
  for (const ModPluginDecl* d : sorted_by_order(plugins)) {
    if (!mod_plugin_has(d->id)) {
      plan.errors.push_back(party(version.id, d->feature) + ": trusted plugin is unavailable: " + d->id);
      continue;
    }
    plan.plugins.push_back(ModPluginBinding{d->id, version.id, d->feature, d->netplay_local_view, d->netplay_input,
                                            d->netplay_host_output});
  }

  for (const ModResource& r : version.resources) {
    if (r.input_only) continue;
    // Lets a plan be resolved before preparation has run: outputs still missing would otherwise be
    // reported as required resources not selected.
    if (skip_preparer_resources && !version.prepare.empty()) continue;
    if (!feature_on(version, selection, r.feature)) continue;
    const std::string owner = party(version.id, r.feature);
    const fs::path path = modpkg_feature_resource_path(version, selection, r.feature, r.id);
    if (path.empty()) {
      if (r.required) plan.errors.push_back(owner + ": required resource not selected: " + r.id);
      continue;
    }
    // donor stays null for a resource without a hash, and the identity then names it by path.
    ModPlanResource record{version.id, r.feature, r.id, path, r.format, r.sha256, nullptr};
    if (!r.sha256.empty()) {
      std::string error;
      // Clamping keeps a negative size from turning into a huge unsigned one: -1 would become
      // 18446744073709551615.
      if (!modpkg_check_donor(path, r.format, static_cast<uint64_t>(std::max<int64_t>(r.size, 0)), r.sha256,
                              record.donor, &error)) {
        plan.errors.push_back(owner + ": " + r.id + ": " + error);
        continue;
      }
    }
    plan.resources.push_back(std::move(record));
  }
}

}  // namespace

std::string modpkg_hex_encode(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

namespace {

// A byte run a record writes: [address, address + size).
struct Run {
  uint64_t address;
  // Borrowed from a write or an overlay; a Run is good only while that vector keeps its storage.
  const uint8_t* bytes;
  uint64_t size;
};

// A dense write owns its whole range, bytes equal to the guard included; a sparse one owns only
// its segments.
std::vector<Run> written_runs(const ModPlanWrite& w) {
  std::vector<Run> runs;
  if (w.segments.empty()) {
    runs.push_back(Run{w.address, w.replacement.data(), w.replacement.size()});
  } else {
    for (const ModPlanSegment& s : w.segments) runs.push_back(Run{w.address + s.offset, s.bytes.data(), s.bytes.size()});
  }
  return runs;
}

// The lowest address at which two runs overlap and disagree.
std::optional<uint64_t> first_difference(const Run& x, const Run& y) {
  // With runs at 0x10 and 0x12 of four bytes each, only 0x12 and 0x13 are compared. Disjoint runs
  // give lo at or above hi, so the loop does not start and there is no difference.
  const uint64_t lo = std::max(x.address, y.address);
  const uint64_t hi = std::min(x.address + x.size, y.address + y.size);
  for (uint64_t at = lo; at < hi; ++at)
    if (x.bytes[at - x.address] != y.bytes[at - y.address]) return at;
  return std::nullopt;
}

std::optional<uint64_t> first_difference(const std::vector<Run>& a, const std::vector<Run>& b) {
  std::optional<uint64_t> lowest;
  for (const Run& x : a)
    for (const Run& y : b)
      if (const std::optional<uint64_t> at = first_difference(x, y); at && (!lowest || *at < *lowest)) lowest = at;
  return lowest;
}

Run guard_run(const ModPlanWrite& w) { return Run{w.address, w.expected.data(), w.expected.size()}; }

// Runs that merely touch do not overlap: [0, 4) and [4, 8) fail because 4 < 4 is false.
bool overlaps(const Run& x, const Run& y) { return x.address < y.address + y.size && y.address < x.address + x.size; }

// Also applied to writes from built-in resolvers, which did not pass through generate_write. The
// later checks lean on it: owned bytes must lie inside a non-empty guard, and a write has either a
// replacement as long as the guard or segments, not both.
bool well_formed(const ModPlanWrite& w) {
  if (w.expected.empty()) return false;
  if (w.segments.empty()) return w.replacement.size() == w.expected.size();
  if (!w.replacement.empty()) return false;
  uint64_t end = 0;
  for (const ModPlanSegment& s : w.segments) {
    // Segments must ascend without overlapping: after one at offset 0 with 2 bytes, the next may
    // start at 2 but not at 1.
    if (s.bytes.empty() || s.offset < end) return false;
    end = s.offset + s.bytes.size();
    if (end > w.expected.size()) return false;
  }
  return true;
}

// Adds both the structured conflict and its message; the message is what makes resolve reject the
// plan, since it tests errors alone.
void report(ModPlan& plan, const std::string& message, const std::string& where, const std::string& package,
            const std::string& feature, const std::string& other_package, const std::string& other_feature) {
  plan.conflicts.push_back(ModPlanConflict{message, where, package, feature, other_package, other_feature});
  plan.errors.push_back(message);
}

}  // namespace

// Merges exact duplicates and reports collisions, keeping the record accepted first and dropping
// the later one. The lists are rebuilt in order, writes before overlays, because overlays are
// compared with the accepted writes.
void modpkg_check_plan(ModPlan& plan) {
  if (plan.derived_discs.size() > 1) {
    std::string ids;
    for (const ModPlanDerivedDisc& d : plan.derived_discs) ids += (ids.empty() ? "" : ", ") + d.package_id;
    plan.errors.push_back("more than one derived-disc provider is active: " + ids);
  }

  std::vector<ModPluginBinding> bindings;
  for (ModPluginBinding& b : plan.plugins) {
    const auto old = std::find_if(bindings.begin(), bindings.end(),
                                  [&](const ModPluginBinding& a) { return a.plugin_id == b.plugin_id; });
    if (old == bindings.end()) {
      bindings.push_back(std::move(b));
      continue;
    }
    if (old->package_id == b.package_id && old->feature_id == b.feature_id) continue;
    report(plan,
           party(b.package_id, b.feature_id) + " collides at plugin:" + b.plugin_id + " with " +
               party(old->package_id, old->feature_id),
           "plugin:" + b.plugin_id, b.package_id, b.feature_id, old->package_id, old->feature_id);
  }
  plan.plugins = std::move(bindings);

  std::vector<ModPlanWrite> writes;
  std::vector<std::vector<Run>> write_runs;
  // Accepted writes by target and guard start. Every byte a write owns lies
  // inside its guard, so only writes whose guards overlap need comparing; they
  // are still compared in acceptance order, as a plain pairwise walk would.
  std::map<uint32_t, std::multimap<uint64_t, size_t>> by_start;
  // Bounds how far before a write an overlapping guard can start, as by_start is sorted by start
  // alone.
  std::map<uint32_t, uint64_t> longest_guard;
  for (ModPlanWrite& w : plan.writes) {
    const std::string me = party(w.package_id, w.feature_id);
    if (!well_formed(w)) {
      plan.errors.push_back(me + ": resolver emitted invalid write");
      continue;
    }
    std::vector<Run> runs = written_runs(w);
    const Run guard = guard_run(w);
    std::vector<size_t> candidates;
    const uint64_t reach = longest_guard[w.target];
    const auto& starts = by_start[w.target];
    // With a write at 0x100 and a longest guard of 0x20 bytes, the search starts at 0xE1: a guard
    // at 0xE0 ends at 0x100 at the latest and cannot overlap. Near address zero the start is
    // clamped to 0, which avoids unsigned wrap.
    const uint64_t from = w.address >= reach ? w.address - reach + 1 : 0;
    for (auto it = starts.lower_bound(from); it != starts.end() && it->first < w.address + w.expected.size(); ++it)
      if (overlaps(guard_run(writes[it->second]), guard)) candidates.push_back(it->second);
    // Candidates were gathered by address; sorting the indices restores acceptance order, which
    // settles the party a message names.
    std::sort(candidates.begin(), candidates.end());
    bool dropped = false;
    for (size_t i : candidates) {
      const ModPlanWrite& a = writes[i];
      const std::string other = party(a.package_id, a.feature_id);
      // Two packages may carry the very same patch; the later copy is dropped without an error.
      if (a.address == w.address && a.expected == w.expected && a.replacement == w.replacement &&
          a.segments == w.segments) {
        dropped = true;
        break;
      }
      // Guards state what the image is expected to hold, so two that differ on one byte cannot
      // both match.
      if (const std::optional<uint64_t> differs = first_difference(guard_run(a), guard)) {
        const std::string where = location(w.target, *differs);
        report(plan, me + " has an incompatible guard at " + where + " with " + other, where, w.package_id,
               w.feature_id, a.package_id, a.feature_id);
        dropped = true;
        break;
      }
      // Overlapping guards are allowed as long as the bytes written agree: two sparse writes under
      // one guard that touch offsets 0 and 4 both stay, while two values for offset 0 clash.
      if (const std::optional<uint64_t> clash = first_difference(write_runs[i], runs)) {
        const std::string where = location(w.target, *clash);
        report(plan, me + " collides at " + where + " with " + other, where, w.package_id, w.feature_id, a.package_id,
               a.feature_id);
        dropped = true;
        break;
      }
    }
    if (dropped) continue;
    // writes.size() is the index the write gets from push_back below, so the entry must be made
    // first, while w still holds its guard.
    by_start[w.target].emplace(w.address, writes.size());
    longest_guard[w.target] = std::max<uint64_t>(longest_guard[w.target], w.expected.size());
    writes.push_back(std::move(w));
    // Taken from the stored write because w has been moved from and its vectors no longer hold the
    // bytes.
    write_runs.push_back(written_runs(writes.back()));
  }
  // Moving the vector hands over its elements in place, so the pointers in write_runs stay good
  // for the overlay loop.
  plan.writes = std::move(writes);

  std::vector<ModPlanOverlay> overlays;
  for (ModPlanOverlay& o : plan.overlays) {
    const std::string me = party(o.package_id, o.feature_id);
    const Run mine{o.offset, o.payload.data(), o.payload.size()};
    bool dropped = false;
    for (size_t i = 0; i < plan.writes.size() && !dropped; ++i) {
      const ModPlanWrite& a = plan.writes[i];
      if (a.target != o.target || !overlaps(guard_run(a), mine)) continue;
      // Only written bytes can clash. An overlay may cover guard bytes that the write leaves
      // alone, and may repeat the bytes it writes.
      if (const std::optional<uint64_t> clash = first_difference(write_runs[i], std::vector<Run>{mine})) {
        const std::string where = location(o.target, *clash);
        report(plan, me + " collides at " + where + " with " + party(a.package_id, a.feature_id), where, o.package_id,
               o.feature_id, a.package_id, a.feature_id);
        dropped = true;
      }
    }
    for (size_t i = 0; i < overlays.size() && !dropped; ++i) {
      const ModPlanOverlay& a = overlays[i];
      if (a.target != o.target) continue;
      if (a.offset == o.offset && a.payload == o.payload && a.expected_sha256 == o.expected_sha256) {
        dropped = true;
        break;
      }
      if (const std::optional<uint64_t> clash =
              first_difference(Run{a.offset, a.payload.data(), a.payload.size()}, mine)) {
        const std::string where = location(o.target, *clash);
        report(plan, me + " collides at " + where + " with " + party(a.package_id, a.feature_id), where, o.package_id,
               o.feature_id, a.package_id, a.feature_id);
        dropped = true;
      }
    }
    if (!dropped) overlays.push_back(std::move(o));
  }
  plan.overlays = std::move(overlays);
}

// Builds the text whose hash becomes plan_id. It depends on the order of the lists and on the
// exact spelling, so a change to a separator or label here changes the ids of otherwise equal
// plans.
std::string modpkg_plan_identity(const ModPlan& plan, const std::string& disc_sha256) {
  std::string t = "source_disc=" + disc_sha256 + "\n";
  for (const ModPackage* p : plan.packages) {
    const ModSelection& sel = selection_in(plan.selections, p->id);
    t += p->id + "@" + p->version + "\n";
    // Each feature's options in their manifest order, gathered in one pass.
    std::unordered_map<std::string, std::vector<const ModOption*>> options_of;
    for (const ModOption& o : p->options) options_of[o.feature].push_back(&o);
    for (const ModFeature& f : p->features) {
      // Disabled features and their options are written too, so they count toward the identity.
      t += "feature:" + f.id + "=" + (modpkg_feature_enabled(*p, sel, f) ? "enabled" : "disabled") + "\n";
      if (const auto it = options_of.find(f.id); it != options_of.end())
        for (const ModOption* o : it->second)
          t += "feature:" + f.id + ":" + o->id + "=" + modpkg_effective_option(*p, sel, f.id, o->id) + "\n";
    }
  }
  for (const ModPlanWrite& w : plan.writes) {
    if (w.segments.empty()) {
      // Target 0 at 0x1F0 with guard 00 01 and replacement 02 03 reads main_exe@1f0:0001>0203,
      // followed by package and feature.
      t += std::string(target_name(w.target)) + "@" + hex_number(w.address) + ":" + modpkg_hex_encode(w.expected) +
           ">" + modpkg_hex_encode(w.replacement);
    } else {
      t += std::string("sparse_") + target_name(w.target) + "@" + hex_number(w.address) +
           ":guard=" + modpkg_hex_encode(w.expected) + ":owned=";
      for (const ModPlanSegment& s : w.segments) t += hex_number(s.offset) + "=" + modpkg_hex_encode(s.bytes) + ",";
    }
    t += ":" + w.package_id + ":" + w.feature_id + "\n";
  }
  for (const ModPlanOverlay& o : plan.overlays)
    t += std::string(o.target == 1 ? "disc_raw_overlay" : "disc_user_overlay") + "@" + hex_number(o.offset) + ":" +
         o.sha256 + ":" + o.expected_sha256 + ":" + o.package_id + ":" + o.feature_id + "\n";
  for (const ModPlanDerivedDisc& d : plan.derived_discs)
    t += "derived_disc:" + d.kind + ":" + d.patch_sha256 + ":" + std::to_string(d.output_size) + ":" +
         d.output_sha256 + ":" + d.package_id + "\n";
  for (const ModPluginBinding& b : plan.plugins)
    t += "plugin:" + b.plugin_id + ":" + b.package_id + ":" + b.feature_id + "\n";
  for (const ModPlanResource& r : plan.resources) {
    t += "resource:" + r.package_id + ":" + r.feature_id + ":" + r.resource_id + "=";
    // A checked donor is named by format, size and hash, so moving the file keeps the identity;
    // otherwise the path itself counts.
    t += r.donor ? r.format + ":" + std::to_string(r.donor->size()) + ":" + r.sha256 : r.path.string();
    t += "\n";
  }
  return t;
}

// Works in stages: find the active packages, check them against each other, order them, build
// their records, then check those together. Errors are collected within a stage and tested after
// ordering and after the last check, so building starts only from a consistent set; ok is set only
// when both tests pass.
ModPlan ModPackageManager::resolve(const std::string& game_id, const std::string& exe_sha256,
                                   const std::string& disc_sha256, bool skip_preparer_resources) const {
  ModPlan plan;
  // A stop signal is heard between packages and stages, however large the
  // catalogue: the run ends instead of finishing a plan nobody waits for.
  const auto stopped = [&plan] {
    if (!modpkg_stop_requested()) return false;
    plan = ModPlan{};
    plan.errors.push_back(kModStopped);
    return true;
  };
  if (stopped()) return plan;
  const ModSelectionMap effective = modpkg_validate_selection(&plan.activations, &plan.conflicts, &plan.errors);

  std::map<std::string, const ModPackage*> active;
  for (const auto& [id, versions] : catalog) {
    if (stopped()) return plan;
    const auto entry = effective.find(id);
    const ModSelection& sel = entry == effective.end() ? empty_selection() : entry->second;
    const ModPackage* version = modpkg_find_version(id, sel.version);
    // A package without a selection is passed over quietly; an error arises only if a selection
    // names a version that is not installed.
    if (!version) {
      if (entry != effective.end()) plan.errors.push_back("selected package/version is not installed: " + id);
      continue;
    }
    const auto first_on = std::find_if(version->features.begin(), version->features.end(),
                                       [&](const ModFeature& f) { return modpkg_feature_enabled(*version, sel, f); });
    if (first_on == version->features.end()) continue;
    // One target entry must match in all three parts; an empty hash in it matches every image.
    const bool targeted = std::any_of(version->targets.begin(), version->targets.end(), [&](const ModTarget& t) {
      return (t.game_id == game_id || t.game_id == "*") && (t.exe_sha256.empty() || t.exe_sha256 == exe_sha256) &&
             (t.disc_sha256.empty() || t.disc_sha256 == disc_sha256);
    });
    if (targeted) {
      active.emplace(id, version);
    } else {
      plan.errors.push_back("package does not target this game/image: " + id);
    }
  }

  static const std::string kBuiltin = "builtin:";
  for (const auto& [id, version] : active) {
    if (stopped()) return plan;
    const auto entry = effective.find(id);
    const ModSelection& sel = entry == effective.end() ? empty_selection() : entry->second;
    for (const ModDependency& d : version->dependencies) {
      const auto dep = active.find(d.id);
      if (dep == active.end()) {
        plan.errors.push_back(id + " requires enabled package " + d.id);
      } else if (!modpkg_version_satisfies(dep->second->version, d.version)) {
        plan.errors.push_back(id + " requires " + d.id + " " + d.version);
      }
    }
    for (const std::string& other : version->conflicts)
      if (active.count(other)) plan.errors.push_back(id + " conflicts with " + other);
    std::string failing, message;
    if (!modpkg_check_constraints(*version, sel, &failing, &message))
      plan.errors.push_back(id + "/" + failing + ": " + message);
    // Checks only values actually stored: those of an implicit feature sit on the selection
    // itself, the others under their feature. An option without a stored value is not checked.
    if (entry != effective.end()) {
      for (const ModOption& o : version->options) {
        const ModFeature* f = modpkg_find_feature(*version, o.feature);
        if (!f || !modpkg_feature_enabled(*version, sel, *f)) continue;
        const std::map<std::string, std::string>* values = nullptr;
        if (f->implicit) {
          values = &sel.values;
        } else if (const auto fe = sel.features.find(f->id); fe != sel.features.end()) {
          values = &fe->second.values;
        }
        if (!values) continue;
        const auto v = values->find(o.id);
        if (v != values->end() && !modpkg_option_value_valid(o, v->second))
          plan.errors.push_back(id + "/" + f->id + ": invalid value for " + o.id);
      }
    }
    if (version->resolver.rfind(kBuiltin, 0) == 0) {
      const std::string rid = version->resolver.substr(kBuiltin.size());
      if (!mod_builtin_resolver(rid)) plan.errors.push_back(id + ": built-in resolver is unavailable: " + rid);
    }
  }

  // Depth-first, dependencies in id order, so each package follows what it needs.
  enum class Visit { in_progress, done };
  std::map<std::string, Visit> visits;
  std::function<void(const std::string&)> visit = [&](const std::string& id) {
    const auto state = visits.find(id);
    if (state != visits.end()) {
      // An id met again while in progress lies on the path being walked: if a needs b and b needs
      // a, the walk a, b, a stops here with an error and does not recurse without end.
      if (state->second == Visit::in_progress) plan.errors.push_back("dependency cycle includes " + id);
      return;
    }
    visits[id] = Visit::in_progress;
    const ModPackage* version = active.at(id);
    std::vector<std::string> deps;
    // Inactive dependencies were reported above; leaving them out keeps active.at from throwing.
    for (const ModDependency& d : version->dependencies)
      if (active.count(d.id)) deps.push_back(d.id);
    std::sort(deps.begin(), deps.end());
    for (const std::string& d : deps) visit(d);
    visits[id] = Visit::done;
    // Appended after its dependencies. With a, b and c active and a requiring c, the order is c,
    // a, b.
    plan.packages.push_back(version);
  };
  for (const auto& [id, version] : active) visit(id);

  if (!plan.errors.empty()) {
    plan.packages.clear();
    return plan;
  }

  const ModResolverContext context{active, effective};
  for (const ModPackage* version : plan.packages) {
    if (stopped()) return plan;
    const ModSelection& sel = selection_in(effective, version->id);
    if (version->resolver.rfind(kBuiltin, 0) == 0) {
      const ModBuiltinResolver* resolver = mod_builtin_resolver(version->resolver.substr(kBuiltin.size()));
      // The general message is added only when nothing has been reported yet, so a resolver's own
      // errors are not followed by it.
      if (resolver && !(*resolver)(*version, sel, context, plan.writes, plan.errors) && plan.errors.empty())
        plan.errors.push_back(version->id + ": built-in resolver failed");
    } else {
      build_declarative(*version, sel, plan);
    }
    build_common(*version, sel, active, effective, skip_preparer_resources, plan);
  }

  if (stopped()) return plan;
  modpkg_check_plan(plan);

  if (!plan.errors.empty()) {
    // A failed plan keeps its messages but carries no records that could be applied by mistake.
    plan.packages.clear();
    plan.writes.clear();
    plan.overlays.clear();
    plan.derived_discs.clear();
    plan.plugins.clear();
    plan.resources.clear();
    return plan;
  }
  // Must precede the identity, which reads option values from plan.selections.
  plan.selections = effective;
  plan.identity = modpkg_plan_identity(plan, disc_sha256);
  plan.plan_id = modpkg_file_sha256(plan.identity);
  plan.ok = true;
  return plan;
}

}  // namespace QuillruneV4
