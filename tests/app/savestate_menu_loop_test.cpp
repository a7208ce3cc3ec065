// The save-state menu loop driven by pushed SDL key events: slot keys, arrows
// wrapping, saves and loads of the selected slot, the empty-slot notice, the
// opener key's repeats, and the closing notice.
#include "app/savestate_menu_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/event_pump.h"
#include "app/frame_hook.h"
#include "app/host_keymap.h"
#include "core/sched.h"
#include "pad_hold_end.h"
#include "platform/sdl_layer.h"
#include "state/host_ui.h"
#include "core/hooks/safepoint_services.h"
#include "state/savestate.h"
#include "state/savestate_slots.h"
#include "support/test_support.h"

namespace {

constexpr int32_t kF7 = 0x40000040, kReturn = 13, kEscape = 27, kBackspace = 8, kRight = 0x4000004F, kLeft = 0x40000050,
                  kDown = 0x40000051, kUp = 0x40000052;
constexpr uint16_t kShift = 0x0001;

struct Notice {
  std::string text;
  int32_t ms;
  bool operator==(const Notice& o) const { return text == o.text && ms == o.ms; }
};
std::vector<Notice> g_notices;
void record_notice(const char* text, int32_t ms) {
  g_notices.push_back({text, ms});
}

class MenuLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sdl::Init(sdl::INIT_VIDEO)) << sdl::GetError();
    host_keymap_load(nullptr);  // the default map, whatever a test loaded before
    savestate_service_reset();
    savestate_set_disc_token(0);
    savestate_isolate_legacy(dir.path().c_str(), 0x1234u, 0x80010000u, "openbios", 0);
    host_osd_toast_observer_set(record_notice);
    g_notices.clear();
    savestate_menu_pass_limit_set(20);  // a menu left open ends the test, not the run
    g_savestate_menu_open = 0;
    g_savestate_selected_slot = 0;
    g_savestate_menu_opener_key = 0;
    drain();
  }
  void TearDown() override {
    host_osd_toast_observer_set(nullptr);
    savestate_menu_pass_limit_set(0);
    savestate_service_reset();
    savestate_menu_set(0, 0);
    g_savestate_menu_open = 0;
    end_pad_hold();
    sdl::Quit();
  }
  static void drain() {
    sdl::Event e;
    while (sdl::PollEvent(&e)) {
    }
  }
  static void key(int32_t code, uint16_t mod = 0, bool repeat = false, uint32_t type = sdl::EVENT_KEY_DOWN) {
    sdl::Event e;
    e.type = type;
    e.key = code;
    e.mod = mod;
    e.repeat = repeat;
    ASSERT_TRUE(sdl::PushEvent(e)) << sdl::GetError();
  }
  void open(int slot, int32_t opener = 0) {
    g_savestate_selected_slot = slot;
    savestate_menu_toggle(opener);
    ASSERT_EQ(g_savestate_menu_open, 1);
    ASSERT_EQ(savestate_menu_is_open(), 1);
  }
  void make_slot(int slot) {
    char path[600];
    ASSERT_EQ(savestate_slot_path(slot, path, sizeof path), 1);
    qrtest::write_text(path, "state bytes");
  }
  std::string status() {
    char text[200];
    savestate_status_json(text, sizeof text);
    return text;
  }

  qrtest::TempDir dir;
};

TEST_F(MenuLoop, KeysSelectSlotsAndArrowsWrap) {
  struct Case {
    int start;
    std::vector<int32_t> keys;
    int selected;
  } cases[] = {
      {0, {'1'}, 0},      {0, {'9'}, 8},  {0, {'0'}, 9},     {0, {'-'}, 10},   {0, {'='}, 11},
      {0, {kLeft}, 11},   {0, {kUp}, 11}, {11, {kRight}, 0}, {11, {kDown}, 0}, {4, {kRight, kRight}, 6},
      {3, {'x', 'q'}, 3},  // other keys are ignored
  };
  for (const Case& c : cases) {
    open(c.start);
    for (int32_t k : c.keys) key(k);
    key(kEscape);
    g_notices.clear();
    savestate_menu_run();
    EXPECT_EQ(g_savestate_selected_slot, c.selected) << "start " << c.start;
    EXPECT_EQ(g_savestate_menu_open, 0);
    EXPECT_EQ(savestate_menu_is_open(), 0);
    EXPECT_EQ(g_notices, (std::vector<Notice>{{"Save states closed", 800}}));
  }
  open(2);
  key(kBackspace);
  savestate_menu_run();
  EXPECT_EQ(g_savestate_menu_open, 0);
}

TEST_F(MenuLoop, OpenerKeyIsIgnoredUntilReleasedThenCloses) {
  open(0, kF7);
  key(kF7, 0, true);
  key(kF7);  // still held as far as the menu knows
  savestate_menu_run();
  EXPECT_EQ(g_savestate_menu_open, 1);
  EXPECT_TRUE(g_notices.empty());

  key(kF7, 0, false, sdl::EVENT_KEY_UP);
  key(kF7);
  savestate_menu_run();
  EXPECT_EQ(g_savestate_menu_open, 0);
  EXPECT_EQ(g_notices, (std::vector<Notice>{{"Save states closed", 800}}));
}

// A short tap's press and release both reach the event pump in one drain:
// the menu opens there and its release is seen there too, so the next tap
// inside the menu closes it.
TEST_F(MenuLoop, ATapThatOpenedTheMenuLetsTheNextTapCloseIt) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    g_notices.clear();
    drain();  // the last tap's release, which the closed menu left queued
    key(kF7);
    key(kF7, 0, false, sdl::EVENT_KEY_UP);
    host_event_pump();
    ASSERT_EQ(g_savestate_menu_open, 1);
    key(kF7);
    key(kF7, 0, false, sdl::EVENT_KEY_UP);
    savestate_menu_run();
    EXPECT_EQ(g_savestate_menu_open, 0);
    EXPECT_EQ(g_notices, (std::vector<Notice>{{"Save states closed", 800}}));
  }
}

TEST_F(MenuLoop, ShiftReturnSavesAndReturnLoadsTheSelectedSlot) {
  struct Case {
    int slot;
    int32_t code;
    uint16_t mod;
    const char* op;
  } cases[] = {{4, kReturn, kShift, "save"}, {5, 's', 0, "save"}, {6, ' ', kShift, "save"},
               {7, kReturn, 0, "load"},      {8, 'l', 0, "load"}, {9, ' ', 0, "load"}};
  for (const Case& c : cases) {
    savestate_service_reset();
    savestate_isolate_legacy(dir.path().c_str(), 0x1234u, 0x80010000u, "openbios", 0);
    make_slot(c.slot);
    open(c.slot);
    key(c.code, c.mod);
    g_notices.clear();
    savestate_menu_run();
    // An accepted request closes the menu without a notice.
    EXPECT_EQ(g_savestate_menu_open, 0) << c.slot;
    EXPECT_TRUE(g_notices.empty()) << c.slot;
    EXPECT_EQ(savestate_request_pending(), 1) << c.slot;
    EXPECT_NE(status().find(std::string("\"last_op\":\"") + c.op + "\",\"last_slot\":" + std::to_string(c.slot)),
              std::string::npos)
        << status();
  }
}

TEST_F(MenuLoop, EmptySlotOrBlockedModeKeepsTheMenuOpenWithANotice) {
  open(2);
  key(kReturn);
  savestate_menu_run();
  EXPECT_EQ(g_savestate_menu_open, 1);
  EXPECT_EQ(savestate_request_pending(), 0);
  EXPECT_EQ(g_notices, (std::vector<Notice>{{"Slot 3 is empty", 1200}}));

  g_notices.clear();
  savestate_set_game_mode_block(1);
  key(kReturn, kShift);
  savestate_menu_run();
  savestate_set_game_mode_block(0);
  EXPECT_EQ(g_savestate_menu_open, 1);
  EXPECT_EQ(savestate_request_pending(), 0);
  EXPECT_EQ(g_notices, (std::vector<Notice>{{"Save states are unavailable in this game mode", 1800}}));
}

}  // namespace
