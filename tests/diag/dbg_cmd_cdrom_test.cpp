// The CD-ROM and disc commands: requests and replies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/checksum.h"
#include "core/hooks/diagnostics.h"
#include "core/pages.h"
#include "dbg_fixture.h"
#include "devices/cdrom.h"
#include "devices/cdrom_internal.h"
#include "diag/dbg_paths.h"
#include "diag/recorders.h"
#include "include/psx_runtime.h"
#include "overlay/autocompile.h"
#include "overlay/overlay.h"
#include "support/test_support.h"

using nlohmann::json;

namespace {

class DbgCdromCommands : public dbgtest::Server {
 protected:
  void SetUp() override {
    dbgtest::Server::SetUp();
    budget_ = cdrom_instant_budget();
  }
  void TearDown() override {
    cdrom_set_instant_budget(budget_);
    dbgtest::Server::TearDown();
  }
  int budget_ = 0;
};

TEST_F(DbgCdromCommands, InstantRateKeepsItsRange) {
  dbgtest::Poller poll;
  struct Case {
    const char* request;
    int budget;
  };
  for (const Case& c : {Case{R"j({"cmd":"cdrom_instant_rate","n":7})j", 7},
                        Case{R"j({"cmd":"cdrom_instant_rate","n":0})j", 7},
                        Case{R"j({"cmd":"cdrom_instant_rate","n":99999})j", 4096}})
    EXPECT_EQ(reply(c.request)["instant_max_per_frame"], c.budget) << c.request;
}

TEST_F(DbgCdromCommands, DriveStateAndTheLastSector) {
  dbgtest::Poller poll;
  const json s = reply("cdrom_state");
  for (const char* k : {"seq", "has_disc", "stat", "read_msf", "int1_lost", "ring_dropped"}) EXPECT_TRUE(s.contains(k)) << k;
  const json d = reply(R"j({"cmd":"cdrom_sector_dump","offset":-5,"len":99999})j");
  EXPECT_EQ(d["offset"], 0);
  EXPECT_LE(d["len"], 2340);
  EXPECT_EQ(d["hex"].get<std::string>().size(), 2 * d["len"].get<size_t>());
  const json w = reply(R"j({"cmd":"warm_cd_route","enable":2})j");
  for (const char* k : {"configured", "enabled", "consumer_wait_cycles"}) EXPECT_TRUE(w.contains(k)) << k;
  if (cdrom_disc_count() <= 0) {
    EXPECT_EQ(reply("disc_select")["error"], "no multi-disc roster registered");
  }
  EXPECT_TRUE(reply(R"j({"cmd":"event_ring_tail","n":3})j")["ring"].is_object());
}

TEST_F(DbgCdromCommands, OverlaySwitchesAnswerTheirState) {
  dbgtest::Poller poll;
  const int32_t saved = g_event_step_conservative;
  struct Case {
    const char* request;
    const char* reply;
  };
  const Case cases[] = {
      {R"j({"cmd":"overlay_native_event_granularity"})j", R"j({"id":0,"ok":false,"error":"missing mode (conservative|normal)"})j"},
      {R"j({"cmd":"overlay_native_event_granularity","mode":"conservative"})j", R"j({"id":0,"ok":true,"event_granularity":"conservative"})j"},
      {R"j({"cmd":"overlay_native_event_granularity","mode":"Conservative"})j", R"j({"id":0,"ok":true,"event_granularity":"normal"})j"},
      {"overlay_diff_on", R"j({"id":0,"ok":true,"diff_mode":1})j"},
      {"overlay_native_off", R"j({"id":0,"ok":true,"native_exec":0})j"},
      {R"j({"cmd":"overlay_irq_ratelimit","n":0})j", R"j({"id":0,"ok":true,"irq_suppress":1,"ratelimit":1})j"},
      {"overlay_irq_suppress_off", R"j({"id":0,"ok":true,"irq_suppress":0,"was_suppressed":0})j"},
  };
  for (const Case& c : cases) EXPECT_EQ(dbgtest::ask(port_, c.request), std::string(c.reply) + "\n") << c.request;
  g_event_step_conservative = saved;
}

// The overlay runtime's own JSON, handed out whole; the FP log goes to a file
// of the debug folder only.
TEST_F(DbgCdromCommands, OverlayDumpsCarryTheRuntimesJson) {
  dbgtest::Poller poll;
  overlay_runtime_reset();
  const json shadow = reply("overlay_shadow_dump");
  EXPECT_TRUE(shadow["shadow"]["records"].is_array()) << shadow.dump();
  EXPECT_TRUE(reply("overlay_shadow_detail")["detail"].contains("hi"));
  EXPECT_TRUE(reply("overlay_native_ring")["ring"]["recent"].is_array());
  EXPECT_TRUE(reply("overlay_candidates")["candidates"].is_array());
  EXPECT_TRUE(reply(R"j({"cmd":"overlay_candidates","pc":"0x80100000","lazy":1})j")["candidates"].contains("entries"));
  const json probe = reply(R"j({"cmd":"overlay_cps_probe","addr":"0x80100010"})j");
  EXPECT_EQ(probe["probe_pc"], "0x00100010");
  EXPECT_EQ(probe["ci"], -2);
  EXPECT_EQ(probe["outcome"], 0);
  const json refused = reply(R"j({"cmd":"overlay_fp_dump","path":"../fp.json"})j");
  EXPECT_EQ(refused["ok"], false) << refused.dump();
}

// The loader status gathers the runtime's readers in the row's order; the
// texts are escaped by the reply, and "checked" appears only once a region
// load was tried.
TEST_F(DbgCdromCommands, OverlayLoaderStatusReadsTheRuntime) {
  dbgtest::Poller poll;
  overlay_runtime_reset();
  overlay_log("load \"x\" from C:\\cache");
  const json j = reply("overlay_loader_status");
  ASSERT_EQ(j["ok"], true) << j.dump();
  EXPECT_EQ(j["last_msg"], "load \"x\" from C:\\cache");
  EXPECT_FALSE(j.contains("checked"));
  EXPECT_EQ(j["active"], 0);
  const char* const keys[] = {
      "active", "registered", "regions_checked", "last_crc", "file_found", "cache_dir", "game_id", "last_msg",
      "regions", "loads", "invalidations", "revalidations", "unregistered_funcs", "dispatch_native",
      "dispatch_interp_fallback", "stale_blocked", "last_write_pc", "last_write_addr", "last_write_size", "r0_valid",
      "r0_writes_since_invalid", "r0_fn_lo", "r0_fn_hi", "r0_crc_live", "reval_attempts", "reval_crc_miss",
      "last_reval_crc", "gen_fastpath", "range_links", "range_index_overflow", "lazy_manifests",
      "lazy_manifest_overflow", "candidate_overflow", "pair_aliases", "segment_alias_interp", "segment_native",
      "irq_need_defer", "irq_need_delivery", "irq_skip_none", "irq_skip_sr", "irq_skip_cooldown", "irq_skip_nested",
      "image_warm_loaded", "image_warm_pending"};
  std::vector<std::string> want = {"id", "ok"};
  want.insert(want.end(), std::begin(keys), std::end(keys));
  EXPECT_EQ(dbgtest::member_names(port_, "overlay_loader_status"), want) << j.dump();
  EXPECT_EQ(j["r0_fn_lo"], "0x00000000") << "no candidate";

  // A load that was tried lists its region's base.
  overlay_load_region(0x80000000u, 0x00180000u);
  const json tried = reply("overlay_loader_status");
  ASSERT_TRUE(tried.contains("checked")) << tried.dump();
  EXPECT_EQ(tried["regions_checked"], tried["checked"].size());
  overlay_runtime_reset();
}

// The drive's own rings: the newest entries, a frame bound that only skips,
// and the letters named.
TEST_F(DbgCdromCommands, HistoriesAnswerFromTheDrivesRings) {
  dbgtest::Poller poll;
  const uint64_t frame = g_frame_counter;
  cdrom_clear_trace();
  cdrom_clear_command_history();
  cdrom_clear_sector_history();
  g_frame_counter = 100;
  cdrom_trace_record('R', 0x1F801801, 0x11, 1);
  cdrom_trace_record('W', 0x1F801802, 0x22, 1);
  const uint8_t params[2] = {0x02, 0x30};
  cdrom_history_record('C', 0x1B, params, 2);
  g_frame_counter = 101;
  cdrom_trace_record('q', 0, 0, 0);
  cdrom_history_record('Q', 0x09, nullptr, 0);
  const uint8_t sub[4] = {1, 2, 0x64, 0};
  std::vector<uint8_t> sector(2352, 0xAB);
  cd_sector_history(150, 2048, 2, sub, true, false, false, sector.data());
  cd_sector_history(151, 2048, 2, sub, false, false, true, sector.data());
  g_frame_counter = frame;

  const json t = reply(R"j({"cmd":"cdrom_trace_dump","count":2})j");
  EXPECT_EQ(t["total"], 3);
  ASSERT_EQ(t["entries"].size(), 2u) << t.dump();
  EXPECT_EQ(t["entries"][0]["kind"], "write");
  EXPECT_EQ(t["entries"][0]["val"], "0x00000022");
  EXPECT_EQ(t["entries"][1]["kind"], "unknown");
  const json bounded = reply(R"j({"cmd":"cdrom_trace_dump","count":2,"frame_hi":100})j");
  EXPECT_EQ(bounded["emitted"], 1) << "a bound skips; it does not reach further back";

  const json c = reply("cdrom_command_history");
  ASSERT_EQ(c["entries"].size(), 2u) << c.dump();
  EXPECT_EQ(c["entries"][0]["kind"], "queued") << "newest first";
  EXPECT_EQ(c["entries"][1]["kind"], "exec");
  EXPECT_EQ(c["entries"][1]["params"], json::array({"0x02", "0x30"}));
  EXPECT_EQ(reply(R"j({"cmd":"cdrom_command_history","frame_lo":101})j")["emitted"], 1);

  const json sh = reply(R"j({"cmd":"cdrom_sector_history","lba":"96"})j");  // hex: LBA 150
  ASSERT_EQ(sh["entries"].size(), 1u) << sh.dump();
  EXPECT_EQ(sh["entries"][0]["lba"], 150);
  EXPECT_EQ(sh["entries"][0]["xa_submode"], 0x64);
  EXPECT_EQ(sh["entries"][0]["data_delivered"], 1);
  EXPECT_EQ(sh["entries"][0]["hex"].get<std::string>().substr(0, 4), "abab");
  const json all = reply("cdrom_sector_history");
  ASSERT_EQ(all["emitted"], 2);
  EXPECT_EQ(all["entries"][0]["skip_reason"], "xa_filter");

  cdrom_clear_trace();
  EXPECT_EQ(reply("cdrom_trace_dump")["entries"].size(), 0u) << "a cleared ring holds nothing";
  for (const char* row : {"dma_cdrom_history", "cdrom_timing_dump"}) {
    const json j = reply(row);
    EXPECT_TRUE(j["entries"].is_array() && j["total"].is_number()) << row << " " << j.dump();
  }
  cdrom_clear_command_history();
  cdrom_clear_sector_history();
}

class DbgOverlayFiles : public dbgtest::Server {
 protected:
  void SetUp() override {
    dbgtest::Server::SetUp();
    dbg_debug_folder_set(dir_.path().c_str());
    for (uint32_t i = 0; i < 16; ++i) saved_pages_.push_back(ram_changed_pages_word(i));
  }
  void TearDown() override {
    ram_changed_pages_restore(saved_pages_.data(), static_cast<uint32_t>(saved_pages_.size()));
    dbg_debug_folder_set(nullptr);
    dbgtest::Server::TearDown();
  }
  std::filesystem::path debug_dir() const { return dir_.path() / "debug"; }
  qrtest::TempDir dir_;
  std::vector<uint32_t> saved_pages_;
};

TEST_F(DbgOverlayFiles, EventRingDumpGoesIntoTheDebugFolderAndClears) {
  dbgtest::Poller poll;
  event_ring_clear_all();
  event_ring_push(1, 2);
  event_ring_push(1, 3);
  const json j = reply("event_ring_dump");
  EXPECT_EQ(j["file"], "event_ring.json");
  EXPECT_EQ(j["entries"], 2);
  std::ifstream in(debug_dir() / "event_ring.json");
  const json file = json::parse(in, nullptr, false);
  ASSERT_TRUE(file.is_array());
  EXPECT_EQ(file.size(), 2u);
  EXPECT_EQ(reply(R"j({"cmd":"event_ring_dump","path":"../out.json"})j")["error"], DBG_PATH_REFUSED);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "out.json"));
  EXPECT_EQ(dbgtest::ask(port_, "event_ring_clear"), "{\"id\":0,\"ok\":true,\"cleared\":true}\n");
  EXPECT_EQ(reply("event_ring_tail")["ring"]["total"], 0);
}

// Each run of changed pages at or above the base becomes one file named by its
// CRC; pages below the base are left out.
TEST_F(DbgOverlayFiles, OverlayDumpWritesEachRunOfChangedPages) {
  dbgtest::Poller poll;
  for (size_t i = 0; i < ram_.size(); ++i) ram_[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint32_t> pages(16, 0);
  pages[0] = 1u << 3;                      // page 3: below the base
  pages[4] = (1u << 24) | (1u << 25);      // pages 152-153: one run
  pages[15] = 1u << 31;                    // page 511: the last page of RAM
  ram_changed_pages_restore(pages.data(), 16);
  const json j = reply(R"j({"cmd":"overlay_dump","dir":"ovl"})j");
  ASSERT_EQ(j["regions"].size(), 2u) << j.dump();
  const json& first = j["regions"][0];
  EXPECT_EQ(first["addr"], "0x00098000");
  EXPECT_EQ(first["size"], 8192);
  const uint32_t crc = crc32(ram_.data() + 0x98000, 8192);
  EXPECT_EQ(first["crc32"], dbg_hex32(crc));
  EXPECT_EQ(first["written"], true);
  std::ifstream in(debug_dir() / "ovl" / first["file"].get<std::string>(), std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  EXPECT_TRUE(bytes == std::vector<uint8_t>(ram_.begin() + 0x98000, ram_.begin() + 0x9A000));
  EXPECT_EQ(j["regions"][1]["addr"], "0x001FF000");
  EXPECT_EQ(reply(R"j({"cmd":"overlay_dump","lo":"0x80000000"})j")["regions"].size(), 3u);

  EXPECT_EQ(reply(R"j({"cmd":"overlay_dump","dir":"/tmp"})j")["error"], DBG_PATH_REFUSED);
  ram_changed_pages_restore(nullptr, 0);
  EXPECT_EQ(reply("overlay_dump")["regions"], json::array());
}

TEST_F(DbgCdromCommands, AutocompileRowsReportTheCompiler) {
  dbgtest::Poller poll;
  autocompile_reset();
  const json s = reply("autocompile_status");
  for (const char* k : {"autocapture_enabled", "triggers", "futile_skips", "backoff_mult", "last_pressure",
                        "last_insns_pressure"})
    EXPECT_TRUE(s.contains(k)) << k << " " << s.dump();
  EXPECT_EQ(s["autocapture"]["wedged"], 0);
  EXPECT_TRUE(s["autocapture"]["gate"].is_string());
  EXPECT_EQ(s["compile"]["configured"], 0) << s.dump();
  EXPECT_EQ(s["compile"]["state"], "idle");
  const json r = reply("autocompile_run");
  EXPECT_EQ(r["started"], 0) << "nothing is configured to run";
  EXPECT_EQ(r["backend"], autocompile_backend()->name);
}

}  // namespace
