// The translation layer on a guest RAM of the test's own: the hook's bytes
// for a translated string (both byte orders, two registers in one call), the
// strings that qualify, the language a file's text is taken in, the fixed
// address labels, VRAM patches and how the files are read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/hooks/translation.h"
#include "content/xlate/xlate_tables.h"
#include "core/env.h"
#include "gpu/soft_raster.h"
#include "include/psx_runtime.h"
#include "support/test_support.h"

namespace {

// The stack pointer is deliberately not a multiple of eight, so the tests also cover the rounding
// in kScratch. The two text addresses lie 0x100 bytes apart, which leaves room for the short
// strings used here.
constexpr uint32_t kText = 0x80010000, kText2 = 0x80010100, kSp = 0x801FFF04;
// Where the first translated string of a call is expected: the stack pointer rounded down to
// eight, then 0x900 lower. 0x801FFF04 becomes 0x801FFF00, which gives 0x801FF600.
constexpr uint32_t kScratch = (kSp & ~7u) - 0x900;

// The layer works through global state (RAM base and mask, environment, loaded tables), so the
// fixture swaps in its own before each test and unloads the tables afterwards. Tests write files
// with file(), call load(), place strings in RAM and then call the hook.
class Xlate : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_base_ = g_ram_base;
    saved_mask_ = g_ram_mask;
    // Two megabytes match the mask 0x1fffff, so an address such as 0x80010000 lands at offset
    // 0x10000 of the vector.
    ram_.assign(0x200000, 0);
    g_ram_base = ram_.data();
    g_ram_mask = 0x1fffff;
    for (const char* v : kVars) {
      const char* old = std::getenv(v);
      // The flag keeps a variable that was unset apart from one set to an empty string.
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
    // The loaded tables outlive a test, so TearDown loads a root without translations while
    // capture reads 0. This runs before the RAM globals are put back, so the load still sees the
    // test's memory.
    setenv("PSX_XLATE_CAPTURE", "0", 1);
    load_quietly(empty_.path().string(), "en");  // no translations folder: everything off
    if (!saved_env_[2].first) unsetenv("PSX_XLATE_CAPTURE");
    env_cache_reset();
    g_ram_base = saved_base_;
    g_ram_mask = saved_mask_;
  }
  // Only writes the file; the tables change at the next load() or "reload" command.
  void file(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir_ / "translations");
    qrtest::write_text(dir_ / "translations" / name, text);
  }
  // Loads and returns what the loader said on standard error.
  std::string load(const char* language = "en") { return load_quietly(dir_.path().string(), language); }
  // GoogleTest allows one standard error capture at a time, so don't call this while a test is
  // capturing by itself.
  static std::string load_quietly(const std::string& root, const char* language) {
    testing::internal::CaptureStderr();
    xlate_init(root.c_str(), language);
    return testing::internal::GetCapturedStderr();
  }
  // The address is masked once and the index added after it, so a run of bytes must not cross the
  // end of the 2 MB.
  void put(uint32_t addr, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) ram_[(addr & 0x1fffff) + i] = bytes[i];
  }
  void put_text(uint32_t addr, const std::string& s) {
    put(addr, std::vector<uint8_t>(s.begin(), s.end()));
    ram_[(addr & 0x1fffff) + s.size()] = 0;
  }
  // Returns a copy, so a later hook call doesn't change bytes already fetched. The range must lie
  // inside the RAM.
  std::vector<uint8_t> at(uint32_t addr, size_t n) const {
    return std::vector<uint8_t>(ram_.begin() + long(addr & 0x1fffff), ram_.begin() + long((addr & 0x1fffff) + n));
  }
  // The order matters: saved_env_ is filled in step with this list, and TearDown refers to
  // PSX_XLATE_CAPTURE by its index, 2.
  static constexpr const char* kVars[] = {"PSX_LANG", "PSX_XLATE_LE", "PSX_XLATE_CAPTURE", "PSX_XLATE_ALLOW_NUL"};
  std::vector<uint8_t> ram_;
  uint8_t* saved_base_ = nullptr;
  uint32_t saved_mask_ = 0;
  std::vector<std::pair<bool, std::string>> saved_env_;
  CpuContext ctx_{};
  // dir_ is the root that file() fills; empty_ must never get a translations folder, because
  // TearDown uses it to unload everything.
  qrtest::TempDir dir_, empty_;
};

TEST_F(Xlate, HiIsWrittenBelowTheStackInEitherByteOrder) {
  file("t.toml", "[[entry]]\nsrc_hex = \"414243\"\nen = \"Hi!\"\n");
  // H is 0x8267, i is 0x8289 and ! is 0x8149, high byte first, then a single zero byte. The little
  // variant swaps each pair but keeps the one-byte terminator.
  const std::vector<uint8_t> big = {0x82, 0x67, 0x82, 0x89, 0x81, 0x49, 0x00};
  const std::vector<uint8_t> little = {0x67, 0x82, 0x89, 0x82, 0x49, 0x81, 0x00};
  // The default order has to come first, because the variable stays set once the second pass has
  // set it.
  for (bool le : {false, true}) {
    SCOPED_TRACE(le ? "PSX_XLATE_LE=1" : "default order");
    if (le) setenv("PSX_XLATE_LE", "1", 1);
    env_cache_reset();
    load();
    put_text(kText, "ABC");
    // Register 4 is the first argument register of the MIPS calling convention; the hook redirects
    // the string by changing it.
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
  // The second output of the same call lies 0x208 bytes below the first, at 0x801FF3F8, so neither
  // overwrites the other.
  EXPECT_EQ(ctx_.gpr[6], kScratch - 0x208);
  EXPECT_EQ(at(kScratch, 7), (std::vector<uint8_t>{0x82, 0x67, 0x82, 0x89, 0x81, 0x49, 0x00}));
  EXPECT_EQ(at(kScratch - 0x208, 5), (std::vector<uint8_t>{0x82, 0x78, 0x82, 0x8F, 0x00}));
  // A call whose argument points into an output just written is left alone.
  ctx_.gpr[4] = kScratch;
  // Clearing register 6 leaves the pointer in register 4 as the only candidate for this call.
  ctx_.gpr[6] = 0;
  xlate_on_print(&ctx_, 0x80020000);
  EXPECT_EQ(ctx_.gpr[4], kScratch);
}

// Every string tried here has an entry in the table, so one left alone was refused by a rule and
// not by a failed lookup.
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
    // A hit changes register 4, so each case starts from a cleared context with its own stack
    // pointer.
    ctx_ = CpuContext{};
    ctx_.gpr[29] = t.stack;
    ctx_.gpr[4] = kText;
    xlate_on_print(&ctx_, 0x80020000);
    EXPECT_EQ(ctx_.gpr[4] != kText, t.translated) << int(t.bytes[0]) << " " << t.bytes.size();
  }
}

// The first entry lists fr before en, so the result for en shows that the key's name decides, not
// its position. The second has no fr text, which tests the fallback.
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
    // The argument stays "en" while PSX_LANG changes, so the fr and jp results show that the
    // variable takes precedence over the argument.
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
    // With jp both entries are still counted as loaded, but the register keeps pointing at the
    // game's own string.
    if (!t.apply) {
      EXPECT_EQ(ctx_.gpr[4], kText);
      continue;
    }
    EXPECT_EQ(at(ctx_.gpr[4], 7), t.first);
    // 0x826E is the wide O of "Only", reached in the fr pass too.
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
  // Eight known bytes are placed although the source is only four long, so the test shows how far
  // the patch reaches: x and y are overwritten, z and w stay.
  put(0x80030000, {'A', 'B', 'C', 'D', 'x', 'y', 'z', 'w'});
  put(0x80030100, {'A', 'B', 'C', 'D', 'x', 'y', 'z', 'w'});
  // No argument register points at text; the calls serve only to reach a patching pass.
  for (int i = 0; i < 512; ++i) xlate_on_print(&ctx_, 0x80020000);
  // Width 7 is rounded down to 6, so "Translated" is cut to T (0x8273), r (0x8292) and a (0x8281).
  EXPECT_EQ(at(0x80030000, 8), (std::vector<uint8_t>{0x73, 0x82, 0x92, 0x82, 0x81, 0x82, 'z', 'w'}))
      << "three characters, six bytes, low byte first";
  // Z (0x8279) takes two bytes, and two wide spaces (0x8140) fill the other four.
  EXPECT_EQ(at(0x80030100, 8), (std::vector<uint8_t>{0x79, 0x82, 0x40, 0x81, 0x40, 0x81, 'z', 'w'}));
}

TEST_F(Xlate, AVramPatchAppliesOnlyInsideTheUploadAndOverItsSourceTexels) {
  // The hex holds 16-bit texels low byte first: 34120100 means 0x1234, 0x0001, and FFFF0080 means
  // 0xFFFF, 0x8000.
  file("t.toml", "[[vram_patch]]\nx = 100\ny = 200\nw = 2\nh = 1\nsrc_hex = \"34120100\"\nen_hex = \"FFFF0080\"\n");
  load();
  // The software rasterizer's VRAM is the one the patch reads and writes.
  std::vector<uint16_t> vram(0x80000, 0);
  soft_set_vram(vram.data());
  // VRAM is 1024 texels wide, so x 100, y 200 is index 200 * 1024 + 100; 0x80000 texels make 512
  // rows.
  uint16_t* px = &vram[200 * 1024 + 100];
  px[0] = 0x1234;
  px[1] = 0x0001;
  xlate_on_vram_upload(101, 200, 10, 10);  // holds only the patch's right texel
  EXPECT_EQ(px[0], 0x1234);
  // This upload covers x 96 to 111 and y 196 to 211, so both texels of the patch lie inside it.
  xlate_on_vram_upload(96, 196, 16, 16);
  EXPECT_EQ(px[0], 0xFFFF);
  EXPECT_EQ(px[1], 0x8000);
  // One wrong texel is enough to hold back the whole patch: the left one matches again, yet it
  // keeps 0x1234.
  px[1] = 0x0002;  // the source no longer matches
  px[0] = 0x1234;
  xlate_on_vram_upload(96, 196, 16, 16);
  EXPECT_EQ(px[0], 0x1234);
  // Detach the vector before it is destroyed, or the rasterizer would keep a dangling pointer.
  soft_set_vram(nullptr);
}

TEST_F(Xlate, LaterFilesByNameWinAndBrokenElementsOrFilesAreSkipped) {
  // b.toml is written before a.toml, so a win for "Bee" comes from the order of names, not of
  // creation.
  file("b.toml", "[[entry]]\nsrc_hex = \"414243\"\nen = \"Bee\"\n");
  file("a.toml", "[[entry]]\nsrc_hex = \"414243\"\nen = \"Ay\"\n");
  file("c.toml", "entry = [ \"not a table\", { src_hex = \"444546\", en = \"Dee\" } ]\n");
  file("d.toml", "[[entry]\nsrc_hex = \"47\"\n");
  file("e.toml", "[[entry]]\nsrc_hex = \"4g4243\"\nen = \"bad hex\"\n");
  // An unterminated literal key over bytes that are not UTF-8: the TOML
  // library read past its buffer on this shape.
  file("f.toml", std::string(" 'x800\xff\xff\xff\xff", 10));
  const std::string said = load();
  EXPECT_NE(said.find("[xlate] skipped " + (dir_ / "translations" / "f.toml").string() + ": "), std::string::npos)
      << said;
  EXPECT_NE(said.find("[xlate] skipped " + (dir_ / "translations" / "d.toml").string() + ": "), std::string::npos)
      << said;
  // a, b, c and e count as read, since a bad element costs only itself; d and f fail to parse and
  // don't count.
  EXPECT_NE(said.find("from 4 file(s)"), std::string::npos) << said;
  put_text(kText, "ABC");
  put_text(kText2, "DEF");
  ctx_.gpr[4] = kText;
  ctx_.gpr[5] = kText2;
  xlate_on_print(&ctx_, 0x80020000);
  // 0x8261 is the wide B of "Bee"; "Ay" would start with 0x8260.
  EXPECT_EQ(at(ctx_.gpr[4], 2), (std::vector<uint8_t>{0x82, 0x61})) << "b.toml is read after a.toml";
  EXPECT_EQ(at(ctx_.gpr[5], 2), (std::vector<uint8_t>{0x82, 0x63})) << "the table after the string";
}

// The debug back end reports what is loaded and what happened, as JSON.
nlohmann::json backend(const char* sub) {
  // The filler is not zero, so the terminator found after the text must have been written by the
  // call.
  std::vector<char> buf(1 << 16, '\x7f');
  const size_t n = xlate(sub, buf.data(), buf.size());
  EXPECT_LT(n, buf.size()) << sub;
  EXPECT_EQ(buf[n], '\0') << sub;
  // Exceptions are off: text that isn't JSON gives a discarded value, which the tests can check.
  return nlohmann::json::parse(std::string(buf.data(), n), nullptr, false);
}

TEST_F(Xlate, TheDebugBackEndReportsTheTablesAndDrivesThem) {
  file("t.toml",
       "[[entry]]\nsrc_hex = \"414243\"\nen = \"Hi!\"\n"
       "[[entry]]\nsrc_hex = \"58595A\"\nen = \"Yo\"\nram_addr = 0x80040000\n"
       "[[glyph_label]]\naddr = 0x80030000\nsrc_hex = \"41424344\"\nwidth = 8\nen = \"say \\\"hi\\\"\\n\"\n"
       "[[glyph_label]]\naddr = 0x80030100\nsrc_hex = \"51525354\"\nen = \"QQ\"\n"
       "[[vram_patch]]\nx = 100\ny = 200\nw = 2\nh = 1\nsrc_hex = \"34120100\"\nen_hex = \"FFFF0080\"\n");
  setenv("PSX_LANG", "en", 1);
  load("en");
  put(0x80030000, {'A', 'B', 'C', 'D'});
  put_text(kText, "ABC");
  ctx_.gpr[4] = kText;
  // The first call moves register 4 to the translated copy, and the later calls leave that pointer
  // alone, so only one hit is certain.
  for (int i = 0; i < 512; ++i) xlate_on_print(&ctx_, 0x80020000);  // one periodic pass among them
  nlohmann::json stats = backend(nullptr);
  ASSERT_FALSE(stats.is_discarded());
  EXPECT_EQ(stats, backend("stats")) << "no argument means stats";
  EXPECT_EQ(stats["lang"], "en");
  EXPECT_EQ(stats["apply"], true);
  EXPECT_EQ(stats["capture"], false);
  EXPECT_EQ(stats["table_entries"], 2);
  EXPECT_EQ(stats["glyph_labels"], 2);
  EXPECT_EQ(stats["glyph_patched"], 1);
  EXPECT_EQ(stats["glyph_pending"], 1) << "the second label's source never appeared";
  EXPECT_EQ(stats["vram_patches"], 1);
  EXPECT_EQ(stats["vram_applied"], 0);
  // The entry with ram_addr counts both here and in table_entries. It stays pending because RAM at
  // 0x80040000 holds zeros, not XYZ.
  EXPECT_EQ(stats["msg_inplace"], 1);
  EXPECT_EQ(stats["msg_inplace_patched"], 0);
  EXPECT_EQ(stats["msg_inplace_pending"], 1);
  EXPECT_GE(stats["calls"].get<uint64_t>(), 512u);
  EXPECT_GE(stats["hits"].get<uint64_t>(), 1u);

  const nlohmann::json glyphs = backend("glyph");
  ASSERT_EQ(glyphs.size(), 2u) << glyphs.dump();
  EXPECT_EQ(glyphs[0]["addr"], "80030000");
  EXPECT_EQ(glyphs[0]["width"], 8);
  EXPECT_EQ(glyphs[0]["patched"], true);
  EXPECT_EQ(glyphs[0]["en"], "say \"hi\"\n") << "quotes and control characters are escaped";
  EXPECT_EQ(glyphs[1]["patched"], false);

  std::vector<uint16_t> vram(0x80000, 0);
  soft_set_vram(vram.data());
  vram[200 * 1024 + 100] = 0x1234;
  vram[200 * 1024 + 101] = 0x0001;
  const nlohmann::json vpatch = backend("vpatch");
  soft_set_vram(nullptr);
  EXPECT_EQ(vpatch, nlohmann::json::parse(R"({"applied_now":1,"patches":[{"x":100,"y":200,"w":2,"h":1,"applied":1}]})"))
      << "applied wherever the last upload was";
  EXPECT_EQ(vram[200 * 1024 + 100], 0xFFFF);

  // Reload starts every count over.
  file("u.toml", "[[entry]]\nsrc_hex = \"444546\"\nen = \"Dee\"\n");
  testing::internal::CaptureStderr();
  const nlohmann::json reloaded = backend("reload");
  // Two entries from t.toml and the new one from u.toml.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[xlate] loaded 3 entries"), std::string::npos);
  EXPECT_EQ(reloaded, nlohmann::json::parse(R"({"reloaded":true,"entries":3})"));
  EXPECT_EQ(backend("stats")["glyph_patched"], 0);
}

TEST_F(Xlate, CapturedStringsAreListedAndTodoLeavesOutTranslatedOnes) {
  // Capture is switched on before load().
  setenv("PSX_XLATE_CAPTURE", "1", 1);
  file("t.toml", "[[entry]]\nsrc_hex = \"414243\"\nen = \"Hi!\"\n");
  load();
  const std::vector<uint8_t> kana = {0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4};  // three hiragana
  put(kText, kana);
  ram_[(kText & 0x1fffff) + kana.size()] = 0;
  ctx_.gpr[4] = kText;
  // Register 31 holds the return address on MIPS, and the record reports it as "ra".
  ctx_.gpr[31] = 0x80020123;
  for (int i = 0; i < 3; ++i) xlate_on_print(&ctx_, 0x80020000);
  // Records are found by the hash of the string's bytes without the terminator. Three prints of
  // one string share a record with count 3.
  const uint64_t hash = xlate_string_hash(kana.data(), kana.size());
  char hash_text[17];
  std::snprintf(hash_text, sizeof hash_text, "%016llx", static_cast<unsigned long long>(hash));
  // Captures outlive loads, so other tests' strings may be listed too.
  auto find = [&](const nlohmann::json& list) {
    for (const auto& r : list)
      if (r["hash"] == hash_text) return r;
    return nlohmann::json();
  };
  const nlohmann::json all = find(backend("all")), todo = find(backend("todo"));
  ASSERT_TRUE(all.is_object()) << backend("all").dump();
  EXPECT_EQ(all, todo);
  EXPECT_EQ(all["addr"], "80010000");
  EXPECT_EQ(all["pc"], "80020000");
  EXPECT_EQ(all["ra"], "80020123");
  EXPECT_EQ(all["len"], 6);
  EXPECT_EQ(all["count"], 3);
  EXPECT_EQ(all["term"], "nul");
  EXPECT_EQ(all["xl"], false);
  EXPECT_EQ(all["hex"], "82a082a282a4");

  // Rewriting the file and reloading must also update strings already captured: the record stays
  // in "all", now marked as translated.
  file("t.toml", "[[entry]]\nsrc_hex = \"82a082a282a4\"\nen = \"Aiu\"\n");
  testing::internal::CaptureStderr();
  backend("reload");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(find(backend("all"))["xl"], true);
  EXPECT_TRUE(find(backend("todo")).is_null()) << "a string with a translation is no longer to do";
}

TEST_F(Xlate, TheDebugBackEndNeverWritesPastItsBuffer) {
  file("t.toml", "[[glyph_label]]\naddr = 0x80030000\nsrc_hex = \"41\"\nen = \"A\"\n");
  load();
  EXPECT_EQ(xlate("stats", nullptr, 100), 0u);
  char one = 'x';
  EXPECT_EQ(xlate("stats", &one, 0), 0u);
  EXPECT_EQ(one, 'x');
  std::vector<char> whole(4096);
  const size_t full = xlate("stats", whole.data(), whole.size());
  // At size full the text lacks just the byte for its terminator, so its last character is
  // dropped; at size 1 only the terminator fits.
  for (size_t size : {size_t(1), size_t(16), full}) {
    std::vector<char> buf(size + 8, '\x7f');
    EXPECT_EQ(xlate("stats", buf.data(), size), full) << "the length the whole text needs";
    EXPECT_EQ(std::string(buf.data()), std::string(whole.data()).substr(0, size - 1));
    // The eight bytes past the stated size are guards that must keep their filler.
    for (size_t i = size; i < buf.size(); ++i) ASSERT_EQ(buf[i], '\x7f') << size;
  }
  // A listing stops taking records while it is short of room, and stays JSON.
  std::vector<char> small(200);
  const size_t n = xlate("glyph", small.data(), small.size());
  EXPECT_EQ(std::string(small.data(), n), "[]");
}

TEST(XlateText, HexAndHash) {
  // An odd digit at the end is dropped, so "8a4" gives one byte, while a character that isn't a
  // hex digit empties the whole result.
  EXPECT_EQ(xlate_hex_decode("8a4"), (std::vector<uint8_t>{0x8A}));
  EXPECT_TRUE(xlate_hex_decode("8g").empty());
  EXPECT_TRUE(xlate_hex_decode("8").empty());
  EXPECT_EQ(xlate_hex_decode_u16("34120100"), (std::vector<uint16_t>{0x1234, 0x0001}));
  // Three bytes don't make whole 16-bit values, and the result is empty instead of being cut to
  // one value.
  EXPECT_TRUE(xlate_hex_decode_u16("341201").empty());
  // An empty string returns the start value, and a null pointer is accepted with length zero.
  EXPECT_EQ(xlate_string_hash(nullptr, 0), 0x14650fb0739d0383ull);
  const uint8_t a = 'a';
  // Each byte is XORed in first and the result then multiplied, modulo 2 to the 64th.
  EXPECT_EQ(xlate_string_hash(&a, 1), (0x14650fb0739d0383ull ^ 'a') * 0x100000001b3ull);
  EXPECT_EQ(xlate_ascii_to_sjis('0'), 0x824F);
  EXPECT_EQ(xlate_ascii_to_sjis('z'), 0x829A);
  // A character without a wide form in the table, such as #, becomes the wide space 0x8140.
  EXPECT_EQ(xlate_ascii_to_sjis('#'), 0x8140);
}

}  // namespace
