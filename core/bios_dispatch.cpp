#include "core/bios_dispatch.h"

#include "core/bios_hook.h"
#include "core/dispatch.h"
#include "core/dispatch_services.h"
#include "core/events.h"
#include "core/exec_links.h"
#include "core/pages.h"
#include "core/sched.h"
#include "core/hooks/bios_backend.h"

namespace {

constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
constexpr uint32_t kRamMirrorEnd = 0x800000u;
constexpr uint32_t kRomBase = 0x1FC00000u;
constexpr uint32_t kRomKeyMask = 0x1FF80000u;  // bits 19 to 28: the 512 KiB ROM
constexpr uint32_t kScratchPage = 0x1F800000u;

// Opcode patterns of the three RAM call trampolines.
constexpr uint32_t kLuiT0 = 0x3C080000u;
constexpr uint32_t kAddiuT0T0 = 0x25080000u;
constexpr uint32_t kAddiuT0Zero = 0x24080000u;
constexpr uint32_t kJrT0 = 0x01000008u;
constexpr uint32_t kT0 = 8;

inline bool in_range(uint32_t v, uint32_t lo, uint32_t size) {
  return v - lo < size;
}
inline bool in_scratchpad(uint32_t sp) {
  return (sp & 0xFFFFFC00u) == kScratchPage;
}
inline uint32_t sext16(uint32_t w) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w & 0xFFFFu)));
}

// The trampolines at 0xa0, 0xb0 and 0xc0 are run here instead of being
// interpreted, with their fetches and instruction cycles charged as if they
// ran. True when the words were one of the two trampoline forms.
bool run_trampoline(CpuContext* ctx, uint32_t pc, uint32_t phys) {
  const uint32_t w0 = ctx->read32(phys);
  const uint32_t w1 = ctx->read32(phys | 4);
  const uint32_t w2 = ctx->read32(phys | 8);
  const uint32_t w3 = ctx->read32(phys | 0xC);
  uint32_t target;
  if ((w0 & 0xFFFF0000u) == kLuiT0 && (w1 & 0xFFFF0000u) == kAddiuT0T0 && w2 == kJrT0 && w3 == 0) {
    target = (w0 << 16) + sext16(w1);
    fetch_hook(ctx, pc);
    gen_insn_bookkeeping(ctx, 0x100);
    fetch_hook(ctx, pc | 4);
    gen_insn_bookkeeping(ctx, 0x100);
    fetch_hook(ctx, pc | 8);
    gen_insn_bookkeeping(ctx, 0x101);
    fetch_hook(ctx, pc | 0xC);
    gen_insn_bookkeeping(ctx, 1);
  } else if ((w0 & 0xFFFF0000u) == kAddiuT0Zero && w1 == kJrT0 && w2 == 0 && w3 == 0) {
    target = sext16(w0);
    fetch_hook(ctx, pc);
    gen_insn_bookkeeping(ctx, 0x101);
    fetch_hook(ctx, pc | 4);
    gen_insn_bookkeeping(ctx, 0x101);
    fetch_hook(ctx, pc | 8);
    gen_insn_bookkeeping(ctx, 1);
  } else {
    return false;
  }
  ctx->gpr[kT0] = target;
  ctx->pc = target;
  return true;
}

const BiosDispatchRow* search_rows(const BiosDispatchTable* t, uint32_t key) {
  int64_t lo = 0, hi = static_cast<int64_t>(t->row_count) - 1;
  while (lo <= hi) {
    const int64_t mid = (lo + hi) / 2;
    const uint32_t k = t->rows[mid].key;
    if (k == key) return &t->rows[mid];
    if (k > key)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return nullptr;
}

// Keys that no row can hold: those below the first row, those above the last,
// and the widest stretch between two rows, found once per table. For the
// stock image that stretch runs from the last kernel row to the first ROM
// row, so every key of the game's code and data (RAM outside the kernel and
// the shell copy) is turned away without a search. The tables are constant
// data.
struct RowBounds {
  const BiosDispatchTable* table = nullptr;
  uint32_t first = 1, last = 0;  // no row at all: every key is outside
  uint32_t gap_after = 0;        // keys above this ...
  uint32_t gap_span = 0;         // ... and below gap_after + gap_span + 1 hold no row
};
RowBounds s_row_bounds;

void row_bounds_find(const BiosDispatchTable* t) {
  RowBounds b;
  b.table = t;
  const uint32_t n = t->row_count;
  if (n > 0) {
    b.first = t->rows[0].key;
    b.last = t->rows[n - 1].key;
    for (uint32_t i = 1; i < n; ++i) {
      const uint32_t lo = t->rows[i - 1].key, hi = t->rows[i].key;
      if (hi > lo && hi - lo - 1 > b.gap_span) {
        b.gap_after = lo;
        b.gap_span = hi - lo - 1;
      }
    }
  }
  s_row_bounds = b;
}

}  // namespace

namespace {
// The bounds test inline, the search out of line: the loop below asks about
// every PC it does not hand on earlier, most of them outside the table.
inline const BiosDispatchRow* find_row(const BiosDispatchTable* t, uint32_t key) {
  if (__builtin_expect(s_row_bounds.table != t, 0)) row_bounds_find(t);
  const RowBounds& b = s_row_bounds;
  if (key < b.first || key > b.last || key - b.gap_after - 1 < b.gap_span) return nullptr;
  return search_rows(t, key);
}
}  // namespace

const BiosDispatchRow* bios_dispatch_find_row(const BiosDispatchTable* t, uint32_t key) {
  return find_row(t, key);
}

namespace {

// The call hook as the loop offers it a call: bios_call_hook itself is not
// called for a PC it would decline without an effect.
inline bool call_hook_takes(CpuContext* ctx, uint32_t phys) {
  const BiosCallHook hook = g_bios_call_hook;
  if (!hook) return false;
  if (hook == bios_call_hook && !bios_call_hook_may_take(phys, g_active_bios_image.shell_entry_phys)) return false;
  return hook(ctx, phys) != 0;
}

// Only the outermost dispatcher closes with a safe point at the stop PC.
void return_with_safepoint(CpuContext* ctx, int32_t d0, uint32_t stop) {
  --g_dispatch_depth;
  if (d0 == 0) {
    safepoint(ctx, stop);
    if (ctx->pc == stop) ctx->pc = 0;
  }
}

}  // namespace

uint32_t bios_dispatch_key(const BiosDispatchTable* t, uint32_t pc) {
  const uint32_t phys = pc & kPhysMask;
  uint32_t k = phys < kRamMirrorEnd ? (phys & g_ram_mask) : phys;
  if (in_range(k, t->kernel_rom_key, t->kernel_size)) k = k - t->kernel_rom_key + t->kernel_ram;
  if (in_range(k, t->shell_phys, t->shell_size)) k = k - t->shell_phys + t->shell_rom_key;
  return k;
}

uint32_t bios_dispatch_home(const BiosDispatchTable* t, uint32_t key) {
  if (in_range(key, t->kernel_ram, t->kernel_size)) return key;
  if (in_range(key, t->shell_rom_key, t->shell_size)) return (key - t->shell_rom_key + t->shell_phys) | 0x80000000u;
  if ((key & kRomKeyMask) == kRomBase) return key | 0xA0000000u;
  return 0;
}

void bios_dispatch_table(const BiosDispatchTable* t, CpuContext* ctx, uint32_t pc, uint32_t stop) {
  const int32_t d0 = g_dispatch_depth++;
  const uint32_t sp0 = ctx->gpr[29];
  const bool sp0_scratch = in_scratchpad(sp0);
  for (;;) {
    const uint32_t phys = pc & kPhysMask;
    fntrace_hook(ctx, pc);
    ctx->pc = 0;
    bool handled = false;

    // A mod or the BIOS call hook may take the call over; it then returns to ra.
    if (g_mod_ram_patch_count != 0 && mod_call_entry_hooks(ctx, pc)) {
      handled = true;
    } else if (call_hook_takes(ctx, phys)) {
      ctx->pc = ctx->gpr[31];
      handled = true;
    } else if ((pc & 0x1FFFFFEFu) == 0xA0u || phys == 0xC0u) {
      handled = run_trampoline(ctx, pc, phys);
    }

    // The game's text runs as game code wherever it lies; the shell's RAM
    // window holds the game once the game was entered.
    const bool entered = g_game_entered != 0;
    const bool in_shell = in_range(phys, t->shell_phys, t->shell_size);
    const bool game_text = in_shell && dispatch_game_code(pc) && text_native_allowed(phys);
    if (!handled) {
      if ((entered && in_shell) || game_text) {
        handled = dispatch_call(ctx, pc, stop) != 0;
      } else if (dispatch_game_code(pc) && ram_interp_forced(phys)) {
        handled = dispatch_call(ctx, pc, stop) != 0;
      }
    }

    if (!handled) {
      const uint32_t key = bios_dispatch_key(t, pc);
      const BiosDispatchRow* row = find_row(t, key);
      if (row && in_range(key, t->kernel_ram, t->kernel_size) && kernel_bless_window(key) == 0) row = nullptr;
      if (row) {
        g_current_func = key;
        bios_dispatch_hit_hook(key);
        const uint32_t home = bios_dispatch_home(t, key);
        if (home != 0 && (home ^ pc) >= 0x20000000u)
          segment_miss_append(pc, home, ctx->gpr[31], ctx->gpr[29], static_cast<uint32_t>(g_frame_counter), 1);
        row->code(ctx);
        ++g_dispatch_static_hits;
      } else if (!dispatch_call(ctx, pc, stop)) {
        dispatch_miss(ctx, pc, key);
      }
    }

    dispatch_exit_check(ctx);

    const uint32_t next = ctx->pc;
    const uint32_t sp = ctx->gpr[29];
    if (g_exec_resume_flag) {
      if (stop != 0 && next == stop && sp == sp0) {
        g_exec_resume_flag = 0;
        ++g_bail_resolved;
        break;
      }
      if (d0 != 0) {
        // The bail-out travels on to the dispatcher outside.
        --g_dispatch_depth;
        return;
      }
      g_exec_resume_flag = 0;
      ++g_bail_flattened;
      if (next == 0 && stop == 0) {
        // An escape that resumes at PC 0 is a program that ended (its exit
        // call, or its return to the kernel's "program returned" routine,
        // from however deep a call). There is no code at 0 to resume: the
        // run ends as if the outermost flow had left PC 0 itself.
        --g_dispatch_depth;
        safepoint_service(ctx);
        return;
      }
      pc = next;
      continue;
    }
    if (next == 0) {
      if (stop == 0) {
        --g_dispatch_depth;
        if (d0 == 0) safepoint_service(ctx);
        return;
      }
      if (sp == sp0 && ctx->gpr[31] == stop) {
        return_with_safepoint(ctx, d0, stop);
        return;
      }
      // Left before returning to the stop PC: execution resumes at ra in the
      // outermost dispatcher.
      ++g_bail_first;
      g_exec_resume_flag = 1;
      ctx->pc = ctx->gpr[31];
      if (d0 != 0) {
        --g_dispatch_depth;
        return;
      }
      g_exec_resume_flag = 0;
      ++g_bail_flattened;
      pc = ctx->gpr[31];
      continue;
    }
    if (next != stop) {
      pc = next;
      continue;
    }
    if (sp == sp0) break;
    // A return that switched between the scratchpad stack and a RAM stack
    // still ends the call; any other arrival at stop came from a nested call.
    if (ctx->gpr[31] == stop && sp0_scratch != in_scratchpad(sp)) break;
    pc = stop;
  }
  ctx->pc = 0;
  return_with_safepoint(ctx, d0, stop);
}
