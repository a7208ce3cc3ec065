#include "devices/memcard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/user_file.h"

namespace {

struct MemoryCardSlot {
  uint8_t image[kMemcardBytes];
  char path[512];
  uint32_t present;
  uint32_t dirty;
  uint32_t write_reported;
};

// Both images live in one table that is allocated when the cards are first used.
MemoryCardSlot* g_cards = nullptr;

MemoryCardSlot* cards() {
  if (!g_cards) g_cards = new MemoryCardSlot[2]();
  return g_cards;
}

void fill_frame_checksum(uint8_t* frame) {
  uint8_t x = 0;
  for (uint32_t i = 0; i < kMemcardFrameBytes - 1; ++i) x ^= frame[i];
  frame[kMemcardFrameBytes - 1] = x;
}

// Empty on success, else why the card could not be written. The image goes
// to a temporary file beside the card that replaces it only once complete, so
// a full disk or an I/O error leaves the previous card whole.
std::string write_image(const char* path, const uint8_t* image) {
  const std::error_code ec = user_file_publish(path, std::string(path) + ".tmp", image, kMemcardBytes);
  return ec ? std::strerror(ec.value()) : std::string();
}

// One line per card and run for each kind of trouble, so a card that keeps
// failing at every flush does not flood the log.
void report_write_failure(MemoryCardSlot& slot, const std::string& why) {
  if (slot.write_reported) return;
  slot.write_reported = 1;
  std::fprintf(stderr, "quillrune: cannot write memory card %s: %s\n", slot.path, why.c_str());
}

void create_blank(MemoryCardSlot& slot) {
  memcard_format_blank(slot.image);
  const std::string why = write_image(slot.path, slot.image);
  slot.present = why.empty() ? 1 : 0;
  if (!why.empty()) std::fprintf(stderr, "quillrune: cannot create memory card %s: %s\n", slot.path, why.c_str());
}

void open_slot(MemoryCardSlot& slot, const std::string& path) {
  if (path.empty()) return;
  if (path.size() >= sizeof slot.path) {
    std::fprintf(stderr, "quillrune: memory card path too long, card left out: %s\n", path.c_str());
    return;
  }
  std::memcpy(slot.path, path.c_str(), path.size() + 1);
  const UserFile file = user_file_read(path, kMemcardBytes);
  if (file.status == UserFileStatus::missing) {
    create_blank(slot);
    return;
  }
  if (file.status != UserFileStatus::ok) {
    std::fprintf(stderr, "quillrune: memory card left out: %s\n", file.message.c_str());
    return;
  }
  if (file.data.empty()) {
    // An empty file holds no saves to lose: it becomes a blank card.
    create_blank(slot);
    return;
  }
  if (file.data.size() != kMemcardBytes) {
    // A part of a card may still hold saves: keep it untouched for the user.
    std::fprintf(stderr, "quillrune: memory card left out: %s is %zu bytes, not a whole card of %u bytes\n", slot.path,
                 file.data.size(), kMemcardBytes);
    return;
  }
  std::memcpy(slot.image, file.data.data(), kMemcardBytes);
  slot.present = 1;
}

}  // namespace

void memcard_format_blank(uint8_t* image) {
  std::memset(image, 0, kMemcardBytes);
  uint8_t* header = image;
  header[0] = 'M';
  header[1] = 'C';
  fill_frame_checksum(header);
  for (uint32_t n = 1; n <= 15; ++n) {  // directory: every block free
    uint8_t* f = image + n * kMemcardFrameBytes;
    f[0] = 0xA0;
    f[8] = 0xFF;
    f[9] = 0xFF;
    fill_frame_checksum(f);
  }
  for (uint32_t n = 16; n <= 35; ++n) {  // broken-sector list: empty
    uint8_t* f = image + n * kMemcardFrameBytes;
    std::memset(f, 0xFF, 4);
    f[8] = 0xFF;
    f[9] = 0xFF;
    fill_frame_checksum(f);
  }
  std::memcpy(image + 63 * kMemcardFrameBytes, header, kMemcardFrameBytes);
  std::memset(image + 64 * kMemcardFrameBytes, 0xFF, (kMemcardFrames - 64) * kMemcardFrameBytes);
}

void memcard_make_dirs(const char* path) {
  if (!path) return;
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  for (size_t i = 1; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    const std::string prefix = p.substr(0, i);
    if (prefix.size() == 2 && prefix[1] == ':') continue;  // a bare drive letter
    ::mkdir(prefix.c_str(), 0777);
  }
  if (!p.empty()) ::mkdir(p.c_str(), 0777);
}

void memcard_open(const char* dir, const MemcardOpenRequest* request) {
  MemoryCardSlot* slots = cards();
  for (int i = 0; i < 2; ++i) {
    std::memset(slots[i].path, 0, sizeof slots[i].path);
    slots[i].present = 0;
    slots[i].dirty = 0;
    slots[i].write_reported = 0;
    std::memset(slots[i].image, 0, kMemcardBytes);
  }
  memcard_make_dirs(dir);
  for (int i = 0; i < 2; ++i) {
    if (request && !request->slot[i].enabled) continue;
    std::string path;
    if (request && request->slot[i].path && request->slot[i].path[0])
      path = request->slot[i].path;
    else if (dir)
      path = std::string(dir) + "/card" + std::to_string(i + 1) + ".mcd";
    open_slot(slots[i], path);
  }
}

int memcard_present(uint32_t slot) {
  return slot <= 1 && g_cards && g_cards[slot].present ? 1 : 0;
}

int memcard_read_frame(uint32_t slot, uint32_t sector, uint8_t* out) {
  if (slot > 1 || sector >= kMemcardFrames || !memcard_present(slot)) return -1;
  std::memcpy(out, g_cards[slot].image + sector * kMemcardFrameBytes, kMemcardFrameBytes);
  return 0;
}

int memcard_write_frame(uint32_t slot, uint32_t sector, const uint8_t* in) {
  if (slot > 1 || sector >= kMemcardFrames || !memcard_present(slot)) return -1;
  std::memcpy(g_cards[slot].image + sector * kMemcardFrameBytes, in, kMemcardFrameBytes);
  g_cards[slot].dirty = 1;
  return 0;
}

void memcard_flush(uint32_t slot) {
  if (slot > 1 || !g_cards) return;
  MemoryCardSlot& s = g_cards[slot];
  if (!s.dirty || s.path[0] == '\0') return;
  const std::string why = write_image(s.path, s.image);
  if (why.empty())
    s.dirty = 0;
  else
    report_write_failure(s, why);
}

void memcard_flush_all() {
  memcard_flush(0);
  memcard_flush(1);
}

int memcard_get_status(uint32_t slot, const char** path, uint8_t magic[2], int* present, int* dirty) {
  if (slot > 1) return -1;
  const MemoryCardSlot& s = cards()[slot];
  if (path) *path = s.path;
  if (magic) {
    magic[0] = s.image[0];
    magic[1] = s.image[1];
  }
  if (present) *present = static_cast<int>(s.present);
  if (dirty) *dirty = static_cast<int>(s.dirty);
  return 0;
}

size_t memcard_copy_out(uint32_t slot, uint32_t offset, size_t length, uint8_t* destination) {
  if (slot > 1 || !memcard_present(slot) || offset > kMemcardBytes - 1 || length == 0 || !destination) return 0;
  const size_t n = length < kMemcardBytes - offset ? length : kMemcardBytes - offset;
  std::memcpy(destination, g_cards[slot].image + offset, n);
  return n;
}
