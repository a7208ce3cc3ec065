// [widescreen], its sub-tables and [draw_distance] read through the game.toml
// loader: defaults, accepted shapes and every refusal message. Instruction words
// come from a small MIPS encoder so each case says which instruction it means.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/game_config.h"
#include "support/mips_asm.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// An R-type word with an arbitrary function code, for shapes no named helper covers.
constexpr uint32_t FUNCT(uint32_t f, uint32_t rs, uint32_t rt) {
  // The helper fixes rd at 1 and the shift amount at 0, so only the function code and the two
  // source registers vary. FUNCT(0x2C, v0, t0), for instance, has the layout of an SLT but a
  // function code that is neither SLT (0x2A) nor SLTU (0x2B).
  return mips::r_type(rs, rt, 1, 0, f);
}

// The result includes its own double quotes, because addresses and instruction words are written
// in the TOML as hex strings, not integers. 0x80040000 becomes "0x80040000" with the quotes, ready
// to follow an equals sign.
std::string hex(uint32_t v) {
  return fmt::format("\"0x{:08X}\"", v);
}

// This is the valid base project that precedes the text of every case. It ends inside
// [recompiler], so appended text has to open with a table header of its own; a bare key would land
// in [recompiler] instead of the table under test.
const char* const kGame =
    "[game]\nname = \"Graywatch\"\nexe = \"bin/MAIN.EXE\"\nload_address = \"80010000\"\nentry_pc = \"80010000\"\n"
    "text_size = \"1000\"\nstack_base = \"801FFFF0\"\n[recompiler]\nseeds = \"seeds.txt\"\n";

// Outcome of one load. Either ok is true and ws holds the parsed values, or ok is false, ws still
// has its default-constructed values and error holds the normalised message.
struct Loaded {
  bool ok = false;
  WidescreenConfig ws;
  std::string error;
};

// Loads kGame followed by the text from a scratch project.
Loaded load(const std::string& text) {
  qrtest::TempDir dir;
  qrtest::write_text(dir / ".gitignore", "");
  qrtest::write_text(dir / "game.toml", kGame + text);
  // Starts as a failure with default values; ok changes only after the loader has returned, so an
  // exception from it leaves ok false.
  Loaded l;
  try {
    // Only the widescreen part is kept. The draw-distance clamps are stored in it as well, which
    // is why those tests need no second loader.
    l.ws = cfg_load_game_toml(dir / "game.toml").widescreen;
    l.ok = true;
  } catch (const ConfigError& e) {
    // The scratch path depends on the run, so it is swapped for a fixed token and the expected
    // messages can be compared as whole strings.
    const std::string path = (dir / "game.toml").string();
    l.error = e.what();
    // Each pass searches again from the start until no path is left, so a message that names the
    // file twice is handled too. The loop ends because the token cannot contain the full path it
    // replaces.
    for (size_t at = l.error.find(path); at != std::string::npos; at = l.error.find(path))
      l.error.replace(at, path.size(), "{P}");
  } catch (const std::exception& e) {
    // Everything that is not a ConfigError gets this prefix, which lets a case tell a refusal
    // worded by the loader from an exception raised by the TOML library, such as a wrong value
    // type or a missing required key.
    l.error = std::string("library: ") + e.what();
  }
  // Both paths return normally. No exception leaves this helper for a bad config, so callers must
  // look at ok or error before they trust ws.
  return l;
}

// One input that must fail, paired with the message it must fail with.
struct Refusal {
  std::string toml;
  std::string message;  // "{P}" stands for the game.toml path; "library: " for a TOML library error
};

// Loads each case separately and compares the complete message, so a case also pins which check
// fired when several could. The checks are non-fatal, so one wrong case does not hide the ones
// after it, and the TOML text is printed to identify the culprit.
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    const Loaded l = load(c.toml);
    EXPECT_FALSE(l.ok) << c.toml;
    // A message of exactly these nine characters means that any library exception will do. Only
    // the prefix is compared, so the wording chosen by the TOML library is not part of the test.
    if (c.message == "library: ") {
      EXPECT_EQ(l.error.substr(0, 9), "library: ") << c.toml;
    } else {
      EXPECT_EQ(l.error, c.message) << c.toml;
    }
  }
}

// One input that must load, with the assertions to run on its result. The lambdas take auto&,
// which deduces a const WidescreenConfig when called through this std::function.
struct Accepted {
  std::string toml;
  std::function<void(const WidescreenConfig&)> check;
};

void expect_accepted(const std::vector<Accepted>& cases) {
  for (const Accepted& c : cases) {
    // The check runs inside a lambda that does not know its input, so the trace is what ties a
    // failure there to its TOML text.
    SCOPED_TRACE(c.toml);
    const Loaded l = load(c.toml);
    // A fatal assertion in a helper returns from the helper only. The remaining accepted cases are
    // skipped, but the calling test goes on with its next statement.
    ASSERT_TRUE(l.ok) << l.error;
    c.check(l.ws);
  }
}

// Pins the values a game gets when it configures nothing. Changing a default in the config struct
// has to be matched here, and EveryKeyIsRead should then still use a value that differs from the
// new default.
void expect_all_defaults(const WidescreenConfig& ws) {
  EXPECT_TRUE(ws.native_wide);
  EXPECT_TRUE(ws.offer);
  // The flags are joined into one expression, so a failure says that at least one of them is on
  // but not which.
  EXPECT_FALSE(ws.offer_ultrawide || ws.adaptive_view || ws.hud_sprt_squash || ws.auto_ui_squash || ws.full_2d ||
               ws.gte_game_mode || ws.precise_nclip || ws.nw_hud_corners || ws.nw_backdrop || ws.clear_reveal ||
               ws.nw_flat_backdrop || ws.nw_phase_backdrop || ws.nw_textured_edges || ws.nw_full_mirror ||
               ws.auto_screen_x || ws.auto_backdrop);
  EXPECT_EQ(ws.auto_ui_anchor, 0);
  EXPECT_EQ(ws.auto_ui_size, 0);
  EXPECT_EQ(ws.sprite_anchor_addr, 0u);
  EXPECT_TRUE(ws.sprite_tag_funcs.empty() && ws.gameplay_state_values.empty() && ws.bias_sites.empty() &&
              ws.clip_edge_x_load_sites.empty() && ws.masked_reject.empty() && ws.keep.empty() &&
              ws.aspect_cone_sites.empty() && ws.signed_x_bounds.empty() && ws.dome_call_sites.empty() &&
              ws.draw_distance_clamps.empty());
  // These two lists are the ones that start out filled: 320 and 321 for the width, 224 and 241 for
  // the height. A key that is present replaces the whole list, as the cull test shows with an
  // empty screen_h_imms.
  EXPECT_EQ(ws.screen_w_imms, (std::vector<uint32_t>{0x140, 0x141}));
  EXPECT_EQ(ws.screen_h_imms, (std::vector<uint32_t>{0xE0, 0xF1}));
  EXPECT_EQ(ws.aspect_cone.forward_addr, 0u);
  EXPECT_EQ(ws.aspect_cone.queue_capacities[0], 0);
  EXPECT_EQ(ws.clip_edge_width, 0);
  EXPECT_EQ(ws.nw_textured_edge_scale, 0);
  // The refresh-fix parameters reach the widescreen engine even without [widescreen.bg2d].
  EXPECT_EQ(ws.bg2d.layer_base, 0x800971F8u);
  EXPECT_EQ(ws.bg2d.ring_base, 0x800A21B8u);
  EXPECT_EQ(ws.bg2d.map_size_addr, 0x800CD338u);
  EXPECT_EQ(ws.bg2d.layer_stride_addr, 0x8008EC10u);
  EXPECT_EQ(ws.bg2d.ring_cols, 64u);
  EXPECT_EQ(ws.bg2d.layer_count, 3u);
  EXPECT_EQ(ws.bg2d.layer_struct_stride, 84u);
  EXPECT_EQ(ws.bg2d.packet_cap, 1000u);
}

TEST(WidescreenTable, AbsentOrEmptyTablesKeepTheDefaults) {
  // Three ways of saying nothing: no table at all, an empty table, and empty sub-tables. Each must
  // give the same result, so the presence of a header alone may not switch anything on.
  for (const char* text : {"", "[widescreen]\n", "[widescreen]\n[widescreen.cull]\n[widescreen.dome]\n"}) {
    SCOPED_TRACE(text);
    const Loaded l = load(text);
    ASSERT_TRUE(l.ok) << l.error;
    expect_all_defaults(l.ws);
  }
}

TEST(WidescreenTable, EveryKeyIsRead) {
  // Values are picked to differ from the defaults, since a key that was ignored would otherwise
  // pass unnoticed. That is why native_wide and offer, which default to true, are set to false
  // here while the other flags are set to true.
  const Loaded l = load(
      "[widescreen]\nsprite_tag_funcs = [\"80020000\", \"0x80020100\"]\nsprite_anchor_addr = \"0x800F0000\"\n"
      "hud_sprt_squash = true\nauto_ui_squash = true\nauto_ui_anchor = \"in_place\"\nauto_ui_size = \"proportional\"\n"
      "full_2d = true\ngte_game_mode = true\nprecise_nclip = true\ngameplay_state_addr = \"800D0000\"\n"
      "gameplay_state_values = [\"1\", \"2\", \"3\"]\nnative_wide = false\nnw_hud_corners = true\n"
      "nw_left_hud_packet_lo = \"0x10\"\nnw_left_hud_packet_hi = \"0x80000000\"\nnw_backdrop = true\n"
      "clear_reveal = true\nnw_flat_backdrop = true\nnw_phase_backdrop = true\nnw_textured_edges = true\n"
      "nw_textured_edge_scale = 250\nnw_full_mirror = true\noffer = false\noffer_ultrawide = true\n"
      "adaptive_view = true\n");
  ASSERT_TRUE(l.ok) << l.error;
  const WidescreenConfig& ws = l.ws;
  // The first address is written without 0x and the second with it; both are read as hexadecimal,
  // and the order of the list is kept.
  EXPECT_EQ(ws.sprite_tag_funcs, (std::vector<uint32_t>{0x80020000, 0x80020100}));
  EXPECT_EQ(ws.sprite_anchor_addr, 0x800F0000u);
  EXPECT_TRUE(ws.hud_sprt_squash && ws.auto_ui_squash && ws.full_2d && ws.gte_game_mode && ws.precise_nclip);
  // The words are stored as numbers: "in_place" and "proportional" give 1, while the defaults
  // "edges" and "original" give 0.
  EXPECT_EQ(ws.auto_ui_anchor, 1);
  EXPECT_EQ(ws.auto_ui_size, 1);
  EXPECT_EQ(ws.gameplay_state_addr, 0x800D0000u);
  EXPECT_EQ(ws.gameplay_state_values, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_FALSE(ws.native_wide);
  // The range 0x10 to 0x80000000 is accepted only if the ends are compared as unsigned. As signed
  // 32-bit values the upper end would be negative and the range would count as reversed.
  EXPECT_EQ(ws.nw_left_hud_packet_lo, 0x10u);
  EXPECT_EQ(ws.nw_left_hud_packet_hi, 0x80000000u);
  EXPECT_TRUE(ws.nw_hud_corners && ws.nw_backdrop && ws.clear_reveal && ws.nw_flat_backdrop && ws.nw_phase_backdrop &&
              ws.nw_textured_edges && ws.nw_full_mirror && ws.offer_ultrawide && ws.adaptive_view);
  EXPECT_EQ(ws.nw_textured_edge_scale, 250);
  EXPECT_FALSE(ws.offer);
}

TEST(WidescreenTable, Refusals) {
  const std::string w = "[widescreen]\n";
  // The cases also fix the order of checks. A bad hex string in sprite_tag_funcs is reported
  // before the missing anchor address, so that list is parsed first, and an explicit anchor of 0
  // counts as not set. For the packet range equal ends are refused as empty: 20 to 20 fails just
  // like a reversed pair.
  expect_refusals({
      {w + "sprite_tag_funcs = [\"80020000\"]\n", "{P}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr"},
      {w + "sprite_tag_funcs = [\"80020000\"]\nsprite_anchor_addr = \"0\"\n",
       "{P}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr"},
      {w + "sprite_tag_funcs = [\"zz\"]\n",
       "config field 'widescreen.sprite_tag_funcs': expected hex string, got 'zz' (no hexadecimal digits)"},
      {w + "sprite_anchor_addr = \"q\"\n",
       "config field 'widescreen.sprite_anchor_addr': expected hex string, got 'q' (no hexadecimal digits)"},
      {w + "auto_ui_anchor = \"Edges\"\n",
       "{P}: [widescreen] auto_ui_anchor must be \"edges\" or \"in_place\", got \"Edges\""},
      {w + "auto_ui_size = \"big\"\n",
       "{P}: [widescreen] auto_ui_size must be \"original\" or \"proportional\", got \"big\""},
      // The pair check comes before any value is parsed.
      {w + "gameplay_state_values = [\"zz\"]\n",
       "{P}: [widescreen] gameplay_state_addr and gameplay_state_values must be set together"},
      {w + "gameplay_state_addr = \"1\"\n",
       "{P}: [widescreen] gameplay_state_addr and gameplay_state_values must be set together"},
      {w + "gameplay_state_addr = \"1\"\ngameplay_state_values = []\n",
       "{P}: [widescreen] gameplay_state_values must not be empty"},
      {w + "nw_left_hud_packet_lo = \"1\"\n",
       "{P}: [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together"},
      {w + "nw_left_hud_packet_lo = \"20\"\nnw_left_hud_packet_hi = \"20\"\n",
       "{P}: [widescreen] nw_left_hud_packet range is empty or reversed"},
      {w + "nw_left_hud_packet_lo = \"0x80000000\"\nnw_left_hud_packet_hi = \"0x10\"\n",
       "{P}: [widescreen] nw_left_hud_packet range is empty or reversed"},
      {w + "nw_textured_edge_scale = 99\n", "{P}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
      {w + "nw_textured_edge_scale = 401\n", "{P}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
      {w + "nw_textured_edge_scale = -1\n", "{P}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
      {w + "native_wide = 1\n", "library: "},
      {w + "sprite_anchor_addr = 5\n", "library: "},

      // The first failing check ends the load.
      {w + "auto_ui_anchor = \"x\"\nnw_textured_edge_scale = 5\n",
       "{P}: [widescreen] auto_ui_anchor must be \"edges\" or \"in_place\", got \"x\""},
  });
  // These are the accepted neighbours of the refusals above. An empty sprite_tag_funcs needs no
  // anchor address, and the edge scale takes 0 as well as both ends of [100, 400], where 99 and
  // 401 fail.
  expect_accepted({
      {w + "sprite_tag_funcs = []\n", [](auto& ws) { EXPECT_TRUE(ws.sprite_tag_funcs.empty()); }},
      {w + "nw_textured_edge_scale = 0\n", [](auto& ws) { EXPECT_EQ(ws.nw_textured_edge_scale, 0); }},
      {w + "nw_textured_edge_scale = 100\n", [](auto& ws) { EXPECT_EQ(ws.nw_textured_edge_scale, 100); }},
      {w + "nw_textured_edge_scale = 400\n", [](auto& ws) { EXPECT_EQ(ws.nw_textured_edge_scale, 400); }},
      {w + "auto_ui_anchor = \"edges\"\nauto_ui_size = \"original\"\n",
       [](auto& ws) { EXPECT_EQ(ws.auto_ui_anchor + ws.auto_ui_size, 0); }},
  });
}

// Gives every site list its own number so that a list stored under the wrong field shows up, then
// tests the limits of the scalar keys on both sides.
TEST(WidescreenCull, FamiliesScalarsAndImmediates) {
  const Loaded l = load(
      "[widescreen.cull]\nbias_sites = [\"80030000\", \"80030000\"]\nbias_lower_sites = [\"1\"]\nrange_sites = "
      "[\"2\"]\n"
      "a1_sites = [\"3\"]\nscreen_x_sites = [\"4\"]\nslti_sites = [\"5\"]\nslti_lower_sites = [\"6\"]\n"
      "bltz_sites = [\"7\"]\nnegsub_sites = [\"8\"]\nvxrange_sites = [\"9\"]\ndepth_sites = [\"A\"]\n"
      "plane_nx_sites = [\"B\"]\nxclip_load_sites = [\"C\"]\nnclip_keep_sites = [\"D\"]\nnclip_exact_sites = [\"E\"]\n"
      "branch_keep_sites = [\"F\"]\nbgez_sites = [\"10\"]\nclip_edge_x_load_sites = [\"11\", \"12\"]\n"
      "clip_edge_width = 1024\nguard_pixels = 256\nactivation_guard_pixels = 0\nscreen_w_imms = [\"0x180\"]\n"
      "screen_h_imms = []\nauto_screen_x = true\nauto_backdrop = true\n");
  ASSERT_TRUE(l.ok) << l.error;
  const WidescreenConfig& ws = l.ws;
  EXPECT_EQ(ws.bias_sites, (std::vector<uint32_t>{0x80030000, 0x80030000}));  // repeats are kept
  // The order here must match the numbers in the TOML above, where bias_lower_sites holds 1 and
  // bgez_sites holds hex 10. A new list needs the next hex number there and the same position
  // here.
  const std::vector<uint32_t>* lists[] = {
      &ws.bias_lower_sites, &ws.range_sites,       &ws.a1_sites,          &ws.screen_x_sites,
      &ws.slti_sites,       &ws.slti_lower_sites,  &ws.bltz_sites,        &ws.negsub_sites,
      &ws.vxrange_sites,    &ws.depth_sites,       &ws.plane_nx_sites,    &ws.xclip_load_sites,
      &ws.nclip_keep_sites, &ws.nclip_exact_sites, &ws.branch_keep_sites, &ws.bgez_sites};
  // Counts from 1 to 16 along the array. The TOML strings are hexadecimal, so the tenth list is
  // written "A" and the sixteenth "10", which is 16.
  uint32_t expected = 1;
  for (const auto* list : lists) EXPECT_EQ(*list, std::vector<uint32_t>{expected++});
  EXPECT_EQ(ws.clip_edge_x_load_sites, (std::vector<uint32_t>{0x11, 0x12}));
  EXPECT_EQ(ws.clip_edge_width, 1024);
  EXPECT_EQ(ws.guard_pixels, 256);
  // A list given in the file replaces the default instead of adding to it: 0x140 and 0x141 are
  // gone. The empty height list works the same way and is not taken as a request for the defaults.
  EXPECT_EQ(ws.screen_w_imms, std::vector<uint32_t>{0x180});
  EXPECT_TRUE(ws.screen_h_imms.empty());
  EXPECT_TRUE(ws.auto_screen_x && ws.auto_backdrop);

  const std::string c = "[widescreen.cull]\n";
  // In a list of hex strings one bad element refuses the load, even after a good one. The width
  // 4294967297 is 2^32 + 1, whose low 32 bits are 1 and would be in range; its refusal shows that
  // the width is checked before it is narrowed.
  expect_refusals({
      {c + "vxrange_sites = [\"80000000\", \"nope\"]\n",
       "config field 'widescreen.cull.vxrange_sites': expected hex string, got 'nope' (no hexadecimal digits)"},
      {c + "screen_w_imms = [\"x\"]\n",
       "config field 'widescreen.cull.screen_w_imms': expected hex string, got 'x' (no hexadecimal digits)"},
      {c + "clip_edge_width = 0\n", "{P}: [widescreen.cull] clip_edge_width must be 1..1024"},
      {c + "clip_edge_width = 1025\n", "{P}: [widescreen.cull] clip_edge_width must be 1..1024"},
      {c + "clip_edge_width = 4294967297\n", "{P}: [widescreen.cull] clip_edge_width must be 1..1024"},
      {c + "guard_pixels = 257\n", "{P}: [widescreen.cull] guard_pixels must be in [0, 256]"},
      {c + "guard_pixels = -1\n", "{P}: [widescreen.cull] guard_pixels must be in [0, 256]"},
      {c + "activation_guard_pixels = 300\n", "{P}: [widescreen.cull] activation_guard_pixels must be in [0, 256]"},
      {c + "bias_sites = \"80000000\"\n", "library: "},
  });
  expect_accepted({
      {c + "clip_edge_width = 1\nguard_pixels = 4294967296\n",  // low 32 bits of the guard
       [](auto& ws) {
         EXPECT_EQ(ws.clip_edge_width, 1);
         // The input is 2^32, whose low 32 bits are all zero, so the stored guard is 0.
         EXPECT_EQ(ws.guard_pixels, 0);
       }},
  });
}

// Builds a complete, valid aspect-cone table. The extra parameters have to come before the sites:
// once a [[...sites]] header has been written, the keys that follow belong to that site and no
// longer to the table. The three type masks 0x1, 0x2 and 0xC share no bit, as the loader demands.
std::string cone(const std::string& extra_params, const std::string& sites) {
  return "[widescreen.cull.aspect_cone]\nforward_addr = \"0x800E0000\"\nobject_type_offset = 12\nobject_reg = 4\n"
         "x_reg = 8\nz_reg = 9\ny_reg = 10\nqueue_count_addrs = [\"800E1000\", \"800E1002\", \"800E1004\"]\n"
         "queue_capacities = [16, 16, 32]\nqueue_type_masks = [\"0x1\", \"0x2\", \"0xC\"]\n" +
         extra_params + sites;
}

// One site with its own header. The extra lines come last and so apply to this site alone, which
// is how a test overrides a threshold or a register for a single site.
std::string cone_site(uint32_t address, uint32_t expected, const std::string& extra = "") {
  return "[[widescreen.cull.aspect_cone.sites]]\naddress = " + hex(address) + "\nexpected = " + hex(expected) + "\n" +
         extra;
}

TEST(WidescreenCull, AspectConeAccepted) {
  using namespace mips;
  // Three sites cover the three sources of a threshold: the first takes it from its SLTI
  // immediate, the second is an SLT, which has no immediate and must supply the key, and the third
  // has a key of the wrong type.
  const Loaded l =
      load(cone("hysteresis_pixels = 256\nqueue_reserve = 8\n",
                cone_site(0x80040000, slti(at, v0, 0x200)) +
                    cone_site(0x80040010, slt(at, v0, t0),
                              "cosine_threshold = 1023\nx_reg = 31\nobject_reg = 0\nqueue_guard = false\n") +
                    cone_site(0x80040020, slti(at, v0, 0x300), "cosine_threshold = \"oops\"\nqueue_guard = 1\n")));
  ASSERT_TRUE(l.ok) << l.error;
  const AspectConeParams& p = l.ws.aspect_cone;
  EXPECT_EQ(p.forward_addr, 0x800E0000u);
  EXPECT_EQ(p.object_type_offset, 12);
  EXPECT_EQ(p.hysteresis_pixels, 256);
  EXPECT_EQ(p.queue_reserve, 8);
  EXPECT_EQ(p.queue_count_addrs[2], 0x800E1004u);
  EXPECT_EQ(p.queue_capacities[2], 32);
  EXPECT_EQ(p.queue_type_masks[2], 0xCu);
  // Fatal, because the lines below index the sites and would read past the end of a shorter
  // vector.
  ASSERT_EQ(l.ws.aspect_cone_sites.size(), 3u);
  const AspectConeSite& a = l.ws.aspect_cone_sites[0];
  // The immediate 0x200 is 512 in decimal. It is used because this site gives no cosine_threshold
  // of its own.
  EXPECT_EQ(a.cosine_threshold, 512);  // the SLTI immediate
  EXPECT_EQ(a.object_reg, 4);          // the table's registers
  EXPECT_EQ(a.x_reg, 8);
  EXPECT_EQ(a.z_reg, 9);
  EXPECT_EQ(a.y_reg, 10);
  EXPECT_TRUE(a.queue_guard);
  const AspectConeSite& b = l.ws.aspect_cone_sites[1];
  EXPECT_EQ(b.cosine_threshold, 1023);
  // 31 and 0 are the two ends of the register range. Register 0 given by a site is a real override
  // and does not fall back to the table's register 4.
  EXPECT_EQ(b.x_reg, 31);
  EXPECT_EQ(b.object_reg, 0);
  EXPECT_FALSE(b.queue_guard);
  // Keys with defaults treat another TOML type as absent.
  EXPECT_EQ(l.ws.aspect_cone_sites[2].cosine_threshold, 0x300);
  // The integer 1 is not a TOML boolean, so the default of true stays. The value would look the
  // same had it been converted; the threshold in the line before shows the fallback with a string.
  EXPECT_TRUE(l.ws.aspect_cone_sites[2].queue_guard);
}

// Starts from one valid table and changes one thing per case, so that the message can come only
// from the rule being tested. Cases with two faults are there to fix which check runs first.
TEST(WidescreenCull, AspectConeRefusals) {
  using namespace mips;
  const std::string ok_site = cone_site(0x80040000, slti(at, v0, 0x200));
  // Together with the queue lines below this repeats the table from cone() but leaves out the
  // sites, for the cases where the sites are absent or empty. Changes to the required keys in
  // cone() have to be made here too.
  const std::string head =
      "[widescreen.cull.aspect_cone]\nforward_addr = \"0x800E0000\"\nobject_type_offset = 12\nobject_reg = 4\n"
      "x_reg = 8\nz_reg = 9\ny_reg = 10\n";
  const std::string queues =
      "queue_count_addrs = [\"800E1000\", \"800E1002\", \"800E1004\"]\nqueue_capacities = [16, 16, 32]\n"
      "queue_type_masks = [\"0x1\", \"0x2\", \"0xC\"]\n";
  // Changes the first match only. The searched text must occur in the input: if it does not, find
  // returns npos and std::string::replace throws std::out_of_range, so rewording cone() makes the
  // affected test fail loudly instead of testing an unchanged table.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::string base = cone("", ok_site);
  const std::string p = "{P}: [widescreen.cull.aspect_cone] ";
  const std::string s = "{P}: [[widescreen.cull.aspect_cone.sites]] ";
  // Several cases sit right at a limit. A reserve of 8 with a smallest capacity of 8 fails because
  // the reserve must be strictly smaller. Masks 0x3, 0x4 and 0x6 overlap since 0x4 and 0x6 share a
  // bit, although 0x3 and 0x4 do not. An SLT with bit 6 set has a non-zero shift amount and is no
  // longer a plain SLT. 0x80000000 and 0xA0000000 are two segment views of the same physical
  // address, hence a duplicate.
  expect_refusals({
      {replace(base, "object_type_offset = 12", "object_type_offset = 65536"),
       p + "object_type_offset must be in [0, 65535]"},
      {replace(base, "object_type_offset = 12", "object_type_offset = -1"),
       p + "object_type_offset must be in [0, 65535]"},
      {replace(base, "y_reg = 10", "y_reg = 32"), p + "register indices must be in [0, 31]"},
      {replace(base, "x_reg = 8", "x_reg = -1"), p + "register indices must be in [0, 31]"},
      {cone("hysteresis_pixels = 257\n", ok_site), p + "hysteresis_pixels and queue_reserve must be in [0, 256]"},
      {cone("queue_reserve = -1\n", ok_site), p + "hysteresis_pixels and queue_reserve must be in [0, 256]"},
      // The offset is checked before the registers, whatever the file order.
      {replace(replace(base, "y_reg = 10", "y_reg = 99"), "object_type_offset = 12", "object_type_offset = 70000"),
       p + "object_type_offset must be in [0, 65535]"},
      {replace(base, "forward_addr = \"0x800E0000\"", "forward_addr = \"0x800E0001\""),
       p + "forward_addr must be halfword-aligned"},
      {replace(base, "\"800E1004\"]", "\"800E1004\", \"800E1006\"]"),
       p + "queue_count_addrs must contain exactly three values"},
      {replace(base, "[16, 16, 32]", "[16, 16]"), p + "queue_capacities must contain exactly three values"},
      {replace(base, "[16, 16, 32]", "[16, -16, 32]"), p + "queue_capacities values must be non-negative"},
      {replace(base, "\"0xC\"]", "]"), p + "queue_type_masks must contain exactly three values"},
      {replace(base, "\"800E1002\"", "\"800E1003\""), p + "queue_count_addrs values must be halfword-aligned"},
      {replace(base, "[16, 16, 32]", "[16, 0, 32]"), p + "queue_capacities values must be in [1, 32767]"},
      {replace(base, "[16, 16, 32]", "[16, 16, 32768]"), p + "queue_capacities values must be in [1, 32767]"},
      {replace(cone("queue_reserve = 8\n", ok_site), "[16, 16, 32]", "[8, 16, 16]"),
       p + "queue_reserve must be smaller than every queue capacity"},
      {replace(base, "[\"0x1\", \"0x2\", \"0xC\"]", "[\"0x3\", \"0x4\", \"0x6\"]"),
       p + "queue_type_masks must not overlap"},
      {head + queues, p + "requires at least one [[...sites]] entry"},
      {head + queues + "sites = []\n", p + "requires at least one [[...sites]] entry"},
      {cone("", cone_site(0x80040000, sltiu(at, v0, 0x200))), s + "expected must be signed SLTI or SLT"},
      {cone("", cone_site(0x80040000, sltu(at, v0, t0))), s + "expected must be signed SLTI or SLT"},
      {cone("", cone_site(0x80040000, slt(at, v0, t0) | (1 << 6))), s + "expected must be signed SLTI or SLT"},
      {cone("", cone_site(0x80040000, slt(at, v0, t0))),
       s + "cosine_threshold must be in [1, 1023] (and is required for SLT)"},
      {cone("", cone_site(0x80040000, slti(at, v0, 0x400))),
       s + "cosine_threshold must be in [1, 1023] (and is required for SLT)"},
      {cone("", cone_site(0x80040000, slti(at, v0, 0x200), "cosine_threshold = 0\n")),
       s + "cosine_threshold must be in [1, 1023] (and is required for SLT)"},
      {cone("", cone_site(0x80040000, slti(at, v0, 0x200), "x_reg = 32\n")), s + "x_reg must be in [0, 31]"},
      {cone("", cone_site(0x80040000, slti(at, v0, 0x200), "y_reg = -1\n")), s + "y_reg must be in [0, 31]"},
      {cone("", cone_site(0x80040002, slti(at, v0, 0x200))),
       "{P}: aspect-cone address 0x80040002 is not instruction-aligned"},
      {cone("", cone_site(0x80000000, slti(at, v0, 0x200)) + cone_site(0xA0000000, slti(at, v0, 0x200))),
       "{P}: duplicate aspect-cone address 0xA0000000"},
      {cone("", cone_site(0x80040000, slti(at, v0, 0x200), "x_reg = \"8\"\n")), "library: "},
      {replace(base, "forward_addr = \"0x800E0000\"\n", ""), "library: "},
  });
}

// Writes one array-of-tables header per entry, so each string in entries must hold the keys of
// exactly one site. All entries of a call go to the same array, and their order is kept.
std::string sites(const char* array, const std::vector<std::string>& entries) {
  std::string out;
  for (const std::string& e : entries) out += fmt::format("[[widescreen.cull.{}]]\n{}", array, e);
  return out;
}

// The keys of a site without the header, which sites() adds. The extra lines carry whatever the
// kind of site needs besides address and expected word.
std::string entry(uint32_t address, uint32_t expected, const std::string& extra = "") {
  return "address = " + hex(address) + "\nexpected = " + hex(expected) + "\n" + extra;
}

TEST(WidescreenCull, MaskedRejectKeepScaleAngle) {
  using namespace mips;
  const std::string mask1 = "reject_mask = \"0x1\"\n";
  // Each kind of site keeps its own set of addresses: 0x80050000 is used by masked_reject and
  // angle, 0x80050002 by keep and scale. The numbers are the allowed extremes, with half extents
  // of 1024 and 1 and angle immediates of 1023 and 1.
  const Loaded l =
      load(sites("masked_reject", {entry(0x80050000, bne(v0, zero, 8), mask1)}) +
           sites("keep", {entry(0x80050002, slti(at, v0, 5), "result = 1\n"),
                          entry(0x80050010, sltiu(at, v0, 5), "result = 0\n"),
                          entry(0x80050020, slt(at, v0, t0), "result = 4294967296\n"),
                          entry(0x80050030, sltu(at, v0, t0), "result = 1\n")}) +
           sites("scale", {entry(0x80050002, sltu(at, v0, t0), "operand = \"rt\"\nhalf_extent = 1024\n"),
                           entry(0x80050040, slt(at, v0, t0), "operand = \"rs\"\nhalf_extent = 1\n")}) +
           sites("angle", {entry(0x80050000, addi(t0, zero, 1023)), entry(0x80050004, addiu(t0, zero, 1))}));
  ASSERT_TRUE(l.ok) << l.error;
  ASSERT_EQ(l.ws.masked_reject.size(), 1u);
  EXPECT_EQ(l.ws.masked_reject[0].reject_mask, 1u);
  ASSERT_EQ(l.ws.keep.size(), 4u);
  EXPECT_EQ(l.ws.keep[0].address, 0x80050002u);  // keep sites need no alignment
  EXPECT_EQ(l.ws.keep[0].result, 1);
  // The file says 4294967296, which is 2^32; its low 32 bits are zero, so the stored result is 0.
  EXPECT_EQ(l.ws.keep[2].result, 0);
  ASSERT_EQ(l.ws.scale.size(), 2u);  // the same address in keep and scale is fine
  // The operand word is stored as a number, "rs" as 0 and "rt" as 1.
  EXPECT_EQ(l.ws.scale[0].operand, 1);
  EXPECT_EQ(l.ws.scale[0].half_extent, 1024);
  EXPECT_EQ(l.ws.scale[1].operand, 0);
  ASSERT_EQ(l.ws.angle.size(), 2u);

  // One message serves every shape rule of masked_reject: the opcode, the zero register, the
  // alignment and the mask. Unlike most messages here it does not contain the path of game.toml.
  const std::string mr = "masked_reject needs aligned BNE reg,zero and nonzero reject_mask";
  // Duplicates are found by physical address, not by spelling: 0x80050000, 0xA0050000 and
  // 0x00050000 all name 0x00050000, and the message quotes the later entry as written. Angle
  // immediates are signed, so -5, encoded as 0xFFFB, is below the range and not a large positive
  // number.
  expect_refusals({
      {sites("masked_reject", {entry(0x80050000, bne(zero, zero, 8), mask1)}), mr},
      {sites("masked_reject", {entry(0x80050000, bne(v0, t0, 8), mask1)}), mr},
      {sites("masked_reject", {entry(0x80050000, beq(v0, zero, 8), mask1)}), mr},
      {sites("masked_reject", {entry(0x80050000, bne(v0, zero, 8), "reject_mask = \"0\"\n")}), mr},
      {sites("masked_reject", {entry(0x80050002, bne(v0, zero, 8), mask1)}), mr},
      {sites("masked_reject", {entry(0x80050000, bne(v0, zero, 8), mask1), entry(0x00050000, bne(a0, zero, 8), mask1)}),
       "duplicate masked_reject address"},
      {sites("keep", {entry(0x80050000, addiu(at, v0, 5), "result = 1\n")}),
       "{P}: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU"},
      {sites("keep", {entry(0x80050000, FUNCT(0x2C, v0, t0), "result = 1\n")}),
       "{P}: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU"},
      {sites("keep", {entry(0x80050000, slti(at, v0, 5), "result = 2\n")}),
       "{P}: [[widescreen.cull.keep]] result must be 0 or 1"},
      {sites("keep", {entry(0x80050000, slti(at, v0, 5), "result = -1\n")}),
       "{P}: [[widescreen.cull.keep]] result must be 0 or 1"},
      {sites("keep",
             {entry(0x80010000, slti(at, v0, 5), "result = 1\n"), entry(0x00010000, slt(at, v0, t0), "result = 0\n")}),
       "{P}: duplicate [[widescreen.cull.keep]] address 0x00010000"},
      // The operand word is refused before half_extent is read (here it is missing).
      {sites("scale", {entry(0x80050000, slt(at, v0, t0), "operand = \"RS\"\n")}),
       "{P}: [[widescreen.cull.scale]] operand must be rs or rt"},
      {sites("scale", {entry(0x80050000, slt(at, v0, t0), "operand = \"rd\"\nhalf_extent = 4\n")}),
       "{P}: [[widescreen.cull.scale]] operand must be rs or rt"},
      {sites("scale", {entry(0x80050000, slt(at, v0, t0), "operand = \"rs\"\nhalf_extent = 0\n")}),
       "{P}: [[widescreen.cull.scale]] half_extent must be 1..1024"},
      {sites("scale", {entry(0x80050000, slt(at, v0, t0), "operand = \"rs\"\nhalf_extent = 1025\n")}),
       "{P}: [[widescreen.cull.scale]] half_extent must be 1..1024"},
      {sites("scale", {entry(0x80050000, slti(at, v0, 5), "operand = \"rs\"\nhalf_extent = 10\n")}),
       "{P}: [[widescreen.cull.scale]] expected must be SLT/SLTU"},
      {sites("scale", {entry(0x80050000, slt(at, v0, t0), "operand = \"rs\"\nhalf_extent = 4\n"),
                       entry(0xA0050000, slt(at, v0, t0), "operand = \"rt\"\nhalf_extent = 4\n")}),
       "{P}: duplicate [[widescreen.cull.scale]] address 0xA0050000"},
      {sites("angle", {entry(0x80050000, addiu(t0, zero, 1024))}),
       "{P}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      {sites("angle", {entry(0x80050000, addiu(t0, zero, 0))}),
       "{P}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      {sites("angle", {entry(0x80050000, addiu(t0, zero, -5))}),
       "{P}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      {sites("angle", {entry(0x80050000, addiu(t0, v0, 5))}),
       "{P}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      {sites("angle", {entry(0x80050000, ori(t0, zero, 5))}),
       "{P}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"},
      {sites("angle", {entry(0x80050006, addiu(t0, zero, 5))}),
       "{P}: cull-angle address 0x80050006 is not instruction-aligned"},
      {sites("angle", {entry(0x80050004, addiu(t0, zero, 5)), entry(0xA0050004, addi(t1, zero, 6))}),
       "{P}: duplicate cull-angle address 0xA0050004"},
      {sites("keep", {entry(0x80050000, slti(at, v0, 5))}), "library: "},  // result missing
  });
}

TEST(WidescreenCull, MaskedRejectHoldsAtMost256Sites) {
  using namespace mips;
  std::vector<std::string> entries;
  // Steps of 4 keep every address aligned and distinct, so neither the alignment rule nor the
  // duplicate rule can fire and the number of sites is the only thing wrong. The last address is
  // 0x80060400.
  for (uint32_t i = 0; i < 257; ++i)
    entries.push_back(entry(0x80060000 + 4 * i, bne(v0, zero, 8), "reject_mask = \"1\"\n"));
  const Loaded over = load(sites("masked_reject", entries));
  EXPECT_EQ(over.error, "masked_reject supports at most 256 sites");
  // Dropping a single entry moves from 257 to exactly 256, which shows that the limit itself is
  // still allowed.
  entries.pop_back();
  const Loaded full = load(sites("masked_reject", entries));
  ASSERT_TRUE(full.ok) << full.error;
  EXPECT_EQ(full.ws.masked_reject.size(), 256u);
}

TEST(WidescreenSignedXBound, ShapesAndDuplicates) {
  using namespace mips;
  // Writes the header and both required keys. The array hangs directly under [widescreen], not
  // under the cull table, so sites() cannot be used for it.
  auto bound = [](uint32_t address, uint32_t expected) {
    return "[[widescreen.signed_x_bound]]\naddress = " + hex(address) + "\nexpected = " + hex(expected) + "\n";
  };
  // The first word sets the rs field, bits 25 to 21, of a LUI. It is accepted, so the rule that rs
  // must be $zero applies to ADDIU and ORI only.
  const Loaded l = load("[widescreen]\n" + bound(0x80070002, lui(t0, 0xFFFF) | (v0 << 21)) +
                        bound(0x80070010, addiu(t0, zero, -160)) + bound(0x80070014, ori(a0, zero, 160)));
  ASSERT_TRUE(l.ok) << l.error;
  ASSERT_EQ(l.ws.signed_x_bounds.size(), 3u);
  EXPECT_EQ(l.ws.signed_x_bounds[0].address, 0x80070002u);  // no alignment rule
  // The whole instruction word is stored, not just its immediate; -160 sits in the low half as
  // 0xFF60.
  EXPECT_EQ(l.ws.signed_x_bounds[1].expected, addiu(t0, zero, -160));

  const std::string p = "{P}: [[widescreen.signed_x_bound]] ";
  // ADDI and XORI are refused although they can load the same constant from $zero, because only
  // the opcodes named in the message count. For the accepted opcodes the source register, the
  // target register and the immediate are each tested with one wrong field.
  expect_refusals({
      {"[widescreen]\n" + bound(0x80070000, addi(t0, zero, 5)), p + "expected must be LUI or ADDIU/ORI"},
      {"[widescreen]\n" + bound(0x80070000, xori(t0, zero, 5)), p + "expected must be LUI or ADDIU/ORI"},
      {"[widescreen]\n" + bound(0x80070000, addiu(t0, v0, 5)), p + "ADDIU/ORI expected must use rs=$zero"},
      {"[widescreen]\n" + bound(0x80070000, addiu(zero, zero, 5)), p + "ADDIU/ORI expected must not write $zero"},
      {"[widescreen]\n" + bound(0x80070000, ori(t0, zero, 0)),
       p + "ADDIU/ORI expected must have a non-zero signed screen edge"},
      // rs is checked before rt and the immediate.
      {"[widescreen]\n" + bound(0x80070000, ori(zero, v0, 0)), p + "ADDIU/ORI expected must use rs=$zero"},
      {"[widescreen]\n" + bound(0x80010000, lui(t0, 1)) + bound(0x00010000, lui(t1, 1)),
       "{P}: duplicate [[widescreen.signed_x_bound]] address 0x00010000"},
      {"[widescreen]\n[[widescreen.signed_x_bound]]\naddress = \"1\"\n", "library: "},
  });
}

TEST(WidescreenBg2dBackdropDome, ValuesAndRefusals) {
  // Covers the three remaining sub-tables in one load. The integers are at their limits: a ring of
  // 1 column is a power of two (2^0), and 4294967295 is the largest unsigned 32-bit value.
  const Loaded l = load(
      "[widescreen.bg2d]\ncount_site = \"1\"\nstartcol_site = \"2\"\nstartx_site = \"3\"\nstream_left_site = \"4\"\n"
      "stream_right_site = \"5\"\nbufbase_site = \"6\"\ncap_site = \"7\"\nlayer_base = \"80100000\"\n"
      "ring_cols = 1\nlayer_count = 4294967295\npacket_cap = 4294967295\ninit_func = \"0x80012345\"\n"
      "[widescreen.backdrop]\nx_sites = [\"80080000\", \"80080004\"]\nunsquash_funcs = [\"80090000\"]\n"
      "[widescreen.dome]\ncall_sites = [\"800A0000\"]\n");
  ASSERT_TRUE(l.ok) << l.error;
  const Bg2dParams& b = l.ws.bg2d;
  EXPECT_EQ(b.count_site, 1u);
  EXPECT_EQ(b.cap_site, 7u);
  EXPECT_EQ(b.layer_base, 0x80100000u);
  EXPECT_EQ(b.ring_base, 0x800A21B8u);  // absent keys keep their defaults
  EXPECT_EQ(b.ring_cols, 1u);
  // Read back in full, so the value was not cut to a signed 32-bit integer on the way.
  EXPECT_EQ(b.layer_count, 4294967295u);
  EXPECT_EQ(b.layer_struct_stride, 84u);
  EXPECT_EQ(b.packet_cap, 4294967295u);
  EXPECT_EQ(b.init_func, 0x80012345u);
  EXPECT_EQ(l.ws.backdrop_x_sites, (std::vector<uint32_t>{0x80080000, 0x80080004}));
  EXPECT_EQ(l.ws.backdrop_unsquash_funcs, std::vector<uint32_t>{0x80090000});
  EXPECT_EQ(l.ws.dome_call_sites, std::vector<uint32_t>{0x800A0000});

  const std::string t = "[widescreen.bg2d]\n";
  // The range check comes before the power-of-two check: 0 and 4294967296 are reported as out of
  // range, while 48, which is 32 + 16, gets the power-of-two message. The integer messages of this
  // table name the key but not the file.
  expect_refusals({
      {t + "ring_cols = 48\n", "widescreen.bg2d.ring_cols must be a power of two"},
      {t + "ring_cols = 0\n", "widescreen.bg2d.ring_cols must be a positive 32-bit integer"},
      {t + "ring_cols = 4294967296\n", "widescreen.bg2d.ring_cols must be a positive 32-bit integer"},
      {t + "layer_count = -1\n", "widescreen.bg2d.layer_count must be a positive 32-bit integer"},
      {t + "packet_cap = 0\n", "widescreen.bg2d.packet_cap must be a positive 32-bit integer"},
      {t + "cap_site = \"g\"\n",
       "config field 'widescreen.bg2d.cap_site': expected hex string, got 'g' (no hexadecimal digits)"},
      {t + "ring_base = \"g\"\n",
       "config field 'widescreen.bg2d.ring_base': expected hex string, got 'g' (no hexadecimal digits)"},
      {t + "ring_cols = \"64\"\n", "library: "},
      {"[widescreen.backdrop]\nx_sites = [\"g\"]\n",
       "config field 'widescreen.backdrop.x_sites': expected hex string, got 'g' (no hexadecimal digits)"},
      {"[widescreen.backdrop]\nunsquash_funcs = [\"g\"]\n",
       "config field 'widescreen.backdrop.unsquash_funcs': expected hex string, got 'g' (no hexadecimal digits)"},
      {"[widescreen.dome]\ncall_sites = [\"g\"]\n",
       "config field 'widescreen.dome.call_sites': expected hex string, got 'g' (no hexadecimal digits)"},
      // Sub-tables are read after [widescreen.cull], in the order bg2d, backdrop, dome.
      {"[widescreen.cull]\nclip_edge_width = 0\n[widescreen.bg2d]\nring_cols = 3\n",
       "{P}: [widescreen.cull] clip_edge_width must be 1..1024"},
      {"[widescreen.bg2d]\nring_cols = 3\n[widescreen.dome]\ncall_sites = [\"g\"]\n",
       "widescreen.bg2d.ring_cols must be a power of two"},
  });
}

// The register and the limit are passed as text and written unquoted, so a case can use integers
// that fit no 32-bit type, such as 4294967298, and still give the loader a plain TOML integer.
std::string clamp(uint32_t address, uint32_t expected, const std::string& reg, const std::string& max) {
  return "[[draw_distance.clamp]]\naddress = " + hex(address) + "\nexpected = " + hex(expected) + "\nreg = " + reg +
         "\nmax = " + max + "\n";
}

// A clamp is valid only on an ALU instruction that reads the named register. The accepted cases go
// through the source fields, and the refused ones place the same register where it is written,
// ignored or used by another class of instruction.
TEST(DrawDistanceClamp, AluShapesAndRefusals) {
  using namespace mips;
  // The second and third clamps read different fields. SLL by a constant reads only rt, here t0,
  // which is register 8. SLLV reads rt and also rs, here s0, which is register 16, so the same
  // word is accepted with either number. The first two limits are the largest and smallest signed
  // 32-bit values.
  const Loaded l =
      load(clamp(0x80020000, slti(at, v0, 100), "2", "2147483647") +
           clamp(0x80020004, sll(v0, t0, 2), "8", "-2147483648") + clamp(0x80020008, sllv(v0, t0, s0), "16", "0") +
           clamp(0x8002000C, sllv(v0, t0, s0), "8", "5") + clamp(0x80020010, addu(v0, ra, t1), "31", "7"));
  ASSERT_TRUE(l.ok) << l.error;
  ASSERT_EQ(l.ws.draw_distance_clamps.size(), 5u);
  EXPECT_EQ(l.ws.draw_distance_clamps[0].max, 2147483647);
  EXPECT_EQ(l.ws.draw_distance_clamps[1].max, INT32_MIN);
  EXPECT_EQ(l.ws.draw_distance_clamps[4].reg, 31);
  // Without a clamp the list stays empty; no default entry is added.
  EXPECT_TRUE(load("").ws.draw_distance_clamps.empty());

  const std::string p = "{P}: draw-distance clamp ";
  // Builds the message shared by all shape refusals. It repeats address, word and register, so
  // each case also checks that the loader reports the site it was given.
  auto alu = [&](uint32_t address, uint32_t word, int reg) {
    return fmt::format("{}at 0x{:08X}: expected 0x{:08X} must be an ALU instruction that reads reg {}", p, address,
                       word, reg);
  };
  // The number 4294967298 is 2^32 + 2 and would become the valid register 2 if it were narrowed
  // first, so its refusal shows a check on the full value. An SLL whose rs field is set to v0 is
  // refused because SLL does not read rs. LW, MULT and JR do read v0 but are not accepted as ALU
  // instructions here.
  expect_refusals({
      {clamp(0x80020002, slti(at, v0, 1), "2", "0"), p + "address 0x80020002 is not instruction-aligned"},
      {clamp(0x80020000, slti(at, v0, 1), "2", "0") + clamp(0x00020000, slti(at, v0, 1), "2", "0"),
       "{P}: duplicate draw-distance clamp address 0x00020000"},
      {clamp(0x80020000, slti(at, v0, 1), "0", "0"), p + "at 0x80020000: reg must be 1..31"},
      {clamp(0x80020000, slti(at, v0, 1), "32", "0"), p + "at 0x80020000: reg must be 1..31"},
      {clamp(0x80020000, slti(at, v0, 1), "4294967298", "0"), p + "at 0x80020000: reg must be 1..31"},
      {clamp(0x80020000, slti(at, v0, 1), "2", "2147483648"), p + "at 0x80020000: max is not a signed 32-bit value"},
      {clamp(0x80020000, slti(at, v0, 1), "2", "-2147483649"), p + "at 0x80020000: max is not a signed 32-bit value"},
      {clamp(0x80020000, slti(v0, at, 1), "2", "0"), alu(0x80020000, slti(v0, at, 1), 2)},  // rt only
      {clamp(0x80020000, sll(v0, t0, 2) | (v0 << 21), "2", "0"), alu(0x80020000, sll(v0, t0, 2) | (v0 << 21), 2)},
      {clamp(0x80020000, lui(v0, 5), "2", "0"), alu(0x80020000, lui(v0, 5), 2)},
      {clamp(0x80020000, lw(at, 0, v0), "2", "0"), alu(0x80020000, lw(at, 0, v0), 2)},
      {clamp(0x80020000, mult(v0, t0), "2", "0"), alu(0x80020000, mult(v0, t0), 2)},
      {clamp(0x80020000, jr(v0), "2", "0"), alu(0x80020000, jr(v0), 2)},
      {clamp(0x80020000, FUNCT(0x28, v0, t0), "2", "0"), alu(0x80020000, FUNCT(0x28, v0, t0), 2)},
      {clamp(0x80020000, FUNCT(0x29, v0, t0), "2", "0"), alu(0x80020000, FUNCT(0x29, v0, t0), 2)},
      {clamp(0x80020000, addu(v0, t0, t1), "2", "0"), alu(0x80020000, addu(v0, t0, t1), 2)},  // rd only
      {"[[draw_distance.clamp]]\naddress = \"0\"\nexpected = \"0\"\nreg = 1\n", "library: "},
  });
}

// [draw_distance] is read after every other table, so another fault wins.
TEST(DrawDistanceClamp, ReportedOnlyWhenTheRestIsValid) {
  using namespace mips;
  // A clamp at a misaligned address, used as the fault that should be reported last. It is put in
  // front of the other table in the file, so the result depends on the loader's reading order and
  // not on the position in the text.
  const std::string bad_clamp = clamp(0x80020002, slti(at, v0, 1), "2", "0");
  EXPECT_EQ(load(bad_clamp + "[widescreen]\nauto_ui_size = \"x\"\n").error,
            "{P}: [widescreen] auto_ui_size must be \"original\" or \"proportional\", got \"x\"");
  // The same holds for a table that has nothing to do with widescreen: the [video] fault is
  // reported and the clamp is not mentioned.
  EXPECT_EQ(load(bad_clamp + "[video]\nsupersampling = 99\n").error, "[video] supersampling out of range (1..32): 99");
  // The clamp alone does fail, which proves that the two cases above really contained a second
  // fault.
  EXPECT_EQ(load(bad_clamp).error, "{P}: draw-distance clamp address 0x80020002 is not instruction-aligned");
}

}  // namespace
