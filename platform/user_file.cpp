/*
 * Loads and publishes files on disk, and clears up temporaries left by processes that have ended.
 * Both checking and reading go through one open step that judges the opened descriptor; the reader
 * then pulls bytes from that same descriptor, and the INI reader adds a look at the text. Failures
 * on the reading side travel as a status with a finished message, while the writing side returns
 * the system's error code. Cleanup works from names alone: it cuts the process id out of a
 * temporary's name and asks the kernel whether that process still exists.
 */
#include "platform/user_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Closes the descriptor when the caller's scope ends, on every return path; -1 means nothing was
// opened. open_checked fills in the caller's object, so the file stays open after it returns.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Takes f by value and changes only status and message, so a size already stored in f reaches the
// caller with the refusal.
UserFile refuse(UserFile f, UserFileStatus status, const std::filesystem::path& path, const std::string& reason) {
  f.status = status;
  f.message = fmt::format("cannot read {}: {}", printable_text(path.string()), reason);
  return f;
}

// Opens path without blocking (a FIFO with no writer would otherwise hold the
// open forever) and checks what it is. On ok, fd stays open for reading.
UserFile open_checked(const std::filesystem::path& path, uint64_t max_bytes, Fd& fd) {
  UserFile f;
  fd.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd.fd < 0) {
    // Saved at once, because the stat call below may overwrite errno before the message is built.
    const int err = errno;
    if (err == ENOENT) return refuse(f, UserFileStatus::missing, path, "no such file");
    // A FIFO opens, but a socket does not: say what it is rather than ENXIO.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return refuse(f, UserFileStatus::not_regular, path,
                    S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file");
    return refuse(f, UserFileStatus::unreadable, path, std::strerror(err));
  }
  struct stat st {};
  // Asks the open descriptor rather than the path, so the type and size belong to the very file
  // that will be read even if the path is replaced meanwhile.
  if (::fstat(fd.fd, &st) != 0) return refuse(f, UserFileStatus::unreadable, path, std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return refuse(f, UserFileStatus::not_regular, path, "it is a directory");
  if (!S_ISREG(st.st_mode)) return refuse(f, UserFileStatus::not_regular, path, "it is not a regular file");
  f.size = static_cast<uint64_t>(st.st_size);
  // A file of exactly max_bytes passes.
  if (f.size > max_bytes)
    return refuse(f, UserFileStatus::too_large, path,
                  fmt::format("it is {} bytes, more than the {} bytes such a file can hold", f.size, max_bytes));
  f.status = UserFileStatus::ok;
  return f;
}

}  // namespace

UserFile user_file_check(const std::filesystem::path& path, uint64_t max_bytes) {
  Fd fd;
  return open_checked(path, max_bytes, fd);
}

UserFile user_file_read(const std::filesystem::path& path, uint64_t max_bytes) {
  Fd fd;
  UserFile f = open_checked(path, max_bytes, fd);
  if (f.status != UserFileStatus::ok) return f;
  // The file may change while it is read: never take more than the bound.
  f.data.resize(static_cast<size_t>(f.size));
  size_t got = 0;
  for (;;) {
    // A full buffer must grow before the next read, since a read of zero bytes would return 0 and
    // look like the end of the file; an empty file starts out in this state. With 10 bytes seen
    // and a bound of 100, the first read fills 10, the buffer grows to 101, and the next read
    // returns 0 and ends the loop.
    if (got == f.data.size()) {
      // The buffer may reach max_bytes + 1: that one extra byte proves the file too large, without
      // reading the rest.
      if (got > max_bytes) break;
      // Probe for growth past the size seen, one bound's worth at most.
      f.data.resize(static_cast<size_t>(std::min<uint64_t>(max_bytes + 1, got + 65536)));
    }
    const ssize_t n = ::read(fd.fd, f.data.data() + got, f.data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      f.data.clear();
      return refuse(f, UserFileStatus::unreadable, path, std::strerror(err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts off the unused probe space, and also the tail if the file shrank after its size was
  // taken.
  f.data.resize(got);
  if (got > max_bytes) {
    f.data.clear();
    // The count read so far, which is max_bytes + 1 here and not the file's full length.
    f.size = got;
    return refuse(f, UserFileStatus::too_large, path,
                  fmt::format("it is {} bytes, more than the {} bytes such a file can hold", got, max_bytes));
  }
  f.size = got;
  return f;
}

std::error_code user_folder_write_probe(const std::filesystem::path& folder) {
  const std::filesystem::path probe = folder / fmt::format(".write-probe-{}", static_cast<long>(::getpid()));
  // O_EXCL makes an existing name fail with EEXIST, so the unlink below removes only the file
  // created here.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

std::error_code user_file_publish(const std::filesystem::path& path, const std::filesystem::path& temp,
                                  const void* data, size_t size) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  int err = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so ENOSPC stands in; otherwise err would not
      // reliably mark the failure.
      err = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The flush must succeed before the rename, or a crash could leave the new name on incomplete
  // contents. Each later step runs its check only in a way that keeps the first error.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return std::error_code(err, std::generic_category());
  }
  return {};
}

std::string user_file_name_element(std::string_view text, std::string_view fallback, size_t max) {
  if (text.empty()) text = fallback;
  std::string out;
  // The cut counts bytes and applies to the fallback as well. "AB_01.2" becomes "AB_01_2", and a
  // two-byte UTF-8 character becomes two underscores.
  for (const char c : text.substr(0, max)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? c : '_';
  }
  return out;
}

namespace {

// Why text is no INI text, or empty when it may be one.
std::string ini_text_problem(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return "it holds NUL bytes, so it is not a text file";
  bool any_line = false;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    line.remove_prefix(first);
    any_line = true;
    // One line of a known form is enough to accept the whole text; later lines are not looked at.
    if (line[0] == '#' || line[0] == ';' || line[0] == '[' || line.find('=') != std::string_view::npos) return {};
  }
  // Text that is empty or all blank has no problem to report, so an empty INI file stays ok.
  return any_line ? "none of its lines is a comment, a [section] or a key = value line" : "";
}

}  // namespace

UserFile user_ini_read(const std::filesystem::path& path) {
  UserFile f = user_file_read(path, kUserTextFileMaxBytes);
  if (f.status == UserFileStatus::ok) {
    if (const std::string bad = ini_text_problem(f.data); !bad.empty()) {
      const uint64_t size = f.size;
      // Starts from a fresh UserFile so the rejected text is not handed on; only the size is
      // carried over.
      f = refuse(UserFile{}, UserFileStatus::unreadable, path, bad);
      f.size = size;
    }
  }
  if (f.status != UserFileStatus::ok && f.status != UserFileStatus::missing)
    std::fprintf(stderr, "quillrune: %s; %s is ignored\n", f.message.c_str(),
                 printable_text(path.filename().string()).c_str());
  return f;
}

void user_file_remove_stale_temp(const std::filesystem::path& temp) {
  struct stat st {};
  if (::lstat(temp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(temp.c_str());
}

namespace {

// The writer's process id in the middle of a temporary's name: "<id>", or
// the id followed by the writer's own counter ("." or "-" and digits); 0 when
// the middle is not of that form.
long temp_writer(const std::string& middle) {
  // find_first_not_of gives npos when all are digits, which min turns into the full length.
  const size_t digits = std::min(middle.find_first_not_of("0123456789"), middle.size());
  // Nine digits at most keep the value within a 32-bit pid_t and stol from throwing. "1234" and
  // "1234-7" both give 1234, while "1234-" and "1234x" give 0.
  if (digits == 0 || digits > 9) return 0;
  const std::string rest = middle.substr(digits);
  if (!rest.empty() && ((rest[0] != '.' && rest[0] != '-') || rest.size() == 1 ||
                        rest.find_first_not_of("0123456789", 1) != std::string::npos))
    return 0;
  return std::stol(middle.substr(0, digits));
}

// A live process of that id (or this one) may be writing it right now.
bool writer_ended(long pid) {
  // The pid > 0 test must come first, since kill addresses process groups for zero and negative
  // ids. Signal 0 delivers nothing and only tests existence; a failure other than ESRCH, such as
  // EPERM, means the process is there, so its file is kept.
  return pid > 0 && pid != static_cast<long>(::getpid()) && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

void user_file_remove_dead_temps_named(const std::filesystem::path& folder_in, std::string_view lead,
                                       std::string_view marker, std::string_view suffix, UserTempKind kind) {
  std::filesystem::path folder = folder_in;
  // A bare file name has an empty parent path, which stands for the current folder.
  if (folder.empty()) folder = ".";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test leaves at least one character between lead and suffix, so the two cannot
    // match overlapping parts of a short name.
    if (name.size() <= lead.size() + suffix.size() || name.compare(0, lead.size(), lead) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const size_t at = name.find(marker, lead.size());
    if (at == std::string::npos || at + marker.size() > name.size() - suffix.size()) continue;
    const size_t from = at + marker.size();
    if (!writer_ended(temp_writer(name.substr(from, name.size() - suffix.size() - from)))) continue;
    if (kind == UserTempKind::file) {
      user_file_remove_stale_temp(it->path());
    } else {
      // Only a real folder: a link standing under such a name is left alone.
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) std::filesystem::remove_all(it->path(), ec);
      // The loop condition tests ec, so a folder that could not be removed would otherwise end the
      // scan early.
      ec.clear();
    }
  }
}

void user_file_remove_dead_temps(const std::filesystem::path& folder, std::string_view prefix,
                                 std::string_view suffix) {
  // An empty marker is found right at the end of the prefix, so the process id has to follow it
  // directly.
  user_file_remove_dead_temps_named(folder, prefix, "", suffix, UserTempKind::file);
}

void user_file_remove_stale_pid_temps(const std::filesystem::path& path) {
  user_file_remove_dead_temps(path.parent_path(), path.filename().string() + ".tmp", "");
}

std::string printable_text(std::string_view text, bool keep_lines) {
  std::string out;
  out.reserve(text.size());
  auto hex = [&](unsigned char b) { out += fmt::format("\\x{:02X}", b); };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (keep_lines && (b == '\n' || b == '\t')) {
      out += static_cast<char>(b);
    } else if (b < 0x20 || b == 0x7F) {
      hex(b);
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      hex(b);
      hex(static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}
