// The disc dialog loop with the platform picker replaced: a picked image that
// cannot be mounted opens the dialog again, a valid one is taken and
// remembered in disc.cfg, cancelling leaves the run without a disc.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/disc_select.h"
#include "app/startup.h"
#include "platform/file_picker.h"
#include "platform/host_paths.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> g_answers;  // what the picker answers, in turn; none left: cancelled
std::vector<std::string> g_titles;
std::vector<FilePickerFilter> g_filters;

bool scripted_picker(const std::string& title, const std::vector<FilePickerFilter>& filters, std::string& out) {
  g_titles.push_back(title);
  g_filters = filters;
  if (g_answers.empty()) return false;
  out = g_answers.front();
  g_answers.erase(g_answers.begin());
  return true;
}

// The dialog only opens in a run that may show windows. No display is
// reachable here, so the message boxes of the validation fail at once and
// only their standard-error lines remain.
class DiscDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::string(v) : std::string("\x01"));
      unsetenv(name);
    }
    fs::remove(remembered());
    old_headless_ = g_headless;
    old_hidden_ = g_hidden_window;
    g_headless = 0;
    g_hidden_window = 0;
    g_answers.clear();
    g_titles.clear();
    file_picker_set(scripted_picker);
    std::ofstream(dir_ / "disc.iso", std::ios::binary) << std::string(2352 * 20, '\0');
    run_.have_config = true;
    run_.game_id = "SLUS-00001";
  }
  void TearDown() override {
    file_picker_set(nullptr);
    g_headless = old_headless_;
    g_hidden_window = old_hidden_;
    fs::remove(remembered());
    for (const auto& [name, value] : saved_)
      if (value != "\x01") setenv(name.c_str(), value.c_str(), 1);
  }
  static fs::path remembered() { return cfg_remembered_path_file(nullptr, "disc.cfg"); }

  qrtest::TempDir dir_;
  StartupRun run_;
  StartupOptions opts_;
  std::vector<std::pair<std::string, std::string>> saved_;
  uint8_t old_headless_ = 0, old_hidden_ = 0;
};

// One test: disc.cfg beside the test program is shared by every case.
TEST_F(DiscDialog, AsksAgainUntilAnImageMountsRemembersItAndCancelEndsTheRun) {
  g_answers = {(dir_ / "missing.iso").string(), (dir_ / "disc.iso").string()};
  testing::internal::CaptureStderr();
  const bool ok = startup_select_disc(opts_, run_);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ok) << err;
  EXPECT_EQ(run_.disc_path, dir_ / "disc.iso");
  ASSERT_EQ(g_titles.size(), 2u);
  EXPECT_EQ(g_titles[0], "Select " + g_game_display_name + " disc image (.cue / .bin / .img / .iso / .car / .chd)");
  ASSERT_EQ(g_filters.size(), 2u);
  EXPECT_EQ(g_filters[0].label, "PS1 Disc Images (*.cue;*.bin;*.img;*.iso;*.car;*.chd)");
  EXPECT_EQ(g_filters[0].pattern, "*.cue;*.bin;*.img;*.iso;*.car;*.chd");
  EXPECT_EQ(g_filters[1].label, "All Files (*.*)");
  EXPECT_EQ(g_filters[1].pattern, "*.*");
  EXPECT_NE(err.find("Disc Image Not Found: "), std::string::npos) << err;
  EXPECT_NE(err.find("missing.iso"), std::string::npos) << err;
  const std::vector<uint8_t> line = qrtest::read_file(remembered());
  EXPECT_EQ(std::string(line.begin(), line.end()), (dir_ / "disc.iso").string() + "\n");

  // The next run takes the remembered image without asking.
  StartupRun again;
  again.have_config = true;
  g_titles.clear();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(startup_select_disc(opts_, again));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(again.disc_path, dir_ / "disc.iso");
  EXPECT_TRUE(g_titles.empty());

  // Cancelling, after an unmountable pick, leaves a run with a game
  // configuration without a disc, and nothing is remembered.
  fs::remove(remembered());
  g_titles.clear();
  g_answers = {(dir_ / "missing.iso").string()};
  StartupRun cancelled;
  cancelled.have_config = true;
  testing::internal::CaptureStderr();
  const bool taken = startup_select_disc(opts_, cancelled);
  const std::string cancel_err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(taken);
  EXPECT_EQ(g_titles.size(), 2u) << "asked again after the unmountable pick, then cancelled";
  EXPECT_NE(cancel_err.find("quillrune: no disc image selected; exiting.\n"), std::string::npos) << cancel_err;
  EXPECT_FALSE(fs::exists(remembered()));
}

}  // namespace
