#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/test_support.h"

namespace {

struct RunResult {
  int status = -1;
  std::string output;  // standard output and standard error together
};

RunResult run_program(const std::string& args) {
  const std::string command = qrtest::build_path("app/quillrune").string() + " " + args + " 2>&1";
  RunResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return result;
  char chunk[512];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, got);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(QuillruneProgram, ChecksTheBundledDemoAndSaysWhat) {
  const RunResult run = run_program("");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("quillrune: PS-X EXE " + qrtest::guest_program("demo.exe").string()), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("entry 0x80010000, load address 0x80010000"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("quillrune: verdict: valid"), std::string::npos) << run.output;
}

TEST(QuillruneProgram, RefusedExeEndsWithStatusOneAndTheReason) {
  const RunResult run = run_program(qrtest::guest_program("odd.exe").string());
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("overlaps non-zero code/data"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("quillrune: verdict: refused"), std::string::npos) << run.output;
}

}  // namespace
