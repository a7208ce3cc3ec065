// The default file picker: the desktop's chooser found on PATH (zenity before
// kdialog), started without a shell, its first line taken as the answer and
// any other ending taken as cancelled; with no chooser, cancelled. Fake
// choosers stand in for the real ones: each writes its arguments, one a line,
// and answers as told.
#include "platform/file_picker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

const std::vector<FilePickerFilter> kFilters = {{"PS1 Disc Images (*.cue;*.bin)", "*.cue;*.bin"},
                                                {"All Files (*.*)", "*.*"}};

class FilePickerDefault : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    saved_ = p ? std::optional<std::string>(p) : std::nullopt;
    file_picker_set(nullptr);
    fs::create_directories(dir_ / "bin");
    setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  void TearDown() override {
    saved_ ? setenv("PATH", saved_->c_str(), 1) : unsetenv("PATH");
    file_picker_set(nullptr);
  }
  // A chooser that records its arguments, prints `answer` on standard output
  // and noise on standard error, and ends with `status`.
  void chooser(const std::string& name, const std::string& answer, int status) {
    const fs::path file = dir_ / "bin" / name;
    qrtest::write_text(file, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                 (dir_ / (name + ".args")).string() + "'\necho 'Gtk-WARNING: no theme' >&2\nprintf '" +
                                 answer + "'\nexit " + std::to_string(status) + "\n");
    ::chmod(file.c_str(), 0755);
  }
  std::vector<std::string> args_of(const std::string& name) {
    std::vector<std::string> lines;
    const std::vector<uint8_t> bytes = qrtest::read_file(dir_ / (name + ".args"));
    std::string line;
    const std::string text(bytes.begin(), bytes.end());
    for (char c : text) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return lines;
  }
  qrtest::TempDir dir_;
  std::optional<std::string> saved_;
};

TEST_F(FilePickerDefault, ZenityIsAskedWithTheTitleAndFiltersAndItsLineIsTheAnswer) {
  // A title a shell would act on reaches the chooser as it is.
  const std::string title = "Select \"Graywatch\" $(touch x) disc; image";
  chooser("zenity", "/discs/my game.cue\\n", 0);
  chooser("kdialog", "/not/this.cue\\n", 0);
  std::string out;
  ASSERT_TRUE(file_picker_open(title, kFilters, out));
  EXPECT_EQ(out, "/discs/my game.cue");
  const std::vector<std::string> want = {"--file-selection", "--title=" + title,
                                         "--file-filter=PS1 Disc Images (*.cue;*.bin) | *.cue *.bin",
                                         "--file-filter=All Files (*.*) | *"};
  EXPECT_EQ(args_of("zenity"), want);
  EXPECT_FALSE(fs::exists(dir_ / "kdialog.args")) << "zenity comes first";
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
}

TEST_F(FilePickerDefault, KdialogServesWhenZenityIsMissing) {
  chooser("kdialog", "/discs/b.bin", 0);
  std::string out;
  ASSERT_TRUE(file_picker_open("Pick", kFilters, out));
  EXPECT_EQ(out, "/discs/b.bin");
  const std::vector<std::string> want = {"--title", "Pick", "--getopenfilename", ".",
                                         "*.cue *.bin|PS1 Disc Images (*.cue;*.bin)", "*|All Files (*.*)"};
  EXPECT_EQ(args_of("kdialog"), want) << "the filter argument holds one line a filter";
}

TEST_F(FilePickerDefault, CancelAnEmptyAnswerOrNoChooserAreCancelled) {
  struct Case {
    const char* name;
    const char* answer;
    int status;
  };
  for (const Case& c : {Case{"cancelled", "", 1}, Case{"failed with a path", "/discs/a.cue\\n", 5},
                        Case{"nothing printed", "", 0}, Case{"a blank line", "\\n/discs/a.cue\\n", 0}}) {
    chooser("zenity", c.answer, c.status);
    std::string out = "kept";
    EXPECT_FALSE(file_picker_open("Pick", kFilters, out)) << c.name;
    EXPECT_EQ(out, "kept") << c.name;
  }
  fs::remove(dir_ / "bin" / "zenity");
  // A chooser in the working folder or one that cannot run is not taken.
  setenv("PATH", (":bin:" + (dir_ / "none").string()).c_str(), 1);
  std::string out = "kept";
  EXPECT_FALSE(file_picker_open("Pick", kFilters, out));
  qrtest::write_text(dir_ / "bin" / "zenity", "#!/bin/sh\necho /discs/a.cue\n");
  ::chmod((dir_ / "bin" / "zenity").c_str(), 0644);
  setenv("PATH", (dir_ / "bin").c_str(), 1);
  EXPECT_FALSE(file_picker_open("Pick", kFilters, out));
  EXPECT_EQ(out, "kept");
}

// A stop request while the chooser is open: the chooser and what it started
// are ended and the pick answers "cancelled", where the chooser itself would
// have waited ten minutes for somebody to answer it.
fs::path g_shown;
int stop_once_shown() {
  return fs::exists(g_shown) ? 1 : 0;
}

// True once the process is gone or only waits to be reaped, within a minute.
bool ended(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z') return true;
    usleep(20000);
  }
  return false;
}

TEST_F(FilePickerDefault, AStopRequestEndsTheChooserAndWhatItStarted) {
  g_shown = dir_ / "chooser.pid";
  const fs::path helper = dir_ / "helper.pid";
  qrtest::write_text(dir_ / "bin" / "zenity", "#!/bin/sh\n/bin/sleep 600 &\necho $! > '" + helper.string() +
                                                  "'\necho $$ > '" + g_shown.string() + ".tmp'\n/bin/mv '" +
                                                  g_shown.string() + ".tmp' '" + g_shown.string() + "'\nwait\n");
  ::chmod((dir_ / "bin" / "zenity").c_str(), 0755);
  file_picker_set_stop_check(stop_once_shown);
  std::string out = "kept";
  const bool picked = file_picker_open("Pick", kFilters, out);
  file_picker_set_stop_check(nullptr);
  EXPECT_FALSE(picked);
  EXPECT_EQ(out, "kept");
  pid_t chooser_pid = 0, helper_pid = 0;
  std::ifstream(g_shown) >> chooser_pid;
  std::ifstream(helper) >> helper_pid;
  ASSERT_GT(chooser_pid, 0);
  ASSERT_GT(helper_pid, 0);
  EXPECT_TRUE(ended(chooser_pid)) << "the chooser is still running";
  EXPECT_TRUE(ended(helper_pid)) << "what the chooser started is still running";
  if (!ended(helper_pid)) ::kill(helper_pid, SIGKILL);
}

}  // namespace
