#include "devices/cue.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/user_file.h"

namespace fs = std::filesystem;

namespace {

// The lines quote the sheet's own text: its control bytes are escaped.
void cue_log(const std::string& text) {
  std::fprintf(stderr, "cdrom: %s\n", printable_text(text).c_str());
}

int32_t msf_to_sectors(int mm, int ss, int ff) {
  // No range check on the three numbers; wraps like the 32-bit field it lands in.
  int64_t v = int64_t(mm) * 4500 + int64_t(ss) * 75 + int64_t(ff);
  return int32_t(uint32_t(uint64_t(v)));
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

// First whitespace-delimited word of s from pos on.
std::string first_word(const std::string& s, size_t pos, size_t* word_at = nullptr) {
  while (pos < s.size() && is_space(s[pos])) ++pos;
  size_t end = pos;
  while (end < s.size() && !is_space(s[end])) ++end;
  if (word_at) *word_at = pos;
  return s.substr(pos, end - pos);
}

std::string upper(std::string s) {
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A FILE entry names something the sheet's author chose; refuse what is not a
// plain file (a FIFO or device would block or never end), and note paths that
// leave the sheet's folder.
bool check_file_entry(const fs::path& sheet_dir, const std::string& name, const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return false;
  if (!fs::is_regular_file(st)) {
    cue_log("cue sheet FILE \"" + name + "\" resolves to \"" + path.string() +
            "\", which is not a regular file (directory, FIFO or device); refused");
    return false;
  }
  fs::path dir = fs::weakly_canonical(sheet_dir.empty() ? fs::path(".") : sheet_dir, ec);
  fs::path file = ec ? path : fs::weakly_canonical(path, ec);
  if (!ec) {
    auto rel = file.lexically_relative(dir);
    if (rel.empty() || *rel.begin() == "..") {
      cue_log("cue sheet FILE \"" + name + "\" resolves outside the sheet's folder: " + file.string());
    }
  }
  return true;
}

}  // namespace

fs::path cue_resolve_path(const fs::path& sheet_dir, const std::string& name_in) {
  std::string name = name_in;
  for (auto& c : name) {
    if (c == '\\') c = '/';
  }
  fs::path candidate = fs::path(name).is_absolute() ? fs::path(name) : sheet_dir / name;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(candidate, ec)) && !ec) return candidate;
  ec.clear();
  fs::path parent = candidate.parent_path();
  if (parent.empty()) parent = ".";
  if (fs::is_directory(parent, ec) && !ec) {
    const std::string want = upper(candidate.filename().string());
    fs::directory_iterator it(parent, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::string got = it->path().filename().string();
      if (got.size() == want.size() && upper(got) == want) {
        return candidate.parent_path().empty() ? it->path().filename() : candidate.parent_path() / got;
      }
    }
  }
  return candidate;
}

CueSheet cue_parse_text(const std::string& text, const fs::path& sheet_dir) {
  CueSheet sheet;
  sheet.ok = true;
  int f = -1, d = -1, z = 0;
  int32_t b = 0, x0 = 0;
  bool e = false, a = false, m1 = false;

  // Editors on some systems save sheets with a UTF-8 byte-order mark; it is not
  // part of the first command word.
  const bool bom = text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0;
  std::istringstream in(bom ? text.substr(3) : text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string u = upper(line);

    // A FILE line is one whose command word is FILE; the word inside REM or
    // TITLE text ("PROFILE") does not count.
    size_t word_at = 0;
    if (first_word(u, 0, &word_at) == "FILE") {
      size_t j = word_at + 4;
      std::string name;
      bool have = false;
      size_t q = line.find('"', j);
      if (q != std::string::npos) {
        size_t q2 = line.find('"', q + 1);
        if (q2 != std::string::npos && q2 > q + 1) {
          name = line.substr(q + 1, q2 - q - 1);
          j = q2 + 1;
          have = true;
        }
      } else {
        name = first_word(line, j);
        if (!name.empty()) {
          j = line.find(name, j) + name.size();
          have = true;
        }
      }
      if (have) {
        CueFile file;
        file.name = name;
        file.binary = upper(first_word(line, j)) == "BINARY";
        file.path = cue_resolve_path(sheet_dir, name);
        file.usable = check_file_entry(sheet_dir, name, file.path);
        sheet.files.push_back(std::move(file));
      }
      f = -1;
      b = 0;
      x0 = 0;
      e = false;
      d = -1;
      continue;
    }

    int n = 0, mm = 0, ss = 0, ff = 0;
    char word[32] = {};
    if (std::sscanf(u.c_str(), " TRACK %d %31s", &n, word) == 2) {
      f = n;
      a = std::string(word).find("AUDIO") != std::string::npos;
      m1 = std::strncmp(word, "MODE1", 5) == 0;
      z = 0;
      if (a) {
        z = 2352;
      } else if (const char* slash = std::strchr(word, '/')) {
        int size = std::atoi(slash + 1);
        if (size == 2048 || size == 2336 || size == 2352) z = size;
      }
      x0 = 0;
      b = 0;
      d = -1;
      e = false;
    } else if (std::sscanf(u.c_str(), " PREGAP %d:%d:%d", &mm, &ss, &ff) == 3) {
      if (f > 0) b = msf_to_sectors(mm, ss, ff);
    } else if (std::sscanf(u.c_str(), " POSTGAP %d:%d:%d", &mm, &ss, &ff) == 3) {
      if (d >= 0 && !sheet.tracks.empty() && sheet.tracks.back().number == d) {
        sheet.tracks.back().postgap = msf_to_sectors(mm, ss, ff);
      }
    } else if (std::sscanf(u.c_str(), " INDEX %d %d:%d:%d", &n, &mm, &ss, &ff) == 4) {
      if (f > 0 && !sheet.files.empty()) {
        if (n == 0) {
          x0 = msf_to_sectors(mm, ss, ff);
          e = true;
        } else if (n == 1) {
          CueTrack t;
          t.number = f;
          t.audio = a;
          t.file = int64_t(sheet.files.size()) - 1;
          t.index01 = msf_to_sectors(mm, ss, ff);
          t.index00 = x0;
          t.has_index00 = e;
          t.pregap = b;
          t.postgap = 0;
          t.sector_size = z;
          t.mode1 = m1;
          sheet.tracks.push_back(t);
          d = f;
          f = -1;
        }
      }
    }
  }
  return sheet;
}

CueSheet cue_parse(const fs::path& path) {
  // Sheets are small text files; anything that is not a plain file (a FIFO
  // would block the open) or is far too large (a disc image given as the
  // sheet) is not one.
  const UserFile file = user_file_read(path, kUserTextFileMaxBytes);
  if (file.status != UserFileStatus::ok) return CueSheet{};
  return cue_parse_text(file.data, path.parent_path());
}

void cue_sheet_free(CueSheet* sheet) {
  if (!sheet) return;
  sheet->files.clear();
  sheet->tracks.clear();
}

bool cue_all_files_usable(const CueSheet& sheet) {
  if (!sheet.ok || sheet.files.empty()) return false;
  for (const auto& f : sheet.files) {
    if (!f.binary || !f.usable) return false;
  }
  return true;
}

bool cue_has_non_binary_file(const CueSheet& sheet) {
  for (const auto& f : sheet.files) {
    if (!f.binary) return true;
  }
  return false;
}

uint64_t cue_first_data_file(const CueSheet& sheet) {
  for (const auto& t : sheet.tracks) {
    if (!t.audio && t.file >= 0 && uint64_t(t.file) < sheet.files.size()) return uint64_t(t.file);
  }
  return 0;
}
