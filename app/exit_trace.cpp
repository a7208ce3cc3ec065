#include "app/exit_trace.h"

#include <cstdio>

#include "devices/disc_read_report.h"

void exit_trace_write(const char* path, CpuContext& ctx, uint64_t seq, FnTraceRead read) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return;
  const uint32_t sp = ctx.gpr[29];
  std::fprintf(f,
               "{\n  \"final_pc\": \"0x%08X\",\n  \"final_ra\": \"0x%08X\",\n  \"final_sp\": \"0x%08X\",\n"
               "  \"fntrace_seq\": %llu,\n  \"disc_read_failures\": %llu,\n  \"tail\": [\n",
               ctx.pc, ctx.gpr[31], sp, static_cast<unsigned long long>(seq),
               static_cast<unsigned long long>(disc_read_failure_count()));
  const uint64_t n = read ? (seq < 128 ? seq : 128) : 0;
  for (uint64_t s = seq - n; s < seq; ++s) {
    const FnTraceEntry e = read(s);
    std::fprintf(f,
                 "    {\"seq\":%llu,\"frame\":%u,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
                 "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\"}%s\n",
                 static_cast<unsigned long long>(s), e.frame, e.target, e.ra, e.sp, e.a0, e.a1, s + 1 < seq ? "," : "");
  }
  std::fprintf(f, "  ],\n  \"stack\": [\n");
  const uint32_t base = (sp & ~3u) - 64;
  for (uint32_t i = 0; i < 40; ++i) {
    const uint32_t addr = base + i * 4;
    std::fprintf(f, "    {\"addr\":\"0x%08X\",\"val\":\"0x%08X\"}%s\n", addr, ctx.read32(addr), i + 1 < 40 ? "," : "");
  }
  std::fprintf(f, "  ]\n}\n");
  std::fclose(f);
}
