#pragma once
// Memory cards: two 128 KiB card images, one per controller port, each mirrored
// to a raw card file (131,072 bytes, no header). A missing card file is created
// as a blank formatted card; changed images are written back by the flushes,
// each through a temporary file so that a failed write never cuts a card.
// Every card that cannot be read, created or written says so on stderr.
#include <cstddef>
#include <cstdint>

constexpr uint32_t kMemcardBytes = 131072;
constexpr uint32_t kMemcardFrameBytes = 128;
constexpr uint32_t kMemcardFrames = 1024;

// One slot of the open request: the card file (null or empty: "<dir>/card<n>.mcd")
// and whether the card is inserted at all.
struct MemcardSlotRequest {
  const char* path;
  int32_t enabled;
};
struct MemcardOpenRequest {
  MemcardSlotRequest slot[2];
};

// Loads both card files, creating blank ones where missing. Without a request
// both slots are enabled with their default file names in dir. A slot is
// present only when its whole image was read or written.
void memcard_open(const char* dir, const MemcardOpenRequest* request);
// Creates every folder along path; failures are ignored.
void memcard_make_dirs(const char* path);
// Fills a 131,072-byte image with the blank formatted card.
void memcard_format_blank(uint8_t* image);

int memcard_present(uint32_t slot);
// 0, or -1 for a slot above 1, a sector of 1024 or more, or an absent card.
int memcard_read_frame(uint32_t slot, uint32_t sector, uint8_t* out);
int memcard_write_frame(uint32_t slot, uint32_t sector, const uint8_t* in);
// Writes a changed image back to its file; it stays dirty when that fails.
// 0 when the image is on disk (or nothing was to be written), -1 when the
// write failed (the image stays dirty for the next try).
int memcard_flush(uint32_t slot);
void memcard_flush_all();
// How many flushes of a card reached its file, and how many failed, over the
// run; 0 for a slot above 1.
uint32_t memcard_written_count(uint32_t slot);
uint32_t memcard_write_failed_count(uint32_t slot);
// 0, or -1 for a slot above 1; magic is the image's first two bytes.
int memcard_get_status(uint32_t slot, const char** path, uint8_t magic[2], int* present, int* dirty);
// Bytes copied from a present card's image, cut at the image end.
size_t memcard_copy_out(uint32_t slot, uint32_t offset, size_t length, uint8_t* destination);

// ---- further card-file operations ----------------------------------------------
// memcard_open with both slots enabled under their default names.
void memcard_open_default(const char* dir);
// Writes a freshly formatted card to path; 0, or -1 for an empty path or a failed write.
int memcard_write_blank_file(const char* path);
struct MemcardProbe {
  uint32_t exists;
  uint32_t header_valid;  // 131,072 bytes read and 'M' 'C'
  uint32_t bytes_read;
  uint32_t entries;    // 15 directory frames
  uint8_t in_use[15];  // frame n + 1 is in use (high nibble of byte 0 is 5)
  uint8_t used_count;
  int64_t mtime;  // seconds since the epoch, 0 when unknown
  uint8_t reserved[8];
};
static_assert(sizeof(MemcardProbe) == 48);
// Looks at a card file without opening it as a card; 0, or -1 without result.
int memcard_probe_file(const char* path, MemcardProbe* result);
// The whole image of a present card; 0 or -1.
int memcard_copy_image(uint32_t slot, uint8_t* destination);
// Replaces a slot's image and writes it to the slot's file; 0, or -1 without a
// path or when the write failed (the image then stays dirty).
int memcard_replace_image(uint32_t slot, const uint8_t* source);
// Writes every present card (or one with a path) to "<dir>/card<n>.mcd"; 0, or -1 when one failed.
int memcard_create_in_dir(const char* dir);
// Sets the non-empty paths.
void memcard_set_paths(const char* path0, const char* path1);
// An empty path takes the card out; otherwise sets the path and makes its folder. 0 or -1.
int memcard_set_path(uint32_t slot, const char* path);
// Reloads both images from their files; a slot whose file cannot be read whole is absent.
void memcard_read_file();
