// read_manifest: every message of the reader, each from a manifest that
// differs from a valid one by one key, and the shape a valid one reads into.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "mods/package/mod_package.h"
#include "platform/user_file.h"
#include "support/test_support.h"

namespace {

using namespace QuillruneV4;

// A well-formed digest that no test file has: it passes the checks of form, and where the content
// is hashed, as for an overlay payload, it must fail.
const std::string kDisc(64, 'a');
// sha256("abc"), the content of payload.bin.
const std::string kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A feature-style manifest that reads cleanly: `head` goes among the
// top-level keys, `tail` after the options.
std::string feature_style(int version, const std::string& head = "", const std::string& tail = "") {
  // Builds the text in a fixed order because TOML ties keys to the last header. head comes before
  // [[target]], so it may hold bare top-level keys or whole tables; tail follows the last
  // [[option]] and must open its own table, or its keys would land in that option. Cases rely on
  // the values here: speed runs 0 to 200 with default 10, limit has step 5 and default 20, mode is
  // a choice of fast and slow, flag is boolean, and extra owns a second speed that ends at 9.
  return "format_version = " + std::to_string(version) + "\nid = \"alpha\"\nversion = \"1.2.3\"\nname = \"Alpha\"\n" +
         head + "\n[[target]]\ngame_id = \"QRDM-00001\"\ndisc_sha256 = \"" + kDisc +
         "\"\n"
         "\n[[feature]]\nid = \"core\"\nname = \"Core\"\n"
         "\n[[feature]]\nid = \"extra\"\nname = \"Extra\"\n"
         "\n[[option]]\nfeature = \"core\"\nid = \"speed\"\nlabel = \"Speed\"\ntype = \"integer\"\nmin = 0\nmax = "
         "200\ndefault = 10\n"
         "\n[[option]]\nfeature = \"core\"\nid = \"limit\"\nlabel = \"Limit\"\ntype = \"integer\"\nmin = 0\nmax = "
         "200\nstep = 5\ndefault = 20\n"
         "\n[[option]]\nfeature = \"core\"\nid = \"mode\"\nlabel = \"Mode\"\ntype = \"choice\"\ndefault = "
         "\"fast\"\nchoices = [{ value = \"fast\", label = \"Fast\" }, { value = \"slow\", label = \"Slow\" }]\n"
         "\n[[option]]\nfeature = \"core\"\nid = \"flag\"\nlabel = \"Flag\"\ntype = \"boolean\"\ndefault = "
         "\"false\"\n"
         "\n[[option]]\nfeature = \"extra\"\nid = \"speed\"\nlabel = \"Extra speed\"\ntype = \"integer\"\nmin = "
         "0\nmax = 9\ndefault = 0\n" +
         tail;
}

// A manifest without [[feature]] tables: one implicit feature "legacy".
std::string legacy(int version, const std::string& head = "", const std::string& tail = "") {
  // The target has no disc_sha256, and the option names no feature: the reader assigns it to
  // "legacy". As in feature_style, tail must begin with a table header, since it follows the
  // option's keys.
  return "format_version = " + std::to_string(version) + "\nid = \"alpha\"\nversion = \"1.2.3\"\nname = \"Alpha\"\n" +
         head +
         "\n[[target]]\ngame_id = \"QRDM-00001\"\n"
         "\n[[option]]\nid = \"speed\"\nlabel = \"Speed\"\ntype = \"integer\"\nmin = 0\nmax = 200\ndefault = 10\n" +
         tail;
}

std::string patch(const std::string& body) {
  // The newline at the front ends whatever came before and the one at the end lets bodies omit
  // theirs, so blocks can be joined with +. A patch target may also be "disc": the case with that
  // target and offset -1 is refused for its offset, not for its target.
  return "\n[[patch]]\nfeature = \"core\"\n" + body + "\n";
}
// expected is the hex guard, and its length is the length of the patch: "0000" stands for two
// bytes, spaces and underscores between digits are skipped, an odd digit count or a 0x prefix is
// refused. The address is a multiple of 4, as the typed MIPS encoding needs.
std::string main_exe(const std::string& expected, const std::string& rest) {
  return patch("target = \"main_exe\"\naddress = 0x80010000\nexpected = \"" + expected + "\"\n" + rest);
}
// target and offset are fixed here, and TOML does not allow a key twice in one table. Cases about
// a bad overlay target or offset therefore write the whole table out; the same holds for the other
// helpers and their fixed keys.
std::string overlay(const std::string& body) {
  return "\n[[overlay]]\nfeature = \"core\"\ntarget = \"disc_user\"\noffset = 0\n" + body + "\n";
}
// The digest is that of "abc", so this block reads only while payload.bin holds what SetUp wrote.
std::string good_overlay(const std::string& rest = "") {
  return overlay("file = \"payload.bin\"\nsha256 = \"" + kAbcSha + "\"\n" + rest);
}
// Has no feature key, for derived discs belong to manifests without [[feature]] tables; a
// feature-style one is refused.
std::string derived(const std::string& body) {
  return "\n[[derived_disc]]\n" + body + "\n";
}
// patch_sha256 has the right form but is not the digest of the "delta" file, and valid manifests
// built with it still read: read_manifest checks that the patch file exists but does not compare
// its content, unlike that of an overlay payload. The output size and digest are checked for range
// and form.
std::string derived_ok(const std::string& patch_text = "d.vcdiff", const std::string& extra = "") {
  return derived("patch = \"" + patch_text + "\"\npatch_sha256 = \"" + kDisc +
                 "\"\noutput_size = 100\noutput_sha256 = \"" + kDisc + "\"\n" + extra);
}
// Two of these blocks in one manifest collide on the id "art". Declaring size and sha256 makes the
// resource verified media, which version 7 refuses; hidden = true is a source binding, which
// version 8 refuses.
std::string resource(const std::string& body) {
  return "\n[[resource]]\nfeature = \"core\"\nid = \"art\"\nlabel = \"Artwork\"\n" + body + "\n";
}
// The owner is core. A requires_option is looked up in the required feature, not in the owner:
// with extra required, "mode" is unknown because only core has it, and "speed" = "10" is invalid
// because extra's speed ends at 9, though core's would allow it.
std::string constraint(const std::string& body) {
  return "\n[[constraint]]\nfeature = \"core\"\n" + body + "\n";
}
// gamma is another package, so the reader can judge only the form of its ids; no such package or
// feature exists in these tests. alpha in its place is refused, as a requirement may not point at
// its own package.
std::string requirement(const std::string& body) {
  return "\n[[requirement]]\nfeature = \"core\"\npackage = \"gamma\"\nrequires_feature = \"base\"\n" + body + "\n";
}
// The same id may be bound twice by one feature, once per block, and the blocks read as separate
// entries.
std::string plugin(const std::string& body) {
  return "\n[[plugin]]\nfeature = \"core\"\nid = \"psx.bezel\"\n" + body + "\n";
}
// Shares core with the options of feature_style, so disabled_by can be tried on flag, which is
// accepted, and on speed or the new option itself, which are refused.
std::string option(const std::string& body) {
  return "\n[[option]]\nfeature = \"core\"\nid = \"extra_opt\"\nlabel = \"Extra option\"\n" + body + "\n";
}

// Gives a test its own folder with the files the manifests point to, since the reader looks at
// overlay payloads and delta files while it reads. Relative names resolve against the manifest's
// folder.
class ModManifest : public ::testing::Test {
 protected:
  void SetUp() override {
    qrtest::write_text(dir_ / "payload.bin", "abc");
    // Exists but has no bytes, which separates the message for an empty payload from the one for a
    // file that cannot be opened.
    qrtest::write_text(dir_ / "empty.bin", "");
    qrtest::write_text(dir_ / "d.vcdiff", "delta");
  }
  std::filesystem::path manifest() const { return dir_ / "manifest.toml"; }
  // Overwrites the one manifest.toml and reads it with a new manager, so successive reads in a
  // test share no manager state. error is emptied first: text found in it afterwards comes from
  // this read.
  bool read(const std::string& text, ModPackage& out, std::string& error) {
    qrtest::write_text(manifest(), text);
    error.clear();
    return ModPackageManager().read_manifest(manifest(), out, &error);
  }
  std::string error_of(const std::string& text) {
    ModPackage p;
    std::string error;
    // Success gets a text of its own, so it cannot be mistaken for a failure, whatever message
    // that left.
    if (read(text, p, error)) return "(read)";
    return error;
  }
  qrtest::TempDir dir_;
};

TEST_F(ModManifest, ValidManifestsOfBothStylesRead) {
  ModPackage p;
  std::string error;
  // This manifest mixes what may look wrong but is allowed: a conflict with the package's own id,
  // the same plug-in twice, separators inside hex. Three patches on one address also read
  // together, so overlapping patches are no error at this stage.
  ASSERT_TRUE(
      read(feature_style(9, "source_url = \"https://example.org\"\nprepare = \"prep\"\nconflicts = [\"alpha\"]\n",
                         good_overlay() + plugin("netplay = \"input\"") + plugin("") +
                             main_exe("00 00_00 00", "replace = \"01000000\"") +
                             main_exe("00000000", "replace = \"02000000\"\norder = 7") +
                             main_exe("00000000", "replace = \"03000000\"")),
           p, error))
      << error;
  EXPECT_EQ(p.format_version, 9u);
  // These three keys are absent from the text, so the values are the reader's defaults.
  EXPECT_EQ(p.source_name, "Project page");
  EXPECT_EQ(p.resolver, "declarative");
  EXPECT_EQ(p.save_compatibility, "shared");
  EXPECT_EQ(p.folder, dir_.path());
  EXPECT_EQ(p.conflicts, std::vector<std::string>{"alpha"}) << "a package may conflict with itself";
  ASSERT_EQ(p.features.size(), 2u);
  EXPECT_EQ(p.features[0].group, "General");
  EXPECT_FALSE(p.features[0].implicit);
  ASSERT_EQ(p.options.size(), 5u);
  EXPECT_EQ(p.options[4].feature, "extra") << "the same option id in two features";
  ASSERT_EQ(p.overlays.size(), 1u);
  // The length comes from the payload file, the three bytes of "abc", not from a key.
  EXPECT_EQ(p.overlays[0].length, 3u);
  EXPECT_EQ(p.overlays[0].file, dir_ / "payload.bin");
  ASSERT_EQ(p.plugins.size(), 2u);
  EXPECT_TRUE(p.plugins[0].netplay_input);
  // An omitted order is the entry's index in its own list: 1 for the second plug-in, and 0 and 2
  // for the first and third patch. The explicit 7 of the patch between them shifts nothing.
  EXPECT_EQ(p.plugins[1].order, 1);
  ASSERT_EQ(p.patches.size(), 3u);
  EXPECT_EQ(p.patches[0].expected, (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(p.patches[0].order, 0);
  EXPECT_EQ(p.patches[1].order, 7);
  EXPECT_EQ(p.patches[2].order, 2);

  // A backslash separates on every system: "sub\\d.vcdiff" is d.vcdiff inside sub.
  const std::string deps = "[[dependency]]\nid = \"beta\"\n[[dependency]]\nid = \"beta\"\nversion = \"^1.0.0\"\n";
  // Two levels of escaping: the C++ text sub\\\\d.vcdiff puts sub\\d.vcdiff into the TOML string,
  // which reads as sub\d.vcdiff. d.vcdiff already lies in the outer folder, so the missing-file
  // error shows that sub is kept as a folder and not dropped.
  const std::string with_derived =
      legacy(1, deps, derived_ok("sub\\\\d.vcdiff", "when_option = \"speed\"\nwhen_value = \"10\""));
  EXPECT_FALSE(read(with_derived, p, error));
  EXPECT_EQ(error, manifest().string() + ": derived_disc patch asset is missing: sub\\d.vcdiff");
  std::filesystem::create_directories(dir_ / "sub");
  qrtest::write_text(dir_ / "sub/d.vcdiff", "delta");
  ASSERT_TRUE(read(with_derived, p, error)) << error;
  // p was filled with two features by the first manifest; finding one here shows that a read
  // replaces the old content.
  ASSERT_EQ(p.features.size(), 1u);
  EXPECT_EQ(p.features[0].id, "legacy");
  EXPECT_TRUE(p.features[0].implicit);
  EXPECT_EQ(p.features[0].name, "Alpha");
  EXPECT_EQ(p.options[0].feature, "legacy");
  ASSERT_EQ(p.dependencies.size(), 2u) << "repeated dependencies are kept";
  EXPECT_EQ(p.dependencies[0].version, "*");
  ASSERT_EQ(p.derived_discs.size(), 1u);
  EXPECT_EQ(p.derived_discs[0].patch, dir_ / "sub/d.vcdiff");
  EXPECT_EQ(p.derived_discs[0].when_option, "speed");
}

TEST_F(ModManifest, OptionsAndConditionsKeepTheirValueTexts) {
  ModPackage p;
  std::string error;
  // The values expose how they are read. -4 lies on the grid -8, -6, -4, -2. A step of "3" is a
  // string and counts as 1; otherwise default 7 would be off the grid 0, 3, 6, 9. The requirement
  // names mode twice with the same value, which is no conflict. The constraint lists limit2 before
  // its table appears, so such references do not depend on the order in the text; the defaults 10,
  // 20, 20 pass because nondecreasing allows equal neighbours.
  ASSERT_TRUE(read(feature_style(9, "",
                                 option("type = \"integer\"\nmin = -8\nmax = -2\nstep = 2\ndefault = -4") +
                                     "\n[[option]]\nfeature = \"core\"\nid = \"stepless\"\nlabel = \"S\"\ntype = "
                                     "\"integer\"\nmin = 0\nmax = 10\nstep = \"3\"\ndefault = 7\n"
                                     "\n[[option]]\nfeature = \"core\"\nid = \"b1\"\nlabel = \"B\"\ntype = "
                                     "\"boolean\"\ndefault = true\n"
                                     "\n[[option]]\nfeature = \"core\"\nid = \"b2\"\nlabel = \"B\"\ntype = "
                                     "\"boolean\"\ndisabled_by = \"flag\"\n" +
                                     requirement("when_option = \"mode\"\nwhen_value = \"fast\"\nwhen = { mode = "
                                                 "\"fast\", flag = \"true\" }") +
                                     constraint("kind = \"ordered_integer\"\ndirection = \"nondecreasing\"\noptions = "
                                                "[\"speed\", \"limit\", \"limit2\"]") +
                                     "\n[[option]]\nfeature = \"core\"\nid = \"limit2\"\nlabel = \"L2\"\ntype = "
                                     "\"integer\"\nmin = 0\nmax = 200\ndefault = 20\n"),
                   p, error))
      << error;
  const ModOption* neg = modpkg_find_option(p.options, "core", "extra_opt");
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->default_value, "-4");
  EXPECT_EQ(modpkg_find_option(p.options, "core", "stepless")->step, 1) << "a string step reads as 1";
  EXPECT_EQ(modpkg_find_option(p.options, "core", "b1")->default_value, "false") << "a TOML true is not the text";
  EXPECT_EQ(modpkg_find_option(p.options, "core", "b2")->default_value, "false");
  ASSERT_EQ(p.requirements.size(), 1u);
  EXPECT_EQ(p.requirements[0].version, "*");
  // Both spellings of the condition end in one map: mode, given twice, appears once.
  EXPECT_EQ(p.requirements[0].conditions, (ModConditionMap{{"flag", "true"}, {"mode", "fast"}}));
}

// One broken manifest and its message without the path prefix. Where a key needs a newer
// format_version, the case uses the version just below the first that allows it: requirements, for
// instance, start at 7 and are tried with 6, so a gate moved down by one fails its case.
struct Case {
  std::string text;
  std::string message;
};

// The base text reads cleanly, so the added lines are what gets refused. Where a text breaks two
// rules, the expected message fixes the order of the checks: an unknown channel is reported even
// with version 10, and a bad feature id is reported before the empty name next to it. Reordering
// checks in the reader therefore shows up here.
TEST_F(ModManifest, EachMistakeGivesItsMessageAfterTheManifestPath) {
  // Joined with itself in one case, so that the second block repeats the name of the first.
  const std::string two = "\n[[author_link]]\nname = \"Site\"\nurl = \"https://a\"\n";
  // As little-endian words the guard is 0x3C081234 and 0x35085678: LUI into register 8 and ORI on
  // register 8. The case with 09 for the second 08 makes ORI write register 9, which breaks the
  // link; the one with four more bytes makes the guard longer than the single pair allowed.
  const std::string mips_guard = "34 12 08 3c 78 56 08 35";
  // Valid together with mips_guard, as the test of accepted edges shows; the cases that use it
  // here spoil the guard instead.
  const std::string mips_from = "replace_from = { option = \"speed\", encoding = \"mips_lui_ori_u32\" }";
  // Several rows sit one step past a limit. speed reaches 200, so an addend of 56 gives 256, too
  // much for u8. A raw sector has 2352 bytes and 2350 + 3 runs over; a user sector has 2048 and
  // 2047 + 2 runs over. 0xFFFFFFFC + 5 passes the end of the 32-bit space. Offset 0x80000000000 /
  // 2048 is sector 2^32. u16le at offset 1 needs three bytes of a two-byte guard. limit moves in
  // steps of 5, so it cannot equal 12. 536870913 is 512 MiB plus one.
  const std::vector<Case> cases = {
      // Identity and metadata.
      {feature_style(9, "[[author_link]]\nname = \"\"\nurl = \"https://a\"\n"), "empty or duplicate author link name"},
      {feature_style(9, two + two), "empty or duplicate author link name"},
      {feature_style(9, "[[author_link]]\nname = \"Site\"\nurl = \"ftp://a\"\n"),
       "author link URL must use http or https"},
      {feature_style(9, "source_url = \"HTTP://example.org\"\n"), "source URL must use http or https"},
      {feature_style(9, "channel = \"beta\"\n"), "channel must be stable, experimental or developer"},
      {feature_style(10, "channel = \"beta\"\n"), "channel must be stable, experimental or developer"},
      {feature_style(0), "unsupported format_version"},
      {feature_style(10), "unsupported format_version"},
      {"format_version = 9\nid = \"Alpha\"\nversion = \"1.2.3\"\nname = \"A\"\n", "invalid package id"},
      {"format_version = 9\nid = \"alpha\"\nversion = \"1.2\"\nname = \"A\"\n", "invalid semantic version"},
      {"format_version = 9\nid = \"alpha\"\nversion = \"1.2.3\"\nname = \"\"\n", "package name is empty"},
      {feature_style(9, "resolver = \"Declarative\"\n"), "resolver must be declarative or builtin:<id>"},
      {feature_style(9, "save_compatibility = \"private\"\n"), "save_compatibility must be shared or isolated"},
      {feature_style(8, "prepare = \"prep\"\n"), "media preparation requires format_version 9 and a valid provider id"},
      {feature_style(9, "prepare = \"Prep\"\n"), "media preparation requires format_version 9 and a valid provider id"},
      {feature_style(9, "[[target]]\ngame_id = \"\"\n"), "target game_id is empty"},
      {"format_version = 9\nid = \"alpha\"\nversion = \"1.2.3\"\nname = \"A\"\ntarget = []\n",
       "package has no [[target]] entries"},
      {"format_version = 9\nid = \"alpha\"\nversion = \"1.2.3\"\nname = \"A\"\n", "package has no [[target]] entries"},
      {feature_style(9, "[[dependency]]\nid = \"Beta\"\n"), "invalid dependency id"},
      {feature_style(9, "conflicts = [\"ok\", \"B\"]\n"), "invalid conflict id"},
      // Features.
      {feature_style(5, "", "\n[[feature]]\nid = \"third\"\nname = \"T\"\nchannel = \"stable\"\n"),
       "per-feature channel requires format_version 6"},
      {feature_style(9, "", "\n[[feature]]\nid = \"third\"\nname = \"T\"\nchannel = \"nightly\"\n"),
       "channel must be stable, experimental or developer"},
      {feature_style(9, "", "\n[[feature]]\nid = \"core\"\nname = \"Again\"\n"), "invalid or duplicate feature id"},
      {feature_style(9, "", "\n[[feature]]\nid = \"Third\"\nname = \"\"\n"), "invalid or duplicate feature id"},
      {feature_style(9, "", "\n[[feature]]\nid = \"third\"\nname = \"\"\n"), "feature name is empty"},
      {legacy(9, "feature = []\n"), "package has no [[feature]] entries"},
      // Options.
      {feature_style(9, "", "\n[[option]]\nfeature = \"nope\"\nid = \"x\"\nlabel = \"X\"\ntype = \"boolean\"\n"),
       "option references unknown feature"},
      {feature_style(9, "", "\n[[option]]\nfeature = \"core\"\nid = \"speed\"\nlabel = \"X\"\ntype = \"boolean\"\n"),
       "invalid or duplicate option id"},
      {feature_style(9, "", option("type = \"integer\"\nmin = 0\nmax = 10\nstep = 3\ndefault = 10")),
       "invalid integer bounds/default"},
      {feature_style(9, "", option("type = \"integer\"\nmin = 0\nmax = 10\nstep = 0\ndefault = 0")),
       "invalid integer bounds/default"},
      {feature_style(9, "", option("type = \"choice\"\ndefault = \"a\"\nchoices = []")),
       "choice default is not declared"},
      {feature_style(9, "", option("type = \"boolean\"\ndefault = \"True\"")), "boolean default must be true or false"},
      {feature_style(9, "", option("type = \"float\"")), "unknown option type"},
      {feature_style(9, "", option("type = \"boolean\"\ndisabled_by = \"extra_opt\"")),
       "option disabled_by references itself"},
      {feature_style(9, "", option("type = \"boolean\"\ndisabled_by = \"speed\"")),
       "option disabled_by must name a boolean option in the same feature"},
      // Constraints.
      {feature_style(2, "", constraint("kind = \"requires_feature\"\nrequires_feature = \"extra\"")),
       "constraints require format_version 3"},
      {feature_style(9, "", "\n[[constraint]]\nfeature = \"nope\"\nkind = \"requires_feature\"\n"),
       "constraint references unknown feature"},
      {feature_style(9, "", constraint("kind = \"ordered\"")), "unknown constraint kind"},
      {feature_style(3, "", constraint("kind = \"requires_feature\"\nrequires_feature = \"extra\"")),
       "requires_feature constraints require format_version 4"},
      {feature_style(9, "", constraint("kind = \"requires_feature\"\nrequires_feature = \"nope\"")),
       "requires_feature references unknown feature"},
      {feature_style(
           9, "", constraint("kind = \"requires_feature\"\nrequires_feature = \"extra\"\nrequires_option = \"speed\"")),
       "requires_feature option constraint requires both requires_option and requires_value"},
      {feature_style(9, "",
                     constraint("kind = \"requires_feature\"\nrequires_feature = \"extra\"\nrequires_option = "
                                "\"mode\"\nrequires_value = \"fast\"")),
       "requires_feature references unknown option"},
      {feature_style(9, "",
                     constraint("kind = \"requires_feature\"\nrequires_feature = \"extra\"\nrequires_option = "
                                "\"speed\"\nrequires_value = \"10\"")),
       "requires_feature references invalid option value"},
      {feature_style(9, "",
                     constraint("kind = \"ordered_integer\"\ndirection = \"up\"\noptions = [\"speed\", \"limit\"]")),
       "ordered_integer direction must be nondecreasing or nonincreasing"},
      {feature_style(9, "",
                     constraint("kind = \"ordered_integer\"\ndirection = \"nondecreasing\"\noptions = [\"speed\"]")),
       "ordered_integer requires at least two options"},
      {feature_style(
           9, "",
           constraint("kind = \"ordered_integer\"\ndirection = \"nondecreasing\"\noptions = [\"speed\", \"mode\"]")),
       "ordered_integer must reference same-feature integer options"},
      {feature_style(9, "",
                     constraint("kind = \"ordered_integer\"\ndirection = \"nondecreasing\"\noptions = [\"speed\", "
                                "\"limit\", \"speed\"]")),
       "ordered_integer contains a duplicate option"},
      {feature_style(
           9, "",
           constraint("kind = \"ordered_integer\"\ndirection = \"nondecreasing\"\noptions = [\"limit\", \"speed\"]")),
       "constraint defaults are invalid: Limit must be less than or equal to Speed"},
      {feature_style(
           9, "",
           constraint("kind = \"ordered_integer\"\ndirection = \"nonincreasing\"\noptions = [\"speed\", \"limit\"]")),
       "constraint defaults are invalid: Speed must be greater than or equal to Limit"},
      // Requirements and the condition reader.
      {legacy(9, "", "\n[[requirement]]\nfeature = \"legacy\"\npackage = \"gamma\"\nrequires_feature = \"base\"\n"),
       "requirements require explicit [[feature]] ownership"},
      {feature_style(6, "", requirement("")), "requirements require format_version 7"},
      {feature_style(9, "", requirement("note = \"x\"")), "requirement has unknown field: note"},
      {feature_style(9, "",
                     "\n[[requirement]]\nfeature = \"nope\"\npackage = \"gamma\"\nrequires_feature = \"base\"\n"),
       "requirement references unknown feature"},
      {feature_style(9, "",
                     "\n[[requirement]]\nfeature = \"core\"\npackage = \"Gamma\"\nrequires_feature = \"base\"\n"),
       "requirement references an invalid id"},
      {feature_style(9, "",
                     "\n[[requirement]]\nfeature = \"core\"\npackage = \"alpha\"\nrequires_feature = \"base\"\n"),
       "requirement names its own package; use a requires_feature [[constraint]] instead"},
      {feature_style(9, "", requirement("version = \"\"")), "requirement version is empty"},
      {feature_style(9, "", requirement("when_option = \"mode\"")),
       "requirement condition requires both when_option and when_value"},
      {feature_style(9, "", requirement("when_option = \"mode\"\nwhen_value = \"fast\"\nwhen = { mode = \"slow\" }")),
       "requirement has conflicting conditions for mode"},
      {feature_style(9, "", requirement("when = { nope = \"1\" }")), "requirement references unknown option"},
      {feature_style(9, "", requirement("when = { mode = \"medium\" }")),
       "requirement condition has invalid option value"},
      // Resources.
      {feature_style(4, "", resource("")), "resources require format_version 5"},
      {feature_style(7, "", resource("size = 3\nsha256 = \"" + kAbcSha + "\"")),
       "verified media requires format_version 8"},
      {feature_style(9, "", resource("size = 536870913\nsha256 = \"" + kAbcSha + "\"")),
       "invalid verified media identity or format"},
      {feature_style(9, "", resource("size = 3\nsha256 = \"" + std::string(64, 'A') + "\"")),
       "invalid verified media identity or format"},
      {feature_style(9, "", resource("size = 3\nsha256 = \"" + kAbcSha + "\"\nformat = \"folder\"")),
       "invalid verified media identity or format"},
      {feature_style(9, "", resource("default = \"disc.bin\"\nformat = \"psx-disc\"")),
       "resource default must be a safe package-relative file or folder"},
      {feature_style(9, "", resource("default = \"../disc.bin\"")),
       "resource default must be a safe package-relative file or folder"},
      {feature_style(8, "", resource("hidden = true")), "source bindings require format_version 9"},
      {feature_style(9, "", resource("shared_source = \"src\"")),
       "shared_source requires an input resource and valid id"},
      {feature_style(9, "", resource("input_only = true")), "source inputs require a trusted preparer"},
      {feature_style(9, "", "\n[[resource]]\nfeature = \"nope\"\nid = \"art\"\nlabel = \"A\"\n"),
       "resource references unknown feature"},
      {feature_style(9, "", resource("") + resource("")), "invalid or duplicate resource id"},
      {feature_style(9, "", "\n[[resource]]\nfeature = \"core\"\nid = \"art\"\nlabel = \"\"\n"),
       "resource label is empty"},
      {feature_style(9, "", resource("format = \"zip\"")), "unsupported resource format"},
      // Patches.
      {feature_style(9, "", "\n[[patch]]\nfeature = \"nope\"\n"), "patch references unknown feature"},
      {feature_style(9, "", patch("target = \"ram\"")), "patch target must be main_exe, disc_raw, or disc_user"},
      {feature_style(9, "", patch("target = \"main_exe\"\naddress = -1")), "patch address is negative"},
      {feature_style(9, "", patch("target = \"disc\"\noffset = -1")), "patch offset is negative"},
      {feature_style(9, "", main_exe("", "replace = \"\"")), "patch expected must be non-empty hex"},
      {feature_style(9, "", main_exe("abc", "replace = \"abc\"")), "patch expected must be non-empty hex"},
      {feature_style(9, "", main_exe("0xdead", "replace = \"beef\"")), "patch expected must be non-empty hex"},
      {feature_style(9, "", main_exe("0000", "")), "patch requires exactly one of replace, replace_from, or fields"},
      {feature_style(9, "", main_exe("0000", "replace = \"0101\"\nfields = []")),
       "patch requires exactly one of replace, replace_from, or fields"},
      {feature_style(9, "", main_exe("0000", "replace = \"010101\"")),
       "patch expected/replace must be equal-length non-empty hex"},
      {feature_style(1, "", main_exe("0000", "replace_from = { option = \"speed\", encoding = \"u8\" }")),
       "replace_from requires format_version 2"},
      {feature_style(9, "", main_exe("0000", "replace_from = { option = \"speed\", encoding = \"u8\", shift = 1 }")),
       "replace_from has unknown field: shift"},
      {feature_style(9, "", main_exe("0000", "replace_from = { option = \"speed\", encoding = \"u8\", offset = -1 }")),
       "replace_from offset must not be negative"},
      {feature_style(9, "", main_exe("0000", "replace_from = { option = \"speed\", encoding = \"U8\" }")),
       "replace_from encoding is unsupported"},
      {feature_style(
           2, "",
           main_exe("0000", "replace_from = { option = \"speed\", encoding = \"u8\", omit_when_default = true }")),
       "typed MIPS encodings and omit_when_default require format_version 3"},
      {feature_style(9, "", main_exe("0000", "replace_from = { option = \"mode\", encoding = \"u8\" }")),
       "replace_from must reference a same-feature integer option"},
      {feature_style(9, "", main_exe("0000", "replace_from = { option = \"speed\", encoding = \"u32le\" }")),
       "replace_from value exceeds expected byte range"},
      {feature_style(9, "", main_exe("0000", "replace_from = { option = \"speed\", encoding = \"u8\", addend = 56 }")),
       "replace_from option range/addend does not fit encoding"},
      {feature_style(9, "", main_exe(mips_guard + " 00000000", mips_from)),
       "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero without an "
       "addend"},
      {feature_style(9, "", main_exe("34 12 08 3c 78 56 09 35", mips_from)),
       "typed MIPS encoding guard is not a linked LUI/ORI register pair"},
      {feature_style(3, "", main_exe("0000", "fields = [{ replace = \"01\" }]")),
       "sparse patch fields require format_version 4"},
      {feature_style(9, "", main_exe("0000", "fields = []")), "sparse patch fields must not be empty"},
      {feature_style(9, "", main_exe("0000", "fields = [{ replace = \"01\", mask = \"ff\" }]")),
       "sparse patch field has unknown field: mask"},
      {feature_style(9, "", main_exe("0000", "fields = [{ offset = -1, replace = \"01\" }]")),
       "sparse patch field offset must not be negative"},
      {feature_style(9, "", main_exe("0000", "fields = [{ replace = \"01\", addend = 1 }]")),
       "sparse patch field requires exactly one of literal replace or option encoding"},
      {feature_style(9, "", main_exe("0000", "fields = [{ offset = 1 }]")),
       "sparse patch field requires exactly one of literal replace or option encoding"},
      {feature_style(9, "", main_exe("0000", "fields = [{ replace = \"0\" }]")),
       "sparse patch literal field must be non-empty hex"},
      {feature_style(9, "", main_exe("0000", "fields = [{ addend = 1 }]")),
       "sparse dynamic field requires option and encoding"},
      {feature_style(9, "", main_exe("0000", "fields = [{ option = \"speed\", encoding = \"u24\" }]")),
       "sparse dynamic field encoding is unsupported"},
      {feature_style(9, "", main_exe("0000", "fields = [{ option = \"flag\", encoding = \"u8\" }]")),
       "sparse dynamic field must reference a same-feature integer option"},
      {feature_style(9, "", main_exe("0000", "fields = [{ option = \"speed\", encoding = \"u8\", addend = -1 }]")),
       "sparse dynamic field option range/addend does not fit encoding"},
      {feature_style(
           9, "",
           main_exe(mips_guard, "fields = [{ option = \"speed\", encoding = \"mips_lui_ori_u32\", addend = 1 }]")),
       "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend"},
      {feature_style(9, "", main_exe("0000", "fields = [{ offset = 1, option = \"speed\", encoding = \"u16le\" }]")),
       "sparse patch field exceeds expected guard"},
      {feature_style(
           9, "",
           main_exe("000000",
                    "fields = [{ option = \"speed\", encoding = \"u16le\" }, { offset = 1, replace = \"01\" }]")),
       "sparse patch fields overlap"},
      {feature_style(9, "",
                     main_exe(mips_guard,
                              "fields = [{ option = \"speed\", encoding = \"mips_lui_ori_u32\" }, { offset = 4, "
                              "replace = \"01\" }]")),
       "sparse patch fields overlap"},
      {feature_style(9, "", patch("target = \"disc_raw\"\noffset = 2350\nexpected = \"000000\"\nreplace = \"010101\"")),
       "disc patch may not cross a sector boundary"},
      {feature_style(9, "", patch("target = \"disc_user\"\noffset = 2047\nexpected = \"0000\"\nreplace = \"0101\"")),
       "disc patch may not cross a sector boundary"},
      {feature_style(
           9, "",
           patch("target = \"main_exe\"\naddress = 0xFFFFFFFC\nexpected = \"0000000000\"\nreplace = \"0101010101\"")),
       "main_exe patch exceeds 32-bit guest address space"},
      {feature_style(9, "",
                     patch("target = \"disc_user\"\noffset = 0x80000000000\nexpected = \"00\"\nreplace = \"01\"")),
       "disc patch LBA exceeds runtime index range"},
      {feature_style(9, "", main_exe("0000", "replace = \"0101\"\nwhen_option = \"other\"\nwhen_value = \"1\"")),
       "patch references unknown option"},
      {feature_style(9, "",
                     main_exe("0000",
                              "replace = \"0101\"\nwhen = { mode = \"slow\", flag = \"true\" }\nwhen_option = "
                              "\"mode\"\nwhen_value = \"fast\"")),
       "patch has conflicting conditions for mode"},
      {feature_style(
           3, "",
           main_exe("0000", "replace = \"0101\"\nwhen_integer = { option = \"speed\", op = \"eq\", value = 1 }")),
       "when_integer requires format_version 4"},
      {feature_style(
           9, "",
           main_exe("0000",
                    "replace = \"0101\"\nwhen_integer = { option = \"speed\", op = \"eq\", value = 1, x = 1 }")),
       "when_integer has unknown field: x"},
      {feature_style(
           9, "",
           main_exe("0000", "replace = \"0101\"\nwhen_integer = { option = \"speed\", op = \"==\", value = 1 }")),
       "when_integer op must be eq, ne, lt, le, gt, or ge"},
      {feature_style(
           9, "", main_exe("0000", "replace = \"0101\"\nwhen_integer = { option = \"mode\", op = \"eq\", value = 1 }")),
       "when_integer must reference a same-feature integer option"},
      {feature_style(
           9, "",
           main_exe("0000", "replace = \"0101\"\nwhen_integer = { option = \"speed\", op = \"lt\", value = 201 }")),
       "when_integer value is outside option bounds"},
      {feature_style(
           9, "",
           main_exe("0000", "replace = \"0101\"\nwhen_integer = { option = \"limit\", op = \"eq\", value = 12 }")),
       "when_integer equality value is not selectable"},
      // Overlays.
      {legacy(9, "", "\n[[overlay]]\nfeature = \"legacy\"\n"), "disc overlays require explicit [[feature]] ownership"},
      {feature_style(9, "", "\n[[overlay]]\nfeature = \"nope\"\n"), "overlay references unknown feature"},
      {feature_style(9, "", "\n[[overlay]]\nfeature = \"core\"\ntarget = \"disc\"\n"),
       "overlay target must be disc_raw or disc_user"},
      {feature_style(9, "", "\n[[overlay]]\nfeature = \"core\"\ntarget = \"disc_raw\"\noffset = -2\n"),
       "overlay offset is negative"},
      {feature_style(9, "", overlay("file = \"../payload.bin\"")), "overlay file path is unsafe"},
      {feature_style(9, "", overlay("file = \"payload.bin\"\nsha256 = \"" + std::string(64, 'A') + "\"")),
       "overlay hashes must be lowercase SHA-256"},
      {feature_style(9, "", overlay("file = \"payload.bin\"\nsha256 = \"" + kAbcSha + "\"\nexpected_sha256 = \"12\"")),
       "overlay hashes must be lowercase SHA-256"},
      {feature_style(9, "", overlay("file = \"missing.bin\"\nsha256 = \"" + kAbcSha + "\"")),
       "cannot open " + (dir_ / "missing.bin").string()},
      {feature_style(9, "", overlay("file = \"empty.bin\"\nsha256 = \"" + kAbcSha + "\"")), "overlay payload is empty"},
      {feature_style(9, "", overlay("file = \"payload.bin\"\nsha256 = \"" + kDisc + "\"")),
       "overlay payload checksum failed"},
      {feature_style(3, "", good_overlay("when_feature = { package = \"beta\", feature = \"x\", enabled = true }")),
       "overlay when_feature requires format_version 4"},
      {feature_style(9, "",
                     good_overlay("when_feature = { package = \"beta\", feature = \"x\", enabled = true, y = 1 }")),
       "overlay when_feature has unknown field: y"},
      {feature_style(9, "", good_overlay("when_feature = { package = \"Beta\", feature = \"x\", enabled = true }")),
       "overlay when_feature references an invalid id"},
      {feature_style(9, "", good_overlay("when_value = \"slow\"\nwhen_option = \"mode\"\nwhen = { flag = \"no\" }")),
       "overlay condition has invalid option value"},
      {feature_style(9, "[[target]]\ngame_id = \"OTHER\"\n", good_overlay()),
       "feature disc overlays require an exact disc_sha256 on every [[target]]"},
      // Plug-ins.
      {legacy(9, "", "\n[[plugin]]\nfeature = \"legacy\"\nid = \"psx.bezel\"\n"),
       "plugins require explicit [[feature]] ownership"},
      {feature_style(4, "", plugin("")), "plugins require format_version 5"},
      {feature_style(9, "", "\n[[plugin]]\nfeature = \"nope\"\n"), "plugin references unknown feature"},
      {feature_style(9, "", "\n[[plugin]]\nfeature = \"core\"\nid = \"psx..Bezel\"\n"), "invalid plugin id"},
      {feature_style(9, "", plugin("netplay = \"Input\"")),
       "plugin netplay must be \"local_view\", \"input\" or \"host_output\""},
      {feature_style(9, "", plugin("when_option = \"flag\"\nwhen_value = \"yes\"")),
       "plugin condition has invalid option value"},
      // Derived discs.
      {feature_style(9, "", derived_ok()),
       "derived_disc is a legacy conversion artifact and may not be used by feature-style packages"},
      {legacy(9, "", derived_ok("d.vcdiff", "kind = \"bsdiff\"")), "derived_disc kind must be vcdiff"},
      {legacy(9, "", derived_ok("/d.vcdiff")), "derived_disc patch path is unsafe"},
      {legacy(9, "",
              derived("patch = \"d.vcdiff\"\npatch_sha256 = \"x\"\noutput_size = 100\noutput_sha256 = \"" + kDisc +
                      "\"")),
       "derived_disc hashes must be lowercase SHA-256"},
      {legacy(9, "",
              derived("patch = \"d.vcdiff\"\npatch_sha256 = \"" + kDisc + "\"\noutput_size = 0\noutput_sha256 = \"" +
                      kDisc + "\"")),
       "derived_disc output_size must be positive"},
      {legacy(9, "", derived_ok("d.vcdiff", "when_option = \"speed\"\nwhen_value = \"07\"")),
       "derived_disc condition has invalid option value"},
      {legacy(9, "", derived_ok("gone.vcdiff")), "derived_disc patch asset is missing: gone.vcdiff"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), manifest().string() + ": " + c.message) << c.text;
}

TEST_F(ModManifest, AcceptedEdgesOfTheRanges) {
  // The typed encoding owns only the two 16-bit immediates, bytes 0-1 and 4-5 of the guard. A
  // literal field at offset 2 therefore fits beside it, while one at offset 4 is refused as an
  // overlap in the test of mistakes.
  const std::string mips_guard = "34 12 08 3c 78 56 08 35";
  // Counterparts of refused rows, exactly on the limit: 200 + 55 = 255 fits u8; 2350 + 2 = 2352
  // ends with the raw sector; 0xFFFFFFFC + 4 ends with the address space; 536870912 is 512 MiB.
  // disc_user offsets count user bytes, so 2350 is byte 302 of the second sector and two bytes
  // fit. limit may be compared by lt with 12, which is off its grid of 5, because only the bounds
  // matter there, while eq also needs a value the option can take.
  const std::vector<std::string> accepted = {
      feature_style(9, "resolver = \"builtin:\"\n"),
      feature_style(9, "", patch("target = \"disc_raw\"\noffset = 2350\nexpected = \"0000\"\nreplace = \"0101\"")),
      feature_style(9, "", patch("target = \"disc_user\"\noffset = 2350\nexpected = \"0000\"\nreplace = \"0101\"")),
      feature_style(
          9, "", patch("target = \"main_exe\"\naddress = 0xFFFFFFFC\nexpected = \"00000000\"\nreplace = \"01010101\"")),
      feature_style(9, "", main_exe("0000", "replace_from = { option = \"speed\", encoding = \"u8\", addend = 55 }")),
      feature_style(9, "",
                    main_exe(mips_guard, "replace_from = { option = \"speed\", encoding = \"mips_lui_ori_u32\" }")),
      feature_style(
          9, "",
          main_exe("000000",
                   "fields = [{ option = \"speed\", encoding = \"u16le\" }, { offset = 2, replace = \"01\" }]")),
      feature_style(9, "",
                    main_exe(mips_guard,
                             "fields = [{ option = \"speed\", encoding = \"mips_lui_ori_u32\" }, { offset = 2, "
                             "replace = \"01\" }]")),
      feature_style(
          9, "",
          main_exe("0000", "replace = \"0101\"\nwhen_integer = { option = \"limit\", op = \"lt\", value = 12 }")),
      feature_style(
          9, "",
          main_exe("0000",
                   "replace = \"0101\"\nwhen_option = \"mode\"\nwhen_value = \"fast\"\nwhen = { mode = \"fast\" }")),
      feature_style(9, "", constraint("kind = \"requires_feature\"\nrequires_feature = \"extra\"")),
      feature_style(9, "", plugin("") + plugin("")),
      feature_style(9, "prepare = \"prep\"\n", resource("input_only = true\nshared_source = \"src\"")),
      feature_style(9, "", resource("default = \"sub\\\\art.png\"\nformat = \"file\"")),
      feature_style(8, "", resource("size = 536870912\nsha256 = \"" + kAbcSha + "\"\nformat = \"n64-rom\"")),
  };
  for (const std::string& text : accepted) EXPECT_EQ(error_of(text), "(read)") << text;
  // The order of a patch's default is its index among all patches.
  ModPackage p;
  std::string error;
  // The text names mode first, but conditions are kept sorted by option id, so when_option and
  // when_value carry flag.
  ASSERT_TRUE(
      read(feature_style(9, "", main_exe("0000", "replace = \"0101\"\nwhen = { mode = \"fast\", flag = \"true\" }")), p,
           error))
      << error;
  EXPECT_EQ(p.patches[0].when_option, "flag") << "the first condition by option id";
  EXPECT_EQ(p.patches[0].when_value, "true");
}

TEST_F(ModManifest, TomlLibraryErrorsFollowThePathToo) {
  // Only a fragment is compared, because the rest of the wording belongs to the TOML library.
  struct Lib {
    std::string text;
    std::string contains;
  };
  // In the last row the choice has a value but no label: a required key is missing deep inside an
  // option, and the path prefix must still be there.
  const std::vector<Lib> cases = {
      {"format_version = 9\nid = \"alpha\n", ""},  // a syntax error
      {"id = \"alpha\"\n", "format_version"},      // a missing required key
      {"format_version = \"9\"\n", "integer"},     // a wrong type
      {feature_style(9, "", option("type = \"choice\"\ndefault = \"a\"\nchoices = [{ value = \"a\" }]")), "label"},
  };
  for (const Lib& c : cases) {
    const std::string error = error_of(c.text);
    // rfind with position 0 can match only at the start, so this asks whether the error begins
    // with the path.
    EXPECT_EQ(error.rfind(manifest().string() + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.contains), std::string::npos) << error;
  }
}

// A manifest of a hundred thousand features (as many as fit its size bound)
// is read in one pass: checked pairwise it took close to a minute, with the
// stop signal unheard. Read in a child, which must answer well within a
// bound no single pass comes near; the answers stay exact: the last of many
// features repeating the first, or naming one that does not exist, is found.
TEST_F(ModManifest, ManyFeaturesAreCheckedInOnePass) {
  // The sanitized build checks the reader's memory, not its pace: a fifth of
  // the features keeps its three parses within minutes on a busy machine.
#ifdef QR_TEST_ASAN
  constexpr int kFeatures = 20000;
#else
  constexpr int kFeatures = 100000;
#endif
  std::string features;
  // One block takes 37 bytes with a five-digit index, so 40 per feature holds the whole text
  // without regrowth: 4,000,000 bytes for 100000 features.
  features.reserve(kFeatures * 40u);
  for (int i = 0; i < kFeatures; ++i)
    features += "[[feature]]\nid = \"f" + std::to_string(i) + "\"\nname = \"n\"\n";
  const std::string head = "format_version = 9\nid = \"alpha\"\nversion = \"1.2.3\"\nname = \"Alpha\"\n\n"
                           "[[target]]\ngame_id = \"QRDM-00001\"\n\n";
  // The bad entry comes last in both failing cases, after all the good features. f0 repeats the
  // very first id, and "f" + kFeatures is one past the last, as the ids start at 0.
  const struct {
    const char* name;
    std::string tail;
    std::string error;  // empty: reads
  } cases[] = {
      {"all distinct", "", ""},
      {"the last repeats the first", "[[feature]]\nid = \"f0\"\nname = \"n\"\n",
       manifest().string() + ": invalid or duplicate feature id"},
      {"an option of a feature that is not there",
       "[[option]]\nfeature = \"f" + std::to_string(kFeatures) +
           "\"\nid = \"o\"\nlabel = \"o\"\ntype = \"boolean\"\n",
       manifest().string() + ": option references unknown feature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qrtest::write_text(manifest(), head + features + c.tail);
    // Over the bound the file would be refused for its size, and the check of the features would
    // not be measured.
    ASSERT_LT(std::filesystem::file_size(manifest()), kUserTextFileMaxBytes);
    // A minute; ten in the sanitized build, whose single pass alone takes most
    // of one on a loaded machine.
#ifdef QR_TEST_ASAN
    constexpr int kSeconds = 600;
#else
    constexpr int kSeconds = 60;
#endif
    // The answer is one string, so the lambda folds the outcome into it: empty for a success with
    // the right count, "wrong count" for a success that lost or gained features, else the reader's
    // error. The manifest is written before this call, so the time bound covers the reading and
    // not the writing.
    const qrtest::ChildAnswer r = qrtest::child_answer(
        [&] {
          ModPackage p;
          std::string error;
          const bool ok = ModPackageManager().read_manifest(manifest(), p, &error);
          return ok ? (p.features.size() == size_t(kFeatures) ? std::string() : std::string("wrong count")) : error;
        },
        kSeconds);
    // A child that ran out of time has no answer worth comparing, so the test stops here.
    ASSERT_TRUE(r.ended) << "the reader was still checking after " << kSeconds << " s";
    EXPECT_EQ(r.answer, c.error);
  }
}

TEST_F(ModManifest, BadFilesAreRefusedWithTheirReason) {
  ModPackage p;
  std::string error;
  // Not UTF-8, and nesting that would exhaust the parser's stack.
  EXPECT_FALSE(read("format_version = 9\nname = \"\xff\xfe\"\n", p, error));
  EXPECT_EQ(error.rfind(manifest().string() + ": ", 0), 0u) << error;
  // The brackets are balanced: the depth of 100000 is at fault, not a missing bracket, and the
  // message must say so.
  EXPECT_FALSE(read("x = " + std::string(100000, '[') + std::string(100000, ']') + "\n", p, error));
  EXPECT_NE(error.find("nesting"), std::string::npos) << error;
  EXPECT_FALSE(read("not toml at all\n", p, error));
  EXPECT_EQ(error.rfind(manifest().string() + ": ", 0), 0u) << error;

  // A folder or a FIFO in place of the file: refused at once, never waited on.
  ModPackageManager m;
  const std::filesystem::path folder = dir_ / "folder.toml";
  std::filesystem::create_directories(folder);
  EXPECT_FALSE(m.read_manifest(folder, p, &error));
  // The path appears twice: read_manifest puts it in front of a message in which the file reader
  // has already named it.
  EXPECT_EQ(error, folder.string() + ": cannot read " + folder.string() + ": it is a directory");
  const std::filesystem::path fifo = dir_ / "fifo.toml";
  // Nothing opens the other end. A plain blocking open for reading would wait for a writer, and
  // the test would hang rather than fail.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(m.read_manifest(fifo, p, &error));
  EXPECT_EQ(error, fifo.string() + ": cannot read " + fifo.string() + ": it is not a regular file");

  // A 300 MiB payload is refused before it is read.
  const std::filesystem::path big = dir_ / "big.bin";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate only sets the length, so the 300 << 20 = 314572800 bytes take hardly any disk
    // space on file systems with sparse files. They exceed the 256 MiB that modpkg_read_file
    // accepts.
    ASSERT_EQ(::ftruncate(fd, off_t(300) << 20), 0);
    ::close(fd);
  }
  // The digest does not fit this file either, but the size is what gets reported. The message
  // carries no payload path, unlike the one for a payload that cannot be opened.
  EXPECT_EQ(error_of(feature_style(9, "", overlay("file = \"big.bin\"\nsha256 = \"" + kAbcSha + "\""))),
            manifest().string() + ": archive is too large");
  // Uses the FIFO made above, which lies in the manifest's folder. As a payload it gets the short
  // "cannot open" text, without the reason given when it stands in for the manifest.
  EXPECT_EQ(error_of(feature_style(9, "", overlay("file = \"fifo.toml\"\nsha256 = \"" + kAbcSha + "\""))),
            manifest().string() + ": cannot open " + fifo.string());
}

TEST(ModPackageFiles, WholeFileReadBoundsAndHashText) {
  qrtest::TempDir dir;
  // Starts filled so that reading an empty file must clear it. The result is a success with no
  // bytes; the refusal of empty payloads is a rule of the overlay reader, not of this helper.
  std::vector<uint8_t> bytes{1, 2, 3};
  std::string error;
  qrtest::write_text(dir / "empty", "");
  EXPECT_TRUE(modpkg_read_file(dir / "empty", bytes, &error));
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(modpkg_read_file(dir / "none", bytes, &error));
  EXPECT_EQ(error, "cannot open " + (dir / "none").string());
  // 0x10000000 is 256 MiB, the largest size accepted; one byte more is refused. The accepted round
  // really loads a vector of 256 MiB.
  for (const auto& [size, ok] : {std::pair<off_t, bool>{0x10000000, true}, {0x10000001, false}}) {
    const std::filesystem::path p = dir / "sized";
    // O_TRUNC starts each round from an empty file, so ftruncate sets the exact length and the
    // content is all zeros.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    std::vector<uint8_t> out;
    EXPECT_EQ(modpkg_read_file(p, out, &error), ok) << size;
    if (ok) {
      EXPECT_EQ(out.size(), size_t(size));
    } else {
      EXPECT_EQ(error, "archive is too large");
    }
  }
  std::filesystem::remove(dir / "sized");
  // The digests are written out, not computed, which also fixes the form of the text: 64 lowercase
  // hex digits, the form the manifest demands for a hash.
  EXPECT_EQ(modpkg_file_sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(modpkg_file_sha256("abc"), kAbcSha);
}

}  // namespace
