/*
 * Checks how a PS-X EXE is accepted or refused, from memory and from disk, and what message each
 * outcome leaves. Most tests build an image with Exe::bytes, patch header words or payload bytes
 * in place, run it through parse and compare the validity flag with the exact text. The direct BSS
 * and text-size checks start from an image that parse has accepted and then alter or bound it. The
 * file tests write temporary files or read built guest programs. Where an input breaks several
 * rules at once, the expected text also pins which rule is checked first.
 */
#include "core/psxexe.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "guest/checksum/checksum_algo.h"
#include "guest/checksum/checksum_expected.h"
#include "guest/odd/odd_expected.h"
#include "support/test_support.h"

namespace {

// A PS-X EXE in memory, built from its header fields.
struct Exe {
  uint32_t load = 0x80010000;
  uint32_t entry = 0x80010000;
  // Four bytes is one instruction, so the default image is 2048 + 4 = 2052 bytes, exactly the
  // minimum the parser takes.
  uint32_t size = 4;
  uint32_t bss = 0;
  uint32_t bss_size = 0;
  // The buffer length follows size, so header and length agree unless a test patches the result
  // afterwards. The fields are written without any checking, which lets a test describe an illegal
  // image.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out(kPsxExeHeaderSize + size, 0);
    std::memcpy(out.data(), "PS-X EXE", 8);
    put(out, kPsxExeEntryOffset, entry);
    put(out, kPsxExeLoadAddressOffset, load);
    put(out, kPsxExeCodeSizeOffset, size);
    put(out, kPsxExeBssAddressOffset, bss);
    put(out, kPsxExeBssSizeOffset, bss_size);
    // Non-zero code: a BSS over any of it must be refused.
    for (size_t i = kPsxExeHeaderSize; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i | 1);
    return out;
  }
  // Stores the word low byte first, so 0x80010000 becomes 00 00 01 80, whatever the host's byte
  // order. It is static so that tests can also patch a word in an image already built. The caller
  // must keep offset + 4 within the buffer.
  static void put(std::vector<uint8_t>& out, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
};

// Message is passed through untouched, so whatever the caller left in it is still there when the
// parser starts.
PsxExeImage parse(const std::vector<uint8_t>& bytes, std::string& message) {
  return psxexe_parse(bytes.data(), bytes.size(), message);
}

struct ParseCase {
  const char* name;
  // A builder rather than ready bytes: the images of about 8 MiB exist only while their own case
  // runs.
  std::function<std::vector<uint8_t>()> make;
  bool valid;
  // Not only for failures: a valid image may still carry a warning here.
  std::string message;  // the whole message string after parsing
};

TEST(PsxExeParse, HeaderAndSizeCasesGiveTheirExactMessages) {
  // Turns a change to the default Exe into a builder. The change is captured by value because the
  // returned closure outlives this call's argument.
  const auto with = [](auto change) {
    return [change] {
      Exe exe;
      change(exe);
      return exe.bytes();
    };
  };
  const std::vector<ParseCase> cases = {
      {"smallest image: one instruction", with([](Exe&) {}), true, ""},
      {"one byte short of the smallest image", [] { return std::vector<uint8_t>(2051, 0); }, false,
       "Buffer too small: 2051 bytes (minimum 2052 bytes)"},
      {"empty buffer", [] { return std::vector<uint8_t>(); }, false, "Buffer too small: 0 bytes (minimum 2052 bytes)"},
      {"four bytes more than the header says",
       [] {
         auto b = Exe{}.bytes();
         // The header still says 4 bytes of code, so the total it describes stays 2052 while the
         // buffer grows to 2056.
         b.resize(b.size() + 4);
         return b;
       },
       false, "File size mismatch: header specifies 2052 bytes total (2048 + 4), got 2056"},
      {"wrong magic",
       [] {
         auto b = Exe{}.bytes();
         // Index 7 is the last character of the magic, so a comparison that stopped short of eight
         // bytes would accept this image.
         b[7] = 'F';
         return b;
       },
       false, "Invalid magic identifier. Expected 'PS-X EXE', got 'PS-X EXF'"},
      {"magic cut at its first zero byte",
       [] {
         auto b = Exe{}.bytes();
         // The zero replaces the '-', and the message quotes the magic as a string ending there:
         // 'PS'.
         b[2] = 0;
         return b;
       },
       false, "Invalid magic identifier. Expected 'PS-X EXE', got 'PS'"},
      {"load address just past the KUSEG window", with([](Exe& e) { e.load = e.entry = 0x00800000; }), false,
       "Invalid load address 0x00800000. Must be in main RAM: KUSEG 0x00000000-0x007FFFFF, KSEG0 "
       "0x80000000-0x807FFFFF or KSEG1 0xA0000000-0xA07FFFFF"},
      {"load address in no RAM segment", with([](Exe& e) { e.load = e.entry = 0x20010000; }), false,
       "Invalid load address 0x20010000. Must be in main RAM: KUSEG 0x00000000-0x007FFFFF, KSEG0 "
       "0x80000000-0x807FFFFF or KSEG1 0xA0000000-0xA07FFFFF"},
      {"KSEG1 image", with([](Exe& e) { e.load = e.entry = 0xA0010000; }), true, ""},
      {"KUSEG image", with([](Exe& e) { e.load = e.entry = 0x00010000; }), true, ""},
      {"code size 0",
       [] {
         auto b = Exe{}.bytes();
         // Patched after building. With Exe::size at 0 the buffer would be 2048 bytes and fail the
         // minimum-length rule instead. The buffer also disagrees with the patched header, so the
         // text shows that the code size is judged before the total length.
         Exe::put(b, kPsxExeCodeSizeOffset, 0);
         return b;
       },
       false, "Invalid file size: 0 bytes"},
      {"code size one byte over 8 MiB",
       [] {
         auto b = Exe{}.bytes();
         // 8 MiB is 0x800000 = 8388608 bytes, so this is the first refused size. As with size 0,
         // it is reported ahead of the length mismatch that the small buffer also has.
         Exe::put(b, kPsxExeCodeSizeOffset, 0x800001);
         return b;
       },
       false, "Suspicious file size: 8388609 bytes (> 8 MiB main-RAM window)"},
      {"image that just fits above 0x80010000", with([](Exe& e) { e.size = 0x7F0000; }), true, ""},
      {"image one byte past the end of RAM", with([](Exe& e) { e.size = 0x7F0001; }), false,
       "Load region overflows RAM: 0x80010000-0x80800001 (beyond 0x80800000)"},
      {"8 MiB image from the start of KSEG1", with([](Exe& e) {
         // The end of an image is exclusive: 0xA0000000 + 0x800000 = 0xA0800000 is allowed. In the
         // same way 0x80010000 + 0x7F0000 = 0x80800000 just fits in the case above, and one more
         // byte overflows.
         e.load = e.entry = 0xA0000000;
         e.size = 0x800000;
       }),
       true, ""},
      {"entry point outside main RAM", with([](Exe& e) { e.entry = 0x80900000; }), false,
       "Invalid entry point 0x80900000. Must be in main RAM (KUSEG, KSEG0 or KSEG1)"},
      {"entry point in KSEG1, image in KSEG0", with([](Exe& e) { e.entry = 0xA0010000; }), false,
       "Entry point 0xA0010000 (KSEG1) and load address 0x80010000 (KSEG0) are in different segments; an image "
       "has one link segment"},
      {"entry point in KUSEG, image in KSEG1", with([](Exe& e) {
         // Both addresses name physical 0x00010000, so the segment is the only thing that differs,
         // and that alone is enough to refuse the image.
         e.load = 0xA0010000;
         e.entry = 0x00010000;
       }),
       false,
       "Entry point 0x00010000 (KUSEG) and load address 0xA0010000 (KSEG1) are in different segments; an image "
       "has one link segment"},
      {"entry point just past the code", with([](Exe& e) { e.entry = 0x80010004; }), true,
       "Warning: Entry point 0x80010004 is outside loaded range [0x80010000, 0x80010004). This may indicate "
       "overlay-based loading."},
      {"entry point below the code", with([](Exe& e) { e.entry = 0x8000FFFC; }), true,
       "Warning: Entry point 0x8000FFFC is outside loaded range [0x80010000, 0x80010004). This may indicate "
       "overlay-based loading."},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    const PsxExeImage image = parse(c.make(), message);
    EXPECT_EQ(image.valid, c.valid);
    // Compared for accepted images too. An entry point outside the code leaves a warning with
    // valid still true, and the range is half-open: 0x80010004 is already outside a four-byte
    // image at 0x80010000.
    EXPECT_EQ(message, c.message);
  }
}

TEST(PsxExeParse, ValidImageKeepsHeaderAndPayload) {
  Exe exe;
  exe.size = 0x800;
  const auto bytes = exe.bytes();
  std::string message;
  const PsxExeImage image = parse(bytes, message);
  // Stops here on failure, because the comparisons below mean nothing for a refused image.
  ASSERT_TRUE(image.valid) << message;
  EXPECT_TRUE(std::equal(image.header.begin(), image.header.end(), bytes.begin()));
  EXPECT_EQ(image.payload, std::vector<uint8_t>(bytes.begin() + kPsxExeHeaderSize, bytes.end()));
  // Exe leaves the guard fields of the header zero, so there is no guard magic and the size must
  // come out as 0.
  EXPECT_EQ(image.guard_size, 0u);
}

TEST(PsxExeParse, FailingStepReplacesAnEarlierMessage) {
  std::string message = "left over from before";
  // 3000 zero bytes pass the length minimum, then fail on the magic, which is quoted as an empty
  // string because its first byte is zero. The code size is 0 as well, so this also shows that the
  // magic comes first. The old text must be gone, not extended.
  EXPECT_FALSE(parse(std::vector<uint8_t>(3000, 0), message).valid);
  EXPECT_EQ(message, "Invalid magic identifier. Expected 'PS-X EXE', got ''");
}

struct BssCase {
  const char* name;
  uint32_t bss, bss_size;
  // An offset into the payload, not an address: 0x800 stands for guest address 0x80010800. The
  // value 0x1000 equals the code size and leaves no zero bytes.
  size_t zero_from;  // payload bytes from here on are zero
  bool valid;
  std::string message;
};

TEST(PsxExeBss, BssRangeRules) {
  // Code [0x80010000, 0x80011000).
  const std::vector<BssCase> cases = {
      {"no BSS, whatever its address", 0x80000000, 0, 0x1000, true, ""},
      {"BSS right after the code", 0x80011000, 0x800, 0x1000, true, ""},
      {"BSS after the code, given in KUSEG form", 0x00011000, 0x800, 0x1000, true, ""},
      {"BSS inside the code over a zero tail", 0x80010800, 0x1000, 0x800, true, ""},
      {"zero tail checked to the payload end although the BSS ends earlier", 0x80010800, 0x10, 0x800, true, ""},
      {"BSS inside the code, one non-zero byte at the payload end", 0x80010800, 0x1000, 0x1000 - 1, false,
       "BSS section [0x80010800, 0x80011800) overlaps non-zero code/data [0x80010000, 0x80011000)"},
      {"short BSS inside the code, non-zero byte past its end", 0x80010800, 0x10, 0xFFF, false,
       "BSS section [0x80010800, 0x80010810) overlaps non-zero code/data [0x80010000, 0x80011000)"},
      {"BSS over the whole code", 0x80010000, 0x1000, 0x1000 - 4, false,
       "BSS section [0x80010000, 0x80011000) overlaps non-zero code/data [0x80010000, 0x80011000)"},
      {"BSS starting below the code", 0x8000F000, 0x800, 0, false,
       "BSS section [0x8000F000, 0x8000F800) begins before code [0x80010000, 0x80011000)"},
  };
  for (const BssCase& c : cases) {
    SCOPED_TRACE(c.name);
    Exe exe;
    exe.size = 0x1000;
    exe.bss = c.bss;
    exe.bss_size = c.bss_size;
    auto bytes = exe.bytes();
    // The builder makes each code byte odd and so non-zero; this clears the tail from zero_from
    // on. In the last case the whole payload is cleared, and the BSS is still refused because it
    // starts below the code.
    std::fill(bytes.begin() + kPsxExeHeaderSize + c.zero_from, bytes.end(), 0);
    std::string message;
    EXPECT_EQ(parse(bytes, message).valid, c.valid);
    // The KUSEG case must stay silent here: 0x00011000 is numerically below 0x80010000, so
    // comparing raw addresses would wrongly report a BSS that begins before the code.
    EXPECT_EQ(message, c.message);
  }
}

TEST(PsxExeBss, PayloadLengthMustMatchHeader) {
  Exe exe;
  exe.size = 8;
  std::string message;
  PsxExeImage image = parse(exe.bytes(), message);
  ASSERT_TRUE(image.valid);
  // Only the payload shrinks; the header still says 8. The image has no BSS, yet the length is
  // checked all the same.
  image.payload.resize(4);
  EXPECT_FALSE(psxexe_check_bss(image, message));
  EXPECT_EQ(message, "Code data size mismatch: header specifies 8 bytes, got 4");
  // The header is checked first.
  image.header[0] = 'X';
  EXPECT_FALSE(psxexe_check_bss(image, message));
  // The payload is still too short, so two rules are broken at once and the prefix shows which one
  // is reported. Searching with rfind from position 0 matches only at the start of the text.
  EXPECT_EQ(message.rfind("Invalid magic identifier.", 0), 0u) << message;
}

// Builds a valid image and adds a guard record to its header. Exactly eight bytes of magic are
// copied, so the argument must have at least eight. A negative guard is stored as its 32-bit
// pattern: -4 becomes 0xFFFFFFFC.
std::vector<uint8_t> with_guard(uint32_t code_size, int32_t guard, const char* magic = "PSXRGRD1") {
  Exe exe;
  exe.size = code_size;
  auto bytes = exe.bytes();
  std::memcpy(bytes.data() + kPsxExeGuardMagicOffset, magic, 8);
  Exe::put(bytes, kPsxExeGuardSizeOffset, static_cast<uint32_t>(guard));
  return bytes;
}

TEST(PsxExeGuard, GuardSizeFromParseAndFromCheck) {
  struct GuardCase {
    uint32_t code_size;
    int32_t guard;
    const char* magic;
    uint32_t expected;
  };
  // A guard counts only if the code has at least four bytes more than it: 0x100 fits in 0x104 but
  // not in 0x103. 4096 is still accepted, while 4100 is not, although 0x2000 bytes of code would
  // have room.
  const std::vector<GuardCase> cases = {
      {0x104, 0x100, "PSXRGRD1", 0x100}, {0x103, 0x100, "PSXRGRD1", 0}, {0x104, 0x101, "PSXRGRD1", 0},
      {0x1004, 4096, "PSXRGRD1", 4096},  {0x2000, 4100, "PSXRGRD1", 0}, {0x104, -4, "PSXRGRD1", 0},
      {0x104, 0, "PSXRGRD1", 0},         {0x104, 0x100, "PSXRGRD2", 0}, {0x8, 4, "PSXRGRD1", 4},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "code size 0x" << std::hex << c.code_size << " guard " << std::dec << c.guard
                                    << " magic " << c.magic);
    const auto bytes = with_guard(c.code_size, c.guard, c.magic);
    std::string message;
    const PsxExeImage image = parse(bytes, message);
    // A rejected guard record does not make the image invalid; it only yields a guard size of 0.
    ASSERT_TRUE(image.valid) << message;
    EXPECT_EQ(image.guard_size, c.expected);
    // The direct check must agree with the size that parsing stored in the image.
    EXPECT_EQ(guard_record_check(image.header, c.code_size), c.expected);
  }
}

struct TextSizeCase {
  uint32_t text_size;
  uint32_t entry;
  bool ok;
  std::string message;
  // The size expected in both the header word and the payload, which must shrink together. It
  // differs from 0x1234 only when the image is truncated.
  uint32_t code_size_after;
};

TEST(PsxExeTextSize, ConfiguredTextSizeAgainstTheImage) {
  // Code size 0x1234 at 0x80010000.
  const std::vector<TextSizeCase> cases = {
      {0x2000, 0x80010000, true, "", 0x1234},
      {0x1234, 0x80010000, true, "", 0x1234},
      {0x1000, 0x80010FFC, true, "", 0x1000},
      {0x3000, 0x80010000, false,
       "game.text_size 0x3000 exceeds PS-X EXE size 0x1234 and is not its canonical page-rounded reservation", 0x1234},
      {0x1100, 0x80010000, false, "truncated game.text_size 0x1100 must be 4 KiB page-aligned", 0x1234},
      {0, 0x80010000, false, "game.text_size must be nonzero", 0x1234},
      {0x1002, 0x80010000, false, "game.text_size 0x1002 is not instruction-aligned", 0x1234},
      {0x7F0004, 0x80010000, false, "game.text_size 0x7F0004 extends past PS1 RAM", 0x1234},
      {0xFFFFFFFC, 0x80010000, false, "game.text_size 0xFFFFFFFC extends past PS1 RAM", 0x1234},
      {0x1000, 0x80011000, false, "game.text_size 0x1000 excludes entry_pc 0x80011000", 0x1234},
      {0x2000, 0x80011234, false, "game.text_size 0x2000 excludes entry_pc 0x80011234", 0x1234},
  };
  for (const TextSizeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "text size 0x" << std::hex << c.text_size << " entry 0x" << c.entry);
    Exe exe;
    exe.size = 0x1234;
    exe.entry = c.entry;
    auto bytes = with_guard(0x1234, 0x100);
    Exe::put(bytes, kPsxExeEntryOffset, c.entry);
    std::string message;
    PsxExeImage image = parse(bytes, message);
    ASSERT_TRUE(image.valid);
    ASSERT_EQ(image.guard_size, 0x100u);
    // Parsing the case with entry 0x80011234 leaves the warning about an entry outside the loaded
    // range; without this it could be mistaken for output of the text-size check.
    message.clear();
    EXPECT_EQ(psxexe_check_text_size(image, c.text_size, message), c.ok);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(psxexe_header_word(image.header, kPsxExeCodeSizeOffset), c.code_size_after);
    EXPECT_EQ(image.payload.size(), c.code_size_after);
    // Truncation drops the guard. 0x1000 bytes would still have room for a guard of 0x100, so the
    // size rule alone does not explain the 0.
    EXPECT_EQ(image.guard_size, c.code_size_after == 0x1234 ? 0x100u : 0u);
    if (c.code_size_after != 0x1234) {
      // Truncation must keep the front of the payload and cut the end.
      EXPECT_TRUE(std::equal(image.payload.begin(), image.payload.end(), bytes.begin() + kPsxExeHeaderSize));
    }
  }
}

TEST(PsxExeTextSize, TruncationNeedsThePayloadTheHeaderDescribes) {
  Exe exe;
  exe.size = 0x1234;
  std::string message;
  PsxExeImage image = parse(exe.bytes(), message);
  ASSERT_TRUE(image.valid);
  // The requested 0x1000 would fit in the shortened payload, but 0x1200 (4608) no longer matches
  // the header's 0x1234 (4660). The refusal must also leave the payload as it was.
  image.payload.resize(0x1200);
  EXPECT_FALSE(psxexe_check_text_size(image, 0x1000, message));
  EXPECT_EQ(message, "cannot apply analysis bound: EXE payload is 4608 bytes, header is 4660");
  EXPECT_EQ(image.payload.size(), 0x1200u);
}

TEST(PsxExeLoadFile, ReadingErrors) {
  qrtest::TempDir dir;
  std::string message;

  const std::string missing = (dir / "missing.exe").string();
  EXPECT_FALSE(psxexe_load_file(missing, message).valid);
  EXPECT_EQ(message, "Failed to open file: " + missing);

  // A directory can be opened for reading on some systems, so it needs its own refusal, with the
  // same text as a missing file.
  EXPECT_FALSE(psxexe_load_file(dir.path().string(), message).valid);
  EXPECT_EQ(message, "Failed to open file: " + dir.path().string());

  // A FIFO with no writer must be refused, not wait for one.
  const std::string fifo = (dir / "fifo.exe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(psxexe_load_file(fifo, message).valid);
  EXPECT_EQ(message, "Failed to open file: " + fifo);

  const auto small = dir / "small.exe";
  const std::vector<uint8_t> bytes(2051, 0);
  qrtest::write_file(small, bytes.data(), bytes.size());
  EXPECT_FALSE(psxexe_load_file(small.string(), message).valid);
  // The wording says "File", not "Buffer": the size rule is applied by the loader before the
  // parser's own minimum.
  EXPECT_EQ(message, "File too small: 2051 bytes (minimum 2052 bytes)");

  const auto good = dir / "good.exe";
  const auto exe = Exe{}.bytes();
  qrtest::write_file(good, exe.data(), exe.size());
  message.clear();
  const PsxExeImage image = psxexe_load_file(good.string(), message);
  EXPECT_TRUE(image.valid);
  EXPECT_EQ(message, "");
  EXPECT_EQ(image.payload.size(), 4u);
}

TEST(PsxExeLoadFile, ShortReadIsAReadFailure) {
  // sysfs files report a size of one page but hold a few bytes: the read ends
  // early, which must not pass as a whole file.
  const char* candidates[] = {"/sys/devices/system/cpu/online", "/sys/kernel/uevent_seqnum", "/sys/power/state"};
  for (const char* path : candidates) {
    std::error_code ec;
    // On an error file_size returns the largest value, which passes the size comparison, so ec has
    // to be tested as well. A path whose reported size is below 2052 would end in the size refusal
    // instead of reaching the read.
    if (std::filesystem::file_size(path, ec) < 2052 || ec) continue;
    std::string message;
    EXPECT_FALSE(psxexe_load_file(path, message).valid);
    EXPECT_EQ(message, "Failed to read file");
    return;
  }
  GTEST_SKIP() << "no sysfs file with a short read on this machine";
}

TEST(PsxExeLoadFile, OversizedFileIsJudgedByItsHeader) {
  qrtest::TempDir dir;
  auto bytes = Exe{}.bytes();
  // The total is 2048 + 0x900000 = 9439232 bytes, more than main RAM can hold. The refusal still
  // has to be the ordinary mismatch with the header, not a separate limit on file size.
  bytes.resize(kPsxExeHeaderSize + 0x900000);
  const auto path = dir / "big.exe";
  qrtest::write_file(path, bytes.data(), bytes.size());
  std::string message;
  EXPECT_FALSE(psxexe_load_file(path.string(), message).valid);
  EXPECT_EQ(message, "File size mismatch: header specifies 2052 bytes total (2048 + 4), got 9439232");

  // Now the magic and the length are both wrong, and the magic must be reported.
  bytes[0] = 'Q';
  qrtest::write_file(path, bytes.data(), bytes.size());
  EXPECT_FALSE(psxexe_load_file(path.string(), message).valid);
  EXPECT_EQ(message, "Invalid magic identifier. Expected 'PS-X EXE', got 'QS-X EXE'");
}

TEST(PsxExeGuestPrograms, ChecksumProgramIsAccepted) {
  std::string message;
  const PsxExeImage image = psxexe_load_file(qrtest::guest_program("checksum.exe").string(), message);
  ASSERT_TRUE(image.valid) << message;
  EXPECT_EQ(message, "");
  EXPECT_EQ(psxexe_header_word(image.header, kPsxExeLoadAddressOffset), 0x80010000u);
  EXPECT_EQ(psxexe_header_word(image.header, kPsxExeEntryOffset), 0x80010000u);
  EXPECT_EQ(psxexe_header_word(image.header, kPsxExeStackOffset), 0x801FFFF0u);
  EXPECT_EQ(image.payload.size() % 2048, 0u);
  // The BSS holds the program's 4 KiB buffer and lies outside the result words.
  const uint32_t bss = psxexe_header_word(image.header, kPsxExeBssAddressOffset);
  const uint32_t bss_size = psxexe_header_word(image.header, kPsxExeBssSizeOffset);
  EXPECT_GE(bss_size, CHECKSUM_BUFFER_SIZE);
  // Widened to 64 bits so that a bad address and size cannot wrap around and pass.
  EXPECT_LE(uint64_t{bss} + bss_size, CHECKSUM_RESULT_ADDR);
}

TEST(PsxExeGuestPrograms, OddProgramIsRefusedForItsBss) {
  const auto path = qrtest::guest_program("odd.exe");
  const auto bytes = qrtest::read_file(path);
  ASSERT_GT(bytes.size(), kPsxExeHeaderSize);
  // The code's end comes from the file's real length, so the expected text follows the built
  // program. The assertion above keeps the unsigned subtraction from wrapping.
  const uint32_t end = ODD_LOAD_ADDR + static_cast<uint32_t>(bytes.size() - kPsxExeHeaderSize);
  std::string message;
  EXPECT_FALSE(psxexe_load_file(path.string(), message).valid);
  EXPECT_EQ(message, fmt::format("BSS section [0x{:08X}, 0x{:08X}) overlaps non-zero code/data [0x{:08X}, 0x{:08X})",
                                 ODD_BSS_ADDR, ODD_BSS_ADDR + ODD_BSS_SIZE, ODD_LOAD_ADDR, end));
}

TEST(ChecksumProgram, ExpectedValueMatchesTheAlgorithm) {
  // Static storage keeps the buffer off the stack and starts it as all zero bytes.
  alignas(4) static uint8_t buffer[CHECKSUM_BUFFER_SIZE];
  EXPECT_EQ(checksum_run(buffer), CHECKSUM_EXPECTED);
}

}  // namespace
