// [netplay], [recompiler] with its patches and site lists, [data_shards] and
// [load_accel.vsync_query].
#include "config_test_util.h"

using cfgtest::Case;
using cfgtest::run_cases;

namespace {

// Addresses rise in steps of 4, so they are aligned and distinct: sites(2, 0x80010000) gives
// ["80010000", "80010004"]. A list of 17 from 0x80010000 ends at 0x80010040, still in main RAM,
// which leaves the count as its one fault.
std::string sites(int n, uint32_t first) {
  std::string s = "[";
  // The separator goes before an item, so i = 0 writes none and the array has no trailing comma.
  // {:08X} pads to eight digits and adds no 0x prefix.
  for (int i = 0; i < n; ++i) s += fmt::format("{}\"{:08X}\"", i ? ", " : "", first + 4 * i);
  return s + "]";
}

// The closing newline lets a row append another table straight after it. Appended to itself, this
// patch repeats its id; next to a patch at 00012000 or A0012000 it shares physical address
// 0x00012000.
const std::string kPatch =
    "[[recompiler.patch]]\nid = \"a\"\naddress = \"80012000\"\nexpected = \"1\"\nreplacement = \"2\"\n";

}  // namespace

// A row gives the extra game file text, the error expected for it and, where the load should pass,
// a check of the resulting config. An empty error string stands for a load that succeeds; "toml"
// stands for a value of the wrong TOML type, with no exact message fixed.
TEST(NetplayTable, Cases) {
  const std::vector<Case> cases = {
      {"absent", "", "",
       [](const GameConfig& c) {
         // A lead-out of 0 is a legal setting, so the number can't show whether the key was given.
         // The has_ flag carries that: false here, true in the next row, where the file says 0.
         EXPECT_FALSE(c.has_required_leadout_lba);
         EXPECT_FALSE(c.content_negotiation);
         EXPECT_EQ(c.required_tracks, 0);
         EXPECT_TRUE(c.local_viewport.empty());
       }},
      {"content requirements",
       "[netplay]\ncontent_negotiation = true\nrequire_cue = true\nrequired_tracks = 4294967299\n"
       "required_leadout_lba = 0\nrequired_disc_fp = \"ABC\"\nrequired_disc_fps = [\"Aa\", \"bB\"]\n",
       "",
       [](const GameConfig& c) {
         EXPECT_TRUE(c.content_negotiation);
         EXPECT_TRUE(c.require_cue);
         // 4294967299 is 2^32 + 3. The row expects the low 32 bits, 3, and no range error, unlike
         // debug_port, which refuses a number beyond its range.
         EXPECT_EQ(c.required_tracks, 3);
         EXPECT_TRUE(c.has_required_leadout_lba);
         EXPECT_EQ(c.required_leadout_lba, 0);
         // Fingerprints are stored in lower case, the single one and the list alike, so code that
         // compares them has to use lower case as well.
         EXPECT_EQ(c.required_disc_fp, "abc");
         EXPECT_EQ(c.required_disc_fps, (std::vector<std::string>{"aa", "bb"}));
       }},
      {"viewport in capitals",
       "[netplay]\nlocal_viewport = \"VERTICAL_SPLIT\"\nlocal_viewport_aspect = \"Adaptive\"\n"
       "local_viewport_renderer = \"Projection\"\nlocal_viewport_width_sites = [\"E0010000\", \"80010004\"]\n"
       "local_viewport_state_addr = \"800F0000\"\nlocal_viewport_state_values = [\"1\", \"2\"]\n",
       "",
       [](const GameConfig& c) {
         // Viewport words are folded to lower case before they are checked, which is why the
         // refused "Horizontal" below is quoted back as 'horizontal'.
         EXPECT_EQ(c.local_viewport, "vertical_split");
         EXPECT_EQ(c.local_viewport_aspect, "adaptive");
         EXPECT_EQ(c.local_viewport_renderer, "projection");
         // The sites keep their address prefix and file order. With the top three bits masked off,
         // 0xE0010000 is physical 0x00010000 and is accepted here, whereas the mod site list in
         // [recompiler] refuses 0xC0000000. The two lists do not share one address rule.
         EXPECT_EQ(c.local_viewport_width_sites, (std::vector<uint32_t>{0xE0010000, 0x80010004}));
         EXPECT_EQ(c.local_viewport_state_addr, 0x800F0000u);
         EXPECT_EQ(c.local_viewport_state_values, (std::vector<uint32_t>{1, 2}));
       }},
      {"misspelt viewport in lower case", "[netplay]\nlocal_viewport = \"Horizontal\"\n",
       "[netplay] local_viewport must be \"vertical_split\", got 'horizontal'"},
      {"bad aspect", "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_aspect = \"4:3\"\n",
       "[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", \"fixed\", or \"adaptive\", got '4:3'"},
      {"aspect without viewport", "[netplay]\nlocal_viewport_aspect = \"16:9\"\n",
       "[netplay] local_viewport_aspect requires local_viewport"},
      {"empty aspect without viewport", "[netplay]\nlocal_viewport_aspect = \"\"\n", ""},
      {"empty renderer refused", "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_renderer = \"\"\n",
       "[netplay] local_viewport_renderer must be \"native_wide\" or \"projection\", got ''"},
      {"renderer without viewport", "[netplay]\nlocal_viewport_renderer = \"native_wide\"\n",
       "[netplay] local_viewport_renderer requires local_viewport"},
      {"width sites without renderer",
       "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_width_sites = [\"80010000\"]\n",
       "[netplay] local_viewport_width_sites requires projection renderer"},
      {"width sites with native_wide",
       "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_renderer = \"native_wide\"\n"
       "local_viewport_width_sites = [\"80010000\"]\n",
       "[netplay] local_viewport_width_sites requires projection renderer"},
      {"bad width site hex before renderer check",
       "[netplay]\nlocal_viewport_width_sites = [\"q\"]\nlocal_viewport_renderer = \"bogus\"\n",
       "config field 'netplay.local_viewport_width_sites': expected hex string, got 'q' (no hexadecimal digits)"},
      {"17 valid sites",
       "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_renderer = \"projection\"\n"
       "local_viewport_width_sites = " +
           sites(17, 0x80010000) + "\n",
       "[netplay] local_viewport_width_sites supports at most 16 sites"},
      {"16 valid sites",
       "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_renderer = \"projection\"\n"
       "local_viewport_width_sites = " +
           sites(16, 0x80010000) + "\n",
       "", [](const GameConfig& c) { EXPECT_EQ(c.local_viewport_width_sites.size(), 16u); }},
      {"unaligned site",
       "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_renderer = \"projection\"\n"
       "local_viewport_width_sites = [\"80010002\"]\n",
       "[netplay] local_viewport_width_sites requires aligned main RAM addresses"},
      {"site beyond main RAM",
       "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_renderer = \"projection\"\n"
       "local_viewport_width_sites = [\"80800000\"]\n",
       "[netplay] local_viewport_width_sites requires aligned main RAM addresses"},
      {"duplicate physical site",
       "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_renderer = \"projection\"\n"
       "local_viewport_width_sites = [\"00010000\", \"80010000\"]\n",
       "[netplay] duplicate local_viewport_width_sites address"},
      {"state address alone", "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_state_addr = \"1\"\n",
       "[netplay] local_viewport_state_addr and local_viewport_state_values must be set together"},
      {"state values alone", "[netplay]\nlocal_viewport_state_values = [\"1\"]\n",
       "[netplay] local_viewport_state_addr and local_viewport_state_values must be set together"},
      {"empty state values",
       "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_state_addr = \"1\"\n"
       "local_viewport_state_values = []\n",
       "[netplay] local_viewport_state_values must not be empty"},
      {"empty state values without viewport",
       "[netplay]\nlocal_viewport_state_addr = \"1\"\nlocal_viewport_state_values = []\n",
       "[netplay] local_viewport_state_addr requires local_viewport"},
      {"netplay not a table", "[[netplay]]\n", "toml"},
      {"boolean of wrong type", "[netplay]\nrequire_cue = 1\n", "toml"},
      {"fps list not strings", "[netplay]\nrequired_disc_fps = [1]\n", "toml"},
  };
  // Rows that break two rules at once fix the order of the checks. State values with neither
  // address nor viewport report the missing partner, so pairing comes before the viewport check;
  // an address with an empty list and no viewport reports the viewport, so emptiness comes later
  // still. Width site hex is parsed before the renderer word is checked. Swapping such steps
  // changes which message the user sees.
  run_cases(cases);
}

// The optional last string of a row holds keys for the [recompiler] table itself. They are kept
// apart from the other text because a game file needs that table anyway and TOML does not allow
// its header twice.
TEST(RecompilerTable, Cases) {
  const std::vector<Case> cases = {
      {"translation settings", "", "",
       [](const GameConfig& c) {
         // A relative path is joined to the project root, while the absolute one below is kept as
         // given.
         EXPECT_EQ(c.bios_thunks, c.project_root / "t.txt");
         EXPECT_EQ(c.bios_config, std::filesystem::path("/etc/b.toml"));
         EXPECT_EQ(c.out_dir, c.project_root / "generated");
         EXPECT_FALSE(c.strict);
         EXPECT_EQ(c.discovery, "reachable");
         EXPECT_EQ(c.out_stem, "custom");
       },
       "bios_thunks = \"t.txt\"\nbios_config = \"/etc/b.toml\"\nstrict = false\ndiscovery = \"reachable\"\n"
       "out_stem = \"custom\"\n"},
      {"discovery with a capital", "", "{P}: [recompiler].discovery must be 'whole-image' or 'reachable'", nullptr,
       "discovery = \"Reachable\"\n"},
      {"strict wrong type", "", "toml", nullptr, "strict = \"yes\"\n"},
      {"patches in file order",
       kPatch + "[[recompiler.patch]]\nid = \"b\"\naddress = \"00013000\"\nexpected = \"3\"\nreplacement = \"4\"\n"
                "note = \"n\"\n",
       "",
       [](const GameConfig& c) {
         ASSERT_EQ(c.patches.size(), 2u);
         EXPECT_EQ(c.patches[0].id, "a");
         // The address keeps the prefix it was written with; the physical form serves to find
         // duplicates.
         EXPECT_EQ(c.patches[0].address, 0x80012000u);
         EXPECT_EQ(c.patches[0].expected, 1u);
         EXPECT_EQ(c.patches[0].replacement, 2u);
         // note may be left out and reads as empty. A missing id or replacement instead ends the
         // load with out_of_range.
         EXPECT_EQ(c.patches[0].note, "");
         EXPECT_EQ(c.patches[1].note, "n");
       }},
      {"bad hex before empty id",
       "[[recompiler.patch]]\nid = \"\"\naddress = \"80012000\"\nexpected = \"1\"\nreplacement = \"zz\"\n",
       "config field 'recompiler.patch.replacement': expected hex string, got 'zz' (no hexadecimal digits)"},
      {"empty id", "[[recompiler.patch]]\nid = \"\"\naddress = \"80012000\"\nexpected = \"1\"\nreplacement = \"2\"\n",
       "recompiler.patch.id must not be empty"},
      {"missing id", "[[recompiler.patch]]\naddress = \"80012000\"\nexpected = \"1\"\nreplacement = \"2\"\n",
       "out_of_range"},
      {"missing replacement", "[[recompiler.patch]]\nid = \"a\"\naddress = \"80012000\"\nexpected = \"1\"\n",
       "out_of_range"},
      {"unaligned patch",
       "[[recompiler.patch]]\nid = \"x\"\naddress = \"80012002\"\nexpected = \"1\"\nreplacement = \"2\"\n",
       "{P}: recompiler patch 'x' address 0x80012002 is not instruction-aligned"},
      {"duplicate id checked before address", kPatch + kPatch, "{P}: duplicate [[recompiler.patch]] id 'a'"},
      {"KUSEG and KSEG0 alias",
       kPatch + "[[recompiler.patch]]\nid = \"b\"\naddress = \"00012000\"\nexpected = \"1\"\nreplacement = \"2\"\n",
       "{P}: duplicate [[recompiler.patch]] physical address 0x00012000 (KUSEG/KSEG aliases are one site)"},
      {"KSEG1 alias",
       kPatch + "[[recompiler.patch]]\nid = \"b\"\naddress = \"A0012000\"\nexpected = \"1\"\nreplacement = \"2\"\n",
       "{P}: duplicate [[recompiler.patch]] physical address 0x00012000 (KUSEG/KSEG aliases are one site)"},
      {"patch not an array of tables", "", "toml", nullptr, "patch = 3\n"},
      {"site lists and data shards", "[data_shards]\nfuncs = [\"80030000\", \"80030000\"]\n", "",
       [](const GameConfig& c) {
         EXPECT_EQ(c.data_shards_funcs, (std::vector<uint32_t>{0x80030000, 0x80030000}));
         // Four of these share physical address 0x00010000 and are kept, so unlike the width sites
         // this list is not checked for duplicates. 0xA07FFFFC is the last aligned word below 8
         // MiB: 0x7FFFFC + 4 = 0x800000.
         EXPECT_EQ(c.mod_instruction_sites,
                   (std::vector<uint32_t>{0x00010000, 0x80010000, 0xA07FFFFC, 0x20010000, 0x60010000}));
         EXPECT_EQ(c.mod_function_entry_funcs, (std::vector<uint32_t>{0x80040000}));
         EXPECT_EQ(c.hot_funcs, (std::vector<uint32_t>{1, 2}));
         EXPECT_TRUE(c.load_charge_batch);
         // The row gives no batch list, so it is copied from hot_funcs because load_charge_batch
         // is on. The next rows show the exceptions: a list in the file is kept, and with the flag
         // off nothing is copied.
         EXPECT_EQ(c.load_charge_batch_funcs, (std::vector<uint32_t>{1, 2}));
       },
       "mod_instruction_sites = [\"00010000\", \"80010000\", \"A07FFFFC\", \"20010000\", \"60010000\"]\n"
       "mod_function_entry_funcs = [\"80040000\"]\nhot_funcs = [\"1\", \"2\"]\nload_charge_batch = true\n"},
      {"batch funcs given are kept", "", "",
       [](const GameConfig& c) { EXPECT_EQ(c.load_charge_batch_funcs, (std::vector<uint32_t>{9})); },
       "hot_funcs = [\"1\"]\nload_charge_batch = true\nload_charge_batch_funcs = [\"9\"]\n"},
      {"batch off does not copy", "", "", [](const GameConfig& c) { EXPECT_TRUE(c.load_charge_batch_funcs.empty()); },
       "hot_funcs = [\"1\"]\n"},
      {"mod site past 8 MiB", "", "mod instruction site must be aligned main RAM", nullptr,
       "mod_instruction_sites = [\"A0800000\"]\n"},
      {"mod site unaligned", "", "mod instruction site must be aligned main RAM", nullptr,
       "mod_instruction_sites = [\"80010002\"]\n"},
      {"mod site above KSEG1", "", "mod instruction site must be aligned main RAM", nullptr,
       "mod_instruction_sites = [\"C0000000\"]\n"},
      {"site list of integers", "", "toml", nullptr, "hot_funcs = [1]\n"},
      {"data_shards not a table", "[[data_shards]]\n", "toml"},
      {"offer_vulkan", "[video]\noffer_vulkan = true\n", "", [](const GameConfig& c) { EXPECT_TRUE(c.offer_vulkan); }},
      {"offer_vulkan wrong type", "[video]\noffer_vulkan = 1\n", "toml"},
  };
  // Rows with two faults fix the check order for patches. Bad hex in replacement is reported
  // before the empty id, and kPatch twice, which repeats both id and address, is reported by its
  // id.
  run_cases(cases);
}

TEST(RecompilerTable, RequiredBlockAndSeeds) {
  cfgtest::Project p;
  // load_text takes the full file text, so the required block can be left out. The [video] table
  // shows that other content does not stand in for it.
  auto o = p.load_text(std::string(cfgtest::kGame) + "[video]\nrenderer = \"opengl\"\n");
  EXPECT_EQ(o.error, p.msg("{P}: missing [recompiler] block"));
  o = p.load_text(std::string(cfgtest::kGame) + "[recompiler]\nstrict = true\n");
  EXPECT_EQ(o.error, p.msg("{P}: [recompiler] missing 'seeds' field"));
}

// The stem is the part after the last slash or backslash, with .bin or .exe cut off, the latter in
// capitals or mixed case too; another extension stays, as in main.psx. A path that ends in a slash
// gives an empty stem, and the load still succeeds.
TEST(RecompilerTable, OutStemFromTheExecutableName) {
  // key is a finished line of TOML. The backslash row is escaped twice, once for C++ and once for
  // TOML, and arrives as bin\GAME.Exe.
  const struct {
    const char* key;
    const char* stem;
  } cases[] = {{"exe = \"bin/MAIN.EXE\"", "MAIN"},
               {"rom = \"disc/game.bin\"", "game"},
               {"exe = \"main.psx\"", "main.psx"},
               {"exe = \"bin\\\\GAME.Exe\"", "GAME"},
               {"exe = \"bin/\"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    cfgtest::Project p;
    const auto o = p.load_text(std::string("[game]\nname = \"G\"\n") + c.key +
                               "\nload_address = \"0\"\nentry_pc = \"0\"\ntext_size = \"0\"\nstack_base = \"0\"\n"
                               "[recompiler]\nseeds = \"s\"\n");
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.cfg.out_stem, c.stem);
  }
}

// The five addresses work as one setting: given together, or not at all. The horizon keys depend
// on them.
TEST(VsyncQueryTable, Cases) {
  // The five values differ, so two fields swapped in the reader would fail the checks below.
  const std::string all5 =
      "func = \"80050000\"\ncounter_addr = \"800A0000\"\ngpustat_ptr_addr = \"800A0004\"\n"
      "timer1_ptr_addr = \"800A0008\"\ntimer1_cache_addr = \"800A000C\"\n";
  const std::vector<Case> cases = {
      {"all five with horizons",
       "[load_accel.vsync_query]\n" + all5 +
           "event_horizon_sites = [\"80060000\"]\nevent_horizon_extra_sites = [\"80070000\", \"80070004\"]\n"
           "event_horizon_any = true\n",
       "",
       [](const GameConfig& c) {
         EXPECT_EQ(c.vsync_query_func, 0x80050000u);
         EXPECT_EQ(c.vsync_query_counter_addr, 0x800A0000u);
         EXPECT_EQ(c.vsync_query_gpustat_ptr_addr, 0x800A0004u);
         EXPECT_EQ(c.vsync_query_timer1_ptr_addr, 0x800A0008u);
         EXPECT_EQ(c.vsync_query_timer1_cache_addr, 0x800A000Cu);
         EXPECT_EQ(c.event_horizon_sites, (std::vector<uint32_t>{0x80060000}));
         EXPECT_EQ(c.event_horizon_extra_sites.size(), 2u);
         EXPECT_TRUE(c.event_horizon_any);
       }},
      {"only func", "[load_accel.vsync_query]\nfunc = \"80050000\"\n",
       "{P}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and timer1_cache_addr "
       "must be set together"},
      {"none of the five ignores the rest",
       "[load_accel.vsync_query]\nevent_horizon_sites = [\"80060000\"]\nevent_horizon_any = true\n", "",
       [](const GameConfig& c) {
         // Without the five addresses the horizon keys are dropped with no error, even though this
         // row sets them; vsync_query_func stays 0, its unset value.
         EXPECT_TRUE(c.event_horizon_sites.empty());
         EXPECT_FALSE(c.event_horizon_any);
         EXPECT_EQ(c.vsync_query_func, 0u);
       }},
      {"bad hex names its field", "[load_accel.vsync_query]\n" + all5 + "event_horizon_sites = [\"-\"]\n",
       "config field 'load_accel.vsync_query.event_horizon_sites': expected hex string, got '-' (no hexadecimal "
       "digits)"},
      {"load_accel without vsync_query", "[load_accel]\nother = 1\n", ""},
      {"vsync_query not a table", "[load_accel]\nvsync_query = 1\n", "toml"},
  };
  // A lone func is refused, not completed with zeros. An error in a list names the full dotted
  // key, and a [load_accel] table without vsync_query is accepted.
  run_cases(cases);
}
