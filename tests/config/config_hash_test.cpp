// The game configuration hash that keys the overlay cache.
#include <gtest/gtest.h>

#include "config/game_config.h"
#include "config_test_util.h"

namespace {

// Every list empty and every mixed scalar 0.
GameConfig empty_config() {
  GameConfig c;
  // Set by hand so that the result does not depend on GameConfig's own defaults. A width left in
  // screen_w_imms would also replace the 320 that the clip edge width falls back to.
  c.widescreen.screen_w_imms.clear();
  c.widescreen.screen_h_imms.clear();
  c.widescreen.bg2d.init_func = 0;
  return c;
}

// A stream writer independent of the one under test, to pin the layout.
struct Stream {
  // Start state of the hash; it has to equal the one cfg_game_config_hash starts from. After the
  // last byte this field is the result, with no final mixing.
  uint32_t h = 0x8FA669A6u;
  // The FNV-1a step: xor first, then multiply, wrapping modulo 2^32.
  void byte(uint8_t b) { h = (h ^ b) * 16777619u; }
  void word(uint32_t w) {
    // Low byte first whatever the host's byte order: 0x80010004 goes in as 04, 00, 01, 80.
    for (int i = 0; i < 4; ++i) byte(static_cast<uint8_t>(w >> (8 * i)));
  }
  void label(const char* s) {
    while (*s) byte(static_cast<uint8_t>(*s++));
    // The ending zero is hashed too, so a label cannot run together with the bytes after it.
    byte(0);
  }
  // An empty list still leaves its label and a count of 0 in the stream.
  void empty_list(const char* s) {
    label(s);
    word(0);
  }
};

}  // namespace

TEST(ConfigHash, EmptyConfigurationGivesTheGoldenValue) {
  // Pins the start state, the labels and their order at once. If this value changes, overlay
  // caches keyed by the old hash no longer match.
  EXPECT_EQ(cfg_game_config_hash(empty_config()), 0x08F84D34u);
}

TEST(ConfigHash, ListElementsAndConditionalPiecesFollowTheStreamLayout) {
  GameConfig c = empty_config();
  // Unsorted and with a duplicate: the stream below expects a count of 2 and ascending addresses.
  c.widescreen.sprite_tag_funcs = {0x80020000, 0x80010000, 0x80020000};
  c.mod_instruction_sites = {0x80010004};
  c.widescreen.clip_edge_x_load_sites = {0x80030000};
  c.load_charge_batch = true;
  // Sorted like the other list, but the duplicate stays: a count of 3, then 5, 7, 7.
  c.load_charge_batch_funcs = {7, 5, 7};

  // The order of these calls is the layout under test. Labels need not match member names:
  // clip_edge_x_load_sites is written as cull_clip_edge_x_load.
  Stream s;
  s.label("sprite_tag_funcs");
  s.word(2);
  s.word(0x80010000);
  s.word(0x80020000);
  s.empty_list("mod_function_entry_funcs");
  s.label("mod_instruction_sites");
  s.word(1);
  s.word(0x80010004);
  s.empty_list("cull_bias");
  for (const char* l :
       {"cull_range", "cull_a1", "cull_screen_x", "cull_slti", "cull_slti_lower", "cull_bltz", "cull_negsub",
        "cull_vxrange", "cull_depth", "cull_plane_nx", "cull_xclip_load", "cull_nclip_keep", "cull_nclip_exact",
        "cull_branch_keep", "cull_w_imms", "cull_h_imms", "backdrop_x", "backdrop_unsquash"})
    s.empty_list(l);
  s.label("cull_clip_edge_x_load");
  s.word(1);
  s.word(0x80030000);
  s.word(320);  // no width and no screen_w_imms
  s.label("flags");
  for (int i = 0; i < 5; ++i) s.word(0);
  for (const char* l : {"signed_x_bounds", "cull_keep", "cull_angle", "aspect_cone"}) s.empty_list(l);
  // Scalars go in as bare words without labels, so adding or removing one shifts all that follows
  // and changes the hash.
  for (int i = 0; i < 17; ++i) s.word(0);
  s.empty_list("instruction_patches");
  // First the flag as 1, then the list with its count. Optional lists that are empty here, such as
  // bias_lower_sites, write nothing at all, not even a label.
  s.label("load_charge_batch");
  s.word(1);
  s.word(3);
  s.word(5);
  s.word(7);
  s.word(7);
  EXPECT_EQ(cfg_game_config_hash(c), s.h);
}

TEST(ConfigHash, InvariancePairs) {
  const uint32_t base = cfg_game_config_hash(empty_config());
  struct Pair {
    const char* name;
    std::function<void(GameConfig&)> a;
    std::function<void(GameConfig&)> b;
  };
  // Each pair edits two empty configurations in different ways that must not matter to the hash.
  const std::vector<Pair> pairs = {
      {"plain list order and duplicates",
       [](GameConfig& c) {
         c.widescreen.sprite_tag_funcs = {1, 2};
       },
       [](GameConfig& c) {
         c.widescreen.sprite_tag_funcs = {2, 1, 2, 1};
       }},
      {"patch id and note",
       [](GameConfig& c) {
         c.patches = {{"a", 0x80012000, 1, 2, ""}};
       },
       [](GameConfig& c) {
         c.patches = {{"other", 0x80012000, 1, 2, "a note"}};
       }},
      {"patch segment bits",
       [](GameConfig& c) {
         c.patches = {{"a", 0x80012000, 1, 2, ""}};
       },
       [](GameConfig& c) {
         // 0x80012000 and 0x00012000 name the same physical address, so both must hash alike.
         c.patches = {{"a", 0x00012000, 1, 2, ""}};
       }},
      {"patch order",
       [](GameConfig& c) {
         c.patches = {{"a", 0x80012000, 1, 2, ""}, {"b", 0x80011000, 3, 4, ""}};
       },
       [](GameConfig& c) {
         c.patches = {{"b", 0x80011000, 3, 4, ""}, {"a", 0xA0012000, 1, 2, ""}};
       }},
      {"masked_reject segment bits",
       [](GameConfig& c) {
         c.widescreen.masked_reject = {{0x80012000, 5, 6}};
       },
       [](GameConfig& c) {
         c.widescreen.masked_reject = {{0xA0012000, 5, 6}};
       }},
      {"clip edge width unused without clip sites", [](GameConfig& c) { c.widescreen.clip_edge_width = 100; },
       [](GameConfig&) {}},
      {"clip edge width 0 and no imms is 320", [](GameConfig& c) { c.widescreen.clip_edge_x_load_sites = {4}; },
       [](GameConfig& c) {
         c.widescreen.clip_edge_x_load_sites = {4};
         c.widescreen.clip_edge_width = 320;
       }},
      {"clip edge width 0 takes the first imm as listed",
       [](GameConfig& c) {
         c.widescreen.clip_edge_x_load_sites = {4};
         // With no width set, the first entry as listed counts, before any sorting: 0x150. The
         // other side lists 0x140 first and so has to state 0x150 itself.
         c.widescreen.screen_w_imms = {0x150, 0x140};
       },
       [](GameConfig& c) {
         c.widescreen.clip_edge_x_load_sites = {4};
         c.widescreen.screen_w_imms = {0x140, 0x150};
         c.widescreen.clip_edge_width = 0x150;
       }},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    GameConfig a = empty_config();
    GameConfig b = empty_config();
    p.a(a);
    p.b(b);
    EXPECT_EQ(cfg_game_config_hash(a), cfg_game_config_hash(b));
  }
  // Empty lists of the pieces mixed only when not empty contribute nothing.
  GameConfig c = empty_config();
  c.widescreen.bias_lower_sites.clear();
  EXPECT_EQ(cfg_game_config_hash(c), base);
}

TEST(ConfigHash, SensitivityPairs) {
  struct Change {
    const char* name;
    std::function<void(GameConfig&)> a;
    std::function<void(GameConfig&)> b;
  };
  // The opposite of the pairs above: each change must reach the hash. Some mark the limits of
  // those rules: segment bits count in sprite_tag_funcs though not in patches, and the same
  // element 8 in two different lists must not look alike.
  const std::vector<Change> changes = {
      {"load_charge_batch_funcs keeps duplicates", [](GameConfig& c) { c.load_charge_batch_funcs = {5}; },
       [](GameConfig& c) {
         c.load_charge_batch_funcs = {5, 5};
       }},
      {"sprite_tag_funcs segment bits", [](GameConfig& c) { c.widescreen.sprite_tag_funcs = {0x80010000}; },
       [](GameConfig& c) { c.widescreen.sprite_tag_funcs = {0x00010000}; }},
      {"patch replacement",
       [](GameConfig& c) {
         c.patches = {{"a", 0x80012000, 1, 2, ""}};
       },
       [](GameConfig& c) {
         c.patches = {{"a", 0x80012000, 1, 3, ""}};
       }},
      {"an always piece differs from an only-when-not-empty piece",
       [](GameConfig& c) { c.widescreen.bias_sites = {8}; },
       [](GameConfig& c) { c.widescreen.bias_lower_sites = {8}; }},
      {"clip edge width with clip sites",
       [](GameConfig& c) {
         // Once there is a clip site the width is part of the stream, so 100 and 101 must differ.
         c.widescreen.clip_edge_x_load_sites = {4};
         c.widescreen.clip_edge_width = 100;
       },
       [](GameConfig& c) {
         c.widescreen.clip_edge_x_load_sites = {4};
         c.widescreen.clip_edge_width = 101;
       }},
      {"local viewport width sites", [](GameConfig&) {},
       [](GameConfig& c) { c.local_viewport_width_sites = {0x80010000}; }},
      {"aspect cone parameter", [](GameConfig&) {},
       [](GameConfig& c) { c.widescreen.aspect_cone.queue_type_masks[2] = 1; }},
      {"bg2d init_func flag word", [](GameConfig&) {}, [](GameConfig& c) { c.widescreen.bg2d.init_func = 1; }},
      {"load_charge_batch flag", [](GameConfig&) {}, [](GameConfig& c) { c.load_charge_batch = true; }},
  };
  for (const Change& ch : changes) {
    SCOPED_TRACE(ch.name);
    GameConfig a = empty_config();
    GameConfig b = empty_config();
    ch.a(a);
    ch.b(b);
    // A 32-bit hash can collide, but the inputs are fixed, so the outcome is the same on every
    // run.
    EXPECT_NE(cfg_game_config_hash(a), cfg_game_config_hash(b));
  }
}

TEST(ConfigHash, LoadedPatchesHashTheSameWhateverTheirIdsAndSegments) {
  cfgtest::Project p1;
  cfgtest::Project p2;
  // Goes through the real loader, so text parsing and hashing are checked together. The two
  // projects differ in patch id, note and segment bits, and in the order and duplicates of the
  // function list.
  const auto o1 =
      p1.load("[[recompiler.patch]]\nid = \"one\"\naddress = \"80012000\"\nexpected = \"1\"\nreplacement = \"2\"\n",
              "mod_function_entry_funcs = [\"80010000\", \"80020000\"]\n");
  const auto o2 = p2.load(
      "[[recompiler.patch]]\nid = \"two\"\nnote = \"n\"\naddress = \"00012000\"\nexpected = \"1\"\n"
      "replacement = \"2\"\n",
      "mod_function_entry_funcs = [\"80020000\", \"80010000\", \"80010000\"]\n");
  // Both loads must succeed first, since two failed loads could leave equal configurations and
  // pass the comparison.
  ASSERT_TRUE(o1.ok) << o1.error;
  ASSERT_TRUE(o2.ok) << o2.error;
  EXPECT_EQ(cfg_game_config_hash(o1.cfg), cfg_game_config_hash(o2.cfg));
}
