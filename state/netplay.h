#pragma once
// Netplay front: the settings record, the user texts, the start-button
// diagnostics and the backend interface. The netplay library itself is absent
// from this build: its entry points answer "off" (the no-op backend), and a
// library linked in would replace those weak definitions.
#include <cstddef>
#include <cstdint>
#include "core/hooks/netplay_session.h"
#include "mods/hooks/netplay_plan.h"

struct CpuContext;
struct PadInputRecord;

// The session settings that start-up fills from defaults, the environment and
// the command line, in that order, and hands to netplay_start. The layout is
// the library's: all integers 32-bit, every byte not named here reserved and 0.
struct NetplayConfig {
  int32_t enabled;         // 0
  int32_t slot;            // 4
  int32_t reserved_8[2];   // 8
  int32_t host_spectates;  // 16
  int32_t reserved_20[10];
  int32_t slots;  // 60
  int32_t reserved_64[2];
  int32_t input_player;  // 72
  int32_t delay;         // 76
  int32_t prediction;    // 80
  int32_t reserved_84[3];
  int32_t force_turn;     // 96
  int32_t transport;      // 100: 0, 1 ice, 2 lan
  int32_t mode;           // 104: 0 delay, 1 rollback
  int32_t guest_memcard;  // 108
  char mod_plan[65];      // 112: up to 64 hexadecimal digits, filled at admission
  char reserved_177[3];
  uint32_t session_id;  // 180
  char bind[64];        // 184
  char peer[64];        // 248
};
static_assert(sizeof(NetplayConfig) == 312);
static_assert(offsetof(NetplayConfig, host_spectates) == 16 && offsetof(NetplayConfig, slots) == 60 &&
              offsetof(NetplayConfig, input_player) == 72 && offsetof(NetplayConfig, force_turn) == 96 &&
              offsetof(NetplayConfig, session_id) == 180 && offsetof(NetplayConfig, bind) == 184 &&
              offsetof(NetplayConfig, peer) == 248);

// ---- settings ----
void netplay_config_defaults(NetplayConfig* cfg);
// PSX_NETPLAY, PSX_NET_* over the record. Numbers out of their range, and
// values that are not numbers at all, keep the field.
void netplay_config_from_env(NetplayConfig* cfg);
// The mod runtime's answer: false when a registered title netplay profile
// does not permit rollback, true otherwise (also with no profile).
bool title_profile_allows_rollback();
// PSX_NET_LOBBY_URL, else the built-in placeholder (no real server).
const char* netplay_lobby_url();
// The signed decimal that the text starts with, as a base-10 conversion reads
// it ("2x" is 2), into *out when it lies within [lo, hi]; false (and *out
// untouched) for no number or one out of range. Shared by the environment and
// the command line.
bool netplay_parse_number(const char* text, long long lo, long long hi, long long* out);

// ---- texts ----
const char* netplay_end_reason_text(const char* reason);
void netplay_error_text(int32_t code, int32_t library_present, const char* bind, const char* peer, int32_t stage,
                        int32_t system_error, const char* system_text, char* out, size_t out_size);
int32_t netplay_socket_error_class(int32_t system_error);

struct NetplayBiosReport {
  int32_t present;
  int32_t has_openbios;
  int32_t has_dump;
  int32_t flag3;
  uint32_t dump_crc;
  int32_t flag5;
};
struct NetplayBiosAgreement {
  int32_t status;  // 0 no matter, 1 all share one dump, 2 mismatch
  uint32_t crc;
  int32_t first, second;
};
NetplayBiosAgreement netplay_bios_agreement(const NetplayBiosReport* players, int32_t count);
void netplay_bios_mismatch_text(const NetplayBiosAgreement& result, const NetplayBiosReport* players, int32_t count,
                                char* out, size_t out_size);
void netplay_bios_name(uint32_t crc, char* out, size_t out_size);
const char* netplay_bios_folder_name(int32_t kind);
int32_t netplay_bios_folder_write(char* out, size_t out_size);
void netplay_hex32_text(uint32_t value, char* out, size_t out_size);
uint32_t netplay_hex32_parse(const char* text);
int32_t netplay_seat_map_check(const int32_t* slot_ids, int32_t by_id, int32_t slot_count, int32_t one_based,
                               const int32_t* seats, int32_t seat_count, int32_t* out_map, int32_t* out_code);
const char* netplay_seat_map_text(int32_t code);
int32_t netplay_seat_decision(int32_t kind, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f);

// ---- start-button diagnostics (each switch on only for exactly "1") ----
bool start_bisect_enabled();
bool start_bisect_no_gc_update();
bool start_bisect_no_tiphold_capture();
bool start_bisect_no_catchup();
bool start_bisect_no_replay_produce();
bool start_bisect_spin();
bool start_consumer_enabled();
// Samples are -1 (not available), 0 or 1.
void start_bisect_log(const char* path, uint32_t sim, int32_t sdl, int32_t cap, int32_t deb, int32_t sio, int32_t latch,
                      int32_t tip_hold, int32_t resim);
uint32_t start_consumer_check();
void start_consumer_log(int32_t slot, uint32_t sim, uint16_t buttons);
// Forgets every switch reading and the counters (tests).
void netplay_diag_reset();

// ---- pad records ----
void netplay_normalize_pad_record(PadInputRecord* record);
bool elapsed_at_least(uint32_t since, uint32_t now, uint32_t milliseconds);

// ---- backend: session status (netplay_active and netplay_resimulating: core/hooks/netplay_session.h) ----
int netplay_is_host();
int netplay_rollback_enabled();
uint32_t netplay_sim_tick();
uint32_t netplay_resolved_through();
int netplay_input_desync();
int32_t netplay_local_player();
int32_t netplay_local_port2();
int32_t netplay_input_player();
int netplay_local_second_player_off();
int32_t netplay_get_architecture(char* out, size_t out_size, int32_t* max_players);
void netplay_get_stall(char* out, size_t out_size, uint32_t* tick, int32_t* lead);
void netplay_link_text(char* out, size_t out_size);
const char* netplay_transport_name();
int netplay_presents();  // netplay presents the frames itself
int netplay_tip_hold();
int netplay_state_barrier_pending();
bool netplay_crop(int32_t* x, int32_t* y, int32_t* w, int32_t* h);

// ---- backend: lifetime ----
int32_t netplay_start(const NetplayConfig* cfg);
void netplay_pre_boot();
void netplay_bios_ready();
void netplay_lockstep_armed();
void netplay_set_player_name(const char* name);
void netplay_rollback_configure(CpuContext* ctx);
void netplay_shutdown();
void netplay_lobby_shutdown();
int netplay_lobby_disconnect();
void netplay_set_disc_fingerprint(const char* fingerprint);

// ---- backend: admission wait ----
int netplay_admitted();
uint32_t netplay_peer_timeout_ms();
int netplay_link_up();
int netplay_peer_lost();
uint32_t netplay_boot_mismatch_since_ms();
int netplay_load_failed();
int netplay_wants_local_input();
void netplay_poll();
void netplay_admit_send_ready();
void netplay_admit_step();
void netplay_wait_slice();
void netplay_set_waiting(int32_t on);
void netplay_capture_mark();
void netplay_submit_local_input(const PadInputRecord* record);
// The input desync's tick and the two words the peers disagree on.
void netplay_input_desync_info(uint32_t* tick, uint32_t* local, uint32_t* remote);

// ---- backend: per frame ----
int netplay_frames_pending();
void netplay_run_pending_frames();
int rollback_catching_up();
int rollback_present_pending();
int rollback_catchup_due();
int rollback_catchup_blocked();
uint32_t rollback_catchup_target();
uint32_t rollback_frontier_remaining();

// ---- backend: save states of a session (host slot actions) ----
int netplay_savestate_save(int slot);
int netplay_savestate_load(int slot);
