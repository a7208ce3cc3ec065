// Bodies of the built-in post-processing shaders. Each is appended to the
// pass header, which declares v_uv, o, u_rcp, u_size, u_org and one sampler per
// input, so a body declares only its own uniforms.
#include <cstring>

#include "gl/pfx.h"

namespace {

// Edge-directed anti-aliasing: finds the local edge, searches its two ends
// and samples across it by the larger of the edge and sub-pixel offsets.
constexpr const char kFxaa[] = R"(uniform float u_quality;
float luma(vec3 c) { return dot(c, vec3(0.299, 0.587, 0.114)); }
float lat(vec2 uv) { return luma(texture(u_tex, uv).rgb); }
void main() {
  vec2 r = u_rcp;
  vec4 cm = texture(u_tex, v_uv);
  float M = luma(cm.rgb);
  float N = lat(v_uv + vec2(0.0, r.y));
  float S = lat(v_uv - vec2(0.0, r.y));
  float E = lat(v_uv + vec2(r.x, 0.0));
  float W = lat(v_uv - vec2(r.x, 0.0));
  float mx = max(M, max(max(N, S), max(E, W)));
  float mn = min(M, min(min(N, S), min(E, W)));
  float range = mx - mn;
  float t = u_quality > 0.5 ? 0.0417 : 0.0625;
  if (range < max(t, 0.125 * mx)) { o = cm; return; }
  float NW = lat(v_uv + vec2(-r.x, r.y));
  float NE = lat(v_uv + vec2(r.x, r.y));
  float SW = lat(v_uv + vec2(-r.x, -r.y));
  float SE = lat(v_uv + vec2(r.x, -r.y));
  float eh = abs(NW + NE - 2.0 * N) + 2.0 * abs(W + E - 2.0 * M) + abs(SW + SE - 2.0 * S);
  float ev = abs(NW + SW - 2.0 * W) + 2.0 * abs(N + S - 2.0 * M) + abs(NE + SE - 2.0 * E);
  // The larger second difference says which way the luma changes: across x
  // (sides west and east, the edge runs along y) or across y.
  bool across_x = eh >= ev;
  float l1 = across_x ? W : S;
  float l2 = across_x ? E : N;
  float g1 = abs(l1 - M);
  float g2 = abs(l2 - M);
  bool neg = g1 >= g2;
  float stp = across_x ? r.x : r.y;
  float edge_l = neg ? 0.5 * (l1 + M) : 0.5 * (l2 + M);
  if (neg) stp = -stp;
  float thr = 0.25 * max(g1, g2);
  vec2 uv = v_uv;
  if (across_x) uv.x += 0.5 * stp; else uv.y += 0.5 * stp;
  vec2 dir = across_x ? vec2(0.0, r.y) : vec2(r.x, 0.0);
  vec2 p1 = uv - dir;
  vec2 p2 = uv + dir;
  float e1 = lat(p1) - edge_l;
  float e2 = lat(p2) - edge_l;
  bool d1 = abs(e1) >= thr;
  bool d2 = abs(e2) >= thr;
  int steps = u_quality > 0.5 ? 12 : 8;
  for (int i = 1; i < steps && !(d1 && d2); ++i) {
    float q = i == 1 ? 1.0 : (i < 5 ? 1.5 : (i < 8 ? 2.0 : 4.0));
    if (!d1) { p1 -= dir * q; e1 = lat(p1) - edge_l; d1 = abs(e1) >= thr; }
    if (!d2) { p2 += dir * q; e2 = lat(p2) - edge_l; d2 = abs(e2) >= thr; }
  }
  float dist1 = across_x ? uv.y - p1.y : uv.x - p1.x;
  float dist2 = across_x ? p2.y - uv.y : p2.x - uv.x;
  bool near1 = dist1 < dist2;
  float dist = min(dist1, dist2);
  float len = max(dist1 + dist2, 1e-6);
  float e_near = near1 ? e1 : e2;
  bool centre_below = (M - edge_l) < 0.0;
  float edge_off = ((e_near < 0.0) != centre_below) ? 0.5 - dist / len : 0.0;
  float s = clamp(abs((2.0 * (N + S + E + W) + NE + NW + SE + SW) / 12.0 - M) / range, 0.0, 1.0);
  s = (3.0 - 2.0 * s) * s * s;
  s = 0.75 * s * s;
  float off = max(edge_off, s);
  vec2 f = v_uv;
  if (across_x) f.x += off * stp; else f.y += off * stp;
  o = texture(u_tex, f);
}
)";

// Bright parts of the masked image, with a soft knee under the threshold.
constexpr const char kBloomBright[] = R"(uniform float u_thr;
void main() {
  vec2 d = 0.25 / u_size;
  float m = 0.25 * (texture(u_mask, v_uv + vec2(d.x, d.y)).r + texture(u_mask, v_uv + vec2(-d.x, d.y)).r +
                    texture(u_mask, v_uv + vec2(d.x, -d.y)).r + texture(u_mask, v_uv - d).r);
  vec3 c = texture(u_tex, v_uv).rgb * m;
  float l = max(c.r, max(c.g, c.b));
  const float k = 0.15;
  float s = clamp(l - u_thr + k, 0.0, 2.0 * k);
  s = s * s / (4.0 * k + 0.00001);
  float w = max(s, l - u_thr) / max(l, 0.0001);
  o = vec4(c * w, 1.0);
}
)";

// A 9-tap Gaussian taken in five linear reads along u_dir.
constexpr const char kBlur[] = R"(uniform vec2 u_dir;
void main() {
  vec2 d = u_dir * u_rcp;
  vec3 c = texture(u_tex, v_uv).rgb * 0.2270270;
  c += texture(u_tex, v_uv + d * 1.3846154).rgb * 0.3162162;
  c += texture(u_tex, v_uv - d * 1.3846154).rgb * 0.3162162;
  c += texture(u_tex, v_uv + d * 3.2307692).rgb * 0.0702703;
  c += texture(u_tex, v_uv - d * 3.2307692).rgb * 0.0702703;
  o = vec4(c, 1.0);
}
)";

// The glow, only over mask pixels; blended onto the window by the pass.
constexpr const char kBloomComposite[] = R"(uniform float u_strength;
void main() {
  if (texelFetch(u_mask, ivec2(gl_FragCoord.xy) - u_org, 0).r < 0.5) discard;
  o = vec4(clamp(texture(u_bloom, v_uv).rgb * u_strength, 0.0, 1.0), 0.0);
}
)";

}  // namespace

const char* pfx_builtin_shader_source(const char* name) {
  if (!name) return nullptr;
  if (std::strcmp(name, "fxaa") == 0) return kFxaa;
  if (std::strcmp(name, "bloom_bright") == 0) return kBloomBright;
  if (std::strcmp(name, "blur") == 0) return kBlur;
  if (std::strcmp(name, "bloom_composite") == 0) return kBloomComposite;
  return nullptr;
}
