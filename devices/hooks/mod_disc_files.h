#pragma once
// Disc files by ISO 9660 path, read as the mods leave the disc: from the
// derived disc when one is mounted, else the stock image, with the disc side
// of the committed plan on every sector. Each call opens its own image, so the
// drive is not disturbed.
#include <cstdint>
#include <string>
#include <vector>

struct DiscImage;

// The image those calls open; empty with no disc.
std::string mod_disc_image_path();
// 1 with sector lba's 2048 user bytes, plan applied, in dst; 0 when the sector
// does not read, is not a Mode 1 or Mode 2 Form 1 data sector, or the disc
// plan has been rejected.
int mod_disc_read_file_sector(DiscImage* image, uint32_t lba, uint8_t* dst);
// Walks a path of any depth ('/' or '\' between names, names compared in
// upper case without their ";1" suffix): the entry's extent, size and folder flag.
bool mod_disc_find_file(DiscImage* image, const std::string& path, uint32_t* out_lba, uint32_t* out_size,
                        bool* out_is_dir);
// 1 with a file's first sector and byte size, else 0 (both outputs zeroed first).
int mod_disc_file_locate(const char* path, uint32_t* out_lba, uint32_t* out_size);
// True with the file's whole sectors in out_bytes; else false, out_bytes
// empty and error set to the path, ": " and the reason. max_size 0 is no limit.
bool mod_disc_file_read(const char* path, uint32_t max_size, std::vector<uint8_t>* out_bytes, uint32_t* out_lba,
                        uint32_t* out_size, std::string* error);
// 1 with the whole file in buf (buf_len at least its size) and its size in
// out_len; with buf null and buf_len 0 only the size is given. 0 otherwise.
int mod_disc_read_file(const char* path, uint8_t* buf, uint32_t buf_len, uint32_t* out_len);
