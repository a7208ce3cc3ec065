#pragma once
// The CPU-bound guest loop (guest/core_exec/core_bench) that the interpreter and
// the generated-code benchmarks both run, loaded once from the built PS-X EXE.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/psxexe.h"
#include "core/bios_hook.h"
#include "core/bus.h"
#include "core/cycles.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "core/hooks/bios_backend.h"
#include "core/pages.h"
#include "include/psx_runtime.h"

namespace bench_program {

constexpr double kConsoleHz = 33868800.0;
constexpr uint32_t kBreakWord = (0x2D2u << 16) | 0x0D;  // break 0x2d2, where the loop ends

struct Program {
  std::vector<uint8_t> payload;
  uint32_t load = 0, entry = 0, sp = 0, break_pc = 0;
};

// A guest program from the built PS-X EXEs: payload, addresses and the PC of
// its final break. Ends the benchmark when the file cannot be loaded.
inline Program load_program(const char* exe) {
  Program r;
  std::string msg;
  const PsxExeImage img = psxexe_load_file(std::string(QR_GUEST_DIR) + "/" + exe, msg);
  if (!img.valid) {
    std::fprintf(stderr, "%s: %s\n", exe, msg.c_str());
    std::exit(1);
  }
  r.payload = img.payload;
  r.load = psxexe_header_word(img.header, kPsxExeLoadAddressOffset);
  r.entry = psxexe_header_word(img.header, kPsxExeEntryOffset);
  r.sp = psxexe_header_word(img.header, kPsxExeStackOffset);
  for (size_t off = 0; off + 4 <= r.payload.size(); off += 4) {
    uint32_t w;
    std::memcpy(&w, r.payload.data() + off, 4);
    if (w == kBreakWord && !r.break_pc) r.break_pc = r.load + static_cast<uint32_t>(off);
  }
  return r;
}

inline const Program& program() {
  static const Program p = load_program("core_bench.exe");
  return p;
}

// RAM holding only `p`, a context as start-up builds it (bus functions,
// stack pointer), and the clock, safe point, icache and page tracking reset.
inline CpuContext fresh_machine_for(const Program& p) {
  std::memset(g_ram_base, 0, 0x200000);
  std::memcpy(g_ram_base + (p.load & 0x1FFFFF), p.payload.data(), p.payload.size());
  CpuContext ctx{};
  ctx.pending_load_reg = CPU_NO_REG;
  ctx.read32 = bus_read32;
  ctx.write32 = bus_write32;
  ctx.read16 = bus_read16;
  ctx.write16 = bus_write16;
  ctx.read8 = bus_read8;
  ctx.write8 = bus_write8;
  ctx.gpr[29] = p.sp ? p.sp : 0x801FFF00u;
  timing_reset();
  safepoint_reset();
  icache_reset();
  ram_tracking_reset();
  return ctx;
}

// The call-heavy programs' machine: `p` fresh in RAM, the BIOS call hooks
// reset with the B0 event calls served by the hook's own event table code,
// and the program's text base as the image's low end.
inline CpuContext fresh_call_machine_for(const Program& p) {
  CpuContext ctx = fresh_machine_for(p);
  ctx.last_load_reg = CPU_NO_REG;
  bios_call_hook_reset();
  g_active_bios_image.deliver_event_ret = 0x1000u;
  bios_call_hooks_config(1, 0);
  g_text_image_lo = p.load & 0x1FFFFFu;
  return ctx;
}

inline CpuContext fresh_machine() {
  CpuContext ctx = fresh_machine_for(program());
  // Code loaded at run time: every page above the kernel area is interpreted.
  g_overlay_region_floor = 0x10000;
  return ctx;
}

// The calling thread's CPU time in seconds: the benchmarks' ratios hold
// while other processes load the machine.
inline double cpu_now() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace bench_program
