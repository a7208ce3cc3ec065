// The last identity check before the BIOS is loaded: when activating the
// chosen image fails there (the image changed after it was chosen), the run
// ends with its line instead of loading a BIOS that no backend serves.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/cli.h"
#include "app/startup.h"
#include "overlay/biosmod.h"
#include "support/test_support.h"

namespace {
int g_activate_calls = 0;
int g_activate_fail_on = 0;  // 1-based call that fails; 0 never
}  // namespace

bool real_biosmod_activate(const BiosModule*) __asm__("__real__Z16biosmod_activatePK10BiosModule");
bool wrap_biosmod_activate(const BiosModule*) __asm__("__wrap__Z16biosmod_activatePK10BiosModule");
bool wrap_biosmod_activate(const BiosModule* backend) {
  if (++g_activate_calls == g_activate_fail_on) return false;
  return real_biosmod_activate(backend);
}

namespace {

TEST(BiosActivation, AFailedFinalActivationEndsTheRun) {
  qrtest::TempDir dir;
  std::filesystem::create_directories(dir / "bios");
  std::filesystem::copy_file(qrtest::build_path("bios/openbios.bin"), dir / "bios/openbios.bin");
  const std::string argv0 = (dir / "quillrune").string();
  struct Case {
    int fail_on;
    bool selected;
  };
  // The bundled image is activated when it is chosen (call 1) and again by the
  // final check (call 2).
  for (const Case c : {Case{0, true}, Case{2, false}}) {
    StartupOptions opts;
    StartupRun run;
    run.argv0 = argv0.c_str();
    run.exe_dir = dir.path();
    run.openbios = true;
    g_activate_calls = 0;
    g_activate_fail_on = c.fail_on;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool selected = startup_select_bios(opts, run);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    g_activate_fail_on = 0;
    EXPECT_EQ(selected, c.selected) << err;
    EXPECT_EQ(g_activate_calls, 2);
    const size_t at = err.find("quillrune: BIOS activate failed for ");
    EXPECT_EQ(at != std::string::npos, !c.selected) << err;
    if (at != std::string::npos) {
      EXPECT_NE(err.find("bios/openbios.bin\n", at), std::string::npos) << err;
    }
  }
}

}  // namespace
