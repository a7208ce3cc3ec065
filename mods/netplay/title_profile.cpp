// The title netplay profile: registration, its state and the queries.
#include "mods/netplay/title_profile.h"

#include <cstring>
#include <string>

#include "core/checksum.h"
#include "mods/runtime/image_util.h"

namespace {

// Points at the caller's struct, which must stay alive and unchanged while registered.
const TitleNetplayProfile* g_profile = nullptr;
int32_t g_mode = 0;
bool g_session = false;
// Built on first use, so it is ready even if called while other static objects are still being
// initialised.
std::string& digest_text() {
  static std::string text;
  return text;
}

// Opens the fingerprint: 30 characters, hashed with their terminator.
constexpr char kFingerprintKind[] = "quillrune-title-profile-fp-v01";
static_assert(sizeof kFingerprintKind == 31);

// Null means the field was left out, while an empty string was given but is not filled; refused()
// treats the two differently.
bool given(const char* text) {
  return text != nullptr;
}
bool filled(const char* text) {
  return text != nullptr && text[0] != '\0';
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Empty, or 64 hex digits lowered; false for anything else.
bool lower_hex64(const char* text, std::string& out) {
  // After a bad digit out keeps the digits read so far, so callers must ignore it on false.
  out.clear();
  const size_t n = std::strlen(text);
  if (n != 0 && n != 64) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!is_hex(text[i])) return false;
    out.push_back(static_cast<char>(text[i] >= 'A' && text[i] <= 'F' ? text[i] - 'A' + 'a' : text[i]));
  }
  return true;
}

// The terminator is hashed too, which keeps "ab","c" apart from "a","bc". Null hashes like an
// empty string.
void add_text(Sha256Ctx& ctx, const char* text) {
  const char* t = text ? text : "";
  sha256_update(&ctx, reinterpret_cast<const uint8_t*>(t), std::strlen(t) + 1);
}

bool refused(const TitleNetplayProfile* p) {
  if (!p || !filled(p->sim_plugin) || !filled(p->id) || std::strlen(p->id) >= 64) return true;
  // The cast turns negative values into large ones, so this one test accepts just 0 to 7, the
  // three mode bits.
  if (static_cast<uint32_t>(p->modes) > 7) return true;
  if (given(p->renderer_plugin) && !filled(p->renderer_plugin)) return true;
  if (given(p->settings_package) != given(p->settings_feature)) return true;
  if (given(p->settings_package) && (!filled(p->settings_package) || !filled(p->settings_feature))) return true;
  if (given(p->renderer_option) != given(p->renderer_option_value)) return true;
  // The option is looked up in the settings selection and decides whether the renderer plug-in is
  // bound, so it needs both of them.
  if (given(p->renderer_option) && (!filled(p->renderer_option) || !given(p->renderer_plugin) ||
                                    !given(p->settings_package) || !filled(p->renderer_option_value)))
    return true;
  return false;
}

}  // namespace

// The first accepted profile keeps the place. Registering the same pointer again returns 1 and
// leaves the current mode alone.
int32_t title_profile_register(const TitleNetplayProfile* profile) {
  if (refused(profile)) return 0;
  if (g_profile) return g_profile == profile ? 1 : 0;
  g_profile = profile;
  const int32_t m = profile->modes;
  // Starts in the lowest supported mode: modes 6 gives 1, modes 4 gives 2, and 0 stays at 0.
  g_mode = (m & 1) ? 0 : (m & 2) ? 1 : (m & 4) ? 2 : 0;
  return 1;
}

const TitleNetplayProfile* title_profile() {
  return g_profile;
}

const char* title_profile_id(const char* fallback) {
  return g_profile ? g_profile->id : fallback;
}

bool title_profile_allows_rollback() {
  return !g_profile || g_profile->rollback != 0;
}

bool title_profile_allows() {
  return !(g_session && g_profile && g_profile->save_states == 0);
}

// Without a registered profile the flag stays false even when on is true.
void title_profile_session_set(bool on) {
  g_session = on && g_profile != nullptr;
}

bool title_profile_session() {
  return g_session;
}

// Mixes the profile id, and the mode if the profile declares any, into the seed. Peers with
// different modes get different seeds, so the mode must be settled first.
uint32_t title_profile_seed(uint32_t seed) {
  if (!g_profile) return seed;
  uint32_t h = 2166136261u;
  for (const char* c = g_profile->id; *c; ++c) h = (h ^ static_cast<uint8_t>(*c)) * 16777619u;
  if (g_profile->modes != 0) h = (h ^ static_cast<uint32_t>(g_mode)) * 16777619u;
  return seed ^ h;
}

// Empty text clears the digest, even without a profile. Rejected text leaves the earlier digest in
// place.
bool title_profile_set_digest(const char* text) {
  if (!text) return false;
  if (text[0] == '\0') {
    digest_text().clear();
    return true;
  }
  if (!g_profile || !given(g_profile->settings_package) || std::strlen(text) != 64) return false;
  std::string lowered;
  if (!lower_hex64(text, lowered)) return false;
  digest_text() = lowered;
  return true;
}

// The pointer is into the stored string and should not be kept across a change of the digest.
const char* title_profile_digest() {
  return digest_text().c_str();
}

// Without a profile the checked hex is just copied in lower case, so empty input gives an empty
// text. With one, the result also depends on the current mode and digest, which must be set
// beforehand.
bool title_profile_fingerprint(const char* hex, char* out) {
  if (!out) return false;
  std::string lowered;
  if (!lower_hex64(hex ? hex : "", lowered)) return false;
  if (!g_profile) {
    std::memcpy(out, lowered.c_str(), lowered.size() + 1);
    return true;
  }
  const TitleNetplayProfile& p = *g_profile;
  Sha256Ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, reinterpret_cast<const uint8_t*>(kFingerprintKind), sizeof kFingerprintKind);
  add_text(ctx, lowered.c_str());
  add_text(ctx, p.sim_plugin);
  add_text(ctx, p.id);
  const uint8_t modes = static_cast<uint8_t>(p.modes);
  // Peers must agree on the order and width of these bytes. Comparing with 0 makes a flag of 1 and
  // a flag of 5 hash alike.
  const uint8_t flags[6] = {modes,
                            static_cast<uint8_t>(modes != 0 ? g_mode : 0),
                            static_cast<uint8_t>(p.rollback != 0),
                            static_cast<uint8_t>(p.save_states != 0),
                            static_cast<uint8_t>(p.title_flag != 0),
                            static_cast<uint8_t>(p.gl_textures != 0)};
  sha256_update(&ctx, flags, sizeof flags);
  add_text(ctx, g_mode != 0 ? p.renderer_plugin : "");
  if (given(p.settings_package)) {
    add_text(ctx, p.settings_package);
    add_text(ctx, p.settings_feature);
    add_text(ctx, digest_text().c_str());
    add_text(ctx, p.renderer_plugin);
    add_text(ctx, p.renderer_option);
    add_text(ctx, p.renderer_option_value);
  }
  uint8_t digest[32];
  sha256_final(&ctx, digest);
  const std::string text = mod_digest_hex(digest);
  std::memcpy(out, text.c_str(), 65);
  return true;
}

bool title_profile_set_mode(int32_t mode) {
  const uint32_t m = static_cast<uint32_t>(mode);
  // As unsigned, -1 fails the range test before it can reach the shift. With modes 5, modes 0 and
  // 2 are accepted and 1 is refused.
  if (m >= 3 || !g_profile || !(static_cast<uint32_t>(g_profile->modes) & (1u << m))) return false;
  g_mode = mode;
  return true;
}

int32_t title_profile_mode() {
  return g_mode;
}

// The callback is offered only during a session; otherwise title_profile_run_sim returns 0.
bool title_profile_has_sim() {
  return g_session && g_profile && g_profile->sim_digest;
}

uint32_t title_profile_run_sim() {
  return title_profile_has_sim() ? g_profile->sim_digest() : 0;
}

bool title_profile_needs_gl_textures() {
  return g_profile && g_profile->gl_textures != 0;
}

bool title_profile_mode_ok(int32_t renderer_kind) {
  return !g_profile || g_profile->gl_textures == 0 || renderer_kind == 1;
}

// Drops the mode, session flag and digest along with the profile, so that none carries over to the
// next one registered.
void title_profile_forget() {
  g_profile = nullptr;
  g_mode = 0;
  g_session = false;
  digest_text().clear();
}
