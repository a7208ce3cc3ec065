// The texture-pack session: opening, reloading and closing packs, the dump
// switch, the status record and the save-state residency blob.
#include "content/texpack/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "content/texpack/composition.h"
#include "content/texpack/texdump.h"
#include "content/texpack/texture_io.h"
#include "content/texpack/tracking.h"
#include "content/hooks/renderer.h"
#include "state/savestate_links.h"
#include "platform/user_file.h"

namespace fs = std::filesystem;

namespace {

// texpack_session_open moves a fully built session in here and texpack_session_close empties it,
// so a pointer from texpack_current_session is good until the next open, reload or close.
std::unique_ptr<TexturePackSession> g_session;
uint16_t* g_vram = nullptr;
uint8_t g_dump_suppressed = 0;
// Goes up when an open or a close replaces g_session, so code that keeps something taken from a
// session can compare numbers to see that it is stale.
uint64_t g_generation = 0;

constexpr uint32_t kPhdrMagic = 0x52444850;
constexpr size_t kKnownUploadsMax = 256;
// Equals the 1024 by 512 halfwords of VRAM, so the remembered rectangles together cover no more
// than one full image.
constexpr uint64_t kKnownPixelsMax = 0x80000;

void copy_error(char* buffer, size_t size, const std::string& text) {
  if (buffer && size > 0) std::snprintf(buffer, size, "%s", text.c_str());
}

void texpack_session_exit() {
  g_session.reset();
}

// Registered during static set-up, after g_session, so at exit the handler runs before g_session's
// own destructor and finds the session whole. That destructor then meets a null pointer and does
// nothing.
[[maybe_unused]] const bool g_exit_hook = [] {
  std::atexit(texpack_session_exit);
  return true;
}();

// Accepts a Hashes.ini in the folder or its parent, or a folder name with the tail, such as
// "game-texture-replacements". The error_code overload makes an unreadable path count as "not
// there" instead of throwing. The 21 is the tail's length and keeps the subtraction in compare
// from wrapping on short names.
bool looks_like_layout_a(const fs::path& folder) {
  std::error_code ec;
  if (fs::exists(folder / "Hashes.ini", ec)) return true;
  if (fs::exists(folder.parent_path() / "Hashes.ini", ec)) return true;
  const std::string name = folder.filename().string();
  static const std::string tail = "-texture-replacements";
  return name.size() >= 21 && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

// Puts the value together byte by byte, lowest first, so the blob reads the same on every host and
// needs no alignment: bytes 2, 0, 0, 0 give 2.
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

TexturePackSession::~TexturePackSession() {
  // The decode worker stops with its pack; the dump side is finished first.
  hashes_pack.reset();
  // Has to come before the pack is released, because texdump_finalize queues the last snapshots
  // through it and waits for its writer.
  if (replacement_pack) texdump_finalize(replacement_pack.get(), nullptr, 0);
  replacement_pack.reset();
}

TexturePackSession* texpack_current_session() {
  return g_session.get();
}
uint16_t* texpack_current_vram() {
  return g_vram;
}
bool texpack_dump_is_suppressed() {
  return g_dump_suppressed != 0;
}
uint64_t texpack_generation() {
  return g_generation;
}

void texpack_set_vram(uint16_t* vram) {
  g_vram = vram;
}
void texpack_set_dump_suppressed(int flag) {
  g_dump_suppressed = flag != 0;
}

int texpack_replace_enabled() {
  return g_session ? g_session->replacements_enabled : 0;
}

// The masks wrap each coordinate on its own: with x = 1020 and w = 8 a row yields columns 1020 to
// 1023 and then 0 to 3. The caller provides room for w * h halfwords in out.
void texpack_read_vram_rect(const uint16_t* vram, int x, int y, int w, int h, uint16_t* out) {
  for (int i = 0; i < h; ++i) {
    const uint16_t* row = vram + ((y + i) & 0x1ff) * 1024;
    for (int j = 0; j < w; ++j) *out++ = row[(x + j) & 0x3ff];
  }
}

// texdump_reset tries to write the pending snapshots out before it forgets them, so dropping the
// tracking does not simply discard dumps that are still waiting.
void texpack_drop_tracking(TexturePackSession* s) {
  if (!s) return;
  clear_hd_texture_cache();
  s->compositions.clear();
  s->composition_bytes = 0;
  s->copy_pending = 0;
  if (s->hashes_pack) texpack_tracking_clear(s->hashes_pack->tracking);
  texdump_reset(s->replacement_pack.get());
}

void texpack_tracking_reset() {
  texpack_drop_tracking(g_session.get());
}

// A duplicate is not added and keeps its old place in the order. Entries leave from the front
// until both limits hold, but the newest one stays even if it breaks the pixel limit alone, which
// is what the size test of 2 is for.
void texpack_note_known_upload(TexturePackSession* s, VramRect16 r) {
  auto& list = s->known_uploads;
  bool present = false;
  for (const VramRect16& k : list) present |= k == r;
  if (!present) list.push_back(r);
  auto pixels = [&] {
    uint64_t n = 0;
    for (const VramRect16& k : list) n += uint64_t(k.w) * k.h;
    return n;
  };
  while (list.size() >= 2 && (list.size() > kKnownUploadsMax || pixels() > kKnownPixelsMax)) list.erase(list.begin());
}

// Rebuilds the upload tracking from the pixels now in VRAM. Each remembered rectangle is read back
// and tracked again if the pack knows its CRC, so a rectangle that now holds something else is
// skipped but stays in known_uploads for a later restore.
void texpack_vram_restored() {
  TexturePackSession* s = g_session.get();
  if (!s) return;
  texpack_drop_tracking(s);
  if (!s->hashes_pack || !g_vram) return;
  std::vector<uint16_t> buffer;
  for (const VramRect16& r : s->known_uploads) {
    buffer.resize(size_t(r.w) * r.h);
    texpack_read_vram_rect(g_vram, r.x, r.y, r.w, r.h, buffer.data());
    const uint32_t crc = vram_crc32(buffer.data(), buffer.size());
    if (texpack_pack_knows_crc(s->hashes_pack.get(), crc))
      texpack_tracking_add_upload(&s->hashes_pack->tracking, r.x, r.y, r.w, r.h, buffer.data(), buffer.size(),
                                  nullptr);
  }
}

void texpack_session_close() {
  set_hd_texture_mode(0);
  clear_hd_texture_cache();
  g_session.reset();
  ++g_generation;
}

// Builds the new session completely in a local object and moves it into g_session near the end.
// Returns 1 on success; on 0 the text is in error if a buffer was given.
int texpack_session_open(const char* root, int replacements, int dump, char* error, size_t error_size) {
  if (error && error_size > 0) error[0] = 0;
  // No folder with both switches off is a request to close and succeeds. With either switch on it
  // is an error, and the current session stays open.
  if (!root || !root[0]) {
    if (!replacements && !dump) {
      texpack_session_close();
      return 1;
    }
    copy_error(error, error_size, "Select an external texture-pack directory.");
    return 0;
  }
  try {
    auto s = std::make_unique<TexturePackSession>();
    s->path = root;
    s->replacements_enabled = replacements != 0;
    s->dumping_enabled = dump != 0;
    fs::path folder(s->path);
    if (!folder.has_filename()) folder = folder.parent_path();  // "pack/" names the folder "pack"
    const bool layout_a = looks_like_layout_a(folder);
    if (layout_a) {
      if (!texpack_load_hashes_pack(root, &s->hashes_pack, error, error_size)) return 0;
    } else {
      // A folder without the signs of layout A may still load as one, so it is tried, but the
      // failure text goes to scratch because failing here is normal. hashes_pack then stays null.
      char scratch[256];
      texpack_load_hashes_pack(root, &s->hashes_pack, scratch, sizeof scratch);
    }
    if (!s->hashes_pack) {
      // The pack's two folders are made only inside a folder the player made
      // (theirs, a real folder), or in a new pack folder made inside one of
      // theirs: naming a system folder or another user's plants nothing.
      const fs::path base = folder.filename() == "replacements" ? folder.parent_path() : folder;
      std::error_code ec;
      struct stat st {};
      // lstat sees a dangling link as an existing entry, so no folder is created through it.
      // fs::absolute is needed because a bare relative name such as "pack" has an empty parent
      // path.
      if (::lstat(base.c_str(), &st) != 0 && errno == ENOENT &&
          texpack_players_folder(fs::absolute(base, ec).parent_path()))
        fs::create_directory(base, ec);
      if (texpack_players_folder(base)) {
        fs::create_directory(base / "replacements", ec);
        fs::create_directory(base / "dumps", ec);
        // Through a dumps link the clean-up would reach another folder.
        if (texpack_players_folder(base / "dumps")) texpack_remove_dead_dump_temps((base / "dumps").string());
      }
    }
    // Loaded for both layouts, since dumping runs through this pack. Up to this point a failure
    // leaves the old session in place with its dump state unchanged.
    if (!texpack_load_replacement_pack(root, &s->replacement_pack, error, error_size)) return 0;
    if (TexturePackSession* old = g_session.get()) {
      clear_hd_texture_cache();
      char text[256] = {0};
      if (texdump_finalize(old->replacement_pack.get(), text, sizeof text) < 0) {
        // A full disk must not lock the player out of every later pack: the
        // old session's dump error is reported and the open goes on.
        std::fprintf(stderr, "quillrune: texture pack: %s\n", text);
        old->last_error = text;
      }
      // Tracking moves over only between sessions with the same path text, and only if the old one
      // had a switch on. The finalize above has normally emptied the palette records, so mainly
      // pixels, regions and the name history travel.
      if ((old->replacements_enabled || old->dumping_enabled) && old->path == s->path) {
        if (!texdump_carry_over(s->replacement_pack.get(), old->replacement_pack.get())) {
          copy_error(error, error_size, "Could not preserve texture-upload tracking during reload.");
          return 0;
        }
        if (old->hashes_pack && s->hashes_pack) {
          // The tracking goes through its serialized form to reach the new pack's own object. The
          // blob is released right after the restore, before the result is tested, so neither
          // outcome leaks it.
          uint8_t* blob = nullptr;
          size_t size = 0;
          if (!hdt1_write(&old->hashes_pack->tracking, &blob, &size)) {
            copy_error(error, error_size, "Could not save Ruvazi texture-upload tracking during reload.");
            return 0;
          }
          const int restored = texpack_tracking_restore(&s->hashes_pack->tracking, blob, size);
          std::free(blob);
          if (!restored) {
            copy_error(error, error_size, "Could not restore Ruvazi texture-upload tracking during reload.");
            return 0;
          }
        }
        s->known_uploads = old->known_uploads;
      }
    }
    set_hd_texture_mode(s->replacements_enabled ? 1 : s->dumping_enabled);
    clear_hd_texture_cache();
    g_session = std::move(s);
    ++g_generation;
    TexturePackSession* now = g_session.get();
    ReplacementPackStats b{};
    replacement_pack_stats(now->replacement_pack.get(), &b);
    size_t count = b.replacements, ambiguous = b.ambiguous;
    if (now->hashes_pack) {
      HashesPackStats a{};
      hashes_pack_stats(now->hashes_pack.get(), &a);
      count = a.usable_keys;
      ambiguous = a.ambiguous;
    }
    std::printf("quillrune: texture pack '%s': %zu replacements, %zu ambiguous, %zu ignored\n",
                printable_text(now->path).c_str(),
                count, ambiguous, size_t(b.ignored));
    std::fflush(stdout);
    if (!b.warnings.empty())
      std::fprintf(stderr, "quillrune: texture pack: %s\n", printable_text(b.warnings).c_str());
    return 1;
  } catch (const std::exception& e) {
    copy_error(error, error_size, e.what());
    return 0;
  }
}

int texpack_session_reload(char* error, size_t error_size) {
  if (error && error_size > 0) error[0] = 0;
  if (!g_session) {
    copy_error(error, error_size, "No texture-pack session is active.");
    return 0;
  }
  // A copy is needed because the open destroys the session that owns this string while its root
  // argument still points at the text.
  const std::string path = g_session->path;
  return texpack_session_open(path.c_str(), g_session->replacements_enabled, g_session->dumping_enabled, error,
                              error_size);
}

void hd_set_dump(int on) {
  TexturePackSession* s = g_session.get();
  const uint8_t want = on != 0;
  if (!s || s->dumping_enabled == want) {
    // A suspended dump switched on again starts with a clean history.
    if (s && want && s->dumping_suspended) {
      gl_sync_named("hd_set_dump");
      texdump_clear_history(s->replacement_pack.get());
      s->dumping_suspended = 0;
    }
    return;
  }
  gl_sync_named("hd_set_dump");
  if (!want) {
    char text[256] = {0};
    // Dumping is switched off only after the waiting images are written. On failure
    // dumping_enabled stays set and the session is marked suspended, so switching off again
    // retries and switching on starts over with a clean history.
    if (texdump_finalize(s->replacement_pack.get(), text, sizeof text) < 0) {
      s->last_error = text;
      s->dumping_suspended = 1;
      return;
    }
  }
  // With replacements off, dumping starts from empty tracking. With them on, uploads already
  // tracked are kept.
  if (want && !s->replacements_enabled) texpack_drop_tracking(s);
  set_hd_texture_mode(want | s->replacements_enabled);
  s->dumping_enabled = want;
  s->dumping_suspended = 0;
}

// root and diagnostic point into the session, so they are valid only while it lives. With no
// session both are empty strings rather than null.
void hd_diag(HdDiag* out) {
  if (!out) return;
  *out = HdDiag{};
  out->root = "";
  out->diagnostic = "";
  TexturePackSession* s = g_session.get();
  if (!s) return;
  gl_sync_named("hd_diag");
  *out = s->stats;
  out->root = s->path.c_str();
  out->active = s->replacements_enabled ? 1 : s->dumping_enabled;
  out->replacements = s->replacements_enabled;
  out->dump = s->dumping_enabled && !s->dumping_suspended;
  out->format = s->hashes_pack ? 1 : 2;
  ReplacementPackStats b{};
  replacement_pack_stats(s->replacement_pack.get(), &b);
  out->dumped_textures = b.dumped_textures;
  out->pending_dump_sources = b.pending_dump_sources;
  out->decoded_images = b.decoded_images;
  out->decode_evictions = b.decode_evictions;
  out->decoded_bytes = b.decoded_bytes;
  if (s->hashes_pack) {
    HashesPackStats a{};
    hashes_pack_stats(s->hashes_pack.get(), &a);
    out->replacement_count = a.usable_keys;
  } else {
    out->replacement_count = b.replacements;
  }
  std::string text = b.warnings;
  if (!s->last_error.empty()) {
    if (!text.empty()) text += "; ";
    text += s->last_error;
  }
  // Texts handed out earlier must stay valid, and push_back on a deque does not move existing
  // elements. A new entry is added only when the text differs from the latest one, so repeated
  // calls do not make the deque grow.
  if (s->diagnostic_texts.empty() || s->diagnostic_texts.back() != text) s->diagnostic_texts.push_back(text);
  out->diagnostic = s->diagnostic_texts.back().c_str();
}

void texpack_stat_bump() {
  if (g_session) ++g_session->stats.applied_draws;
}
void texpack_stat_bump2(int32_t which) {
  if (!g_session) return;
  if (which)
    ++g_session->stats.gl_evictions;
  else
    ++g_session->stats.gl_uploads;
}

// Writes a 16-byte header (magic, version 2, CRC of the whole VRAM, pack identity) followed by the
// tracking data. The block comes from malloc and belongs to the caller; on failure the outputs
// stay null and 0.
int texpack_savestate_save(uint8_t** out_blob, size_t* out_size) {
  if (out_blob) *out_blob = nullptr;
  if (out_size) *out_size = 0;
  TexturePackSession* s = g_session.get();
  if (!out_blob || !out_size || !s || !s->hashes_pack || !g_vram) return 0;
  uint8_t* hdt1 = nullptr;
  size_t size = 0;
  if (!hdt1_write(&s->hashes_pack->tracking, &hdt1, &size)) return 0;
  uint8_t* blob = static_cast<uint8_t*>(std::malloc(16 + size));
  if (!blob) {
    std::free(hdt1);
    return 0;
  }
  put32(blob, kPhdrMagic);
  put32(blob + 4, 2);
  put32(blob + 8, vram_crc32(g_vram, 0x80000));
  put32(blob + 12, texpack_pack_identity(s->hashes_pack.get()));
  std::memcpy(blob + 16, hdt1, size);
  std::free(hdt1);
  *out_blob = blob;
  *out_size = 16 + size;
  return 1;
}

// VRAM must already hold the saved image, because the blob is accepted only if its CRC matches the
// present contents. The cheap header tests come before that CRC, and the tail is validated before
// it may replace the tracking.
int texpack_savestate_load(const uint8_t* blob, size_t size) {
  TexturePackSession* s = g_session.get();
  if (!blob || size < 16 || !s || !s->hashes_pack || !g_vram) return 0;
  if (get32(blob) != kPhdrMagic || get32(blob + 4) != 2) return 0;
  if (get32(blob + 12) != texpack_pack_identity(s->hashes_pack.get())) return 0;
  if (get32(blob + 8) != vram_crc32(g_vram, 0x80000)) return 0;
  if (!hdt1_validate(blob + 16, size - 16)) return 0;
  return texpack_tracking_restore(&s->hashes_pack->tracking, blob + 16, size - 16);
}
