/*
 * Loads a folder of replacement PNGs into a table keyed by texture and palette CRC, finds which
 * entry a draw is sampling, and decodes the images on one worker thread. A match works on VRAM
 * geometry: the draw's texel box becomes rectangles of halfwords, and a tracked upload counts only
 * if its pieces cover them completely. The CRC of that upload and that of the draw's palette then
 * form the table key. Decoding goes through slots, the queue and the byte accounting, which the
 * callers and the worker share under the pack's mutex, while the entry table is fixed once loaded
 * and is cleared only after the worker has been joined.
 */
#include "content/texpack/hashes_pack.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "content/texpack/replacement_pack.h"
#include "content/texpack/teximg.h"
#include "content/texpack/texture_io.h"
#include "platform/user_file.h"
#include "platform/thread_start.h"

namespace fs = std::filesystem;

namespace {

// Bounds only the keys still waiting; the one being decoded has already left the queue.
constexpr size_t kQueueLimit = 32;

void set_message(char* message, size_t size, const std::string& text) {
  if (message && size > 0) std::snprintf(message, size, "%s", text.c_str());
}

// At most eight digits are taken so that the value fits in 32 bits and the narrowing below loses
// nothing. The range is half open, and an empty one fails, so "-12" and "12-" are both rejected as
// stems.
bool hex_group(const std::string& s, size_t from, size_t to, uint32_t* value) {
  uint64_t v = 0;
  if (to <= from || to - from > 8 || !parse_hex64(s.substr(from, to - from), &v)) return false;
  *value = uint32_t(v);
  return true;
}

// Only s is folded to lower case, so tail must be given in lower case.
bool ends_with_nocase(const std::string& s, const std::string& tail) {
  if (s.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - tail.size() + i])) != tail[i]) return false;
  return true;
}

// A file name "<hex>-<hex>.png" (extension in any case).
bool numeric_png(const fs::path& name, uint64_t* key) {
  const std::string n = name.string();
  if (!ends_with_nocase(n, ".png")) return false;
  return hashes_parse_stem(n.substr(0, n.size() - 4), key);
}

// Text that is all white space becomes empty, which hashes_parse_ini relies on to skip blank lines
// and blank values.
std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// The error_code overload makes a path that cannot be inspected count as not regular instead of
// throwing.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Hashes.ini is a small text file; anything larger is not one.
constexpr uint64_t kHashesIniMaxBytes = 16ull << 20;

// Erases ready slots, least recently used first, until need more bytes fit in the budget. The
// caller must hold the mutex. Queued, decoding and failed slots own no counted bytes and are
// passed over, so the loop can end with nothing left to erase and the space still short. An erased
// key is simply unknown again, and a later texpack_decode_start queues it anew.
void evict(HashesPack* pack, uint64_t need) {
  while (pack->budget < pack->used + need) {
    auto oldest = pack->slots.end();
    for (auto it = pack->slots.begin(); it != pack->slots.end(); ++it)
      if (it->second.state == 2 && (oldest == pack->slots.end() || it->second.last_use < oldest->second.last_use))
        oldest = it;
    if (oldest == pack->slots.end()) return;
    pack->used -= oldest->second.bytes;
    pack->slots.erase(oldest);
  }
}

// The file is read and decoded with the mutex released, so the drawing thread can still start and
// fetch other images meanwhile. Everything needed is copied out first, and the slot is looked up
// again afterwards instead of keeping an iterator across the unlocked stretch.
void decode_worker(HashesPack* pack) {
  texpack_below_normal_priority();
  for (;;) {
    uint64_t key;
    std::string path;
    {
      std::unique_lock lock(pack->mutex);
      pack->wake.wait(lock, [&] { return pack->stop || !pack->queue.empty(); });
      // Stop is tested before the queue, so keys still waiting are abandoned at shutdown.
      if (pack->stop) return;
      key = pack->queue.front();
      pack->queue.pop_front();
      auto it = pack->slots.find(key);
      if (it == pack->slots.end()) continue;
      it->second.state = 1;
      path = it->second.png_path;
    }
    std::shared_ptr<DecodedImage> image = texpack_load_image_file(path, kTexImageDefaultBudget);
    std::lock_guard lock(pack->mutex);
    auto it = pack->slots.find(key);
    if (it == pack->slots.end()) continue;
    // The size is computed in 64 bits at four bytes per pixel: a 512x512 image costs 1,048,576
    // bytes, so the default budget of 0x4000000 holds 64 of them.
    const uint64_t bytes = image ? uint64_t(image->width) * uint64_t(image->height) * 4 : 0;
    // An image larger than the whole budget is refused before evict runs, as otherwise it would
    // push out every ready image and still not fit.
    if (image && bytes <= pack->budget) {
      evict(pack, bytes);
      auto again = pack->slots.find(key);
      if (again != pack->slots.end() && pack->used + bytes <= pack->budget) {
        again->second.image = std::move(image);
        again->second.bytes = bytes;
        again->second.last_use = ++pack->use_tick;
        again->second.state = 2;
        pack->used += bytes;
        continue;
      }
      if (again == pack->slots.end()) continue;
      again->second.state = 3;
      continue;
    }
    // State 3 is lasting: evict never removes such a slot and texpack_decode_start answers -1 for
    // it, so a bad file is not decoded again on each draw.
    it->second.state = 3;
  }
}

}  // namespace

// The worker holds a raw pointer to the pack, and destroying a std::thread that is still joinable
// ends the program, so it must be joined before the members go.
HashesPack::~HashesPack() {
  texpack_decode_stop(this);
}

// Exactly one dash is allowed. For example "1a-2" gives the key 0x0000001A00000002, so leading
// zeros in a file name make no difference.
bool hashes_parse_stem(const std::string& stem, uint64_t* key) {
  const size_t dash = stem.find('-');
  if (dash == std::string::npos || stem.find('-', dash + 1) != std::string::npos) return false;
  uint32_t tex = 0, pal = 0;
  if (!hex_group(stem, 0, dash, &tex) || !hex_group(stem, dash + 1, stem.size(), &pal)) return false;
  if (key) *key = uint64_t(tex) << 32 | pal;
  return true;
}

// Lines that are blank, start with '#' or '[', lack '=' or have a key that is not a numeric stem
// are skipped, so a malformed line never fails the whole file.
std::unordered_map<uint64_t, std::string> hashes_parse_ini(const std::string& text) {
  std::unordered_map<uint64_t, std::string> table;
  size_t at = 0;
  // The <= lets the loop end by itself: a last line without a newline sets at to size + 1.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    uint64_t key = 0;
    if (!hashes_parse_stem(trim(line.substr(0, eq)), &key)) continue;
    // The split is at the first '=', so a value may contain more of them.
    std::string value = trim(line.substr(eq + 1));
    // A line without a value is dropped here and so does not override an earlier line of the same
    // key.
    if (value.empty()) continue;
    table[key] = std::move(value);
  }
  return table;
}

// Builds the pack aside and hands it over only at the very end, so on failure *out_pack is empty
// and message holds the reason. Exceptions from the file system or from allocation are turned into
// the same kind of failure.
bool texpack_load_hashes_pack(const char* root_arg, std::unique_ptr<HashesPack>* out_pack, char* message,
                              size_t message_size) {
  set_message(message, message_size, "");
  if (!out_pack) {
    set_message(message, message_size, "out_pack is null");
    return false;
  }
  out_pack->reset();
  try {
    std::string root_text = root_arg ? root_arg : "";
    if (root_text.empty()) {
      const char* env = std::getenv("QUILLRUNE_HD_TEXTURE_ROOT");
      if (env) root_text = env;
    }
    if (root_text.empty()) {
      set_message(message, message_size, "HD asset root is unset (QUILLRUNE_HD_TEXTURE_ROOT)");
      return false;
    }
    std::error_code ec;
    const fs::path root = fs::absolute(root_text, ec);
    if (ec || !fs::is_directory(root, ec)) {
      set_message(message, message_size, "HD asset root is not a directory");
      return false;
    }
    // One numeric PNG directly in the root decides the layout: the root is then itself the
    // replacement folder. Otherwise the root must hold Hashes.ini and a single subfolder with the
    // images.
    bool numeric_at_root = false;
    {
      fs::directory_iterator it(root, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        uint64_t key;
        if (numeric_png(it->path().filename(), &key) && is_regular(it->path())) {
          numeric_at_root = true;
          break;
        }
      }
    }
    auto pack = std::make_unique<HashesPack>();
    pack->root = root.string();
    fs::path ini;
    if (numeric_at_root) {
      pack->replacement_folder = root.string();
      // When the root is the image folder, Hashes.ini may also lie one level up, next to that
      // folder.
      ini = is_regular(root / "Hashes.ini") ? root / "Hashes.ini" : root.parent_path() / "Hashes.ini";
    } else {
      if (!is_regular(root / "Hashes.ini")) {
        set_message(message, message_size, "no numeric PNGs or Hashes.ini + replacement directory found");
        return false;
      }
      std::vector<fs::path> folders;
      fs::directory_iterator it(root, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code dec;
        if (name.size() >= 21 && ends_with_nocase(name, "-texture-replacements") && it->is_directory(dec))
          folders.push_back(it->path());
      }
      if (folders.size() != 1) {
        set_message(message, message_size, "pack root must contain exactly one *-texture-replacements directory");
        return false;
      }
      pack->replacement_folder = folders[0].string();
      ini = root / "Hashes.ini";
    }
    std::unordered_map<uint64_t, std::string> values;
    const UserFile ini_file = user_file_read(ini, kHashesIniMaxBytes);
    // An ini that cannot be read is not an error; the entries just keep empty values.
    if (ini_file.status == UserFileStatus::ok) values = hashes_parse_ini(ini_file.data);
    pack->hashes_entries = values.size();

    std::vector<std::pair<fs::path, uint64_t>> pngs;
    ec.clear();
    fs::directory_iterator it(pack->replacement_folder, ec), end;
    if (ec) {
      set_message(message, message_size, "failed to scan replacement directory");
      return false;
    }
    for (; it != end; it.increment(ec)) {
      if (ec) {
        set_message(message, message_size, "failed to scan replacement directory");
        return false;
      }
      uint64_t key;
      if (numeric_png(it->path().filename(), &key) && is_regular(it->path())) pngs.emplace_back(it->path(), key);
    }
    if (pngs.empty()) {
      set_message(message, message_size, "replacement directory has no numeric PNGs");
      return false;
    }
    // Directory order is unspecified, so sorting makes the path kept for a duplicated key the same
    // on every load.
    std::sort(pngs.begin(), pngs.end());
    for (const auto& [path, key] : pngs) {
      ++pack->png_files;
      auto found = pack->entries.find(key);
      // Different names can give one key, such as "1-2.png" and "00000001-00000002.png". The entry
      // stays in the table but is marked, and the counter rises once per key, not once per extra
      // file.
      if (found != pack->entries.end()) {
        if (!found->second.ambiguous) ++pack->ambiguous;
        found->second.ambiguous = 1;
        continue;
      }
      HashesEntry e;
      e.texture_crc = uint32_t(key >> 32);
      e.palette_crc = uint32_t(key);
      e.png_path = path.string();
      if (auto v = values.find(key); v != values.end()) e.value = v->second;
      pack->entries.emplace(key, std::move(e));
      // Holds texture CRCs alone, so an upload can be recognised before the palette of any draw is
      // known.
      pack->replaceable.insert(uint32_t(key >> 32));
    }
    std::vector<uint64_t> keys;
    keys.reserve(pack->entries.size());
    for (const auto& [key, e] : pack->entries) keys.push_back(key);
    // The map's iteration order is not fixed, so the keys are sorted to give the same set of keys
    // the same identity.
    std::sort(keys.begin(), keys.end());
    // 32-bit FNV-1a over the eight bytes of each key, lowest byte first. Paths, ini values and
    // image contents do not enter into it.
    uint32_t h = 0x811C9DC5;
    for (uint64_t k : keys)
      for (int b = 0; b < 8; ++b) h = (h ^ uint8_t(k >> (8 * b))) * 0x01000193;
    // Zero is kept for "no pack", which is what texpack_pack_identity returns for null.
    pack->identity = h ? h : 1;
    *out_pack = std::move(pack);
    return true;
  } catch (const std::exception& e) {
    set_message(message, message_size, e.what());
    out_pack->reset();
    return false;
  }
}

void hashes_pack_stats(const HashesPack* pack, HashesPackStats* out) {
  if (!out) return;
  *out = HashesPackStats{};
  if (!pack) return;
  out->root = pack->root;
  out->replacement_folder = pack->replacement_folder;
  out->png_files = pack->png_files;
  // An ambiguous key is one map entry however many files share it, so this difference counts the
  // keys that hashes_pack_find answers with 1.
  out->usable_keys = pack->entries.size() - pack->ambiguous;
  out->ambiguous = pack->ambiguous;
  out->hashes_entries = pack->hashes_entries;
}

// Returns 1 for a usable entry, 0 for an unknown key, 2 for an ambiguous one and -1 without a
// pack; out is written only for 1.
int hashes_pack_find(const HashesPack* pack, uint32_t texture_crc, uint32_t palette_crc, HashesEntry* out) {
  if (!pack) return -1;
  auto it = pack->entries.find(uint64_t(texture_crc) << 32 | palette_crc);
  if (it == pack->entries.end()) return 0;
  if (it->second.ambiguous) return 2;
  if (out) *out = it->second;
  return 1;
}

size_t hashes_pack_upload_count(const HashesPack* pack) {
  return pack ? pack->tracking.uploads.size() : 0;
}

uint32_t texpack_pack_identity(const HashesPack* pack) {
  return pack ? pack->identity : 0;
}

bool texpack_pack_knows_crc(const HashesPack* pack, uint32_t crc) {
  return pack && pack->replaceable.count(crc) != 0;
}

int texpack_copy_palette(const TexturedDraw& draw, uint16_t palette[256]) {
  const int n = draw.mode == 0 ? 16 : draw.mode == 1 ? 256 : 0;
  const uint32_t row = (draw.clut_y & 0x1FFu) * 1024;
  // Only the column wraps, the row stays: with clut_x 1016, entry 8 is read from column 0 of the
  // same line.
  for (int i = 0; i < n; ++i) palette[i] = draw.vram[row + ((draw.clut_x + uint32_t(i)) & 0x3FF)];
  return n;
}

// Returns 1 with out filled, 0 when no covering upload has an entry, 2 when the choice is
// ambiguous and -1 for unusable input. Whenever out is given it is reset first, so the other
// results leave it at its defaults.
int hashes_pack_match(const HashesPack* pack, const TexturedDraw* draw, HashesMatch* out) {
  if (!out) return -1;
  *out = HashesMatch{};
  if (!pack || !draw || draw->mode > 2 || !draw->vram || draw->vram_halfwords < 0x80000) return -1;
  // The shift turns texels into halfwords: four 4-bit texels or two 8-bit ones share a halfword,
  // and a 15-bit texel fills one.
  const int s = draw->mode == 0 ? 2 : draw->mode == 1 ? 1 : 0;
  int cols[2][2], lines[2][2], ncols = 0, nlines = 0;
  // A minimum above the maximum means the range wraps at 256: u from 240 to 15 becomes 240..255
  // and 0..15, which in 4-bit mode are halfwords 60..63 and 0..3 of the page.
  if (draw->u_min > draw->u_max) {
    cols[ncols][0] = draw->u_min, cols[ncols++][1] = 255;
    cols[ncols][0] = 0, cols[ncols++][1] = draw->u_max;
  } else {
    cols[ncols][0] = draw->u_min, cols[ncols++][1] = draw->u_max;
  }
  if (draw->v_min > draw->v_max) {
    lines[nlines][0] = draw->v_min, lines[nlines++][1] = 255;
    lines[nlines][0] = 0, lines[nlines++][1] = draw->v_max;
  } else {
    lines[nlines][0] = draw->v_min, lines[nlines++][1] = draw->v_max;
  }
  // Two column ranges times two line ranges, each split into at most four pieces at the VRAM
  // edges, give at most 16.
  VramRect rects[16];
  int nrects = 0;
  for (int l = 0; l < nlines; ++l)
    for (int c = 0; c < ncols; ++c) {
      UploadPiece split[4];
      // Both ends are shifted before subtracting, because a short range can straddle two
      // halfwords: 4-bit texels 3..4 lie in halfwords 0 and 1, so the width is 2.
      const int n = texpack_split_vram_rect(draw->page_x + (cols[c][0] >> s), draw->page_y + lines[l][0],
                                            (cols[c][1] >> s) - (cols[c][0] >> s) + 1, lines[l][1] - lines[l][0] + 1,
                                            split);
      for (int i = 0; i < n; ++i) rects[nrects++] = {split[i].x, split[i].y, split[i].w, split[i].h};
    }
  if (nrects == 0) return -1;
  // Stays 0 in 15-bit mode, so such draws match only entries whose palette part is 0.
  uint32_t palette_crc = 0;
  if (draw->mode < 2) {
    uint16_t palette[256];
    const int n = texpack_copy_palette(*draw, palette);
    palette_crc = vram_crc32(palette, size_t(n));
  }
  std::vector<uint64_t> ids;
  texpack_tracking_candidates(pack->tracking, rects, nrects, &ids);
  const TrackedUpload* found = nullptr;
  const HashesEntry* entry = nullptr;
  std::vector<UploadPiece> left, next;
  for (uint64_t id : ids) {
    const TrackedUpload* u = texpack_tracking_find(pack->tracking, id);
    if (!u) continue;
    auto e = pack->entries.find(uint64_t(u->crc) << 32 | palette_crc);
    if (e == pack->entries.end()) continue;
    bool covered = true;
    for (int r = 0; r < nrects && covered; ++r) {
      // Start with the whole rectangle and cut away each piece of the upload; what remains in left
      // is not covered. An upload missing even one sampled halfword is rejected.
      left.assign(1, UploadPiece{rects[r].x, rects[r].y, rects[r].w, rects[r].h, 0, 0});
      for (const UploadPiece& p : u->pieces) {
        next.clear();
        for (const UploadPiece& q : left) {
          UploadPiece cut[4];
          const int k = texpack_piece_subtract(q, VramRect{p.x, p.y, p.w, p.h}, cut);
          next.insert(next.end(), cut, cut + k);
        }
        left.swap(next);
        if (left.empty()) break;
      }
      covered = left.empty();
    }
    if (!covered) continue;
    // A second covering upload with an entry makes the result ambiguous even if both lead to the
    // same image, since the position inside the upload could differ.
    if (e->second.ambiguous || found) return 2;
    found = u;
    entry = &e->second;
  }
  if (!found) return 0;
  out->texture_crc = entry->texture_crc;
  out->palette_crc = entry->palette_crc;
  out->png_path = entry->png_path;
  out->value = entry->value;
  out->upload_id = found->id;
  out->upload_width = found->width;
  out->upload_height = found->height;
  // Locates the draw's first texel inside the upload, in halfwords: with a piece at x 64 whose
  // src_x is 0, a draw starting at column 70 gives x = 6.
  const uint32_t hx = (draw->page_x + (uint32_t(draw->u_min) >> s)) & 0x3FF;
  const uint32_t hy = (draw->page_y + uint32_t(draw->v_min)) & 0x1FF;
  for (const UploadPiece& p : found->pieces)
    if (hx >= p.x && hx < p.x + p.w && hy >= p.y && hy < p.y + p.h) {
      out->x = uint16_t(p.src_x + (hx - p.x));
      out->y = uint16_t(p.src_y + (hy - p.y));
      break;
    }
  return 1;
}

// Unpacks the page word first: 0x85 gives page_x 320 from the low four bits, page_y 0 because bit
// 4 is clear, and mode 1 from bits 7 and 8.
int hashes_pack_match_raw(const HashesPack* pack, uint32_t tpage, uint32_t clut_x, uint32_t clut_y, uint8_t u_min,
                          uint8_t u_max, uint8_t v_min, uint8_t v_max, const uint16_t* vram, uint64_t vram_halfwords,
                          HashesMatch* out) {
  const uint8_t mode = uint8_t((tpage >> 7) & 3);
  if (mode == 3) {
    if (out) *out = HashesMatch{};
    return -1;
  }
  const TexturedDraw d{uint16_t((tpage & 0xF) * 64), uint16_t(tpage & 0x10 ? 256 : 0), mode, u_min, u_max, v_min,
                       v_max, uint16_t(clut_x), uint16_t(clut_y), vram, vram_halfwords};
  return hashes_pack_match(pack, &d, out);
}

// Returns 1 when the image is ready, 0 while it is pending and -1 when it cannot be had. The entry
// table is read before locking because the worker does not touch it.
int texpack_decode_start(HashesPack* pack, uint32_t texture_crc, uint32_t palette_crc) {
  if (!pack) return -1;
  const uint64_t key = uint64_t(texture_crc) << 32 | palette_crc;
  auto e = pack->entries.find(key);
  if (e == pack->entries.end() || e->second.ambiguous) return -1;
  std::lock_guard lock(pack->mutex);
  auto it = pack->slots.find(key);
  if (it != pack->slots.end()) {
    if (it->second.state == 2) {
      it->second.last_use = ++pack->use_tick;
      return 1;
    }
    return it->second.state == 3 ? -1 : 0;
  }
  if (pack->budget == 0) return -1;
  // A full queue leaves no slot behind, so the caller can ask again on a later draw.
  if (pack->queue.size() >= kQueueLimit) return 0;
  DecodeSlot slot;
  slot.png_path = e->second.png_path;
  pack->slots.emplace(key, std::move(slot));
  pack->queue.push_back(key);
  if (!pack->started) {
    try {
      pack->worker = thread_start(decode_worker, pack);
    } catch (const std::exception&) {
      // Without a worker the key would stay queued for good, so both the slot and the queue item
      // are undone before throwing.
      pack->slots.erase(key);
      pack->queue.pop_back();
      throw std::runtime_error("thread constructor failed");
    }
    pack->started = true;
  }
  pack->wake.notify_one();
  return 0;
}

// Never starts a decode: an unknown key gives 0, the same as one still in progress, and a failed
// one gives -1.
int texpack_decode_fetch(HashesPack* pack, uint32_t texture_crc, uint32_t palette_crc, CachedImageView* view) {
  if (!view) return -1;
  *view = CachedImageView{};
  if (!pack) return 0;
  std::lock_guard lock(pack->mutex);
  auto it = pack->slots.find(uint64_t(texture_crc) << 32 | palette_crc);
  if (it == pack->slots.end()) return 0;
  if (it->second.state == 3) return -1;
  if (it->second.state != 2 || !it->second.image) return 0;
  const DecodedImage& img = *it->second.image;
  view->pixels = img.pixels.data();
  view->width = uint32_t(img.width);
  view->height = uint32_t(img.height);
  view->stride = img.width * 4;
  // The view shares ownership of the image, so its pixel pointer stays valid even if evict drops
  // the slot while the view is in use.
  view->image = it->second.image;
  it->second.last_use = ++pack->use_tick;
  return 1;
}

void texpack_decode_release(CachedImageView* view) {
  if (view) *view = CachedImageView{};
}

// A smaller budget takes effect at once by evicting ready images; with 0, texpack_decode_start
// also refuses new keys.
void hashes_decode_set_budget(HashesPack* pack, uint64_t bytes) {
  if (!pack) return;
  std::lock_guard lock(pack->mutex);
  pack->budget = bytes;
  evict(pack, 0);
}

void texpack_decode_stop(HashesPack* pack) {
  if (!pack) return;
  {
    std::lock_guard lock(pack->mutex);
    // Set under the mutex so that the worker cannot test the condition, miss the change and then
    // sleep through the notification.
    pack->stop = true;
  }
  pack->wake.notify_all();
  // Joining waits for a decode in progress to finish. The containers may be cleared only after it,
  // since the worker would otherwise still be using slots and queue.
  if (pack->worker.joinable()) pack->worker.join();
  pack->started = false;
  pack->queue.clear();
  pack->slots.clear();
  pack->entries.clear();
  pack->replaceable.clear();
  texpack_tracking_clear(pack->tracking);
  pack->root.clear();
  pack->replacement_folder.clear();
}
