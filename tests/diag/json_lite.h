/*
 * Turns a JSON text into a tree of Json values, or into nullopt when the text does not parse to
 * its very end. parse() puts a reader on the text; value() picks a branch from the next character
 * and calls itself for what arrays and objects hold. They all move one shared position forward and
 * never back. Callers then walk the tree with operator[] and read the field that matches kind.
 */
#pragma once
// A small strict JSON reader for checking the reports the diagnostics write.
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct Json {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  // A key and its value; defined below, where Json is complete.
  struct Member;
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<Json> items;
  std::vector<Member> members;

  const Json* get(const std::string& key) const;
  const Json& operator[](const std::string& key) const;
  // Hexadecimal text "0x..." as a number.
  unsigned long long hex() const { return std::strtoull(str.c_str(), nullptr, 16); }
};

struct Json::Member {
  std::string first;
  Json second;
};

// Searches in text order, so with a repeated key the first member wins. The pointer goes into this
// object's own members and lives no longer than they do.
inline const Json* Json::get(const std::string& key) const {
  for (const Member& m : members)
    if (m.first == key) return &m.second;
  return nullptr;
}

// An absent key gives a shared Null value, so chains such as r["cpu"]["gpr"] need no checks: they
// end in an empty str, a num of 0 and no items.
inline const Json& Json::operator[](const std::string& key) const {
  static const Json missing;
  const Json* v = get(key);
  return v ? *v : missing;
}

class JsonReader {
 public:
  static std::optional<Json> parse(const std::string& text) {
    JsonReader r(text);
    Json v;
    r.ws();
    if (!r.value(v)) return std::nullopt;
    r.ws();
    // Only white space may follow the value: "1 2" is refused because the position stops at the 2.
    if (r.p_ != r.s_.size()) return std::nullopt;
    return v;
  }

 private:
  explicit JsonReader(const std::string& s) : s_(s) {}
  // Held by reference, which works because a reader lives only inside parse(), where the text
  // outlives it.
  const std::string& s_;
  size_t p_ = 0;
  int depth_ = 0;

  void ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t')) ++p_;
  }
  // Moves the position only on a match, so value() can try one word after another from the same
  // place.
  bool lit(const char* w) {
    const std::string t(w);
    if (s_.compare(p_, t.size(), t) != 0) return false;
    p_ += t.size();
    return true;
  }
  bool string(std::string& out) {
    if (p_ >= s_.size() || s_[p_] != '"') return false;
    ++p_;
    while (p_ < s_.size()) {
      const char c = s_[p_++];
      if (c == '"') return true;
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
      // text would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (p_ >= s_.size()) return false;
        const char e = s_[p_++];
        if (e == 'n')
          out += '\n';
        else if (e == 't')
          out += '\t';
        else if (e == 'r')
          out += '\r';
        else if (e == 'b')
          out += '\b';
        else if (e == 'f')
          out += '\f';
        else if (e == '"' || e == '\\' || e == '/')
          out += e;
        else if (e == 'u') {
          if (p_ + 4 > s_.size()) return false;
          out += static_cast<char>(std::strtol(s_.substr(p_, 4).c_str(), nullptr, 16));
          p_ += 4;
        } else
          return false;
      } else {
        out += c;
      }
    }
    return false;
  }
  bool value(Json& v) {
    // Bounds the recursion: 64 nested arrays parse, a 65th fails. Leaving without the decrement
    // does no harm, as a failure ends the whole parse.
    if (++depth_ > 64) return false;
    ws();
    bool ok = false;
    if (p_ >= s_.size())
      ok = false;
    else if (s_[p_] == '{') {
      v.kind = Json::Object;
      ++p_;
      ws();
      if (p_ < s_.size() && s_[p_] == '}')
        ++p_, ok = true;
      else
        for (;;) {
          ws();
          std::string key;
          if (!string(key)) break;
          ws();
          if (p_ >= s_.size() || s_[p_++] != ':') break;
          Json item;
          if (!value(item)) break;
          v.members.push_back({key, std::move(item)});
          ws();
          // After a comma the loop needs another key, so {"a":1,} fails in string(); ok turns true
          // only at the closing brace.
          if (p_ < s_.size() && s_[p_] == ',') {
            ++p_;
            continue;
          }
          if (p_ < s_.size() && s_[p_] == '}') {
            ++p_;
            ok = true;
          }
          break;
        }
    } else if (s_[p_] == '[') {
      v.kind = Json::Array;
      ++p_;
      ws();
      if (p_ < s_.size() && s_[p_] == ']')
        ++p_, ok = true;
      else
        for (;;) {
          Json item;
          if (!value(item)) break;
          v.items.push_back(std::move(item));
          ws();
          if (p_ < s_.size() && s_[p_] == ',') {
            ++p_;
            continue;
          }
          if (p_ < s_.size() && s_[p_] == ']') {
            ++p_;
            ok = true;
          }
          break;
        }
    } else if (s_[p_] == '"') {
      v.kind = Json::String;
      ok = string(v.str);
    } else if (lit("null")) {
      v.kind = Json::Null, ok = true;
    } else if (lit("true")) {
      v.kind = Json::Bool, v.b = true, ok = true;
    } else if (lit("false")) {
      v.kind = Json::Bool, ok = true;
    } else {
      const char* start = s_.c_str() + p_;
      char* end = nullptr;
      v.num = std::strtod(start, &end);
      // strtod would also take "inf", "+1" or ".5"; the look at the first character turns these
      // away.
      if (end != start && (std::isdigit(static_cast<unsigned char>(*start)) || *start == '-')) {
        v.kind = Json::Number;
        p_ += static_cast<size_t>(end - start);
        ok = true;
      }
    }
    --depth_;
    return ok;
  }
};
