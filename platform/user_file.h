#pragma once
// Reading a file that the user supplies (configuration, BIOS image, memory
// card, remembered paths). Whatever lies at the path, the read neither blocks
// nor loads without bound: folders, FIFOs, sockets and devices are refused,
// and so is a file larger than the caller's format allows. Every refusal
// comes with one message that names the path and the reason.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

enum class UserFileStatus {
  ok,
  missing,      // nothing at the path (or a dangling link)
  not_regular,  // a folder, FIFO, socket or device
  too_large,    // more bytes than the caller's bound
  unreadable,   // exists but cannot be opened or read (permissions, I/O error)
};

struct UserFile {
  UserFileStatus status = UserFileStatus::missing;
  std::string data;     // the whole file when status is ok
  uint64_t size = 0;    // the size seen, also for a file that was too large
  std::string message;  // "cannot read <path>: <reason>" unless ok
};

// Text files the user edits by hand are far below this.
constexpr uint64_t kUserTextFileMaxBytes = 4ull << 20;

// Reads the whole regular file at path when it holds at most max_bytes.
UserFile user_file_read(const std::filesystem::path& path, uint64_t max_bytes);

// Reads a hand-edited INI file (config.ini, input.ini, keybinds.ini) as
// user_file_read does with the text-file bound, and also refuses (as
// unreadable) text that is no INI text at all: NUL bytes, or non-blank lines
// of which not one is a comment, a [section] or a key = value line. Every
// refusal but a missing file is reported on standard error with its reason
// ("quillrune: cannot read <path>: <reason>; <name> is ignored").
UserFile user_ini_read(const std::filesystem::path& path);

// The same checks without reading: ok when path names a regular file that can
// be opened for reading and holds at most max_bytes (size is filled in).
UserFile user_file_check(const std::filesystem::path& path, uint64_t max_bytes);

// Whether new files can be made in folder: creates and removes a probe file,
// so that a read-only mount or a folder the user may not write is found before
// anything is saved there (permission bits alone do not tell, e.g. for root).
// Empty when writable, else the reason.
std::error_code user_folder_write_probe(const std::filesystem::path& folder);

// Publishes a file whole: the bytes go to `temp` (a name in the same folder as
// path, never followed through a link), are flushed to the disk and then
// renamed over path, so readers see the old file or the new one, never a part.
// On any failure the temporary is removed and path is left as it was; the
// error names the first step that failed.
std::error_code user_file_publish(const std::filesystem::path& path, const std::filesystem::path& temp,
                                  const void* data, size_t size);

// Temporaries that a killed run of this program left beside a published
// file. Only the program's own names are touched, and only regular files
// (never a link or a folder that stands under such a name).
// Removes temp itself, a fixed temporary name ("card1.mcd.tmp").
void user_file_remove_stale_temp(const std::filesystem::path& temp);
// Removes the per-process temporaries "<name of path>.tmp<process id>" in
// path's folder whose process has ended.
void user_file_remove_stale_pid_temps(const std::filesystem::path& path);
// Removes, in folder, the temporaries "<prefix><process id><suffix>" (or with
// the writer's counter after the id: "<prefix><id>.<n><suffix>" or
// "<prefix><id>-<n><suffix>") whose process has ended.
void user_file_remove_dead_temps(const std::filesystem::path& folder, std::string_view prefix,
                                 std::string_view suffix);
// The same for names that vary before the process id: in folder, the names
// "<lead><anything><marker><process id>[<counter>]<suffix>" (the first marker
// after lead counts) whose process has ended. Of kind folder, only real
// folders are removed, with all they hold.
enum class UserTempKind { file, folder };
void user_file_remove_dead_temps_named(const std::filesystem::path& folder, std::string_view lead,
                                       std::string_view marker, std::string_view suffix,
                                       UserTempKind kind = UserTempKind::file);

// Outside text (a file name from a cue sheet, a path, a value or a line of a
// file) as it may stand in a message: every control byte that a terminal
// would act on (C0 bytes, DEL, and C1 controls written in UTF-8) becomes
// "\xNN", so a file cannot send escape sequences to the user's terminal.
// With keep_lines, line breaks and tabs stay (for texts of several lines).
std::string printable_text(std::string_view text, bool keep_lines = false);

// Outside text (a game id) as one element of a file name, so that it can name
// no folder above or beside the one it is put in: letters, digits and "-" are
// kept, every other byte becomes "_", and at most max characters are used;
// fallback when the text is empty.
std::string user_file_name_element(std::string_view text, std::string_view fallback, size_t max = 63);
