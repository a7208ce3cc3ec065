// Texture dumping and layout-B replacement on a VRAM image of the test's own:
// an upload drawn and then overwritten is dumped once under its key, decodes
// to what the draw saw, and, moved into the pack's replacements folder and
// reloaded, replaces the same upload; two replacements over one draw compose.
#include <gtest/gtest.h>
#include <stb_image.h>

#include "content/texpack/dump_state.h"
#include "content/texpack/texture_io.h"
#include "texpack_fixture.h"

namespace {

namespace fs = std::filesystem;
using texpacktest::SessionTest;

// Only six of the sixteen entries are given; the other ten are zero. Red sits in the low five
// bits, so 0x001F is red and 0x7C00 blue. A zero entry decodes as transparent; texels() uses
// entries 1 to 4, which are all non-zero.
constexpr uint16_t kPalette[16] = {0x0000, 0x7FFF, 0x001F, 0x83E0, 0x7C00, 0x0421};

// 8 x 32 halfwords of 4-bit texels (32 x 32 texels) using indices 1 to 4.
std::vector<uint16_t> texels(int seed) {
  std::vector<uint16_t> t(8 * 32);
  // For i = 0 and seed 0 the four texels, lowest nibble first, are 1, 1, 3, 1, giving 0x1311. The
  // seed counts modulo 4 and only in the two low nibbles, so seeds 0 and 4 give the same texture,
  // while 4 and 5 differ.
  for (size_t i = 0; i < t.size(); ++i)
    t[i] = uint16_t(((i + seed) % 4 + 1) | ((i * 3 + seed) % 4 + 1) << 4 | ((i + 2) % 4 + 1) << 8 | 1 << 12);
  return t;
}

class Dump : public SessionTest {
 protected:
  void open(int replacements, int dump) {
    char error[256];
    ASSERT_EQ(texpack_session_open(pack_.c_str(), replacements, dump, error, sizeof error), 1) << error;
  }
  void palette() {
    std::vector<uint16_t> p(kPalette, kPalette + 16);
    upload(0, 480, 16, 1, p);
  }
  // A 4-bit draw of page 10 (x 640) over texels u 0..u1, v 0..31 with the palette at (0, 480).
  void draw(int u1 = 31) {
    const TexelBox box{0, 0, int16_t(u1), 31};
    texpack_note_textured_draw(10, 0, 480, &box, 0, 0);
  }
  // The iterator throws if the folder is missing, so an open has to come first. It does not
  // descend into subfolders.
  std::vector<fs::path> dumps() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(pack_ / "dumps")) out.push_back(e.path());
    return out;
  }
  fs::path pack_ = dir_ / "pack";
};

TEST_F(Dump, AnOverwrittenUploadIsDumpedOnceUnderItsKeyAndDecodesToWhatWasDrawn) {
  open(0, 1);
  palette();
  const std::vector<uint16_t> t = texels(0);
  upload(640, 0, 8, 32, t);
  draw();
  draw();  // the same box again changes nothing
  upload(640, 0, 8, 32, std::vector<uint16_t>(256, 0));  // overwrites it: the upload retires
  // Files are written by a worker, so the dump is switched off before the folder is listed; that
  // finishes what is still queued.
  hd_set_dump(0);
  const std::vector<fs::path> files = dumps();
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_EQ(name.rfind("texupload-", 0), 0u) << name;
  ReplacementKey key;
  ASSERT_TRUE(texpack_parse_replacement_name(name.c_str(), &key)) << name;
  EXPECT_EQ(key.texture_hash, texpack_hash_vram(t.data(), t.size()));
  EXPECT_EQ(key.width, 8);
  EXPECT_EQ(key.height, 32);
  EXPECT_EQ(key.sub_width, 32);
  EXPECT_EQ(key.sub_height, 32);
  EXPECT_EQ(key.palette_first, 1);
  EXPECT_EQ(key.palette_last, 4);
  EXPECT_EQ(key.palette_hash, texpack_hash_vram(kPalette, 4)) << "entries 0..3: the range's length from entry 0";
  int w = 0, h = 0, n = 0;
  stbi_uc* px = stbi_load(files[0].c_str(), &w, &h, &n, 4);
  ASSERT_TRUE(px);
  ASSERT_EQ(w, 32);
  ASSERT_EQ(h, 32);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      // A halfword holds four texels, the leftmost in the low nibble, and a row is eight
      // halfwords. For x = 5, y = 2 that is halfword 17 and a shift by 4.
      const uint16_t c = kPalette[(t[size_t(y * 8 + x / 4)] >> ((x % 4) * 4)) & 15];
      const stbi_uc* p = px + (y * 32 + x) * 4;
      // Five bits scaled to eight with rounding: 31 gives 7920 / 31 = 255 and 1 gives 270 / 31 =
      // 8.
      ASSERT_EQ(p[0], uint8_t(((c & 31) * 255 + 15) / 31)) << x << "," << y;
      ASSERT_EQ(p[1], uint8_t((((c >> 5) & 31) * 255 + 15) / 31)) << x << "," << y;
      ASSERT_EQ(p[2], uint8_t((((c >> 10) & 31) * 255 + 15) / 31)) << x << "," << y;
      ASSERT_EQ(p[3], c == 0 ? 0 : 255) << x << "," << y;
    }
  stbi_image_free(px);

  // Edited and moved into the replacements, it replaces the same upload.
  texpacktest::write_png(pack_ / "replacements" / name, 64, 64, 0xFF0000FF);
  fs::remove(files[0]);
  open(1, 0);
  palette();
  upload(640, 0, 8, 32, t);
  TexpackLookup out{};
  ASSERT_EQ(lookup_ready(10, 0, 480, TexelBox{0, 0, 31, 31}, &out), 1);
  EXPECT_EQ(out.alpha_mode, 2);
  // The replacement is 64 pixels wide for a texture of 32 texels: width counts image pixels, while
  // the extents stay in texels of the draw.
  EXPECT_EQ(out.width, 64);
  EXPECT_EQ(out.origin_x, 0);
  EXPECT_EQ(out.extent_w, 32);
  EXPECT_EQ(out.extent_h, 32);
  EXPECT_EQ(out.pixels[0], 0xFF);
  texpack_lookup_release(&out);
  HdDiag d{};
  hd_diag(&d);
  EXPECT_GE(d.ready_draws, 1u);
}

TEST_F(Dump, AReloadOfTheSamePackDumpsNothingTwice) {
  open(1, 1);
  palette();
  upload(640, 0, 8, 32, texels(1));
  draw();
  char error[256];
  ASSERT_EQ(texpack_session_reload(error, sizeof error), 1) << error;
  upload(640, 0, 8, 32, std::vector<uint16_t>(256, 0));  // the carried-over upload retires now
  hd_set_dump(0);
  EXPECT_EQ(dumps().size(), 1u);
  hd_set_dump(1);
  palette();
  // The same seed gives the same texels and so the key already on disk. Upload, draw and overwrite
  // run through the whole cycle once more, and the count must stay at one.
  upload(640, 0, 8, 32, texels(1));
  draw();
  upload(640, 0, 8, 32, std::vector<uint16_t>(256, 0));
  hd_set_dump(0);
  EXPECT_EQ(dumps().size(), 1u) << "the name was dumped before";
}

TEST_F(Dump, SmallOrUndrawnTexturesAndAnOddPaletteColumnDumpNothing) {
  open(0, 1);
  palette();
  upload(640, 0, 8, 32, texels(2));
  const TexelBox narrow{0, 0, 11, 31};  // 12 texels wide: under the 16-texel threshold
  texpack_note_textured_draw(10, 0, 480, &narrow, 0, 0);
  const TexelBox box{0, 0, 31, 31};
  texpack_note_textured_draw(10, 8, 480, &box, 0, 0);  // a CLUT column that is no multiple of 16
  // Overwriting is what sends a drawn upload to be dumped. Without this step the folder would be
  // empty whatever the two draws above did, and the test would prove nothing.
  upload(640, 0, 8, 32, std::vector<uint16_t>(256, 0));
  upload(700, 0, 8, 32, texels(3));  // never drawn
  upload(700, 0, 8, 32, std::vector<uint16_t>(256, 0));
  hd_set_dump(0);
  EXPECT_TRUE(dumps().empty());
}

TEST_F(Dump, TwoReplacementsOverOneDrawAreComposed) {
  fs::create_directories(pack_ / "replacements");
  const std::vector<uint16_t> left = texels(4), right = texels(5);
  for (const auto* t : {&left, &right}) {
    ReplacementKey k;
    k.texture_hash = texpack_hash_vram(t->data(), t->size());
    // Here the key covers the whole palette, entries 0 to 15, where a dump's own name covers just
    // the range the texels use, such as 1 to 4. The lookup accepts such a name too.
    k.palette_hash = texpack_hash_vram(kPalette, 16);
    k.width = 8;
    k.height = 32;
    k.sub_width = 32;
    k.sub_height = 32;
    k.palette_last = 15;
    char name[192];
    ASSERT_TRUE(texpack_dump_name(&k, name, sizeof name));
    texpacktest::write_png(pack_ / "replacements" / (std::string(name) + ".png"), 32, 32,
                           t == &left ? 0xFF0000FF : 0x0000FFFF);
  }
  open(1, 0);
  palette();
  upload(640, 0, 8, 32, left);
  // Eight halfwords further right is 32 texels, so the draw over u 0 to 63 takes one half from
  // each upload.
  upload(648, 0, 8, 32, right);
  TexpackLookup out{};
  ASSERT_EQ(lookup_ready(10, 0, 480, TexelBox{0, 0, 63, 31}, &out), 1);
  EXPECT_EQ(out.alpha_mode, 4);
  EXPECT_EQ(out.width, 64);
  EXPECT_EQ(out.extent_w, 64);
  EXPECT_EQ(out.pixels[0], 0xFF) << "the left image on the left";
  EXPECT_EQ(out.pixels[63 * 4 + 2], 0xFF) << "the right image on the right";
  texpack_lookup_release(&out);
}

TEST_F(Dump, WithOneSplitAWriteIntoAnUploadLeavesFourRegionsAndTheLastOneToGoDumpsIt) {
  fs::create_directories(pack_);
  qrtest::write_text(pack_ / "config.yaml", "MaxVRAMWriteSplits: 1\n");
  open(0, 1);
  palette();
  upload(640, 0, 8, 32, texels(6));
  draw();
  // The upload covers columns 640 to 647 and rows 0 to 31; the write takes columns 643 and 644 of
  // rows 10 and 11. Above and below keep the full width with 10 and 20 rows, left and right are 3
  // wide and 2 high.
  texpack_track_drawn(643, 10, 2, 2);  // into the middle
  TexDumpState* d = texdump_state(texpack_current_session()->replacement_pack.get());
  // The palette's own upload first, then what is left of the texture: above,
  // below, left and right of the write.
  ASSERT_EQ(d->regions.size(), 5u);
  const uint32_t want[4][4] = {{640, 0, 8, 10}, {640, 12, 8, 20}, {640, 10, 3, 2}, {645, 10, 3, 2}};
  for (size_t i = 0; i < 4; ++i) {
    const SourceRegion& r = d->regions[i + 1];
    EXPECT_EQ(r.x, want[i][0]) << i;
    EXPECT_EQ(r.y, want[i][1]) << i;
    EXPECT_EQ(r.w, want[i][2]) << i;
    EXPECT_EQ(r.h, want[i][3]) << i;
    EXPECT_EQ(r.splits, 1u) << i;
  }
  texpack_track_drawn(640, 0, 8, 10);  // a region with its one split used is ended
  EXPECT_EQ(d->regions.size(), 4u);
  // Without waiting for the worker, an empty folder could mean no more than a write still under
  // way.
  texpack_io_drain(texpack_current_session()->replacement_pack.get());
  EXPECT_TRUE(dumps().empty()) << "other regions still hold the upload";
  // This write covers the three remaining pieces, below, left and right; when the last of them
  // ends, the upload is dumped, once.
  texpack_track_drawn(640, 0, 8, 32);
  EXPECT_EQ(d->regions.size(), 1u) << "the palette's";
  hd_set_dump(0);
  EXPECT_EQ(dumps().size(), 1u);
}

TEST_F(Dump, AWriteAcrossTheRightEdgeEndsWhatEachPieceCovers) {
  open(0, 1);
  upload(1000, 100, 24, 4, std::vector<uint16_t>(96, 1));
  upload(0, 100, 8, 4, std::vector<uint16_t>(32, 2));
  upload(200, 100, 8, 4, std::vector<uint16_t>(32, 3));
  TexDumpState* d = texdump_state(texpack_current_session()->replacement_pack.get());
  ASSERT_EQ(d->regions.size(), 3u);
  // 1000 + 100 runs past column 1023, and the remaining 76 columns wrap to the left edge. This
  // pack sets no splits, so a write one row high ends each four-row region it touches; the one at
  // column 200 lies outside both pieces.
  texpack_track_drawn(1000, 100, 100, 1);  // columns 1000-1023 and 0-75
  ASSERT_EQ(d->regions.size(), 1u);
  EXPECT_EQ(d->regions[0].x, 200u);
}

TEST_F(Dump, TwoFilesOfOneKeyMakeTheSearchAnswerAmbiguous) {
  fs::create_directories(pack_ / "replacements");
  const std::vector<uint16_t> t = texels(7);
  ReplacementKey k;
  k.texture_hash = texpack_hash_vram(t.data(), t.size());
  k.palette_hash = texpack_hash_vram(kPalette, 16);
  k.width = 8;
  k.height = 32;
  k.sub_width = 32;
  k.sub_height = 32;
  k.palette_last = 15;
  char name[192];
  ASSERT_TRUE(texpack_dump_name(&k, name, sizeof name));
  texpacktest::write_png(pack_ / "replacements" / (std::string(name) + ".png"), 8, 8, 0xFF0000FF);
  fs::create_directories(pack_ / "replacements" / "more");
  texpacktest::write_png(pack_ / "replacements" / "more" / (std::string(name) + ".png"), 8, 8, 0x00FF00FF);
  open(1, 0);
  palette();
  upload(640, 0, 8, 32, t);
  const TexturedDraw draw{640, 0, 0, 0, 31, 0, 31, 0, 480, vram_.data(), 0x80000};
  ReplacementCandidate found[4];
  // Starts at -1 so that a 0 afterwards was written by the search: an ambiguous answer is 2 with
  // no candidates, and the lookup below then finds no replacement.
  int count = -1;
  EXPECT_EQ(texpack_find_candidates(texpack_current_session()->replacement_pack.get(), &draw, 0, found, 4, &count), 2);
  EXPECT_EQ(count, 0);
  TexpackLookup out{};
  const TexelBox box{0, 0, 31, 31};
  EXPECT_EQ(texpack_lookup_gl(10, 0, 480, &box, 0, false, &out), 0);
  texpack_lookup_release(&out);
}

}  // namespace
