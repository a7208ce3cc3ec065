// The last-run report and the handlers that write it from signal context.
// Everything in this file runs inside signal handlers, so it keeps to static
// storage, the bounded formatter of safe_fmt and open/write/rename; a test
// lists this object's undefined symbols to keep it that way.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>  // rename only
#include <cstring>

#include "core/boundary_probes.h"
#include "core/bus.h"
#include "core/dispatch.h"
#include "diag/crash.h"
#include "diag/dbg_hooks.h"
#include "core/hooks/diagnostics.h"
#include "diag/freeze.h"
#include "diag/recorders.h"
#include "core/safe_fmt.h"
#include "gl/stereo_counts.h"
#include "include/psx_runtime.h"
#include "core/hooks/netplay_session.h"
#include "overlay/autocompile_degraded.h"
#include "overlay/load_freeze.h"
#include "overlay/overlay.h"
#include "platform/child_process.h"
#include "platform/native_maps.h"

namespace {

// Entries of interpreted runs the report lists.
constexpr uint32_t kInterpretedEntriesShown = 64;

constexpr const char* kReportPath = "psx_last_run_report.json";

// The handlers and the exit path share these, possibly across threads, so they are atomics. The
// two text pointers are stored without copying the text, which therefore has to outlive them.
std::atomic<const char*> g_exit_origin{"unknown"};
std::atomic<const char*> g_fatal_reason{nullptr};
// 0 is free and 1 is held by the report being composed. Nobody waits for it: a second report gives
// up at once, because waiting inside a signal handler could block for good.
std::atomic<int> g_report_guard{0};
std::atomic<int> g_stop_signal{0};
// When the pending stop's signal came (CLOCK_MONOTONIC, ns), and how long a
// stop may stay pending before another signal ends the run at once.
std::atomic<int64_t> g_stop_signal_ns{0};
constexpr int64_t kStopGraceNs = 2000000000;
// Static because g_fatal_reason may keep pointing here after the abort handler has formatted its
// text.
char g_abort_reason[64];

// These buffers have one user at a time, the report that holds g_report_guard. g_member and
// g_module_text are reused for several members, so each text must be appended to g_report before
// the next one is built.
char g_report[REPORT_CAPACITY];
char g_member[1u << 20];
char g_reason_text[400];
char g_degraded_raw[AUTOCOMPILE_DEGRADED_MAX + 1];
char g_degraded_text[656];
char g_module_text[536];

// Appends the whole text or nothing. The last byte of g_report is reserved for the terminator, so
// the text can reach REPORT_CAPACITY - 1 bytes; on false the position and the text so far are
// unchanged.
bool put(size_t* pos, const char* text) {
  const size_t n = safe_strlen(text);
  if (*pos + n > REPORT_CAPACITY - 1) return false;
  std::memcpy(g_report + *pos, text, n);
  *pos += n;
  g_report[*pos] = '\0';
  return true;
}

// The access field has a meaning only for the access violation code. Other exceptions print "?",
// and any value except 0 and 1 reads as "execute".
const char* access_name(const NativeException* ex) {
  if (ex->code != 0xC0000005u) return "?";
  return ex->access == 0 ? "read" : ex->access == 1 ? "write" : "execute";
}

// Guest memory the report may read: the scratchpad and main RAM, nothing else.
const uint8_t* guest_bytes(uint32_t addr, uint32_t want, uint32_t* got) {
  *got = 0;
  // Dropping the top three bits folds the cached and uncached views onto one physical address:
  // 0x80165000 and 0xA0165000 both become 0x00165000.
  const uint32_t phys = addr & 0x1FFFFFFFu;
  // The length is cut at the end of the 1 KiB scratchpad instead of wrapping: 64 bytes asked for
  // at 0x1F8003F0 give 16.
  if (phys >= 0x1F800000u && phys < 0x1F800400u) {
    uint8_t* sp = bus_scratchpad_base();
    if (!sp) return nullptr;
    const uint32_t off = phys - 0x1F800000u;
    *got = want < 0x400u - off ? want : 0x400u - off;
    return sp + off;
  }
  // The first 8 MiB of physical space mirror main RAM through the mask. With a mask of 0x1FFFFF,
  // address 0x00200010 reads offset 0x10. As with the scratchpad, a request that runs over the end
  // is shortened, so callers must use *got and not the length they asked for.
  if (phys < 0x800000u && g_ram_base && g_ram_size) {
    const uint32_t off = phys & g_ram_mask;
    if (off >= g_ram_size) return nullptr;
    *got = want < g_ram_size - off ? want : g_ram_size - off;
    return g_ram_base + off;
  }
  return nullptr;
}

// Writes 2n + 1 bytes including the terminator and checks no bound; the caller must have made sure
// of the room. With n = 0 the source pointer is not read, so it may be null.
size_t hex_into(char* out, const uint8_t* p, uint32_t n) {
  static const char* const kDigits = "0123456789abcdef";
  for (uint32_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  out[2 * n] = '\0';
  return 2 * n;
}

// The word of a J/JAL eight bytes before the return address, when present.
uint32_t jump_target(uint32_t ra) {
  // Below 8 the subtraction would wrap around to the top of the address space.
  if (ra < 8) return 0;
  const uint32_t at = (ra & ~3u) - 8;
  uint32_t got = 0;
  const uint8_t* p = guest_bytes(at, 4, &got);
  if (!p || got < 4) return 0;
  uint32_t word;
  std::memcpy(&word, p, 4);
  const uint32_t op = word >> 26;
  if (op != 2 && op != 3) return 0;
  // A return address points past the jump and its delay slot, hence the eight bytes back. With ra
  // 0x80010008 and the word 0x0C008000 at 0x80010000, the opcode is 3 and the target is 0x80000000
  // | 0x20000 = 0x80020000. A call through a register has another opcode and yields 0, which
  // callers take as no target.
  return (at & 0xF0000000u) | ((word & 0x03FFFFFFu) << 2);
}

// Aligns v down to a word and steps back by `back`, unless that would go below zero. 0x80012348
// with 32 gives 0x80012328, while 0x10 with 32 stays 0x10.
uint32_t peek_base(uint32_t v, uint32_t back) {
  const uint32_t w = v & ~3u;
  return v >= back ? w - back : w;
}

void write_file(size_t len) {
  safe_publish(kReportPath, g_report, len);
}

// The stack holding addr, [*lo, *hi): its mapping, or the signal stack when
// addr lies on it (a static array, so the mapping around it is ordinary data,
// not frames). False when addr lies in no readable mapping.
bool stack_bounds(uint64_t addr, uint64_t* lo, uint64_t* hi) {
  const NativeRegion* r = native_maps_find(addr);
  if (!r || !r->readable) return false;
  *lo = r->start;
  *hi = r->end;
  // With a null first argument sigaltstack only reports the calling thread's current setting. The
  // bounds are narrowed and never widened, so the result stays inside the readable mapping found
  // above.
  stack_t ss{};
  if (sigaltstack(nullptr, &ss) == 0 && !(ss.ss_flags & SS_DISABLE)) {
    const uint64_t a = reinterpret_cast<uintptr_t>(ss.ss_sp), b = a + ss.ss_size;
    if (addr >= a && addr < b) {
      *lo = std::max(*lo, a);
      *hi = std::min(*hi, b);
    }
  }
  return true;
}

// Scans from `start` up to the end of its stack, which covers the frames of the callers because
// the stack grows downward. The object is opened and closed here, and crash_scan_return_addresses
// fills in the rest of its members.
void native_stack_member(size_t* pos, uint64_t start) {
  const NativeImage& img = native_self_image();
  crash_report_printf(pos, "  \"native_stack\": {\n    \"module_base\": \"0x%llX\",\n", (unsigned long long)img.base);
  crash_report_printf(pos, "    \"text_lo_rva\": \"0x%llX\",\n    \"text_hi_rva\": \"0x%llX\",\n",
                      (unsigned long long)img.text_lo_rva, (unsigned long long)img.text_hi_rva);
  // Slots are read as 64-bit words, so the start is rounded down to a multiple of 8.
  start &= ~7ull;
  uint64_t lo = 0, end = 0;
  // Without a usable image or stack the scan still runs over zero slots. It then writes the same
  // members with empty lists, so the shape of the JSON does not depend on the failure.
  if (!img.ok || !start || !stack_bounds(start, &lo, &end)) {
    crash_scan_return_addresses(pos, nullptr, 0, img.base, 0, 0);
  } else {
    const uint64_t* slots = reinterpret_cast<const uint64_t*>(start);
    const size_t count = (end - start) / 8;
    crash_scan_return_addresses(pos, slots, count, img.base, img.text_lo_rva, img.text_hi_rva);
  }
  put(pos, "  },\n");
}

// A word of the live stack, read raw: guard zones between frames are part of
// what a scan walks over, so AddressSanitizer does not check the read.
__attribute__((no_sanitize_address)) uint64_t stack_word(uint64_t at) {
  return *reinterpret_cast<const volatile uint64_t*>(at);
}

// Describes a native fault: its code, registers, module and the code addresses near the stack
// pointer. Lookups that fail leave zeros or "?" in the text, so a wild stack pointer or a jump
// into unmapped memory still gives a complete member.
void seh_member(size_t* pos, const NativeException* ex) {
  uint64_t stack_lo = 0, stack_hi = 0;
  stack_bounds(ex->rsp, &stack_lo, &stack_hi);
  const NativeRegion* mod = native_maps_find(ex->address);
  // Mappings without a path, and kernel names such as [stack] or [vdso], have no file to report an
  // offset in.
  const bool in_module = mod && mod->path[0] && mod->path[0] != '[';
  crash_report_printf(pos, "  \"seh\": {\n    \"code\": \"0x%08lX\",\n    \"address\": \"%p\",\n",
                      (unsigned long)ex->code, reinterpret_cast<void*>(ex->address));
  crash_report_printf(pos, "    \"access\": \"%s\",\n    \"fault_addr\": \"0x%p\",\n", access_name(ex),
                      reinterpret_cast<void*>(ex->code == 0xC0000005u ? ex->fault_addr : 0));
  crash_report_printf(pos, "    \"rip\": \"0x%llX\",\n    \"rsp\": \"0x%llX\",\n", (unsigned long long)ex->rip,
                      (unsigned long long)ex->rsp);
  crash_report_printf(pos, "    \"stack_base\": \"0x%llX\",\n    \"stack_limit\": \"0x%llX\",\n",
                      (unsigned long long)stack_hi, (unsigned long long)stack_lo);
  crash_report_printf(pos, "    \"thread_id\": %ld,\n", native_thread_id());
  crash_report_printf(pos,
                      "    \"registers\": {\"rax\":\"0x%llX\",\"rcx\":\"0x%llX\",\"rdx\":\"0x%llX\",\"r8\":\"0x%llX\","
                      "\"r9\":\"0x%llX\"},\n",
                      (unsigned long long)ex->rax, (unsigned long long)ex->rcx, (unsigned long long)ex->rdx,
                      (unsigned long long)ex->r8, (unsigned long long)ex->r9);
  const uint64_t base = in_module ? native_module_base(mod) : 0;
  if (in_module)
    safe_json_escape(g_module_text, 519, mod->path, 0x20, true, ' ');
  else
    safe_format(g_module_text, sizeof g_module_text, "?");
  crash_report_printf(
      pos, "    \"module\": \"%s\",\n    \"module_base\": \"%p\",\n    \"module_offset\": \"0x%llX\",\n", g_module_text,
      reinterpret_cast<void*>(base), (unsigned long long)(in_module ? ex->address - base : 0));
  put(pos, "    \"stack_scan\": [");
  // Slots upward from the faulting stack pointer that point into executable
  // file-backed code.
  int entries = 0;
  uint64_t at = ex->rsp & ~7ull;
  // Looks at no more than 512 slots, or 4 KiB, and lists up to 24 hits. These are candidates and
  // not a proven call chain: any stack word that happens to point into executable file code is
  // listed, stale ones included.
  for (int slot = 0; slot < 512 && entries < 24; ++slot, at += 8) {
    const NativeRegion* r = native_maps_find(at);
    // Each slot's mapping is looked up before the read, so a corrupt stack pointer ends the list
    // instead of faulting inside the handler.
    if (!r || !r->readable || at + 8 > r->end) break;
    const uint64_t v = stack_word(at);
    // Small integers are common on a stack; skipping them early saves a mapping lookup for each.
    if (v < 0x10000) continue;
    const NativeRegion* code = native_maps_find(v);
    if (!code || !code->executable || !code->path[0] || code->path[0] == '[') continue;
    safe_json_escape(g_module_text, 519, native_file_name(code->path), 0x20, true, ' ');
    crash_report_printf(pos, "%s\n      {\"module\": \"%s\", \"offset\": \"0x%llX\"}", entries ? "," : "",
                        g_module_text, (unsigned long long)(v - native_module_base(code)));
    ++entries;
  }
  put(pos, entries ? "\n    ]\n  },\n" : "\n    ]\n  },\n");
}

// Reports the guest registers, or null when no context has been published. Bit 0 of SR is printed
// as "iec" and bit 10 as "im2", so a reader can see whether interrupts were enabled without
// decoding the word.
void cpu_member(size_t* pos, const CpuContext* ctx) {
  if (!ctx) {
    put(pos, "  \"cpu\": null,\n");
    return;
  }
  const uint32_t sr = ctx->cop0[COP0_SR];
  crash_report_printf(pos,
                      "  \"cpu\": {\n    \"pc\": \"0x%08X\",\n    \"hi\": \"0x%08X\",\n    \"lo\": \"0x%08X\",\n"
                      "    \"sr\": \"0x%08X\",\n    \"cause\": \"0x%08X\",\n    \"epc\": \"0x%08X\",\n"
                      "    \"iec\": %u,\n    \"im2\": %u,\n",
                      ctx->pc, ctx->hi, ctx->lo, sr, ctx->cop0[COP0_CAUSE], ctx->cop0[COP0_EPC], sr & 1u,
                      (sr >> 10) & 1u);
  // The register array is built in g_member first and then added in one piece, so a nearly full
  // report does not end up with half a list.
  size_t m = 0;
  safe_append(g_member, sizeof g_member, &m, "    \"gpr\": [");
  for (int i = 0; i < 32; ++i) safe_append(g_member, sizeof g_member, &m, "%s\"0x%08X\"", i ? "," : "", ctx->gpr[i]);
  safe_append(g_member, sizeof g_member, &m, "]\n  },\n");
  put(pos, g_member);
}

// Dumps guest memory around the points that matter most after a crash: the return address, s0, the
// callee and a fixed overlay address. Without a context the register peeks fall back to address 0.
void peeks_member(size_t* pos, const CpuContext* ctx) {
  const uint32_t ra = ctx ? ctx->gpr[31] : 0;
  const uint32_t s0 = ctx ? ctx->gpr[16] : 0;
  if (!crash_report_printf(pos, "  \"ram_peeks\": {")) return;
  // Marks the place just after the opening brace. If the closing brace no longer fits, everything
  // since is dropped and the member becomes an empty object, which keeps the JSON balanced.
  const size_t mark = *pos;
  // Starting 32 bytes before ra with a length of 64 shows as much code ahead of the return point
  // as after it.
  crash_report_hex_peek(pos, "ra", ctx ? peek_base(ra, 32) : 0, 64, 0);
  crash_report_hex_peek(pos, "s0", ctx ? peek_base(s0, 16) : 0, 48, 1);
  const uint32_t target = ctx ? jump_target(ra) : 0;
  if (target)
    crash_report_hex_peek(pos, "jal_target", target, 64, 1);
  else
    crash_report_printf(pos, ",\"jal_target\":{\"addr\":\"0x00000000\",\"len\":0,\"hex\":\"\"}");
  crash_report_hex_peek(pos, "overlay_80165000", 0x80165000u, 64, 1);
  if (bus_scratchpad_base())
    crash_report_hex_peek(pos, "scratchpad", 0x1F800000u, 1024, 1);
  else
    crash_report_printf(pos, ",\"scratchpad\":{\"addr\":\"0x1F800000\",\"len\":0,\"hex\":\"\"}");
  if (!crash_report_printf(pos, "},\n")) {
    *pos = mark;
    g_report[*pos] = '\0';
    put(pos, "},\n");
  }
}

void tails(size_t* pos) {
  // Dispatch tail: the recent-function source.
  const uint64_t total = recent_fn_total();
  // The source is a ring of 65536 entries, read from the oldest wanted one to the newest. With a
  // total of 65600 the 256 entries run from index 65344 to 65535 and then from 0 to 63.
  uint64_t count = total < 256 ? total : 256;
  crash_report_printf(pos, "  \"dispatch_tail\": {\n    \"total\": %llu,\n    \"count\": %llu,\n    \"addrs\": [",
                      (unsigned long long)total, (unsigned long long)count);
  for (uint64_t i = 0; i < count; ++i)
    crash_report_printf(pos, "%s\"0x%08X\"", i ? "," : "", recent_fn_at((total - count + i) % 65536));
  put(pos, "]\n  },\n");

  // The same ring arithmetic as above, limited to the last 50 entries.
  const uint64_t ud_total = unknown_dispatch_total();
  count = ud_total < 50 ? ud_total : 50;
  crash_report_printf(pos,
                      "  \"unknown_dispatch_tail\": {\n    \"total\": %llu,\n    \"count\": %llu,\n    \"entries\": [",
                      (unsigned long long)ud_total, (unsigned long long)count);
  for (uint64_t i = 0; i < count; ++i) {
    UnknownDispatchEntry e{};
    unknown_dispatch_entry(&e, static_cast<uint32_t>((ud_total - count + i) % 65536));
    crash_report_printf(pos,
                        "%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
                        "\"a1\":\"0x%08X\",\"frame\":%u}",
                        i ? "," : "", (unsigned long long)e.seq, e.addr, e.phys, e.ra, e.a0, e.a1, e.frame);
  }
  put(pos, "]\n  },\n");
  // Arrays on the stack: the report may be written from a signal handler.
  uint32_t miss_pc[50], miss_home[50], miss_kind[50];
  uint64_t miss_count[50];
  const uint32_t miss_rows = segment_miss_summary(miss_pc, miss_home, miss_count, miss_kind, 50);
  crash_report_printf(pos, "  \"segment_misses\": {\n    \"total\": %llu,\n    \"unique\": %u,\n    \"top\": [",
                      (unsigned long long)segment_miss_total(), segment_miss_unique());
  for (uint32_t i = 0; i < miss_rows; ++i)
    crash_report_printf(pos, "%s{\"pc\":\"0x%08X\",\"home\":\"0x%08X\",\"count\":%llu,\"kind\":\"%s\"}", i ? "," : "",
                        miss_pc[i], miss_home[i], (unsigned long long)miss_count[i], segment_owner_name(miss_kind[i]));
  put(pos, "]\n  },\n");
  // The dispatcher keeps no changed-block record yet: it prints as an empty source.
  put(pos, "  \"dirty_block_tail\": {\n    \"total\": 0,\n    \"count\": 0,\n    \"entries\": [");
  put(pos, "]\n  },\n");
  // Where the guest's instructions ran: the interpreter (its runs, delay
  // slots and precise slices) against the generated game code's blocks; the
  // share is in millionths of their sum.
  const uint64_t interpreted = g_dirty_ram_insns, compiled = g_compiled_game_insns;
  // Adding half the divisor rounds to the nearest millionth: 2 interpreted and 1 compiled give
  // (2000000 + 1) / 3 = 666667. A sum of zero prints a share of 0 instead of dividing by it.
  const uint64_t all = interpreted + compiled;
  crash_report_printf(pos,
                      "  \"execution\": {\"interpreted_insns\": %llu, \"compiled_game_insns\": %llu, "
                      "\"interpreted_share_ppm\": %llu,\n    \"interpreted_entries\": [",
                      (unsigned long long)interpreted, (unsigned long long)compiled,
                      (unsigned long long)(all ? (interpreted * 1000000u + all / 2) / all : 0));
  // The entry PCs of interpreted runs inside the game's text, the most
  // instructions first: code the compiled module does not hold (or whose
  // words changed), and what a seeds file can name for the next build.
  InterpretedEntry top[kInterpretedEntriesShown];
  const uint32_t shown = interpreted_text_entries(top, kInterpretedEntriesShown);
  for (uint32_t i = 0; i < shown; ++i)
    crash_report_printf(pos, "%s\n      {\"pc\":\"0x%08X\",\"insns\":%llu,\"runs\":%llu}", i ? "," : "", top[i].pc,
                        (unsigned long long)top[i].insns, (unsigned long long)top[i].runs);
  // This also closes the report's root object, so tails() has to be the last member writer and
  // "execution" the last member. A new member belongs before it, with its own trailing comma.
  put(pos, shown ? "\n    ]}\n}\n" : "]}\n}\n");
}

// The native overlay runtime's status and counters: what ran natively and
// what the loader did. Plain reads of its counters, safe in a handler.
void overlay_loader_member(size_t* pos) {
  // Everything starts at zero, so a value the status call leaves unset is printed as 0. The null
  // arguments stand for details the report does not print.
  int32_t active = 0, registered = 0, regions_checked = 0, file_found = 0;
  uint32_t last_crc = 0;
  overlay_runtime_status(&active, &registered, &regions_checked, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                         &last_crc, &file_found);
  uint32_t loads = 0;
  int32_t invalidations = 0, revalidations = 0;
  uint64_t native = 0, fallback = 0, stale = 0;
  overlay_loader_stats(&loads, &invalidations, nullptr, &native, &fallback, &stale, nullptr, nullptr, nullptr,
                       &revalidations);
  // Either state is reason enough to print "loads_allowed" as 0: it is 1 only when no load freeze
  // is active and the session is not resimulating.
  const int32_t freeze = overlay_load_freeze_active() ? 1 : 0;
  const int resim = netplay_resimulating() ? 1 : 0;
  crash_report_printf(pos,
                      "  \"overlay_loader\": {\n    \"inprogress\": \"0x%08X\",\n    \"load_freeze\": %d,\n"
                      "    \"resimulating\": %d,\n    \"loads_allowed\": %d,\n    \"active\": %d,\n"
                      "    \"valid_count\": %d,\n    \"registered\": %d,\n    \"regions_checked\": %d,\n"
                      "    \"last_crc\": \"0x%08X\",\n    \"last_file_found\": %d,\n    \"loads\": %u,\n"
                      "    \"invalidations\": %d,\n    \"revalidations\": %d,\n    \"stale_blocked\": %llu,\n"
                      "    \"disp_native\": %llu,\n    \"disp_interp\": %llu\n  },\n",
                      overlay_native_in_progress(), freeze, resim, !freeze && !resim ? 1 : 0, active, registered,
                      registered, regions_checked, last_crc, file_found, loads, invalidations, revalidations,
                      (unsigned long long)stale, (unsigned long long)native, (unsigned long long)fallback);
}

// Builds the report from start to end in g_report and writes it twice: once with a stub in place
// of the native stack, then again in full. The caller must hold g_report_guard, as all the buffers
// are static. `scan_start` is used only when there is no exception record to supply a stack
// pointer.
void compose_and_write(const char* reason, const NativeException* ex, uint64_t scan_start) {
  // Taken before the mapping lookups in seh_member and stack_bounds, so both work from the
  // mappings of this report.
  native_maps_snapshot();
  size_t pos = 0;
  g_report[0] = '\0';
  timespec now{};
  char stamp[32] = "";
  // If the clock cannot be read the stamp stays an empty string, and the member is still written.
  if (clock_gettime(CLOCK_REALTIME, &now) == 0) safe_utc_text(now.tv_sec, stamp);
  // The autocompiler's copy for this path: no lock, no allocation.
  const char* degraded = autocompile_degraded_copy(g_degraded_raw, sizeof g_degraded_raw) ? g_degraded_raw : nullptr;
  safe_json_escape(g_degraded_text, 639, degraded, 0x21, false, ' ');
  safe_json_escape(g_reason_text, 383, reason, 0x20, true, ' ');
  const char* origin = g_exit_origin.load();
  static const char kDate[] = __DATE__;  // "Mmm dd yyyy", the day padded with a blank
  char date[16];
  // The day is rebuilt from its two characters so that the blank padding goes: "Jan  5 2030"
  // becomes "Jan 5 2030", with ' ' counted as 0 tens and '5' as 5.
  safe_format(date, sizeof date, "%.3s %d %s", kDate, (kDate[4] == ' ' ? 0 : (kDate[4] - '0') * 10) + kDate[5] - '0',
              kDate + 7);
  crash_report_printf(&pos, "{\n  \"reason\": \"%s\",\n  \"exit_origin\": \"%s\",\n",
                      g_reason_text[0] ? g_reason_text : "(unknown)", origin ? origin : "unknown");
  crash_report_printf(&pos, "  \"autocompile_degraded\": %d,\n  \"autocompile_degraded_reason\": \"%s\",\n",
                      degraded ? 1 : 0, g_degraded_text);
  crash_report_printf(&pos, "  \"build\": \"unknown (%s %s)\",\n  \"timestamp\": \"%s\",\n", date, __TIME__, stamp);
  crash_report_printf(&pos, "  \"frame\": %llu,\n  \"dispatch_depth\": %d,\n", (unsigned long long)g_frame_counter,
                      g_dispatch_depth);
  crash_report_printf(&pos, "  \"last_func_addr\": \"0x%08X\",\n  \"last_store_pc\": \"0x%08X\",\n", g_current_func,
                      g_last_store_pc);
  const InterpUnsupportedRecord& iu = g_interp_unsupported;
  // g_module_text is borrowed here for the reason. It must be printed before seh_member runs,
  // which fills the same buffer with module names.
  safe_json_escape(g_module_text, 383, iu.reason && iu.reason[0] ? iu.reason : "(none)", 0x20, true, ' ');
  crash_report_printf(
      &pos,
      "  \"interp_unsupported\": {\n    \"midblock_count\": %llu,\n    \"pc\": \"0x%08X\",\n"
      "    \"insn\": \"0x%08X\",\n    \"reason\": \"%s\",\n    \"block_entry\": \"0x%08X\",\n"
      "    \"entry_ra\": \"0x%08X\",\n    \"entry_sp\": \"0x%08X\",\n    \"insns_into_block\": %llu\n  },\n",
      (unsigned long long)iu.midblock, iu.last_pc, iu.last_insn, g_module_text, iu.entry, iu.entry_ra, iu.entry_sp,
      (unsigned long long)iu.entry_insns);
  // Only faults carry a native record; for stops, aborts and fatal messages the "seh" member is
  // left out altogether.
  if (ex) seh_member(&pos, ex);
  const CpuContext* ctx = g_dbg_cpu_context;
  cpu_member(&pos, ctx);
  peeks_member(&pos, ctx);
  overlay_loader_member(&pos);
  put(&pos, "  \"recursion_func\": \"0x00000000\",\n  \"recent_fn\": {\"total\":0,\"count\":0,\"addrs\":[]},\n");
  crash_report_printf(&pos, "  \"stereo\": {\"pairs\": %llu, \"presents\": %llu},\n",
                      (unsigned long long)stereo_pairs_total(), (unsigned long long)stereo_presents_total());
  // Both profiles are built in g_member, so each is copied into the report before the next call
  // overwrites it. A result of zero or less leaves the member out.
  if (stack_profile_json(g_member, 24 * 1024) > 0) crash_report_printf(&pos, "  \"stack_profile\": %s,\n", g_member);
  if (ce_profile_json(g_member, 48 * 1024) > 0) crash_report_printf(&pos, "  \"ce_profile\": %s,\n", g_member);
  // Provisional file: valid JSON before the scan that reads raw stack memory.
  {
    static const char kTail[] = "  \"native_stack\": null\n}\n";
    // If the scan below faults, this file is what remains. The stub's terminator is copied too but
    // not written to the file, hence the - 1.
    if (pos + sizeof kTail - 1 <= REPORT_CAPACITY - 1) {
      std::memcpy(g_report + pos, kTail, sizeof kTail);
      write_file(pos + sizeof kTail - 1);
      // Cuts the stub off again. `pos` was not moved, so the real member is written over the same
      // place.
      g_report[pos] = '\0';
    }
  }
  native_stack_member(&pos, ex ? ex->rsp : scan_start);
  tails(&pos);
  write_file(pos);
}

}  // namespace

void crash_set_exit_origin(const char* name) {
  if (name) g_exit_origin.store(name);
}
const char* crash_exit_origin() {
  return g_exit_origin.load();
}
const char* crash_fatal_reason() {
  return g_fatal_reason.load();
}
const char* crash_report_text() {
  return g_report;
}

// Formats straight into the space left in g_report. Callers that ignore the result lose just that
// piece; those that open an object need the result to keep the JSON balanced.
bool crash_report_printf(size_t* pos, const char* fmt, ...) {
  if (*pos + 1 >= REPORT_CAPACITY) return false;
  const size_t room = REPORT_CAPACITY - *pos;
  va_list ap;
  va_start(ap, fmt);
  const size_t n = safe_vformat(g_report + *pos, room, fmt, ap);
  va_end(ap);
  // A result that fills or exceeds the room means the text was cut. Restoring the terminator at
  // the old position hides the partial piece, and *pos has not moved yet.
  if (n >= room) {
    g_report[*pos] = '\0';
    return false;
  }
  *pos += n;
  return true;
}

// An address outside scratchpad and RAM still produces the member, with "len" 0 and an empty
// "hex". "len" is the number of bytes really read, which may be below the length asked for.
void crash_report_hex_peek(size_t* pos, const char* name, uint32_t addr, uint32_t len, int comma) {
  uint32_t got = 0;
  const uint8_t* p = guest_bytes(addr, len, &got);
  if (!p) got = 0;
  const size_t mark = *pos;
  if (!crash_report_printf(pos, "%s\"%s\":{\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"", comma ? "," : "", name, addr,
                           static_cast<int>(got)))
    return;
  // hex_into checks no bound, so the room is tested here: 64 bytes need 128 digits plus 3. If they
  // do not fit, the header already written is taken back, so no unfinished string stays behind.
  // The 2ull keeps the product in 64 bits.
  if (*pos + 2ull * got + 3 > REPORT_CAPACITY - 1) {
    *pos = mark;
    g_report[mark] = '\0';
    return;
  }
  *pos += hex_into(g_report + *pos, p, got);
  put(pos, "\"}");
}

// The counterpart of crash_report_hex_peek for a caller's own buffer, used where g_report must not
// be touched. Unusable arguments return `len` unchanged, so calls can be chained without a check
// after each.
int crash_ram_peek_json(char* buf, int len, int cap, uint32_t addr, uint32_t bytes) {
  if (!buf || cap <= 0 || len < 0 || len >= cap) return len;
  uint32_t got = 0;
  const uint8_t* p = guest_bytes(addr, bytes, &got);
  if (!p) got = 0;
  size_t pos = static_cast<size_t>(len);
  const size_t c = static_cast<size_t>(cap);
  safe_append(buf, c, &pos, "{\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"", addr, static_cast<int>(got));
  static const char* const kDigits = "0123456789abcdef";
  // The margin leaves space for both digits and a terminator, so a byte is never split into a
  // single digit.
  for (uint32_t i = 0; i < got && pos + 3 < c; ++i) {
    buf[pos++] = kDigits[p[i] >> 4];
    buf[pos++] = kDigits[p[i] & 15];
  }
  buf[pos] = '\0';
  safe_append(buf, c, &pos, "\"}");
  return static_cast<int>(pos);
}

// Works only in the caller's buffer and does not take the report guard. Unlike cpu_member, it
// prints zeros when no guest context is published, so a reader finds the same fields either way.
int crash_cpu_json(char* buf, int cap) {
  if (!buf || cap < 64) {
    if (buf && cap > 0) buf[0] = '\0';
    return 0;
  }
  const size_t c = static_cast<size_t>(cap);
  size_t pos = 0;
  buf[0] = '\0';
  const CpuContext* ctx = g_dbg_cpu_context;
  const uint32_t sr = ctx ? ctx->cop0[COP0_SR] : 0;
  safe_append(buf, c, &pos,
              "  \"cpu\":{\"pc\":\"0x%08X\",\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"sr\":\"0x%08X\",\"cause\":\"0x%08X\","
              "\"epc\":\"0x%08X\",\"iec\":%u,\"im2\":%u,\"gpr\":[",
              ctx ? ctx->pc : 0, ctx ? ctx->hi : 0, ctx ? ctx->lo : 0, sr, ctx ? ctx->cop0[COP0_CAUSE] : 0,
              ctx ? ctx->cop0[COP0_EPC] : 0, sr & 1u, (sr >> 10) & 1u);
  for (int i = 0; i < 32; ++i) safe_append(buf, c, &pos, "%s\"0x%08X\"", i ? "," : "", ctx ? ctx->gpr[i] : 0);
  safe_append(buf, c, &pos, "]},\n  \"scratchpad\":\"");
  // Without a scratchpad the string opened above is simply closed again and stays empty.
  if (const uint8_t* sp = bus_scratchpad_base()) {
    static const char* const kDigits = "0123456789abcdef";
    for (int i = 0; i < 1024 && pos + 3 < c; ++i) {
      buf[pos++] = kDigits[sp[i] >> 4];
      buf[pos++] = kDigits[sp[i] & 15];
    }
    buf[pos] = '\0';
  }
  safe_append(buf, c, &pos, "\",\n  \"ram_peeks\":{\"ra\":");
  const uint32_t ra = ctx ? ctx->gpr[31] : 0;
  const uint32_t s0 = ctx ? ctx->gpr[16] : 0;
  // The peek returns the new total length and not the bytes it added, so the result replaces
  // `pos`.
  pos = static_cast<size_t>(crash_ram_peek_json(buf, static_cast<int>(pos), cap, ctx ? peek_base(ra, 32) : 0, 64));
  safe_append(buf, c, &pos, ",\"s0\":");
  pos = static_cast<size_t>(crash_ram_peek_json(buf, static_cast<int>(pos), cap, ctx ? peek_base(s0, 16) : 0, 48));
  safe_append(buf, c, &pos, ",\"jal_target\":");
  const uint32_t target = ctx ? jump_target(ra) : 0;
  if (target)
    pos = static_cast<size_t>(crash_ram_peek_json(buf, static_cast<int>(pos), cap, target, 64));
  else
    safe_append(buf, c, &pos, "{\"addr\":\"0x00000000\",\"len\":0,\"hex\":\"\"}");
  safe_append(buf, c, &pos, ",\"overlay_80165000\":");
  pos = static_cast<size_t>(crash_ram_peek_json(buf, static_cast<int>(pos), cap, 0x80165000u, 64));
  safe_append(buf, c, &pos, "}");
  return static_cast<int>(pos);
}

// The scan reads every word of the live stack, the sanitizers' guard zones
// between frames included; that is its purpose, so AddressSanitizer does not
// check its reads.
__attribute__((no_sanitize_address)) void crash_scan_return_addresses(size_t* pos, const uint64_t* slots, size_t count,
                                                                      uint64_t base, uint64_t text_lo,
                                                                      uint64_t text_hi) {
  // Old contents from an earlier scan do no harm: `hist` starts at 0, and only entries below it
  // are read.
  static uint32_t hist_rva[24];
  static uint32_t hist_n[24];
  int hist = 0;
  uint64_t total = 0;
  int runs = 0;
  uint32_t run_rva = 0, run_n = 0;
  // The call test looks back up to six bytes from v. Starting 7 bytes into the text keeps those
  // reads inside the mapped code.
  const uint64_t lo = base + text_lo + 7, hi = base + text_hi;
  put(pos, "    \"frames\": [");
  auto flush_run = [&]() {
    // After 256 runs the listing stops, while the total and the histogram go on counting. `runs`
    // grows only when the text fitted, so the comma before the next entry stays right.
    if (run_n == 0 || runs >= 256) return;
    if (crash_report_printf(pos, "%s{\"rva\":\"0x%X\",\"n\":%u}", runs ? "," : "", run_rva, run_n)) ++runs;
  };
  // The cap of 300000 hits bounds the time spent on a very deep stack, such as one from runaway
  // recursion.
  for (size_t i = 0; i < count && total < 300000; ++i) {
    const uint64_t v = slots[i];
    if (v < lo || v >= hi) continue;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(v);
    // Tests whether the bytes just before v look like a call instruction. An E8 call, for
    // instance, has its opcode five bytes back, followed by a 4-byte offset. Other bytes can match
    // by chance, so a hit is likely but not certain to be a return address.
    const bool call = b[-5] == 0xE8 || (b[-3] == 0xFF && ((b[-2] & 0xF8) == 0x10 || (b[-2] & 0xF8) == 0xD0)) ||
                      (b[-5] == 0x15 && b[-6] == 0xFF) || ((b[-3] & 0xF8) == 0x50 && b[-4] == 0xFF);
    if (!call) continue;
    const uint32_t rva = static_cast<uint32_t>(v - base);
    ++total;
    // Equal neighbours among the hits fold into one entry: A, A, A, B gives A with n 3 and B with
    // n 1. Slots that are not hits do not break a run, so simple recursion stays short.
    if (run_n && rva == run_rva) {
      ++run_n;
    } else {
      flush_run();
      run_rva = rva;
      run_n = 1;
    }
    // The histogram keeps the first 24 distinct addresses in order of appearance. Later ones are
    // not counted here, though they still add to the total.
    int h = 0;
    while (h < hist && hist_rva[h] != rva) ++h;
    if (h < hist)
      ++hist_n[h];
    else if (hist < 24)
      hist_rva[hist] = rva, hist_n[hist++] = 1;
  }
  // A run is printed only when a different address follows, so the last one has to be flushed by
  // hand.
  flush_run();
  crash_report_printf(pos, "],\n    \"total_frames\": %llu,\n    \"runs_emitted\": %d,\n    \"histogram\": [",
                      (unsigned long long)total, runs);
  for (int h = 0; h < hist; ++h)
    crash_report_printf(pos, "%s{\"rva\":\"0x%X\",\"n\":%u}", h ? "," : "", hist_rva[h], hist_n[h]);
  put(pos, "]\n");
}

// The single way into composing a report, for handlers and ordinary code alike.
void crash_write_report_ex(const char* reason, const NativeException* ex) {
  int expected = 0;
  // A report already under way on another thread (or below us on this one)
  // keeps the file; this one writes nothing.
  if (!g_report_guard.compare_exchange_strong(expected, 1)) return;
  // A handler can interrupt code that is about to read errno, so the value is put back after the
  // file calls.
  const int saved = errno;
  int local = 0;
  // The address of a local marks the current stack depth. A scan from there upward covers this
  // function's callers.
  compose_and_write(reason, ex, reinterpret_cast<uintptr_t>(&local));
  errno = saved;
  g_report_guard.store(0);
}

void crash_write_report(const char* reason, uint32_t) {
  crash_write_report_ex(reason, nullptr);
}

// ---- handlers -----------------------------------------------------------

extern "C" void crash_on_stop_signal(int sig, siginfo_t* info, void*) {
  // Keyboard signals from the terminal arrive from the kernel; kill() is a user's.
  const bool terminal = info && info->si_code == SI_KERNEL;
  // The terminal test only splits SIGINT; the other signals get the same name whoever sent them.
  const char* origin = sig == SIGINT    ? (terminal ? "console_ctrl_c" : "signal_sigint")
                       : sig == SIGTERM ? "signal_sigterm"
                       : sig == SIGQUIT ? "console_ctrl_break"
                       : sig == SIGHUP  ? "console_close"
                                        : "signal_soft";
  g_exit_origin.store(origin);
  // A decoder or builder the runtime is waiting on would hold the stop up
  // until it finished: it ends now, and the wait with it.
  child_end_all();
  // Only the stop is asked for here: the report and the closing lines are
  // written by the exit path it leads to, outside signal context. A second
  // signal soon after (timeout sends one to the program and one to its
  // group) finds the stop pending and changes nothing, so no report is
  // written by a handler while the main thread writes its own. One that
  // comes after the stop has been pending for kStopGraceNs is a player whose
  // run did not end: it ends now.
  timespec now{};
  // The monotonic clock is used because a change of the wall clock would stretch or cut the grace
  // period.
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t now_ns = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
  int none = 0;
  // Only the first signal is recorded, and its number decides the exit status even if a different
  // signal follows.
  if (g_stop_signal.compare_exchange_strong(none, sig)) {
    g_stop_signal_ns.store(now_ns);
    return;
  }
  // With a stop pending since second 10.0, a signal at 10.5 is ignored and one at 12.1 ends the
  // process.
  if (now_ns - g_stop_signal_ns.load() < kStopGraceNs) return;
  // _exit skips the exit hooks, so the report that crash_atexit would write is written here. A
  // fatal reason means a report was already made, and it must not be replaced by an "atexit" one.
  if (!g_fatal_reason.load()) crash_write_report_ex("atexit", nullptr);
  // The shell's convention for a signal: SIGINT, number 2, gives status 130.
  _exit(128 + sig);
}

// Writes the report before the freeze dump, then lets the signal end the process. An earlier fatal
// reason is kept, since the exchange succeeds only on null.
extern "C" void crash_on_abort(int sig, siginfo_t*, void*) {
  safe_format(g_abort_reason, sizeof g_abort_reason, "signal_%d", sig);
  crash_write_report_ex(g_abort_reason, nullptr);
  const char* none = nullptr;
  g_fatal_reason.compare_exchange_strong(none, g_abort_reason);
  freeze_dump_fatal(g_abort_reason);
  // With the default action restored, the raised signal ends the process as an ordinary abort, so
  // a parent still sees death by signal. It stays blocked while this handler runs and is delivered
  // on return.
  signal(sig, SIG_DFL);
  raise(sig);
}

// Translates the saved x86-64 machine context into a NativeException, so the report code needs no
// knowledge of signals. The registers come from the interrupted code and not from this handler.
extern "C" void crash_on_fault(int sig, siginfo_t* info, void* uctx_raw) {
  NativeException ex{};
  const ucontext_t* uc = static_cast<const ucontext_t*>(uctx_raw);
  const greg_t* g = uc->uc_mcontext.gregs;
  ex.rip = static_cast<uint64_t>(g[REG_RIP]);
  ex.rsp = static_cast<uint64_t>(g[REG_RSP]);
  ex.rax = static_cast<uint64_t>(g[REG_RAX]);
  ex.rcx = static_cast<uint64_t>(g[REG_RCX]);
  ex.rdx = static_cast<uint64_t>(g[REG_RDX]);
  ex.r8 = static_cast<uint64_t>(g[REG_R8]);
  ex.r9 = static_cast<uint64_t>(g[REG_R9]);
  ex.address = ex.rip;
  if (sig == SIGSEGV || sig == SIGBUS) {
    ex.code = 0xC0000005u;
    // The page-fault error code: bit 1 a write, bit 4 an instruction fetch.
    const uint64_t err = static_cast<uint64_t>(g[REG_ERR]);
    ex.access = (err & 16) ? 8 : (err & 2) ? 1 : 0;
    // Without signal information the address is reported as 0 instead of reading through a null
    // pointer.
    ex.fault_addr = reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr);
  } else if (sig == SIGILL) {
    ex.code = 0xC000001Du;
  } else if (sig == SIGFPE) {
    ex.code = info && info->si_code == FPE_INTDIV ? 0xC0000094u : 0xC0000090u;
  } else {
    // Any other signal keeps its number in the low bits: signal 5 would give 0xE0000005.
    ex.code = 0xE0000000u | static_cast<uint32_t>(sig);
  }
  crash_write_report_ex("seh", &ex);
  const char* none = nullptr;
  g_fatal_reason.compare_exchange_strong(none, "seh");
  freeze_dump_fatal("seh");
  // The default action ends the process once this handler returns.
  signal(sig, SIG_DFL);
  // A real fault repeats when the instruction runs again and then meets the default action. A
  // signal sent by a process has a code of 0 or below and would not repeat, so it is raised here.
  if (!info || info->si_code <= 0) raise(sig);
}

// Lets one fatal exit per process write the report and the dump; later calls return false and
// change nothing. `reason` is kept as a pointer, so it must stay valid until the process ends.
bool crash_fatal_claim(const char* reason) {
  static std::atomic<int> once{0};
  if (once.exchange(1) != 0) return false;
  const char* none = nullptr;
  // Set before the report is written, so that an exit hook running later finds a reason and does
  // not replace the file with an "atexit" report.
  g_fatal_reason.compare_exchange_strong(none, reason);
  crash_write_report_ex(reason, nullptr);
  freeze_dump_fatal(reason);
  return true;
}

int crash_stop_signal() {
  return g_stop_signal.load();
}

bool crash_report_guard_take_for_test(bool take) {
  if (!take) {
    g_report_guard.store(0);
    return true;
  }
  int expected = 0;
  return g_report_guard.compare_exchange_strong(expected, 1);
}

// The flag inside crash_fatal_claim is not reset here, so a test can exercise that path once per
// process.
void crash_reset_for_test() {
  g_fatal_reason.store(nullptr);
  g_report_guard.store(0);
  g_stop_signal.store(0);
  g_exit_origin.store("unknown");
}
