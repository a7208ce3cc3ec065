// Debug commands the host front end serves: scanlines, the display aspect, the
// window size, dynamic resolution, the presenter's screenshot and the debug
// keys. Each asks the host's own service and reports what is in force.
#include <cmath>
#include <cstring>
#include <string>

#include "diag/dbg_paths.h"
#include "diag/dbg_rows.h"
#include "diag/dbg_server.h"
#include "diag/hooks/host.h"

using nlohmann::ordered_json;

namespace {

bool number(const char* req, const char* name, int32_t* out) {
  std::string t;
  if (!dbg_json_text(req, name, &t) || t.empty() || !(t[0] == '-' || (t[0] >= '0' && t[0] <= '9'))) return false;
  *out = dbg_json_int(req, name, 0);
  return true;
}

}  // namespace

void dbg_cmd_scanline(int id, const char* req) {
  float strength = 0.0f;
  const int was_on = scanlines_get(&strength);
  const int32_t on = dbg_json_int(req, "on", -1), pct = dbg_json_int(req, "pct", -1);
  if (on >= 0 || pct >= 0)
    scanlines_set(on >= 0 ? on : was_on, pct >= 0 && pct <= 100 ? static_cast<float>(pct) / 100.0f : -1.0f);
  const int now_on = scanlines_get(&strength);
  ordered_json j = dbg_ok(id);
  j["scanlines"] = now_on;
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
  j["num"] = num;
  j["den"] = den;
  j["adaptive"] = adaptive;
  dbg_reply_json(j);
}

void dbg_cmd_window_size(int id, const char* req) {
  const int32_t w = dbg_json_int(req, "w", -1), h = dbg_json_int(req, "h", -1);
  if (!window_size_set(w, h)) return dbg_reply_error(id, "need a window and 64<=w,h<=16384");
  ordered_json j = dbg_ok(id);
  j["w"] = w;
  j["h"] = h;
  dbg_reply_json(j);
}

void dbg_cmd_dynres(int id, const char*) {
  char buf[2048];
  ordered_json j = dbg_ok(id);
  if (!dbg_splice_fragment(&j, buf, dynres_status_json(buf, sizeof buf))) j["enabled"] = 0;
  dbg_reply_json(j);
}

void dbg_cmd_dynres_force(int id, const char* req) {
  int32_t scale = 0;
  if (!number(req, "scale", &scale) || scale < 0) return dbg_reply_error(id, "need scale (0 releases)");
  const int32_t level = dynres_force_set(scale);
  if (level < 0) return dbg_reply_error(id, "dynamic resolution is not on");
  ordered_json j = dbg_ok(id);
  j["level"] = level;
  j["forced"] = scale != 0;
  dbg_reply_json(j);
}

void dbg_cmd_present_shot(int id, const char* req) {
  std::string path;
  dbg_json_path(req, "path", "psx_present_shot.png", &path);
  if (path.size() > 511 || !dbg_debug_name_ok(path)) return dbg_reply_error(id, DBG_PATH_REFUSED);
  const size_t slash = path.rfind('/');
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
  if ((key >= 0 && key <= 9) || (key >= 110 && key <= 112)) {
    char code = static_cast<char>(key <= 9 ? '0' + key : key - 12);
    ok = debug_key_unavailable(&code, state, sizeof state);
  }
  for (char* p = state; *p; ++p)
    if (*p == '"' || *p == '\\') *p = '\'';
  ordered_json j;
  j["id"] = id;
  j["ok"] = ok != 0;
  j["state"] = state;
  dbg_reply_json(j);
}
