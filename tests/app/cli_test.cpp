// The command line read in process: the argument table, the split-path rejoin
// and the cases where a value option stands last.
#include "app/cli.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "support/test_support.h"

namespace {

struct Parsed {
  StartupOptions opts;
  bool ok = false;
  std::string err;
  uint8_t headless = 0, headless_opengl = 0, hidden = 0;
};

Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "quillrune");
  // The options keep pointers into the argument strings, as they do into a
  // real argv: the strings live as long as the process.
  static std::deque<std::string> kept;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(kept.emplace_back(std::move(a)).data());
  g_headless = g_headless_opengl = g_hidden_window = 0;
  Parsed p;
  p.opts.arg_values.reserve(argv.size());
  testing::internal::CaptureStderr();
  p.ok = cli_parse(static_cast<int>(argv.size()), argv.data(), p.opts);
  p.err = testing::internal::GetCapturedStderr();
  p.headless = g_headless;
  p.headless_opengl = g_headless_opengl;
  p.hidden = g_hidden_window;
  g_headless = g_headless_opengl = g_hidden_window = 0;
  return p;
}

TEST(CommandLine, ValueOptionsAndFlags) {
  const Parsed p = parse({"--game", "g.toml", "--disc", "d.cue", "--memcard-dir", "cards", "--window-title", "--T--",
                          "--debug-port", "4370", "--headless-opengl", "--hidden-window", "--launcher", "-x"});
  EXPECT_STREQ(p.opts.game_path, "g.toml");
  EXPECT_STREQ(p.opts.disc_path, "d.cue");
  EXPECT_STREQ(p.opts.memcard_dir, "cards");
  EXPECT_STREQ(p.opts.window_title, "--T--");
  EXPECT_STREQ(p.opts.bios_path, "bios/OpenBIOS.BIN");
  EXPECT_FALSE(p.opts.bios_from_cli);
  EXPECT_EQ(p.headless, 1);
  EXPECT_EQ(p.headless_opengl, 1);
  EXPECT_EQ(p.hidden, 1);
  EXPECT_EQ(p.err, "quillrune: WARNING: ignoring unknown option -x\n");
}

TEST(CommandLine, UnknownOptionsAreIgnoredWithOneLineEach) {
  // A typo of --disc leaves the disc unset and says so; its value then reads
  // as a bare argument (the BIOS), as the table has it.
  Parsed p = parse({"--disk", "game.cue", "--headles", "-v"});
  EXPECT_EQ(p.opts.disc_path, nullptr);
  EXPECT_STREQ(p.opts.bios_path, "game.cue");
  EXPECT_EQ(p.headless, 0);
  EXPECT_EQ(p.err,
            "quillrune: WARNING: ignoring unknown option --disk\n"
            "quillrune: WARNING: ignoring unknown option --headles\n"
            "quillrune: WARNING: ignoring unknown option -v\n");
  EXPECT_TRUE(p.ok);
}

TEST(CommandLine, RendererWords) {
  const std::string unknown = "(accepted: software, opengl, vulkan); the configured renderer runs\n";
  const struct {
    const char* word;
    int32_t choice;
    bool named_unknown;
  } cases[] = {{"software", 0, false}, {"opengl", 1, false}, {"vulkan", 2, false},
               {"Vulkan", -1, true},   {"metal", -1, true},   {"banana", -1, true}};
  for (const auto& c : cases) {
    const Parsed p = parse({"--renderer", c.word});
    EXPECT_TRUE(p.ok) << c.word;
    EXPECT_EQ(p.opts.renderer_choice, c.choice) << c.word;
    // The word is consumed even when unknown: it never becomes a BIOS path.
    EXPECT_FALSE(p.opts.bios_from_cli) << c.word;
    EXPECT_EQ(p.err, c.named_unknown ? "quillrune: WARNING: unknown renderer '" + std::string(c.word) + "' " + unknown
                                     : std::string())
        << c.word;
  }
}

TEST(CommandLine, ValueOptionStandingLastStopsTheParse) {
  for (const char* option : {"--bios", "--game", "--disc", "--memcard-dir", "--renderer", "--window-title",
                             "--debug-port", "--net-bind", "--net-session-id"}) {
    const Parsed p = parse({"--headless", option});
    EXPECT_FALSE(p.ok) << option;
    EXPECT_EQ(p.err, "quillrune: option " + std::string(option) + " is missing its value (see --help)\n");
    EXPECT_FALSE(p.opts.bios_from_cli) << option;
    EXPECT_EQ(p.opts.netplay.enabled, 0) << option;
  }
  // A flag standing last needs nothing after it.
  for (const char* flag : {"--headless", "--netplay", "--hidden-window"}) EXPECT_TRUE(parse({flag}).ok) << flag;
}

TEST(CommandLine, HelpAndVersionAreAskedBeforeAnythingRuns) {
  const struct {
    std::vector<std::string> args;
    CliInfo info;
  } cases[] = {
      {{"--help"}, CliInfo::help},
      {{"--headless", "-h"}, CliInfo::help},
      {{"--version", "--help"}, CliInfo::version},
      {{"--disc", "d.cue", "--version"}, CliInfo::version},
      // A value is no option: a title or a path that reads "-h".
      {{"--window-title", "-h"}, CliInfo::none},
      {{"--bios", "--version"}, CliInfo::none},
      {{"--headless", "--HELP", "-help"}, CliInfo::none},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "quillrune");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    EXPECT_EQ(cli_info_request(static_cast<int>(argv.size()), argv.data()), c.info) << args[1];
  }
}

TEST(CommandLine, BareArgumentsChooseTheBiosOnce) {
  const Parsed p = parse({"first.bin", "second.bin"});
  EXPECT_STREQ(p.opts.bios_path, "first.bin");
  EXPECT_TRUE(p.opts.bios_from_cli);
  EXPECT_TRUE(p.opts.bios_path_chosen);
  EXPECT_EQ(p.err, "quillrune: ignoring unexpected positional argument after BIOS selection: second.bin\n");

  const Parsed later = parse({"first.bin", "--bios", "third.bin"});
  EXPECT_STREQ(later.opts.bios_path, "third.bin");
  EXPECT_EQ(later.err, "");
}

TEST(CommandLine, NetplayOptionsTurnNetplayOn) {
  const struct {
    std::vector<std::string> args;
  } cases[] = {
      {{"--netplay"}},         {{"--net-slot", "2"}},  {{"--net-input-player", "1"}}, {{"--net-bind", "0.0.0.0"}},
      {{"--net-peer", "h:1"}}, {{"--net-delay", "3"}}, {{"--net-session-id", "77"}}};
  for (const auto& c : cases) EXPECT_EQ(parse(c.args).opts.netplay.enabled, 1) << c.args[0];

  const Parsed p = parse({"--net-bind", std::string(100, 'b'), "--net-peer", "peer", "--net-slot", "2x",
                          "--net-session-id", "4000000000", "--net-delay", "-4"});
  EXPECT_EQ(std::string(p.opts.netplay.bind), std::string(63, 'b'));
  EXPECT_STREQ(p.opts.netplay.peer, "peer");
  EXPECT_EQ(p.opts.netplay.slot, 2);
  EXPECT_EQ(p.opts.netplay.session_id, 4000000000u);
  EXPECT_EQ(p.opts.netplay.delay, -4);
}

TEST(CommandLine, SplitPathsAreRejoined) {
  qrtest::TempDir dir;
  const std::string a = (dir / "My").string();
  qrtest::write_text(dir / "My BIOS.bin", "x");

  // Exists only when joined: both parts are taken.
  Parsed p = parse({"--bios", a, "BIOS.bin", "--headless"});
  EXPECT_EQ(std::string(p.opts.bios_path), a + " BIOS.bin");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.headless, 1);

  // Nothing exists: the first part alone; the second is a surplus bare argument.
  p = parse({"--bios", a, "Other.bin"});
  EXPECT_EQ(std::string(p.opts.bios_path), a);
  EXPECT_EQ(p.err, "quillrune: ignoring unexpected positional argument after BIOS selection: Other.bin\n");

  // A and "A B" both exist: the longest join wins and B is consumed.
  qrtest::write_text(dir / "My", "x");
  p = parse({"--disc", a, "BIOS.bin"});
  EXPECT_EQ(std::string(p.opts.disc_path), a + " BIOS.bin");
  EXPECT_FALSE(p.opts.bios_from_cli);

  // The search stops at the next option.
  p = parse({"--disc", a, "--headless", "BIOS.bin"});
  EXPECT_EQ(std::string(p.opts.disc_path), a);
  EXPECT_STREQ(p.opts.bios_path, "BIOS.bin");
}

TEST(CommandLine, TakenValuesStayValidForTheWholeRun) {
  const Parsed p = parse({"--bios", "b1", "--game", "g1", "--disc", "d1", "--memcard-dir", "m1", "--bios", "b2"});
  ASSERT_EQ(p.opts.arg_values.size(), 5u);
  EXPECT_EQ(p.opts.game_path, p.opts.arg_values[1].c_str());
  EXPECT_STREQ(p.opts.game_path, "g1");
  EXPECT_STREQ(p.opts.bios_path, "b2");
}

TEST(ErrorBox, HeadlessWritesOnlyTheStandardErrorLine) {
  g_headless = 1;
  testing::internal::CaptureStderr();
  host_error_box("Title", "Body text");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Title: Body text\n");
  g_headless = 0;
  g_hidden_window = 1;
  testing::internal::CaptureStderr();
  host_error_box("T2", "B2");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "T2: B2\n");
  g_hidden_window = 0;
}

}  // namespace
