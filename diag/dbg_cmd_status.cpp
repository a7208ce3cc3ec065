// Debug commands over the netplay front's status.

#include "core/hooks/netplay_session.h"
#include "diag/dbg_rows.h"
#include "diag/dbg_server.h"
#include "state/netplay.h"

using nlohmann::ordered_json;

// Collects the session's state from the netplay getters and sends it as one JSON reply, ignoring
// the request text. Buffers and counters start zeroed, then the architecture, stall and desync
// getters fill them through out parameters before the reply is built. The active, host and
// rollback flags go out as 0 or 1, both hashes as hex text.
void dbg_cmd_netplay_status(int id, const char*) {
  char architecture[64] = {}, stall[64] = {};
  int32_t max_players = 0, lead = 0;
  uint32_t stall_tick = 0, desync_tick = 0, local = 0, remote = 0;
  const int32_t players = netplay_get_architecture(architecture, sizeof architecture, &max_players);
  netplay_get_stall(stall, sizeof stall, &stall_tick, &lead);
  netplay_input_desync_info(&desync_tick, &local, &remote);
  ordered_json j = dbg_ok(id);
  j["active"] = netplay_active() ? 1 : 0;
  j["host"] = netplay_is_host() ? 1 : 0;
  j["rollback"] = netplay_rollback_enabled() ? 1 : 0;
  j["architecture"] = architecture;
  j["max_players"] = max_players;
  j["players"] = players;
  j["tick"] = netplay_sim_tick();
  j["resolved_through"] = netplay_resolved_through();
  j["stall"] = stall;
  j["remote_lead"] = lead;
  j["desync"] = netplay_input_desync();
  j["desync_tick"] = desync_tick;
  j["local_hash"] = dbg_hex32(local);
  j["remote_hash"] = dbg_hex32(remote);
  dbg_reply_json(j);
}
