// The "pfx 1" effect format: every error a user's file can make is answered
// with its exact message and line, valid variants of layout parse alike, and
// shader files are found, size-checked and refused as the loader promises.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "gl/pfx.h"

namespace fs = std::filesystem;

namespace {

// A loader that accepts every word and hands back the word as the source.
char* echo_loader(const char* word, const char*, char*, size_t) {
  // Each call gives a fresh malloc copy, so the sources kept in an effect share no storage with
  // the preset text.
  return strdup(word);
}

// Carries one parse result out of parse(). It does not release fx itself, so a test whose parse
// succeeds has to call pfx_effect_free on it.
struct Parsed {
  int ok;
  std::string err;
  PfxEffect fx;
};

Parsed parse(const std::string& text, PfxShaderLoader loader = echo_loader) {
  Parsed p{};
  // Zeroed so that a successful parse, which may write no message, yields an empty string.
  char err[256] = {0};
  p.ok = pfx_parse(text.c_str(), "t", loader, nullptr, &p.fx, err, sizeof err);
  p.err = err;
  return p;
}

struct ErrorCase {
  const char* text;
  // Null marks the one text that has to parse; the loop then checks its mask input instead of a
  // message.
  const char* message;
};

TEST(PfxParse, EveryErrorHasItsMessageAndLine) {
  const std::string sixteen = [] {
    std::string s = "pfx 1\n";
    for (int i = 0; i < 16; ++i) s += "pass p" + std::to_string(i) + "\nshader a\n";
    return s + "pass p16\n";
  }();
  const ErrorCase cases[] = {
      {"", "line 0: empty preset"},
      {"# only a comment\n\n  \t# another\n", "line 3: empty preset"},
      {"pfx 1\n", "line 1: no passes"},
      {"pfx 1\n# tail", "line 2: no passes"},
      {"pfx 2\npass a\n", "line 1: expected 'pfx 1' first"},
      {"\n\npfx\n", "line 3: expected 'pfx 1' first"},
      {"pass a\npfx 1\n", "line 1: expected 'pfx 1' first"},
      {"pfx 1\nshader x\n", "line 2: 'shader' outside a pass"},
      {"pfx 1\nbogus\n", "line 2: 'bogus' outside a pass"},
      {sixteen.c_str(), "line 34: more than 16 passes"},
      {"pfx 1\npass\n", "line 2: pass needs a name"},
      {"pfx 1\npass a\nshader x\npass a\n", "line 4: duplicate pass 'a'"},
      {"pfx 1\npass a\nshader\n", "line 3: shader needs an argument"},
      {"pfx 1\npass a\ninput u_tex\n", "line 3: input <sampler> <source>"},
      {"pfx 1\npass a\ninput a source\ninput b source\ninput c source\ninput d source\ninput e source\n",
       "line 7: more than 4 inputs"},
      {"pfx 1\npass a\ninput u previous\n", "line 3: the first pass has no previous"},
      {"pfx 1\npass a\nshader x\ninput u a\n", "line 4: unknown input 'a' (source, mask, previous or an earlier pass)"},
      {"pfx 1\npass a\nshader x\ninput u b\npass b\n",
       "line 4: unknown input 'b' (source, mask, previous or an earlier pass)"},
      {"pfx 1\npass mask\nshader x\npass b\ninput u mask\nshader y\n#\n", nullptr},
      {"pfx 1\npass a\nuniform a 1\nuniform b 1\nuniform c 1\nuniform d 1\nuniform e 1\nuniform f 1\n"
       "uniform g 1\nuniform h 1\nuniform\n",
       "line 11: more than 8 uniforms"},
      {"pfx 1\npass a\nuniform\n", "line 3: uniform needs a name"},
      {"pfx 1\npass a\nuniform u_x\n", "line 3: uniform 'u_x' needs 1..4 values"},
      {"pfx 1\npass a\nuniform u_x 1.0f\n", "line 3: bad number '1.0f'"},
      {"pfx 1\npass a\nuniform u_x 1 2 z\n", "line 3: bad number 'z'"},
      {"pfx 1\npass a\nscale 0\n", "line 3: scale must be in (0, 4]"},
      {"pfx 1\npass a\nscale 4.5\n", "line 3: scale must be in (0, 4]"},
      {"pfx 1\npass a\nscale big\n", "line 3: scale must be in (0, 4]"},
      {"pfx 1\npass a\nscale\n", "line 3: scale must be in (0, 4]"},
      {"pfx 1\npass a\nformat rgb\n", "line 3: format must be rgba8 or rgba16f"},
      {"pfx 1\npass a\nfilter cubic\n", "line 3: filter must be linear or nearest"},
      {"pfx 1\npass a\ngenerated skip\n", "line 3: generated must be reuse or run"},
      {"pfx 1\npass a\nblend add\n", "line 3: blend must be replace or screen"},
      {"pfx 1\npass a\nwobble 3\n", "line 3: unknown directive 'wobble'"},
      {"pfx 1\npass a\nshader x\npass b\n", "pass 'b' has no shader"},
      {"pfx 1\npass a\nshader x\nblend screen\npass b\nshader y\n", "pass 'a': only the last pass may blend"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Parsed p = parse(c.text);
    if (!c.message) {
      // A pass named "mask" is never an input: the word means the mask.
      ASSERT_EQ(p.ok, 1) << p.err;
      EXPECT_EQ(p.fx.passes[1].inputs[0].source, PFX_SRC_MASK);
      EXPECT_EQ(p.fx.uses_mask, 1);
      pfx_effect_free(const_cast<PfxEffect*>(&p.fx));
      continue;
    }
    EXPECT_EQ(p.ok, 0);
    EXPECT_EQ(p.err, c.message);
    // A failed parse has to leave nothing to free. In several rows a shader was already loaded
    // when the error came, so the whole passes array is searched, not just the first pass_count
    // entries.
    EXPECT_EQ(p.fx.pass_count, 0);
    for (const PfxPass& pass : p.fx.passes) EXPECT_EQ(pass.shader, nullptr);
  }
}

TEST(PfxParse, LayoutVariantsParseAlike) {
  const char* plain =
      "pfx 1\npass a\nshader s1\ninput u_tex source\nscale 0.5\nformat rgba16f\nfilter nearest\n"
      "generated reuse\nuniform u_v 1 2 3 4\npass b\nshader s2\ninput u_a a\ninput u_b previous\n"
      "input u_m mask\ninput u_d source_down\nblend screen\nscale 2\ngenerated reuse\n";
  // Same effect with CRLF ends, tabs, indentation, comments and no final newline. It also shows
  // what is tolerated: surplus words after a complete directive, a fifth and sixth uniform value,
  // and letters behind the scale number. Uniform values are stricter, as the error table refuses
  // '1.0f'.
  const char* dressed =
      "# effect\r\npfx 1 and more words\r\n\r\npass a # first\r\n\tshader s1\t\r\n  input\tu_tex  source#c\r\n"
      "  scale 0.5x\r\n  format rgba16f\r\n  filter nearest\r\n  generated reuse\r\n"
      "  uniform u_v 1 2 3 4 5 6\r\npass b\r\n shader s2\r\n input u_a a\r\n input u_b previous\r\n"
      " input u_m mask\r\n input u_d source_down\r\n blend screen\r\n scale 2\r\n generated reuse";
  Parsed a = parse(plain);
  Parsed b = parse(dressed);
  ASSERT_EQ(a.ok, 1) << a.err;
  ASSERT_EQ(b.ok, 1) << b.err;
  for (const Parsed* p : {&a, &b}) {
    const PfxEffect& fx = p->fx;
    ASSERT_EQ(fx.pass_count, 2);
    EXPECT_EQ(fx.uses_mask, 1);
    EXPECT_STREQ(fx.passes[0].shader, "s1");
    EXPECT_STREQ(fx.passes[1].shader, "s2");
    EXPECT_FLOAT_EQ(fx.passes[0].scale, 0.5f);
    // The settings are stored as numbers: 1 is rgba16f here, and in the checks that follow
    // nearest, reuse and, for the last pass, screen.
    EXPECT_EQ(fx.passes[0].format, 1);
    EXPECT_EQ(fx.passes[0].filter, 1);
    EXPECT_EQ(fx.passes[0].generated, 1);
    ASSERT_EQ(fx.passes[0].uniform_count, 1);
    EXPECT_EQ(fx.passes[0].uniforms[0].count, 4);
    // The fourth value is the last one kept; the 5 and 6 of the second text are dropped.
    EXPECT_FLOAT_EQ(fx.passes[0].uniforms[0].values[3], 4.0f);
    // The last pass always runs at the image size, on every frame.
    EXPECT_FLOAT_EQ(fx.passes[1].scale, 1.0f);
    // Both texts ask for scale 2 and reuse on pass b, so the 1.0 above and the 0 here show that
    // the parser overrides them.
    EXPECT_EQ(fx.passes[1].generated, 0);
    EXPECT_EQ(fx.passes[1].blend, 1);
    // A source that is a pass is stored as its index. For the second pass, 'previous' and the name
    // 'a' both resolve to pass 0, while the mask and the reduced source have constants of their
    // own.
    const int32_t want[4] = {0, 0, PFX_SRC_MASK, PFX_SRC_SOURCE_DOWN};
    ASSERT_EQ(fx.passes[1].input_count, 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(fx.passes[1].inputs[i].source, want[i]) << i;
  }
  pfx_effect_free(&a.fx);
  pfx_effect_free(&b.fx);
}

TEST(PfxParse, LongWordsAreCutNotRefused) {
  const std::string name40(40, 'n');
  const std::string text =
      "pfx 1\npass " + name40 + "\nshader x\ninput " + name40 + " source\nformat rgba16fxxxxxxxxx\n";
  Parsed p = parse(text);
  // "rgba16fxxxxxxxxx" is cut to 15 characters and still is no format.
  EXPECT_EQ(p.err, "line 5: format must be rgba8 or rgba16f");
  // The failed parse above left no shader behind, so p can be overwritten without a free.
  p = parse("pfx 1\npass " + name40 + "\nshader x\ninput " + name40 + " source\n");
  ASSERT_EQ(p.ok, 1) << p.err;
  // Of the 40 letters 31 remain, for pass names and sampler names alike.
  EXPECT_EQ(std::string(p.fx.passes[0].name), std::string(31, 'n'));
  EXPECT_EQ(std::string(p.fx.passes[0].inputs[0].sampler), std::string(31, 'n'));
  pfx_effect_free(&p.fx);
}

TEST(PfxParse, BuiltinPresetsParseWithTheirShape) {
  struct Want {
    const char* name;
    int passes;
    int mask;
  };
  // Only bloom reads the mask; both FXAA presets are a single pass that works without one.
  for (const Want& w : {Want{"bloom", 8, 1}, Want{"fxaa", 1, 0}, Want{"fxaa_hq", 1, 0}}) {
    PfxEffect fx;
    char msg[256] = {0};
    ASSERT_EQ(pfx_load_builtin_preset(w.name, &fx, msg, sizeof msg), 1) << w.name << ": " << msg;
    EXPECT_STREQ(fx.name, w.name);
    EXPECT_EQ(fx.pass_count, w.passes);
    EXPECT_EQ(fx.uses_mask, w.mask);
    for (int i = 0; i < fx.pass_count; ++i) EXPECT_NE(fx.passes[i].shader, nullptr);
    pfx_effect_free(&fx);
  }
  // Loaded again to check single values that the loop above does not look at.
  PfxEffect bloom;
  char msg[256] = {0};
  ASSERT_EQ(pfx_load_builtin_preset("bloom", &bloom, msg, sizeof msg), 1);
  const PfxPass& bright = bloom.passes[0];
  EXPECT_FLOAT_EQ(bright.scale, 0.25f);
  EXPECT_EQ(bright.format, 1);
  EXPECT_EQ(bright.generated, 1);
  EXPECT_EQ(bright.inputs[0].source, PFX_SRC_SOURCE_DOWN);
  EXPECT_EQ(bright.inputs[1].source, PFX_SRC_MASK);
  EXPECT_FLOAT_EQ(bloom.passes[5].uniforms[0].values[0], 3.0f);  // h3 spreads 3 texels
  EXPECT_EQ(bloom.passes[7].blend, 1);
  EXPECT_STREQ(bloom.passes[7].name, "composite");
  // The array is a temporary that is gone after this statement, so the 0.8 read back on the next
  // line has to be a copy held in the effect, in place of the preset's number.
  EXPECT_EQ(pfx_set_uniform(&bloom, "u_thr", 1, (const float[]){0.8f}), 1);
  EXPECT_FLOAT_EQ(bloom.passes[0].uniforms[0].values[0], 0.8f);
  pfx_effect_free(&bloom);

  PfxEffect none;
  // No preset text is parsed for an unknown name, so the message has no line number.
  EXPECT_EQ(pfx_load_builtin_preset("glow", &none, msg, sizeof msg), 0);
  EXPECT_STREQ(msg, "unknown preset 'glow'");
  // Presets never read files; unknown built-in names are named.
  Parsed p = parse("pfx 1\npass a\nshader lut.glsl\n", pfx_builtin_shader);
  // With the built-in loader a word without the 'builtin:' prefix is refused outright instead of
  // being looked up on disk. The parser puts the line number in front of the loader's message.
  EXPECT_EQ(p.err, "line 3: built-in presets take built-in shaders only: 'lut.glsl'");
  p = parse("pfx 1\npass a\nshader builtin:sharpen\n", pfx_builtin_shader);
  EXPECT_EQ(p.err, "line 3: unknown built-in shader 'sharpen'");
}

// Gives each test a folder with a 'sub' folder inside and removes both afterwards. The process id
// in the name keeps test processes that run side by side apart.
class PfxFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qr-pfx-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "sub");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Binary mode keeps the byte count exact, which the size limit test depends on. The temporary
  // stream closes at the end of the statement, so the file is complete before it is loaded.
  void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  int load(const std::string& path, PfxEffect* fx, std::string* msg) {
    char m[256] = {0};
    const int ok = pfx_load_file(path.c_str(), fx, m, sizeof m);
    *msg = m;
    return ok;
  }
  fs::path dir_;
};

TEST_F(PfxFiles, ShaderPathsAreRelativeToTheEffectUnlessAbsolute) {
  write(dir_ / "sub" / "lut.glsl", "void main() { o = vec4(1); }\n");
  write(dir_ / "abs.glsl", "void main() { o = vec4(0); }\n");
  // The file lut.glsl exists only in 'sub', so the first pass loads only if the effect's own
  // folder is searched. The second names a file outside it by its full path, and the third takes
  // its source from the built-in table.
  write(dir_ / "sub" / "fx.pfx", "pfx 1\npass a\nshader lut.glsl\npass b\nshader " + (dir_ / "abs.glsl").string() +
                                     "\npass c\nshader builtin:blur\n");
  PfxEffect fx;
  std::string msg;
  ASSERT_EQ(load((dir_ / "sub" / "fx.pfx").string(), &fx, &msg), 1) << msg;
  EXPECT_STREQ(fx.passes[0].shader, "void main() { o = vec4(1); }\n");
  EXPECT_STREQ(fx.passes[1].shader, "void main() { o = vec4(0); }\n");
  EXPECT_STREQ(fx.passes[2].shader, pfx_builtin_shader_source("blur"));
  pfx_effect_free(&fx);

  // A backslash folder is kept as written and joined with '/'.
  char m[160] = {0};
  // Called directly, as no such folder is needed: the open fails and the message shows the joined
  // path.
  EXPECT_EQ(pfx_resolve_shader("lut.glsl", "C:\\fx", m, sizeof m), nullptr);
  EXPECT_STREQ(m, "cannot open 'C:\\fx/lut.glsl'");
  write(dir_ / "sub" / "missing.pfx", "pfx 1\npass a\n\nshader nothere.glsl\n");
  EXPECT_EQ(load((dir_ / "sub" / "missing.pfx").string(), &fx, &msg), 0);
  EXPECT_EQ(msg, "line 4: cannot open '" + (dir_ / "sub" / "nothere.glsl").string() + "'");
  // A missing effect file is reported without a line.
  EXPECT_EQ(load((dir_ / "none.pfx").string(), &fx, &msg), 0);
  EXPECT_EQ(msg, "cannot open '" + (dir_ / "none.pfx").string() + "'");
}

TEST_F(PfxFiles, ShaderFilesUpToOneMebibyteLoad) {
  // 1048576 is 1024 x 1024, exactly the limit. The replacement below swaps four characters for
  // four, so the length stays the same, and the second file is a single byte over.
  std::string body(1048576, ' ');
  body.replace(0, 4, "// x");
  write(dir_ / "big.glsl", body);
  write(dir_ / "bigger.glsl", body + " ");
  char m[160] = {0};
  char* text = pfx_read_file((dir_ / "big.glsl").c_str(), m, sizeof m);
  ASSERT_NE(text, nullptr) << m;
  // Measured up to the terminator, so this also shows that a zero byte follows the last character
  // and none comes earlier.
  EXPECT_EQ(std::string(text).size(), 1048576u);
  // The caller owns the returned text, which comes from malloc.
  std::free(text);
  EXPECT_EQ(pfx_read_file((dir_ / "bigger.glsl").c_str(), m, sizeof m), nullptr);
  EXPECT_EQ(std::string(m), "'" + (dir_ / "bigger.glsl").string() + "' too large");
  // A folder opens on this system but is no file.
  EXPECT_EQ(pfx_read_file(dir_.c_str(), m, sizeof m), nullptr);
  EXPECT_EQ(std::string(m), "cannot open '" + dir_.string() + "'");
  // A FIFO is refused without blocking the open.
  const std::filesystem::path fifo = dir_ / "fifo.glsl";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Nothing opens the write end, so an ordinary blocking open for reading would hang the test
  // here.
  EXPECT_EQ(pfx_read_file(fifo.c_str(), m, sizeof m), nullptr);
  EXPECT_EQ(std::string(m), "cannot open '" + fifo.string() + "'");
}

}  // namespace
