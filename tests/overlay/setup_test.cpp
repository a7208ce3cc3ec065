// The overlay set-up thread: where the capture path comes from (environment,
// environment files, defaults), the path limit, and the switches that turn
// the autocompile off.
#include "overlay/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "overlay/autocompile.h"
#include "overlay/capture_store.h"
#include "overlay/overlay.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Checks how the set-up picks the capture path and whether it configures an autocompile command.
// The path tests call overlay_capture_path_choose directly, while the others run
// overlay_setup_thread as a plain call on the test's own thread and then query the global stores.
// The variables listed here are cleared before each test and put back afterwards, so the player's
// real environment cannot decide a result. Loops that run the set-up repeatedly reset the
// autocompile and capture stores first, since those outlive a call.
const char* const kVars[] = {"PSX_OVERLAY_CAPTURES", "PSX_OVERLAY_CAPTURE_ROOT", "PSX_OVERLAY_AUTOCOMPILE_CMD",
                             "PSX_OVERLAY_AUTOCOMPILE_OFF", "PSX_OVERLAY_AUTOCOMPILE_CWD", "PSX_OVERLAY_BACKEND"};

class OverlaySetupTest : public ::testing::Test {
 protected:
  qrtest::TempDir tmp;
  // An empty optional means the variable was unset, which differs from set to an empty string.
  std::optional<std::string> saved[std::size(kVars)];
  OverlaySetupInputs in;

  void SetUp() override {
    for (size_t i = 0; i < std::size(kVars); ++i) {
      if (const char* v = std::getenv(kVars[i])) saved[i] = v;
      unsetenv(kVars[i]);
    }
    // The executable's folder is nested so that its parents a and a/b can each hold an environment
    // file.
    fs::create_directories(tmp / "a/b/exe");
    fs::create_directories(tmp / "root");
    in.exe_dir = (tmp / "a/b/exe").string();
    in.project_root = (tmp / "root").string();
    in.game_id = "SLUS-00001";
  }
  void TearDown() override {
    autocompile_reset();
    capture_store_reset();
    overlay_runtime_reset();
    for (size_t i = 0; i < std::size(kVars); ++i) {
      if (saved[i])
        setenv(kVars[i], saved[i]->c_str(), 1);
      else
        unsetenv(kVars[i]);
    }
  }
  // Sets the mode after writing, because a new file's mode depends on the process umask and the
  // permissions are part of what is tested.
  void env_file(const fs::path& p, const std::string& text, mode_t mode = 0600) {
    qrtest::write_text(p, text);
    ::chmod(p.c_str(), mode);
  }
};

TEST_F(OverlaySetupTest, TheCapturePathComesFromTheEnvironmentItsFilesOrTheDefault) {
  const std::string root = in.project_root, exe = in.exe_dir;
  EXPECT_EQ(overlay_capture_path_choose(in), exe + "/overlay_captures.json");

  // Files: quotes go, a relative value is taken from the file's folder, a key
  // with a space before "=" is not a key.
  env_file(tmp / "a/.quillrune.env", "# far\nPSX_OVERLAY_CAPTURES=far.json\n");
  // The first line has a space before "=" and is skipped; the second counts, with its quotes
  // removed.
  env_file(tmp / "a/b/.quillrune.env", "  PSX_OVERLAY_CAPTURES = 'ignored.json'\nPSX_OVERLAY_CAPTURES='near.json'\n");
  EXPECT_EQ(overlay_capture_path_choose(in), (tmp / "a/b/near.json").string()) << "the nearest folder wins";
  // A capture root gains the game id as a folder and the standard file name, unlike
  // PSX_OVERLAY_CAPTURES, which names the file itself.
  env_file(fs::path(root) / ".env", "PSX_OVERLAY_CAPTURE_ROOT=\"caps\"\n");
  EXPECT_EQ(overlay_capture_path_choose(in), root + "/caps/SLUS-00001/overlay_captures.json")
      << "the project root wins over the executable's folders";

  // A file others may write is nobody's word.
  ::chmod((fs::path(root) / ".env").c_str(), 0622);
  // Mode 0622 lets group and others write, so the root's file is passed over and the search falls
  // back to the nearest file by the executable.
  EXPECT_EQ(overlay_capture_path_choose(in), (tmp / "a/b/near.json").string());

  // The environment wins over every file; relative to the project root.
  setenv("PSX_OVERLAY_CAPTURES", "mine.json", 1);
  EXPECT_EQ(overlay_capture_path_choose(in), root + "/mine.json");
  // An empty value counts as no choice, which lets the capture root variable decide.
  setenv("PSX_OVERLAY_CAPTURES", "", 1);
  setenv("PSX_OVERLAY_CAPTURE_ROOT", "/abs/root", 1);
  // The two slashes and two dots each become an underscore, giving "bad____id", so the id cannot
  // climb out of the root.
  in.game_id = "bad/../id";
  EXPECT_EQ(overlay_capture_path_choose(in), "/abs/root/bad____id/overlay_captures.json")
      << "the game id is made safe as a folder name";
}

TEST_F(OverlaySetupTest, AnOverlongDefaultEndsTheThread) {
  fs::path deep = tmp.path();
  while (deep.string().size() < 770) deep /= std::string(200, 'd');
  // The folder need not exist, as the length alone matters. The default comes to at least 770 + 22
  // = 792 characters and the variable's path has 801, so neither choice fits.
  in.exe_dir = deep.string();
  setenv("PSX_OVERLAY_CAPTURES", (std::string("/") + std::string(800, 'x')).c_str(), 1);
  try {
    overlay_setup_thread(in);
    ADD_FAILURE() << "the thread went on";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "overlay capture path exceeds runtime limit");
  }
  EXPECT_FALSE(overlay_active()) << "nothing after the failing step ran";
}

// "0" and unset leave the autocompile on, while "1" and "yes" turn it off. The capture store and
// the overlay runtime must come up in all four rows.
TEST_F(OverlaySetupTest, TheAutocompileSwitches) {
  const struct {
    const char* off;
    bool configured;
  } kCases[] = {{nullptr, true}, {"0", true}, {"1", false}, {"yes", false}};
  for (const auto& c : kCases) {
    autocompile_reset();
    capture_store_reset();
    setenv("PSX_OVERLAY_AUTOCOMPILE_CMD", "/bin/true --from-env", 1);
    if (c.off)
      setenv("PSX_OVERLAY_AUTOCOMPILE_OFF", c.off, 1);
    else
      unsetenv("PSX_OVERLAY_AUTOCOMPILE_OFF");
    ASSERT_NO_THROW(overlay_setup_thread(in)) << (c.off ? c.off : "(unset)");
    EXPECT_EQ(autocompile_configured(), c.configured) << (c.off ? c.off : "(unset)");
    EXPECT_TRUE(capture_store_ready());
    EXPECT_EQ(std::string(capture_path()), in.exe_dir + "/overlay_captures.json");
    EXPECT_TRUE(overlay_active());
  }
}

// The last row also gives a command in the environment: that one is configured, yet both warnings
// still appear.
TEST_F(OverlaySetupTest, AGameFilesCommandIsIgnoredWithAWarning) {
  // A game.toml naming a program must not get it run: only the player's
  // environment chooses one.
  const fs::path planted = tmp / "ran";
  const std::string cmd = "/bin/sh -c 'touch " + planted.string() + "'";
  const struct {
    bool gcc, tcc;
    const char* env;
    const char* backend;
    bool configured;
  } kCases[] = {{true, false, nullptr, "", false},
                {false, true, nullptr, "tcc", false},
                {true, true, nullptr, "tcc", false},
                {true, true, "/bin/true --from-env", "", true}};
  for (const auto& c : kCases) {
    autocompile_reset();
    capture_store_reset();
    overlay_runtime_reset();
    in.has_cmd = c.gcc;
    in.cmd = c.gcc ? cmd : "";
    in.has_cmd_tcc = c.tcc;
    in.cmd_tcc = c.tcc ? cmd : "";
    in.backend = c.backend;
    if (c.env)
      setenv("PSX_OVERLAY_AUTOCOMPILE_CMD", c.env, 1);
    else
      unsetenv("PSX_OVERLAY_AUTOCOMPILE_CMD");
    testing::internal::CaptureStdout();
    ASSERT_NO_THROW(overlay_setup_thread(in));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(autocompile_configured(), c.configured) << out;
    // The trailing space in each key keeps the first warning from matching the text of the _tcc
    // one, so the two are judged separately.
    for (const auto& [given, key] : {std::pair{c.gcc, "overlay_autocompile_cmd "}, std::pair{c.tcc, "overlay_autocompile_cmd_tcc "}}) {
      const std::string warn = std::string("quillrune: WARNING: [runtime] ") + key + "in the game configuration is ignored";
      EXPECT_EQ(out.find(warn) != std::string::npos, given) << key << "\n" << out;
    }
    // Starting a run gives a wrongly chosen command the chance to create the planted file.
    if (autocompile_configured()) autocompile_start_run();
    autocompile_shutdown();
    EXPECT_FALSE(fs::exists(planted)) << "the game file's command ran";
  }
}

}  // namespace
