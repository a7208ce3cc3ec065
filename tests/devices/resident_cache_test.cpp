/*
 * Checks the event ring, the status list, pack pruning and the guest memory hash, mostly by
 * comparing JSON dumps or a scratch folder with exact expected results. The event ring, the frame
 * counter and the status list outlive a single test, so the tests that use them clear them at the
 * start and again at the end. Both JSON dumps follow one contract: they return 1 when the text and
 * its terminator fit, else 0 with the buffer untouched. The pruning test depends on file write
 * times, which it sets itself.
 */
#include "devices/resident_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "core/bus.h"
#include "core/cycles.h"
#include "core/checksum.h"
#include "core/hooks/diagnostics.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// The defaults select every frame and a count above the ring's 8192 entries, so a plain call dumps
// all that is held. Returning through c_str() cuts the 4 MiB buffer at the terminator, which lets
// callers compare whole strings.
std::string events(uint64_t first = 0, uint64_t last = ~uint64_t(0), uint32_t max = 100000) {
  std::string buf(4 << 20, '\0');
  EXPECT_EQ(resident_events_json(buf.data(), buf.size(), first, last, max), 1);
  return buf.c_str();
}

TEST(ResidentCache, JsonEscape) {
  const struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\x01\n\x1f", "\"\\u0001\\u000a\\u001f\""},
      {"\x7f\xc3\xa9", "\"\x7f\xc3\xa9\""},
  };
  for (const auto& r : rows) {
    // The leading "x" must survive: json_escape appends to the string and does not replace it.
    std::string s = "x";
    json_escape(&s, r.in);
    EXPECT_EQ(s, std::string("x") + r.out);
  }
}

TEST(ResidentCache, EventRingAndItsDump) {
  resident_events_reset();
  EXPECT_EQ(events(), "{\"total\":0,\"capacity\":8192,\"entries\":[]}");
  g_frame_counter = 7;
  EXPECT_EQ(resident_event_record("read", 2, 100, 2048, 5), 1);
  g_frame_counter = 9;
  // A null or empty operation is stored as "?". The last argument is reduced to a flag, so 5 above
  // gives 1 and 0 gives 0, both as the return value and as "served". An event that was not served
  // still takes a sequence number.
  EXPECT_EQ(resident_event_record(nullptr, -1, 101, 16, 0), 0);
  EXPECT_EQ(resident_event_record("", 0, 0, 0, 0), 0);
  const std::string all = events();
  // The cycle field is the guest clock, whatever it reads here.
  const std::string c = std::to_string(cycle_now());
  EXPECT_EQ(all, "{\"total\":3,\"capacity\":8192,\"entries\":[{\"seq\":0,\"frame\":7,\"cycle\":" + c +
                     ",\"op\":\"read\",\"file\":2,\"lba\":100,\"bytes\":2048,\"served\":1},{\"seq\":1,\"frame\":9,"
                     "\"cycle\":" +
                     c +
                     ",\"op\":\"?\",\"file\":-1,\"lba\":101,\"bytes\":16,\"served\":0},{\"seq\":2,\"frame\":9,"
                     "\"cycle\":" +
                     c + ",\"op\":\"?\",\"file\":0,\"lba\":0,\"bytes\":0,\"served\":0}]}");
  // Frame window and count limit keep the newest, listed oldest first.
  EXPECT_NE(events(7, 7).find("\"entries\":[{\"seq\":0,"), std::string::npos);
  // Both ends of the frame window are inclusive: 7 to 7 keeps the event of frame 7 and drops those
  // of frame 9.
  EXPECT_EQ(events(7, 7).find("\"seq\":1"), std::string::npos);
  const std::string two = events(0, ~uint64_t(0), 2);
  EXPECT_NE(two.find("\"entries\":[{\"seq\":1,"), std::string::npos);
  EXPECT_EQ(two.find("\"seq\":0"), std::string::npos);
  // Too small a buffer: 0, and nothing written.
  char small[16];
  std::memset(small, 'z', sizeof small);
  EXPECT_EQ(resident_events_json(small, sizeof small, 0, ~uint64_t(0), 10), 0);
  EXPECT_EQ(small[0], 'z');
  const std::string exact = events();
  // One byte more than the text leaves room for the terminator. That size must succeed, and one
  // byte less must fail.
  std::string fit(exact.size() + 1, 'z');
  EXPECT_EQ(resident_events_json(fit.data(), fit.size(), 0, ~uint64_t(0), 100000), 1);
  EXPECT_EQ(resident_events_json(fit.data(), fit.size() - 1, 0, ~uint64_t(0), 100000), 0);

  // Past the capacity the oldest events are overwritten.
  resident_events_reset();
  // This records 8193 events, numbered 0 to 8192. The last one overwrites number 0, so the dump
  // starts at 1 while the total still counts them all.
  for (uint32_t i = 0; i < kResidentEventCapacity + 1; ++i) resident_event_record("r", 0, i, 0, 1);
  const std::string wrapped = events();
  EXPECT_EQ(wrapped.rfind("{\"total\":8193,\"capacity\":8192,\"entries\":[{\"seq\":1,", 0), 0u);
  EXPECT_NE(wrapped.find("\"seq\":8192,"), std::string::npos);
  resident_events_reset();
  g_frame_counter = 0;
}

TEST(ResidentCache, StatusDump) {
  auto& list = resident_status_list();
  list.clear();
  char buf[1024];
  ASSERT_EQ(resident_status_json(buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "[]");
  auto a = std::make_unique<ResidentStatus>();
  a->title = "GAME";
  a->format = "boot";
  a->state = "prepared (memory only: cannot write /x/\"y\")";
  // 12.25 is exact in binary, so printing one decimal meets a tie, which rounds to the even digit:
  // 12.2.
  a->ms = 12.25;
  a->pack = std::make_unique<ResidentPack>();
  a->pack->files.resize(2);
  a->pack->modified = 1;
  a->pack->blobs.resize(1);
  a->pack->data.resize(4096);
  list.push_back(std::move(a));
  // This entry has no pack, so its file, blob and byte counts must be dumped as zero.
  auto b = std::make_unique<ResidentStatus>();
  b->title = "GAME";
  b->format = "fonts";
  b->state = "failed";
  b->error = "FONT.BIN: not found on the disc";
  list.push_back(std::move(b));
  ASSERT_EQ(resident_status_json(buf, sizeof buf), 1);
  EXPECT_STREQ(buf,
               "[{\"title\":\"GAME\",\"format\":\"boot\",\"state\":\"prepared (memory only: cannot write "
               "/x/\\\"y\\\")\",\"error\":\"\",\"path\":\"\",\"files\":2,\"modified\":1,\"derived\":0,\"blobs\":1,"
               "\"bytes\":4096,\"ms\":12.2},{\"title\":\"GAME\",\"format\":\"fonts\",\"state\":\"failed\",\"error\":"
               "\"FONT.BIN: not found on the disc\",\"path\":\"\",\"files\":0,\"modified\":0,\"derived\":0,"
               "\"blobs\":0,\"bytes\":0,\"ms\":0.0}]");
  const size_t need = std::strlen(buf) + 1;
  std::memset(buf, 'z', sizeof buf);
  EXPECT_EQ(resident_status_json(buf, need - 1), 0);
  EXPECT_EQ(buf[0], 'z');
  list.clear();
}

TEST(ResidentCache, PruningRemovesOnlyTheOldestOwnPacks) {
  qrtest::TempDir dir;
  const std::string hex = "0123456789abcdef0123456789abcdef";
  // 31 digits of the hash plus one more give a valid 32-digit name that differs from the current
  // pack's, which ends in "f". The index must stay a single digit.
  auto pack_name = [&](int i) { return "boot-" + hex.substr(0, 31) + char('0' + i) + ".pack"; };
  auto write = [&](const fs::path& p, const std::string& text, int age_minutes) {
    qrtest::write_text(p, text);
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(age_minutes));
  };
  const fs::path current = dir / ("boot-" + hex + ".pack");
  write(current, "PSXRES01 current", 100);  // older than all: still never removed
  for (int i = 0; i < 5; ++i) write(dir / pack_name(i), "PSXRES01 own", 10 + i);
  // Look-alikes that are not packs this cache wrote.
  write(dir / ("boot-x-" + hex.substr(0, 30) + ".pack"), "PSXRES01", 90);   // another format's pack
  // The look-alikes are dated 90 minutes back, older than the five own packs, so one wrongly taken
  // for a pack would be the first to go.
  write(dir / ("boot-" + hex.substr(0, 31) + "A.pack"), "PSXRES01", 90);    // upper-case digit
  write(dir / ("boot-" + hex.substr(0, 31) + "z.pack"), "PSXRES01", 90);    // not hex
  write(dir / "boot-old.pack", "PSXRES01", 90);                             // the prefix rule's match
  write(dir / ("boot-" + hex.substr(0, 31) + "9.pack"), "user notes", 90);  // not a pack file
  write(dir / "notes.txt", "x", 90);
  // The folder keeps its fresh write time. If it were counted as a pack, it would use up a place
  // and push out pack 2.
  fs::create_directory(dir / ("boot-" + hex.substr(0, 31) + "7.pack"));
  write(dir / "target", "PSXRES01 kept", 90);
  // The link has a valid name and leads to a file with the right first bytes, so only a check for
  // links keeps it out.
  fs::create_symlink(dir / "target", dir / ("boot-" + hex.substr(0, 31) + "8.pack"));

  resident_prune_packs(current, "boot", 0);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // Of the five own packs (ages 10..14 minutes), the three newest stay.
  EXPECT_TRUE(fs::exists(current));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fs::exists(dir / pack_name(i))) << i;
  for (int i = 3; i < 5; ++i) EXPECT_FALSE(fs::exists(dir / pack_name(i))) << i;
  // The current pack, five own packs, six look-alike files, the folder, the link target and the
  // link make 15 entries. A keep count of 0 kept three own packs besides the current one, so two
  // are gone.
  EXPECT_EQ(left.size(), 15u - 2u);
  EXPECT_TRUE(fs::exists(dir / "target"));
  EXPECT_TRUE(fs::is_symlink(dir / ("boot-" + hex.substr(0, 31) + "8.pack")));

  // An explicit keep count.
  resident_prune_packs(current, "boot", 1);
  EXPECT_TRUE(fs::exists(dir / pack_name(0)));
  EXPECT_FALSE(fs::exists(dir / pack_name(1)));
}

TEST(ResidentCache, GuestRangesHashThroughTheBus) {
  uint8_t* ram = bus_ram_base();
  ASSERT_NE(ram, nullptr);
  for (int i = 0; i < 0x300; ++i) ram[0x1000 + i] = uint8_t(i * 13);
  uint8_t digest[32];
  sha256(ram + 0x1000, 0x300, digest);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  const std::string want = hex;
  // Two ranges and an empty pair, read through the cached segment.
  const uint32_t pairs[] = {0x80001000, 0x80001100, 0x80001200, 0x80001200, 0x80001100, 0x80001300};
  // Each pair is a start and an exclusive end, and the count is in pairs. The lengths 0x100, 0 and
  // 0x200 add up to the 0x300 bytes hashed above.
  EXPECT_EQ(resident_hash_guest_ranges(pairs, 3, want.c_str()), 1);
  EXPECT_EQ(resident_hash_guest_ranges(pairs, 3, (want + "0").c_str()), 0);
  std::string upper = want;
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  // A digest without letters has no upper-case form, and the check would then wrongly expect a
  // match to fail.
  if (upper != want) {
    EXPECT_EQ(resident_hash_guest_ranges(pairs, 3, upper.c_str()), 0);
  }
  // The second range ends below its start, which refuses the whole request.
  const uint32_t backwards[] = {0x80001000, 0x80001100, 0x80001100, 0x80001000};
  EXPECT_EQ(resident_hash_guest_ranges(backwards, 2, want.c_str()), 0);
  EXPECT_EQ(resident_hash_guest_ranges(nullptr, 1, want.c_str()), 0);
  EXPECT_EQ(resident_hash_guest_ranges(pairs, 0, want.c_str()), 0);
  EXPECT_EQ(resident_hash_guest_ranges(pairs, 1, nullptr), 0);
}

}  // namespace
