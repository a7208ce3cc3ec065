#pragma once
// Disc file lookups and reads on the image the mod runtime serves (the private
// mod disc cache when one is mounted, else the disc in the drive).
#include <cstdint>
#include <string>
#include <vector>

// The image those calls open; empty with no disc.
std::string mod_disc_image_path();
// 1 with the file's first sector and length, else 0 (both outputs zeroed first).
int mod_disc_file_list(const char* name, uint32_t* lba, uint32_t* length);
// 1 with the file's whole sectors of user data in `out`; else 0 and `error` set
// to the name, ": " and the reason.
int mod_disc_file_read(const char* name, uint32_t limit, std::vector<uint8_t>* out, uint32_t* lba, uint32_t* length,
                       std::string* error);
