// The "dynres" status report in both forms, member by member, against a
// fixed clock (now = 100 s) and without a renderer (level and ceiling 0).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/dynres.h"
#include "app/host_refresh.h"
#include "app/host_video.h"
#include "app/startup_settings.h"
#include "gl/ring_exec.h"

namespace {

// With 10 ticks per second, 1000 ticks come to 100 s, the time that the deadlines set in the tests
// are measured from.
uint64_t ticks() {
  return 1000;
}
uint64_t frequency() {
  return 10;
}

// Joins the members with commas and adds no outer braces, because the report itself has none: it
// starts directly with its first member.
std::string members(const std::vector<std::string>& parts) {
  std::string s;
  for (const std::string& p : parts) s += (s.empty() ? "" : ",") + p;
  return s;
}

class DynresStatusJson : public ::testing::Test {
 protected:
  // The settings are process-wide globals, so their values are saved here and put back in TearDown
  // to keep other tests unaffected.
  void SetUp() override {
    dynres_clock_seam(ticks, frequency);
    ring_exec_reset();
    saved_active_ = g_dynres_active;
    saved_requested_ = g_internal_scale_requested;
    saved_lines_ = g_resolution_reference_lines;
    g_dynres_active = 1;
    g_internal_scale_requested = 4;
    g_resolution_reference_lines = 240;
    g_dynres_hook_report = DynresHookReport{"", 0.0, 0.0};
    g_dynres_change = DynresChangeNote{};
  }
  void TearDown() override {
    dynres_clock_seam(nullptr, nullptr);
    g_dynres_active = saved_active_;
    g_internal_scale_requested = saved_requested_;
    g_resolution_reference_lines = saved_lines_;
    g_dynres_hook_report = DynresHookReport{"", 0.0, 0.0};
  }
  // Form 0 reports from the load controller and form 1 from the render thread's cost controller.
  // The returned count must equal the length of the text, without the terminating zero.
  std::string json(int form) {
    char buffer[2048];
    const int n = dynres_status_json_as(buffer, sizeof buffer, form);
    EXPECT_EQ(n, static_cast<int>(std::string(buffer).size()));
    return buffer;
  }
  uint8_t saved_active_ = 0;
  int32_t saved_requested_ = 0, saved_lines_ = 0;
};

TEST_F(DynresStatusJson, LoadForm) {
  DynresLoadController& c = g_dynres_load;
  // Init has to come before the assignments below, which overwrite single fields. Members not set
  // by hand show what init left, such as the floor of 2 and the reason "start".
  dynres_load_init(&c, nullptr, 2, 4, 4);
  c.last_load = 0.5;
  c.last_late = 1;
  c.last_fps = 59.94;
  // One second in the past: hold_s must read 0.00 and not -1.00, while the hold reason is still
  // printed.
  c.busy_until = 99.0;  // expired
  c.downs = 3;
  c.held_windows = 7;
  // 112.34 - 100 leaves 12.34 s, printed with one decimal as 12.3 under the key "3". Levels
  // without a pending retry are left out of the list.
  c.retry_at[3] = 112.34;
  // Printed as time left, not as a clock value: 130 - 100 gives 30.0.
  c.down_blocked_until = 130.0;
  g_dynres_hook_report.hold_reason = "fast-forward";
  g_dynres_change.last_interval_ms = 21.5;
  // The whole text is compared at once, so the order of the members and their number of decimals
  // are checked along with the values.
  EXPECT_EQ(json(0),
            members({"\"enabled\":1", "\"requested\":4", "\"ceiling\":0", "\"floor\":2", "\"level\":0",
                     "\"internal_lines\":0", "\"forced\":0", "\"load\":0.500", "\"late\":1", "\"vblank_hz\":59.94",
                     "\"scaled_share\":0.600", "\"hold\":\"fast-forward\"", "\"hold_s\":0.00",
                     "\"last_reason\":\"start\"", "\"downs\":3", "\"ups\":0", "\"undos\":0", "\"relapses\":0",
                     "\"windows\":0", "\"held_windows\":7", "\"steps\":0", "\"deferred\":0", "\"last_from\":0",
                     "\"last_to\":0", "\"last_ms\":0.000", "\"last_interval_ms\":21.500", "\"last_prep_ms\":0.000",
                     "\"last_seed_ms\":0.000", "\"last_rects_ms\":0.000", "\"last_wide_ms\":0.000",
                     "\"hr_reallocs\":0", "\"wide_reallocs\":0", "\"step_cost_ms\":4.000",
                     "\"down_blocked_s\":30.0", "\"up_blocked\":{\"3\":12.3}"}));

  // Switched off: "enabled" and "floor" read 0 and no level is listed.
  g_dynres_active = 0;
  // Only the active flag has changed. Level 3 still has 12.34 s to wait, so the empty list below
  // comes from the switch and not from an expired retry.
  const std::string off = json(0);
  EXPECT_EQ(off.rfind("\"enabled\":0,", 0), 0u) << off;
  EXPECT_NE(off.find("\"floor\":0,"), std::string::npos);
  EXPECT_NE(off.find("\"up_blocked\":{}"), std::string::npos);
}

TEST_F(DynresStatusJson, RenderThreadForm) {
  DynresCostController& c = g_dynres_cost;
  dynres_cost_init(&c, nullptr, 1, 4, 3);
  // The forced level is reported as stored, although level itself reads 0 without a renderer.
  c.forced = 3;
  c.last_cost = 0.91;
  c.last_backpressure = 0.062;
  c.last_fps = 60.0;
  c.guest_bound = 0;
  c.over_budget = 1;
  // 100.25 - 100 leaves a quarter of a second, so this hold is still running, unlike the expired
  // one in the load form.
  c.busy_until = 100.25;
  c.reason = "render cost over budget";
  c.thin_windows = 2;
  c.fast_descents = 1;
  // The two numbers come out as cpu_ms 4.500 and gpu_ms 6.250, in that order.
  g_dynres_hook_report = DynresHookReport{"window resize", 4.5, 6.25};
  EXPECT_EQ(json(1),
            members({"\"mode\":\"render_thread\"", "\"enabled\":1", "\"requested\":4", "\"ceiling\":0",
                     "\"floor\":1", "\"level\":0", "\"internal_lines\":0", "\"forced\":3", "\"load\":0.910",
                     "\"budget\":0.850", "\"bp_share\":0.062", "\"guest_hz\":60.00", "\"cpu_ms\":4.500",
                     "\"gpu_ms\":6.250", "\"guest_bound\":0", "\"over\":1", "\"scaled_share\":0.800",
                     "\"hold\":\"window resize\"", "\"hold_s\":0.25", "\"last_reason\":\"render cost over budget\"",
                     "\"downs\":0", "\"ups\":0", "\"undos\":0", "\"relapses\":0", "\"windows\":0",
                     "\"held_windows\":0", "\"guest_bound_windows\":0", "\"thin_windows\":2", "\"steps\":0",
                     "\"last_from\":0", "\"last_to\":0", "\"last_ms\":0.000", "\"frames_measured\":0",
                     "\"gpu_frames\":0", "\"frames_dropped\":0", "\"down_blocked_s\":0.0", "\"up_blocked\":{}",
                     "\"fast_downs\":1", "\"descent_armed\":1"}));
}

// Every level blocked: the list stops once 232 characters are written and
// always closes on a whole member.
TEST_F(DynresStatusJson, UpBlockedListStaysWithinItsBuffer) {
  DynresLoadController& c = g_dynres_load;
  dynres_load_init(&c, nullptr, 1, 32, 1);
  // Each wait is 1000 + level seconds, which makes long members. Levels 1 to 9 take 98 characters
  // with their commas and each later level adds 12, so level 20 ends at 230 and level 21 at 242,
  // where the list stops. All 32 would need 374.
  for (int level = 1; level <= 32; ++level) c.retry_at[level] = 100.0 + 1000.0 + level;
  const std::string s = json(0);
  // 14 is the length of the searched text, so open points just past the list's opening brace.
  const size_t open = s.find("\"up_blocked\":{") + 14;
  // The final character dropped here is the brace that closes up_blocked, the last member of the
  // report.
  const std::string list = s.substr(open, s.size() - open - 1);
  EXPECT_EQ(s.back(), '}');
  EXPECT_LT(list.size(), 256u);
  EXPECT_GE(list.size(), 232u);
  EXPECT_EQ(list.rfind("\"1\":1001.0,\"2\":1002.0", 0), 0u) << list;
  EXPECT_EQ(list.back(), '0');  // the last member is whole ("%d":%.1f)
}

}  // namespace
