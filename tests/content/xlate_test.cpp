// The translation layer on a guest RAM of the test's own: the hook's bytes
// for a translated string (both byte orders, two registers in one call), the
// strings that qualify, the language a file's text is taken in, the fixed
// address labels, VRAM patches and how the files are read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/hooks/translation.h"
#include "content/xlate/xlate_tables.h"
#include "core/env.h"
#include "gpu/soft_raster.h"
#include "include/psx_runtime.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t kText = 0x80010000, kText2 = 0x80010100, kSp = 0x801FFF04;
constexpr uint32_t kScratch = (kSp & ~7u) - 0x900;

class Xlate : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_base_ = g_ram_base;
    saved_mask_ = g_ram_mask;
    ram_.assign(0x200000, 0);
    g_ram_base = ram_.data();
    g_ram_mask = 0x1fffff;
    for (const char* v : kVars) {
      const char* old = std::getenv(v);
      saved_env_.push_back(old ? std::make_pair(true, std::string(old)) : std::make_pair(false, std::string()));
      unsetenv(v);
    }
    env_cache_reset();
    ctx_ = CpuContext{};
    ctx_.gpr[29] = kSp;
  }
  void TearDown() override {
    for (size_t i = 0; i < std::size(kVars); ++i) {
      if (saved_env_[i].first)
        setenv(kVars[i], saved_env_[i].second.c_str(), 1);
      else
        unsetenv(kVars[i]);
    }
    setenv("PSX_XLATE_CAPTURE", "0", 1);
    load_quietly(empty_.path().string(), "en");  // no translations folder: everything off
    if (!saved_env_[2].first) unsetenv("PSX_XLATE_CAPTURE");
    env_cache_reset();
    g_ram_base = saved_base_;
    g_ram_mask = saved_mask_;
  }
  void file(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir_ / "translations");
    qrtest::write_text(dir_ / "translations" / name, text);
  }
  // Loads and returns what the loader said on standard error.
  std::string load(const char* language = "en") { return load_quietly(dir_.path().string(), language); }
  static std::string load_quietly(const std::string& root, const char* language) {
    testing::internal::CaptureStderr();
    xlate_init(root.c_str(), language);
    return testing::internal::GetCapturedStderr();
  }
  void put(uint32_t addr, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) ram_[(addr & 0x1fffff) + i] = bytes[i];
  }
  void put_text(uint32_t addr, const std::string& s) {
    put(addr, std::vector<uint8_t>(s.begin(), s.end()));
    ram_[(addr & 0x1fffff) + s.size()] = 0;
  }
  std::vector<uint8_t> at(uint32_t addr, size_t n) const {
    return std::vector<uint8_t>(ram_.begin() + long(addr & 0x1fffff), ram_.begin() + long((addr & 0x1fffff) + n));
  }
  static constexpr const char* kVars[] = {"PSX_LANG", "PSX_XLATE_LE", "PSX_XLATE_CAPTURE", "PSX_XLATE_ALLOW_NUL"};
  std::vector<uint8_t> ram_;
  uint8_t* saved_base_ = nullptr;
  uint32_t saved_mask_ = 0;
  std::vector<std::pair<bool, std::string>> saved_env_;
  CpuContext ctx_{};
  qrtest::TempDir dir_, empty_;
};

TEST_F(Xlate, HiIsWrittenBelowTheStackInEitherByteOrder) {
  file("t.toml", "[[entry]]\nsrc_hex = \"414243\"\nen = \"Hi!\"\n");
  const std::vector<uint8_t> big = {0x82, 0x67, 0x82, 0x89, 0x81, 0x49, 0x00};
  const std::vector<uint8_t> little = {0x67, 0x82, 0x89, 0x82, 0x49, 0x81, 0x00};
  for (bool le : {false, true}) {
    SCOPED_TRACE(le ? "PSX_XLATE_LE=1" : "default order");
    if (le) setenv("PSX_XLATE_LE", "1", 1);
    env_cache_reset();
    load();
    put_text(kText, "ABC");
    ctx_.gpr[4] = kText;
    xlate_on_print(&ctx_, 0x80020000);
    EXPECT_EQ(ctx_.gpr[4], kScratch);
    EXPECT_EQ(at(kScratch, 7), le ? little : big);
  }
}

TEST_F(Xlate, TwoTranslatedRegistersOfOneCallEachKeepTheirOwnText) {
  file("t.toml",
       "[[entry]]\nsrc_hex = \"414243\"\nen = \"Hi!\"\n[[entry]]\nsrc_hex = \"58595A\"\nen = \"Yo\"\n");
  load();
  put_text(kText, "ABC");
  put_text(kText2, "XYZ");
  ctx_.gpr[4] = kText;
  ctx_.gpr[6] = kText2;
  xlate_on_print(&ctx_, 0x80020000);
  EXPECT_EQ(ctx_.gpr[4], kScratch);
  EXPECT_EQ(ctx_.gpr[6], kScratch - 0x208);
  EXPECT_EQ(at(kScratch, 7), (std::vector<uint8_t>{0x82, 0x67, 0x82, 0x89, 0x81, 0x49, 0x00}));
  EXPECT_EQ(at(kScratch - 0x208, 5), (std::vector<uint8_t>{0x82, 0x78, 0x82, 0x8F, 0x00}));
  // A call whose argument points into an output just written is left alone.
  ctx_.gpr[4] = kScratch;
  ctx_.gpr[6] = 0;
  xlate_on_print(&ctx_, 0x80020000);
  EXPECT_EQ(ctx_.gpr[4], kScratch);
}

TEST_F(Xlate, WhichStringsQualify) {
  file("t.toml",
       "[[entry]]\nsrc_hex = \"4142\"\nen = \"no\"\n"
       "[[entry]]\nsrc_hex = \"82A082A2\"\nen = \"two wide\"\n"
       "[[entry]]\nsrc_hex = \"41014243\"\nen = \"control\"\n");
  load();
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t stack;
    bool translated;
  };
  const Case cases[] = {
      {{'A', 'B'}, kSp, false},                   // two visible characters are not enough
      {{0x82, 0xA0, 0x82, 0xA2}, kSp, true},      // two two-byte characters are
      {{0x82, 0xA0, 0x82, 0xA2}, 0x80000F00, false},  // a stack below 0x80001000 gives no room
      {{'A', 0x01, 'B', 'C'}, kSp, false},        // a control byte keeps the original
  };
  for (const Case& t : cases) {
    std::vector<uint8_t> s = t.bytes;
    s.push_back(0);
    put(kText, s);
    ctx_ = CpuContext{};
    ctx_.gpr[29] = t.stack;
    ctx_.gpr[4] = kText;
    xlate_on_print(&ctx_, 0x80020000);
    EXPECT_EQ(ctx_.gpr[4] != kText, t.translated) << int(t.bytes[0]) << " " << t.bytes.size();
  }
}

TEST_F(Xlate, TheLanguageChoosesTheKeyAndJpLoadsWithoutApplying) {
  file("t.toml",
       "[[entry]]\nsrc_hex = \"414243\"\nfr = \"Oui\"\nen = \"Yes\"\n"
       "[[entry]]\nsrc_hex = \"444546\"\nen = \"Only\"\n");
  struct Case {
    const char* lang;
    std::vector<uint8_t> first;  // what ABC becomes
    bool apply;
  };
  const Case cases[] = {
      {"fr", {0x82, 0x6E, 0x82, 0x95, 0x82, 0x89, 0}, true},
      {"en", {0x82, 0x78, 0x82, 0x85, 0x82, 0x93, 0}, true},
      {"jp", {}, false},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.lang);
    setenv("PSX_LANG", t.lang, 1);
    const std::string said = load("en");
    const std::string folder = (dir_ / "translations").string();
    EXPECT_NE(said.find(std::string("[xlate] loaded 2 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from "
                                    "1 file(s) in ") +
                        folder + " (lang=" + t.lang + " apply=" + (t.apply ? "on" : "off") + ")\n"),
              std::string::npos)
        << said;
    put_text(kText, "ABC");
    put_text(kText2, "DEF");
    ctx_.gpr[4] = kText;
    ctx_.gpr[5] = kText2;
    xlate_on_print(&ctx_, 0x80020000);
    if (!t.apply) {
      EXPECT_EQ(ctx_.gpr[4], kText);
      continue;
    }
    EXPECT_EQ(at(ctx_.gpr[4], 7), t.first);
    EXPECT_EQ(at(ctx_.gpr[5], 2), (std::vector<uint8_t>{0x82, 0x6E})) << "only en: the en text";
    ctx_.gpr[4] = ctx_.gpr[5] = 0;
  }
}

TEST_F(Xlate, AGlyphLabelIsPaddedOrCutToItsEvenWidth) {
  // Labels are patched on the first hook call and every 512th after it: 512
  // calls hold one such call wherever the count stands.
  file("t.toml",
       "[[glyph_label]]\naddr = 0x80030000\nsrc_hex = \"41424344\"\nwidth = 7\nen = \"Translated\"\n"
       "[[glyph_label]]\naddr = 0x80030100\nsrc_hex = \"41424344\"\nwidth = 7\nen = \"Z\"\n");
  load();
  put(0x80030000, {'A', 'B', 'C', 'D', 'x', 'y', 'z', 'w'});
  put(0x80030100, {'A', 'B', 'C', 'D', 'x', 'y', 'z', 'w'});
  for (int i = 0; i < 512; ++i) xlate_on_print(&ctx_, 0x80020000);
  EXPECT_EQ(at(0x80030000, 8), (std::vector<uint8_t>{0x73, 0x82, 0x92, 0x82, 0x81, 0x82, 'z', 'w'}))
      << "three characters, six bytes, low byte first";
  EXPECT_EQ(at(0x80030100, 8), (std::vector<uint8_t>{0x79, 0x82, 0x40, 0x81, 0x40, 0x81, 'z', 'w'}));
}

TEST_F(Xlate, AVramPatchAppliesOnlyInsideTheUploadAndOverItsSourceTexels) {
  file("t.toml", "[[vram_patch]]\nx = 100\ny = 200\nw = 2\nh = 1\nsrc_hex = \"34120100\"\nen_hex = \"FFFF0080\"\n");
  load();
  // The software rasterizer's VRAM is the one the patch reads and writes.
  std::vector<uint16_t> vram(0x80000, 0);
  soft_set_vram(vram.data());
  uint16_t* px = &vram[200 * 1024 + 100];
  px[0] = 0x1234;
  px[1] = 0x0001;
  xlate_on_vram_upload(101, 200, 10, 10);  // holds only the patch's right texel
  EXPECT_EQ(px[0], 0x1234);
  xlate_on_vram_upload(96, 196, 16, 16);
  EXPECT_EQ(px[0], 0xFFFF);
  EXPECT_EQ(px[1], 0x8000);
  px[1] = 0x0002;  // the source no longer matches
  px[0] = 0x1234;
  xlate_on_vram_upload(96, 196, 16, 16);
  EXPECT_EQ(px[0], 0x1234);
  soft_set_vram(nullptr);
}

TEST_F(Xlate, LaterFilesByNameWinAndBrokenElementsOrFilesAreSkipped) {
  file("b.toml", "[[entry]]\nsrc_hex = \"414243\"\nen = \"Bee\"\n");
  file("a.toml", "[[entry]]\nsrc_hex = \"414243\"\nen = \"Ay\"\n");
  file("c.toml", "entry = [ \"not a table\", { src_hex = \"444546\", en = \"Dee\" } ]\n");
  file("d.toml", "[[entry]\nsrc_hex = \"47\"\n");
  file("e.toml", "[[entry]]\nsrc_hex = \"4g4243\"\nen = \"bad hex\"\n");
  const std::string said = load();
  EXPECT_NE(said.find("[xlate] skipped " + (dir_ / "translations" / "d.toml").string() + ": "), std::string::npos)
      << said;
  EXPECT_NE(said.find("from 4 file(s)"), std::string::npos) << said;
  put_text(kText, "ABC");
  put_text(kText2, "DEF");
  ctx_.gpr[4] = kText;
  ctx_.gpr[5] = kText2;
  xlate_on_print(&ctx_, 0x80020000);
  EXPECT_EQ(at(ctx_.gpr[4], 2), (std::vector<uint8_t>{0x82, 0x61})) << "b.toml is read after a.toml";
  EXPECT_EQ(at(ctx_.gpr[5], 2), (std::vector<uint8_t>{0x82, 0x63})) << "the table after the string";
}

TEST(XlateText, HexAndHash) {
  EXPECT_EQ(xlate_hex_decode("8a4"), (std::vector<uint8_t>{0x8A}));
  EXPECT_TRUE(xlate_hex_decode("8g").empty());
  EXPECT_TRUE(xlate_hex_decode("8").empty());
  EXPECT_EQ(xlate_hex_decode_u16("34120100"), (std::vector<uint16_t>{0x1234, 0x0001}));
  EXPECT_TRUE(xlate_hex_decode_u16("341201").empty());
  EXPECT_EQ(xlate_string_hash(nullptr, 0), 0x14650fb0739d0383ull);
  const uint8_t a = 'a';
  EXPECT_EQ(xlate_string_hash(&a, 1), (0x14650fb0739d0383ull ^ 'a') * 0x100000001b3ull);
  EXPECT_EQ(xlate_ascii_to_sjis('0'), 0x824F);
  EXPECT_EQ(xlate_ascii_to_sjis('z'), 0x829A);
  EXPECT_EQ(xlate_ascii_to_sjis('#'), 0x8140);
}

}  // namespace

// The debug back end reports the loaded tables, and "reload" loads again.
TEST_F(Xlate, DebugBackEndAnswersEachArgumentAsJson) {
  file("t.toml", "[[entry]]\nsrc_hex = \"414243\"\nen = \"Hi \\\"you\\\"\"\n");
  load();
  char out[4096];
  struct Case {
    const char* argument;
    const char* starts;
  };
  for (const Case& c : {Case{nullptr, "{\"lang\":\"en\",\"apply\":true,\"capture\":false,\"table_entries\":1,"},
                        Case{"stats", "{\"lang\":\"en\""}, Case{"glyph", "["}, Case{"todo", "["},
                        Case{"anything", "["}, Case{"vpatch", "{\"applied_now\":0,\"patches\":["},
                        Case{"reload", "{\"reloaded\":true,\"entries\":1}"}}) {
    const int n = xlate(c.argument, out, sizeof out);
    ASSERT_GT(n, 0) << (c.argument ? c.argument : "(null)");
    EXPECT_EQ(std::string(out, size_t(n)).rfind(c.starts, 0), 0u) << out;
  }
  EXPECT_EQ(xlate("stats", nullptr, 10), 0);
  EXPECT_EQ(xlate("stats", out, 0), 0);
  // A short buffer still ends in a NUL.
  EXPECT_EQ(xlate("stats", out, 8), 7);
  EXPECT_EQ(std::string(out), "{\"lang\"");
}
