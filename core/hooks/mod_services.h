// Mod runtime services the execution core calls.
#pragma once

#include <cstdint>

#include "include/psx_runtime.h"

struct ModHookContext {
  int32_t depth;
  void* binding;
  CpuContext* ctx;
  int32_t handled;
};

void mod_hook_context_save(ModHookContext* out);
void mod_hook_context_restore(const ModHookContext* in);
int mod_hook_running();
int32_t mod_inactive();

// Dispatch hooks at reserved guest addresses, for the BIOS dispatcher: 1 when a
// hook answered the call (the context's pc then holds ra). The count is read
// first, so that no call is made while the table is empty.
extern uint32_t g_mod_ram_patch_count;
int mod_call_entry_hooks(CpuContext* ctx, uint32_t pc);

// The mod plan's guest-memory writes whose trigger is the function entry at pc.
void modplan_apply_ram(uint32_t pc);
// Puts the plan's RAM writes back after a save-state load restored guest RAM,
// where the restored bytes still hold the expected or the plan's own values.
void modplan_reapply_ram();
