#include "devices/memcard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "devices/sio_internal.h"
#include "devices/hooks/card_recorders.h"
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
  std::fprintf(stderr, "quillrune: cannot write memory card %s: %s\n", printable_text(slot.path).c_str(), why.c_str());
}

void create_blank(MemoryCardSlot& slot) {
  memcard_format_blank(slot.image);
  const std::string why = write_image(slot.path, slot.image);
  slot.present = why.empty() ? 1 : 0;
  if (!why.empty()) std::fprintf(stderr, "quillrune: cannot create memory card %s: %s\n", printable_text(slot.path).c_str(),
                                  why.c_str());
}

// Reads the slot's card file into its image: present only when the whole card
// was read. Anything at the path that is not a whole card stays as it is and
// is named once on stderr; a missing file is left to the caller.
UserFileStatus load_slot(MemoryCardSlot& slot) {
  slot.present = 0;
  const UserFile file = user_file_read(slot.path, kMemcardBytes);
  if (file.status == UserFileStatus::missing) return file.status;
  if (file.status != UserFileStatus::ok) {
    std::fprintf(stderr, "quillrune: memory card left out: %s\n", file.message.c_str());
    return file.status;
  }
  if (file.data.size() != kMemcardBytes) {
    // Only a missing card is made blank: any file of another size, even an
    // empty one, is the user's and stays exactly as it is.
    std::fprintf(stderr, "quillrune: memory card left out: %s is %zu bytes, not a whole card of %u bytes\n",
                 printable_text(slot.path).c_str(),
                 file.data.size(), kMemcardBytes);
    return UserFileStatus::unreadable;
  }
  std::memcpy(slot.image, file.data.data(), kMemcardBytes);
  slot.present = 1;
  return file.status;
}

void open_slot(MemoryCardSlot& slot, const std::string& path) {
  if (path.empty()) return;
  if (path.size() >= sizeof slot.path) {
    std::fprintf(stderr, "quillrune: memory card path too long, card left out: %s\n", printable_text(path).c_str());
    return;
  }
  std::memcpy(slot.path, path.c_str(), path.size() + 1);
  user_file_remove_stale_temp(path + ".tmp");  // left by a run killed in a flush
  if (load_slot(slot) == UserFileStatus::missing) create_blank(slot);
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

namespace {
// Counted per card so the front end can tell the player a save reached the
// disk (or did not); read from the main thread's frame work.
std::atomic<uint32_t> g_written[2];
std::atomic<uint32_t> g_write_failed[2];
}  // namespace

int memcard_flush(uint32_t slot) {
  if (slot > 1 || !g_cards) return 0;
  MemoryCardSlot& s = g_cards[slot];
  if (!s.dirty || s.path[0] == '\0') return 0;
  const std::string why = write_image(s.path, s.image);
  if (why.empty()) {
    s.dirty = 0;
    g_written[slot].fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  report_write_failure(s, why);
  g_write_failed[slot].fetch_add(1, std::memory_order_relaxed);
  return -1;
}

uint32_t memcard_written_count(uint32_t slot) {
  return slot > 1 ? 0 : g_written[slot].load(std::memory_order_relaxed);
}

uint32_t memcard_write_failed_count(uint32_t slot) {
  return slot > 1 ? 0 : g_write_failed[slot].load(std::memory_order_relaxed);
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

// ---- further card-file operations ----------------------------------------------

namespace {

bool set_slot_path(MemoryCardSlot& slot, const std::string& path) {
  if (path.size() >= sizeof slot.path) return false;
  std::memcpy(slot.path, path.c_str(), path.size() + 1);
  slot.write_reported = 0;
  return true;
}

// Writes a slot's image to its path; dirty is cleared only once it is on disk.
int publish_slot(MemoryCardSlot& slot) {
  slot.dirty = 1;
  const std::string why = write_image(slot.path, slot.image);
  if (!why.empty()) {
    report_write_failure(slot, why);
    return -1;
  }
  slot.dirty = 0;
  return 0;
}

}  // namespace

void memcard_open_default(const char* dir) {
  memcard_open(dir, nullptr);
}

int memcard_write_blank_file(const char* path) {
  if (!path || !*path) return -1;
  std::string image(kMemcardBytes, '\0');
  uint8_t* bytes = reinterpret_cast<uint8_t*>(image.data());
  memcard_format_blank(bytes);
  const std::string why = write_image(path, bytes);
  if (why.empty()) return 0;
  std::fprintf(stderr, "quillrune: cannot create memory card %s: %s\n", printable_text(path).c_str(), why.c_str());
  return -1;
}

int memcard_probe_file(const char* path, MemcardProbe* result) {
  if (!result) return -1;
  std::memset(result, 0, sizeof *result);
  result->entries = 15;
  if (!path || !*path) return 0;
  struct stat st {};
  if (::stat(path, &st) != 0) return 0;
  result->exists = 1;
  result->mtime = static_cast<int64_t>(st.st_mtime);
  const UserFile file = user_file_read(path, kMemcardBytes);
  if (file.status != UserFileStatus::ok) return 0;
  result->bytes_read = static_cast<uint32_t>(file.data.size());
  const auto* image = reinterpret_cast<const uint8_t*>(file.data.data());
  result->header_valid = file.data.size() == kMemcardBytes && image[0] == 'M' && image[1] == 'C' ? 1 : 0;
  if (!result->header_valid) return 0;
  for (uint32_t n = 0; n < 15; ++n) {
    result->in_use[n] = (image[(n + 1) * kMemcardFrameBytes] >> 4) == 5 ? 1 : 0;
    result->used_count = static_cast<uint8_t>(result->used_count + result->in_use[n]);
  }
  return 0;
}

int memcard_copy_image(uint32_t slot, uint8_t* destination) {
  if (!destination || !memcard_present(slot)) return -1;
  std::memcpy(destination, g_cards[slot].image, kMemcardBytes);
  return 0;
}

int memcard_replace_image(uint32_t slot, const uint8_t* source) {
  if (slot > 1 || !source) return -1;
  MemoryCardSlot& s = cards()[slot];
  if (s.path[0] == '\0') return -1;
  std::memcpy(s.image, source, kMemcardBytes);
  s.present = 1;
  return publish_slot(s);
}

int memcard_create_in_dir(const char* dir) {
  if (!dir || !*dir) return -1;
  memcard_make_dirs(dir);
  int result = 0;
  for (uint32_t i = 0; i < 2; ++i) {
    MemoryCardSlot& s = cards()[i];
    if (!s.present && s.path[0] == '\0') continue;
    if (!set_slot_path(s, std::string(dir) + "/card" + std::to_string(i + 1) + ".mcd") || publish_slot(s) != 0)
      result = -1;
  }
  return result;
}

void memcard_set_paths(const char* path0, const char* path1) {
  if (path0 && *path0) set_slot_path(cards()[0], path0);
  if (path1 && *path1) set_slot_path(cards()[1], path1);
}

int memcard_set_path(uint32_t slot, const char* path) {
  if (slot > 1) return -1;
  MemoryCardSlot& s = cards()[slot];
  if (!path || !*path) {
    s.path[0] = '\0';
    s.present = 0;
    s.dirty = 0;
    return 0;
  }
  if (!set_slot_path(s, path)) return -1;
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (!folder.empty()) memcard_make_dirs(folder.c_str());
  return 0;
}

void memcard_read_file() {
  for (uint32_t i = 0; i < 2; ++i) {
    MemoryCardSlot& s = cards()[i];
    s.dirty = 0;
    s.present = 0;
    if (s.path[0] != '\0') load_slot(s);
  }
}

// ---- the card's byte protocol -------------------------------------------------

namespace {

uint8_t frame_checksum(const CardContext& c) {
  uint8_t x = c.msb ^ c.lsb;
  for (uint8_t v : c.frame) x ^= v;
  return x;
}

}  // namespace

void memcard_transfer(uint8_t b) {
  CardContext& c = g_card_live;
  uint8_t rx = 0xFF;
  bool ack = true;
  uint32_t next = 0;
  switch (c.state) {
    case 0:
      g_card_slot = sio_transaction_port();
      ack = memcard_present(g_card_slot) != 0;
      if (ack) {
        ++g_sio_card_counters.acks;
        next = 1;
      }
      break;
    case 1:
      c.command = b;
      ++g_sio_card_counters.cmds;
      if (b == 'R') ++g_sio_card_counters.reads;
      ack = b == 'R' || b == 'S' || b == 'W';
      if (ack) {
        rx = c.flag;
        next = 2;
      }
      break;
    case 2:
      rx = 0x5A, next = 3;
      break;
    case 3:
      rx = 0x5D, next = c.command == 'S' ? 19 : 4;
      break;
    case 4:
      c.msb = b;
      rx = 0x00, next = 5;
      break;
    case 5:
      c.lsb = b;
      c.sector = static_cast<uint16_t>(c.msb * 256 + c.lsb);
      c.index = 0;
      if (c.command == 'W') {
        rx = c.msb, next = 13;
        break;
      }
      if (c.msb > 3 || memcard_read_frame(g_card_slot, c.sector, c.frame) != 0)
        std::memset(c.frame, 0xFF, sizeof c.frame);
      c.checksum = frame_checksum(c);
      rx = 0x00, next = 6;
      break;
    case 6:
      rx = 0x5C, next = 7;
      break;
    case 7:
      rx = 0x5D, next = 8;
      break;
    case 8:
      rx = c.msb, next = 9;
      break;
    case 9:
      c.index = 0;
      rx = c.lsb, next = 10;
      break;
    case 10:
      rx = c.index < kMemcardFrameBytes ? c.frame[c.index++] : 0xFF;
      next = c.index >= kMemcardFrameBytes ? 11 : 10;
      break;
    case 11:
      rx = c.checksum, next = 12;
      break;
    case 12:
      ++g_sio_card_counters.read_done;
      card_read_summary_record(static_cast<uint8_t>(g_card_slot), c.command, c.sector, c.checksum,
                               static_cast<uint8_t>(c.index), c.frame);
      rx = c.sector > 1023 ? 0xFF : 0x47;
      ack = false;
      break;
    case 13:
      if (c.index < kMemcardFrameBytes) c.frame[c.index++] = b;
      rx = c.lsb, next = 14;
      break;
    case 14:
      if (c.index < kMemcardFrameBytes) c.frame[c.index++] = b;
      rx = 0x00, next = c.index >= kMemcardFrameBytes ? 15 : 14;
      break;
    case 15:
      // The image reaches the card file before the game hears 'G': a save it
      // is told has succeeded is on disk. When the file cannot be written the
      // game hears what a card answers for a sector it could not write (0xFF),
      // so it reports the save as failed instead of trusting it; the image
      // stays dirty and every later flush retries.
      if (c.sector >= kMemcardFrames) {
        c.checksum = 0xFF;
      } else if (b == frame_checksum(c) && memcard_write_frame(g_card_slot, c.sector, c.frame) == 0) {
        c.checksum = memcard_flush(g_card_slot) == 0 ? 0x47 : 0xFF;
      } else {
        c.checksum = 0x4E;
      }
      rx = 0x00, next = 16;
      break;
    case 16:
      rx = 0x5C, next = 17;
      break;
    case 17:
      rx = 0x5D, next = 18;
      break;
    case 18:
      c.flag = 0;
      rx = c.checksum;
      ack = false;
      break;
    case 19:
      rx = 0x04, next = 20;
      break;
    case 20:
      rx = 0x00, next = 21;
      break;
    case 21:
      rx = 0x00, next = 22;
      break;
    case 22:
      rx = 0x80;
      ack = false;
      break;
    default:
      ack = false;
      break;
  }
  if (next > g_sio_card_counters.max_state) g_sio_card_counters.max_state = next;
  c.state = next;
  sio_device_reply(rx, ack);
}
