// A player who starts the built program with netplay gets the exact refusal
// or start failure on standard error and status 1, never a silent run: the
// netplay library is absent from this build.
#include "app/netplay_admission.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "app/host_input.h"
#include "app/host_pacing.h"
#include "program_fixture.h"
#include "app/demo_child.h"

using startuptest::ProgramDir;
using startuptest::RunResult;

namespace {

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The size test comes first because the subtraction is unsigned: a tail longer than the text would
// wrap to a huge offset, and compare would throw out_of_range instead of giving false.
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Copies the built OpenBIOS image to bios/openbios.bin in the run's own folder. The tests that use
// ProgramDir call it before their first run, so that the BIOS is in place and the outcome depends
// only on netplay and the disc.
void place_stock_bios(const ProgramDir& dir) {
  const std::vector<uint8_t> image = qrtest::read_file(qrtest::build_path("bios/openbios.bin"));
  std::filesystem::create_directories(dir / "bios");
  qrtest::write_file(dir / "bios/openbios.bin", image.data(), image.size());
}

// The demo's game configuration with `extra` after it, beside the program.
std::string demo_game(const ProgramDir& dir, const std::string& extra = "") {
  // The file is written anew on each call, so a second call in the same folder drops the earlier
  // extra text. The newline between base and extra keeps a table header such as [netplay] on a
  // line of its own, whatever the base ends with.
  const std::vector<uint8_t> base = qrtest::read_file(qrtest::build_path("app/game.toml"));
  qrtest::write_text(dir / "game.toml", std::string(base.begin(), base.end()) + "\n" + extra);
  return (dir / "game.toml").string();
}

// The whole line for a run that names no slot, bind or peer, so it also pins those defaults. The
// three escaped bytes are a UTF-8 em dash; the space after them ends the last escape, which would
// otherwise take in any hex digits that follow.
const char kStartFailed[] =
    "quillrune: netplay start failed (-1) \xE2\x80\x94 This build has no netplay: it was built without the netplay "
    "library. (slot=0 bind=0.0.0.0:7777 peer=)\n";

// Netplay is asked for once by the flag and once by the environment, and both must meet the same
// refusal. No game is given, so there is no disc to take a fingerprint from.
TEST(NetplayAdmissionRun, WithoutADiscOnlyTheCueRefusal) {
  ProgramDir dir;
  place_stock_bios(dir);
  // Only the first element spells out its type: the loop deduces the list's element type from it,
  // and the second, a bare braced list, is converted to that type.
  for (const auto& [args, env] : {std::pair<std::vector<std::string>, std::string>{{"--headless", "--netplay"}, ""},
                                  {{"--headless"}, "PSX_NETPLAY=1"}}) {
    const RunResult r = dir.run(args, env);
    EXPECT_EQ(r.status, 1) << r.err;
    // The refusal is the run's last word.
    EXPECT_TRUE(ends_with(r.err,
                          "\nquillrune: netplay refused \xE2\x80\x94 no verified disc TOC fingerprint (mount the "
                          "supported .cue dump)\n"))
        << r.err;
    // A refusal comes before the start is tried, so the two messages exclude each other.
    EXPECT_FALSE(has(r.err, "netplay start failed")) << r.err;
    EXPECT_FALSE(has(r.out, "executing from PC")) << r.out;  // the guest never ran
  }
}

// The demo configuration brings a disc that passes the checks, so the run gets past the refusals
// and ends at the start itself.
TEST(NetplayAdmissionRun, APassingCueReachesTheStartAndItsFailure) {
  ProgramDir dir;
  place_stock_bios(dir);
  const std::string game = demo_game(dir);
  const RunResult r = dir.run({"--headless", "--netplay", "--game", game});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(ends_with(r.err, kStartFailed)) << r.err;
  EXPECT_FALSE(has(r.out, "executing from PC")) << r.out;

  // The command line's values are the ones reported.
  const RunResult s = dir.run({"--headless", "--game", game, "--net-slot", "1", "--net-peer", "10.0.0.9:7000"});
  // This run has no --netplay: the slot and peer options together are enough to ask for a netplay
  // session.
  EXPECT_EQ(s.status, 1) << s.err;
  // No --net-bind is given, so the bind keeps its default while slot and peer change.
  EXPECT_TRUE(has(s.err, "library. (slot=1 bind=0.0.0.0:7777 peer=10.0.0.9:7000)\n")) << s.err;
}

TEST(NetplayAdmissionRun, RefusalsOfTheDiscAndTheBind) {
  ProgramDir dir;
  place_stock_bios(dir);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string game_extra;
    std::string line;
  };
  // The first two cases tighten the configuration against the demo's disc, which has 2 tracks; the
  // third keeps the configuration and spoils the bind on the command line instead.
  const Case cases[] = {
      {"a disc with the wrong track count",
       {},
       "[netplay]\nrequired_tracks = 5\n",
       "quillrune: netplay refused \xE2\x80\x94 disc mount not valid for online (Disc has 2 track(s); netplay "
       "requires 5 (use the supported multi-track .cue dump).)\n"},
      {"a fingerprint that is not the required one",
       {},
       "[netplay]\nrequired_disc_fp = \"00\"\n",
       "quillrune: netplay refused \xE2\x80\x94 disc mount not valid for online (Disc TOC fingerprint does not match "
       "this build's required dump.)\n"},
      {"an empty bind",
       {"--net-bind", "", "--net-session-id", "42"},
       "",
       "quillrune: netplay refused \xE2\x80\x94 empty bind (bind='' peer='' session=42)\n"},
  };
  for (const Case& c : cases) {
    // All cases share one folder. Since demo_game rewrites game.toml each time, the requirement of
    // one case does not reach the next.
    std::vector<std::string> args = {"--headless", "--netplay", "--game", demo_game(dir, c.game_extra)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = dir.run(args);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
    EXPECT_TRUE(has(r.err, c.line)) << c.name << "\n" << r.err;
    EXPECT_FALSE(has(r.err, "netplay start failed")) << c.name;
  }
}

// Also the counterpart of the tests above: it shows that the marker text does reach standard
// output when the guest runs, which gives its absence there a meaning.
TEST(NetplayAdmissionRun, WithoutNetplayTheDemoRunsAsBefore) {
  ProgramDir dir;
  place_stock_bios(dir);
  const RunResult r = dir.run_until({"--headless", "--game", demo_game(dir)}, "executing from PC");
  EXPECT_TRUE(has(r.out, "executing from PC")) << r.out << r.err;
  EXPECT_FALSE(has(r.err, "netplay")) << r.err;
}

// The sockets this process holds.
int socket_count() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // With the error_code overload, an entry that can't be read is skipped instead of throwing.
    const std::filesystem::path target = std::filesystem::read_symlink(e.path(), ec);
    // On Linux the link of a socket descriptor reads "socket:[inode]"; rfind from position 0 tests
    // for that prefix only.
    if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

TEST(NetplayAdmissionRun, TheNoOpBackendOpensNoSocket) {
  qrtest::TempDir dir;
  // The run takes place in a forked child, which can count its own descriptors before and after
  // and leave the test process untouched.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int before = socket_count();
    const int status = qrtest::run_demo_child(dir.path(), nullptr, {"--headless", "--netplay"});
    // The start has failed; every netplay step before it has run.
    _exit(status == 1 && socket_count() == before ? 0 : 10 + status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::vector<uint8_t> err = qrtest::read_file(dir / "err.txt");
  const std::string text(err.begin(), err.end());
  ASSERT_TRUE(WIFEXITED(status));
  // The child exits with 0 only if the start failed with 1 and the count is unchanged. Otherwise
  // it gives 10 plus the status: 11 means the status was right but the sockets differ, 10 that the
  // run returned 0.
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_TRUE(has(text, kStartFailed)) << text;
}

// The session values that need no disc.
class NetplaySessionValues : public ::testing::Test {
 protected:
  // The tick is a global that outlives the test, so it is put back for the next one.
  void TearDown() override { g_netplay_high_water_tick = 0; }
  static NetplayConfig fresh() {
    NetplayConfig c;
    netplay_config_defaults(&c);
    c.enabled = 1;
    return c;
  }
};

TEST_F(NetplaySessionValues, InputPlayerFromThePadSources) {
  struct Case {
    int32_t input_player, pad1, pad2, expected;
  };
  // With -1 the first pad that has a source decides: kinds 0 and 2 give player 1, kinds 1 and 2
  // give player 0, and no source at all gives 0. An explicit 0 or 1 stays even if that pad has no
  // source; 7 is out of range and is treated like -1.
  const Case cases[] = {{-1, 0, 2, 1}, {-1, 1, 2, 0}, {-1, 0, 0, 0}, {1, 1, 0, 1}, {0, 0, 2, 0}, {7, 0, 1, 1}};
  for (const Case& c : cases) {
    HostPadSlot pads[2] = {};
    pads[0].kind = c.pad1;
    pads[1].kind = c.pad2;
    NetplayConfig cfg = fresh();
    cfg.input_player = c.input_player;
    netplay_session_values(&cfg, pads, 0, "", nullptr, 1);
    EXPECT_EQ(cfg.input_player, c.expected) << c.input_player << " " << c.pad1 << " " << c.pad2;
  }
}

TEST_F(NetplaySessionValues, SlotsAreAlwaysTwoAndTheHighWaterTickResets) {
  for (int32_t slots : {0, 1, 2, 4}) {
    HostPadSlot pads[2] = {};
    NetplayConfig cfg = fresh();
    cfg.slots = slots;
    // A value other than 0, so that the reset shows.
    g_netplay_high_water_tick = 99;
    netplay_session_values(&cfg, pads, 0, "", nullptr, 1);
    EXPECT_EQ(cfg.slots, 2) << slots;
    EXPECT_EQ(g_netplay_high_water_tick, 0u);
  }
}

TEST_F(NetplaySessionValues, ModPlanAndCycleScale) {
  const std::string plan(64, 'a');
  NetplayModPlan negotiated{}, empty{};
  negotiated.present = 1;
  negotiated.entry_count = 3;
  HostPadSlot pads[2] = {};
  struct Case {
    const char* name;
    int32_t negotiation, transport;
    const NetplayModPlan* session;
    uint32_t scale;
    std::string expected;
  };
  // In the last case each digit is XOR-ed on its own: a with 5 is f, with 1 is b, with 2 is 8 and
  // with 0 stays a, so aaaaaaaa becomes fbf8aaa8.
  const Case cases[] = {
      {"no negotiation: empty", 0, 0, nullptr, 1, ""},
      {"negotiation, no session plan: the plan id", 1, 0, nullptr, 1, plan},
      {"negotiation with an empty session plan", 1, 0, &empty, 1, plan},
      {"a negotiated session plan keeps it empty", 1, 0, &negotiated, 1, ""},
      {"lan takes the plan id whatever the session", 1, 2, &negotiated, 1, plan},
      // 0x51520000 | 2 = "51520002": the last eight digits are XOR-ed with it.
      {"scale 2 folds into the last digits", 1, 0, nullptr, 2, std::string(56, 'a') + "fbf8aaa8"},
  };
  for (const Case& c : cases) {
    NetplayConfig cfg = fresh();
    cfg.transport = c.transport;
    netplay_session_values(&cfg, pads, c.negotiation, plan.c_str(), c.session, c.scale);
    EXPECT_EQ(std::string(cfg.mod_plan), c.expected) << c.name;
  }
}

TEST_F(NetplaySessionValues, AShortPlanGetsTheFillerSoPeersWithoutAPlanAgree) {
  char a[65] = "", b[65] = "12ab";
  // Neither plan has the full 64 digits, so both are replaced by the same filler before the scale
  // is folded in; the 12ab of the second leaves no trace.
  netplay_fold_cycle_scale(a, 3);
  netplay_fold_cycle_scale(b, 3);
  EXPECT_EQ(std::strlen(a), 64u);
  EXPECT_STREQ(a, b);
  EXPECT_EQ(std::string(a).find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  // Upper-case digits count by their value; a character that is no digit counts as 0.
  char upper[65], lower[65], odd[65], zero[65];
  // 56 zeros and 8 digits make 64 characters, which with the terminator fill the 65 bytes exactly.
  // Only the last eight take part in the fold.
  std::strcpy(upper, (std::string(56, '0') + "ABCDEF12").c_str());
  std::strcpy(lower, (std::string(56, '0') + "abcdef12").c_str());
  std::strcpy(odd, (std::string(56, '0') + "zzzzzzzz").c_str());
  std::strcpy(zero, (std::string(56, '0') + "00000000").c_str());
  for (auto* p : {&upper, &lower, &odd, &zero}) netplay_fold_cycle_scale(*p, 5);
  EXPECT_STREQ(upper, lower);
  EXPECT_STREQ(odd, zero);
  EXPECT_STREQ(zero, (std::string(56, '0') + "51520005").c_str());
  // A scale of 1 leaves the plan as it is.
  char same[65] = "12ab";
  netplay_fold_cycle_scale(same, 1);
  EXPECT_STREQ(same, "12ab");
}

}  // namespace
