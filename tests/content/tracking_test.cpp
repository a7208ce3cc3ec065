// Upload tracking: pieces at the VRAM edge, overwrites cutting pieces, the
// hooks that drop all tracking, the known-upload list and the HDT1 / PHDR blobs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "content/texpack/tracking.h"
#include "state/savestate_links.h"
#include "texpack_fixture.h"

namespace {

using texpacktest::SessionTest;

// at() throws if the upload is gone, which fails the test instead of reading past the end.
std::vector<UploadPiece> pieces_of(const TextureUploadTracking& t, size_t i) {
  return t.uploads.at(i).pieces;
}

// Texel i is seed + 7 * i + 1 modulo 65536. As 7 is odd, no value repeats within 65536 texels, so
// a displaced texel changes the data.
std::vector<uint16_t> pattern(int w, int h, uint16_t seed) {
  std::vector<uint16_t> v(size_t(w) * h);
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint16_t(seed + i * 7 + 1);
  return v;
}

TEST(UploadTracking, AnUploadAcrossBothEdgesGivesFourPiecesWithTheirSourceOffsets) {
  TextureUploadTracking t;
  const std::vector<uint16_t> px(100 * 20, 1);
  ASSERT_EQ(texpack_tracking_add_upload(&t, 1000, 500, 100, 20, px.data(), px.size(), nullptr), 1);
  // A piece is x, y, width, height and its offset in the source. From x = 1000, 24 columns fit
  // before 1024 and 76 wrap to 0; from y = 500, 12 rows fit before 512 and 8 wrap. The wrapped
  // parts therefore start at source column 24 and row 12.
  const std::vector<UploadPiece> want = {
      {1000, 500, 24, 12, 0, 0}, {0, 500, 76, 12, 24, 0}, {1000, 0, 24, 8, 0, 12}, {0, 0, 76, 8, 24, 12}};
  EXPECT_EQ(pieces_of(t, 0), want);
}

TEST(UploadTracking, AWriteInsideAPieceLeavesTopBottomLeftRightKeepingEachTexelsPlace) {
  TextureUploadTracking t;
  const std::vector<uint16_t> px(64 * 64, 1);
  ASSERT_EQ(texpack_tracking_add_upload(&t, 100, 100, 64, 64, px.data(), px.size(), nullptr), 1);
  texpack_tracking_mark(&t, 120, 130, 10, 10);
  // Top and bottom keep the full width, while left and right cover only the ten rows of the hole.
  // The areas 1920 + 1536 + 200 + 340 make 3996, which is 4096 less the 100 texels written, so
  // nothing is lost or held twice.
  const std::vector<UploadPiece> want = {{100, 100, 64, 30, 0, 0},
                                         {100, 140, 64, 24, 0, 40},
                                         {100, 130, 20, 10, 0, 30},
                                         {130, 130, 34, 10, 30, 30}};
  EXPECT_EQ(pieces_of(t, 0), want);
}

TEST(UploadTracking, OverwritingAWholeUploadRemovesItAndItsIdIsNeverReused) {
  TextureUploadTracking t;
  const std::vector<uint16_t> px(16 * 16, 1);
  texpack_tracking_add_upload(&t, 0, 0, 16, 16, px.data(), px.size(), nullptr);
  texpack_tracking_add_upload(&t, 64, 0, 16, 16, px.data(), px.size(), nullptr);
  texpack_tracking_mark(&t, 0, 0, 16, 16);
  ASSERT_EQ(t.uploads.size(), 1u);
  // Ids start at 1, so the survivor is the second upload. The next one gets 3 even though 1 is no
  // longer in use.
  EXPECT_EQ(t.uploads[0].id, 2u);
  EXPECT_EQ(texpack_tracking_find(t, 1), nullptr);
  texpack_tracking_add_upload(&t, 0, 0, 16, 16, px.data(), px.size(), nullptr);
  EXPECT_EQ(t.uploads.back().id, 3u);
  // A write far from every upload leaves them all alone.
  texpack_tracking_mark(&t, 500, 400, 8, 8);
  EXPECT_EQ(t.uploads.size(), 2u);
}

TEST(UploadTracking, TheCrcIsTheCrc32OfTheTexelsAsLittleEndianBytes) {
  TextureUploadTracking t;
  // Low byte first, 0x3231 is "1" then "2"; hashing the high byte first would give the CRC of
  // "2143".
  const uint16_t px[2] = {0x3231, 0x3433};  // "1234"
  uint32_t crc = 0;
  ASSERT_EQ(texpack_tracking_add_upload(&t, 0, 0, 2, 1, px, 2, &crc), 1);
  EXPECT_EQ(crc, 0x9BE3E0A3u);
}

// Runs the hooks against an open session whose pack has a file for each of two patterns, named by
// the pattern's CRC. An upload with other texels is still tracked, but the pack does not know it.
class TrackingHooks : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // A pack that knows the CRCs of the two patterns used below.
    pattern_a_ = pattern(16, 16, 3);
    pattern_b_ = pattern(1024, 300, 9);
    const std::filesystem::path root = dir_ / "a";
    std::filesystem::create_directories(root);
    texpacktest::write_png(root / texpacktest::key_name(vram_crc32(pattern_a_.data(), pattern_a_.size()), 0), 4, 4,
                           0xFF0000FF);
    texpacktest::write_png(root / texpacktest::key_name(vram_crc32(pattern_b_.data(), pattern_b_.size()), 0), 4, 4,
                           0x00FF00FF);
    qrtest::write_text(root / "Hashes.ini", "");
    char error[256];
    ASSERT_EQ(texpack_session_open(root.c_str(), 1, 0, error, sizeof error), 1) << error;
  }
  std::vector<uint16_t> pattern_a_, pattern_b_;
};

TEST_F(TrackingHooks, WritesThatCannotBeTrackedExactlyDropAllTracking) {
  struct Case {
    const char* what;
    void (*report)();
    size_t uploads_left;
  };
  // No reported rectangle reaches row 100, where the upload lies, except the full-VRAM one. Losing
  // the upload thus means that everything was dropped, not that it was cut. Width 0 differs by
  // hook: a drawn write ignores it, while a copy treats it as out of range and drops all.
  const Case cases[] = {
      {"a write of width 0 does nothing", [] { texpack_track_drawn(0, 0, 0, 16); }, 1},
      {"a write of width 2000 drops all", [] { texpack_track_drawn(0, 0, 2000, 16); }, 0},
      {"a copy outside 1..1024 drops all", [] { texpack_track_copy_begin(0, 0, 600, 0, 0, 4); }, 0},
      {"a full-VRAM upload drops all", [] { texpack_track_upload(0, 0, 1024, 512, nullptr); }, 0},
      {"an upload outside 1..1024 x 1..512 is ignored", [] { texpack_track_upload(0, 0, 1025, 1, nullptr); }, 1},
  };
  for (const Case& c : cases) {
    upload(200, 100, 16, 16, pattern_a_);
    ASSERT_EQ(tracking()->uploads.size(), 1u);
    c.report();
    EXPECT_EQ(tracking()->uploads.size(), c.uploads_left) << c.what;
    // Each case must begin with nothing tracked, or the count of 1 after the next upload would not
    // hold.
    texpack_tracking_reset();
  }
}

TEST_F(TrackingHooks, ACopyRemovesTheDestinationsPiecesButCreatesNoneThere) {
  upload(200, 100, 16, 16, pattern_a_);
  // Source columns 200 to 215 and destination columns 208 to 223 overlap, so the copy overwrites
  // the right half of the upload. Its left 8 columns stay, and the copied texels get no piece of
  // their own.
  texpack_track_copy_begin(200, 100, 208, 100, 16, 16);
  texpack_track_copy_end();
  ASSERT_EQ(tracking()->uploads.size(), 1u);
  const std::vector<UploadPiece> want = {{200, 100, 8, 16, 0, 0}};
  EXPECT_EQ(tracking()->uploads[0].pieces, want);
}

TEST_F(TrackingHooks, KnownUploadsKeepAtMost256EntriesAndHalfAMegapixel) {
  TexturePackSession* s = texpack_current_session();
  // Sixty squares a row reach column 960, so none wraps or overlaps another. The 257th pushes out
  // the first, at (0, 0), which leaves (16, 0) in front.
  for (int i = 0; i < 257; ++i) upload((i % 60) * 16, (i / 60) * 16, 16, 16, pattern_a_);
  ASSERT_EQ(s->known_uploads.size(), 256u);
  EXPECT_EQ(s->known_uploads.front(), (VramRect16{16, 0, 16, 16})) << "the oldest went";
  // The same rectangle again keeps the earlier entry's place.
  upload(32, 0, 16, 16, pattern_a_);
  EXPECT_EQ(s->known_uploads.size(), 256u);
  // Had the repeated rectangle moved to the end, (48, 0) would be here.
  EXPECT_EQ(s->known_uploads[1], (VramRect16{32, 0, 16, 16}));
  s->known_uploads.clear();
  // Each is 1024 * 300 = 307,200 pixels: one fits into half a megapixel, two do not, so the
  // earlier one goes.
  upload(0, 0, 1024, 300, pattern_b_);
  upload(0, 200, 1024, 300, pattern_b_);
  ASSERT_EQ(s->known_uploads.size(), 1u) << "614,400 pixels do not fit";
  EXPECT_EQ(s->known_uploads[0], (VramRect16{0, 200, 1024, 300}));
}

TEST_F(TrackingHooks, AWholesaleVramReplaceRebuildsTheUploadsThePackKnows) {
  upload(200, 100, 16, 16, pattern_a_);
  upload(400, 100, 16, 16, pattern(16, 16, 77));  // unknown to the pack
  ASSERT_EQ(tracking()->uploads.size(), 2u);
  // The old tracking is not simply kept: an upload returns only if its rectangle in VRAM still has
  // a CRC the pack knows.
  texpack_vram_restored();
  ASSERT_EQ(tracking()->uploads.size(), 1u);
  EXPECT_EQ(tracking()->uploads[0].pieces[0], (UploadPiece{200, 100, 16, 16, 0, 0}));
  // Texels that changed meanwhile are no longer that upload.
  vram_[100 * 1024 + 200] ^= 1;
  texpack_vram_restored();
  EXPECT_TRUE(tracking()->uploads.empty());
}

// ---- HDT1 ----

TextureUploadTracking sample_tracking() {
  TextureUploadTracking t;
  const std::vector<uint16_t> px(100 * 20, 5);
  texpack_tracking_add_upload(&t, 1000, 500, 100, 20, px.data(), px.size(), nullptr);
  texpack_tracking_add_upload(&t, 10, 100, 16, 16, px.data(), 256, nullptr);
  // The first upload wraps into four pieces, and this write cuts the second into four more. The
  // sample thus holds ids 1 and 2, with 3 as the next id.
  texpack_tracking_mark(&t, 12, 104, 4, 4);
  return t;
}

// The writer allocates the blob and the caller releases it with free, so it is copied into a
// vector first. If writing fails, blob stays null and the result is empty.
std::vector<uint8_t> blob_of(const TextureUploadTracking& t) {
  uint8_t* blob = nullptr;
  size_t size = 0;
  EXPECT_EQ(hdt1_write(&t, &blob, &size), 1);
  std::vector<uint8_t> v(blob, blob + size);
  std::free(blob);
  return v;
}

TEST(Hdt1, WriteThenReadGivesBackTheUploadsPiecesAndNextId) {
  const TextureUploadTracking t = sample_tracking();
  const std::vector<uint8_t> blob = blob_of(t);
  TextureUploadTracking back;
  ASSERT_EQ(texpack_tracking_restore(&back, blob.data(), blob.size()), 1);
  EXPECT_EQ(back.next_id, t.next_id);
  ASSERT_EQ(back.uploads.size(), t.uploads.size());
  for (size_t i = 0; i < t.uploads.size(); ++i) {
    EXPECT_EQ(back.uploads[i].id, t.uploads[i].id);
    EXPECT_EQ(back.uploads[i].crc, t.uploads[i].crc);
    EXPECT_EQ(back.uploads[i].pieces, t.uploads[i].pieces);
  }
  // The restored tracking is indexed: a write cuts it as before.
  texpack_tracking_mark(&back, 10, 100, 16, 16);
  // The write covers the second upload exactly; the first lies in other rows and stays.
  EXPECT_EQ(back.uploads.size(), 1u);
}

TEST(Hdt1, BadBlobsAreRefused) {
  const std::vector<uint8_t> good = blob_of(sample_tracking());
  // The first upload record starts at 24; its pieces follow at 44.
  struct Case {
    const char* what;
    std::vector<uint8_t> (*make)(std::vector<uint8_t>);
  };
  // Each case changes one thing in a valid blob. Setting byte 8 to 2 lowers the next id from 3 to
  // 2, which the second upload already uses.
  const Case cases[] = {
      {"one trailing byte", [](std::vector<uint8_t> b) { return b.push_back(0), b; }},
      {"cut short", [](std::vector<uint8_t> b) { return b.pop_back(), b; }},
      {"wrong magic", [](std::vector<uint8_t> b) { return b[0] ^= 1, b; }},
      {"version 2", [](std::vector<uint8_t> b) { return b[4] = 2, b; }},
      {"reserved word set", [](std::vector<uint8_t> b) { return b[20] = 1, b; }},
      {"next id 0", [](std::vector<uint8_t> b) { return std::memset(&b[8], 0, 8), b; }},
      {"id not below next", [](std::vector<uint8_t> b) { return b[8] = 2, b; }},
      {"overlapping pieces",
       [](std::vector<uint8_t> b) {
         std::memcpy(&b[44 + 12], &b[44], 12);  // piece 2 equal to piece 1 (same source too)
         return b;
       }},
      {"a repeated id",
       [](std::vector<uint8_t> b) {
         // The first record is 20 bytes and four pieces of 12, so the second begins at 24 + 20 +
         // 48 = 92, with its 8-byte id in front.
         const size_t second = 24 + 20 + 4 * 12;
         std::memcpy(&b[second], &b[24], 8);
         return b;
       }},
  };
  // The unchanged blob has to pass, or the refusals below would prove nothing.
  ASSERT_EQ(hdt1_validate(good.data(), good.size()), 1);
  for (const Case& c : cases) {
    const std::vector<uint8_t> bad = c.make(good);
    EXPECT_EQ(hdt1_validate(bad.data(), bad.size()), 0) << c.what;
  }
}

TEST(Hdt1, MoreThan8192UploadsAreRefusedByWriterAndReader) {
  TextureUploadTracking t;
  const uint16_t px = 1;
  for (int i = 0; i < 8193; ++i) {
    // Filled in directly, with one texel per upload at a place of its own, so that neither overlap
    // nor a repeated id can be the cause of the refusal.
    t.uploads.push_back(TrackedUpload{uint64_t(i + 1), 0, 1, 1, {}, {{uint32_t(i % 1024), uint32_t(i / 1024), 1, 1, 0, 0}}, {}});
  }
  // Above the highest id, 8193, leaving the count as the only thing wrong.
  t.next_id = 8194;
  (void)px;
  uint8_t* blob = nullptr;
  size_t size = 0;
  EXPECT_EQ(hdt1_write(&t, &blob, &size), 0);
  EXPECT_EQ(blob, nullptr);
  // Exactly 8192 is still accepted.
  t.uploads.pop_back();
  ASSERT_EQ(hdt1_write(&t, &blob, &size), 1);
  std::vector<uint8_t> b(blob, blob + size);
  std::free(blob);
  // The count is little-endian: bytes 01 20 read as 0x2001, which is 8193.
  b[16] = 0x01;  // count 8193
  b[17] = 0x20;
  EXPECT_EQ(hdt1_validate(b.data(), b.size()), 0);
}

// ---- PHDR, the save-state sidecar ----

TEST_F(TrackingHooks, TheResidencyBlobRestoresTrackingOnlyOverTheSameVramAndPack) {
  upload(200, 100, 16, 16, pattern_a_);
  uint8_t* blob = nullptr;
  size_t size = 0;
  ASSERT_EQ(texpack_savestate_save(&blob, &size), 1);
  std::vector<uint8_t> phdr(blob, blob + size);
  std::free(blob);
  EXPECT_EQ(std::memcmp(phdr.data(), "PHDR", 4), 0);
  // Tracking is emptied first, so the upload found after the load can only come from the blob.
  texpack_tracking_reset();
  ASSERT_TRUE(tracking()->uploads.empty());
  EXPECT_EQ(texpack_savestate_load(phdr.data(), phdr.size()), 1);
  EXPECT_EQ(tracking()->uploads.size(), 1u);

  std::vector<uint8_t> other = phdr;
  other[12] ^= 1;  // another pack's identity
  EXPECT_EQ(texpack_savestate_load(other.data(), other.size()), 0);
  // Texel 7 of row 0 lies outside the tracked rectangle, yet the blob is refused: the comparison
  // is not limited to the uploads it lists.
  vram_[7] = 1;  // one texel changed since the blob was written
  EXPECT_EQ(texpack_savestate_load(phdr.data(), phdr.size()), 0);
}

}  // namespace
