/*
 * Turns a PS-X EXE file into a checked PsxExeImage. Loading opens the file, bounds its size before
 * allocating and hands the bytes to the parser, which validates the header, matches the length,
 * copies the payload, looks for a guard record and checks the BSS. The first failing step ends the
 * chain with an empty image and its text in message; valid is set only after the last one. The
 * text size check is a separate step on a finished image and is the only one that may shorten it.
 * No state is kept between calls.
 */
#include "core/psxexe.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "platform/user_file.h"

namespace {

constexpr size_t kMinFileSize = kPsxExeHeaderSize + 4;  // header and one instruction
constexpr uint32_t kRamWindow = 0x800000;               // 8 MiB of main RAM per segment
constexpr uint32_t kGuardMaxSize = 4096;

// The second mask demands an offset below 8 MiB: 0x807FFFFF passes and 0x80800000 fails.
// 0x20000000 fails on its segment.
bool in_main_ram(uint32_t address) {
  const uint32_t segment = address & 0xE0000000u;
  const bool ram_segment = segment == 0x00000000u || segment == 0x80000000u || segment == 0xA0000000u;
  return ram_segment && (address & 0x1F800000u) == 0;
}

uint32_t segment_of(uint32_t address) {
  return address & 0xE0000000u;
}

// Meaningful only for addresses that passed in_main_ram, because everything outside the first two
// ranges is named KSEG1.
const char* segment_name(uint32_t address) {
  if (address < 0x20000000u) return "KUSEG";
  if (address >= 0x80000000u && address <= 0x9FFFFFFFu) return "KSEG0";
  return "KSEG1";
}

// Drops the segment bits, so 0x80010000 and 0xA0010000 both become 0x00010000 and can be compared.
uint32_t physical(uint32_t address) {
  return address & 0x1FFFFFFFu;
}

PsxExeImage invalid_image() {
  return PsxExeImage{};
}

// Reads exactly `size` bytes at the current position; false on error or early end.
bool read_fully(int fd, uint8_t* out, size_t size) {
  // A short read is no error; the loop asks for the remainder. Zero bytes means the file ended
  // early.
  while (size > 0) {
    const ssize_t got = ::read(fd, out, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// Closes the descriptor on every return path; the test covers a failed open.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Assembling bytes makes the result independent of host byte order and alignment: 00 00 01 80
// reads as 0x80010000. Each byte is widened before shifting so that the top one cannot land in a
// sign bit.
uint32_t psxexe_header_word(const PsxExeHeader& header, size_t offset) {
  return static_cast<uint32_t>(header[offset]) | static_cast<uint32_t>(header[offset + 1]) << 8 |
         static_cast<uint32_t>(header[offset + 2]) << 16 | static_cast<uint32_t>(header[offset + 3]) << 24;
}

PsxExeImage psxexe_load_file(const std::string& path, std::string& message) {
  // Non-blocking so that a path naming a FIFO is refused below instead of
  // waiting for a writer; regular files read the same either way.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  FdCloser closer{fd};
  struct stat st {};
  // A directory or a device opens but is no file to read a size from.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    message = fmt::format("Failed to open file: {}", path);
    return invalid_image();
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size <= kMinFileSize - 1) {
    message = fmt::format("File too small: {} bytes (minimum 2052 bytes)", size);
    return invalid_image();
  }
  // No acceptable file is larger than the header and the 8 MiB window. For a
  // larger one, the header decides the message on its own (a header fault or
  // the size mismatch), so the rest of the file is never read into memory.
  if (size > kPsxExeHeaderSize + kRamWindow) {
    PsxExeHeader header{};
    if (!read_fully(fd, header.data(), header.size())) {
      message = "Failed to read file";
      return invalid_image();
    }
    // A valid header allows at most 8 MiB of code, so this file is certain to be too long. The
    // mismatch text replaces any warning the header check left.
    if (psxexe_validate_header(header, message)) {
      const uint64_t n = psxexe_header_word(header, kPsxExeCodeSizeOffset);
      message = fmt::format("File size mismatch: header specifies {} bytes total (2048 + {}), got {}",
                            n + kPsxExeHeaderSize, n, size);
    }
    return invalid_image();
  }
  std::vector<uint8_t> buffer(static_cast<size_t>(size));
  // A file that shrank after fstat fails here; bytes appended since then are not read.
  if (!read_fully(fd, buffer.data(), buffer.size())) {
    message = "Failed to read file";
    return invalid_image();
  }
  return psxexe_parse(buffer.data(), buffer.size(), message);
}

std::string psxexe_file_fault(const std::string& path, const std::string& message) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string named = path;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    // Follows the whole chain of links and accepts a missing target. When that fails, as with a
    // loop of links, the fallback shows just the first link's direct target.
    fs::path target = fs::weakly_canonical(path, ec);
    if (ec) target = fs::read_symlink(path, ec);
    named += " (a link to " + target.string() + ")";
  }
  return printable_text(named + ": " + message);
}

PsxExeImage psxexe_parse(const uint8_t* data, size_t length, std::string& message) {
  if (length <= kMinFileSize - 1) {
    message = fmt::format("Buffer too small: {} bytes (minimum 2052 bytes)", length);
    return invalid_image();
  }
  PsxExeImage image;
  std::memcpy(image.header.data(), data, kPsxExeHeaderSize);
  if (!psxexe_validate_header(image.header, message)) return invalid_image();

  // The length must match exactly: a code size of 0x1000 needs 6144 bytes, and trailing data is
  // refused as well.
  const uint64_t n = psxexe_header_word(image.header, kPsxExeCodeSizeOffset);
  if (length != n + kPsxExeHeaderSize) {
    message = fmt::format("File size mismatch: header specifies {} bytes total (2048 + {}), got {}",
                          n + kPsxExeHeaderSize, n, length);
    return invalid_image();
  }
  image.payload.assign(data + kPsxExeHeaderSize, data + length);
  // A missing or malformed guard record gives 0 and does not fail the load.
  image.guard_size = guard_record_check(image.header, image.payload.size());
  if (!psxexe_check_bss(image, message)) return invalid_image();
  image.valid = true;
  return image;
}

bool psxexe_validate_header(const PsxExeHeader& header, std::string& message) {
  static constexpr char kMagic[8] = {'P', 'S', '-', 'X', ' ', 'E', 'X', 'E'};
  if (std::memcmp(header.data() + kPsxExeMagicOffset, kMagic, sizeof kMagic) != 0) {
    const auto* first = reinterpret_cast<const char*>(header.data());
    // The header bytes carry no terminator, so the text shown stops at the first zero byte or
    // after eight.
    const std::string_view shown(first, strnlen(first, sizeof kMagic));
    message = fmt::format("Invalid magic identifier. Expected 'PS-X EXE', got '{:.8s}'", shown);
    return false;
  }
  const uint32_t a = psxexe_header_word(header, kPsxExeLoadAddressOffset);
  const uint32_t s = psxexe_header_word(header, kPsxExeCodeSizeOffset);
  const uint32_t e = psxexe_header_word(header, kPsxExeEntryOffset);
  if (!in_main_ram(a)) {
    message = fmt::format(
        "Invalid load address 0x{:08X}. Must be in main RAM: KUSEG 0x00000000-0x007FFFFF, KSEG0 "
        "0x80000000-0x807FFFFF or KSEG1 0xA0000000-0xA07FFFFF",
        a);
    return false;
  }
  if (s == 0) {
    message = "Invalid file size: 0 bytes";
    return false;
  }
  if (s > kRamWindow) {
    message = fmt::format("Suspicious file size: {} bytes (> 8 MiB main-RAM window)", s);
    return false;
  }
  // a is in main RAM and s is at most 8 MiB, so a + s stays within 32 bits.
  if ((a & 0x7FFFFFu) + s > kRamWindow) {
    message = fmt::format("Load region overflows RAM: 0x{:08X}-0x{:08X} (beyond 0x{:08X})", a, a + s,
                          segment_of(a) + kRamWindow);
    return false;
  }
  if (!in_main_ram(e)) {
    message = fmt::format("Invalid entry point 0x{:08X}. Must be in main RAM (KUSEG, KSEG0 or KSEG1)", e);
    return false;
  }
  // The range test below compares full addresses, which makes sense only within one segment.
  if (segment_of(e) != segment_of(a)) {
    message = fmt::format(
        "Entry point 0x{:08X} ({}) and load address 0x{:08X} ({}) are in different segments; an image has one "
        "link segment",
        e, segment_name(e), a, segment_name(a));
    return false;
  }
  // Only a warning: the function still returns true, so a successful load can leave this text in
  // message. psxexe_check_text_size refuses such an entry point.
  if (e < a || e >= a + s) {
    message = fmt::format(
        "Warning: Entry point 0x{:08X} is outside loaded range [0x{:08X}, 0x{:08X}). This may indicate "
        "overlay-based loading.",
        e, a, a + s);
  }
  return true;
}

bool psxexe_check_bss(const PsxExeImage& image, std::string& message) {
  // Repeating the header check bounds a and s before they are used below, whoever built the image.
  if (!psxexe_validate_header(image.header, message)) return false;
  const uint32_t a = psxexe_header_word(image.header, kPsxExeLoadAddressOffset);
  const uint32_t s = psxexe_header_word(image.header, kPsxExeCodeSizeOffset);
  if (image.payload.size() != s) {
    message = fmt::format("Code data size mismatch: header specifies {} bytes, got {}", s, image.payload.size());
    return false;
  }
  const uint32_t b = psxexe_header_word(image.header, kPsxExeBssAddressOffset);
  const uint32_t z = psxexe_header_word(image.header, kPsxExeBssSizeOffset);
  if (z == 0) return true;
  const uint32_t pb = physical(b);
  const uint32_t ps = physical(a);
  const uint32_t pe = physical(a + s);
  // For code at 0x80010000 of size 0x1000, a BSS at 0x80011000 is accepted. One at 0x80010800
  // needs the last 0x800 payload bytes to be zero, and one at 0x8000F000 is refused whatever its
  // size.
  if (pb >= pe) return true;
  if (pb >= ps) {
    // The loader clears the BSS after copying the payload, so whatever the
    // payload holds from the BSS start on would be lost: it must be zero.
    const auto tail_begin = image.payload.begin() + (pb - ps);
    if (std::any_of(tail_begin, image.payload.end(), [](uint8_t byte) { return byte != 0; })) {
      message = fmt::format("BSS section [0x{:08X}, 0x{:08X}) overlaps non-zero code/data [0x{:08X}, 0x{:08X})", b,
                            b + z, a, a + s);
      return false;
    }
    return true;
  }
  message = fmt::format("BSS section [0x{:08X}, 0x{:08X}) begins before code [0x{:08X}, 0x{:08X})", b, b + z, a, a + s);
  return false;
}

// A size above the header's must be that size rounded up to 4 KiB, an equal one passes, and a
// smaller one truncates the image. The image changes only in the last case, after every check has
// passed. Values are held in 64 bits so that the sums cannot wrap.
bool psxexe_check_text_size(PsxExeImage& image, uint32_t text_size, std::string& message) {
  const uint64_t t = text_size;
  const uint64_t s = psxexe_header_word(image.header, kPsxExeCodeSizeOffset);
  const uint64_t a = psxexe_header_word(image.header, kPsxExeLoadAddressOffset);
  const uint64_t e = psxexe_header_word(image.header, kPsxExeEntryOffset);
  if (t == 0) {
    message = "game.text_size must be nonzero";
    return false;
  }
  if (t % 4 != 0) {
    message = fmt::format("game.text_size 0x{:X} is not instruction-aligned", t);
    return false;
  }
  if ((a & 0x1FFFFFFFu) + t > kRamWindow) {
    message = fmt::format("game.text_size 0x{:X} extends past PS1 RAM", t);
    return false;
  }
  // The entry must lie inside both the configured size and the file's code. With a at 0x80010000,
  // s 0x3000 and t 0x2000, an entry at 0x80012004 is refused.
  if (e < a || e >= a + std::min(t, s)) {
    message = fmt::format("game.text_size 0x{:X} excludes entry_pc 0x{:08X}", t, e);
    return false;
  }
  if (t > s) {
    // For s = 0x1234 the only larger size accepted is 0x2000. The payload is not padded to it.
    const uint64_t page_rounded = (s + 4095) / 4096 * 4096;
    if (t != page_rounded) {
      message = fmt::format(
          "game.text_size 0x{:X} exceeds PS-X EXE size 0x{:X} and is not its canonical page-rounded reservation", t, s);
      return false;
    }
    return true;
  }
  if (t == s) return true;
  if (t % 4096 != 0) {
    message = fmt::format("truncated game.text_size 0x{:X} must be 4 KiB page-aligned", t);
    return false;
  }
  // Guarantees that the resize below only shrinks, and that header and payload agree afterwards.
  if (image.payload.size() != s) {
    message =
        fmt::format("cannot apply analysis bound: EXE payload is {} bytes, header is {}", image.payload.size(), s);
    return false;
  }
  // Stored little-endian, as psxexe_header_word reads it, so later checks see the shortened size.
  for (size_t i = 0; i < 4; ++i) {
    image.header[kPsxExeCodeSizeOffset + i] = static_cast<uint8_t>(text_size >> (8 * i));
  }
  image.payload.resize(static_cast<size_t>(t));
  // The guard size was accepted against the longer payload and no longer holds. The record's bytes
  // in the header stay as they were.
  image.guard_size = 0;
  return true;
}

uint32_t guard_record_check(const PsxExeHeader& header, size_t payload_length) {
  static constexpr char kGuardMagic[8] = {'P', 'S', 'X', 'R', 'G', 'R', 'D', '1'};
  if (std::memcmp(header.data() + kPsxExeGuardMagicOffset, kGuardMagic, sizeof kGuardMagic) != 0) return 0;
  // Read as signed, so 0xFFFFFFFF becomes -1 and is refused. Accepted sizes are multiples of 4
  // from 4 to 4096.
  const auto g = static_cast<int32_t>(psxexe_header_word(header, kPsxExeGuardSizeOffset));
  if (g < 1 || static_cast<uint32_t>(g) > kGuardMaxSize || g % 4 != 0) return 0;
  // The payload must hold the guard plus one more 4-byte word: a guard of 16 needs at least 20
  // bytes.
  if (payload_length < static_cast<uint64_t>(g) + 4) return 0;
  return static_cast<uint32_t>(g);
}
