// Request parsing and the argument readers of the debug commands. Every line
// goes through the JSON library, so one argument's text can never be taken
// for another argument, and a member counts only at the top level.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "diag/dbg_server.h"

using nlohmann::json;

namespace {

// Parses line as a JSON object; duplicate top-level members are refused.
bool parse_object(const char* line, json& out, std::string* error) {
  std::set<std::string> keys;
  bool duplicate = false;
  const json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  out = json::parse(line, cb, /*allow_exceptions=*/false);
  if (out.is_discarded() || !out.is_object()) {
    if (error) *error = "request is not valid JSON";
    return false;
  }
  if (duplicate) {
    if (error) *error = "request has a duplicate member";
    return false;
  }
  return true;
}

// A bare command line: lower_snake_case only.
bool bare_name(const std::string& s) {
  if (s.empty() || s.size() > 63 || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::string trim_end(const char* line) {
  std::string s = line;
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

// The top-level member name of request; false when absent or the request is
// not a JSON object.
bool find_member(const char* request, const char* name, json& member) {
  if (!request) return false;
  json j;
  if (!parse_object(request, j, nullptr)) return false;
  const auto it = j.find(name);
  if (it == j.end()) return false;
  member = std::move(*it);
  return true;
}

// A member's text as the readers see it: a string as it stands, a bare
// non-negative integer as "0x" and its hexadecimal digits, anything else as
// its JSON text.
std::string member_text(const json& m) {
  if (m.is_string()) return m.get<std::string>();
  if (m.is_number_unsigned()) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(m.get<uint64_t>()));
    return buf;
  }
  return m.dump(-1, ' ', false, json::error_handler_t::replace);
}

// An integer literal at the start of text (sign, 0x hexadecimal, leading-0
// octal), saturated to 32 bits; false when text does not start with one.
bool read_literal(const std::string& text, int32_t& out) {
  if (text.empty() || !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) return false;
  const long long v = std::strtoll(text.c_str(), nullptr, 0);
  out = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
  return true;
}

}  // namespace

DbgRequest dbg_parse_request(const char* line) {
  DbgRequest r;
  const std::string bare = trim_end(line);
  if (bare_name(bare)) {
    r.valid = true;
    r.cmd = bare;
    return r;
  }
  json j;
  if (!parse_object(line, j, &r.error)) return r;
  r.id = dbg_request_id(line);
  const auto it = j.find("cmd");
  if (it != j.end() && it->is_string()) r.cmd = it->get<std::string>();
  r.valid = true;  // a missing or non-text "cmd" names no command
  return r;
}

int32_t dbg_request_id(const char* request) { return dbg_json_int(request, "id", 0); }

char* dbg_json_get(const char* request, const char* name, char* out, size_t size) {
  json m;
  if (!out || size == 0 || !find_member(request, name, m)) return nullptr;
  const std::string text = member_text(m);
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return out;
}

bool dbg_json_text(const char* request, const char* name, std::string* out) {
  json m;
  if (!find_member(request, name, m)) return false;
  *out = member_text(m);
  return true;
}

int32_t dbg_json_int(const char* request, const char* name, int32_t def) {
  json m;
  if (!find_member(request, name, m)) return def;
  // Bare numbers keep their decimal meaning here, negative ones included.
  if (m.is_number_unsigned()) {
    const uint64_t x = m.get<uint64_t>();
    return x > INT32_MAX ? INT32_MAX : static_cast<int32_t>(x);
  }
  if (m.is_number_integer()) {
    const int64_t x = m.get<int64_t>();
    return x > INT32_MAX ? INT32_MAX : x < INT32_MIN ? INT32_MIN : static_cast<int32_t>(x);
  }
  int32_t v = def;
  return read_literal(member_text(m), v) ? v : def;
}

uint32_t dbg_json_hex(const char* request, const char* name, uint32_t def) {
  char buf[32];
  if (!dbg_json_get(request, name, buf, sizeof buf)) return def;
  const char* p = buf;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  uint32_t v = 0;
  for (; *p; ++p) {
    const char c = *p;
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) break;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

void dbg_json_hex_array(char* buffer, size_t size, size_t* pos, const uint32_t* words, size_t count) {
  size_t p = *pos;
  auto put = [&](const char* s) {
    const size_t n = std::strlen(s);
    if (p + n < size) {
      std::memcpy(buffer + p, s, n + 1);
      p += n;
    }
  };
  put("[");
  for (size_t i = 0; i < count && p + 16 < size; ++i) {
    char w[16];
    std::snprintf(w, sizeof w, "%s\"0x%08X\"", i ? "," : "", words[i]);
    put(w);
  }
  put("]");
  *pos = p;
}
