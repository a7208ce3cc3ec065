#pragma once
// Netplay admission at start-up: the disc proof, the values every peer must
// share, the start of the service and its failure report, and the wait for
// the peer just before the guest starts.
#include <cstdint>
#include <string>

#include "state/netplay.h"

struct StartupRun;
struct HostPadSlot;

extern std::string g_netplay_toc_fingerprint;
extern uint8_t g_netplay_toc_verified;
// The user text of the reason of the last netplay exit, or null.
extern const char* g_exit_reason_text;

// With netplay enabled: 1 (after its line) when the title's profile needs the
// OpenGL texture banks that this run lacks, else 0.
int netplay_texture_bank_check(const NetplayConfig& cfg);
// The whole admission of an enabled session; 0 admitted, 1 refused (its line
// printed). Nothing happens when netplay is off.
int netplay_admission(const StartupRun& run, NetplayConfig* cfg);
// The session values of steps that need no disc: the input player from the
// two pad sources, two slots, and the mod plan with the guest cycle scale.
void netplay_session_values(NetplayConfig* cfg, const HostPadSlot* pads, int32_t content_negotiation,
                            const char* plan_id, const NetplayModPlan* session_plan, uint32_t cycle_scale);
// Folds a guest cycle scale other than 1 into the 64-digit mod plan. A
// character that is no hexadecimal digit counts as 0.
void netplay_fold_cycle_scale(char (&mod_plan)[65], uint32_t factor);
void netplay_start_failure_report(int32_t code, const NetplayConfig& cfg);
// Step 12 of the guest entry, for a running session: waits for the peer and
// arms lockstep. True when the run was stopped while waiting (the caller
// returns 0 after the early teardown done here).
bool netplay_lockstep_wait();
