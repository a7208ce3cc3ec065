#pragma once
// The mod package manager's reading half: package manifests (manifest.toml),
// the `bundled` and `installed` stores under the mods root, the player's
// selection in state.toml and the operations that edit and check it.
//
// Operations return true on success and fill an optional error text only on
// failure; nothing throws to a caller.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

struct DiscImage;

namespace QuillruneV4 {

enum class ModChannel : uint32_t { stable = 0, experimental = 1, developer = 2 };
enum class ModStore : uint32_t { bundled = 0, installed = 1 };
enum class ModOptionType : uint32_t { boolean = 0, choice = 1, integer = 2 };
enum class ModConstraintKind : uint32_t { ordered_integer = 0, requires_feature = 1 };
enum class ModDirection : uint32_t { nondecreasing = 0, nonincreasing = 1 };
enum class ModPatchTarget : uint32_t { main_exe = 0, disc_raw = 1, disc_user = 2 };
enum class ModEncoding : uint32_t { u8 = 0, u16le = 1, u32le = 2, mips_lui_ori_u32 = 3 };
enum class ModCompareOp : uint32_t { eq = 0, ne = 1, lt = 2, le = 3, gt = 4, ge = 5 };

// Option id -> required value text, ordered by option id.
using ModConditionMap = std::map<std::string, std::string>;

struct ModAuthorLink {
  std::string name;
  std::string url;
  bool operator==(const ModAuthorLink&) const = default;
};

struct ModTarget {
  std::string game_id;
  std::string exe_sha256;
  std::string disc_sha256;
  bool operator==(const ModTarget&) const = default;
};

struct ModDependency {
  std::string id;
  std::string version = "*";
  bool operator==(const ModDependency&) const = default;
};

struct ModSemVer {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  std::string prerelease;
  bool valid = false;
};

struct ModFeature {
  std::string id;
  std::string name;
  std::string author;
  std::string description;
  std::string group = "General";
  ModChannel channel = ModChannel::stable;
  bool default_enabled = false;
  bool hidden = false;
  bool implicit = false;
  bool operator==(const ModFeature&) const = default;
};

// Where each feature id stands in its package's list: a lookup aid that the
// manifest reader fills, never part of what a package is (two packages with
// the same features are equal whatever their aids hold).
struct ModFeatureIndex {
  std::unordered_map<std::string, size_t> at;
  bool operator==(const ModFeatureIndex&) const { return true; }
};

struct ModChoice {
  std::string value;
  std::string label;
  bool operator==(const ModChoice&) const = default;
};

struct ModOption {
  std::string feature;
  std::string id;
  std::string label;
  std::string description;
  std::string group = "General";
  ModOptionType type = ModOptionType::boolean;
  std::string default_value;  // the manifest's `default`, as value text
  int64_t min = 0;
  int64_t max = 0;
  int64_t step = 1;
  std::vector<ModChoice> choices;
  std::string disabled_by;
  bool operator==(const ModOption&) const = default;
};

struct ModConstraint {
  std::string feature;
  ModConstraintKind kind = ModConstraintKind::ordered_integer;
  ModDirection direction = ModDirection::nondecreasing;
  std::vector<std::string> options;
  std::string requires_feature;
  std::string requires_option;
  std::string requires_value;
  bool operator==(const ModConstraint&) const = default;
};

struct ModRequirement {
  std::string feature;
  std::string package;
  std::string version = "*";
  std::string requires_feature;
  ModConditionMap conditions;
  bool operator==(const ModRequirement&) const = default;
};

struct ModSparseField {
  int64_t offset = 0;
  std::vector<uint8_t> literal;
  std::string option;
  ModEncoding encoding = ModEncoding::u8;
  int64_t addend = 0;
  bool operator==(const ModSparseField&) const = default;
};

struct ModPatch {
  std::string feature;
  ModPatchTarget target = ModPatchTarget::main_exe;
  int64_t address = 0;
  std::vector<uint8_t> expected;
  std::vector<uint8_t> replace;
  std::string from_option;
  ModEncoding from_encoding = ModEncoding::u8;
  int64_t from_offset = 0;
  int64_t from_addend = 0;
  bool omit_when_default = false;
  std::string when_option;
  std::string when_value;
  ModConditionMap conditions;
  bool has_when_integer = false;
  std::string when_integer_option;
  ModCompareOp when_integer_op = ModCompareOp::eq;
  int64_t when_integer_value = 0;
  std::vector<ModSparseField> fields;
  int64_t order = 0;
  bool operator==(const ModPatch&) const = default;
};

struct ModOverlay {
  std::string feature;
  ModPatchTarget target = ModPatchTarget::disc_raw;
  int64_t offset = 0;
  std::filesystem::path file;
  std::string sha256;
  std::string expected_sha256;
  uint64_t length = 0;
  ModConditionMap conditions;
  bool has_when_feature = false;
  std::string when_feature_package;
  std::string when_feature_feature;
  bool when_feature_enabled = true;
  int64_t order = 0;
  bool operator==(const ModOverlay&) const = default;
};

struct ModPluginDecl {
  std::string feature;
  std::string id;
  ModConditionMap conditions;
  int64_t order = 0;
  bool netplay_local_view = false;
  bool netplay_input = false;
  bool netplay_host_output = false;
  bool operator==(const ModPluginDecl&) const = default;
};

struct ModResource {
  std::string feature;
  std::string id;
  std::string label;
  std::string description;
  std::string file_patterns;
  std::string file_description;
  std::string format = "file";
  bool required = false;
  int64_t size = 0;
  std::string sha256;
  std::string shared_source;
  bool input_only = false;
  bool hidden = false;
  std::string default_path;  // the manifest's `default`
  bool operator==(const ModResource&) const = default;
};

struct ModDerivedDisc {
  std::string kind = "vcdiff";
  std::filesystem::path patch;
  std::string patch_sha256;
  int64_t output_size = 0;
  std::string output_sha256;
  std::string when_option;
  std::string when_value;
  ModConditionMap conditions;
  bool operator==(const ModDerivedDisc&) const = default;
};

// One package version as read from its manifest.toml.
struct ModPackage {
  uint32_t format_version = 0;
  std::string id;
  std::string version;
  std::string name;
  std::string author;
  std::vector<ModAuthorLink> author_links;
  std::string description;
  std::string license;
  std::string source_name;
  std::string source_url;
  std::string resolver = "declarative";
  std::string prepare;
  std::string save_compatibility = "shared";
  ModChannel channel = ModChannel::stable;
  ModStore store = ModStore::installed;
  std::filesystem::path folder;
  std::vector<ModTarget> targets;
  std::vector<ModDependency> dependencies;
  std::vector<std::string> conflicts;
  std::vector<ModFeature> features;
  ModFeatureIndex feature_index;
  std::vector<ModOption> options;
  std::vector<ModConstraint> constraints;
  std::vector<ModRequirement> requirements;
  std::vector<ModPatch> patches;
  std::vector<ModOverlay> overlays;
  std::vector<ModPluginDecl> plugins;
  std::vector<ModResource> resources;
  std::vector<ModDerivedDisc> derived_discs;
  bool operator==(const ModPackage&) const = default;
};

// The choices for one feature of a package.
struct ModFeatureSelection {
  bool enabled = false;
  bool enabled_set = false;  // false: the feature follows its default_enabled
  std::map<std::string, std::string> values;
  std::map<std::string, std::string> resources;
  bool operator==(const ModFeatureSelection&) const = default;
};

// The choices for one package.
struct ModSelection {
  bool enabled = false;  // switches an implicit (legacy) package as a whole
  std::string version;   // empty: the newest catalogued version
  std::map<std::string, std::string> values;
  std::map<std::string, ModFeatureSelection> features;
  bool operator==(const ModSelection&) const = default;
};

// A feature switched on because another package's requirement asked for it.
struct ModPlanActivation {
  std::string package_id;
  std::string feature_id;
  std::string required_by_package_id;
  std::string required_by_feature_id;
  bool operator==(const ModPlanActivation&) const = default;
};

struct ModPlanConflict {
  std::string message;
  std::string location;
  std::string package_id;
  std::string feature_id;
  std::string other_package_id;
  std::string other_feature_id;
  bool operator==(const ModPlanConflict&) const = default;
};

using ModSelectionMap = std::map<std::string, ModSelection>;
using ModVersionMap = std::map<std::string, ModPackage>;
using ModCatalog = std::map<std::string, ModVersionMap>;

// ---- Small services shared by the whole package manager ----

// 1 to 96 of a-z 0-9 - . _, not beginning or ending with '.'.
bool modpkg_valid_id(const std::string& id);
ModSemVer modpkg_parse_semver(const std::string& text);
int modpkg_compare_versions(const std::string& a, const std::string& b);
// True when text may be resolved against a package folder without leaving it.
bool modpkg_safe_relative_path(const std::string& text);
// A package-relative text as a path under folder; '\' separates as '/' does.
std::filesystem::path modpkg_join_relative(const std::filesystem::path& folder, const std::string& text);
bool modpkg_is_http_url(const std::string& text);
const char* modpkg_channel_name(ModChannel channel);
bool modpkg_parse_channel(const std::string& word, ModChannel& out);
bool modpkg_read_file(const std::filesystem::path& path, std::vector<uint8_t>& out, std::string* error);
std::string modpkg_file_sha256(const std::string& bytes);
bool modpkg_is_sha256_text(const std::string& text);
bool modpkg_parse_hex(const std::string& text, std::vector<uint8_t>& out);
bool modpkg_parse_encoding(const std::string& word, ModEncoding& out);
bool modpkg_parse_integer_text(const std::string& text, int64_t& out);
const ModFeature* modpkg_find_feature(const std::vector<ModFeature>& features, const std::string& id);
// The same through the package's index, in constant time while the index
// matches the list; a package whose list changed since is still answered
// right, by the linear walk.
const ModFeature* modpkg_find_feature(const ModPackage& package, const std::string& id);
// Fills the package's feature index from its list.
void modpkg_index_features(ModPackage& package);
// The passes over the whole catalogue (resolving a plan) ask this check
// between packages and stages; a nonzero answer ends the pass at once with
// kModStopped among its errors. The program sets its stop-signal check.
void modpkg_set_stop_check(int (*check)());
bool modpkg_stop_requested();
inline constexpr const char* kModStopped = "stopped by a stop request";
const ModOption* modpkg_find_option(const std::vector<ModOption>& options, const std::string& feature,
                                    const std::string& id);
const ModResource* modpkg_find_resource(const std::vector<ModResource>& resources, const std::string& feature,
                                        const std::string& id);
bool modpkg_option_value_valid(const ModOption& option, const std::string& value);
bool modpkg_check_integer_constraint(const ModPackage& package, const ModConstraint& constraint,
                                     const std::function<std::string(const std::string&)>& value, std::string* error);
// Removes the developer-channel features and everything that belongs to them;
// true while a feature remains.
bool modpkg_strip_developer_features(ModPackage& package);
// A version folder whose only feature is the one made for a legacy manifest.
bool modpkg_is_implicit_package(const ModPackage& package);
// A TOML basic string: \n \r \" \\ escaped, other control bytes as \uXXXX.
std::string modpkg_toml_quote(const std::string& text);
bool modpkg_version_satisfies(const std::string& version, const std::string& requirement);

// ---- The feature-enabled rule, option value text and constraint test ----

const ModFeatureSelection* modpkg_feature_selection(const ModPackage& version, const ModSelection& selection,
                                                    const std::string& feature);
bool modpkg_feature_enabled(const ModPackage& version, const ModSelection& selection, const ModFeature& feature);
std::string modpkg_effective_option(const ModPackage& version, const ModSelection& selection,
                                    const std::string& feature, const std::string& option);
bool runtime_constraint_satisfied(const ModPackage& version, const ModSelection& selection,
                                  const ModConstraint& constraint, std::string* error);
bool modpkg_feature_requirements(const ModPackage& version, ModSelection& working, const std::string& feature,
                                 std::set<std::string>& in_progress, std::string* error);
void modpkg_disable_unsatisfied(const ModPackage& version, ModSelection& working);
bool modpkg_check_constraints(const ModPackage& version, const ModSelection& selection, std::string* failing_feature,
                              std::string* message);
bool modpkg_options_match(const ModPackage& version, const ModSelection& selection, const std::string& feature,
                          const ModConditionMap& conditions);
std::filesystem::path modpkg_feature_resource_path(const ModPackage& version, const ModSelection& selection,
                                                   const std::string& feature, const std::string& resource);
void modpkg_requirement_message(std::vector<std::string>* messages, std::vector<ModPlanConflict>* conflicts,
                                const std::string& owner_id, const ModRequirement& requirement,
                                const std::string& reason);

// ---- The plan a resolution produces ----

// Verified donor media: the normalised bytes, shared read-only by every plan
// that holds them.
using ModDonorMedia = std::shared_ptr<const std::vector<uint8_t>>;

struct ModPlanSegment {
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const ModPlanSegment&) const = default;
};

// One guarded write; a sparse write owns only its segments of the guard range.
struct ModPlanWrite {
  uint32_t target = 0;  // ModPatchTarget
  uint64_t address = 0;
  std::vector<uint8_t> expected;
  std::vector<uint8_t> replacement;
  std::vector<ModPlanSegment> segments;
  std::string package_id;
  std::string feature_id;
  bool operator==(const ModPlanWrite&) const = default;
};

struct ModPlanOverlay {
  uint32_t target = 1;
  uint64_t offset = 0;
  std::vector<uint8_t> payload;
  std::string sha256;
  std::string expected_sha256;
  std::string package_id;
  std::string feature_id;
  bool operator==(const ModPlanOverlay&) const = default;
};

struct ModPlanDerivedDisc {
  std::string kind;
  std::filesystem::path patch_path;
  std::string patch_sha256;
  int64_t output_size = 0;
  std::string output_sha256;
  std::string package_id;
  bool operator==(const ModPlanDerivedDisc&) const = default;
};

struct ModPluginBinding {
  std::string plugin_id;
  std::string package_id;
  std::string feature_id;
  bool netplay_local_view = false;
  bool netplay_input = false;
  bool netplay_host_output = false;
  bool operator==(const ModPluginBinding&) const = default;
};

struct ModPlanResource {
  std::string package_id;
  std::string feature_id;
  std::string resource_id;
  std::filesystem::path path;
  std::string format;
  std::string sha256;
  ModDonorMedia donor;
};

struct ModPlan {
  bool ok = false;
  std::string plan_id;
  std::vector<const ModPackage*> packages;
  std::vector<ModPlanWrite> writes;
  std::vector<ModPlanOverlay> overlays;
  std::vector<ModPlanDerivedDisc> derived_discs;
  std::vector<ModPluginBinding> plugins;
  std::vector<ModPlanResource> resources;
  std::vector<ModPlanConflict> conflicts;
  std::vector<ModPlanActivation> activations;
  ModSelectionMap selections;
  std::vector<std::string> errors;
  // The text plan_id is the SHA-256 of; empty unless ok.
  std::string identity;
};

// What a built-in resolver may read besides its own package.
struct ModResolverContext {
  const std::map<std::string, const ModPackage*>& active;
  const ModSelectionMap& selections;
};

// Two lower-case hex digits per byte.
std::string modpkg_hex_encode(const std::vector<uint8_t>& bytes);
// Checks that path holds exactly the declared donor media and loads its
// normalised bytes.
bool modpkg_check_donor(const std::filesystem::path& path, const std::string& format, uint64_t size,
                        const std::string& sha256, ModDonorMedia& donor, std::string* error);
// One 2048-byte user-data sector of a donor disc; throws std::runtime_error.
void modpkg_read_donor_sector(DiscImage* image, uint32_t lba, uint8_t* out);
// A canonical Huffman decoding table: codes per length, symbols in code order.
struct ModInflateTable {
  std::array<uint16_t, 16> counts{};
  std::vector<uint16_t> symbols;
};
// False for an over-subscribed set, a length above 15 or no code at all.
bool modpkg_inflate_table(const std::vector<uint8_t>& lengths, ModInflateTable& table);
// The plan checks: duplicates dropped, clashes reported and dropped.
void modpkg_check_plan(ModPlan& plan);
// The identity text of a finished plan.
std::string modpkg_plan_identity(const ModPlan& plan, const std::string& disc_sha256);

class ModPackageManager {
 public:
  std::filesystem::path root;
  bool include_developer_channel = true;
  std::vector<std::string> messages;
  ModCatalog catalog;
  ModSelectionMap selections;
  std::map<std::string, std::filesystem::path> sources;

  // modpkg_manager_init
  explicit ModPackageManager(std::filesystem::path root_path = {});

  bool read_manifest(const std::filesystem::path& path, ModPackage& out, std::string* error) const;

  // Stores and catalog.
  void modpkg_set_root(const std::filesystem::path& path);
  std::filesystem::path modpkg_store_bundled() const;
  std::filesystem::path modpkg_store_installed() const;
  bool modpkg_scan(std::string* error);
  void modpkg_migrate_catalog();
  bool modpkg_scan_store(const std::filesystem::path& folder, ModStore store, std::string* error);
  const ModPackage* modpkg_find_version(const std::string& id, const std::string& version) const;

  // state.toml.
  bool modpkg_load_state(std::string* error);
  bool modpkg_save_state(std::string* error) const;
  // The text modpkg_save_state publishes.
  std::string modpkg_state_text() const;

  // Selection operations.
  const ModPackage* modpkg_selection_of(const std::string& id) const;
  bool modpkg_select_version(const std::string& id, const std::string& version, std::string* error);
  bool modpkg_enable_package(const std::string& id, bool enabled, std::string* error);
  bool modpkg_set_package_option(const std::string& id, const std::string& option, const std::string& value,
                                 std::string* error);
  bool modpkg_enable_feature(const std::string& id, const std::string& feature, bool enabled, std::string* error);
  bool modpkg_set_feature_option(const std::string& id, const std::string& feature, const std::string& option,
                                 const std::string& value, std::string* error);
  bool modpkg_set_feature_resource(const std::string& id, const std::string& feature, const std::string& resource,
                                   const std::filesystem::path& path, std::string* error);
  bool modpkg_is_feature_enabled(const std::string& id, const std::string& feature) const;
  const ModFeature* modpkg_selected_feature(const std::string& id, const std::string& feature) const;
  std::string modpkg_selected_option(const std::string& id, const std::string& feature,
                                     const std::string& option) const;
  std::vector<std::string> modpkg_uncatalogued_selections() const;

  // Selection validation.
  ModSelectionMap modpkg_validate_selection(std::vector<ModPlanActivation>* activations,
                                            std::vector<ModPlanConflict>* conflicts,
                                            std::vector<std::string>* messages_out) const;
  std::filesystem::path modpkg_resource_path(const std::string& id, const std::string& feature,
                                             const std::string& resource) const;
  bool modpkg_feature_required_only(const std::string& id, const std::string& feature) const;
  bool modpkg_remove_version(const std::string& id, const std::string& version, std::string* error);

  // Resolution of the selection into the plan for one game image.
  ModPlan resolve(const std::string& game_id, const std::string& exe_sha256, const std::string& disc_sha256,
                  bool skip_preparer_resources) const;
  // Runs the registered media preparers of every targeted package with an
  // enabled feature; their outputs enter the selection only when all succeed.
  bool modpkg_prepare_media(const std::string& game_id, const std::filesystem::path& image,
                            const std::filesystem::path& imports_dir, std::string* error, bool alternate);
  // Installs a package from a ZIP archive into the installed store.
  bool modpkg_install_zip(const std::filesystem::path& archive, std::string* out_id, std::string* out_version,
                          std::string* error);

 private:
  const ModSelection& stored_selection(const std::string& id) const;
  bool commit_working(const std::string& id, const ModPackage& version, ModSelection& working,
                      const std::string& feature, std::string* error);
};

}  // namespace QuillruneV4
