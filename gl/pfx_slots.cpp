// The four post-processing slots and their settings: which user effect is
// chosen (the environment's choice wins for the whole run), the bloom
// strength and threshold, loading each slot once, and whether the renderer
// must tag primitives for the bloom mask.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/env.h"
#include "gl/postfx.h"
#include "gl/render_thread.h"

namespace {

// Indexed by PostSlot. With both flags 0 a slot has not been tried yet; loaded means that its
// effect was read, and failed bars it until the flags are cleared.
PostEffectSlot g_slots[4];

struct PostSettings {
  char user_name[1024];
  // Set once post_shader has taken the name from the environment; from then on the names passed to
  // it are ignored.
  bool name_locked;
  float bloom_strength;
  float bloom_threshold;
  bool mask_needed;
};
PostSettings g_set{{0}, false, 0.0f, 0.55f, false};

bool slot_uses_mask(int s) {
  return g_slots[s].loaded && g_slots[s].fx.uses_mask;
}

// Bloom above 0 settles it alone. Otherwise the flag depends on the user effect and on the
// anti-aliasing slot of the current mode, and a slot not yet loaded counts as needing no mask.
void recompute_mask_needed() {
  bool needed = g_set.bloom_strength > 0.0f;
  if (!needed) {
    const int32_t aa = post_aa_get();
    needed = (g_set.user_name[0] && slot_uses_mask(POST_SLOT_USER)) || (aa == 1 && slot_uses_mask(POST_SLOT_FXAA)) ||
             (aa == 2 && slot_uses_mask(POST_SLOT_FXAA_HQ));
  }
  // The renderer reads the flag whenever it decides whether to tag primitives
  // (gl_vertex_depth_wanted), so storing the change is all it takes.
  if (needed != g_set.mask_needed) g_set.mask_needed = needed;
}

// The names are zeroed even when the renderer is not ready and nothing can be deleted. Zero
// programs and sizes make run_effect build everything again.
void release_slot_gl(PostEffectSlot& slot) {
  if (g_glr.ready) {
    for (PfxPassGl& p : slot.gl) {
      if (p.program && glDeleteProgram) glDeleteProgram(p.program);
      if (p.fbo) glDeleteFramebuffers(1, &p.fbo);
      if (p.tex) glDeleteTextures(1, &p.tex);
      if (p.down_fbo) glDeleteFramebuffers(1, &p.down_fbo);
      if (p.down_tex) glDeleteTextures(1, &p.down_tex);
    }
  }
  std::memset(slot.gl, 0, sizeof slot.gl);
}

}  // namespace

PostEffectSlot& post_slot_mut(int slot) {
  return g_slots[slot];
}

float post_bloom_threshold() {
  return g_set.bloom_threshold;
}

bool post_user_named() {
  return g_set.user_name[0] != '\0';
}

const PostEffectSlot& post_effect_slot(int slot) {
  return g_slots[slot];
}

int pfx_load_effect(int slot) {
  if (slot < 0 || slot > 3) return 0;
  PostEffectSlot& s = g_slots[slot];
  // Tested before loaded because both flags can be set: an effect may load well and then have a
  // pass that does not compile in run_effect.
  if (s.failed) return 0;
  if (s.loaded) return 1;
  char msg[256] = {0};
  int ok;
  if (slot == POST_SLOT_USER) {
    ok = pfx_load_file(g_set.user_name, &s.fx, msg, sizeof msg);
  } else {
    static const char* const kPresets[4] = {"bloom", nullptr, "fxaa", "fxaa_hq"};
    ok = pfx_load_builtin_preset(kPresets[slot], &s.fx, msg, sizeof msg);
  }
  if (!ok) {
    std::printf("quillrune: post effect '%s' not loaded: %s\n", slot == POST_SLOT_USER ? g_set.user_name : "built-in",
                msg);
    std::fflush(stdout);
    s.failed = 1;
    return 0;
  }
  s.loaded = 1;
  if (slot == POST_SLOT_USER) {
    std::printf("quillrune: post shader '%s' (%d passes%s)\n", g_set.user_name, s.fx.pass_count,
                s.fx.uses_mask ? ", mask" : "");
    std::fflush(stdout);
  }
  return 1;
}

void post_shader(const char* name) {
  gl_sync_named("post_shader");
  if (!g_set.name_locked) {
    // Any non-null answer locks the name, even an empty text, which leaves the user slot without
    // an effect.
    if (const char* env = env_raw("PSX_POST_SHADER")) {
      std::snprintf(g_set.user_name, sizeof g_set.user_name, "%s", env);
      g_set.name_locked = true;
    } else {
      PostEffectSlot& s = g_slots[POST_SLOT_USER];
      // The old effect goes completely before the new name is stored, and both flags are cleared
      // so that a name that failed before gets another try.
      release_slot_gl(s);
      pfx_effect_free(&s.fx);
      s.loaded = 0;
      s.failed = 0;
      std::snprintf(g_set.user_name, sizeof g_set.user_name, "%s", name ? name : "");
    }
  }
  if (g_set.user_name[0]) pfx_load_effect(POST_SLOT_USER);
  recompute_mask_needed();
}

bool post_shader_active() {
  gl_sync_named("post_shader");
  return g_slots[POST_SLOT_USER].loaded && !g_slots[POST_SLOT_USER].failed;
}

void set_bloom(float strength) {
  gl_sync_named("set_bloom");
  // The environment replaces the argument on each call. Text that is not a number reads as 0 and
  // turns bloom off, while 3.5 is cut to 2 below.
  if (const char* env = env_raw("PSX_BLOOM"); env && env[0]) strength = static_cast<float>(std::atof(env));
  if (!(strength > 0.0f)) strength = 0.0f;  // negative values and NaN
  if (strength > 2.0f) strength = 2.0f;
  g_set.bloom_strength = strength;
  recompute_mask_needed();
}

float bloom_strength() {
  return g_set.bloom_strength;
}

void bloom_debug(float strength, float threshold, double, BloomDebugInfo* out) {
  gl_sync_named("bloom_debug");
  // A strength outside 0 to 2, or NaN, leaves the stored one alone, so a caller can pass -1 just
  // to read the figures; a threshold of 0 or less does the same.
  if (strength >= 0.0f && strength <= 2.0f) {
    g_set.bloom_strength = strength;
    recompute_mask_needed();
  }
  if (threshold > 0.0f) g_set.bloom_threshold = threshold;
  if (out) {
    *out = BloomDebugInfo{};
    out->strength = g_set.bloom_strength;
    out->threshold = g_set.bloom_threshold;
    out->runs = post_bloom_runs_add(0);
    out->reused = post_reused_passes_add(0);
  }
}

bool post_mask_needed() {
  return g_set.mask_needed;
}

void post_slots_release_gl() {
  for (PostEffectSlot& s : g_slots) release_slot_gl(s);
}

void post_slots_reset() {
  for (PostEffectSlot& s : g_slots) {
    // Has to come before the memset, which wipes everything the slot refers to. GL names are
    // forgotten here without being deleted.
    pfx_effect_free(&s.fx);
    std::memset(&s, 0, sizeof s);
  }
  g_set = PostSettings{{0}, false, 0.0f, 0.55f, false};
}
