#pragma once
// The one open texture pack and what its parts share.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "content/texpack.h"
#include "content/texpack/hashes_pack.h"
#include "content/texpack/replacement_pack.h"

struct Composition;

struct VramRect16 {
  uint16_t x, y, w, h;
  bool operator==(const VramRect16&) const = default;
};

struct TexturePackSession {
  std::string path;
  std::unique_ptr<HashesPack> hashes_pack;
  std::unique_ptr<ReplacementPack> replacement_pack;
  uint8_t replacements_enabled = 0, dumping_enabled = 0, dumping_suspended = 0, copy_pending = 0;
  std::vector<std::shared_ptr<Composition>> compositions;
  uint64_t composition_bytes = 0, use_clock = 0;
  std::string last_error;
  std::deque<std::string> diagnostic_texts;
  std::vector<VramRect16> known_uploads;
  HdDiag stats{};

  ~TexturePackSession();
};

// The session's pointer (null when none) and the VRAM image the hooks read.
TexturePackSession* texpack_current_session();
uint16_t* texpack_current_vram();
bool texpack_dump_is_suppressed();

// Drops every tracked upload and the dump side's state; the known uploads and
// the next upload id are kept.
void texpack_drop_tracking(TexturePackSession* s);
// Notes an upload rectangle whose CRC the layout-A pack knows (bounded list,
// oldest first).
void texpack_note_known_upload(TexturePackSession* s, VramRect16 r);
// Reads a rectangle back from VRAM, wrapping at its edges.
void texpack_read_vram_rect(const uint16_t* vram, int x, int y, int w, int h, uint16_t* out);
