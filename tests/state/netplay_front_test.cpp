// The netplay front: the settings record from its defaults and the
// environment, the user texts, the start-button diagnostics and the pad-record
// normalisation. The netplay library is absent, so the backend's answers are
// the "off" ones.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mods/netplay/title_profile.h"
#include "state/netplay.h"
#include "state/selfcheck.h"

namespace {

// Feeds the netplay front's functions tables of inputs with their expected answers, and reads its
// diagnostics back from a forked child through a pipe. The settings tests share a fixture that
// clears the variables named here, so a record holds the defaults plus what the test itself sets.
// diag_run clears the same list in its child. A variable the front reads but this list lacks would
// let the caller's environment change the results.
const char* const kNetEnv[] = {"PSX_NETPLAY",        "PSX_NET_SLOT",          "PSX_NET_HOST_SPECTATES",
                               "PSX_NET_SLOTS",      "PSX_NET_INPUT_PLAYER",  "PSX_NET_DELAY",
                               "PSX_NET_PREDICTION", "PSX_NET_FORCE_TURN",    "PSX_NET_TRANSPORT",
                               "PSX_NET_MODE",       "PSX_NET_GUEST_MEMCARD", "PSX_NET_SESSION_ID",
                               "PSX_NET_BIND",       "PSX_NET_PEER",          "PSX_NET_LOBBY_URL",
                               "PSX_START_BISECT",   "PSX_START_CONSUMER",    "PSX_START_BISECT_SPIN"};

// Every variable of the front unset for the test, the caller's values back
// afterwards.
class NetplayEnv : public ::testing::Test {
 protected:
  // Pushes one entry per name in the order of kNetEnv, so saved_[i] belongs to kNetEnv[i]. The
  // value is copied before unsetenv, after which the pointer from getenv may no longer hold. An
  // empty optional means the variable was unset, which differs from set to an empty string.
  void SetUp() override {
    for (const char* name : kNetEnv) {
      const char* v = std::getenv(name);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
    // Comes after the clearing: the diagnostic switches are read once, so an earlier answer has to
    // be forgotten.
    netplay_diag_reset();
  }
  void TearDown() override {
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i])
        setenv(kNetEnv[i], saved_[i]->c_str(), 1);
      else
        unsetenv(kNetEnv[i]);
    }
    // A registered profile outlives the test that registered it and would go on forcing the mode
    // in later tests.
    title_profile_forget();
    netplay_diag_reset();
  }
  // The record is first filled with 0x5A, so anything the defaults fail to write shows up as
  // garbage and not as a lucky zero. The defaults must come before the environment, because a
  // refused value leaves the field as it was.
  static NetplayConfig from_env() {
    NetplayConfig c;
    std::memset(&c, 0x5A, sizeof c);
    netplay_config_defaults(&c);
    netplay_config_from_env(&c);
    return c;
  }

 private:
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(NetplayEnv, DefaultsFillTheRecordAndLeaveTheReservedBytesZero) {
  const NetplayConfig c = from_env();
  EXPECT_EQ(c.enabled, 0);
  EXPECT_EQ(c.slots, 2);
  EXPECT_EQ(c.input_player, -1);
  EXPECT_EQ(c.delay, 2);
  EXPECT_EQ(c.prediction, 4);
  EXPECT_EQ(c.mode, 0);
  EXPECT_EQ(c.session_id, 1u);
  EXPECT_STREQ(c.bind, "0.0.0.0:7777");
  EXPECT_STREQ(c.peer, "");
  // The bytes the record does not name, as the library sees them.
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&c);
  // Given the 0x5A fill, a zero here can only have been written. The offsets are tied to the
  // record's layout and move with its fields.
  for (size_t at : {8u, 12u, 20u, 56u, 64u, 68u, 84u, 92u, 112u, 177u, 179u}) EXPECT_EQ(raw[at], 0) << "byte " << at;
  netplay_config_defaults(nullptr);  // nothing for a null record
  netplay_config_from_env(nullptr);
}

TEST_F(NetplayEnv, EnvironmentOverridesTable) {
  struct Case {
    const char* name;
    const char* value;
    // A pointer to member lets one table cover different fields, as long as they are int32_t;
    // session_id is unsigned and is checked after the loop.
    int32_t NetplayConfig::*field;
    int32_t expected;
  };
  // A number that does not parse or does not fit in 32 bits leaves the default: -2147483649 is one
  // below the smallest int32_t, so delay stays 2. Transport and mode words that are not known give
  // 0.
  const Case cases[] = {
      {"PSX_NETPLAY", "1", &NetplayConfig::enabled, 1},
      {"PSX_NETPLAY", "0", &NetplayConfig::enabled, 0},
      {"PSX_NETPLAY", "", &NetplayConfig::enabled, 0},
      {"PSX_NET_SLOT", "-3", &NetplayConfig::slot, -3},
      {"PSX_NET_SLOT", "99999999999", &NetplayConfig::slot, 0},  // out of range keeps the field
      {"PSX_NET_SLOT", "two", &NetplayConfig::slot, 0},
      {"PSX_NET_HOST_SPECTATES", "yes", &NetplayConfig::host_spectates, 1},
      {"PSX_NET_HOST_SPECTATES", "0", &NetplayConfig::host_spectates, 0},
      {"PSX_NET_SLOTS", "4", &NetplayConfig::slots, 4},
      {"PSX_NET_INPUT_PLAYER", "1", &NetplayConfig::input_player, 1},
      {"PSX_NET_DELAY", "-2147483649", &NetplayConfig::delay, 2},
      {"PSX_NET_DELAY", "6", &NetplayConfig::delay, 6},
      {"PSX_NET_PREDICTION", "8", &NetplayConfig::prediction, 8},
      {"PSX_NET_FORCE_TURN", "1", &NetplayConfig::force_turn, 1},
      {"PSX_NET_TRANSPORT", "ICE", &NetplayConfig::transport, 1},
      {"PSX_NET_TRANSPORT", "lan", &NetplayConfig::transport, 2},
      {"PSX_NET_TRANSPORT", "udp", &NetplayConfig::transport, 0},
      {"PSX_NET_MODE", "rb", &NetplayConfig::mode, 1},
      {"PSX_NET_MODE", "rollback", &NetplayConfig::mode, 1},
      {"PSX_NET_MODE", "fast", &NetplayConfig::mode, 0},
      {"PSX_NET_GUEST_MEMCARD", "on", &NetplayConfig::guest_memcard, 1},
  };
  for (const Case& c : cases) {
    setenv(c.name, c.value, 1);
    // from_env builds a new record for each row, and the variable is removed afterwards, so rows
    // cannot influence one another.
    EXPECT_EQ(from_env().*c.field, c.expected) << c.name << "=" << c.value;
    unsetenv(c.name);
  }
  setenv("PSX_NET_SESSION_ID", "4000000000", 1);
  EXPECT_EQ(from_env().session_id, 4000000000u);
  // 4294967296 is 2 to the 32nd, one more than the field can hold, so the default 1 stays;
  // 4000000000 above fits only because the field is unsigned.
  setenv("PSX_NET_SESSION_ID", "4294967296", 1);
  EXPECT_EQ(from_env().session_id, 1u);
}

TEST_F(NetplayEnv, BindAndPeerAreCutAt63AndAnEmptyBindKeepsTheDefault) {
  setenv("PSX_NET_BIND", std::string(64, 'b').c_str(), 1);
  setenv("PSX_NET_PEER", "10.0.0.2:7777", 1);
  NetplayConfig c = from_env();
  EXPECT_EQ(std::string(c.bind), std::string(63, 'b'));
  EXPECT_STREQ(c.peer, "10.0.0.2:7777");
  // Set but empty is not the same as unset, yet it has the same effect here: the default address
  // stays.
  setenv("PSX_NET_BIND", "", 1);
  c = from_env();
  EXPECT_STREQ(c.bind, "0.0.0.0:7777");
}

TEST_F(NetplayEnv, AProfileWithoutRollbackForcesDelayMode) {
  setenv("PSX_NET_MODE", "rollback", 1);
  EXPECT_EQ(from_env().mode, 1);
  // A title that registered a profile forbidding rollback.
  static const TitleNetplayProfile delay_only{"title.sim", "title", 0, 1, 0, 0, nullptr, nullptr, 0,
                                              nullptr,     nullptr, nullptr, nullptr};
  // The profile is passed by address and stays registered until TearDown, after this body has
  // ended, hence its static storage. PSX_NET_MODE still asks for rollback below, so the change
  // from 1 to 0 comes from the profile alone.
  ASSERT_EQ(title_profile_register(&delay_only), 1);
  EXPECT_EQ(from_env().mode, 0);
}

TEST_F(NetplayEnv, TheDefaultLobbyIsATlsPlaceholderUnderAReservedName) {
  const std::string url = netplay_lobby_url();
  EXPECT_EQ(url.rfind("wss://", 0), 0u) << url;
  // Names under .invalid never resolve, so the default cannot reach a real server.
  EXPECT_NE(url.find(".invalid/"), std::string::npos) << url;
  setenv("PSX_NET_LOBBY_URL", "wss://example.test/lobby", 1);
  EXPECT_STREQ(netplay_lobby_url(), "wss://example.test/lobby");
  unsetenv("PSX_NET_LOBBY_URL");
}

TEST(NetplayTexts, EndReasons) {
  EXPECT_STREQ(netplay_end_reason_text("netplay_link_stall"),
               "The match ended: could not connect to the other player in time.");
  EXPECT_STREQ(netplay_end_reason_text("netplay_boot_mismatch"),
               "The match ended: the players' consoles started differently (different BIOS image or boot settings).");
  // A reason that has no text gives null, as a null reason does, so callers must test the answer
  // before showing it.
  EXPECT_EQ(netplay_end_reason_text("sdl_window_close"), nullptr);
  EXPECT_EQ(netplay_end_reason_text(nullptr), nullptr);
}

TEST(NetplayTexts, StartFailureTexts) {
  struct Case {
    int32_t code, library, stage, error;
    const char* system_text;
    const char* expected;
  };
  static const std::string kLongText(81, 'x');
  // In the first row the absent library decides the text although a stage and an error are given.
  // At stage 1 the class of the system error picks the advice. A system text is quoted when it is
  // short and printable, as "I/O error" is; the one with a control byte and the 81-letter one are
  // dropped, leaving the number.
  const Case cases[] = {
      {-3, 0, 1, 10048, "", "This build has no netplay: it was built without the netplay library."},
      {-3, 1, 1, 10048, "",
       "Netplay could not open UDP port 7777 on 192.168.1.20 (system error 10048). Another program or the operating "
       "system holds that port. Choose another port and start again."},
      {-3, 1, 1, 13, "",
       "Netplay could not open UDP port 7777 on 192.168.1.20 (system error 13). The operating system does not allow "
       "this port. Choose another port and start again."},
      {-3, 1, 1, 99, "",
       "Netplay could not listen on 192.168.1.20 (system error 99). That address is not one of this computer's "
       "addresses. Check the listen address and start again."},
      {-3, 1, 1, 5, "I/O error", "Netplay could not open UDP port 7777 on 192.168.1.20 (system error 5: I/O error)."},
      {-3, 1, 1, 5, "bad\x01text", "Netplay could not open UDP port 7777 on 192.168.1.20 (system error 5)."},
      {-3, 1, 3, 24, kLongText.c_str(), "Netplay could not open a network socket (system error 24)."},
      {-3, 1, 4, 0, "", "Netplay could not start: the other player's address \"peer:1\" could not be used."},
      {-4, 1, 0, 0, "", "Netplay could not start the online connection."},
      {-7, 1, 0, 0, "", "Netplay could not start (code -7)."},
  };
  for (const Case& c : cases) {
    char out[320];
    netplay_error_text(c.code, c.library, "192.168.1.20:7777", "peer:1", c.stage, c.error, c.system_text, out,
                       sizeof out);
    EXPECT_STREQ(out, c.expected) << c.code << " stage " << c.stage << " error " << c.error;
  }
  char out[320];
  // An empty host before the colon is shown as 0.0.0.0.
  netplay_error_text(-3, 1, ":9000", "", 1, 98, "", out, sizeof out);
  EXPECT_NE(std::string(out).find("UDP port 9000 on 0.0.0.0"), std::string::npos) << out;
}

TEST(NetplayTexts, SocketClassesBiosNamesAndFolders) {
  // Several systems number the same failure differently: 48, 98 and 10048 all mean that the
  // address is in use, class 1. Class 2 is permission denied and class 3 an address this computer
  // does not have; other numbers give 0.
  const std::pair<int32_t, int32_t> classes[] = {{13, 2}, {10013, 2}, {48, 1},    {98, 1}, {10048, 1},
                                                 {49, 3}, {99, 3},    {10049, 3}, {0, 0},  {111, 0}};
  for (const auto& [e, k] : classes) EXPECT_EQ(netplay_socket_error_class(e), k) << e;
  char name[24];
  netplay_bios_name(0x37157331u, name, sizeof name);
  EXPECT_STREQ(name, "SCPH-1001");
  netplay_bios_name(0xD786F0B9u, name, sizeof name);
  EXPECT_STREQ(name, "SCPH-5552");
  // A checksum without a known name is shown as eight lower-case hex digits, padded with zeros.
  netplay_bios_name(0x12ABu, name, sizeof name);
  EXPECT_STREQ(name, "BIOS 000012ab");
  EXPECT_STREQ(netplay_bios_folder_name(0), "openbios");
  EXPECT_STREQ(netplay_bios_folder_name(1), "scph1001");
  EXPECT_STREQ(netplay_bios_folder_name(2), "");
  // Nine bytes are the exact fit: eight letters and the terminator. With a size of 8 the call
  // refuses with -1 instead of cutting the name short.
  char folder[9];
  EXPECT_EQ(netplay_bios_folder_write(folder, sizeof folder), 0);
  EXPECT_STREQ(folder, "openbios");
  EXPECT_EQ(netplay_bios_folder_write(folder, 8), -1);
}

TEST(NetplayTexts, BiosAgreement) {
  // The second number says whether the player has OpenBIOS, the third whether there is a usable
  // dump. One player lacks OpenBIOS, so the dumps decide; their checksums match, which gives
  // status 1 and the common checksum.
  const NetplayBiosReport same[] = {{1, 0, 1, 0, 0x37157331u, 0}, {1, 1, 1, 0, 0x37157331u, 0}};
  NetplayBiosAgreement r = netplay_bios_agreement(same, 2);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.crc, 0x37157331u);

  // The all-zero report in the middle is passed over. first and second are positions in the array,
  // 0 and 2, and the mismatch text looks the two names up through them.
  const NetplayBiosReport differ[] = {{1, 0, 1, 0, 0x37157331u, 0}, {0, 0, 0, 0, 0, 0}, {1, 1, 1, 0, 0xFF3EEB8Cu, 0}};
  r = netplay_bios_agreement(differ, 3);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.first, 0);
  EXPECT_EQ(r.second, 2);
  char text[200] = "untouched";
  netplay_bios_mismatch_text(r, differ, 3, text, sizeof text);
  EXPECT_STREQ(text,
               "Players use different BIOS images (SCPH-1001 and SCPH-5500), and not everyone has OpenBIOS. Use the "
               "same BIOS dump.");

  // A missing dump gives the same status 2 as differing dumps; only the text tells the two apart.
  const NetplayBiosReport missing[] = {{1, 1, 1, 0, 0x37157331u, 0}, {1, 0, 0, 0, 0, 0}};
  r = netplay_bios_agreement(missing, 2);
  EXPECT_EQ(r.status, 2);
  netplay_bios_mismatch_text(r, missing, 2, text, sizeof text);
  EXPECT_STREQ(text,
               "A player has no usable BIOS dump for this game (or an older build), and not everyone has OpenBIOS.");

  // Everybody has the built-in BIOS: nothing needs agreeing, nothing is written.
  const NetplayBiosReport builtin[] = {{1, 1, 1, 0, 1u, 0}, {1, 1, 1, 0, 2u, 0}};
  r = netplay_bios_agreement(builtin, 2);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.first, -1);
  // The marker shows that the call leaves the buffer alone when there is no mismatch to describe.
  std::strcpy(text, "untouched");
  netplay_bios_mismatch_text(r, builtin, 2, text, sizeof text);
  EXPECT_STREQ(text, "untouched");
}

TEST(NetplayTexts, HexWords) {
  char text[12];
  netplay_hex32_text(0xABCu, text, sizeof text);
  EXPECT_STREQ(text, "00000abc");
  // Zero stands for no value: it is written as an empty string, and the parser below answers 0 for
  // text it cannot accept.
  netplay_hex32_text(0, text, sizeof text);
  EXPECT_STREQ(text, "");
  // Exactly eight hex digits are needed, in either case. White space around them is accepted, but
  // seven digits, nine digits or anything further after a space give 0.
  const std::pair<const char*, uint32_t> parses[] = {
      {"deadBEEF", 0xDEADBEEFu}, {" \t0000abcd\n", 0xABCDu}, {"1234567", 0}, {"123456789", 0},
      {"1234567g", 0},           {"12345678 x", 0},          {"", 0}};
  for (const auto& [t, v] : parses) EXPECT_EQ(netplay_hex32_parse(t), v) << t;
  EXPECT_EQ(netplay_hex32_parse(nullptr), 0u);
}

TEST(NetplayTexts, SeatMap) {
  struct Case {
    const char* name;
    std::vector<int32_t> seats;
    int32_t slot_count, by_id, one_based, result, code;
  };
  // Indexed by session slot. Slot 0 belongs to no seat, so a slot_count of 3 leaves slots 1 and 2
  // to be filled.
  const int32_t ids[4] = {0, 70, 80, 90};
  // With one_based set, seat 0 means slot 1, so {0, 1} fills the same slots as {1, 2} without it.
  // By id, {90, 70, 80} are looked up in ids and land in slots 3, 1 and 2. Each slot from 1 up
  // needs exactly one connection.
  const Case cases[] = {
      {"zero-based seats fill slots 1..2", {1, 2}, 3, 0, 0, 0, 0},
      {"one-based", {0, 1}, 3, 0, 1, 0, 0},
      {"by id", {90, 70, 80}, 4, 1, 0, 0, 0},
      {"negative seat", {-1}, 2, 0, 0, -1, 2},
      {"seat value twice", {1, 1}, 3, 0, 0, -1, 3},
      {"slot 0 is nobody's", {0}, 2, 0, 0, -1, 2},
      {"unknown id", {71}, 4, 1, 0, -1, 2},
      {"a slot without connection", {1}, 3, 0, 0, -1, 4},
      {"too few slots", {1}, 1, 0, 0, -1, 1},
  };
  for (const Case& c : cases) {
    int32_t map[8] = {}, code = 0;
    EXPECT_EQ(netplay_seat_map_check(ids, c.by_id, c.slot_count, c.one_based, c.seats.data(),
                                     static_cast<int32_t>(c.seats.size()), map, &code),
              c.result)
        << c.name;
    // The code is compared for refused maps only; on success the result alone is checked.
    if (c.result != 0) {
      EXPECT_EQ(code, c.code) << c.name;
    }
  }
  const std::pair<int32_t, const char*> texts[] = {{0, "ok"},
                                                   {1, "bad arguments"},
                                                   {2, "a connected seat holds no session slot"},
                                                   {3, "two connections for one seat"},
                                                   {4, "a session slot has no connection"},
                                                   {5, "unknown"}};
  // The last entry, 5, is past the known codes and gets the fallback text.
  for (const auto& [code, text] : texts) EXPECT_STREQ(netplay_seat_map_text(code), text);
}

TEST(NetplayPads, NormaliseDeadZoneAndModes) {
  struct Case {
    const char* name;
    PadInputRecord in, out;
  };
  // Axes up to 23 away from the centre 128 snap to it: 105 and 151 become 128, while 104 and 152,
  // 24 away, stay. Mode 3 applies this to the first axis only, and digital pads have all four
  // centred whatever they held. An unknown mode such as 7 is rewritten to 0.
  const Case cases[] = {
      {"analog: 110 is centred, 160 stays", {0xFFFF, {110, 160, 105, 151}, 1, 0}, {0xFFFF, {128, 160, 128, 128}, 1, 1}},
      {"JogCon uses the dead zone too", {0xFFFF, {104, 152, 120, 0}, 2, 0}, {0xFFFF, {104, 152, 128, 0}, 2, 1}},
      {"neGcon: only the twist", {0xFFFF, {110, 110, 110, 110}, 3, 0}, {0xFFFF, {128, 110, 110, 110}, 3, 1}},
      {"digital centres all", {0xFFF7, {0, 255, 3, 4}, 0, 0}, {0xFFF7, {128, 128, 128, 128}, 0, 1}},
      {"mode 7 is digital", {0xFFFF, {0, 255, 3, 4}, 7, 0}, {0xFFFF, {128, 128, 128, 128}, 0, 1}},
  };
  for (const Case& c : cases) {
    PadInputRecord r = c.in;
    netplay_normalize_pad_record(&r);
    // Comparing raw bytes also covers the last field, which goes from 0 to 1 in each row.
    EXPECT_EQ(std::memcmp(&r, &c.out, sizeof r), 0) << c.name;
  }
  netplay_normalize_pad_record(nullptr);
}

TEST(NetplayPads, ElapsedAtLeast) {
  // A start time of 0 means that nothing was started, so the answer is false however much time has
  // passed, even for a wait of 0.
  EXPECT_FALSE(elapsed_at_least(0, 100000, 3000));
  EXPECT_FALSE(elapsed_at_least(0, 0, 0));
  EXPECT_TRUE(elapsed_at_least(1000, 4000, 3000));
  EXPECT_FALSE(elapsed_at_least(1000, 3999, 3000));
  // Unsigned subtraction carries over the wrap: 0x00000BB8 - 0xFFFFF000 is 0x1BB8, or 7096, which
  // is at least 3000.
  EXPECT_TRUE(elapsed_at_least(0xFFFFF000u, 0x00000BB8u, 3000));  // across the wrap
}

TEST(NetplayBackend, AnswersOff) {
  EXPECT_FALSE(netplay_active());
  EXPECT_EQ(netplay_admitted(), 1);
  EXPECT_EQ(netplay_start(nullptr), -1);
  EXPECT_EQ(netplay_peer_timeout_ms(), 1500u);
  EXPECT_STREQ(netplay_transport_name(), "none");
  EXPECT_EQ(netplay_local_player(), -1);
  // The plan is there even when netplay is off, only empty, so it can be read without a null test.
  ASSERT_NE(netplay_session_mod_plan(), nullptr);
  EXPECT_EQ(netplay_session_mod_plan()->present, 0);
  EXPECT_EQ(netplay_session_mod_plan()->entry_count, 0);
  // The outputs start with other values so that the off answers are seen to be written and not
  // just left over.
  char text[8] = "x";
  int32_t max_players = 9;
  EXPECT_EQ(netplay_get_architecture(text, sizeof text, &max_players), 0);
  EXPECT_STREQ(text, "off");
  EXPECT_EQ(max_players, 0);
  uint32_t tick = 5;
  int32_t lead = 5;
  netplay_get_stall(text, sizeof text, &tick, &lead);
  EXPECT_STREQ(text, "off");
  EXPECT_EQ(tick + static_cast<uint32_t>(lead), 0u);
  netplay_link_text(text, sizeof text);
  EXPECT_STREQ(text, "off");
  EXPECT_EQ(netplay_lobby_disconnect(), -1);
}

// The diagnostics print to standard error; a child process keeps that
// stream (and the switches read once) to itself.
std::string diag_run(const char* env, void (*body)()) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    close(fds[0]);
    for (const char* name : kNetEnv) unsetenv(name);
    // putenv keeps the pointer itself and makes no copy, so env has to outlive the body; the
    // callers pass string literals.
    if (env) putenv(const_cast<char*>(env));
    netplay_diag_reset();
    body();
    std::fflush(stderr);
    _exit(0);
  }
  // Reading ends only when every write end is closed, so the parent must give up its own first or
  // it would wait for ever.
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // The child is collected after the pipe has been drained; waiting first could hang both if the
  // output filled the pipe.
  waitpid(pid, &status, 0);
  return out;
}

// Puts W in place of the clock value, which differs from run to run: "wall_ms=123 resim=0" becomes
// "wall_ms=W resim=0". Each search resumes 8 characters on, the length of "wall_ms=", and the
// value must be followed by a space.
std::string without_wall(std::string s) {
  for (size_t at = s.find("wall_ms="); at != std::string::npos; at = s.find("wall_ms=", at + 8)) {
    const size_t end = s.find(' ', at);
    s.replace(at + 8, end - at - 8, "W");
  }
  return s;
}

TEST(NetplayDiagnostics, StartConsumerEdges) {
  const std::string out = diag_run("PSX_START_CONSUMER=1", [] {
    // Start is bit 3 and active low, so 0xFFF7 is pressed and 0xFFFF released. A line appears when
    // the sim or the state changes, and n counts printed lines only. Sim 11 is therefore logged
    // although Start is still held, with no edge.
    start_consumer_log(0, 10, 0xFFFF);
    start_consumer_log(0, 10, 0xFFFF);  // same sim, same state: nothing
    start_consumer_log(0, 10, 0xFFF7);
    start_consumer_log(0, 11, 0xFFF7);
    start_consumer_log(0, 12, 0xFFFF);
    start_consumer_log(3, 12, 0xFFF7);  // no slot 3
    const uint32_t first = start_consumer_check();
    const uint32_t second = start_consumer_check();
    std::fprintf(stderr, "checks %u %u\n", first, second);
  });
  EXPECT_EQ(without_wall(out),
            "quillrune: start-consumer ON (PSX_START_CONSUMER=1 \xE2\x80\x94 per-sim Start bit at SIO apply; hold "
            "Start offline + online; compare game-visible timelines)\n"
            "quillrune: start-consumer n=1 mode=offline sim=10 slot=0 start=0 edge=- buttons=ffff wall_ms=W resim=0\n"
            "quillrune: start-consumer n=2 mode=offline sim=10 slot=0 start=1 edge=\xE2\x86\x93 buttons=fff7 "
            "wall_ms=W resim=0\n"
            "quillrune: start-consumer n=3 mode=offline sim=11 slot=0 start=1 edge=- buttons=fff7 wall_ms=W resim=0\n"
            "quillrune: start-consumer n=4 mode=offline sim=12 slot=0 start=0 edge=\xE2\x86\x91 buttons=ffff "
            "wall_ms=W resim=0\n"
            "checks 1 2\n");
}

TEST(NetplayDiagnostics, BisectLineAndExactOne) {
  const std::string out = diag_run("PSX_START_BISECT=1", [] {
    // A null path prints as "?", the negative sdl and sio samples as "na", and a latch of 2 as 1.
    start_bisect_log(nullptr, 7, -1, 0, 1, -5, 2, 0, 1);
    start_bisect_log("spin", 8, 1, 1, 1, 1, 0, 1, 0);
  });
  EXPECT_EQ(without_wall(out),
            "quillrune: start-bisect ON (PSX_START_BISECT=1 \xE2\x80\x94 every SDL/cap/stage/sio Start sample; hold "
            "Start 1s offline + online; compare streams)\n"
            "quillrune: start-bisect n=1 mode=offline path=? wall_ms=W sim=7 sdl=na cap=0 deb=1 sio=na latch=1 "
            "tip_hold=0 resim=1\n"
            "quillrune: start-bisect n=2 mode=offline path=spin wall_ms=W sim=8 sdl=1 cap=1 deb=1 sio=1 latch=0 "
            "tip_hold=1 resim=0\n");
  // Only exactly "1" turns a switch on.
  EXPECT_EQ(diag_run("PSX_START_BISECT=10", [] { start_bisect_log("cap", 1, 0, 0, 0, 0, 0, 0, 0); }), "");
  // With its switch unset the check answers 0 and does not count, unlike the 1 and 2 above.
  EXPECT_EQ(diag_run(nullptr, [] { std::fprintf(stderr, "%u", start_consumer_check()); }), "0");
}

}  // namespace
