// The BIOS backends the execution core runs guest code through: the registry
// of modules and the active backend's entries. The overlay subsystem keeps them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/psx_runtime.h"

// ---- BIOS backend registry ------------------------------------------------------
//
// A backend is a BIOS module (include/psx_runtime.h): the modules linked into
// the program (bios_modules) come first, in their order, then modules loaded
// at run time; at most 8 in all. Every registry function registers the linked
// modules on its first use.

enum { BIOSMOD_MAX_BACKENDS = 8 };

// The active backend's image descriptor and entries, copied by biosmod_activate.
extern BiosImageDescriptor g_active_bios_image;
struct BiosBackendEntries {
  void (*enter_exception)(CpuContext* ctx, uint32_t pc);
  void (*call)(CpuContext* ctx, uint32_t pc, uint32_t return_pc);
};
extern BiosBackendEntries g_active_bios_entries;

// Registers the linked modules once (later calls do nothing).
void biosmod_registry_init();
// Appends a module loaded at run time; false when null or the registry is full.
bool biosmod_register(const BiosModule* module);
int biosmod_backend_count();
// Null when index is out of range.
const BiosModule* biosmod_backend_at(int index);
// The first backend whose descriptor has the bundled flag, or null.
const BiosModule* biosmod_find_bundled();
// True when a backend without the bundled flag is registered (a compiled
// backend for a user's BIOS model).
bool biosmod_has_builtin();
// Makes the backend the active one: its descriptor, entries, block spans and
// kernel-patch ranges; the BIOS call hook starts unconfigured. False for a null
// backend or one without descriptor.
bool biosmod_activate(const BiosModule* backend);
// Empties the registry and the active backend; the next use registers the
// linked modules again (tests).
void biosmod_registry_reset();

// Runs guest code from pc (an exception vector, a thread's resume PC or the
// reset PC) through the active backend until it returns to the host; nothing
// when no backend is active.
void biosmod_enter_exception(CpuContext* ctx, uint32_t pc);
// Calls guest code at target through the active backend until it returns to
// return_pc; ctx->pc then holds where execution continues (0 for a normal
// return). Nothing when no backend has a call entry.
void biosmod_call(CpuContext* ctx, uint32_t target, uint32_t return_pc);
