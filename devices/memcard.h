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
void memcard_flush(uint32_t slot);
void memcard_flush_all();
// 0, or -1 for a slot above 1; magic is the image's first two bytes.
int memcard_get_status(uint32_t slot, const char** path, uint8_t magic[2], int* present, int* dirty);
// Bytes copied from a present card's image, cut at the image end.
size_t memcard_copy_out(uint32_t slot, uint32_t offset, size_t length, uint8_t* destination);
