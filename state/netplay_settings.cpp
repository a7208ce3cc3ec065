// What the netplay front carries for real: the settings record and its
// environment overrides, the user texts, the start-button diagnostics and the
// pad-record normalisation.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "state/netplay.h"
#include "state/selfcheck.h"

namespace {

// The lobby the front would talk to when none is configured: a TLS endpoint
// under a reserved name, so that a build never dials a real third party and
// never speaks in the clear.
constexpr const char* kDefaultLobbyUrl = "wss://lobby.quillrune.invalid/v1";

// An empty variable counts as unset. The pointer belongs to the environment and may go stale when
// the variable is changed, so the settings copy or convert the value at once.
const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] != '\0' ? v : nullptr;
}

// An unset variable arrives as null, which the parser rejects, so the field keeps its value. The
// bounds make the cast lossless: PSX_NET_DELAY=3000000000 exceeds 2147483647 and leaves the delay
// as it was.
void env_int(const char* name, int32_t* field) {
  long long v = 0;
  if (netplay_parse_number(env_value(name), INT32_MIN, INT32_MAX, &v)) *field = static_cast<int32_t>(v);
}

// "When non-empty, 1 unless it starts with 0".
void env_flag(const char* name, int32_t* field) {
  // Only the first character counts: "0" and "01" give 0, while "no" gives 1.
  if (const char* v = env_value(name)) *field = v[0] != '0' ? 1 : 0;
}

// Taking the array by reference keeps its size, so only 64-byte fields are accepted and sizeof is
// 64, not that of a pointer. Longer values are cut to 63 characters; strncpy zeroes the tail after
// shorter ones, so nothing of the former text remains.
void env_text(const char* name, char (&field)[64]) {
  if (const char* v = env_value(name)) {
    std::strncpy(field, v, sizeof field - 1);
    field[sizeof field - 1] = '\0';
  }
}

// Decides whether the system's own words can go into a message. One control byte, one byte above
// 0x7E (any non-ASCII UTF-8) or more than limit characters rejects the whole text, as does an
// empty one.
bool printable_ascii(const char* s, size_t limit) {
  size_t n = 0;
  for (; s[n]; ++n)
    if (n >= limit || static_cast<unsigned char>(s[n]) < 0x20 || static_cast<unsigned char>(s[n]) > 0x7E) return false;
  return n > 0;
}

}  // namespace

bool netplay_parse_number(const char* text, long long lo, long long hi, long long* out) {
  if (!text || !*text || !out) return false;
  // strtoll sets errno on overflow but never clears it, so an old ERANGE would reject a good
  // number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  // An end that has not moved means no digits were read. ERANGE is tested on its own because
  // strtoll then returns the nearest limit, which could still lie within wide bounds.
  if (end == text || errno == ERANGE || v < lo || v > hi) return false;
  *out = v;
  return true;
}

void netplay_config_defaults(NetplayConfig* cfg) {
  if (!cfg) return;
  // Clears the reserved bytes, which the layout requires to be 0, and also sets the fields not
  // named below: netplay off, slot 0, delay mode and an empty peer.
  std::memset(cfg, 0, sizeof *cfg);
  cfg->slots = 2;
  cfg->input_player = -1;
  cfg->delay = 2;
  cfg->prediction = 4;
  cfg->session_id = 1;
  std::strcpy(cfg->bind, "0.0.0.0:7777");
}

// Changes only the fields whose variable holds a usable value, so the record must already carry
// its defaults. The rollback check comes last because it has to override PSX_NET_MODE.
void netplay_config_from_env(NetplayConfig* cfg) {
  if (!cfg) return;
  if (const char* v = env_value("PSX_NETPLAY")) cfg->enabled = v[0] != '0' ? 1 : 0;
  env_int("PSX_NET_SLOT", &cfg->slot);
  env_flag("PSX_NET_HOST_SPECTATES", &cfg->host_spectates);
  env_int("PSX_NET_SLOTS", &cfg->slots);
  env_int("PSX_NET_INPUT_PLAYER", &cfg->input_player);
  env_int("PSX_NET_DELAY", &cfg->delay);
  env_int("PSX_NET_PREDICTION", &cfg->prediction);
  if (const char* v = env_value("PSX_NET_FORCE_TURN")) cfg->force_turn = v[0] != '0' ? 1 : 0;
  // Only these exact spellings count. Another one, such as "Lan", matches neither test and leaves
  // the transport as it was.
  if (const char* v = env_value("PSX_NET_TRANSPORT")) {
    if (std::strcmp(v, "ice") == 0 || std::strcmp(v, "ICE") == 0) cfg->transport = 1;
    if (std::strcmp(v, "lan") == 0 || std::strcmp(v, "LAN") == 0) cfg->transport = 2;
  }
  if (const char* v = env_value("PSX_NET_MODE")) {
    if (std::strcmp(v, "rollback") == 0 || std::strcmp(v, "rb") == 0) cfg->mode = 1;
    if (std::strcmp(v, "delay") == 0 || std::strcmp(v, "delay-sync") == 0) cfg->mode = 0;
  }
  env_flag("PSX_NET_GUEST_MEMCARD", &cfg->guest_memcard);
  long long session = 0;
  // Parsed apart from env_int because the id is unsigned: 4294967295 is accepted here but would be
  // out of range there.
  if (netplay_parse_number(env_value("PSX_NET_SESSION_ID"), 0, UINT32_MAX, &session))
    cfg->session_id = static_cast<uint32_t>(session);
  env_text("PSX_NET_BIND", cfg->bind);
  env_text("PSX_NET_PEER", cfg->peer);
  // A title whose profile does not permit rollback plays in delay mode.
  if (!title_profile_allows_rollback()) cfg->mode = 0;
}

// The result is either the environment's own string or a constant, so the caller must not free or
// modify it.
const char* netplay_lobby_url() {
  const char* v = env_value("PSX_NET_LOBBY_URL");
  return v ? v : kDefaultLobbyUrl;
}

// Compares the whole reason, case included. An unlisted reason gives null, not a general text, so
// the caller needs its own fallback.
const char* netplay_end_reason_text(const char* reason) {
  if (!reason) return nullptr;
  static const struct {
    const char* reason;
    const char* text;
  } kTexts[] = {
      {"netplay_boot_mismatch",
       "The match ended: the players' consoles started differently (different BIOS image or boot settings)."},
      {"netplay_peer_disconnect", "The match ended: the other player left or stopped responding."},
      {"netplay_load_failed", "The match ended: a player could not load the shared save state."},
      {"netplay_load_stall", "The match ended: loading the shared save state timed out."},
      {"netplay_link_stall", "The match ended: could not connect to the other player in time."},
      {"netplay_admit_stall", "The match ended: the players' games stopped running in step."},
  };
  for (const auto& t : kTexts)
    if (std::strcmp(t.reason, reason) == 0) return t.text;
  return nullptr;
}

// Sorts system error numbers by the advice the user gets: 1 for a port already held, 2 for a port
// the system does not allow, 3 for an address that is not this computer's, 0 for the rest. The
// numbers are written out, so the result does not depend on the error macros of the platform it is
// built on; 98 and 10048 both give 1.
int32_t netplay_socket_error_class(int32_t e) {
  if (e == 13 || e == 10013) return 2;
  if (e == 48 || e == 98 || e == 10048) return 1;
  if (e == 49 || e == 99 || e == 10049) return 3;
  return 0;
}

// Builds one sentence for the user, picked in rank order: a build without the library first,
// whatever the code, then code -3 by its stage, then -4, then the bare number. Null addresses read
// as empty text, and a message too long for the buffer is cut but still terminated.
void netplay_error_text(int32_t code, int32_t library_present, const char* bind, const char* peer, int32_t stage,
                        int32_t system_error, const char* system_text, char* out, size_t out_size) {
  if (!out || out_size == 0) return;
  out[0] = '\0';
  bind = bind ? bind : "";
  peer = peer ? peer : "";
  char host[64] = "", port[64] = "";
  // Splits at the last colon, so an address that itself holds colons stays whole: "[::1]:7777"
  // gives "[::1]" and "7777". Without a colon both parts stay empty.
  if (const char* colon = std::strrchr(bind, ':')) {
    const size_t host_len = static_cast<size_t>(colon - bind);
    // 63 characters and the terminator just fill the host buffer. A longer address leaves both
    // parts empty.
    if (host_len <= 63) {
      std::memcpy(host, bind, host_len);
      host[host_len] = '\0';
      // ":7777" names no address, so the message shows the one that stands for all local
      // interfaces.
      if (host_len == 0) std::strcpy(host, "0.0.0.0");
      std::snprintf(port, sizeof port, "%s", colon + 1);
    }
  }
  // Large enough for the longest note: 14 characters of lead-in, 11 for the number, 2 for the
  // separator, 80 of system text and the closing bracket make 108, plus the terminator.
  char note[128];
  if (system_text && printable_ascii(system_text, 80))
    std::snprintf(note, sizeof note, "(system error %d: %s)", system_error, system_text);
  else
    std::snprintf(note, sizeof note, "(system error %d)", system_error);
  if (!library_present) {
    std::snprintf(out, out_size, "This build has no netplay: it was built without the netplay library.");
  } else if (code == -3) {
    switch (stage) {
      case 1:
        switch (netplay_socket_error_class(system_error)) {
          case 1:
            std::snprintf(out, out_size,
                          "Netplay could not open UDP port %.5s on %.15s (system error %d). Another program or the "
                          "operating system holds that port. Choose another port and start again.",
                          port, host, system_error);
            break;
          case 2:
            std::snprintf(out, out_size,
                          "Netplay could not open UDP port %.5s on %.15s (system error %d). The operating system "
                          "does not allow this port. Choose another port and start again.",
                          port, host, system_error);
            break;
          case 3:
            std::snprintf(out, out_size,
                          "Netplay could not listen on %.15s (system error %d). That address is not one of this "
                          "computer's addresses. Check the listen address and start again.",
                          host, system_error);
            break;
          default:
            // With no advice of its own to give, this case passes on the system's words through
            // the note.
            std::snprintf(out, out_size, "Netplay could not open UDP port %.5s on %.15s %s.", port, host, note);
        }
        break;
      case 2:
        // Quotes the text as given, not the split parts, which may be empty for just the input
        // that leads here.
        std::snprintf(out, out_size, "Netplay could not start: \"%.60s\" is not an address and a port to listen on.",
                      bind);
        break;
      case 3:
        std::snprintf(out, out_size, "Netplay could not open a network socket %s.", note);
        break;
      case 4:
        std::snprintf(out, out_size, "Netplay could not start: the other player's address \"%.60s\" could not be used.",
                      peer);
        break;
      default:
        std::snprintf(out, out_size, "Netplay could not start its connection on %.60s.", bind);
    }
  } else if (code == -4) {
    std::snprintf(out, out_size, "Netplay could not start the online connection.");
  } else {
    std::snprintf(out, out_size, "Netplay could not start (code %d).", code);
  }
}

// Compares each present player's dump with the first one found. Players not present are skipped
// and do not affect the result.
NetplayBiosAgreement netplay_bios_agreement(const NetplayBiosReport* players, int32_t count) {
  NetplayBiosAgreement r{0, 0, -1, -1};
  if (!players || count <= 0) return r;
  int32_t reference = -1;
  bool all_openbios = true, agree = true;
  for (int32_t i = 0; i < count; ++i) {
    const NetplayBiosReport& p = players[i];
    if (!p.present) continue;
    // Kept up to date even after a mismatch, so the loop must not stop early: a later player
    // without OpenBIOS decides whether that mismatch matters.
    all_openbios = all_openbios && p.has_openbios;
    if (!agree) continue;
    // A missing dump sets only first. With second left at -1, netplay_bios_mismatch_text picks its
    // "no usable BIOS dump" wording.
    if (!p.has_dump) {
      agree = false;
      r.first = i;
      continue;
    }
    if (reference < 0) {
      reference = i;
    } else if (players[reference].dump_crc != p.dump_crc) {
      // Only the first pair that differs is kept. Dumps A, A, B give first 0 and second 2.
      agree = false;
      r.first = reference;
      r.second = i;
    }
  }
  // The common dump only matters when not everyone could fall back on the
  // built-in BIOS.
  if (agree && reference >= 0 && !all_openbios) {
    r.status = 1;
    r.crc = players[reference].dump_crc;
  } else if (!agree && !all_openbios) {
    r.status = 2;
  } else {
    // Reached when all present players have OpenBIOS, or nobody is present. The indexes found on
    // the way are dropped, so status 0 never names a player.
    r.first = r.second = -1;
  }
  return r;
}

void netplay_bios_name(uint32_t crc, char* out, size_t out_size) {
  if (!out || out_size == 0) return;
  const char* known = crc == 0x37157331u   ? "SCPH-1001"
                      : crc == 0xFF3EEB8Cu ? "SCPH-5500"
                      : crc == 0x8D8CB7E4u ? "SCPH-5501"
                      : crc == 0xD786F0B9u ? "SCPH-5552"
                                           : nullptr;
  if (known)
    std::snprintf(out, out_size, "%s", known);
  else
    std::snprintf(out, out_size, "BIOS %08x", crc);
}

// Writes only for status 2 and otherwise leaves the buffer as it was, so the caller must set it
// beforehand. The players must be the same array the result was made from, since the indexes point
// into it.
void netplay_bios_mismatch_text(const NetplayBiosAgreement& result, const NetplayBiosReport* players, int32_t count,
                                char* out, size_t out_size) {
  if (!out || out_size == 0 || result.status != 2) return;
  const bool both = players && result.first >= 0 && result.second >= 0 && result.first < count && result.second < count;
  if (both) {
    // Holds the longest name, "BIOS " and eight digits, 13 characters and the terminator.
    char a[24], b[24];
    netplay_bios_name(players[result.first].dump_crc, a, sizeof a);
    netplay_bios_name(players[result.second].dump_crc, b, sizeof b);
    std::snprintf(out, out_size,
                  "Players use different BIOS images (%s and %s), and not everyone has OpenBIOS. Use the same BIOS "
                  "dump.",
                  a, b);
  } else {
    std::snprintf(out, out_size,
                  "A player has no usable BIOS dump for this game (or an older build), and not everyone has OpenBIOS.");
  }
}

const char* netplay_bios_folder_name(int32_t kind) {
  return kind == 0 ? "openbios" : kind == 1 ? "scph1001" : "";
}

int32_t netplay_bios_folder_write(char* out, size_t out_size) {
  // Eight letters and the terminator. A smaller buffer is refused, so a shortened folder name
  // never gets out.
  if (!out || out_size < 9) return -1;
  std::memcpy(out, "openbios", 9);
  return 0;
}

// Zero is written as empty text, which netplay_hex32_parse reads back as 0. Other values need 9
// bytes; a shortened text no longer parses, as the parser wants eight digits.
void netplay_hex32_text(uint32_t value, char* out, size_t out_size) {
  if (!out || out_size == 0) return;
  if (value == 0)
    out[0] = '\0';
  else
    std::snprintf(out, out_size, "%08x", value);
}

// Takes exactly eight hex digits, with blanks allowed around them. 0 is also the answer for bad
// input, so the caller cannot tell "00000000" from an error.
uint32_t netplay_hex32_parse(const char* text) {
  if (!text) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  uint32_t v = 0;
  for (int i = 0; i < 8; ++i) {
    const char c = text[i];
    // The terminator is not a hex digit, so a short text ends here before anything past its end is
    // read.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return 0;
    // Setting bit 0x20 turns capitals into small letters: 'B' becomes 'b', and 'b' - 'a' + 10 is
    // 11.
    v = v << 4 | static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  for (const char* p = text + 8; *p; ++p)
    if (!std::isspace(static_cast<unsigned char>(*p))) return 0;
  return v;
}

// Gives each seat a session slot and checks that slots 1 to slot_count - 1 are each held once.
// Slot 0 is never given to a seat. out_code is written only on failure, and out_map may by then
// hold the seats already placed.
int32_t netplay_seat_map_check(const int32_t* slot_ids, int32_t by_id, int32_t slot_count, int32_t one_based,
                               const int32_t* seats, int32_t seat_count, int32_t* out_map, int32_t* out_code) {
  auto fail = [&](int32_t code) {
    if (out_code) *out_code = code;
    return -1;
  };
  if (slot_count < 2 || slot_count > 32 || seat_count < 1 || seat_count > 8 || !seats || !out_map ||
      (by_id && !slot_ids))
    return fail(1);
  bool taken[32] = {};
  for (int32_t s = 0; s < seat_count; ++s) {
    const int32_t v = seats[s];
    if (v < 0) return fail(2);
    for (int32_t e = 0; e < s; ++e)
      if (seats[e] == v) return fail(3);
    int32_t slot = -1;
    if (by_id) {
      // Starts at 1 to pass over slot 0, and stops at the first match.
      for (int32_t j = 1; j < slot_count && slot < 0; ++j)
        if (slot_ids[j] == v) slot = j;
      if (slot < 0) return fail(2);
    } else {
      // Widened so that adding 1 to the largest 32-bit seat number cannot overflow. With one_based
      // set, seat 0 becomes slot 1; without it, seat 0 lands on slot 0 and is rejected.
      const int64_t k = static_cast<int64_t>(v) + (one_based ? 1 : 0);
      if (k == 0 || k >= slot_count) return fail(2);
      slot = static_cast<int32_t>(k);
    }
    if (taken[slot]) return fail(3);
    taken[slot] = true;
    out_map[s] = slot;
  }
  // Distinct seats are not enough: 3 slots with a single seat leave one slot empty and give code
  // 4.
  for (int32_t j = 1; j < slot_count; ++j)
    if (!taken[j]) return fail(4);
  return 0;
}

const char* netplay_seat_map_text(int32_t code) {
  switch (code) {
    case 0:
      return "ok";
    case 1:
      return "bad arguments";
    case 2:
      return "a connected seat holds no session slot";
    case 3:
      return "two connections for one seat";
    case 4:
      return "a session slot has no connection";
    default:
      return "unknown";
  }
}

// The tests are ranked and the first that applies decides, so their order is part of the result.
// Kind 1 with only f set gives 1; setting a as well gives 2.
int32_t netplay_seat_decision(int32_t kind, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f) {
  if (a) return kind != 2 && f ? 2 : -1;
  if (b || kind == 2) return 0;
  if (c || d) return e ? 0 : -1;
  return kind == 1 && f ? 1 : 0;
}

// ---- start-button diagnostics ----
namespace {

struct DiagSwitch {
  const char* name;
  const char* line;  // printed once when the switch is found on; null for none
  int32_t state;     // -1 unread
};

// The enum below indexes this table, so both must keep the same order.
DiagSwitch g_diag[] = {
    {"PSX_START_BISECT",
     "quillrune: start-bisect ON (PSX_START_BISECT=1 \xE2\x80\x94 every SDL/cap/stage/sio Start sample; hold Start 1s "
     "offline + online; compare streams)\n",
     -1},
    {"PSX_START_BISECT_NO_GC_UPDATE_IN_ADMIT", "quillrune: start-bisect NO GameControllerUpdate in admit spin\n", -1},
    {"PSX_START_BISECT_NO_TIPHOLD_CAPTURE", "quillrune: start-bisect NO TipHold capture refresh\n", -1},
    {"PSX_START_BISECT_NO_CATCHUP", "quillrune: start-bisect NO catch-up budget\n", -1},
    {"PSX_START_BISECT_NO_REPLAY_PRODUCE", "quillrune: start-bisect NO Replay tip produce\n", -1},
    {"PSX_START_BISECT_SPIN", nullptr, -1},
    {"PSX_START_CONSUMER",
     "quillrune: start-consumer ON (PSX_START_CONSUMER=1 \xE2\x80\x94 per-sim Start bit at SIO apply; hold Start "
     "offline + online; compare game-visible timelines)\n",
     -1},
};
enum { kBisect, kNoGcUpdate, kNoTipHold, kNoCatchup, kNoReplay, kSpin, kConsumer };

bool diag_on(int which) {
  DiagSwitch& s = g_diag[which];
  // The environment is read on first use and the answer kept. Later changes to the variable have
  // no effect until netplay_diag_reset, after which the notice can print again.
  if (s.state < 0) {
    const char* v = std::getenv(s.name);
    s.state = v && std::strcmp(v, "1") == 0 ? 1 : 0;
    if (s.state && s.line) {
      std::fputs(s.line, stderr);
      std::fflush(stderr);
    }
  }
  return s.state != 0;
}

uint32_t g_bisect_count = 0, g_consumer_count = 0, g_consumer_checks = 0;
// The last sample logged for a slot, kept to find edges and drop repeats.
struct ConsumerSlot {
  bool seen;
  uint32_t sim;
  int32_t start;
};
ConsumerSlot g_consumer_slots[3] = {};

const char* sample_text(int32_t v) {
  return v < 0 ? "na" : v ? "1" : "0";
}

}  // namespace

bool start_bisect_enabled() {
  return diag_on(kBisect);
}
bool start_bisect_no_gc_update() {
  return diag_on(kNoGcUpdate);
}
bool start_bisect_no_tiphold_capture() {
  return diag_on(kNoTipHold);
}
bool start_bisect_no_catchup() {
  return diag_on(kNoCatchup);
}
bool start_bisect_no_replay_produce() {
  return diag_on(kNoReplay);
}
bool start_bisect_spin() {
  return diag_on(kSpin);
}
bool start_consumer_enabled() {
  return diag_on(kConsumer);
}

void start_bisect_log(const char* path, uint32_t sim, int32_t sdl, int32_t cap, int32_t deb, int32_t sio, int32_t latch,
                      int32_t tip_hold, int32_t resim) {
  if (!start_bisect_enabled()) return;
  ++g_bisect_count;
  std::fprintf(stderr,
               "quillrune: start-bisect n=%u mode=%s path=%s wall_ms=%u sim=%u sdl=%s cap=%s deb=%s sio=%s latch=%d "
               "tip_hold=%d resim=%d\n",
               g_bisect_count, "offline", path ? path : "?", static_cast<uint32_t>(host_clock_ms()), sim,
               sample_text(sdl), sample_text(cap), sample_text(deb), sample_text(sio), latch ? 1 : 0, tip_hold ? 1 : 0,
               resim ? 1 : 0);
  std::fflush(stderr);
}

// Numbers the calls from 1 while the switch is on. While it is off it returns 0 and leaves the
// counter alone.
uint32_t start_consumer_check() {
  return start_consumer_enabled() ? ++g_consumer_checks : 0;
}

void start_consumer_log(int32_t slot, uint32_t sim, uint16_t buttons) {
  if (!start_consumer_enabled() || slot < 0 || slot > 2) return;
  // The bit is clear while Start is held: 0xFFF7 gives 1, 0xFFFF gives 0.
  const int32_t start = (buttons & 0x0008) == 0 ? 1 : 0;
  ConsumerSlot& s = g_consumer_slots[slot];
  const char* edge = "-";
  // The first sample of a slot shows no edge even with Start down, as there is nothing to compare
  // it with. A repeat within the same sim is dropped, but a new sim is logged even when nothing
  // changed.
  if (s.seen) {
    if (s.sim == sim && s.start == start) return;
    if (start && !s.start) edge = "\xE2\x86\x93";
    if (!start && s.start) edge = "\xE2\x86\x91";
  }
  ++g_consumer_count;
  std::fprintf(stderr,
               "quillrune: start-consumer n=%u mode=%s sim=%u slot=%d start=%d edge=%s buttons=%04x wall_ms=%u "
               "resim=%d\n",
               g_consumer_count, "offline", sim, slot, start, edge, buttons, static_cast<uint32_t>(host_clock_ms()), 0);
  std::fflush(stderr);
  s = {true, sim, start};
}

void netplay_diag_reset() {
  for (DiagSwitch& s : g_diag) s.state = -1;
  g_bisect_count = g_consumer_count = g_consumer_checks = 0;
  for (ConsumerSlot& s : g_consumer_slots) s = {};
}

// ---- pad records ----
void netplay_normalize_pad_record(PadInputRecord* r) {
  if (!r) return;
  r->valid = 1;
  // Must come before the axis handling, so that an unknown mode gets the centred axes of mode 0.
  if (r->mode > 3) r->mode = 0;
  auto dead = [](uint8_t& v) {
    // The dead zone reaches 23 to each side of the centre 128, so 105 and 151 snap to it while 104
    // and 152 stay.
    if (v >= 105 && v <= 151) v = 128;
  };
  if (r->mode == 0) {
    // Mode 0 overwrites the axes, so two such records cannot differ by leftover stick bytes.
    for (uint8_t& a : r->axis) a = 128;
  } else if (r->mode == 3) {
    // Only axis 0 is a stick here. netplay_apply_pad_record passes the other three to
    // pad_set_negcon, where a snap to 128 would change the input.
    dead(r->axis[0]);
  } else {
    for (uint8_t& a : r->axis) dead(a);
  }
}

bool elapsed_at_least(uint32_t since, uint32_t now, uint32_t milliseconds) {
  // The unsigned difference stays right when the clock wraps: from 0xFFFFFFF0 to 0x10 is 32 ms. A
  // since of 0 means no start time, and the answer is then false.
  return since != 0 && now - since >= milliseconds;
}
