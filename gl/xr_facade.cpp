// Fixed answers of the compiled-out OpenXR output and Vulkan renderer, the
// render-pass hooks in front of them, and the dormant headset GL and pose
// maths.
#include "gl/xr_facade.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "gl/gl_internal.h"
#include "gl/pass.h"
#include "gl/pass_gl.h"

namespace {

// Keeps three byte records (state, statistics, hands) and hands out copies of them. The openxr_*
// hooks call gl_sync_named first, test their refusal conditions where they have any, and then ask
// the xr_facade_* functions, which mostly return constants. Enable, poll, recentre and reset
// rebuild the records they touch from zeros, so the size words, the counters and the -1 hand have
// to be written again each time. The eye blit and the pose maths further down use none of these
// records: the blit borrows and restores GL state, and the maths works on its arguments alone.
alignas(XrStateRecord) uint8_t g_state[XR_STATE_SIZE];
alignas(XrInputRecord) uint8_t g_stats[XR_STATS_SIZE];
alignas(XrHandsRecord) uint8_t g_hands[XR_HANDS_SIZE];
// Lives outside g_stats because clear_stats wipes that record; the count is copied back in as its
// sequence.
uint64_t g_frames_kept = 0;
// Goes up on each clear_hands, so enable, poll, recentre and reset all give the hands record a new
// number.
uint64_t g_hand_sequence = 0;
const char* const kNotCompiled = "not_compiled";

// Hooks' own state.
int32_t g_native_surface = 0;
double g_native_values[3] = {0, 0, 0};
// The pair seen by the last accepted openxr_begin, 0 if none was valid. openxr_end compares
// against it to tell whether a new pair has arrived.
uint64_t g_begin_pair = 0;

// memcpy keeps these accesses legal on byte buffers and on caller pointers of any alignment.
void put32(uint8_t* rec, size_t at, uint32_t v) {
  std::memcpy(rec + at, &v, 4);
}
void put64(uint8_t* rec, size_t at, uint64_t v) {
  std::memcpy(rec + at, &v, 8);
}
uint32_t get32(const void* rec, size_t at) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(rec) + at, 4);
  return v;
}

void clear_stats() {
  std::memset(g_stats, 0, sizeof g_stats);
  put32(g_stats, 0, XR_STATS_SIZE);
  put64(g_stats, 8, g_frames_kept);
}

// The increment comes before the store, so the first record built carries sequence 1. The hand
// word becomes all ones, which reads as -1.
void clear_hands() {
  std::memset(g_hands, 0, sizeof g_hands);
  put32(g_hands, 0, XR_HANDS_SIZE);
  put64(g_hands, 8, ++g_hand_sequence);
  put32(g_hands, 16, static_cast<uint32_t>(-1));
}

bool pass_active() {
  return render_pass_active() != 0;
}

}  // namespace

// Returns 0 for a request to switch on, which cannot be met, and 1 for a request to switch off,
// which already holds. The records are rebuilt in both cases.
int32_t xr_facade_enable(int32_t on) {
  clear_stats();
  clear_hands();
  std::memset(g_state, 0, sizeof g_state);
  const char* text = kNotCompiled;
  // Stores the pointer, not the characters. The text is a literal with static lifetime, so copies
  // of the record may keep it.
  std::memcpy(g_state + XR_STATE_STATUS_OFFSET, &text, sizeof text);
  return on ? 0 : 1;
}

void openxr_state_copy(void* dst) {
  if (dst) std::memcpy(dst, g_state, sizeof g_state);
}

int32_t openxr_active() {
  return 0;
}

void openxr_stats_copy(void* dst) {
  if (dst) std::memcpy(dst, g_stats, sizeof g_stats);
}

// The caller must put 240 in the first word before the call; on any other value, or null, nothing
// is written and the answer is 0.
int32_t openxr_hands_copy(void* dst) {
  if (!dst || get32(dst, 0) != XR_HANDS_SIZE) return 0;
  std::memcpy(dst, g_hands, sizeof g_hands);
  // Until clear_hands has run once, g_hands is all zeros. Writing the size and the -1 again keeps
  // the copy well formed even then.
  put32(static_cast<uint8_t*>(dst), 0, XR_HANDS_SIZE);
  put32(static_cast<uint8_t*>(dst), 16, static_cast<uint32_t>(-1));
  return 1;
}

void openxr_state_read(XrStateRecord* out) {
  openxr_state_copy(out);
}

void openxr_input_read(XrInputRecord* out) {
  openxr_stats_copy(out);
}

int32_t openxr_hands_read(XrHandsRecord* out) {
  // Fills in the size word so that the check in openxr_hands_copy passes; out must therefore point
  // to a real record.
  out->size = XR_HANDS_SIZE;
  return openxr_hands_copy(out);
}

int32_t xr_facade_poll_input(void* dst) {
  if (!dst || get32(dst, 0) != XR_STATS_SIZE) return 0;
  // Counted before clear_stats so that the record handed out already includes this poll: the first
  // accepted poll returns sequence 1. A refused poll is not counted.
  ++g_frames_kept;
  clear_stats();
  clear_hands();
  std::memcpy(dst, g_stats, sizeof g_stats);
  return 1;
}

uint64_t xr_facade_recenter() {
  clear_hands();
  return g_hand_sequence;
}

void openxr_state_reset() {
  // Clears only frame_open, the four bytes at 24, so the status text set by enabling stays.
  std::memset(g_state + XR_STATE_SESSION_WORD * 4, 0, 4);
  clear_stats();
  clear_hands();
}

int32_t xr_facade_view() {
  return 0;
}
int32_t xr_facade_begin(int32_t, int32_t, int64_t) {
  return 0;
}
int32_t xr_facade_quad() {
  return 0;
}
int32_t xr_facade_end(int32_t, XrEyeCallback) {
  return 0;
}
void xr_facade_frame_end_note(uint64_t, uint64_t) {}
void xr_facade_frame_note(uint64_t) {}
int32_t xr_facade_all_set(int64_t a, int64_t b, int64_t c, int64_t d) {
  return a && b && c && d ? 1 : 0;
}

// ---- hooks ----

int32_t openxr_enable(int32_t on) {
  gl_sync_named("openxr_enable");
  // A refusal gives 0, the same answer as a request to switch on. For a request to switch off, 0
  // means refused and 1 means done.
  if (pass_active() || get32(g_state, XR_STATE_SESSION_WORD * 4)) return 0;
  return xr_facade_enable(on);
}

uint64_t openxr_recenter() {
  // There is no pass check here, since recentring only rebuilds the hands record.
  gl_sync_named("openxr_recenter");
  return xr_facade_recenter();
}

int32_t openxr_quad() {
  gl_sync_named("openxr_quad");
  return pass_active() ? 0 : xr_facade_quad();
}

int32_t openxr_native_surface(double a, double b, double c) {
  gl_sync_named("openxr_native_surface");
  // Nothing is stored on refusal. Word 0 is the compiled flag, so a zero there refuses, as do an
  // open frame and a NaN or infinite argument.
  if (pass_active() || get32(g_state, 0) == 0 || get32(g_state, XR_STATE_SESSION_WORD * 4) || !std::isfinite(a) ||
      !std::isfinite(b) || !std::isfinite(c))
    return 0;
  g_native_surface = a != 0.0 ? 1 : 0;
  g_native_values[0] = a;
  g_native_values[1] = b;
  g_native_values[2] = c;
  return 1;
}

int32_t openxr_begin(int32_t w, int32_t h, int64_t x) {
  gl_sync_named("openxr_begin");
  // The size limits, 1 to 1024 by 1 to 512, are the ones xr_eye_projection also applies. A refused
  // begin leaves g_begin_pair as it was.
  if (g_native_surface || pass_active() || stereo_unavailable() != 0 || w < 1 || w > 1024 || h < 1 || h > 512) return 0;
  StereoDiag d{};
  stereo_diag(&d);
  g_begin_pair = d.valid ? d.pair_id : 0;
  return xr_facade_begin(w, h, x);
}

int32_t openxr_view() {
  gl_sync_named("openxr_view");
  return xr_facade_view();
}

int32_t openxr_input(void* dst) {
  gl_sync_named("openxr_input");
  return pass_active() ? 0 : xr_facade_poll_input(dst);
}

int32_t openxr_hands(void* dst) {
  gl_sync_named("openxr_hands");
  return openxr_hands_copy(dst);
}

int32_t openxr_end(int32_t submit) {
  gl_sync_named("openxr_end");
  StereoDiag d{};
  stereo_diag(&d);
  // The note goes out only for a pair that differs from the one at begin. If begin saw pair 7,
  // ending with pair 8 notes it and ending with 7 does not. The return value does not depend on
  // this.
  if (submit && d.valid && !pass_active() && d.pair_id != g_begin_pair)
    xr_facade_frame_end_note(d.pair_id, d.guest_cycle);
  return xr_facade_end(submit, nullptr);
}

// The two sequence counters keep running, so tests should compare differences and not absolute
// numbers.
void openxr_hooks_reset_for_tests() {
  std::memset(g_state, 0, sizeof g_state);
  g_native_surface = 0;
  g_begin_pair = 0;
  clear_stats();
  clear_hands();
}

// ---- dormant headset GL ----

namespace {

// Gamma is applied first and the sRGB to linear step second, so swapping them changes the picture.
// The max guards pow, which is undefined for negative bases. The mix takes the straight segment
// where a channel is at most 0.04045 and the power curve above it. Alpha passes through.
constexpr const char* kEyeFragment = R"(#version 330 core
in vec2 v_uv;
out vec4 o_color;
uniform sampler2D u_tex;
uniform float u_gamma;
uniform int u_linear;
vec3 to_linear(vec3 c) {
  vec3 lo = c / 12.92;
  vec3 hi = pow((c + 0.055) / 1.055, vec3(2.4));
  return mix(hi, lo, vec3(lessThanEqual(c, vec3(0.04045))));
}
void main() {
  vec4 c = texture(u_tex, v_uv);
  vec3 rgb = c.rgb;
  if (u_gamma != 1.0) rgb = pow(max(rgb, vec3(0.0)), vec3(1.0 / u_gamma));
  if (u_linear != 0) rgb = to_linear(rgb);
  o_color = vec4(rgb, c.a);
}
)";

// Built on the first blit and kept. Zero means not built, so a failed build is tried again on the
// next call.
GLuint g_eye_program = 0;

}  // namespace

// Draws into whichever framebuffer is bound, saves the state it changes and puts it back before
// returning. Returns 0 without drawing if the program or the empty vertex array is missing.
int32_t xr_blit_eye(uint32_t texture, int32_t width, int32_t height, int32_t rows_top_first, float gamma,
                    int32_t linear) {
  if (!g_eye_program) g_eye_program = gl_build_program(gl_present_program_source(0, 0), kEyeFragment, 0);
  if (!g_eye_program || !g_glr.vao_empty) return 0;
  GLint prog = 0, vao = 0, active = 0, tex = 0, min_f = 0, mag_f = 0, vp[4];
  GLboolean mask[4];
  glGetIntegerv(GL_CURRENT_PROGRAM, &prog);
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao);
  glGetIntegerv(GL_VIEWPORT, vp);
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  glGetBooleanv(GL_COLOR_WRITEMASK, mask);
  // The 2D binding query reads the active unit, so unit 0 has to be selected before it, and the
  // caller's unit saved before that.
  glActiveTexture(GL_TEXTURE0);
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &tex);
  const GLenum caps[4] = {GL_BLEND, GL_DEPTH_TEST, GL_STENCIL_TEST, GL_CULL_FACE};
  GLboolean on[4];
  for (int i = 0; i < 4; ++i) {
    on[i] = glIsEnabled(caps[i]);
    glDisable(caps[i]);
  }
  glBindTexture(GL_TEXTURE_2D, texture);
  // Filters belong to the texture object, not to the unit, so they are read from the texture being
  // drawn once it is bound.
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &min_f);
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &mag_f);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glViewport(0, 0, width, height);
  glUseProgram(g_eye_program);
  glUniform1i(glGetUniformLocation(g_eye_program, "u_tex"), 0);
  glUniform1i(glGetUniformLocation(g_eye_program, "u_linear"), linear);
  glUniform1f(glGetUniformLocation(g_eye_program, "u_gamma"), gamma);
  const GLint uv = glGetUniformLocation(g_eye_program, "u_uv_rect");
  // The two rectangles differ in which vertical end comes first, which turns the picture over for
  // textures stored the other way up.
  if (rows_top_first)
    glUniform4f(uv, 0.0f, 0.0f, 1.0f, 1.0f);
  else
    glUniform4f(uv, 0.0f, 1.0f, 1.0f, 0.0f);
  glBindVertexArray(g_glr.vao_empty);
  // No attribute arrays are set up, so the vertex program has to produce the three corners by
  // itself.
  glDrawArrays(GL_TRIANGLES, 0, 3);
  // Restoring order matters: the filters go back while the drawn texture is still bound, then the
  // old texture returns to unit 0, and only then does the caller's unit become active.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, min_f);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, mag_f);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(tex));
  glActiveTexture(static_cast<GLenum>(active));
  glBindVertexArray(static_cast<GLuint>(vao));
  glUseProgram(static_cast<GLuint>(prog));
  glViewport(vp[0], vp[1], vp[2], vp[3]);
  glColorMask(mask[0], mask[1], mask[2], mask[3]);
  for (int i = 0; i < 4; ++i)
    if (on[i]) glEnable(caps[i]);
  return 1;
}

// ---- pose maths ----

int32_t xr_pose_matrix(const double q[4], double out[9]) {
  if (!q || !out) return 0;
  double n2 = 0;
  for (int i = 0; i < 4; ++i) {
    if (!std::isfinite(q[i])) return 0;
    n2 += q[i] * q[i];
  }
  // Accepts lengths from about 0.71 to 1.22 and normalises them. This also refuses a zero
  // quaternion, which would divide by zero below.
  if (n2 < 0.5 || n2 > 1.5) return 0;
  const double n = std::sqrt(n2);
  const double x = q[0] / n, y = q[1] / n, z = q[2] / n, w = q[3] / n;
  // Row-major. A quarter turn about Z, q = (0, 0, 0.7071, 0.7071), gives rows (0, -1, 0), (1, 0,
  // 0), (0, 0, 1). The result is built locally, so out is untouched on refusal.
  const double m[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
                       2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                       2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
  std::memcpy(out, m, sizeof m);
  return 1;
}

int32_t xr_eye_view(const double q1[4], const double p1[3], const double q2[4], const double p2[3],
                    double units_per_metre, double rotation[9], double offset[3]) {
  if (!p1 || !p2 || !rotation || !offset || !std::isfinite(units_per_metre) || units_per_metre < 1.0 ||
      units_per_metre > 65536.0)
    return 0;
  double a[9], b[9];
  // Null or badly scaled quaternions are refused here, inside xr_pose_matrix.
  if (!xr_pose_matrix(q1, a) || !xr_pose_matrix(q2, b)) return 0;
  for (int i = 0; i < 3; ++i)
    if (!std::isfinite(p1[i]) || !std::isfinite(p2[i])) return 0;
  double r[9], o[3];
  // The matrix product b * a: q1's rotation is applied first, then q2's.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[3 * i + j] = b[3 * i] * a[j] + b[3 * i + 1] * a[3 + j] + b[3 * i + 2] * a[6 + j];
  const double d[3] = {p1[0] - p2[0], p1[1] - p2[1], p1[2] - p2[2]};
  for (int i = 0; i < 3; ++i) {
    // The position difference is turned by q2's matrix and then scaled. With q2 the identity, p1
    // 0.25 m to the right of p2 and 1000 units per metre, the offset is (250, 0, 0).
    o[i] = (b[3 * i] * d[0] + b[3 * i + 1] * d[1] + b[3 * i + 2] * d[2]) * units_per_metre;
    if (std::fabs(o[i]) > 65536.0) return 0;
  }
  std::memcpy(rotation, r, sizeof r);
  std::memcpy(offset, o, sizeof o);
  return 1;
}

int32_t xr_eye_projection(const double rotation[9], const double offset[3], double left, double right, double up,
                          double down, int32_t width, int32_t height, uint8_t out[76]) {
  if (!rotation || !offset || !out || width < 1 || width > 1024 || height < 1 || height > 512) return 0;
  // Angles are in radians, and 1.56 lies just below a quarter turn, where the tangent runs off to
  // infinity.
  for (double a : {left, right, up, down})
    if (!std::isfinite(a) || std::fabs(a) >= 1.56) return 0;
  const double tl = std::tan(left), tr = std::tan(right), tu = std::tan(up), td = std::tan(down);
  // Right must exceed left and up must exceed down, by more than 0.05 in tangent. The negated form
  // also refuses NaN.
  if (!(tr - tl > 0.05) || !(tu - td > 0.05)) return 0;
  // Focal lengths are pixels per unit of tangent, and the centre offsets are measured from the
  // middle of the image. With width 320 and tangents -1 and 0.6, fx is 320 / 1.6 = 200 and cx is
  // 200 - 160 = 40; a symmetric view gives 0.
  const double fx = width / (tr - tl), fy = height / (tu - td);
  const double cx = -tl * fx - width / 2.0, cy = tu * fy - height / 2.0;
  // The limit keeps the 16.16 values within int32: 32767 * 65536 is 2147418112.
  for (double v : {fx, fy, cx, cy})
    if (!std::isfinite(v) || std::fabs(v) > 32767.0) return 0;
  int32_t w[19] = {};
  w[0] = 76;
  // The guest's Y and Z axes point down and into the screen.
  const int sign[3] = {1, -1, -1};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const double e = rotation[3 * i + j];
      if (!std::isfinite(e)) return 0;
      // Changing axes on both sides flips an entry when exactly one of its row and column is Y or
      // Z. An entry of 0.5 in row 0, column 1 becomes -2048, while row 1, column 2 keeps its sign.
      w[1 + 3 * i + j] = static_cast<int32_t>(std::lround(e * 4096.0 * sign[i] * sign[j]));
    }
  for (int i = 0; i < 3; ++i) {
    if (!std::isfinite(offset[i]) || std::fabs(offset[i]) > 65536.0) return 0;
    // A vector takes the sign once: (10, 20, 30) becomes (10, -20, -30).
    w[10 + i] = static_cast<int32_t>(std::lround(offset[i] * sign[i]));
  }
  w[13] = 1;
  w[14] = 0;
  w[15] = static_cast<int32_t>(std::lround(fx * 65536.0));
  w[16] = static_cast<int32_t>(std::lround(fy * 65536.0));
  w[17] = static_cast<int32_t>(std::lround(cx * 65536.0));
  w[18] = static_cast<int32_t>(std::lround(cy * 65536.0));
  std::memcpy(out, w, 76);
  return 1;
}

// ---- Vulkan ----

int32_t vk_init() {
  return 0;
}
void vk_shutdown() {}
int32_t vk_present(int32_t, int32_t, int32_t, int32_t) {
  return 0;
}
int32_t vk_present_oversize(int32_t, int32_t, int32_t, int32_t) {
  return 0;
}
void vk_present_pixels(const uint32_t*, int32_t, int32_t, int32_t) {}
void vk_present_blank() {}
void vk_sync_cpu() {}
void vk_restage_vram_after_savestate() {}
void vk_set_swap_interval(int32_t) {}
void vk_set_display_aspect(int32_t, int32_t) {}
int32_t vk_perf(char* buffer, size_t size, int32_t) {
  // The text needs three bytes with its terminator, but the length returned is 2. A smaller buffer
  // is left untouched.
  if (!buffer || size < 3) return 0;
  std::memcpy(buffer, "[]", 3);
  return 2;
}
const RendererBackendOps* vk_backend_ops() {
  // backend_select treats a null table from a provider as an unavailable renderer and falls back
  // to software.
  return nullptr;
}
