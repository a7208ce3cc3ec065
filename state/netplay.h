#pragma once
// Netplay front: the netplay library is absent from this build.
#include <cstdint>
#include "core/hooks/netplay_session.h"


// The session settings that start-up fills from defaults, the environment and
// the command line, in that order.
struct NetplayConfig {
  int32_t enabled;
  int32_t slot;
  int32_t input_player;
  int32_t delay;
  uint32_t session_id;
  char bind[64];
  char peer[64];
};

struct CpuContext;
// Backend hooks just before the guest starts.
void netplay_pre_boot();
void netplay_rollback_configure(CpuContext* ctx);

// The BIOS of the run is chosen and about to load.
void netplay_bios_ready();

void netplay_config_defaults(NetplayConfig* cfg);
void netplay_config_from_env(NetplayConfig* cfg);

// Session queries of the host frame; all "off" while no session runs.
int netplay_presents();  // netplay presents the frames itself
int netplay_tip_hold();
// A state barrier of the session is waiting to be taken.
int netplay_state_barrier_pending();
int netplay_frames_pending();
void netplay_wait_slice();
void netplay_run_pending_frames();
int netplay_admitted();
void netplay_shutdown();
void netplay_lobby_shutdown();
int netplay_lobby_disconnect();
