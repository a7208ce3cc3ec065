#pragma once
// Services of neighbouring subsystems that the dispatcher, the interpreter,
// the scheduler and the RAM tracking call, declared here for the core; each is
// defined by the subsystem it belongs to.
#include <cstdint>

#include "core/hooks/device_services.h"
#include "core/hooks/diagnostics.h"
#include "include/psx_runtime.h"
#include "core/hooks/mod_services.h"
#include "core/hooks/bios_backend.h"
#include "core/hooks/overlay_runtime.h"
#include "core/hooks/safepoint_services.h"

// Recompiled game code: dispatch tables and lookups.
int game_code_range_test(uint32_t address);
int game_compiled_unchanged(uint32_t pc);
int game_compiled_entry(uint32_t pc);
int game_dispatch(CpuContext* ctx, uint32_t pc);

// Native overlays.
int overlay_dispatch(CpuContext* ctx, uint32_t pc);
int overlay_native_call(CpuContext* ctx, uint32_t target);
int overlay_page_has_native(uint32_t phys);
int overlay_fp_log_enabled();
struct OverlayRegsSnapshot {
  uint32_t gpr[32];
  uint32_t hi, lo;
};
void overlay_regs_snapshot(OverlayRegsSnapshot* out, CpuContext* ctx);
void overlay_fp_record(uint32_t pc, const OverlayRegsSnapshot* before, CpuContext* ctx, int native);
uint32_t overlay_occupancy_query(uint32_t phys, uint8_t* ok);
void overlay_validation_gen_bump();
void overlay_blacklist_selfmod(uint32_t phys, uint32_t width);
void overlay_candidates_recheck();
void overlay_shadow_finish();

// Mod runtime.
extern int32_t g_mod_dispatch_hooks_registered;
// The execution gate's bit for it: set while mod hooks watch function entries,
// so that compiled dispatches leave the quiet path (which does not ask them).
enum : uint32_t { EXEC_GATE_MOD_ENTRY_HOOKS = 1u << 21 };
int mod_dispatch_hook(CpuContext* ctx, uint32_t pc);
extern int32_t g_mod_site_hook_count;
void mod_site_hook(CpuContext* ctx, uint32_t pc, uint32_t word);

// Diagnostics.
void crash_write_report(const char* reason, uint32_t flags);
void unknown_dispatch_record(uint32_t target, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1);
void pc_pair_counter_add(uint32_t pc, uint32_t sp, uint32_t target, uint32_t ra);
int parity_trace_enabled();
void parity_trace_record(int kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target,
                         uint32_t (*read32)(CpuContext*, uint32_t), CpuContext* ctx);
void thread_trace_record(int kind, CpuContext* ctx, uint32_t from_tcb, uint32_t to_tcb, uint32_t value);
uint64_t recent_fn_total();
uint32_t recent_fn_at(uint64_t i);

// Save states.
void savestate_boot_capture(CpuContext* ctx);
int netplay_resim_resume_pc(CpuContext* ctx, uint32_t* out_pc);

// GTE and precision hooks.
void gte_command(CpuContext* ctx, uint32_t command);
void gte_write_data(CpuContext* ctx, uint8_t reg, uint32_t value);
void gte_write_control(CpuContext* ctx, uint8_t reg, uint32_t value);
uint32_t gte_read_data(CpuContext* ctx, uint8_t reg);
uint32_t gte_read_control(CpuContext* ctx, uint8_t reg);
void gte_sxy_store_record(uint32_t address, uint8_t reg);
void pgxp_alu_hook(CpuContext* ctx, uint32_t word, uint32_t result, uint32_t a, uint32_t b);
void pgxp_load_hook(CpuContext* ctx, uint32_t word, uint32_t address, uint32_t value);
void pgxp_store_hook(CpuContext* ctx, uint32_t word, uint32_t address, uint32_t value);
void pgxp_cop2_hook(CpuContext* ctx, uint32_t word, uint32_t value, uint32_t address);
void pgxp_muldiv_hook(CpuContext* ctx, uint32_t word, uint32_t hi, uint32_t lo, uint32_t rs, uint32_t rt);
