// The backend of the netplay library, absent from this build: every session
// query reads as off, a start is refused, the admission wait ends at once. The
// definitions are weak so that a library linked in (or a test's scripted
// backend) replaces them; none of them opens a socket.
#include <cstring>

#include "core/dispatch_services.h"
#include "state/netplay.h"
#include "core/hooks/safepoint_services.h"
#include "state/savestate_links.h"

// A strong definition elsewhere wins at link time without a duplicate-symbol error. The C++ symbol
// name carries the parameter types, so a replacement must match them exactly: one with a different
// parameter list is a separate function, and the stub here stays in use.
#define QR_NETPLAY_BACKEND __attribute__((weak))

namespace {

// strncpy adds no terminator when the text fills the space, so the last byte is set by hand. A
// buffer of 3 receives "of" from "off".
void write_text(char* out, size_t out_size, const char* text) {
  if (!out || out_size == 0) return;
  std::strncpy(out, text, out_size - 1);
  out[out_size - 1] = '\0';
}

}  // namespace

// Session status.
QR_NETPLAY_BACKEND bool netplay_active() {
  return false;
}
QR_NETPLAY_BACKEND int netplay_is_host() {
  return 0;
}
QR_NETPLAY_BACKEND int netplay_rollback_enabled() {
  return 0;
}
QR_NETPLAY_BACKEND int netplay_resimulating() {
  return 0;
}
QR_NETPLAY_BACKEND uint32_t netplay_sim_tick() {
  return 0;
}
QR_NETPLAY_BACKEND uint32_t netplay_resolved_through() {
  return 0;
}
QR_NETPLAY_BACKEND int netplay_input_desync() {
  return 0;
}
// Answers -1 rather than 0, so that no session is not mistaken for index 0.
QR_NETPLAY_BACKEND int32_t netplay_local_player() {
  return -1;
}
QR_NETPLAY_BACKEND int32_t netplay_local_port2() {
  return -1;
}
QR_NETPLAY_BACKEND int32_t netplay_input_player() {
  return 0;
}
QR_NETPLAY_BACKEND int netplay_local_second_player_off() {
  return 0;
}
// Both outputs are optional, and those given are filled even though there is no session, so a
// caller can print them without checking the result.
QR_NETPLAY_BACKEND int32_t netplay_get_architecture(char* out, size_t out_size, int32_t* max_players) {
  write_text(out, out_size, "off");
  if (max_players) *max_players = 0;
  return 0;
}
QR_NETPLAY_BACKEND void netplay_get_stall(char* out, size_t out_size, uint32_t* tick, int32_t* lead) {
  write_text(out, out_size, "off");
  if (tick) *tick = 0;
  if (lead) *lead = 0;
}
QR_NETPLAY_BACKEND void netplay_link_text(char* out, size_t out_size) {
  write_text(out, out_size, "off");
}
QR_NETPLAY_BACKEND const char* netplay_transport_name() {
  return "none";
}
// Hands out one zeroed record, the same address on each call and never null. Whatever a caller
// writes into it is still there on the next call.
QR_NETPLAY_BACKEND NetplayModPlan* netplay_session_mod_plan() {
  static NetplayModPlan record{};
  return &record;
}
QR_NETPLAY_BACKEND int netplay_presents() {
  return 0;
}
QR_NETPLAY_BACKEND int netplay_tip_hold() {
  return 0;
}
QR_NETPLAY_BACKEND int netplay_state_barrier_pending() {
  return 0;
}
// The rectangle is left untouched, so a caller may read it only after a true result.
QR_NETPLAY_BACKEND bool netplay_crop(int32_t*, int32_t*, int32_t*, int32_t*) {
  return false;
}

// Lifetime.
QR_NETPLAY_BACKEND int32_t netplay_start(const NetplayConfig*) {
  // Refuses whatever the settings say. netplay_error_text with library_present 0 gives the "no
  // netplay" text for this code, as for any other.
  return -1;
}
// These hooks do nothing and keep no state, so here they can be called in any order, also after a
// refused start.
QR_NETPLAY_BACKEND void netplay_pre_boot() {}
QR_NETPLAY_BACKEND void netplay_bios_ready() {}
QR_NETPLAY_BACKEND void netplay_lockstep_armed() {}
QR_NETPLAY_BACKEND void netplay_set_player_name(const char*) {}
QR_NETPLAY_BACKEND void netplay_rollback_configure(CpuContext*) {}
QR_NETPLAY_BACKEND void netplay_shutdown() {}
QR_NETPLAY_BACKEND void netplay_lobby_shutdown() {}
QR_NETPLAY_BACKEND int netplay_lobby_disconnect() {
  return -1;
}
QR_NETPLAY_BACKEND void netplay_set_disc_fingerprint(const char*) {}

// Admission wait.
QR_NETPLAY_BACKEND int netplay_admitted() {
  // Must be nonzero: the poll and admission steps below do nothing, so a loop waiting for
  // admission would otherwise never see a change.
  return 1;
}
QR_NETPLAY_BACKEND uint32_t netplay_peer_timeout_ms() {
  return 1500;
}
QR_NETPLAY_BACKEND int netplay_link_up() {
  return 0;
}
QR_NETPLAY_BACKEND int netplay_peer_lost() {
  return 0;
}
// Fits elapsed_at_least, which takes a start time of 0 as "not started" and so never reports the
// time as over.
QR_NETPLAY_BACKEND uint32_t netplay_boot_mismatch_since_ms() {
  return 0;
}
QR_NETPLAY_BACKEND int netplay_load_failed() {
  return 0;
}
QR_NETPLAY_BACKEND int netplay_wants_local_input() {
  return 0;
}
QR_NETPLAY_BACKEND void netplay_poll() {}
QR_NETPLAY_BACKEND void netplay_admit_send_ready() {}
QR_NETPLAY_BACKEND void netplay_admit_step() {}
QR_NETPLAY_BACKEND void netplay_wait_slice() {}
QR_NETPLAY_BACKEND void netplay_set_waiting(int32_t) {}
QR_NETPLAY_BACKEND void netplay_capture_mark() {}
QR_NETPLAY_BACKEND void netplay_submit_local_input(const PadInputRecord*) {}
QR_NETPLAY_BACKEND void netplay_input_desync_info(uint32_t* tick, uint32_t* local, uint32_t* remote) {
  if (tick) *tick = 0;
  if (local) *local = 0;
  if (remote) *remote = 0;
}

// Per frame and safe point.
QR_NETPLAY_BACKEND int netplay_frames_pending() {
  return 0;
}
QR_NETPLAY_BACKEND void netplay_run_pending_frames() {}
QR_NETPLAY_BACKEND void netplay_safe_point(CpuContext*, uint32_t) {}
// Clears the resume address as well as answering 0, so no stale address is left in the caller's
// variable.
QR_NETPLAY_BACKEND int netplay_resim_resume_pc(CpuContext*, uint32_t* out_pc) {
  if (out_pc) *out_pc = 0;
  return 0;
}
QR_NETPLAY_BACKEND int rollback_catching_up() {
  return 0;
}
QR_NETPLAY_BACKEND int rollback_present_pending() {
  return 0;
}
QR_NETPLAY_BACKEND int rollback_catchup_due() {
  return 0;
}
QR_NETPLAY_BACKEND int rollback_catchup_blocked() {
  return 0;
}
QR_NETPLAY_BACKEND uint32_t rollback_catchup_target() {
  return 0;
}
QR_NETPLAY_BACKEND uint32_t rollback_frontier_remaining() {
  return 0;
}

// Save states.
QR_NETPLAY_BACKEND int netplay_savestate_save(int) {
  return 0;
}
QR_NETPLAY_BACKEND int netplay_savestate_load(int) {
  return 0;
}
