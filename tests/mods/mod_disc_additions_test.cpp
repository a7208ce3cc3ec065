// Disc additions of plug-in code: accepted only while the feature handlers
// run, placed behind the demo disc's lead-out, checked sector by sector, and
// a track layout that fails half-way adds nothing.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "devices/disc_image.h"
#include "mods/plugin/disc_additions.h"
#include "mods/plugin/mod_hooks.h"
#include "mods/runtime/mod_state.h"
#include "support/test_support.h"

namespace {

// The handler takes no arguments and returns nothing, so it leaves its results here for the test
// to check after the build.
struct Seen {
  int range1, range2, bad_range, tracks, bad_tracks;
  uint32_t lba1, lba2, track_lbas[2], track_counts[2];
  size_t tracks_after_bad;
};
Seen g_seen;

// Runs inside mod_build_hook_tables, the only time when additions are accepted.
void adds_to_the_disc() {
  Seen& s = g_seen;
  s.range1 = mod_disc_append_range("sectors", 0, 2, &s.lba1);
  // Offsets count bytes in the resource. Sectors are 2336 bytes there, so 2 * 2336 is the third
  // sector.
  s.range2 = mod_disc_append_range("sectors", 2 * 2336, 1, &s.lba2);
  uint32_t lba = 99;
  s.bad_range = mod_disc_append_range("sectors", 3 * 2336, 1, &lba);  // its subheader copies differ
  const ModDiscTrackSpec good[2] = {{"audio", 0, 2, 0}, {"audio", 2352, 1, 0}};
  s.tracks = mod_disc_add_tracks(good, 2, s.track_lbas, s.track_counts);
  // The first track is valid and the second is not, so adding tracks one by one without undoing
  // would leave three in the state instead of two.
  const ModDiscTrackSpec bad[2] = {{"audio", 0, 1, 0}, {nullptr, 0, 0, 1}};  // track 1 is data
  uint32_t lbas[2], counts[2];
  s.bad_tracks = mod_disc_add_tracks(bad, 2, lbas, counts);
  s.tracks_after_bad = mod_state().extra_tracks.size();
}

TEST(ModDiscAdditions, PluginsAddSectorsAndTracksOnlyWhileTheyActivate) {
  mod_plugin_registry_clear();
  mod_state() = ModRuntimeState{};
  ModRuntimeState& s = mod_state();
  s.activated = true;
  s.plan.ok = true;
  s.image_path = qrtest::build_path("app/demo/quillrune-demo.cue");
  s.plan.plugins.push_back({"adder", "pkg", "f"});
  auto sectors = std::make_shared<std::vector<uint8_t>>(4 * 2336, 0);
  // Sectors 0 to 2 get the same value at bytes 2 and 6, the two copies within the subheader.
  // Sector 3 gets only the first, so its copies disagree.
  for (int i = 0; i < 3; ++i) (*sectors)[size_t(i) * 2336 + 2] = (*sectors)[size_t(i) * 2336 + 6] = 0x08;
  (*sectors)[3 * 2336 + 2] = 0x08;
  QuillruneV4::ModPlanResource r{"pkg", "f", "sectors", {}, "file", "", sectors};
  s.plan.resources.push_back(r);
  r.resource_id = "audio";
  r.donor = std::make_shared<std::vector<uint8_t>>(3 * 2352, 0);
  s.plan.resources.push_back(r);
  ASSERT_TRUE(mod_register_feature_handler("adder", adds_to_the_disc));

  DiscImage demo;
  disc_image_init(&demo);
  ASSERT_TRUE(disc_image_open(&demo, s.image_path.string()));
  const uint32_t lead_out = disc_leadout_lba(&demo);
  disc_image_destroy(&demo);

  // The 7 shows that a refused call sets the output to 0 instead of leaving it alone.
  uint32_t lba = 7;
  EXPECT_EQ(mod_disc_append_range("sectors", 0, 1, &lba), 0) << "outside activation";
  EXPECT_EQ(lba, 0u);
  g_seen = {};
  mod_build_hook_tables();
  EXPECT_EQ(g_seen.range1, 1);
  EXPECT_EQ(g_seen.lba1, lead_out);
  EXPECT_EQ(g_seen.range2, 1);
  EXPECT_EQ(g_seen.lba2, lead_out + 2);
  EXPECT_EQ(g_seen.bad_range, 0);
  EXPECT_EQ(g_seen.tracks, 1);
  EXPECT_EQ(g_seen.track_lbas[0], 150u);
  EXPECT_EQ(g_seen.track_counts[0], 2u);
  // The first track takes two sectors from 150, so the second starts at 152.
  EXPECT_EQ(g_seen.track_lbas[1], 152u);
  EXPECT_EQ(g_seen.bad_tracks, 0);
  EXPECT_EQ(g_seen.tracks_after_bad, 2u) << "the failed layout added nothing";
  EXPECT_EQ(s.appended_ranges.size(), 2u);
  EXPECT_EQ(s.stock_lead_out, lead_out);
  EXPECT_FALSE(s.plugin_activation_open);

  s.disc_layer_enabled = true;
  // The appended 2 + 1 sectors move the lead-out by 3 but are not part of the sector count.
  EXPECT_EQ(mod_disc_sector_count(), lead_out);
  EXPECT_EQ(mod_disc_leadout(lead_out), lead_out + 3);
  EXPECT_EQ(mod_disc_track_count(), 3u);

  // The next build starts the additions from nothing.
  mod_plugin_registry_clear();
  mod_build_hook_tables();
  EXPECT_TRUE(s.appended_ranges.empty());
  EXPECT_TRUE(s.extra_tracks.empty());
  mod_state() = ModRuntimeState{};
}

}  // namespace
