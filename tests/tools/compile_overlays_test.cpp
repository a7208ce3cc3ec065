// The overlay compile script's work folder (qr-ovl-* in the temporary
// folder): gone when the compile ends or is stopped by a signal; one that a
// compile killed outright left behind goes with the next compile, while the
// folder of a compile still running stays. The compiler here is a stand-in
// that waits, so a compile runs for as long as the test wants.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> work_folders(const fs::path& tmp) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().rfind("qr-ovl-", 0) == 0) out.push_back(e.path());
  return out;
}

bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class CompileOverlays : public ::testing::Test {
 protected:
  qrtest::TempDir dir;
  fs::path tmp = dir / "tmp", shards = dir / "shards", started = dir / "started";
  fs::path code = dir / "code.json", none = dir / "none.json", tcc = dir / "tcc.sh";

  void SetUp() override {
    fs::create_directories(tmp);
    // One record above the floor: the script recompiles it (the stand-in
    // recompiler does nothing) and hands it to the compiler, which waits.
    qrtest::write_text(code, "[{\"load_addr\": \"0x80100000\", \"bytes_b64\": \"AAAAAAAAAAA=\", "
                             "\"seeds\": [\"0x80100000\"]}]\n");
    qrtest::write_text(none, "[]\n");
    qrtest::write_text(tcc, "#!/bin/sh\ntouch '" + started.string() + "'\nexec sleep 120\n");
    fs::permissions(tcc, fs::perms::owner_all);
  }

  // The script in a process group of its own; its output goes to a file.
  pid_t start(const fs::path& captures) const {
    const std::string script = std::string(QR_SOURCE_DIR) + "/tools/compile_overlays.py";
    const std::string log = (dir / "log.txt").string();
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      setenv("TMPDIR", tmp.c_str(), 1);
      if (!freopen(log.c_str(), "a", stdout) || !freopen(log.c_str(), "a", stderr)) _exit(126);
      execlp("python3", "python3", script.c_str(), "--captures", captures.c_str(), "--recompiler", "/bin/true",
             "--runtime-include", dir.path().c_str(), "--compiler", "tcc", "--tcc", tcc.c_str(), "--shard-dir",
             shards.c_str(), "--region-floor", "0x10000", static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(pid, pid);
    return pid;
  }
  bool compiling() const { return fs::exists(started); }
  static int end(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
};

TEST_F(CompileOverlays, TheWorkFolderGoesWhenTheCompileEndsOrIsStopped) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    fs::remove(started);
    const pid_t pid = start(code);
    ASSERT_TRUE(wait_for([&] { return compiling(); }));
    ASSERT_EQ(work_folders(tmp).size(), 1u);
    kill(pid, sig);
    const int status = end(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << status;
    EXPECT_TRUE(work_folders(tmp).empty()) << "removed when the compile is stopped";
    EXPECT_TRUE(wait_for([&] { return kill(-pid, 0) != 0; })) << "its compiler ended with it";
  }
  // A compile that ends by itself.
  const pid_t pid = start(none);
  EXPECT_EQ(WEXITSTATUS(end(pid)), 0);
  EXPECT_TRUE(work_folders(tmp).empty());
}

TEST_F(CompileOverlays, AFolderLeftByAKilledCompileGoesWithTheNextOne) {
  const pid_t killed = start(code);
  ASSERT_TRUE(wait_for([&] { return compiling(); }));
  kill(-killed, SIGKILL);
  end(killed);
  const std::vector<fs::path> left = work_folders(tmp);
  ASSERT_EQ(left.size(), 1u) << "nothing could remove it";
  // Made a minute ago: the next compile does not mistake it for one just made.
  const timeval then[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
  ASSERT_EQ(utimes(left[0].c_str(), then), 0);

  // A compile still running keeps its folder while another one cleans up.
  fs::remove(started);
  const pid_t running = start(code);
  ASSERT_TRUE(wait_for([&] { return compiling(); }));
  for (const fs::path& f : work_folders(tmp)) ASSERT_EQ(utimes(f.c_str(), then), 0);  // its lock alone keeps it
  const pid_t next = start(none);
  EXPECT_EQ(WEXITSTATUS(end(next)), 0);
  const std::vector<fs::path> after = work_folders(tmp);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], left[0]) << "the killed compile's folder went, the running one's stayed";
  kill(running, SIGTERM);
  end(running);
  EXPECT_TRUE(work_folders(tmp).empty());
}

}  // namespace
