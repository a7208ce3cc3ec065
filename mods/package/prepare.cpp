// Media preparation: registered preparers turn the player's disc and chosen
// inputs into the verified files a feature declares, recorded as resource
// choices only when every preparer of the call has succeeded.
#include <stdexcept>

#include "mods/hooks/launch_spans.h"
#include "mods/package/mod_registry.h"

namespace fs = std::filesystem;

namespace QuillruneV4 {
namespace {

// Throws so that any depth of the loops below can end the run; modpkg_prepare_media catches it and
// returns false with the message.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Closes the launch span on every way out of one preparer call.
struct StageSpan {
  TraceSpan span{};
  StageSpan(const std::string& package, const std::string& feature) {
    trace_span_begin(&span, 5, package.c_str(), feature.c_str());
  }
  ~StageSpan() { trace_span_end(&span); }
};

// A path as UTF-8 text; false when the path cannot be written so.
bool utf8_text(const fs::path& path, std::string& out) {
  // u8string may throw while converting, and it yields char8_t, so the bytes are copied one by one
  // into a plain string.
  try {
    const std::u8string text = path.u8string();
    out.assign(text.begin(), text.end());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Works on a copy of the selections and moves it in only at the end, so a failure in the third
// package also discards the choices recorded for the first two. Files that preparers have already
// made are not removed here.
bool ModPackageManager::modpkg_prepare_media(const std::string& game_id, const fs::path& image,
                                             const fs::path& imports_dir, std::string* error, bool alternate) {
  try {
    const ModSelectionMap effective = modpkg_validate_selection(nullptr, nullptr, nullptr);
    // Copied from the player's own selections, not from effective, so the results of validation
    // are not saved as if they had been chosen.
    ModSelectionMap working = selections;
    static const ModSelection none;
    for (const auto& [id, versions] : catalog) {
      const ModPackage* version = modpkg_selection_of(id);
      if (!version || version->prepare.empty()) continue;
      // Only the game id is compared here; resolve also matches the executable and disc hashes.
      const bool targeted = std::any_of(version->targets.begin(), version->targets.end(),
                                        [&](const ModTarget& t) { return t.game_id == "*" || t.game_id == game_id; });
      if (!targeted) continue;
      const auto eff = effective.find(id);
      const ModSelection& sel = eff == effective.end() ? none : eff->second;
      for (const ModFeature& feature : version->features) {
        if (!modpkg_feature_enabled(*version, sel, feature)) continue;
        const ModMediaPreparer* preparer = mod_media_preparer(version->prepare);
        if (!preparer) fail(version->name + ": media preparer is not installed");
        ModMediaRequest request{*version, feature.id, image, imports_dir, root.parent_path(), {}};
        for (const ModResource& r : version->resources) {
          if (r.feature != feature.id || !r.input_only) continue;
          const fs::path path = modpkg_resource_path(id, feature.id, r.id);
          if (path.empty() && r.required) fail(version->name + ": select " + r.label);
          request.inputs[r.id] = path;
        }
        std::map<std::string, fs::path> outputs;
        std::string reason;
        {
          // The span covers the preparer call alone. When the call fails, the throw unwinds
          // through the destructor, which closes the span before ok is set to 1.
          StageSpan span(id, feature.id);
          const ModPreparerFn& call = alternate ? preparer->alternate : preparer->primary;
          if (!call || !call(request, outputs, reason)) fail(version->name + ": " + reason);
          span.span.ok = 1;
        }
        // An output is accepted only if the manifest declares it for this feature, as a non-input
        // with a hash; resolve later checks the file against that hash.
        for (const auto& [resource_id, path] : outputs) {
          const ModResource* r = modpkg_find_resource(version->resources, feature.id, resource_id);
          if (!r || r->input_only || r->sha256.empty()) fail("preparer returned an undeclared or unverified output");
          std::string text;
          if (!utf8_text(path, text)) fail("locale not supported");
          working[id].features[feature.id].resources[resource_id] = text;
        }
        // An optional output may be left out, while a required one must have an entry in outputs.
        for (const ModResource& r : version->resources)
          if (r.feature == feature.id && !r.input_only && r.required && !outputs.count(r.id))
            fail(version->name + ": preparer omitted " + r.label);
      }
    }
    selections = std::move(working);
    if (error) error->clear();
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

}  // namespace QuillruneV4
