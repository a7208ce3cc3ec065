// Debug commands the host front end serves: scanlines, the display aspect, the
// window size, dynamic resolution, the presenter's screenshot and the debug
// keys. Each asks the host's own service and reports what is in force.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diag/dbg_paths.h"
#include "diag/dbg_rows.h"
#include "diag/dbg_server.h"
#include "diag/hooks/host.h"
#include "gl/gl_renderer.h"
#include "gl/present.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"

using nlohmann::ordered_json;

namespace {

// Accepts a field only when its text starts with a digit or a minus sign, so a missing value is
// told apart from a given 0. dbg_cmd_dynres_force needs that: 0 releases the forced scale there,
// and an absent field must not do so.
bool number(const char* req, const char* name, int32_t* out) {
  std::string t;
  if (!dbg_json_text(req, name, &t) || t.empty() || !(t[0] == '-' || (t[0] >= '0' && t[0] <= '9'))) return false;
  *out = dbg_json_int(req, name, 0);
  return true;
}

// FNV-1a over the whole VRAM as the guest sees it, each pixel low byte first.
uint64_t vram_hash() {
  uint64_t h = 0x14650FB0739D0383ull;
  for (uint32_t y = 0; y < 512; ++y)
    for (uint32_t x = 0; x < 1024; ++x) {
      // Reads through the peek call and folds the low byte in before the high one. The order of
      // bytes and pixels is part of the result, so hashes compare only while both stay as they
      // are.
      const uint16_t v = gpu_vram_peek(x, y);
      h = (h ^ (v & 0xFFu)) * 0x100000001B3ull;
      h = (h ^ (v >> 8)) * 0x100000001B3ull;
    }
  return h;
}

}  // namespace

void dbg_cmd_scanline(int id, const char* req) {
  float strength = 0.0f;
  const int was_on = scanlines_get(&strength);
  // -1 stands for an absent field. With neither field given nothing is set, and the command only
  // reports.
  const int32_t on = dbg_json_int(req, "on", -1), pct = dbg_json_int(req, "pct", -1);
  // A strength given alone keeps the on state read above. A pct of 35 is passed as 0.35, while an
  // absent one or one outside 0..100 is passed as -1.0.
  if (on >= 0 || pct >= 0)
    scanlines_set(on >= 0 ? on : was_on, pct >= 0 && pct <= 100 ? static_cast<float>(pct) / 100.0f : -1.0f);
  // Read back after the set, so the reply shows what the service holds and not what was asked for.
  const int now_on = scanlines_get(&strength);
  ordered_json j = dbg_ok(id);
  j["scanlines"] = now_on;
  // Rounded and not truncated, so a product that lands just under a whole percent still reports
  // that percent.
  j["strength_pct"] = static_cast<int32_t>(std::lround(strength * 100.0f));
  dbg_reply_json(j);
}

void dbg_cmd_display_aspect(int id, const char* req) {
  const int32_t num = dbg_json_int(req, "num", -1), den = dbg_json_int(req, "den", -1);
  const int32_t adaptive = dbg_json_int(req, "adaptive", 0) != 0 ? 1 : 0;
  // Absent terms are refused.
  if (num < 0 || den < 0 || !display_aspect_set(static_cast<uint32_t>(num), static_cast<uint32_t>(den), adaptive))
    return dbg_reply_error(id, "invalid display aspect (4:3 or wider, terms 1..99)");
  ordered_json j = dbg_ok(id);
  // These echo the request. They are reached only once display_aspect_set has accepted the terms.
  j["num"] = num;
  j["den"] = den;
  j["adaptive"] = adaptive;
  dbg_reply_json(j);
}

void dbg_cmd_window_size(int id, const char* req) {
  const int32_t w = dbg_json_int(req, "w", -1), h = dbg_json_int(req, "h", -1);
  // Range and window checks are left to window_size_set; an absent w or h reaches it as -1.
  if (!window_size_set(w, h)) return dbg_reply_error(id, "need a window and 64<=w,h<=16384");
  ordered_json j = dbg_ok(id);
  j["w"] = w;
  j["h"] = h;
  dbg_reply_json(j);
}

void dbg_cmd_dynres(int id, const char*) {
  char buf[2048];
  ordered_json j = dbg_ok(id);
  // When no usable fragment can be spliced in, the reply still carries enabled, as 0.
  if (!dbg_splice_fragment(&j, buf, dynres_status_json(buf, sizeof buf))) j["enabled"] = 0;
  dbg_reply_json(j);
}

void dbg_cmd_dynres_force(int id, const char* req) {
  int32_t scale = 0;
  // The scale must be present, since 0 is a meaningful value here. Negative scales are refused
  // before the service is asked.
  if (!number(req, "scale", &scale) || scale < 0) return dbg_reply_error(id, "need scale (0 releases)");
  const int32_t level = dynres_force_set(scale);
  if (level < 0) return dbg_reply_error(id, "dynamic resolution is not on");
  ordered_json j = dbg_ok(id);
  j["level"] = level;
  j["forced"] = scale != 0;
  dbg_reply_json(j);
}

// Steps through a comma-separated list of levels and checks that the guest's VRAM hashes the same
// after each one. The level in force at the start is set again at the end.
void dbg_cmd_dynres_check(int id, const char* req) {
  char seq[256];
  if (!dbg_json_get(req, "seq", seq, sizeof seq)) return dbg_reply_error(id, "need seq");
  DynresStatus st{};
  dynres_status(&st);
  // A ceiling of 1 or less leaves no other level to step to.
  if (st.ceiling <= 1) return dbg_reply_error(id, "runtime scale steps are not available");
  // Saved now because st is overwritten by every step below.
  const int32_t restored = st.level;
  // The baseline and all later hashes are each taken right after this call, so they are compared
  // on equal terms.
  sync_cpu();
  const uint64_t hash0 = vram_hash();
  ordered_json steps = ordered_json::array();
  int32_t mismatches = 0;
  size_t text = 0;  // the steps as printed, kept within their 4 KiB
  // 3936 is 4096 less the 160-byte step buffer. Once the printed length reaches it, the remaining
  // items are not run and are missing from the reply.
  for (const char* item = seq; *item && text < 3936;) {
    const char* comma = std::strchr(item, ',');
    const std::string part = comma ? std::string(item, static_cast<size_t>(comma - item)) : std::string(item);
    // Text that is not a number reads as 0, so "2,,4" runs the levels 2, 0 and 4. A trailing comma
    // adds no step, because the loop ends at the terminator.
    const int32_t to = static_cast<int32_t>(std::strtol(part.c_str(), nullptr, 10));
    const int32_t ok = dynres_set_level(to) ? 1 : 0;
    // Read again even after a refused change, so level is the one in force and may differ from to.
    dynres_status(&st);
    sync_cpu();
    const int32_t same = vram_hash() == hash0 ? 1 : 0;
    if (!same) ++mismatches;
    char step[160];
    // The printed text is only measured for the loop's limit. The reply is built from the array
    // below.
    text += static_cast<size_t>(
        std::snprintf(step, sizeof step, "{\"to\":%d,\"ok\":%d,\"level\":%d,\"same\":%d,\"ms\":%.3f,\"rects\":%d},", to,
                      ok, st.level, same, st.total_ms, st.rects));
    steps.push_back({{"to", to},
                     {"ok", ok},
                     {"level", st.level},
                     {"same", same},
                     {"ms", std::round(st.total_ms * 1000.0) / 1000.0},
                     {"rects", st.rects}});
    if (!comma) break;
    item = comma + 1;
  }
  // The restoring change is checked like a step, so mismatches can be one higher than the number
  // of steps: three steps can report four.
  dynres_set_level(restored);
  sync_cpu();
  if (vram_hash() != hash0) ++mismatches;
  char hex[24];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash0));
  ordered_json j = dbg_ok(id);
  j["hash0"] = hex;
  j["mismatches"] = mismatches;
  j["restored"] = restored;
  j["steps"] = std::move(steps);
  dbg_reply_json(j);
}

void dbg_cmd_video_info(int id, const char*) {
  int32_t dynamic = 0, level = 0, floor = 0;
  video_info_render(&dynamic, &level, &floor, nullptr);
  int32_t preset = 0, reference = 0, requested = 0, hidpi = 0, ww = 0, wh = 0, dw = 0, dh = 0;
  video_info_get(&preset, &reference, &requested, &hidpi, &ww, &wh, &dw, &dh);
  ScaleInfo si{};
  const int32_t gl = scale_info(&si) ? 1 : 0;
  GpuDisplayInfo d{};
  gpu_display_info(&d);
  const int kind = backend_kind();
  const int32_t effective = backend_get_scale();
  ordered_json j = dbg_ok(id);
  j["dynamic"] = dynamic;
  j["level"] = level;
  j["floor"] = floor;
  j["alloc_scale"] = si.internal;
  j["backend"] = kind == BACKEND_OPENGL ? "opengl" : kind == BACKEND_VULKAN ? "vulkan" : "software";
  j["preset"] = preset;
  j["reference_lines"] = reference;
  j["requested_scale"] = requested;
  j["effective_scale"] = effective;
  j["texture_filter"] = backend_get_texture_filter();
  // A scale below 1 counts as 1. A height of 240 gives 960 lines at scale 4 and 240 at scale 0.
  j["internal_lines"] = static_cast<int64_t>(effective > 1 ? effective : 1) * static_cast<int64_t>(d.height);
  j["gl"] = gl;
  j["gl_max_dim"] = si.gpu_max_dim;
  j["gl_max_scale"] = si.ceiling;
  j["gl_swap_interval"] = get_swap_interval();
  j["gl_clamp_reason"] = si.clamp_reasons;
  j["gl_alloc_retries"] = si.alloc_retries;
  j["gl_budget_mib"] = si.budget_mib;
  j["fbo_w"] = si.surface_w;
  j["fbo_h"] = si.surface_h;
  j["hidpi_window"] = hidpi;
  j["window_w"] = ww;
  j["window_h"] = wh;
  j["drawable_w"] = dw;
  j["drawable_h"] = dh;
  j["display_x"] = d.display_x;
  j["display_y"] = d.display_y;
  j["display_w"] = d.width;
  j["display_h"] = d.height;
  j["hr_scale"] = si.vram_scale;
  j["windowed"] = si.hires_window;
  j["hires_window_x"] = si.window_left;
  j["hires_window_w"] = si.window_width;
  j["hires_fbo_w"] = si.window_width_scaled;
  j["hires_fbo_h"] = si.height_scaled;
  j["hires_window_grows"] = si.window_allocs;
  j["hires_window_tiles"] = si.window_tiles;
  j["hires_window_mib"] = si.window_mib;
  dbg_reply_json(j);
}

void dbg_cmd_present_shot(int id, const char* req) {
  std::string path;
  dbg_json_path(req, "path", "psx_present_shot.png", &path);
  // The name is checked before any folder is made, so a refused path leaves nothing behind.
  if (path.size() > 511 || !dbg_debug_name_ok(path)) return dbg_reply_error(id, DBG_PATH_REFUSED);
  const size_t slash = path.rfind('/');
  // Only a name with a folder part needs one made: "a/b.png" makes "a", "b.png" makes none.
  if (slash != std::string::npos)
    if (const char* failed = dbg_debug_dir_make(path.substr(0, slash))) return dbg_reply_error(id, failed);
  // The presenter writes the file at its next present.
  const uint32_t seq = present_shot_seq_get();
  if (!present_shot_request((dbg_debug_folder() + "/" + path).c_str()))
    return dbg_reply_error(id, "present_shot unavailable (headless, or the Vulkan backend which has no present readback)");
  ordered_json j = dbg_ok(id);
  j["path"] = path;
  j["staged"] = true;
  j["seq"] = seq;
  dbg_reply_json(j);
}

void dbg_cmd_present_shot_seq(int id, const char*) {
  ordered_json j = dbg_ok(id);
  j["seq"] = present_shot_seq_get();
  j["wrote"] = present_shot_result_get();
  dbg_reply_json(j);
}

void dbg_cmd_debug_key(int id, const char* req) {
  const int32_t key = dbg_json_int(req, "key", -1);
  char state[256] = {};
  int ok = 0;
  // Keys 0..9 become the characters '0'..'9', and 110..112 become 98..100, which are 'b'..'d' in
  // ASCII. Other keys skip the call and answer ok false with an empty state.
  if ((key >= 0 && key <= 9) || (key >= 110 && key <= 112)) {
    char code = static_cast<char>(key <= 9 ? '0' + key : key - 12);
    ok = debug_key_unavailable(&code, state, sizeof state);
  }
  // Quotes and backslashes become apostrophes, so the state text needs no escapes for them in the
  // JSON reply. The buffer starts zeroed, so the scan ends at once if nothing was written.
  for (char* p = state; *p; ++p)
    if (*p == '"' || *p == '\\') *p = '\'';
  // Built by hand instead of with dbg_ok, because ok depends on the result here.
  ordered_json j;
  j["id"] = id;
  j["ok"] = ok != 0;
  j["state"] = state;
  dbg_reply_json(j);
}
