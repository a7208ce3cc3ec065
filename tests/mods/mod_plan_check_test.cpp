// The checks over a built plan: duplicates dropped silently, every clash
// reported once with its location and the record that came first kept.
#include <gtest/gtest.h>

#include "mods/package/mod_package.h"

using namespace QuillruneV4;

namespace {

// A write that replaces every guarded byte. The replacement must be as long as the expected bytes,
// and the segment list stays empty.
ModPlanWrite whole(uint32_t target, uint64_t address, std::vector<uint8_t> expected, std::vector<uint8_t> repl,
                   const std::string& pkg, const std::string& feature = "f") {
  return ModPlanWrite{target, address, std::move(expected), std::move(repl), {}, pkg, feature};
}

// A write that guards the whole range but changes only its segments. Segment offsets count from
// the write's address: {2, {6}} at 0x100 changes 0x102.
ModPlanWrite sparse(uint64_t address, std::vector<uint8_t> expected, std::vector<ModPlanSegment> segments,
                    const std::string& pkg) {
  return ModPlanWrite{0, address, std::move(expected), {}, std::move(segments), pkg, "f"};
}

// In the expected messages target 0 appears as main_exe, 1 as disc_raw and 2 as disc_user. Records
// with different targets are not compared.
ModPlanOverlay overlay(uint32_t target, uint64_t offset, std::vector<uint8_t> payload, const std::string& expected_sha,
                       const std::string& pkg) {
  return ModPlanOverlay{target, offset, std::move(payload), "", expected_sha, pkg, "f"};
}

struct CheckCase {
  const char* name;
  std::vector<ModPlanWrite> writes;
  std::vector<ModPlanOverlay> overlays;
  // May be longer than the list of locations, since a malformed write is an error without a
  // conflict record.
  std::vector<std::string> errors;
  std::vector<std::string> locations;  // of the conflict records
  // A loser of a clash is removed from the plan, and so is an exact repeat, which gives no error.
  size_t kept_writes;
  size_t kept_overlays;
};

}  // namespace

TEST(ModPlanCheck, WritesAndOverlaysFollowTheClashRules) {
  // Ranges exclude their end. For "guard one byte above", 0x80010001 is expected to hold 0x11 by a
  // and 0x12 by b; the bytes to write differ too, but only the guard is reported. For "overlay
  // against a write", the overlay starts at 8, so its third byte meets address 10 and agrees on 3,
  // and its fourth meets 11 with 5 against 4, hence 0xb-0xc. In "malformed writes", b's segments
  // touch without overlapping and pass, while c's second starts inside its first.
  const std::vector<CheckCase> cases = {
      {"identical writes of two packages", {whole(0, 0x80010000, {1, 2}, {3, 4}, "a"), whole(0, 0x80010000, {1, 2}, {3, 4}, "b")}, {}, {}, {}, 1, 0},
      {"agreeing overlap", {whole(0, 0x80010000, {1, 2}, {3, 4}, "a"), whole(0, 0x80010001, {2, 9}, {4, 5}, "b")}, {}, {}, {}, 2, 0},
      {"guard one byte above",
       {whole(0, 0x80010000, {0x00, 0x11}, {1, 1}, "a"), whole(0, 0x80010001, {0x12}, {0x11}, "b")},
       {},
       {"b/f has an incompatible guard at main_exe:0x80010001-0x80010002 with a/f"},
       {"main_exe:0x80010001-0x80010002"},
       1,
       0},
      {"sparse guards differ apart from their segments",
       {sparse(0x100, {0, 0, 0, 0}, {{0, {1}}}, "a"), sparse(0x100, {0, 0, 0, 7}, {{1, {2}}}, "b")},
       {},
       {"b/f has an incompatible guard at main_exe:0x103-0x104 with a/f"},
       {"main_exe:0x103-0x104"},
       1,
       0},
      {"sparse segments apart", {sparse(0x100, {0, 0, 0, 0}, {{0, {1}}}, "a"), sparse(0x100, {0, 0, 0, 0}, {{2, {2}}}, "b")}, {}, {}, {}, 2, 0},
      {"sparse segments differ",
       {sparse(0x100, {0, 0, 0, 0}, {{0, {1, 2, 3}}}, "a"), sparse(0x100, {0, 0, 0, 0}, {{1, {2, 9}}}, "b")},
       {},
       {"b/f collides at main_exe:0x102-0x103 with a/f"},
       {"main_exe:0x102-0x103"},
       1,
       0},
      {"whole against sparse meets only the owned bytes",
       {whole(0, 0x100, {0, 0, 0, 0}, {0, 5, 0, 0}, "a"), sparse(0x100, {0, 0, 0, 0}, {{1, {5}}}, "b"),
        sparse(0x100, {0, 0, 0, 0}, {{2, {6}}}, "c")},
       {},
       {"c/f collides at main_exe:0x102-0x103 with a/f"},
       {"main_exe:0x102-0x103"},
       2,
       0},
      {"malformed writes",
       {whole(0, 0x100, {1, 2, 3, 4}, {1, 2, 3}, "a"), sparse(0x100, {0, 0, 0, 0, 0, 0}, {{2, {1, 1}}, {4, {2}}}, "b"),
        sparse(0x200, {0, 0, 0, 0}, {{0, {1, 1}}, {1, {2}}}, "c")},
       {},
       {"a/f: resolver emitted invalid write", "c/f: resolver emitted invalid write"},
       {},
       1,
       0},
      {"raw write and user overlay never meet", {whole(1, 0, {1}, {2}, "a")}, {overlay(2, 0, {9}, "", "b")}, {}, {}, 1, 1},
      {"overlay against a write",
       {whole(1, 10, {1, 2}, {3, 4}, "a")},
       {overlay(1, 8, {0, 0, 3, 5}, "", "b")},
       {"b/f collides at disc_raw:0xb-0xc with a/f"},
       {"disc_raw:0xb-0xc"},
       1,
       0},
      {"overlay repeated, and one differing only in its stock hash",
       {},
       {overlay(2, 0, {1, 2}, "x", "a"), overlay(2, 0, {1, 2}, "x", "b"), overlay(2, 1, {2, 3}, "y", "c")},
       {},
       {},
       0,
       2},
      {"overlays disagree", {}, {overlay(2, 0, {1, 2}, "", "a"), overlay(2, 1, {7}, "", "b")}, {"b/f collides at disc_user:0x1-0x2 with a/f"}, {"disc_user:0x1-0x2"}, 0, 1},
  };
  for (const CheckCase& c : cases) {
    ModPlan plan;
    plan.writes = c.writes;
    plan.overlays = c.overlays;
    // Works on the plan in place, adding errors and conflicts and removing records, so each case
    // starts from a new plan.
    modpkg_check_plan(plan);
    EXPECT_EQ(plan.errors, c.errors) << c.name;
    std::vector<std::string> locations;
    for (const ModPlanConflict& k : plan.conflicts) locations.push_back(k.location);
    EXPECT_EQ(locations, c.locations) << c.name;
    EXPECT_EQ(plan.writes.size(), c.kept_writes) << c.name;
    EXPECT_EQ(plan.overlays.size(), c.kept_overlays) << c.name;
  }
}

TEST(ModPlanCheck, BindingsAndDerivedDiscProviders) {
  ModPlan plan;
  // A plug-in belongs to one feature. The repeated a/f binding is dropped silently, a/g asks for
  // the same p and loses to a/f, and q is untouched, which leaves two.
  plan.plugins = {{"p", "a", "f"}, {"p", "a", "f"}, {"p", "a", "g"}, {"q", "b", "f"}};
  // Unlike bindings, equal derived discs are not merged: two providers are an error even when they
  // are the same, and the message names both.
  plan.derived_discs = {{"vcdiff", {}, "", 1, "", "x"}, {"vcdiff", {}, "", 1, "", "x"}};
  modpkg_check_plan(plan);
  EXPECT_EQ(plan.errors, (std::vector<std::string>{"more than one derived-disc provider is active: x, x",
                                                   "a/g collides at plugin:p with a/f"}));
  // Only the plug-in clash leaves a conflict record; the derived-disc error is text alone.
  ASSERT_EQ(plan.conflicts.size(), 1u);
  // After the message and the location come the package and feature that lost, then the pair that
  // was kept.
  EXPECT_EQ(plan.conflicts[0], (ModPlanConflict{"a/g collides at plugin:p with a/f", "plugin:p", "a", "g", "a", "f"}));
  ASSERT_EQ(plan.plugins.size(), 2u);
  EXPECT_EQ(plan.plugins[1].plugin_id, "q");
}
