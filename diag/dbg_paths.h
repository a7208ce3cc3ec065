#pragma once
// Files the debug commands write live in one folder, "debug" under the
// writable-state folder. A client names them relative to it; a name that could
// leave it (absolute, "..", NUL, a symlink on the way) is refused and nothing
// is written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The writable-state folder the debug folder goes under (start-up sets it;
// the working folder until then).
void dbg_debug_folder_set(const char* state_dir);
std::string dbg_debug_folder();

extern const char DBG_PATH_REFUSED[];  // "path must be a relative name inside the debug folder"

// Whether name may name a file inside the debug folder.
bool dbg_debug_name_ok(const std::string& name);

// Publishes data at name inside the debug folder: written under a temporary
// name beside it, flushed and renamed over it. Null on success, else the
// reason (DBG_PATH_REFUSED, or "cannot open file" when the write fails).
const char* dbg_debug_file_write(const std::string& name, const void* data, size_t size);

// Creates the folder name (and the folders above it) inside the debug folder.
// Null on success, else the reason.
const char* dbg_debug_dir_make(const std::string& name);

// A request's path argument: the whole text of member (NUL bytes kept, so the
// check sees them), def when absent. False when the member is absent and def
// is null.
bool dbg_json_path(const char* request, const char* member, const char* def, std::string* out);

// Publishes an 8-bit RGB image as a PNG at name inside the debug folder; null
// on success, else the reason.
const char* dbg_debug_png_write(const std::string& name, const std::vector<uint8_t>& rgb, int width, int height);
// Writes an 8-bit RGB image as a PNG at the request's "path" (def when absent)
// inside the debug folder; false after answering the request's error.
bool dbg_publish_png(int id, const char* request, const char* def, const std::vector<uint8_t>& rgb, int width,
                     int height, std::string* path);
