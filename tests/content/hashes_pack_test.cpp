// Layout-A packs: loading and its refusals, ambiguous names, Hashes.ini, the
// match of a draw against tracked uploads and the lookup the renderer sees.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "content/texpack/hashes_pack.h"
#include "content/texpack/lookup.h"
#include "gpu/backend.h"
#include "texpack_fixture.h"

namespace {

namespace fs = std::filesystem;
using texpacktest::SessionTest;

// The message starts as "x", so a refusal that writes no message returns "x" and can't pass for
// success, which returns an empty string. The pack must be set exactly when the call succeeds.
std::string load_error(const fs::path& root) {
  std::unique_ptr<HashesPack> pack;
  char message[256] = "x";
  const bool ok = texpack_load_hashes_pack(root.c_str(), &pack, message, sizeof message);
  EXPECT_EQ(ok, pack != nullptr);
  return ok ? "" : message;
}

// Each folder lacks one thing: "empty" has nothing at all, "two" has two candidate directories,
// and "none" has the right layout but no images.
TEST(HashesPackLoad, EachBrokenLayoutGetsItsMessage) {
  qrtest::TempDir dir;
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "two" / "a-texture-replacements");
  fs::create_directories(dir / "two" / "b-texture-replacements");
  qrtest::write_text(dir / "two" / "Hashes.ini", "");
  fs::create_directories(dir / "none" / "game-texture-replacements");
  qrtest::write_text(dir / "none" / "Hashes.ini", "");
  qrtest::write_text(dir / "file", "");
  EXPECT_EQ(load_error(dir / "missing"), "HD asset root is not a directory");
  EXPECT_EQ(load_error(dir / "file"), "HD asset root is not a directory");
  EXPECT_EQ(load_error(dir / "empty"), "no numeric PNGs or Hashes.ini + replacement directory found");
  EXPECT_EQ(load_error(dir / "two"), "pack root must contain exactly one *-texture-replacements directory");
  EXPECT_EQ(load_error(dir / "none"), "replacement directory has no numeric PNGs");
  std::unique_ptr<HashesPack> pack;
  char message[128];
  // Root and output are both null here, and the message shows that the output pointer is the one
  // reported.
  EXPECT_FALSE(texpack_load_hashes_pack(nullptr, nullptr, message, sizeof message));
  EXPECT_STREQ(message, "out_pack is null");
  const char* saved = std::getenv("QUILLRUNE_HD_TEXTURE_ROOT");
  // The value is copied because setenv and unsetenv may invalidate the pointer getenv returned.
  // After this, saved is only compared with null, to choose between restoring and removing the
  // variable.
  const std::string keep = saved ? saved : "";
  unsetenv("QUILLRUNE_HD_TEXTURE_ROOT");
  EXPECT_EQ(load_error(""), "HD asset root is unset (QUILLRUNE_HD_TEXTURE_ROOT)");
  setenv("QUILLRUNE_HD_TEXTURE_ROOT", (dir / "empty").c_str(), 1);
  // An empty root falls back to the variable, so the message is the one the "empty" folder itself
  // gets.
  EXPECT_EQ(load_error(""), "no numeric PNGs or Hashes.ini + replacement directory found");
  if (saved)
    setenv("QUILLRUNE_HD_TEXTURE_ROOT", keep.c_str(), 1);
  else
    unsetenv("QUILLRUNE_HD_TEXTURE_ROOT");
}

TEST(HashesPackLoad, TwoNamesOfOneKeyMakeItAmbiguousAndTheRootWithPngsIsTheFolder) {
  qrtest::TempDir dir;
  // Names are read as hex numbers, so "1a-0.png" and "001A-0.PNG" both mean the key (0x1a, 0);
  // leading zeros and letter case make no difference.
  texpacktest::write_png(dir / "1a-0.png", 2, 2, 0xFFFFFFFF);
  texpacktest::write_png(dir / "001A-0.PNG", 2, 2, 0xFFFFFFFF);
  texpacktest::write_png(dir / "2b-3.png", 2, 2, 0xFFFFFFFF);
  // This directory would fit the other layout, but PNGs directly in the root take precedence over
  // it.
  fs::create_directories(dir / "x-texture-replacements");
  std::unique_ptr<HashesPack> pack;
  char message[128];
  ASSERT_TRUE(texpack_load_hashes_pack(dir.path().c_str(), &pack, message, sizeof message)) << message;
  HashesPackStats st{};
  hashes_pack_stats(pack.get(), &st);
  EXPECT_EQ(st.replacement_folder, dir.path().string());
  EXPECT_EQ(st.png_files, 3u);
  // Both files of the shared key are counted among the three PNGs, yet they make one ambiguous key
  // and no usable one.
  EXPECT_EQ(st.ambiguous, 1u);
  EXPECT_EQ(st.usable_keys, 1u);
  // The result is 2 for an ambiguous key, 1 for a unique one and 0 for none. Callers can't treat
  // it as a plain boolean, since 2 is no match to use.
  EXPECT_EQ(hashes_pack_find(pack.get(), 0x1a, 0, nullptr), 2);
  EXPECT_EQ(hashes_pack_find(pack.get(), 0x2b, 3, nullptr), 1);
  EXPECT_EQ(hashes_pack_find(pack.get(), 0x2b, 4, nullptr), 0);
  EXPECT_TRUE(texpack_pack_knows_crc(pack.get(), 0x2b));
  EXPECT_NE(texpack_pack_identity(pack.get()), 0u);
}

TEST(HashesIni, TheTableTakesTrimmedKeysAndValuesAndIgnoresEveryBadLine) {
  // The bad lines have three parts, no dash, nine hex digits, an empty value, no equals sign or a
  // letter that isn't hex. The last valid pair is one key in two spellings, where the later line
  // wins.
  const auto table = hashes_parse_ini(
      "# comment\n[section]\n  ABCD-0 = text  \r\nABCD-0-1=x\nABCD=x\n123456789-0=x\nABCD-1=\nno equals\n"
      "12345678-FFFFFFFF=last\n12345678-ffffffff=wins\nG1-0=x\n");
  ASSERT_EQ(table.size(), 2u);
  // The two CRCs are packed into 64 bits, texels in the upper half and palette in the lower, so
  // ABCD-0 becomes 0xABCD << 32.
  EXPECT_EQ(table.at(0xABCDull << 32), "text");
  EXPECT_EQ(table.at(0x12345678FFFFFFFFull), "wins");
}

TEST(HashesIni, ValuesReachTheEntriesAndTheSecondLayoutReadsTheRootsFile) {
  qrtest::TempDir dir;
  fs::create_directories(dir / "Game-texture-replacements");
  texpacktest::write_png(dir / "Game-texture-replacements" / "10-20.png", 2, 2, 0xFFFFFFFF);
  qrtest::write_text(dir / "Hashes.ini", "10-20=hero\n99-0=unused\n");
  std::unique_ptr<HashesPack> pack;
  char message[128];
  ASSERT_TRUE(texpack_load_hashes_pack(dir.path().c_str(), &pack, message, sizeof message)) << message;
  HashesEntry e;
  ASSERT_EQ(hashes_pack_find(pack.get(), 0x10, 0x20, &e), 1);
  EXPECT_EQ(e.value, "hero");
  HashesPackStats st{};
  hashes_pack_stats(pack.get(), &st);
  // The count covers the lines of the table and not the images: 99-0 has no PNG but is still
  // counted.
  EXPECT_EQ(st.hashes_entries, 2u);
}

// A 4-bit upload of 8 x 32 halfwords at (672, 0) with its palette at (16, 480).
class LayoutALookup : public SessionTest {
 protected:
  // The image's name is made from the CRCs of the same texels and palette that are uploaded below,
  // which is what lets a draw find it. The PNG has to be in the folder before the session opens on
  // it.
  void SetUp() override {
    SessionTest::SetUp();
    texels_.resize(8 * 32);
    for (size_t i = 0; i < texels_.size(); ++i) texels_[i] = uint16_t(0x1221 + i);
    palette_ = {0x0421, 0x539F, 0x08D0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const fs::path root = dir_ / "pack";
    fs::create_directories(root);
    texpacktest::write_png(root / texpacktest::key_name(vram_crc32(texels_.data(), texels_.size()),
                                                        vram_crc32(palette_.data(), palette_.size())),
                           64, 64, 0xFF0000FF);
    char error[256];
    ASSERT_EQ(texpack_session_open(root.c_str(), 1, 0, error, sizeof error), 1) << error;
    upload(16, 480, 16, 1, palette_);
    // Column 672 is 32 halfwords into the page at 640. At four texels a halfword the upload covers
    // u 128 to 159 and v 0 to 31, and the boxes in the tests below are chosen around that range.
    upload(672, 0, 8, 32, texels_);
  }
  static constexpr uint32_t kTpage = 10;  // page x 640, 4-bit
  std::vector<uint16_t> texels_, palette_;
};

TEST_F(LayoutALookup, AnUploadThenADrawGivesKindOneWithTheOriginAlignedToTheHalfword) {
  TexpackLookup hit{};
  ASSERT_EQ(lookup_ready(kTpage, 16, 480, TexelBox{133, 2, 150, 20}, &hit), 1);
  EXPECT_EQ(hit.alpha_mode, 1);
  EXPECT_EQ(hit.width, 64);
  EXPECT_EQ(hit.height, 64);
  EXPECT_EQ(hit.row_bytes, 256);
  ASSERT_NE(hit.pixels, nullptr);
  EXPECT_EQ(hit.pixels[0], 0xFF);
  // The extent is in texels, not image pixels: 8 halfwords of four texels make 32, while the image
  // is 64 wide, two pixels to a texel.
  EXPECT_EQ(hit.extent_w, 32);
  EXPECT_EQ(hit.extent_h, 32);
  // u_min 133 rounds down to 132 (halfword 673, upload column 1): 132 - 4.
  EXPECT_EQ(hit.origin_x, 128);
  EXPECT_EQ(hit.origin_y, 0);
  EXPECT_EQ(hit.id1, texpack_generation());
  // The release clears the pointer, so everything that reads the pixels has to come before it.
  texpack_lookup_release(&hit);
  EXPECT_EQ(hit.pixels, nullptr);
  HdDiag d{};
  hd_diag(&d);
  EXPECT_GE(d.ready_draws, 1u);
  EXPECT_EQ(d.format, 1);
  EXPECT_EQ(d.replacement_count, 1u);
}

TEST_F(LayoutALookup, DrawsTheUploadDoesNotCoverOrWithAnotherPaletteFindNothing) {
  struct Case {
    const char* what;
    uint32_t tpage, clut_x;
    TexelBox box;
  };
  // The first box starts inside the upload but runs on to u 170, past its last column at 159, so
  // covering a part isn't enough. In the last case 0x180 sets both colour mode bits.
  const Case cases[] = {
      {"beyond the upload", kTpage, 16, {150, 0, 170, 10}},
      {"another palette", kTpage, 32, {130, 0, 140, 10}},
      {"a reversed box", kTpage, 16, {140, 0, 130, 10}},
      {"a box beyond 255", kTpage, 16, {130, 0, 256, 10}},
      {"colour mode 3", kTpage | 0x180, 16, {130, 0, 140, 10}},
  };
  for (const Case& c : cases) {
    TexpackLookup hit{};
    // The lookup is repeated so that a result which only turns up on a later call would be noticed
    // too.
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(texpack_lookup_gl(c.tpage, c.clut_x, 480, &c.box, 0, false, &hit), 0) << c.what;
      texpack_lookup_release(&hit);
    }
  }
  // Overwriting part of the upload leaves the draw uncovered.
  TexpackLookup hit{};
  // The same box must match first; otherwise the miss after the overwrite would prove nothing.
  ASSERT_EQ(lookup_ready(kTpage, 16, 480, TexelBox{128, 0, 140, 10}, &hit), 1);
  texpack_lookup_release(&hit);
  // A single halfword is enough. Column 674 holds u 136 to 139, and row 5 is inside the box as
  // well.
  texpack_track_drawn(674, 5, 1, 1);
  const TexelBox box{128, 0, 140, 10};
  EXPECT_EQ(texpack_lookup_gl(kTpage, 16, 480, &box, 0, false, &hit), 0);
  texpack_lookup_release(&hit);
}

TEST_F(LayoutALookup, ASecondCoveringUploadMakesTheMatchAmbiguous) {
  // The same texels uploaded again elsewhere on the page are a second upload
  // that covers nothing of the first; uploading over the first replaces it.
  HashesMatch m{};
  TexturePackSession* s = texpack_current_session();
  // With one covering upload the match returns 1. The call is repeated unchanged at the end, so
  // the twin is the only thing that can turn it into 2.
  EXPECT_EQ(hashes_pack_match_raw(s->hashes_pack.get(), kTpage, 16, 480, 128, 140, 0, 10, vram_.data(), 0x80000, &m), 1);
  // A second tracked upload with the same CRC over the same place (added
  // without the overwrite an upload does) must not be taken silently.
  TrackedUpload twin = tracking()->uploads.back();
  // The twin copies the last upload, which is the texels because SetUp uploads the palette first.
  // It needs an id of its own, and the index has to be rebuilt because the entry was pushed
  // straight into the list.
  twin.id = tracking()->next_id++;
  twin.cells.clear();
  tracking()->uploads.push_back(twin);
  texpack_tracking_reindex(*tracking());
  EXPECT_EQ(hashes_pack_match_raw(s->hashes_pack.get(), kTpage, 16, 480, 128, 140, 0, 10, vram_.data(), 0x80000, &m), 2);
}

TEST(TextureWindow, TheBoxIsMappedThroughTheWindow) {
  std::vector<uint16_t> vram(0x80000);
  TexturedDraw d{};
  TexelBox box{20, 40, 60, 50};
  ASSERT_TRUE(texpack_build_draw(10, 0, 0, &box, 0, vram.data(), &d));
  EXPECT_EQ(d.u_min, 20);
  EXPECT_EQ(d.u_max, 60);
  // Both masks are 31 in units of 8 texels, so only the low three bits of a coordinate survive.
  // Both 20 and 60 map to 4, but the span between them wraps several times, so the box has to
  // widen to the full 0 to 7.
  ASSERT_TRUE(texpack_build_draw(10, 0, 0, &box, 0x1F | 0x1F << 5, vram.data(), &d));
  EXPECT_EQ(d.u_min, 0);
  EXPECT_EQ(d.u_max, 7);
  EXPECT_LE(d.v_max, 7);
}

}  // namespace
