// disc-build: writes a small PlayStation-style disc image for tests and demos.
//
// The data track is Mode 2 with real sync, headers, subheaders, EDC and ECC,
// holding an ISO9660 file system with SYSTEM.CNF, the boot executable in the
// root and a copy of it as EXE\MAIN.EXE. Optionally the last sectors of the
// data track are Form 2 (no ECC, as XA audio and video sectors are), and an
// audio track file of 16-bit stereo PCM with a stored silent pregap is written.
// Further files (--file NAME=PATH, as often as wanted) go after the
// executables, each starting on its own sector, as a game's data and overlay
// files do; a NAME with '/' in it (A/B/C.BIN) puts the file in folders, which
// are made as needed, one sector each.
//
//   disc-build --exe FILE --out DATA.bin [--sectors N] [--form2 N]
//              [--boot NAME] [--volume NAME] [--track-bytes 2352|2336|2048]
//              [--file [FOLDER/...]NAME=PATH ...]
//              [--audio AUDIO.bin --audio-sectors N --audio-pregap N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "devices/chd_file.h"

namespace {

constexpr int kSector = 2352;

struct ExtraFile {
  std::string name, path;
};

struct Options {
  std::string exe, out, boot = "SLES_099.17", volume = "GRAYWATCH", audio;
  std::vector<ExtraFile> files;
  uint32_t sectors = 300, form2 = 0, audio_sectors = 0, audio_pregap = 150;
  // Bytes per sector of the data track file: raw (2352), MODE2/2336 (the
  // sector from its subheader on) or MODE1/2048 (user data only).
  uint32_t track_bytes = 2352;
};

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "disc-build: %s\n", msg.c_str());
  std::exit(1);
}

uint8_t bcd(uint32_t v) {
  return uint8_t((v / 10) * 16 + v % 10);
}

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
void put_both32(uint8_t* p, uint32_t v) {
  put_le32(p, v);
  put_be32(p + 4, v);
}
void put_both16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
void put_text(uint8_t* p, size_t n, const std::string& s) {
  std::memset(p, ' ', n);
  std::memcpy(p, s.data(), std::min(n, s.size()));
}

// One directory record; returns its length.
size_t dir_record(uint8_t* p, uint32_t lba, uint32_t size, bool dir, const std::string& id) {
  const size_t idlen = id.size();
  size_t len = 33 + idlen;
  if (len & 1) ++len;
  std::memset(p, 0, len);
  p[0] = uint8_t(len);
  put_both32(p + 2, lba);
  put_both32(p + 10, size);
  const uint8_t date[7] = {126, 12, 17, 12, 0, 0, 0};
  std::memcpy(p + 18, date, 7);
  p[25] = dir ? 2 : 0;
  put_both16(p + 28, 1);
  p[32] = uint8_t(idlen);
  std::memcpy(p + 33, id.data(), idlen);
  return len;
}

void mode2_sector(uint8_t* s, uint32_t lba, bool form2, uint8_t submode, const uint8_t* data) {
  std::memset(s, 0, kSector);
  static const uint8_t sync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::memcpy(s, sync, 12);
  const uint32_t a = lba + 150;
  s[12] = bcd(a / 4500);
  s[13] = bcd(a / 75 % 60);
  s[14] = bcd(a % 75);
  s[15] = 2;
  uint8_t sub[4] = {0, 0, uint8_t(submode | (form2 ? 0x20 : 0)), 0};
  std::memcpy(s + 16, sub, 4);
  std::memcpy(s + 20, sub, 4);
  if (form2) {
    std::memcpy(s + 24, data, 2324);
    put_le32(s + 2348, cd_edc(s + 16, 2348 - 16));
  } else {
    std::memcpy(s + 24, data, 2048);
    put_le32(s + 2072, cd_edc(s + 16, 2072 - 16));
    cd_sector_regenerate_ecc(s);
  }
}

std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void publish(const std::string& path, const std::vector<uint8_t>& bytes) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    out.flush();
    if (!out) die("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) die("cannot rename " + tmp + " to " + path);
}

std::vector<std::string> split_path(const std::string& name) {
  std::vector<std::string> pieces(1);
  for (char c : name) {
    if (c == '/')
      pieces.emplace_back();
    else
      pieces.back() += c;
  }
  return pieces;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    auto num = [&]() { return uint32_t(std::strtoul(val().c_str(), nullptr, 10)); };
    if (a == "--exe")
      o.exe = val();
    else if (a == "--out")
      o.out = val();
    else if (a == "--sectors")
      o.sectors = num();
    else if (a == "--form2")
      o.form2 = num();
    else if (a == "--boot")
      o.boot = val();
    else if (a == "--volume")
      o.volume = val();
    else if (a == "--audio")
      o.audio = val();
    else if (a == "--audio-sectors")
      o.audio_sectors = num();
    else if (a == "--audio-pregap")
      o.audio_pregap = num();
    else if (a == "--track-bytes")
      o.track_bytes = num();
    else if (a == "--file") {
      const std::string v = val();
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) die("--file wants NAME=PATH, not " + v);
      const std::string name = v.substr(0, eq);
      const std::vector<std::string> pieces = split_path(name);
      auto d_chars = [](const std::string& t) {
        return std::all_of(t.begin(), t.end(),
                           [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
      };
      // Folders are d-character names without a dot; the file a d-character
      // name with one dot, as a file identifier must be.
      bool ok = !pieces.back().empty() && pieces.back().size() <= 30 &&
                std::count(pieces.back().begin(), pieces.back().end(), '.') == 1 &&
                d_chars(std::string(pieces.back()).erase(pieces.back().find('.'), 1));
      for (size_t p = 0; p + 1 < pieces.size(); ++p) ok = ok && !pieces[p].empty() && pieces[p].size() <= 31 && d_chars(pieces[p]);
      if (!ok) die("--file name " + name + " is not an upper-case 8.3-style ISO 9660 name");
      for (const ExtraFile& f : o.files)
        if (f.name == name) die("--file " + name + " given twice");
      o.files.push_back({name, v.substr(eq + 1)});
    } else
      die("unknown option " + a);
  }
  if (o.exe.empty() || o.out.empty()) die("usage: disc-build --exe FILE --out DATA.bin [options]");
  if (o.track_bytes != 2352 && o.track_bytes != 2336 && o.track_bytes != 2048)
    die("--track-bytes must be 2352, 2336 or 2048");
  if (o.track_bytes == 2048 && o.form2 != 0) die("--form2 needs a track of 2352 or 2336 bytes per sector");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const std::vector<uint8_t> exe = read_all(o.exe);
  const std::string cnf = "BOOT = cdrom:\\" + o.boot + ";1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFFF0\r\n";
  const uint32_t exe_sectors = uint32_t((exe.size() + 2047) / 2048);

  // Sector plan.
  const uint32_t kPvd = 16, kTerm = 17, kPathL = 18, kPathM = 19, kRoot = 20, kExeDir = 21, kCnf = 22;
  const uint32_t exe_lba = 23, main_lba = exe_lba + exe_sectors;
  uint32_t used = main_lba + exe_sectors;

  // Folders in path-table order (the root first, then level by level, each
  // folder's children by name), so a folder's number is its index + 1.
  struct Entry {
    std::string id;
    uint32_t lba, size;
    bool dir;
  };
  struct Folder {
    std::string name;
    size_t parent = 0;
    uint32_t lba = 0;
    std::vector<Entry> entries;
  };
  struct Placed {
    size_t folder;
    std::string id;
    uint32_t lba;
    std::vector<uint8_t> bytes;
  };
  std::vector<Folder> tree = {{"", 0, kRoot, {}}, {"EXE", 0, kExeDir, {}}};
  std::vector<std::pair<size_t, std::vector<std::string>>> wanted;  // (folder, pieces) of each extra file
  auto child = [&](size_t parent, const std::string& name) {
    for (size_t i = 1; i < tree.size(); ++i)
      if (tree[i].parent == parent && tree[i].name == name) return i;
    tree.push_back({name, parent, 0, {}});
    return tree.size() - 1;
  };
  for (const ExtraFile& f : o.files) {
    std::vector<std::string> pieces = split_path(f.name);
    size_t at = 0;
    for (size_t p = 0; p + 1 < pieces.size(); ++p) at = child(at, pieces[p]);
    wanted.push_back({at, pieces});
  }
  std::vector<size_t> order = {0};
  for (size_t k = 0; k < order.size(); ++k) {
    std::vector<size_t> kids;
    for (size_t i = 1; i < tree.size(); ++i)
      if (tree[i].parent == order[k]) kids.push_back(i);
    std::sort(kids.begin(), kids.end(), [&](size_t a, size_t b) { return tree[a].name < tree[b].name; });
    order.insert(order.end(), kids.begin(), kids.end());
  }
  std::vector<size_t> number(tree.size());  // path-table number of each folder
  for (size_t k = 0; k < order.size(); ++k) number[order[k]] = k + 1;
  for (size_t k : order) {
    if (tree[k].lba == 0) tree[k].lba = used++;
    if (k != 0) tree[tree[k].parent].entries.push_back({tree[k].name, tree[k].lba, 2048, true});
  }

  std::vector<Placed> extra;
  for (size_t i = 0; i < o.files.size(); ++i) {
    const ExtraFile& f = o.files[i];
    const size_t folder = wanted[i].first;
    const std::string& leaf = wanted[i].second.back();
    if (folder == 0 && (leaf == o.boot || leaf == "SYSTEM.CNF")) die("--file " + f.name + " names a file the disc has");
    if (folder == 1 && leaf == "MAIN.EXE") die("--file " + f.name + " names a file the disc has");
    Placed p{folder, leaf + ";1", used, read_all(f.path)};
    used += std::max<uint32_t>(1, uint32_t((p.bytes.size() + 2047) / 2048));
    extra.push_back(std::move(p));
  }
  if (used + o.form2 > o.sectors) die("--sectors too small for the files");

  std::vector<std::vector<uint8_t>> user(o.sectors, std::vector<uint8_t>(2048, 0));
  std::vector<uint8_t> submode(o.sectors, 0x08);

  // The directories: "." and "..", then the entries in the order of their identifiers.
  tree[0].entries.push_back({o.boot + ";1", exe_lba, uint32_t(exe.size()), false});
  tree[0].entries.push_back({"SYSTEM.CNF;1", kCnf, uint32_t(cnf.size()), false});
  tree[1].entries.push_back({"MAIN.EXE;1", main_lba, uint32_t(exe.size()), false});
  for (const Placed& p : extra) tree[p.folder].entries.push_back({p.id, p.lba, uint32_t(p.bytes.size()), false});
  for (Folder& d : tree) {
    std::sort(d.entries.begin(), d.entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
    uint8_t* r = user[d.lba].data();
    size_t c = 0;
    c += dir_record(r + c, d.lba, 2048, true, std::string(1, '\0'));
    c += dir_record(r + c, tree[d.parent].lba, 2048, true, std::string(1, '\1'));
    for (const Entry& en : d.entries) {
      if (c + 34 + en.id.size() > 2048) die("the folder " + (d.name.empty() ? "root" : d.name) + " does not fit one sector");
      c += dir_record(r + c, en.lba, en.size, en.dir, en.id);
    }
  }
  // Path tables, one sector each.
  uint32_t path_size = 0;
  for (int big = 0; big < 2; ++big) {
    uint8_t* p = user[big ? kPathM : kPathL].data();
    size_t c = 0;
    auto entry = [&](const std::string& id, uint32_t lba, uint16_t parent) {
      if (c + 8 + id.size() + 1 > 2048) die("the path table does not fit one sector");
      p[c] = uint8_t(id.size());
      p[c + 1] = 0;
      if (big)
        put_be32(p + c + 2, lba);
      else
        put_le32(p + c + 2, lba);
      p[c + 6] = uint8_t(big ? parent >> 8 : parent);
      p[c + 7] = uint8_t(big ? parent : parent >> 8);
      std::memcpy(p + c + 8, id.data(), id.size());
      c += 8 + id.size() + (id.size() & 1);
    };
    for (size_t k : order)
      entry(k == 0 ? std::string(1, '\0') : tree[k].name, tree[k].lba, uint16_t(number[tree[k].parent]));
    path_size = uint32_t(c);
  }
  // Volume descriptors.
  {
    uint8_t* v = user[kPvd].data();
    v[0] = 1;
    std::memcpy(v + 1, "CD001", 5);
    v[6] = 1;
    put_text(v + 8, 32, "PLAYSTATION");
    put_text(v + 40, 32, o.volume);
    put_both32(v + 80, o.sectors);
    put_both16(v + 120, 1);
    put_both16(v + 124, 1);
    put_both16(v + 128, 2048);
    put_both32(v + 132, path_size);
    put_le32(v + 140, kPathL);
    put_be32(v + 148, kPathM);
    dir_record(v + 156, kRoot, 2048, true, std::string(1, '\0'));
    put_text(v + 190, 128, "");
    put_text(v + 318, 128, "");
    put_text(v + 446, 128, "");
    put_text(v + 574, 128, "");
    v[881] = 1;
    uint8_t* t = user[kTerm].data();
    t[0] = 255;
    std::memcpy(t + 1, "CD001", 5);
    t[6] = 1;
    submode[kTerm] = 0x89;  // end of the descriptor set
  }
  std::memcpy(user[kCnf].data(), cnf.data(), cnf.size());
  submode[kCnf] = 0x89;
  for (uint32_t i = 0; i < exe_sectors; ++i) {
    const size_t n = std::min<size_t>(2048, exe.size() - size_t(i) * 2048);
    std::memcpy(user[exe_lba + i].data(), exe.data() + size_t(i) * 2048, n);
    std::memcpy(user[main_lba + i].data(), exe.data() + size_t(i) * 2048, n);
  }
  submode[exe_lba + exe_sectors - 1] = 0x89;
  submode[main_lba + exe_sectors - 1] = 0x89;
  for (const Placed& p : extra) {
    const uint32_t n = std::max<uint32_t>(1, uint32_t((p.bytes.size() + 2047) / 2048));
    for (uint32_t i = 0; i < n; ++i) {
      const size_t at = size_t(i) * 2048;
      if (at < p.bytes.size())
        std::memcpy(user[p.lba + i].data(), p.bytes.data() + at, std::min<size_t>(2048, p.bytes.size() - at));
    }
    submode[p.lba + n - 1] = 0x89;
  }
  // Filler with a recognisable pattern so every hunk differs.
  for (uint32_t l = used; l < o.sectors; ++l) {
    for (int i = 0; i < 2048; ++i) user[l][size_t(i)] = uint8_t((l * 7 + uint32_t(i) * 13) ^ (uint32_t(i) >> 5));
  }

  std::vector<uint8_t> bin(size_t(o.sectors) * kSector);
  std::vector<uint8_t> form2data(2324);
  for (uint32_t l = 0; l < o.sectors; ++l) {
    uint8_t* s = bin.data() + size_t(l) * kSector;
    if (l >= o.sectors - o.form2) {
      for (int i = 0; i < 2324; ++i) form2data[size_t(i)] = uint8_t(l + uint32_t(i) * 3);
      mode2_sector(s, l, true, 0x04, form2data.data());  // audio-like Form 2
    } else {
      mode2_sector(s, l, false, submode[l], user[l].data());
    }
  }
  if (o.track_bytes == 2352) {
    publish(o.out, bin);
  } else {
    const size_t skip = o.track_bytes == 2336 ? 16 : 24;
    std::vector<uint8_t> cooked;
    cooked.reserve(size_t(o.sectors) * o.track_bytes);
    for (uint32_t l = 0; l < o.sectors; ++l) {
      const uint8_t* s = bin.data() + size_t(l) * kSector + skip;
      cooked.insert(cooked.end(), s, s + o.track_bytes);
    }
    publish(o.out, cooked);
  }

  if (!o.audio.empty()) {
    std::vector<uint8_t> pcm(size_t(o.audio_sectors) * kSector, 0);
    uint32_t x = 1;
    for (size_t i = size_t(o.audio_pregap) * kSector; i + 1 < pcm.size(); i += 2) {
      // A tone with a little noise: compressible but not trivially so.
      x = x * 1103515245u + 12345u;
      const int v = int(8000.0 * __builtin_sin(double(i / 4) * 0.0626)) + int((x >> 16) & 63) - 32;
      pcm[i] = uint8_t(v & 0xFF);
      pcm[i + 1] = uint8_t((v >> 8) & 0xFF);
    }
    publish(o.audio, pcm);
  }
  return 0;
}
