// Layout-B packs: the file-name grammar both ways, the folder scan and
// config.yaml with its limits, flags, clamped values and aliases.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "content/texpack/replacement_pack.h"
#include "texpack_fixture.h"

namespace {

namespace fs = std::filesystem;

// Makes a valid key for each mode and kind. A page is 256 texels wide, counted here in halfwords:
// 64, 128 or 256 by mode. Mode 2 has no palette, so its palette hash and range must be zero. The x
// of 8 is a multiple of 4, which names in mode 0 require.
ReplacementKey key(uint8_t mode, uint8_t page, uint8_t st) {
  ReplacementKey k;
  k.texture_hash = 0x0123456789ABCDEFull;
  k.palette_hash = mode == 2 ? 0 : 0xFEDCBA9876543210ull;
  k.is_page = page;
  k.mode = mode;
  k.semi_transparent = st;
  k.width = page ? uint16_t(mode == 0 ? 64 : mode == 1 ? 128 : 256) : 40;
  k.height = page ? 256 : 30;
  k.x = 8;
  k.y = 3;
  k.sub_width = 16;
  k.sub_height = 7;
  k.palette_first = mode == 2 ? 0 : 2;
  k.palette_last = mode == 2 ? 0 : 15;
  return k;
}

// Goes through all twelve combinations of mode, kind and semi-transparency. The printed name has
// no extension, so one is added before parsing, in capitals to show that case doesn't matter.
TEST(ReplacementNames, EveryValidKeyPrintsToANameThatParsesBackToIt) {
  for (uint8_t mode = 0; mode < 3; ++mode)
    for (uint8_t page = 0; page < 2; ++page)
      for (uint8_t st = 0; st < 2; ++st) {
        const ReplacementKey k = key(mode, page, st);
        ASSERT_TRUE(replacement_key_valid(k));
        char name[200];
        ASSERT_TRUE(texpack_dump_name(&k, name, sizeof name));
        ReplacementKey back;
        ASSERT_TRUE(texpack_parse_replacement_name((std::string(name) + ".PNG").c_str(), &back)) << name;
        EXPECT_EQ(back, k) << name;
      }
  const ReplacementKey k = key(0, 0, 0);
  // The round trip alone would still pass if printing and parsing changed together, so the exact
  // spelling is pinned here. Packs on disk depend on it.
  EXPECT_EQ(replacement_key_name(k), "texupload-P4-0123456789ABCDEF-FEDCBA9876543210-40x30-8-3-16x7-P2-15");
  char tiny[10];
  // A buffer that is too small makes the call fail, so a cut-off name is never reported as good.
  EXPECT_FALSE(texpack_dump_name(&k, tiny, sizeof tiny));
}

TEST(ReplacementNames, InvalidFormsAreRefused) {
  // Nearly every name is a valid one with a single thing wrong, so each points to one rule. The
  // last two have an unknown prefix and a plus sign in front of a number.
  const char* const bad[] = {
      "texupload-P4-0123456789ABCDE-FEDCBA9876543210-40x30-8-3-16x7-P2-15.png",    // 15 hex digits
      "texupload-P4-0123456789ABCDEF0-FEDCBA9876543210-40x30-8-3-16x7-P2-15.png",  // 17 hex digits
      "texupload-P4-0123456789ABCDEF-FEDCBA9876543210-40x30-8-3-16x7-P2-16.png",   // P4 last 16
      "texpage-P4-0123456789ABCDEF-FEDCBA9876543210-128x256-8-3-16x7-P2-15.png",   // P4 page not 64 wide
      "texupload-C16-0123456789ABCDEF-FEDCBA9876543210-40x30-8-3-16x7-P0-0.png",   // C16 with 10 parts
      "texupload-P4-0123456789ABCDEF-40x30-8-3-16x7.png",                          // P4 with 7 parts
      "texupload-ST-0123456789ABCDEF-40x30-8-3-16x7.png",                          // ST alone
      "texupload-P4-0123456789ABCDEF-FEDCBA9876543210-40x30-7-3-16x7-P2-15.png",   // x not a multiple of 4
      "texupload-C16-0123456789ABCDEF-40x30-8-3-16x7.bmp",                         // extension
      "sub/texupload-C16-0123456789ABCDEF-40x30-8-3-16x7.png",                     // a separator
      "vram-write-C16-0123456789ABCDEF-40x30-8-3-16x7.png",
      "texupload-C16-0123456789ABCDEF-40x30-+8-3-16x7.png",
  };
  for (const char* name : bad) {
    ReplacementKey k;
    EXPECT_FALSE(texpack_parse_replacement_name(name, &k)) << name;
  }
  ReplacementKey k;
  // What the parser does accept: no extension, hex digits in lower case, leading zeros in a number
  // (008 is 8), and ST joined to the format.
  ASSERT_TRUE(texpack_parse_replacement_name("texupload-STC16-0123456789abcdef-40x30-008-3-16x7", &k));
  EXPECT_EQ(k.semi_transparent, 1);
  EXPECT_EQ(k.mode, 2);
  EXPECT_EQ(k.x, 8);
}

class ReplacementPackLoad : public ::testing::Test {
 protected:
  // The boolean result is dropped, so callers tell a refusal by the null pack. The message starts
  // out zeroed and is an empty string if the loader writes nothing.
  std::unique_ptr<ReplacementPack> load(const fs::path& root, std::string* error = nullptr) {
    std::unique_ptr<ReplacementPack> pack;
    char message[256] = {0};
    texpack_load_replacement_pack(root.c_str(), &pack, message, sizeof message);
    if (error) *error = message;
    return pack;
  }
  // Replaces config.yaml in the same folder and loads again, so a test can call it several times,
  // each time with a fresh pack.
  std::unique_ptr<ReplacementPack> with_config(const std::string& text) {
    qrtest::write_text(dir_ / "config.yaml", text);
    return load(dir_.path());
  }
  qrtest::TempDir dir_;
};

TEST_F(ReplacementPackLoad, FilesAreIndexedDuplicatesAreAmbiguousAndBadNamesWarn) {
  const fs::path r = dir_ / "replacements";
  fs::create_directories(r / "deep");
  const std::string name = replacement_key_name(key(0, 0, 0));
  texpacktest::write_png(r / (name + ".PNG"), 2, 2, 0);
  // The same key in a subfolder and under another extension: neither sets the two files apart, so
  // they are duplicates.
  texpacktest::write_png(r / "deep" / (name + ".webp"), 2, 2, 0);
  texpacktest::write_png(r / (replacement_key_name(key(2, 1, 0)) + ".png"), 2, 2, 0);
  qrtest::write_text(r / "texupload-junk.png", "");
  // This name is valid apart from its extension and warns about the format, while the junk PNG
  // above warns about its name. The text file below is ignored without a warning, which is why the
  // count is two.
  qrtest::write_text(r / (name + ".bmp"), "");
  qrtest::write_text(r / "readme.txt", "");
  auto pack = load(dir_.path());
  ASSERT_TRUE(pack);
  // Four names fit neither warning nor text file rules in full: the three good files give two
  // entries, because the duplicates share one that is marked ambiguous.
  ASSERT_EQ(pack->entries.size(), 2u);
  EXPECT_EQ(pack->ambiguous_count, 1u);
  EXPECT_EQ(pack->warning_count, 2u);
  EXPECT_EQ(pack->warnings, "unsupported replacement image format; invalid or unsupported replacement filename");
  // The index is split by mode and then keyed by texture hash. The list under the hash has one
  // element, so the duplicate didn't add a second.
  EXPECT_EQ(pack->upload_index[0].at(key(0, 0, 0).texture_hash).size(), 1u);
  EXPECT_EQ(pack->page_index[2].size(), 1u);
  // The folder named "replacements" is itself scanned; its parent is the root.
  auto same = load(r);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->root, dir_.path().string());
  EXPECT_EQ(same->entries.size(), 2u);
}

TEST_F(ReplacementPackLoad, AMissingRootIsAnEmptyPackAndAFileIsRefused) {
  // A folder that doesn't exist gives a pack without entries and not a null one, unlike a root
  // that is a file or an empty string.
  auto pack = load(dir_ / "nothing");
  ASSERT_TRUE(pack);
  EXPECT_TRUE(pack->entries.empty());
  qrtest::write_text(dir_ / "file", "x");
  std::string error;
  EXPECT_FALSE(load(dir_ / "file", &error));
  EXPECT_EQ(error, "texture pack root is not a directory");
  EXPECT_FALSE(load("", &error));
  EXPECT_EQ(error, "texture pack root is unset");
}

TEST_F(ReplacementPackLoad, ConfigValuesFlagsAndLimits) {
  // Most lines test one rule each: a trailing comment, a quoted value, a 2 that is no boolean, and
  // a number one above the limit next to one exactly on it.
  auto p = with_config(
      "# options\nDumpTexturePages: Yes # comment\nReducePaletteRange: \"false\"\nDumpC16Textures: 2\n"
      "MaxVRAMWriteSplits: 65536\nDumpTextureWidthThreshold: 65535\nMaxHashCacheEntries: 100000\n"
      "MaxHashCacheVRAMUsageMB: 63\nMaxReplacementCacheVRAMUsage: 0\nNoSuchOption: 1\njust text\n"
      "  Nested: 1\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->dump_texture_pages, 1);
  EXPECT_EQ(p->reduce_palette_range, 0);
  EXPECT_EQ(p->dump_c16_textures, 0);
  // 65536 is out of range, so the option stays at 0 and a warning is added; 65535 in the next
  // option is accepted.
  EXPECT_EQ(p->max_vram_write_splits, 0);
  EXPECT_EQ(p->dump_texture_width_threshold, 65535);
  // Here a number that is too large is lowered to 4096 without a warning, unlike the split count
  // above, which is rejected.
  EXPECT_EQ(p->page_hash_capacity, 4096u);
  // The option is in mebibytes and the field in bytes, hence the shift by 20.
  EXPECT_EQ(p->snapshot_budget, 63ull << 20);
  EXPECT_EQ(p->image_cache_limit, 0u);
  // Warnings are joined with "; " in the order of the lines, so moving a line in the text above
  // changes this string.
  EXPECT_EQ(p->warnings,
            "invalid config.yaml boolean: DumpC16Textures; invalid config.yaml integer: MaxVRAMWriteSplits; "
            "unsupported config.yaml option: NoSuchOption; unsupported config.yaml syntax; "
            "unsupported nested config.yaml option: Nested");
  EXPECT_EQ(with_config("MaxHashCacheVRAMUsageMB: 64\n")->snapshot_budget, 64ull << 20);
}

TEST_F(ReplacementPackLoad, AConfigOfOneMebibyteIsReadOneByteMoreIsNot) {
  std::string text = "DumpTexturePages: true\n";
  // Pads with empty lines to exactly 1048576 bytes, so size is the only thing that changes when
  // one more is added.
  text.resize(1048576, '\n');
  EXPECT_EQ(with_config(text)->dump_texture_pages, 1);
  text.push_back('\n');
  auto p = with_config(text);
  // The option is on the first line and still has no effect: a file over the limit is dropped
  // whole, not read up to the limit.
  EXPECT_EQ(p->dump_texture_pages, 0);
  EXPECT_EQ(p->warnings, "config.yaml exceeds 1 MiB");
  // The key alone is 4097 characters long. The line is reported for its length only and not as an
  // unknown option too.
  std::string line(4097, 'x');
  EXPECT_EQ(with_config(line + ": 1\n")->warnings, "oversized config.yaml line");
}

TEST_F(ReplacementPackLoad, AliasesPointKeysAtImagesInsideTheReplacementFolder) {
  fs::create_directories(dir_ / "replacements" / "img");
  texpacktest::write_png(dir_ / "replacements" / "img" / "a.png", 2, 2, 0);
  const std::string k1 = replacement_key_name(key(0, 0, 0)), k2 = replacement_key_name(key(1, 0, 0)),
                    k3 = replacement_key_name(key(2, 0, 0));
  // k1 names its image on the same line and k2 in an indented block. The block of k3 is indented
  // less than its key, so it gives two warnings, one for the block and one for the stray line. The
  // entries after it are still read as aliases.
  auto p = with_config("Aliases:\n    " + k1 + ": img/a.png\n    " + k2 + ": |\n        img/a.png\n    " + k3 +
                       ": |\n  img/a.png\n    " + k3 + ": ../x.png\n    " + k3 + ": /etc/x.png\n    " + k3 +
                       ": C:\\x.png\n    " + k3 + ": img/none.png\n    bogus: img/a.png\n");
  ASSERT_TRUE(p);
  // Two keys may share one image. None of the five lines for k3 makes an entry, so its repeats
  // don't count as duplicates either.
  EXPECT_EQ(p->entries.size(), 2u);
  EXPECT_EQ(p->warnings,
            "unsupported alias block; unsupported config.yaml syntax; unsupported alias path; unsupported alias path; "
            "unsupported alias path; alias target missing; invalid alias key");
}

TEST(ReplacementHashes, PageHashesStayInsideVram) {
  std::vector<uint16_t> vram(0x80000, 3);
  // 1000 + 24 is 1024 and 500 + 12 is 512, so this rectangle just touches the right and bottom
  // edges. One column further it is refused, and 0 is the sign of that.
  EXPECT_NE(texpack_hash_page(vram.data(), vram.size(), 1000, 500, 24, 12), 0u);
  EXPECT_EQ(texpack_hash_page(vram.data(), vram.size(), 1001, 500, 24, 12), 0u);
  // All of VRAM holds the same value, so equal hashes show that the position plays no part, only
  // the contents.
  EXPECT_EQ(texpack_hash_page(vram.data(), vram.size(), 0, 0, 4, 4),
            texpack_hash_page(vram.data(), vram.size(), 8, 8, 4, 4));
  EXPECT_NE(texpack_hash_vram(vram.data(), 0x80000), 0u);
  // 0x80000 is 1024 * 512 halfwords, the whole of VRAM; one more is refused with 0.
  EXPECT_EQ(texpack_hash_vram(vram.data(), 0x80001), 0u);
}

}  // namespace
