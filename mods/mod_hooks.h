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
