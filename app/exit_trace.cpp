/*
 * Builds a JSON picture of the CPU at exit in one string, with registers first, then the latest
 * function-trace entries, then the words around the stack pointer, and publishes it in a single
 * call.
 */
#include "app/exit_trace.h"

#include <fmt/format.h>

#include <string>

#include "devices/disc_read_report.h"
#include "core/safe_fmt.h"

void exit_trace_write(const char* path, CpuContext& ctx, uint64_t seq, FnTraceRead read) {
  const uint32_t sp = ctx.gpr[29];
  std::string text = fmt::format(
      "{{\n  \"final_pc\": \"0x{:08X}\",\n  \"final_ra\": \"0x{:08X}\",\n  \"final_sp\": \"0x{:08X}\",\n"
      "  \"fntrace_seq\": {},\n  \"disc_read_failures\": {},\n  \"tail\": [\n",
      ctx.pc, ctx.gpr[31], sp, seq, disc_read_failure_count());
  // The tail holds at most 128 entries, ending just before seq: 200 gives 72 to 199. Without a
  // reader it stays empty.
  const uint64_t n = read ? (seq < 128 ? seq : 128) : 0;
  for (uint64_t s = seq - n; s < seq; ++s) {
    const FnTraceEntry e = read(s);
    text += fmt::format(
        "    {{\"seq\":{},\"frame\":{},\"target\":\"0x{:08X}\",\"ra\":\"0x{:08X}\",\"sp\":\"0x{:08X}\","
        "\"a0\":\"0x{:08X}\",\"a1\":\"0x{:08X}\"}}{}\n",
        s, e.frame, e.target, e.ra, e.sp, e.a0, e.a1, s + 1 < seq ? "," : "");
  }
  text += "  ],\n  \"stack\": [\n";
  // Aligned down to a word, then 16 words lower; the 40 words cover 16 below the pointer and 24
  // from it upwards.
  const uint32_t base = (sp & ~3u) - 64;
  for (uint32_t i = 0; i < 40; ++i) {
    const uint32_t addr = base + i * 4;
    text += fmt::format("    {{\"addr\":\"0x{:08X}\",\"val\":\"0x{:08X}\"}}{}\n", addr, ctx.read32(addr),
                        i + 1 < 40 ? "," : "");
  }
  text += "  ]\n}\n";
  // The working folder may hold a link planted under the file's name: the
  // trace goes through an exclusive temporary and a rename, never through it.
  safe_publish(path, text.data(), text.size());
}
