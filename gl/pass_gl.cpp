// The GL side of render passes: the pass rectangle of every VRAM surface is
// backed up before the pass and put back after it, writes outside it are
// journaled, and what the pass drew is kept as an in-between image, a stereo
// eye, or left in place (a local view). Stereo pairs are published here, with
// optional PNG dumps, and shown side by side by the present path.
#include "gl/pass_gl.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/env.h"
#include "devices/timers.h"
#include "core/hooks/diagnostics.h"
#include "gl/gl_draw_env.h"
#include "gl/gl_internal.h"
#include "gl/gl_wide.h"
#include "gl/interp_blend.h"
#include "gl/pass.h"
#include "gl/pass_helpers.h"
#include "gl/postfx.h"
#include "core/png_writer.h"
#include "gl/present.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"
#include "include/psx_runtime.h"
#include "platform/clock.h"

// Borrows the live VRAM surfaces for one extra drawing pass and then rolls them back. gl_begin
// serves all three kinds of pass: it checks the request, flushes pending work, saves the rectangle
// and marks the pass active. The matching end call flushes again, copies out what is wanted and
// runs gl_restore. All of this shares the single state G, so one pass can be open at a time, and a
// begin during another is refused. While a pass is open, the guard hooks record pixels outside the
// rectangle in this journal. The planning functions turn measured pass costs and idle time into
// the number of in-between images to draw.
VramJournal g_pass_journal{};

namespace {

// The size is stored only once the framebuffer has proved complete, so a failed target keeps size
// 0x0 and the next request builds it again. All zeros means nothing is allocated.
struct Target {
  GLuint tex, rb, fbo;
  int32_t w, h;
};

// Two of these take turns: G.published selects the one on show, and the other collects the eyes of
// the next pair. The rectangle is in VRAM pixels, while eye_w and eye_h include the render scale.
struct StereoRecord {
  Target eye[2];
  int32_t eye_w[2], eye_h[2];
  int32_t x, y, w, h;
  // One bit for each eye that was copied without error: 1 after eye 0, 2 after eye 1, and 3 when
  // the pair can be published.
  uint32_t staged;
  uint64_t pair_id, guest_cycle;
  int32_t views[2][3];
};

struct CaptureRecord {
  uint64_t pair_id, guest_cycle;
  int32_t w, h;
  int32_t views[2][3];
};

struct GlPassState {
  int32_t active;
  uint8_t local;
  int32_t x, y, w, h;
  // 0 is an in-between pass, 1 a stereo eye, 2 a local view.
  int32_t kind;
  int32_t verified;
  int32_t set_index;
  uint64_t journaled, backups_reused;
  uint64_t generation;
  int32_t flip_shown;
  GlPassDecision decision;
  Target backup_hr, backup_raw, backup_wide;
  // The native-wide surface the pass also covers (its rows), when in use.
  int32_t wide, wide_slot, wide_scale, wide_width;
  uint16_t* backup_cpu;
  size_t backup_cpu_cap;
  // One word per row of 16-pixel tiles and one bit per column, so 32 words of 64 bits cover the
  // 1024x512 VRAM.
  uint64_t saved_drawn[32];
  DirtyRect saved_stale, saved_dirty;
  // The rectangle, scale and wide slot that the current backup was taken for; a later pass may
  // share the backup only if all of them match.
  int32_t reuse_valid, reuse_x, reuse_y, reuse_w, reuse_h, reuse_scale, reuse_wide;
  uint64_t vram_hash;
  // Verification: the pass rectangle of both surfaces as read at begin, and
  // as read again after the restore.
  uint8_t *verify_colour, *verify_raw, *check_colour, *check_raw;
  size_t verify_colour_cap, verify_raw_cap, check_colour_cap, check_raw_cap;
  Target journal_hr[64], journal_raw[64];
  StereoRecord stereo[2];
  // Index 0 or 1 of the record on show; published ^ 1 is the one being filled.
  int32_t published;
  uint8_t published_valid;
  int32_t presentation;
  int32_t dump_count;
  char dump_path[400];
  CaptureRecord captures[100];
  int32_t capture_count;
  int32_t pass_dump_count;
  char pass_dump_path[400];
  // Planning: the pass time since the last plan, the cost tracker and the
  // size it belongs to, textures made since the pass began.
  uint64_t prior_ticks;
  PassCostTracker tracker;
  int32_t tracker_w, tracker_h;
  // Handed to the cost tracker with each measured pass, so a pass that had to allocate can be told
  // apart from an ordinary one.
  uint8_t created;
  uint64_t rewarms;
  PassPlanStats plan_stats;
};

GlPassState G{};
// Kept apart from the renderer's state: the run report reads it after the
// renderer has shut down.
uint64_t g_stereo_presents = 0;
PassEnvSwitch g_refuse_env;
int32_t g_refuse_forced = 0;
bool g_refuse_announced = false;

// The environment switch wins over the flag set by pass_force_refuse. Its notice is printed once
// and not again until the test reset clears the announced flag.
bool refuse_forced() {
  if (pass_env_on(&g_refuse_env, "PSX_RENDER_PASS_REFUSE")) {
    if (!g_refuse_announced) {
      g_refuse_announced = true;
      std::fprintf(stderr, "quillrune: render passes refused by the backend (PSX_RENDER_PASS_REFUSE, debug)\n");
    }
    return true;
  }
  return g_refuse_forced != 0;
}

// True when a higher scale was asked for but the VRAM surface is still at 1x. All three refusal
// tests answer 2 in that case.
bool vram_held_at_1x() {
  return g_glr.requested_scale > 1 && g_glr.vram_scale <= 1;
}

// Never below 1, so sizes multiplied by it cannot collapse to zero before the surface has a scale.
int scale() {
  return g_glr.vram_scale > 0 ? g_glr.vram_scale : 1;
}

// A texture (nearest, clamped) with an optional depth-stencil renderbuffer
// and its framebuffer, recreated only when the size changes.
int32_t make_target(Target* t, int32_t w, int32_t h, GLenum internal, GLenum format, GLenum type, bool with_rb) {
  // A target of the right size is returned with its old pixels still in it, so the caller must
  // overwrite what it will read.
  if (t->fbo && t->w == w && t->h == h) return 1;
  // The earlier error is noted before the queue is drained, so the decision can tell a fault that
  // was already pending from one raised by this allocation.
  G.decision.gl_error_before = glGetError();
  gl_drain_errors();
  G.created = 1;
  if (t->fbo) glDeleteFramebuffers(1, &t->fbo);
  if (t->tex) glDeleteTextures(1, &t->tex);
  if (t->rb) glDeleteRenderbuffers(1, &t->rb);
  *t = Target{};
  t->tex = gl_create_texture(internal, w, h, format, type);
  if (with_rb) {
    glGenRenderbuffers(1, &t->rb);
    glBindRenderbuffer(GL_RENDERBUFFER, t->rb);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
  }
  glGenFramebuffers(1, &t->fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, t->fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t->tex, 0);
  if (t->rb) glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, t->rb);
  const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  G.decision.fbo_status = status;
  G.decision.gl_error = glGetError();
  // The GL names stay in the target although its size is still zero. The next call therefore
  // misses the early return, deletes them and starts afresh.
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    std::printf("quillrune: GL FBO incomplete (0x%X)\n", status);
    std::fflush(stdout);
    return 0;
  }
  t->w = w;
  t->h = h;
  return 1;
}

void free_target(Target* t) {
  if (t->fbo) glDeleteFramebuffers(1, &t->fbo);
  if (t->tex) glDeleteTextures(1, &t->tex);
  if (t->rb) glDeleteRenderbuffers(1, &t->rb);
  *t = Target{};
}

// Source and destination have the same size, so this is an exact copy without scaling. The scissor
// test would clip the destination, hence it is switched off first; it stays off afterwards, and
// both framebuffer bindings end at 0, so callers must not count on their earlier GL state.
void blit(GLuint from, int32_t sx, int32_t sy, int32_t w, int32_t h, GLuint to, int32_t dx, int32_t dy,
          GLbitfield mask) {
  glBindFramebuffer(GL_READ_FRAMEBUFFER, from);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, to);
  glDisable(GL_SCISSOR_TEST);
  glBlitFramebuffer(sx, sy, sx + w, sy + h, dx, dy, dx + w, dy + h, mask, GL_NEAREST);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

// Pending draws and CPU-side writes have to reach the GL surfaces before anything is copied from
// them. Both ends of a pass call this: at begin so the backup is complete, at the end so the
// captured image is.
void flush_and_upload() {
  gl_flush_untextured();
  gl_flush_textured();
  gl_upload_cpu_vram();
}

// Covers the whole 1024x512 array of 16-bit pixels, 1,048,576 bytes, so a stray write outside the
// pass rectangle shows up too. Without a CPU copy it gives 0 both before and after, which compares
// as unchanged.
uint64_t cpu_vram_hash() {
  if (!g_glr.cpu_vram) return 0;
  return pass_hash_bytes(PASS_HASH_SEED, g_glr.cpu_vram, 1024u * 512u * 2u);
}

// ---- the renderer's guard hooks ----

int hook_active(int* px, int* py, int* pw, int* ph) {
  if (!G.active) return 0;
  *px = G.x;
  *py = G.y;
  *pw = G.w;
  *ph = G.h;
  return 1;
}

int hook_clip(int px, int py, int pw, int ph, int vw, int vh, int* x, int* y, int* w, int* h) {
  return pass_sandbox_clip(px, py, pw, ph, vw, vh, 1, x, y, w, h);
}

int hook_journal_target(int entry, int ws, int hs, int w, int h) {
  // The journal targets exist for 64 entries; a higher index is refused instead of running past
  // the arrays.
  if (entry < 0 || entry >= 64) return 0;
  return make_target(&G.journal_hr[entry], ws, hs, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, false) &&
         make_target(&G.journal_raw[entry], w, h, GL_R16UI, GL_RED_INTEGER, GL_UNSIGNED_SHORT, false);
}

// Saves a region outside the pass rectangle before it is overwritten. The CPU pixels go first
// because that call yields the entry index, and both GL copies are stored under the same index for
// gl_restore. At scale 4, a 16x8 region at (32,64) is copied from (128,256) as 64x32 in the scaled
// surface and as 16x8 in the raw one. A return of 0 means nothing was copied here.
int hook_journal(const uint16_t* vram, int stride, int x, int y, int w, int h) {
  const int32_t i = pass_sandbox_journal(&g_pass_journal, vram, stride, x, y, w, h);
  if (i < 0) return 0;
  const int s = scale();
  blit(g_glr.vram_fbo, x * s, y * s, w * s, h * s, G.journal_hr[i].fbo, 0, 0, GL_COLOR_BUFFER_BIT);
  blit(g_glr.r16_fbo, x, y, w, h, G.journal_raw[i].fbo, 0, 0, GL_COLOR_BUFFER_BIT);
  ++G.journaled;
  return 1;
}

void install_hooks() {
  g_gl_present_hooks.pass_active = hook_active;
  g_gl_present_hooks.pass_sandbox_clip = hook_clip;
  g_gl_present_hooks.pass_sandbox_journal = hook_journal;
  g_gl_present_hooks.pass_eye_target = hook_journal_target;
}

// ---- begin, restore ----

int32_t refusal(int32_t kind) {
  // Asks the test that belongs to the kind of pass; 0 means the pass may run, and any other value
  // ends up in the decision's status.
  return kind == 0 ? pass_unavailable() : kind == 1 ? stereo_unavailable() : local_view_unavailable();
}

// The native-wide slot a pass at display x covers: only while the present
// source is the native-wide path and that display has a cached wide target.
int32_t wide_slot_for(int32_t x) {
  if (g_glr.last_present_path != 1 || g_glr.wide_width <= 0 || !gl_wide_target_find(x)) return -1;
  for (int32_t i = 0; i < 4; ++i)
    if (g_glr.wide[i].fbo && g_glr.wide[i].display_x == x) return i;
  return -1;
}

int32_t wide_slot_scale(int32_t slot) {
  const int32_t a = g_glr.wide[slot].alloc_scale;
  return a > 0 ? a : std::max(1, g_glr.internal_scale);
}

// Claims a frame set, gives its image 0 the right size and fills it from the current surface. A
// false return means that no set could be picked or the texture could not be made.
bool set_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t vblanks, int32_t crop_x, int32_t crop_y) {
  uint64_t ages[PASS_SET_COUNT];
  uint32_t in_use = 0;
  for (int i = 0; i < PASS_SET_COUNT; ++i) {
    ages[i] = g_pass_frame_sets[i].generation;
    if (g_pass_frame_sets[i].valid) in_use |= 1u << i;
  }
  // Sets that are not valid are offered as free. The generation number serves as age, because it
  // grows by one with every set begun.
  const int32_t pick = slot_pick_free_or_oldest(-1, in_use, ages, PASS_SET_COUNT);
  if (pick < 0) return false;
  G.set_index = pick;
  G.decision.generation = pick;
  PassFrameSet& s = g_pass_frame_sets[pick];
  const int sc = G.wide ? G.wide_scale : scale();
  // A wide set spans the full wide surface instead of the pass width. In the plain case, 320x240
  // at scale 4 gives a 1280x960 image.
  const int32_t cw = (G.wide ? G.wide_width : w) * sc, ch = h * sc;
  // Image 0 is the frame as it was before the passes.
  GLuint tex = s.texture[0];
  if (!tex) {
    tex = gl_create_texture(GL_RGBA8, cw, ch, GL_RGBA, GL_UNSIGNED_BYTE);
    G.created = 1;
    if (!tex) {
      G.decision.resource = "generation_texture";
      return false;
    }
  } else if (s.capture_w != cw || s.capture_h != ch) {
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, cw, ch, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    // The later images still have the old size, so they are deleted here and pass_end makes them
    // again when it needs them. Keeping them would let the next capture write outside their
    // storage.
    for (int i = 1; i < PASS_SET_IMAGES; ++i)
      if (s.texture[i]) {
        glDeleteTextures(1, &s.texture[i]);
        s.texture[i] = 0;
      }
  }
  // The set stays invalid while its fields change. pass_capture_rect reads the position, size and
  // wide flag from the set, so these must be written before the capture, and valid is raised only
  // after it.
  s.valid = 0;
  s.promoted = 0;
  s.generation = ++G.generation;
  s.guest_cycle = g_guest_cycles;
  s.x = x;
  s.y = y;
  s.w = w;
  s.h = h;
  s.crop_x = crop_x;
  s.crop_y = crop_y;
  s.capture_w = cw;
  s.capture_h = ch;
  s.wide = G.wide;
  s.vblanks = vblanks > 0 ? vblanks : 1;
  s.flip_shown = G.flip_shown;
  s.texture[0] = tex;
  // Alpha 0 belongs to the untouched frame; pass_end refuses to store a drawn image under it.
  s.alpha_q16[0] = 0;
  s.image_count = 1;
  pass_capture_rect(tex, pick);
  s.valid = 1;
  return true;
}

// Returns 1 with the pass active, or 0 with the cause in G.decision and no pass opened. The backup
// is completed before G.active is set, so a failed allocation never leaves a pass that could not
// be undone.
int32_t gl_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t open_gen, int32_t vblanks, int32_t reuse,
                 int32_t kind) {
  G.decision = GlPassDecision{};
  GlPassDecision& d = G.decision;
  d.status = static_cast<uint32_t>(refusal(kind));
  d.active = G.active;
  d.open_gen = open_gen;
  d.hr_scale = scale();
  d.out_scale = g_glr.internal_scale;
  d.generation = G.set_index;
  // The generation target is the blending history's capture: a set of
  // another size could never be shown.
  const InterpHistoryView target = interp_history_view();
  d.capture_w = target.capture_w;
  d.capture_h = target.capture_h;
  if (d.status != 0) {
    d.reason = "gl_status";
    return 0;
  }
  if (G.active) {
    d.reason = "gl_active";
    return 0;
  }
  // The rectangle must lie wholly inside VRAM and may not wrap: x = 1000 with w = 32 would end at
  // 1032 and is refused.
  if (w < 1 || h < 1 || x < 0 || y < 0 || x + w > 1024 || y + h > 512) {
    d.reason = "rect_range";
    return 0;
  }
  install_hooks();
  // Only an in-between pass starts this flag afresh; stereo and local passes can raise it but do
  // not clear it.
  if (kind == 0) G.created = 0;
  flush_and_upload();
  const int s = scale();
  d.source_path = g_glr.last_present_path;
  G.wide_slot = kind == 1 ? -1 : wide_slot_for(x);
  G.wide = G.wide_slot >= 0 ? 1 : 0;
  G.wide_scale = G.wide ? wide_slot_scale(G.wide_slot) : 0;
  G.wide_width = G.wide ? g_glr.wide_width : 0;
  d.wide = G.wide;
  // An in-between pass captures what the last present showed of the pass
  // rectangle.
  int32_t cx = x, cy = y, cw = w, ch = h, crop[4] = {};
  if (kind == 0 && !G.wide && present_crop(crop)) {
    // The crop is relative to the pass rectangle and narrows only the captured image; the backup
    // still covers the full rectangle. For a pass at (0,0) of 320x240 and a crop of {0, 8, 320,
    // 224}, the capture takes rows 8 to 231.
    cx = x + crop[0], cy = y + crop[1], cw = crop[2], ch = crop[3];
    if (crop[0] < 0 || crop[1] < 0 || cx + cw > x + w || cy + ch > y + h) {
      d.reason = "present_crop";
      return 0;
    }
  }
  d.requested_w = (G.wide ? G.wide_width : cw) * (G.wide ? G.wide_scale : s);
  d.requested_h = ch * (G.wide ? G.wide_scale : s);
  // Checked when a set is opened, since an image of another size could not be blended with the
  // history. A 320x224 crop at scale 2 asks for 640x448, and the history must have exactly that.
  if (kind == 0 && open_gen && (d.requested_w != d.capture_w || d.requested_h != d.capture_h)) {
    d.reason = "capture_size";
    return 0;
  }
  if (kind == 0 && open_gen) {
    if (!set_begin(cx, cy, cw, ch, vblanks, cx - x, cy - y)) {
      d.reason = "generation_reserve";
      return 0;
    }
  } else if (kind == 0) {
    // A pass that joins an open set must show the same area from the same source, and the set must
    // not have been promoted yet. Otherwise its images would not line up with image 0.
    const PassFrameSet& st = g_pass_frame_sets[G.set_index];
    if (!st.valid || st.promoted || st.x != cx || st.y != cy || st.w != cw || st.h != ch || st.wide != G.wide) {
      d.reason = "generation_state";
      return 0;
    }
  }
  if (kind == 0) {
    const PassFrameSet& st = g_pass_frame_sets[G.set_index];
    d.valid = st.valid;
    d.promoted = st.promoted;
    d.generation_rect[0] = st.x;
    d.generation_rect[1] = st.y;
    d.generation_rect[2] = st.w;
    d.generation_rect[3] = st.h;
  }
  const int32_t reuse_wide = G.wide ? G.wide_slot + 1 : 0;
  // The comparison covers geometry, scale and wide slot, not pixels. The caller may ask for reuse
  // only if the rectangle's contents have not changed since the backup was taken; otherwise the
  // restore would bring back older pixels.
  if (reuse && G.reuse_valid && G.reuse_x == x && G.reuse_y == y && G.reuse_w == w && G.reuse_h == h &&
      G.reuse_scale == s && G.reuse_wide == reuse_wide) {
    ++G.backups_reused;
  } else {
    // Withdrawn before the first buffer is touched, so a failure halfway cannot leave a partly
    // replaced backup that a later pass would accept.
    G.reuse_valid = 0;
    // The name is set ahead of each allocation, so after a refusal it tells which one failed; it
    // is cleared once all have succeeded.
    d.resource = "backup_hr";
    if (!make_target(&G.backup_hr, w * s, h * s, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, true)) {
      d.reason = "backup_hr";
      return 0;
    }
    d.resource = "backup_raw";
    if (!make_target(&G.backup_raw, w, h, GL_R16UI, GL_RED_INTEGER, GL_UNSIGNED_SHORT, false)) {
      d.reason = "backup_raw";
      return 0;
    }
    if (G.wide) {
      d.resource = "backup_wide";
      if (!make_target(&G.backup_wide, G.wide_width * G.wide_scale, h * G.wide_scale, GL_RGBA8, GL_RGBA,
                       GL_UNSIGNED_BYTE, true)) {
        d.reason = "backup_wide";
        return 0;
      }
    }
    d.resource = "backup_cpu";
    const size_t need = static_cast<size_t>(w) * h;
    // The buffer only grows. If realloc fails, the old block and its capacity remain valid. A
    // 320x240 rectangle needs 76,800 pixels, or 153,600 bytes.
    if (G.backup_cpu_cap < need) {
      auto* grown = static_cast<uint16_t*>(std::realloc(G.backup_cpu, need * sizeof(uint16_t)));
      if (!grown) {
        d.reason = "backup_cpu";
        return 0;
      }
      G.backup_cpu = grown;
      G.backup_cpu_cap = need;
    }
    d.resource = nullptr;
    // Stencil is saved along with colour because drawing in the pass can change both; this is why
    // the scaled backup has a depth-stencil renderbuffer and the raw one does not.
    blit(g_glr.vram_fbo, x * s, y * s, w * s, h * s, G.backup_hr.fbo, 0, 0,
         GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    blit(g_glr.r16_fbo, x, y, w, h, G.backup_raw.fbo, 0, 0, GL_COLOR_BUFFER_BIT);
    if (G.wide)
      blit(g_glr.wide[G.wide_slot].fbo, 0, y * G.wide_scale, G.wide_width * G.wide_scale, h * G.wide_scale,
           G.backup_wide.fbo, 0, 0, GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    if (g_glr.cpu_vram)
      for (int32_t r = 0; r < h; ++r)
        std::memcpy(G.backup_cpu + static_cast<size_t>(r) * w, g_glr.cpu_vram + static_cast<size_t>(y + r) * 1024 + x,
                    static_cast<size_t>(w) * sizeof(uint16_t));
    // The tile bits and dirty rectangles describe the pixels just saved. They have to be rewound
    // together with them, or the renderer would track drawing that no longer exists.
    std::memcpy(G.saved_drawn, g_glr.drawn_tiles, sizeof G.saved_drawn);
    G.saved_stale = g_glr.stale_texture;
    G.saved_dirty = g_glr.gpu_dirty;
    G.reuse_valid = 1;
    G.reuse_x = x;
    G.reuse_y = y;
    G.reuse_w = w;
    G.reuse_h = h;
    G.reuse_scale = s;
    G.reuse_wide = reuse_wide;
  }
  G.x = x;
  G.y = y;
  G.w = w;
  G.h = h;
  // Read on every begin, also when the backup is reused, so that the check after the restore
  // compares against the state just before this pass.
  if (pass_verify_enabled()) {
    gl_read_region(x, y, w, h, &G.verify_colour, &G.verify_colour_cap, &G.verify_raw, &G.verify_raw_cap);
    G.vram_hash = cpu_vram_hash();
  }
  // The journal must start empty, because gl_restore replays every entry it counts. From the next
  // line on, hook_active reports the pass rectangle to the renderer.
  g_pass_journal.count = 0;
  G.active = 1;
  G.local = kind == 2 ? 1 : 0;
  G.kind = kind;
  d.active = 1;
  return 1;
}

// Both surfaces' pass rectangle byte for byte as read at begin; a missing
// read-back counts as a change.
bool surfaces_unchanged() {
  gl_read_region(G.x, G.y, G.w, G.h, &G.check_colour, &G.check_colour_cap, &G.check_raw, &G.check_raw_cap);
  const int32_t s = scale();
  // Bytes that each comparison will read: 320x240 at scale 2 makes 1,228,800 for colour and
  // 153,600 for raw. The capacities are tested against these first, so memcmp stays inside the
  // saved buffers.
  const size_t colour = static_cast<size_t>(s) * s * G.w * G.h * 4, raw = static_cast<size_t>(G.w) * G.h * 2;
  if (!G.verify_colour || !G.verify_raw || !G.check_colour || !G.check_raw || G.verify_colour_cap < colour ||
      G.verify_raw_cap < raw)
    return false;
  return std::memcmp(G.verify_colour, G.check_colour, colour) == 0 && std::memcmp(G.verify_raw, G.check_raw, raw) == 0;
}

// Undoes the pass from the outside in: first the journaled regions, then the rectangle, then the
// tracking data, and last the optional check. With keep set, the colour, raw and CPU pixels inside
// the rectangle stay as drawn, while stencil and everything outside still go back.
void gl_restore(int32_t keep) {
  const int s = scale();
  // Newest entry first, because regions can overlap. If entry 0 saved A for a pixel and entry 1
  // later saved B for the same one, writing B and then A ends with the value from before the pass;
  // the other order would leave B.
  for (int32_t i = g_pass_journal.count - 1; i >= 0; --i) {
    const VramJournalEntry& e = g_pass_journal.entries[i];
    blit(G.journal_hr[i].fbo, 0, 0, e.w * s, e.h * s, g_glr.vram_fbo, e.x * s, e.y * s, GL_COLOR_BUFFER_BIT);
    blit(G.journal_raw[i].fbo, 0, 0, e.w, e.h, g_glr.r16_fbo, e.x, e.y, GL_COLOR_BUFFER_BIT);
  }
  // Puts the CPU side of the same entries back. The reset has to wait until here, since the loop
  // above and this call both read the journal.
  pass_sandbox_restore(&g_pass_journal, g_glr.cpu_vram, 1024);
  gl_pass_journal_reset();
  blit(G.backup_hr.fbo, 0, 0, G.w * s, G.h * s, g_glr.vram_fbo, G.x * s, G.y * s,
       keep ? GL_STENCIL_BUFFER_BIT : (GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT));
  if (G.wide && G.wide_slot >= 0 && g_glr.wide[G.wide_slot].fbo) {
    const int32_t ws = G.wide_scale;
    blit(G.backup_wide.fbo, 0, 0, G.wide_width * ws, G.h * ws, g_glr.wide[G.wide_slot].fbo, 0, G.y * ws,
         keep ? GL_STENCIL_BUFFER_BIT : (GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT));
    // The rows changed under the wide surface's own tracking.
    wide_dirty_add(G.wide_slot, 0, G.y, G.wide_width, G.y + G.h);
  }
  if (!keep) {
    blit(G.backup_raw.fbo, 0, 0, G.w, G.h, g_glr.r16_fbo, G.x, G.y, GL_COLOR_BUFFER_BIT);
    if (g_glr.cpu_vram && G.backup_cpu)
      for (int32_t r = 0; r < G.h; ++r)
        std::memcpy(g_glr.cpu_vram + static_cast<size_t>(G.y + r) * 1024 + G.x,
                    G.backup_cpu + static_cast<size_t>(r) * G.w, static_cast<size_t>(G.w) * sizeof(uint16_t));
    std::memcpy(g_glr.drawn_tiles, G.saved_drawn, sizeof G.saved_drawn);
    g_glr.stale_texture = G.saved_stale;
    g_glr.gpu_dirty = G.saved_dirty;
  }
  G.active = 0;
  G.local = 0;
  if (keep) {
    // The kept pixels are now the real contents, so the old backup must not be offered to the next
    // pass.
    G.reuse_valid = 0;
    // Marks each 16x16 tile that the kept rectangle touches. The last pixel is inclusive: x = 320
    // and w = 320 give columns 20 to 39, since 639 >> 4 is 39.
    for (int32_t ty = G.y >> 4; ty <= (G.y + G.h - 1) >> 4 && ty < 32; ++ty)
      for (int32_t tx = G.x >> 4; tx <= (G.x + G.w - 1) >> 4 && tx < 64; ++tx) g_glr.drawn_tiles[ty] |= 1ull << tx;
    // A kept pass is meant to differ from its backup, so no comparison is made and the result
    // reads as 1.
    G.verified = 1;
    return;
  }
  // Without verification the answer is also 1, so the value proves something only when
  // pass_verify_enabled is on.
  G.verified = pass_verify_enabled() ? (surfaces_unchanged() && cpu_vram_hash() == G.vram_hash ? 1 : 0) : 1;
}

// The pair number is padded to six digits, so pair 42 gives p000042_left.png in the armed folder.
void write_dump(const char* eye, uint64_t pair, const uint8_t* rgb, int32_t w, int32_t h) {
  char path[512];
  std::snprintf(path, sizeof path, "%s/p%06llu_%s.png", G.dump_path, static_cast<unsigned long long>(pair), eye);
  png_save_file(path, rgb, w, h);
}

// Returns a tightly packed buffer that the caller must free, or null if there is no memory.
uint8_t* read_rgb(const Target& t, int32_t w, int32_t h) {
  auto* rgb = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(w) * h * 3));
  if (!rgb) return nullptr;
  glBindFramebuffer(GL_READ_FRAMEBUFFER, t.fbo);
  // Rows of three-byte pixels need not end on a multiple of four. At width 321 a row has 963
  // bytes, and the default alignment would pad it to 964 and write past the buffer.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, rgb);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  return rgb;
}

// Relies on stereo_publish having checked that both eyes have the same size. If a buffer is
// missing nothing is written, and the dump count is left for a later pair.
void dump_pair(const StereoRecord& r) {
  const int32_t w = r.eye_w[0], h = r.eye_h[0];
  uint8_t* left = read_rgb(r.eye[0], w, h);
  uint8_t* right = read_rgb(r.eye[1], w, h);
  auto* sbs = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(w) * 2 * h * 3));
  if (left && right && sbs) {
    write_dump("left", r.pair_id, left, w, h);
    write_dump("right", r.pair_id, right, w, h);
    // An output row holds two images of three bytes per pixel, or 6 * w bytes. With w = 640, row 1
    // starts at byte 3840 and its right half at 5760.
    for (int32_t y = 0; y < h; ++y) {
      std::memcpy(sbs + static_cast<size_t>(y) * w * 6, left + static_cast<size_t>(y) * w * 3,
                  static_cast<size_t>(w) * 3);
      std::memcpy(sbs + static_cast<size_t>(y) * w * 6 + static_cast<size_t>(w) * 3,
                  right + static_cast<size_t>(y) * w * 3, static_cast<size_t>(w) * 3);
    }
    char path[512];
    std::snprintf(path, sizeof path, "%s/p%06llu_sbs.png", G.dump_path, static_cast<unsigned long long>(r.pair_id));
    png_save_file(path, sbs, w * 2, h);
    // Records stop at 100, the size of the array.
    if (G.capture_count < 100) {
      CaptureRecord& c = G.captures[G.capture_count++];
      c.pair_id = r.pair_id;
      c.guest_cycle = r.guest_cycle;
      c.w = w;
      c.h = h;
      std::memcpy(c.views, r.views, sizeof c.views);
    }
    --G.dump_count;
  }
  std::free(left);
  std::free(right);
  std::free(sbs);
}

}  // namespace

// ---- refusal tests ----

int32_t pass_unavailable() {
  gl_sync_named("pass_unavailable");
  // Evaluated ahead of the other tests so that the notice about the switch appears even if one of
  // them returns first.
  const bool forced = refuse_forced();
  if (!g_glr.ready || backend_kind() != BACKEND_OPENGL) return 1;
  int32_t enabled = 0, paused = 0, fill = 0, flip = 0, period = 0;
  double host = 0, present = 0;
  uint64_t presents = 0, caps = 0, dups = 0;
  interpolation_diag(&enabled, &paused, &fill, &host, &present, &presents);
  interpolation_source_diag(&flip, &period, &caps, &dups);
  // The answers are ordered: 1 when the backend or interpolation is not running, 2 when the
  // renderer's mode rules a pass out or refusal is forced, 6 when the fill setting is 0, and 0
  // when a pass may run. The negated comparison also rejects a rate that is not a number.
  if (!enabled || paused || !flip || !(present > 0.0)) return 1;
  if (g_glr.hd_mode || (g_glr.dual_raster && !pass_netplay_allowed()) || forced || vram_held_at_1x()) return 2;
  if (fill == 0) return 6;
  return 0;
}

int32_t stereo_unavailable() {
  gl_sync_named("stereo_unavailable");
  const bool forced = refuse_forced();
  if (!g_glr.ready || backend_kind() != BACKEND_OPENGL || !g_glr.vram_fbo) return 1;
  if (!gl_on_render_thread() && gpu_display_is_24bit()) return 1;
  if (g_glr.wide_width > 0 || forced || g_glr.hd_mode || g_glr.dual_raster || vram_held_at_1x()) return 2;
  return 0;
}

int32_t local_view_unavailable() {
  gl_sync_named("local_view_unavailable");
  const bool forced = refuse_forced();
  if (!g_glr.ready || backend_kind() != BACKEND_OPENGL || !g_glr.vram_fbo || gpu_display_is_24bit()) return 1;
  // Local views require dual_raster, whereas stereo refuses it, so these two kinds can never both
  // be available.
  if (forced || !g_glr.dual_raster || vram_held_at_1x()) return 2;
  return 0;
}

int32_t pass_ready() {
  return pass_unavailable() == 0 ? 1 : 0;
}

void pass_force_refuse(int32_t flag) {
  gl_sync_named("pass_force_refuse");
  g_refuse_forced = flag ? 1 : 0;
}

void pass_force_refuse_reset_for_tests() {
  g_refuse_forced = 0;
  g_refuse_env = PassEnvSwitch{};
  g_refuse_announced = false;
}

// ---- begin and end ----

int32_t pass_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t open_gen, int32_t vblanks, int32_t reuse) {
  gl_sync_named("pass_begin");
  return gl_begin(x, y, w, h, open_gen, vblanks, reuse, 0);
}

int32_t stereo_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t reuse) {
  gl_sync_named("stereo_begin");
  if (!gl_begin(x, y, w, h, 0, 1, reuse, 1)) return 0;
  // Only the record not on show is written, so the present path can go on using the published pair
  // until the next one is complete.
  StereoRecord& st = G.stereo[G.published ^ 1];
  st.x = x;
  st.y = y;
  st.w = w;
  st.h = h;
  return 1;
}

int32_t local_view_begin(int32_t x, int32_t y, int32_t w, int32_t h) {
  gl_sync_named("local_view_begin");
  // Local views always take a fresh backup: reuse is passed as 0.
  return gl_begin(x, y, w, h, 0, 1, 0, 2);
}

void pass_begin_diag(GlPassDecision* out) {
  gl_sync_named("pass_begin_diag");
  if (out) *out = G.decision;
}

// Returns 1 whether or not an image was stored; an unwanted pass, alpha 0, a full set or a failed
// texture just drops the drawing. The surfaces are restored in each of these cases.
int32_t pass_end(uint32_t alpha_q16, int32_t keep) {
  gl_sync_named("pass_end");
  if (!G.active) return 1;
  flush_and_upload();
  PassFrameSet& s = g_pass_frame_sets[G.set_index];
  // Image 0 and up to 16 drawn ones fit, so the next free index is 16 at most.
  if (keep && alpha_q16 != 0 && s.valid && !s.promoted && s.image_count <= 16) {
    int32_t i = s.image_count;
    // A texture left at this index by an earlier use of the set is taken over instead of making a
    // new one.
    GLuint tex = s.texture[i];
    if (!tex) {
      tex = gl_create_texture(GL_RGBA8, s.capture_w, s.capture_h, GL_RGBA, GL_UNSIGNED_BYTE);
      G.created = 1;
    }
    if (tex) {
      s.texture[i] = 0;
      // Has to happen before gl_restore, which wipes the drawing from the surface.
      pass_capture_rect(tex, G.set_index);
      // Ascending alphas; a new alpha goes after equal ones, never before image 0.
      int32_t at = s.image_count;
      // With alphas 0, 16384 and 49152 stored and 32768 arriving, 49152 moves from index 2 to 3
      // and the new image takes index 2. Textures move along with their alphas, so each pair stays
      // together.
      while (at > 1 && s.alpha_q16[at - 1] > alpha_q16) {
        s.alpha_q16[at] = s.alpha_q16[at - 1];
        s.texture[at] = s.texture[at - 1];
        --at;
      }
      s.alpha_q16[at] = alpha_q16;
      s.texture[at] = tex;
      ++s.image_count;
    }
  }
  gl_restore(0);
  return 1;
}

// Returns 0 when an eye was to be kept but could not be, so the caller can give up the pair. The
// restore runs on success and failure alike.
int32_t stereo_end(int32_t eye, int32_t keep) {
  gl_sync_named("stereo_end");
  if (!G.active) return keep ? 0 : 1;
  flush_and_upload();
  const int s = scale();
  StereoRecord& st = G.stereo[G.published ^ 1];
  // Budgets 16 bytes per scaled pixel against a limit of 268,435,456. At 320x240, scale 4 gives
  // 19,660,800 and passes; scale 16 gives 314,572,800 and is refused.
  const uint64_t bytes = static_cast<uint64_t>(s) * s * G.w * G.h * 16;
  if ((eye == 0 || eye == 1) && keep && bytes <= (1ull << 28)) {
    Target& t = st.eye[eye];
    // Older errors are cleared so that the check after the copy speaks for this eye alone.
    gl_drain_errors();
    if (make_target(&t, G.w * s, G.h * s, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, false)) {
      blit(g_glr.vram_fbo, G.x * s, G.y * s, G.w * s, G.h * s, t.fbo, 0, 0, GL_COLOR_BUFFER_BIT);
      if (glGetError() == GL_NO_ERROR) {
        st.eye_w[eye] = G.w * s;
        st.eye_h[eye] = G.h * s;
        st.staged |= 1u << eye;
        gl_restore(0);
        return 1;
      }
    }
  }
  gl_restore(0);
  return keep ? 0 : 1;
}

int32_t local_view_end(int32_t keep) {
  gl_sync_named("local_view_end");
  // Leaves passes of the other kinds open; they have to be closed by their own end call.
  if (!G.active || !G.local) return 1;
  flush_and_upload();
  gl_restore(keep);
  return 1;
}

uint64_t pass_leaks() {
  gl_sync_named("pass_leaks");
  return static_cast<uint64_t>(gl_pass_refusals());
}

int32_t pass_verify_vram() {
  gl_sync_named("pass_verify_vram");
  return G.verified;
}

// Copies the set's area into a texture that must already have storage of the set's capture size.
// The position comes from the set and not from G, so it also works before a pass is active. If the
// wide surface is gone, the texture is left as it was.
void pass_capture_rect(uint32_t texture, int32_t set) {
  if (set < 0 || set >= PASS_SET_COUNT || !texture) return;
  const PassFrameSet& s = g_pass_frame_sets[set];
  // A native-wide set holds the wide surface's rows, whole width.
  const GLuint wide_fbo = s.wide ? gl_wide_target_find(s.x) : 0;
  if (s.wide && !wide_fbo) return;
  int sc = scale();
  // A wide slot can be allocated at its own scale; using the VRAM scale there would read the wrong
  // rows.
  if (s.wide)
    for (const GlWideSlot& w : g_glr.wide)
      if (w.fbo == wide_fbo) sc = w.alloc_scale > 0 ? w.alloc_scale : std::max(1, g_glr.internal_scale);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, s.wide ? wide_fbo : g_glr.vram_fbo);
  glBindTexture(GL_TEXTURE_2D, texture);
  glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, s.wide ? 0 : s.x * sc, s.y * sc, s.capture_w, s.capture_h);
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

void pass_set_flip_shown(int32_t flag) {
  gl_sync_named("pass_set_flip_shown");
  G.flip_shown = flag ? 1 : 0;
}

uint64_t pass_journaled() {
  gl_sync_named("pass_journaled");
  return G.journaled;
}

uint64_t pass_backups_reused() {
  gl_sync_named("pass_backups_reused");
  return G.backups_reused;
}

// ---- stereo ----

void stereo_stage_reset() {
  gl_sync_named("stereo_stage_reset");
  // Call this before collecting a new pair. After a publish, the record that becomes the spare one
  // still has the bits of its own earlier pair, and a new eye could be matched with an old one.
  G.stereo[G.published ^ 1].staged = 0;
}

void stereo_reset() {
  gl_sync_named("stereo_reset");
  G.published_valid = 0;
  G.published = 0;
  G.stereo[0].staged = G.stereo[1].staged = 0;
  G.presentation = 0;
  G.dump_count = 0;
  G.capture_count = 0;
  g_stereo_presents = 0;
}

int32_t stereo_set_presentation(int32_t v) {
  gl_sync_named("stereo_set_presentation");
  if (v != 0 && v != 1) return 0;
  G.presentation = v;
  return 1;
}

int32_t stereo_publish(uint64_t pair_id, uint64_t guest_cycle, const int32_t views[2][3]) {
  gl_sync_named("stereo_publish");
  StereoRecord& st = G.stereo[G.published ^ 1];
  // Both eyes must be present and equal in size. A refusal changes nothing, so the previous pair
  // stays on show.
  if (st.staged != 3u || st.eye_w[0] != st.eye_w[1] || st.eye_h[0] != st.eye_h[1]) return 0;
  st.pair_id = pair_id;
  st.guest_cycle = guest_cycle;
  if (views) std::memcpy(st.views, views, sizeof st.views);
  // The flip is what makes the pair visible, so the pair's number, cycle and views are written
  // first. The reference st still names the same record afterwards, now the published one.
  G.published ^= 1;
  G.published_valid = 1;
  if (G.dump_count > 0) dump_pair(st);
  return 1;
}

void stereo_diag(StereoDiag* out) {
  gl_sync_named("stereo_diag");
  if (!out) return;
  const StereoRecord& p = G.stereo[G.published];
  *out = StereoDiag{G.published_valid, p.pair_id,        p.guest_cycle,
                    p.eye_w[0],        p.eye_h[0],       G.stereo[G.published ^ 1].staged,
                    G.presentation,    g_stereo_presents};
}

namespace {

// A folder name that does not fit is refused rather than cut.
int32_t arm_dumps(char (&folder)[400], int32_t* armed, const char* path, int32_t count) {
  // Up to 399 characters fit along with the terminator. A refused request also disarms any dumps
  // left from an earlier one.
  if (!path || !path[0] || count <= 0 || std::strlen(path) > 399) {
    *armed = 0;
    return 0;
  }
  std::snprintf(folder, sizeof folder, "%s", path);
  *armed = count < 100 ? count : 100;
  return 1;
}

}  // namespace

int32_t stereo_dump_arm(const char* path, int32_t count) {
  gl_sync_named("stereo_dump_arm");
  if (!arm_dumps(G.dump_path, &G.dump_count, path, count)) return 0;
  G.capture_count = 0;
  return 1;
}

int32_t pass_dump_arm(const char* path, int32_t count) {
  gl_sync_named("pass_dump_arm");
  return arm_dumps(G.pass_dump_path, &G.pass_dump_count, path, count);
}

int32_t stereo_capture_records(StereoCaptureRecord* out, int32_t capacity) {
  gl_sync_named("stereo_capture_records");
  int32_t n = 0;
  // A null output array gives 0 records; otherwise the copy stops at the smaller of capacity and
  // the records held.
  for (; out && n < capacity && n < G.capture_count; ++n) {
    const CaptureRecord& c = G.captures[n];
    out[n] = StereoCaptureRecord{c.pair_id, c.guest_cycle, c.w, c.h, {}};
    std::memcpy(out[n].views, c.views, sizeof c.views);
  }
  return n;
}

// The outputs are written only when 1 is returned. A pair is offered only with no pass open, with
// its guest cycle inside the accepted window and with the size that is being shown.
int32_t stereo_present_source(int32_t, int32_t, int32_t w, int32_t h, uint32_t* left, uint32_t* right, int32_t* eye_w,
                              int32_t* eye_h) {
  if (G.presentation != 1 || !G.published_valid || G.active) return 0;
  const StereoRecord& p = G.stereo[G.published];
  if (!frame_within_window(p.guest_cycle, g_guest_cycles, g_vblank_period_cycles)) return 0;
  if (p.w != w || p.h != h) return 0;
  // After a change of render scale the stored eyes have the wrong width, so they are passed over
  // until a new pair is published.
  if (p.eye_w[0] != w * scale()) return 0;
  *left = p.eye[0].tex;
  *right = p.eye[1].tex;
  *eye_w = p.eye_w[0];
  *eye_h = p.eye_h[0];
  ++g_stereo_presents;
  return 1;
}

uint64_t stereo_presents_total() {
  return g_stereo_presents;
}

// Everything G points to is released before G is cleared, because it holds the only record of
// those GL names and buffers. The frame sets and the journal live outside G and are emptied as
// well.
void pass_gl_shutdown() {
  for (Target* t : {&G.backup_hr, &G.backup_raw, &G.backup_wide}) free_target(t);
  for (int i = 0; i < 64; ++i) {
    free_target(&G.journal_hr[i]);
    free_target(&G.journal_raw[i]);
  }
  for (StereoRecord& r : G.stereo)
    for (Target& t : r.eye) free_target(&t);
  for (PassFrameSet& s : g_pass_frame_sets) {
    for (uint32_t& t : s.texture)
      if (t) {
        GLuint tex = t;
        glDeleteTextures(1, &tex);
        t = 0;
      }
    s = PassFrameSet{};
  }
  pass_sandbox_free(&g_pass_journal);
  std::free(G.backup_cpu);
  for (uint8_t* b : {G.verify_colour, G.verify_raw, G.check_colour, G.check_raw}) std::free(b);
  G = GlPassState{};
}

namespace {

int32_t plan_adapter(uint32_t a, uint32_t b, uint32_t* out, uint32_t capacity, uint32_t* wanted) {
  return pass_plan(a, b, out, capacity, wanted);
}

void service_presents_adapter() {
  pass_service_presents();
}

double budget_fraction() {
  static int64_t slot = INT64_MIN;
  const int64_t percent = env_cached_number(&slot, "PSX_RENDER_PASS_BUDGET", 80, 10);
  // Values outside 5 to 100 fall back to 80 percent: a setting of 3 gives 0.80, not 0.03.
  return (percent >= 5 && percent <= 100 ? static_cast<double>(percent) : 80.0) / 100.0;
}

}  // namespace

// Fills out with the phases to draw and returns how many there are; 0 means no extra pass this
// time. Times are kept in host clock ticks until the statistics turn them into milliseconds.
int32_t pass_plan(uint32_t a, uint32_t b, uint32_t* out, uint32_t capacity, uint32_t* wanted) {
  gl_sync_named("pass_plan");
  int32_t services = 0;
  uint64_t idle = 0;
  interp_take_spare(&services, &idle);
  const double prior = static_cast<double>(G.prior_ticks);
  // Cleared ahead of the early returns, so pass time from before a refused plan is not charged to
  // a later one.
  G.prior_ticks = 0;
  if (wanted) *wanted = 0;
  PresentCadence c{};
  double guest_hz = 0.0;
  interp_cadence_view(&c, &guest_hz);
  if (capacity == 0 || !out || !pass_ready() || services == 0 || !(c.present_interval > 0.0) ||
      !(c.interval_end > 0.0) || !(guest_hz > 0.0))
    return 0;
  const InterpHistoryView hv = interp_history_view();
  const int32_t tw = hv.capture_w, th = hv.capture_h;
  uint64_t slots = 17;
  // Allows 12 bytes per pixel for each image within 268,435,456 bytes, and 17 images at most. A
  // 1280x960 capture would fit 18 and is held to 17; 2560x1920 fits 4. One of them is image 0,
  // which leaves 3 phases in the second case.
  if (tw > 0 && th > 0) slots = std::min<uint64_t>(17, (1ull << 28) / (static_cast<uint64_t>(tw) * th * 12));
  if (slots <= 1) return 0;
  const double f = static_cast<double>(host_perf_frequency());
  // Host ticks in one guest frame: 10,000,000 ticks per second at 50 Hz make 200,000.
  const double interval = f / guest_hz;
  const bool same_size = G.tracker_w == tw && G.tracker_h == th;
  PassPlanInput in{};
  in.A = c.present_next;
  in.m = c.present_interval;
  in.G = c.interval_end + b * interval;
  in.e = a * interval;
  // Measured costs hold only for the size they were taken at; for another size the estimate starts
  // at zero.
  in.O = same_size ? cost_tracker_estimate(&G.tracker) : 0.0;
  const double reserve = present_counters().blend_avg_s * f;
  // Twice the average blend time is held back for presenting, and the remainder cannot go below
  // zero.
  const double spare = std::max(0.0, static_cast<double>(idle) - 2.0 * reserve);
  in.N = pass_budget(spare, prior, in.e, budget_fraction());
  in.c = static_cast<uint32_t>(std::min<uint64_t>(capacity, slots - 1));
  uint32_t want = 0;
  int32_t n = pass_plan_phases(&in, out, &want);
  // When the tracker signals, the phases are planned again with a cost of zero, so that a high old
  // estimate cannot block passes for good and a new measurement can replace it.
  if (want && same_size && cost_tracker_tick(&G.tracker)) {
    ++G.rewarms;
    in.O = 0.0;
    n = pass_plan_phases(&in, out, &want);
  }
  if (wanted) *wanted = want;
  PassPlanStats& st = G.plan_stats;
  ++st.plans;
  st.frame = g_frame_counter;
  st.idle_ms = static_cast<double>(idle) * 1000.0 / f;
  st.prior_pass_ms = prior * 1000.0 / f;
  st.present_reserve_ms = reserve * 1000.0 / f;
  st.spare_ms = spare * 1000.0 / f;
  st.frame_ms = in.e * 1000.0 / f;
  st.cost_ms = in.O * 1000.0 / f;
  st.budget_ms = in.N * 1000.0 / f;
  st.wanted = want;
  st.planned = static_cast<uint32_t>(n);
  // Separates plans that failed for lack of any budget from those where the phases did not fit for
  // another reason.
  if (want && n == 0 && !(in.N > 0.0)) ++st.zero_credit_refusals;
  return n;
}

// Adds one pass to the cost history and to the time charged at the next plan: passes of 300 and
// 500 ticks make that plan see 800. A change of capture size starts the history again, because
// costs at different sizes do not compare.
void pass_note_cost(uint64_t ticks) {
  gl_sync_named("pass_note_cost");
  const InterpHistoryView hv = interp_history_view();
  if (G.tracker_w != hv.capture_w || G.tracker_h != hv.capture_h) {
    G.tracker = PassCostTracker{};
    G.tracker_w = hv.capture_w;
    G.tracker_h = hv.capture_h;
  }
  cost_tracker_push(&G.tracker, static_cast<double>(ticks), G.created);
  G.prior_ticks += ticks;
  present_cost_add(1, ticks);
}

void pass_service_presents() {
  gl_sync_named("pass_service_presents");
  // While a pass is open the surfaces hold its temporary drawing, so no presents are serviced
  // until it has been restored.
  if (!pass_ready() || G.active) return;
  interp_service_pass_presents();
}

void pass_gl_stats_copy(PassPlanStats* out) {
  gl_sync_named("pass_gl_stats_copy");
  if (out) *out = G.plan_stats;
}

void pass_diag(PassGlDiag* out) {
  gl_sync_named("pass_diag");
  if (!out) return;
  const InterpPassSetCounts c = interp_pass_set_counts();
  const PassFrameSet& set = g_pass_frame_sets[G.set_index];
  *out = PassGlDiag{
      c.promotions,
      c.pass_presents,
      c.mixed_presents,
      c.expired,
      c.dropped,
      c.early_presents,
      static_cast<uint64_t>(cost_tracker_estimate(&G.tracker) * 1e6 / static_cast<double>(host_perf_frequency())),
      static_cast<uint32_t>(set.image_count),
      c.late_presents,
      G.rewarms};
}

// Counts every texture the sets hold, including those in sets that are no longer valid, since they
// still take memory. At four bytes per pixel, a 1280x960 image adds 4,915,200.
void pass_image_textures(uint32_t* count, uint64_t* bytes) {
  gl_sync_named("pass_image_textures");
  uint32_t n = 0;
  uint64_t b = 0;
  for (const PassFrameSet& set : g_pass_frame_sets)
    for (uint32_t tex : set.texture)
      if (tex) {
        ++n;
        b += static_cast<uint64_t>(set.capture_w) * set.capture_h * 4;
      }
  if (count) *count = n;
  if (bytes) *bytes = b;
}

// Each successful call uses up one armed dump. A folder name longer than the caller's buffer is
// cut to fit, always with a terminator.
int32_t pass_dump_take(char* folder, size_t size) {
  if (G.pass_dump_count <= 0 || !folder || size == 0) return 0;
  std::snprintf(folder, size, "%s", G.pass_dump_path);
  --G.pass_dump_count;
  return 1;
}

namespace {

void note_cost_adapter(uint64_t ticks) {
  pass_note_cost(ticks);
}

}  // namespace

// The table starts out zeroed, so an entry not set here stays null. The adapters pass their
// arguments on unchanged, which means behaviour has to be changed in the public functions.
PassGlOps pass_gl_default_ops() {
  PassGlOps o{};
  o.pass_unavailable = pass_unavailable;
  o.stereo_unavailable = stereo_unavailable;
  o.local_view_unavailable = local_view_unavailable;
  o.pass_begin = pass_begin;
  o.stereo_begin = stereo_begin;
  o.local_view_begin = local_view_begin;
  o.pass_end = pass_end;
  o.stereo_end = stereo_end;
  o.local_view_end = local_view_end;
  o.begin_diag = pass_begin_diag;
  o.leaks = pass_leaks;
  o.verify_vram = pass_verify_vram;
  o.stereo_publish = stereo_publish;
  o.stereo_stage_reset = stereo_stage_reset;
  o.stereo_reset = stereo_reset;
  o.set_flip_shown = pass_set_flip_shown;
  o.plan = plan_adapter;
  o.note_cost = note_cost_adapter;
  o.service_presents = service_presents_adapter;
  return o;
}
