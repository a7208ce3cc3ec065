// Power-on choices: controller sources and ports, disc speed words.
#include "app/power_on.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "app/host_input.h"
#include "config/settings.h"
#include "core/env.h"

namespace {

// Turns configuration words and settings into the values the two controller ports and the disc
// drive start with. Controller settings are first merged with the game's configuration into a
// StartupRun, and connecting the ports then carries its pad fields into the global
// g_host_pad_slots. The tests take these steps separately, each filling its own StartupRun by
// hand.
TEST(PowerOn, InputSourceWords) {
  const struct {
    const char* text;
    int32_t kind;
    const char* name;
  } cases[] = {{"", 0, ""},
               {" None ", 0, ""},
               {"KEYBOARD", 1, ""},
               {"auto", 2, ""},
               {" Gamepad", 2, ""},
               {"controller", 2, ""},
               {"  8BitDo Pro 2 ", 2, "8BitDo Pro 2"},
               {"A Very Long Controller Name That Goes On And On", 2, "A Very Long Controller Name That Goes O"}};
  for (const auto& c : cases) {
    // Starting from a stale name shows that the plain words clear it. Only a real controller name
    // is handed back, trimmed and cut to 39 characters.
    std::string name = "stale";
    EXPECT_EQ(startup_input_source(c.text, name), c.kind) << '"' << c.text << '"';
    EXPECT_EQ(name, c.name) << '"' << c.text << '"';
  }
}

// These words must match exactly: Instant with a capital gets divisor 1, as does any word not
// known here, such as 8x.
TEST(PowerOn, DiscSpeedWords) {
  const struct {
    const char* word;
    int32_t divisor;
  } cases[] = {{"instant", 0}, {"4x", 4}, {"2x", 2}, {"8x", 1}, {"", 1}, {"Instant", 1}};
  for (const auto& c : cases) EXPECT_EQ(startup_disc_speed_divisor(c.word), c.divisor) << c.word;
}

}  // namespace

namespace {

TEST(PowerOn, HostPadSlotsTakeTheConfiguredSources) {
  StartupRun run;
  run.pad_device[0] = "  Keyboard ";
  run.pad_device[1] = "8BitDo Pro 2";
  run.pad_mode[0] = 2;
  run.pad_mode[1] = 0;
  run.pad_deadzone[0] = 100;
  run.pad_deadzone[1] = 200;
  // Leftovers of an earlier device: connecting must reset the instance to -1 and, for the
  // keyboard, empty the guid.
  g_host_pad_slots[0].last_instance = 7;
  std::snprintf(g_host_pad_slots[0].guid, sizeof g_host_pad_slots[0].guid, "stale");
  startup_connect_ports(run);
  EXPECT_EQ(g_host_pad_slots[0].kind, 1);
  EXPECT_STREQ(g_host_pad_slots[0].guid, "");
  EXPECT_EQ(g_host_pad_slots[0].mode, 2);
  EXPECT_EQ(g_host_pad_slots[0].deadzone, 100);
  EXPECT_EQ(g_host_pad_slots[0].last_instance, -1);
  EXPECT_EQ(g_host_pad_slots[1].kind, 2);
  EXPECT_STREQ(g_host_pad_slots[1].guid, "8BitDo Pro 2");
  EXPECT_EQ(g_host_pad_slots[1].mode, 0);
  EXPECT_EQ(g_host_pad_slots[1].deadzone, 200);
  EXPECT_EQ(g_host_pad_slots[1].last_instance, -1);
}

// Case and outer spaces are ignored, but the whole word has to match, so y and 10 leave the switch
// off.
TEST(PowerOn, DeveloperInputWords) {
  const struct {
    const char* value;  // null: unset
    bool on;
  } cases[] = {{nullptr, false}, {"1", true}, {" ON ", true}, {"Yes", true}, {"true", true},
               {"0", false},     {"", false}, {"y", false},   {"10", false}};
  for (const auto& c : cases) {
    if (c.value)
      setenv("PSX_DEV_INPUT", c.value, 1);
    else
      unsetenv("PSX_DEV_INPUT");
    env_cache_reset();  // the switch is read once per run
    EXPECT_EQ(input_dev_enabled(), c.on) << (c.value ? c.value : "(unset)");
  }
  // The cache is reset after the variable is removed, or later tests would still see the last
  // case's answer.
  unsetenv("PSX_DEV_INPUT");
  env_cache_reset();
}

// settings.toml over game.toml for the two ports, and the game's lock.
TEST(PowerOn, ControllerSettingsOverTheGameConfiguration) {
  StartupRun run;
  run.config_pad_mode[0] = 2;
  run.config_pad_mode[1] = 1;
  run.config_deadzone = 5000;
  run.shared_deadzone = 5000;
  // More players than the two ports are cut to 2.
  run.players = 4;
  UserSettings s;
  s.has_device[1] = true;
  s.device[1] = "gamepad";
  s.has_mode[1] = true;
  s.mode[1] = 2;
  s.has_port_deadzone[0] = true;
  s.port_deadzone[0] = 100;
  startup_controller_settings(s, run);
  EXPECT_EQ(run.pad_device[0], "keyboard");
  EXPECT_EQ(run.pad_device[1], "gamepad");
  EXPECT_EQ(run.pad_mode[0], 2) << "the game's own mode when settings give none";
  EXPECT_EQ(run.pad_mode[1], 2);
  EXPECT_EQ(run.pad_deadzone[0], 100);
  EXPECT_EQ(run.pad_deadzone[1], 5000) << "the game's deadzone when settings give none";
  EXPECT_EQ(run.shared_deadzone, 5000);
  EXPECT_EQ(run.players, 2);

  // A locked game keeps its own pad modes whatever the settings say.
  run.lock_mode = true;
  // Port 0 asks for mode 1 but keeps the game's 2, and port 1 falls back from 2 to the configured
  // 1, so the second call starts again from config_pad_mode. The lock does not cover deadzones: 42
  // is still taken.
  s.has_mode[0] = true;
  s.mode[0] = 1;
  s.has_deadzone = true;
  s.deadzone = 42;
  startup_controller_settings(s, run);
  EXPECT_EQ(run.pad_mode[0], 2);
  EXPECT_EQ(run.pad_mode[1], 1);
  EXPECT_EQ(run.shared_deadzone, 42);
}

}  // namespace
