// Debug commands that read the interrupt controller, the root counters, the
// DMA control registers and the guest's TTY capture.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>
#include <vector>
#include <string>

#include "core/bios_hook.h"
#include "core/bus.h"
#include "core/cycles.h"
#include "core/events.h"
#include "core/fntrace.h"
#include "core/sched.h"
#include "devices/cdrom.h"
#include "devices/dma.h"
#include "devices/dma_gpu_list.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "devices/timers.h"
#include "gpu/gpu.h"
#include "diag/dbg_commands.h"
#include "diag/dbg_hooks.h"
#include "diag/dbg_rows.h"
#include "diag/recorders.h"
#include "diag/dbg_server.h"
#include "core/hooks/device_services.h"
#include "diag/hooks/host.h"
#include "core/hooks/diagnostics.h"
#include "overlay/biosmod.h"

using nlohmann::ordered_json;

void dbg_cmd_irq_state(int id, const char*) {
  // Without a CPU the status register is reported as 0 and the command still answers, since the
  // interrupt and DMA registers can be read without one.
  const uint32_t sr = g_dbg_cpu_context ? g_dbg_cpu_context->cop0[COP0_SR] : 0;
  // Both registers are copied once, so "pending" agrees with the two values printed beside it. For
  // example, status 0x05 with mask 0x04 gives pending 0x04.
  const uint32_t stat = g_i_stat, mask = g_i_mask;
  ordered_json j = dbg_ok(id);
  j["i_stat"] = dbg_hex32(stat);
  j["i_mask"] = dbg_hex32(mask);
  j["pending"] = dbg_hex32(stat & mask);
  j["cop0_sr"] = dbg_hex32(sr);
  // These are fields of the MIPS status register: bit 0 is the current interrupt enable, bit 10
  // the mask of the hardware line used by the interrupt controller, and bit 22 the boot vector
  // select. A value of 0x00000401 gives IEc 1, IM2 1 and BEV 0.
  j["IEc"] = sr & 1;
  j["IM2"] = (sr >> 10) & 1;
  j["BEV"] = (sr >> 22) & 1;
  j["dpcr"] = dbg_hex32(dma_get_dpcr());
  j["dicr"] = dbg_hex32(dma_get_dicr());
  dbg_reply_json(j);
}

void dbg_cmd_timers_state(int id, const char*) {
  uint16_t counts[3], targets[3];
  uint32_t modes[3], toggles[3], fracs[3];
  timer_state_get(counts, modes, targets, toggles, fracs);
  ordered_json timers = ordered_json::array();
  for (int c = 0; c < 3; ++c) {
    char mode[8];
    // The mask limits the text to four digits, six characters with the prefix, so it fits the
    // eight-byte buffer with its terminator. Bits above 15 are not shown.
    std::snprintf(mode, sizeof mode, "0x%04X", modes[c] & 0xFFFFu);
    ordered_json t;
    t["ch"] = c;
    t["counter"] = counts[c];
    t["mode"] = mode;
    t["target"] = targets[c];
    t["irq_line"] = toggles[c];
    t["frac"] = fracs[c];
    timers.push_back(t);
  }
  ordered_json j = dbg_ok(id);
  j["timers"] = timers;
  dbg_reply_json(j);
}

void dbg_cmd_guest_tty_dump(int id, const char* req) {
  // The request is cut to 65,536 bytes, and zero or a negative number yields an empty buffer. That
  // last form still returns "total", so a client can poll for new output without fetching it.
  int32_t tail = dbg_json_int(req, "tail", 4096);
  if (tail > 65536) tail = 65536;
  std::string bytes(tail > 0 ? static_cast<size_t>(tail) : 0, '\0');
  uint64_t total = 0;
  const uint32_t got = guest_tty_read(bytes.data(), static_cast<uint32_t>(bytes.size()), &total);
  static const char digits[] = "0123456789abcdef";
  // TTY output can hold any byte value, while JSON strings must be valid UTF-8, so the bytes
  // travel as two hex digits each. The reply's "tail" is the number of bytes actually read, which
  // may be less than requested.
  std::string hex;
  hex.reserve(got * 2u);
  for (uint32_t i = 0; i < got; ++i) {
    const uint8_t b = static_cast<uint8_t>(bytes[i]);
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  j["tail"] = got;
  j["hex"] = hex;
  dbg_reply_json(j);
}

// ---- the BIOS image, DMA and MDEC ----

namespace {

// Reads an entry count and forces it into 1 to max, the default included. With a max of 256, a
// request of 0 becomes 1 and a request of 300 becomes 256.
int32_t count_arg(const char* req, const char* name, int32_t def, int32_t max) {
  const int32_t v = dbg_json_int(req, name, def);
  return v < 2 ? 1 : v > max ? max : v;
}

// The format must contain exactly one conversion for an unsigned int, and results longer than 15
// characters are cut. It serves fields whose digit width differs from what dbg_hex32 writes.
std::string hex_x(uint32_t v, const char* format) {
  char b[16];
  std::snprintf(b, sizeof b, format, v);
  return b;
}

// Both ends are inclusive and a negative end is open: 10 and -1 accept frame 10 and everything
// later. The sign test has to come before the cast, because -1 as unsigned is 4294967295 and as a
// lower end would reject nearly every frame.
bool frame_in(uint32_t frame, int32_t lo, int32_t hi) {
  return (lo < 0 || frame >= static_cast<uint32_t>(lo)) && (hi < 0 || frame <= static_cast<uint32_t>(hi));
}

}  // namespace

void dbg_cmd_bios_info(int id, const char*) {
  const BiosImageDescriptor& b = g_active_bios_image;
  const uint32_t loaded = bus_bios_checksum();
  ordered_json j = dbg_ok(id);
  // The descriptor's strings may be null. A JSON string cannot be built from a null pointer, so an
  // empty string takes its place.
  j["image_id"] = b.image_id ? b.image_id : "";
  j["sha256"] = b.sha256 ? b.sha256 : "";
  j["crc32"] = hex_x(b.crc32, "%08X");
  j["size"] = b.size;
  j["bundled"] = b.bundled;
  j["kbless_ram_lo"] = hex_x(b.kbless_ram_lo, "0x%X");
  j["kbless_ram_hi"] = hex_x(b.kbless_ram_hi, "0x%X");
  j["kbless_rom_off"] = hex_x(b.kbless_rom_off, "0x%X");
  j["shell_entry_phys"] = hex_x(b.shell_entry_phys, "0x%X");
  j["deliver_event_ret"] = hex_x(b.deliver_event_ret, "0x%X");
  j["image_wordsum"] = hex_x(b.image_wordsum, "%08X");
  j["loaded_wordsum"] = hex_x(loaded, "%08X");
  // The match compares the descriptor's word sum with the one computed from the BIOS now on the
  // bus. The SHA-256 and CRC-32 above are copied from the descriptor and take no part in it.
  j["match"] = b.image_wordsum == loaded ? 1 : 0;
  dbg_reply_json(j);
}

void dbg_cmd_dma_state(int id, const char*) {
  // One call fills the report for all seven channels and the two control registers, and the reply
  // is built from that copy alone.
  DmaStateReport r{};
  dma_get_state(&r);
  ordered_json channels = ordered_json::array();
  for (int c = 0; c < 7; ++c)
    channels.push_back({{"ch", c},
                        {"madr", dbg_hex32(r.ch[c].madr)},
                        {"bcr", dbg_hex32(r.ch[c].bcr)},
                        {"chcr", dbg_hex32(r.ch[c].chcr)},
                        {"active", r.ch[c].active},
                        {"remaining_words", r.ch[c].remaining_words},
                        {"cycles_accum", r.ch[c].cycles_accum}});
  ordered_json j = dbg_ok(id);
  j["dpcr"] = dbg_hex32(r.dpcr);
  j["dicr"] = dbg_hex32(r.dicr);
  j["channels"] = channels;
  dbg_reply_json(j);
}

void dbg_cmd_dma_trace_dump(int id, const char* req) {
  const int32_t count = count_arg(req, "count", 256, static_cast<int32_t>(DMA_TRACE_SIZE));
  uint64_t total = 0;
  const DmaTraceEntry* ring = dma_get_trace(&total);
  // Sequence numbers grow without end and entry s lives in slot s modulo the ring size. Once total
  // passes the size, the oldest entry still held is total minus size: ten entries past a full ring
  // makes it 10.
  const uint64_t oldest = total > DMA_TRACE_SIZE ? total - DMA_TRACE_SIZE : 0;
  // Starts count entries before the end, but never before the oldest one held. The first
  // comparison guards the unsigned subtraction: with total 100 and count 256, total - count would
  // wrap to a huge number, so the start falls back to oldest, here 0.
  const uint64_t from = total > static_cast<uint64_t>(count) && total - static_cast<uint64_t>(count) > oldest
                            ? total - static_cast<uint64_t>(count)
                            : oldest;
  ordered_json entries = ordered_json::array();
  for (uint64_t s = from; ring && s < total; ++s) {
    const DmaTraceEntry& e = ring[s % DMA_TRACE_SIZE];
    // A slot whose stored number differs from s does not hold the entry being looked for, so it is
    // skipped. "emitted" can therefore be smaller than the window.
    if (e.seq != s) continue;
    const char* kind = e.kind == 'W' ? "write" : e.kind == 'S' ? "start" : e.kind == 'C' ? "complete" : "unknown";
    entries.push_back({{"seq", e.seq},
                       {"frame", e.frame},
                       {"kind", kind},
                       {"ch", static_cast<int32_t>(e.ch)},
                       {"words", e.words},
                       {"madr", dbg_hex32(e.madr)},
                       {"bcr", dbg_hex32(e.bcr)},
                       {"chcr", dbg_hex32(e.chcr)},
                       {"dpcr", dbg_hex32(e.dpcr)},
                       {"dicr_before", dbg_hex32(e.dicr_before)},
                       {"dicr_after", dbg_hex32(e.dicr_after)},
                       {"i_stat_before", dbg_hex32(e.i_stat_before)},
                       {"i_stat_after", dbg_hex32(e.i_stat_after)},
                       {"func", dbg_hex32(e.func)},
                       {"pc", dbg_hex32(e.pc)}});
  }
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  j["oldest"] = oldest;
  // The size is read before the next statement moves the list away; swapping the two would report
  // the size of a moved-from value.
  j["emitted"] = entries.size();
  j["entries"] = std::move(entries);
  dbg_reply_json(j);
}

void dbg_cmd_dma_trace_clear(int id, const char*) {
  dma_clear_trace();
  dbg_reply_ok(id);
}

void dbg_cmd_dma_hold_stats(int id, const char*) {
  DmaHoldTotals t{};
  // The call also returns the ring of single holds, which dbg_cmd_dma_hold_ring lists; here only
  // the running totals are used.
  dma_get_hold_stats(&t);
  ordered_json j = dbg_ok(id);
  j["frame"] = g_frame_counter;
  j["count"] = t.count;
  j["held_cycles"] = t.held_cycles;
  j["host_us"] = t.host_us;
  j["words"] = t.words;
  j["steps"] = t.steps;
  j["exc_count"] = t.exc_count;
  j["exc_held_cycles"] = t.exc_held_cycles;
  j["exc_host_us"] = t.exc_host_us;
  dbg_reply_json(j);
}

void dbg_cmd_dma_hold_ring(int id, const char* req) {
  int32_t count = dbg_json_int(req, "count", 256);
  if (count < 1) count = 1;
  const int32_t lo = dbg_json_int(req, "frame_lo", -1), hi = dbg_json_int(req, "frame_hi", -1);
  DmaHoldTotals t{};
  const DmaHoldEntry* ring = dma_get_hold_stats(&t);
  // The window is cut first to the number of holds recorded and then to the ring size, so t.count
  // - n cannot wrap and no slot is listed twice. With 40 holds and a request for 256, n is 40 and
  // the loop covers 0 to 39.
  uint64_t n = static_cast<uint64_t>(count);
  if (n > t.count) n = t.count;
  if (n > DMA_HOLD_RING_SIZE) n = DMA_HOLD_RING_SIZE;
  ordered_json entries = ordered_json::array();
  for (uint64_t s = t.count - n; ring && s < t.count; ++s) {
    const DmaHoldEntry& e = ring[s % DMA_HOLD_RING_SIZE];
    // The frame filter works inside the window already chosen and does not search further back. To
    // find holds from an older frame, the client must raise "count" as well.
    if (!frame_in(e.frame, lo, hi)) continue;
    entries.push_back({{"seq", e.seq},
                       {"cycle", e.cycle},
                       {"frame", e.frame},
                       {"held_cycles", e.held_cycles},
                       {"words", e.words},
                       {"steps", e.steps},
                       {"host_us", e.host_us},
                       {"kick_pc", dbg_hex32(e.kick_pc)},
                       {"madr", dbg_hex32(e.madr)},
                       {"in_exc", e.in_exc},
                       {"still_active", e.still_active}});
  }
  ordered_json j = dbg_ok(id);
  j["total"] = t.count;
  j["emitted"] = entries.size();
  j["entries"] = std::move(entries);
  dbg_reply_json(j);
}

void dbg_cmd_mdec_state(int id, const char*) {
  MdecStateSnapshot m{};
  mdec_get_state(&m);
  ordered_json j = dbg_ok(id);
  // The reply keeps members in insertion order, so the order of this table is the order the client
  // sees. Every value passes through an unsigned 32-bit integer on the way.
  const std::pair<const char*, uint32_t> fields[] = {
      {"command", m.command},
      {"expected_halfwords", m.expected_halfwords},
      {"input_count", m.input_count},
      {"output_size", m.output_size},
      {"output_pos", m.output_pos},
      {"output_depth", m.output_depth},
      {"output_signed", m.output_signed},
      {"output_bit15", m.output_bit15},
      {"busy", m.busy},
      {"input_full", m.input_full},
      {"enable_dma_in", m.enable_dma_in},
      {"enable_dma_out", m.enable_dma_out},
      {"last_status", m.last_status},
      {"decode_macroblocks", m.decode_macroblocks},
      {"decode_blocks", m.decode_blocks},
      {"decode_stop_reason", m.decode_stop_reason},
      {"decode_input_pos", m.decode_input_pos},
      {"decode_input_end", m.decode_input_end},
      {"dma_in_words", m.dma_in_words},
      {"dma_out_words", m.dma_out_words},
      {"dma_read_underflows", m.dma_read_underflows},
  };
  for (const auto& [k, v] : fields) j[k] = v;
  j["trace_total"] = mdec_trace_total();
  dbg_reply_json(j);
}

// The MDEC trace keeps no entries: the window is computed and listed empty.
void dbg_cmd_mdec_trace(int id, const char* req) {
  // The total is read once, so all the bounds below refer to the same moment. By default the
  // window is the last 256 entries: a total of 5000 gives 4744 to 5000.
  const uint64_t total = mdec_trace_total();
  std::string t;
  uint64_t lo = total > 256 ? total - 256 : 0, hi = total;
  // Base 0 lets the client send decimal or 0x-prefixed numbers. They are read as text, which
  // allows the full 64-bit range.
  if (dbg_json_text(req, "seq_lo", &t)) lo = std::strtoull(t.c_str(), nullptr, 0);
  if (dbg_json_text(req, "seq_hi", &t)) hi = std::strtoull(t.c_str(), nullptr, 0);
  if (hi > total) hi = total;
  const uint64_t oldest = total > 4096 ? total - 4096 : 0;
  // The oldest number reported lies 4,096 before the total. With a total of 5000 that is 904, so a
  // requested "seq_lo" of 100 is raised to 904. This clamp runs after the arguments are read so
  // that it also covers the client's values.
  if (lo < oldest) lo = oldest;
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  j["oldest"] = oldest;
  j["seq_lo"] = lo;
  j["seq_hi"] = hi;
  j["entries"] = ordered_json::array();
  j["emitted"] = 0;
  dbg_reply_json(j);
}

void dbg_cmd_fmv_state(int id, const char*) {
  int32_t auto_skip = 0, no_xa_hold = 0, table = 0, movie = 0;
  std::string path;
  fmv_state_text(&auto_skip, &no_xa_hold, &table, &movie, &path);
  // The path is cut where its escaped form would pass 1,023 bytes.
  size_t escaped = 0, keep = 0;
  for (; keep < path.size(); ++keep) {
    const unsigned char c = static_cast<unsigned char>(path[keep]);
    const size_t n = c == '"' || c == '\\' ? 2 : c < 0x20 ? 6 : 1;
    if (escaped + n > 1023) break;
    escaped += n;
  }
  path.resize(keep);
  MdecStateSnapshot m{};
  // A single snapshot supplies both MDEC fields of the reply, so they belong to the same moment;
  // the decode count comes from its own counter.
  mdec_get_state(&m);
  char pad[8];
  std::snprintf(pad, sizeof pad, "0x%04X", pad_get_buttons(0));
  ordered_json j = dbg_ok(id);
  j["config_path"] = path;
  j["auto_skip_fmv"] = auto_skip;
  j["fmv_skip_no_xa_hold"] = no_xa_hold;
  j["fmv_skip_total_table"] = dbg_hex32(static_cast<uint32_t>(table));
  j["fmv_skip_movie_id"] = movie;
  j["mdec_decode_count"] = mdec_decode_count();
  j["mdec_decode_macroblocks"] = m.decode_macroblocks;
  j["mdec_dma_out_words"] = m.dma_out_words;
  j["xa_stream_active"] = cdrom_xa_playing();
  j["cd_dataready_fires"] = cdrom_get_fmv_sectors();
  j["cd_irq_delivered"] = cdrom_irq_delivered_count();
  j["pad1"] = pad;
  dbg_reply_json(j);
}

// ---- guest OS rings ----

void dbg_cmd_thread_ctx_ring(int id, const char* req) {
  int32_t count = dbg_json_int(req, "count", 64);
  // Zero is allowed here and returns an empty list with the totals, which is a cheap way to see
  // whether anything new was recorded.
  count = count < 0 ? 0 : count > 256 ? 256 : count;
  const uint64_t total = g_thread_ctx_seq;
  // Taking the smaller of count and total keeps total - n from going below zero. With 10 records
  // and the default of 64, the loop starts at 0.
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(count), total);
  ordered_json entries = ordered_json::array();
  for (uint64_t s = total - n; s < total; ++s) {
    const ThreadCtxRecord& r = g_thread_ctx_ring[s % THREAD_CTX_RING_SIZE];
    entries.push_back({{"seq", r.seq},
                       {"frame", r.frame},
                       {"op", r.op == 0 ? "save" : "restore"},
                       {"tcb", dbg_hex32(r.tcb)},
                       {"resume_pc", dbg_hex32(r.resume_pc)},
                       {"sp", dbg_hex32(r.sp)},
                       {"ra", dbg_hex32(r.ra)},
                       {"sr", dbg_hex32(r.sr)},
                       {"epc", dbg_hex32(r.epc)}});
  }
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  // "total" counts every switch ever recorded, while "available" is capped at the ring size and
  // tells the client how many could still be held.
  j["available"] = std::min<uint64_t>(total, THREAD_CTX_RING_SIZE);
  j["entries"] = entries;
  dbg_reply_json(j);
}

void dbg_cmd_sp_ring(int id, const char* req) {
  const uint64_t total = sp_ring_seq();
  // A negative count is raised to 0 before the cast, since as unsigned 64-bit it would become
  // enormous and win a full window. At most 512 entries are listed, whatever is asked for.
  const uint64_t n = std::min<uint64_t>({static_cast<uint64_t>(std::max(0, dbg_json_int(req, "count", 64))), total, 512});
  ordered_json entries = ordered_json::array();
  for (uint64_t s = total - n; s < total; ++s) {
    const SpRingEntry e = sp_ring_at(s);
    entries.push_back({{"seq", e.seq},
                       {"cycle", e.cycle},
                       {"frame", e.frame},
                       {"prev_sp", dbg_hex32(e.prev_sp)},
                       {"new_sp", dbg_hex32(e.new_sp)},
                       {"target", dbg_hex32(e.pc)},
                       {"ra", dbg_hex32(e.ra)},
                       {"tcb", dbg_hex32(e.tcb)}});
  }
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  j["entries"] = entries;
  dbg_reply_json(j);
}

void dbg_cmd_disp_ring(int id, const char* req) {
  const uint64_t total = disp_ring_seq();
  // Works like the stack pointer ring above, with a limit of 128. A request for 200 out of 1000
  // entries lists 872 to 999.
  const uint64_t n = std::min<uint64_t>({static_cast<uint64_t>(std::max(0, dbg_json_int(req, "count", 64))), total, 128});
  ordered_json entries = ordered_json::array();
  for (uint64_t s = total - n; s < total; ++s) {
    const DispRingEntry e = disp_ring_at(s);
    // The sequence number comes from the loop, not from the entry.
    entries.push_back({{"seq", s},
                       {"cycle", e.cycle},
                       {"target", dbg_hex32(e.pc)},
                       {"ra", dbg_hex32(e.ra)},
                       {"sp", dbg_hex32(e.sp)}});
  }
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  j["entries"] = entries;
  dbg_reply_json(j);
}

// Has two forms. Without a positive "tail" it returns one count per distinct table and index pair;
// with one it lists single calls from the ring, oldest first. The same "table" and "index" filters
// apply to both.
void dbg_cmd_bioscall_dump(int id, const char* req) {
  const int32_t tail = dbg_json_int(req, "tail", 0), index = dbg_json_int(req, "index", -1);
  std::string table_text;
  const bool by_table = dbg_json_text(req, "table", &table_text);
  // Base 0 accepts "0xB0" as well as "176". by_table is kept apart from the number so that table 0
  // can still be asked for.
  const uint32_t table = by_table ? static_cast<uint32_t>(std::strtoul(table_text.c_str(), nullptr, 0)) : 0;
  const auto wanted = [&](uint32_t t, uint32_t i) {
    // A negative index and a missing table each match everything, so "table" alone selects all
    // functions of that table. The sign is tested before the cast for the same reason as in
    // frame_in.
    return (index < 0 || i == static_cast<uint32_t>(index)) && (!by_table || t == table);
  };
  const uint64_t total = bioscall_total();
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  if (tail <= 0) {
    uint32_t distinct = 0;
    const BiosCallDistinct* slots = bioscall_distinct_table(&distinct);
    ordered_json counts = ordered_json::array();
    // All 2,048 slots are visited because used ones may lie anywhere in the table; a count of 0
    // marks a free slot. "unique" is the number of distinct pairs before filtering and may exceed
    // the length of "counts".
    for (uint32_t s = 0; slots && s < 2048; ++s)
      if (slots[s].count && wanted(slots[s].table, slots[s].index))
        counts.push_back({{"table", hex_x(slots[s].table, "0x%02X")}, {"index", slots[s].index}, {"count", slots[s].count}});
    j["unique"] = distinct;
    j["counts"] = counts;
    return dbg_reply_json(j);
  }
  const uint64_t n = std::min<uint64_t>({static_cast<uint64_t>(tail), 65536, total});
  const BiosCallEntry* ring = bioscall_ring();
  ordered_json entries = ordered_json::array();
  for (uint64_t s = total - n; ring && s < total; ++s) {
    // The ring has 65,536 slots, so the mask equals a modulo: call 70000 sits in slot 4464. The
    // limit on n above keeps the window within one turn of the ring.
    const BiosCallEntry& e = ring[s & 0xFFFF];
    if (!wanted(e.table, e.index)) continue;
    entries.push_back({{"seq", e.seq},
                       {"table", hex_x(e.table, "0x%02X")},
                       {"index", e.index},
                       {"func", dbg_hex32(e.func)},
                       {"a0", dbg_hex32(e.a0)},
                       {"a1", dbg_hex32(e.a1)},
                       {"a2", dbg_hex32(e.a2)},
                       {"a3", dbg_hex32(e.a3)},
                       {"ra", dbg_hex32(e.ra)},
                       {"current_func", dbg_hex32(e.current_func)},
                       {"in_exc", e.in_exc},
                       {"frame", e.frame}});
  }
  // This is the size of the window that was searched. Filters may leave fewer entries than that in
  // the list.
  j["tail"] = n;
  j["entries"] = entries;
  dbg_reply_json(j);
}

// The BIOS event control blocks as guest RAM holds them now.
void dbg_cmd_evcb_snapshot(int id, const char*) {
  const CpuContext* c = g_dbg_cpu_context;
  if (!c) return dbg_reply_error(id, "no cpu ptr");
  const auto word = [](uint32_t a) {
    uint32_t v = 0;
    // Builds a little-endian word from the highest byte down: bytes 78 56 34 12 in memory give
    // 0x12345678. Reading byte by byte works at any alignment.
    for (int i = 3; i >= 0; --i) v = v << 8 | bus_read8(a + static_cast<uint32_t>(i));
    return v;
  };
  const uint32_t base = word(0x120), size = word(0x124);
  // Each control block takes 28 bytes and a partial one at the end is not counted: 448 bytes make
  // 16 blocks. The cap of 32 bounds the reply when the size word in guest RAM holds garbage, for
  // instance early in boot.
  const uint32_t count = std::min<uint32_t>(size / 28, 32);
  ordered_json entries = ordered_json::array();
  // Removes the segment bits so that cached and uncached addresses reach the same RAM: 0xA000E028
  // becomes 0x0000E028. The RAM mask then wraps the result into the memory present.
  const uint32_t off = base & 0xFFFFFF & g_ram_mask;
  for (uint32_t i = 0; size >= 28 && i < std::max<uint32_t>(count, 1); ++i) {
    const uint32_t a = off + i * 28;
    // Only the first five words of a block, 20 bytes, are read, so the check asks for those rather
    // than for all 28. A table that runs past the end of RAM is listed up to that point.
    if (a + 20 > g_ram_size) break;
    entries.push_back({{"i", i},
                       {"class", dbg_hex32(word(a))},
                       {"status", dbg_hex32(word(a + 4))},
                       {"spec", dbg_hex32(word(a + 8))},
                       {"mode", dbg_hex32(word(a + 12))},
                       {"fhandler", dbg_hex32(word(a + 16))}});
  }
  ordered_json s;
  s["seq"] = ~0ull;
  s["fn_entry_seq"] = ~0ull;
  s["tag"] = "entry";
  s["evcb_base"] = dbg_hex32(base);
  s["evcb_total_bytes"] = size;
  s["entry_count"] = count;
  // By MIPS convention registers 4 and 5 carry the first two arguments and register 2 the return
  // value. They are the values at the time of the request.
  s["a0"] = dbg_hex32(c->gpr[4]);
  s["a1"] = dbg_hex32(c->gpr[5]);
  s["v0"] = dbg_hex32(c->gpr[2]);
  s["counter_7514"] = dbg_hex32(word(0x7514));
  s["flag_755A"] = bus_read8(0x755A);
  s["flag_75C0"] = dbg_hex32(word(0x75C0));
  s["frame"] = g_frame_counter;
  s["entries"] = entries;
  ordered_json j = dbg_ok(id);
  j["snapshot"] = s;
  dbg_reply_json(j);
}

void dbg_cmd_parity_ctl(int id, const char* req) {
  // Reset runs before arming, so one request with both arguments clears the old trace and starts a
  // new one.
  if (dbg_json_int(req, "reset", 0) != 0) parity_trace_reset();
  const int32_t arm = dbg_json_int(req, "arm", -1);
  // Values other than 0 and 1, including the default of -1, leave the trace as it is. A request
  // without arguments is thus a pure status query, and the reply reads the state after any change.
  if (arm == 0 || arm == 1) parity_trace_enable(arm);
  ordered_json j = dbg_ok(id);
  j["armed"] = parity_trace_enabled();
  j["frozen"] = parity_trace_frozen();
  j["total"] = parity_trace_total();
  dbg_reply_json(j);
}

void dbg_cmd_d44_ring(int id, const char*) {
  // Takes no count: everything the ring can hold is listed, starting from the oldest entry that
  // has not been overwritten. Before the ring fills, n is the total and the loop starts at 0.
  const uint64_t total = g_card_evcb_seq, n = std::min<uint64_t>(total, CARD_EVCB_RING_SIZE);
  ordered_json entries = ordered_json::array();
  for (uint64_t s = total - n; s < total; ++s) {
    const CardEvcbRecord& r = g_card_evcb_ring[s % CARD_EVCB_RING_SIZE];
    entries.push_back({{"seq", r.seq},
                       {"frame", r.frame},
                       {"old", dbg_hex32(r.old_value)},
                       {"new", dbg_hex32(r.new_value)},
                       {"store_pc", dbg_hex32(r.store_pc)},
                       {"dma_depth", r.dma_depth},
                       {"dma_ch", r.dma_ch},
                       {"dma_madr", dbg_hex32(r.dma_madr)},
                       {"dma_bcr", dbg_hex32(r.dma_bcr)}});
  }
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  j["entries"] = entries;
  dbg_reply_json(j);
}

// The I_MASK change ring: the window of "count" writes before the head,
// oldest first; "only_b7c" keeps the ones that cleared the serial port's bit.
void dbg_cmd_imask_trace(int id, const char* req) {
  const ImaskTrace* t = nullptr;
  imask_trace_ring(&t);
  // A null ring counts as a total of 0. That makes n zero, so the loop below never dereferences t.
  const uint64_t total = t ? t->total : 0;
  const bool only_b7c = dbg_json_int(req, "only_b7c", 0) != 0;
  // An empty ring lists nothing, rather than one blank entry.
  const uint64_t n = std::min<uint64_t>(
      static_cast<uint64_t>(std::clamp(dbg_json_int(req, "count", 64), 1, static_cast<int32_t>(IMASK_TRACE_SIZE))),
      total);
  ordered_json entries = ordered_json::array();
  char mask[8];
  for (uint64_t i = 0; i < n; ++i) {
    // next is the slot the following write will use, so the window ends just before it. Adding the
    // ring size before subtracting n keeps the unsigned sum from wrapping. In a ring of 8 with
    // next 2 and n 5, the slots are 5, 6, 7, 0 and 1.
    const ImaskTraceRecord& r = t->records[(t->next + IMASK_TRACE_SIZE - n + i) % IMASK_TRACE_SIZE];
    if (only_b7c && !r.b7c) continue;
    ordered_json e;
    // The reply copies the text at each assignment, so the same small buffer can serve both masks.
    // Twelve bits print as three digits, which fit with the prefix and terminator.
    std::snprintf(mask, sizeof mask, "0x%03X", r.old_mask & 0xFFFu);
    e["old"] = mask;
    std::snprintf(mask, sizeof mask, "0x%03X", r.new_mask & 0xFFFu);
    e["new"] = mask;
    e["func"] = dbg_hex32(r.func);
    e["pc"] = dbg_hex32(r.pc);
    e["w"] = r.w;
    e["b7s"] = r.b7s;
    e["b7c"] = r.b7c;
    e["exc"] = r.exc;
    entries.push_back(std::move(e));
  }
  ordered_json j = dbg_ok(id);
  j["bit7_sets"] = imask_bit7_set_count();
  j["bit7_clears"] = imask_bit7_clear_count();
  j["total"] = total;
  // "count" is the number of records examined; with "only_b7c" set, the list may be shorter.
  j["count"] = n;
  j["entries"] = entries;
  dbg_reply_json(j);
}

void dbg_cmd_irqctx_ring(int id, const char* req) {
  const int32_t lo = dbg_json_int(req, "frame_lo", -1), hi = dbg_json_int(req, "frame_hi", -1);
  const int32_t count = std::clamp(dbg_json_int(req, "count", 128), 1, static_cast<int32_t>(IRQCTX_RING_SIZE));
  // A ring that has not been allocated is treated as empty, whatever the sequence counter says, so
  // the loop does not index a null pointer.
  const uint64_t total = g_irqctx_ring ? g_irqctx_seq : 0;
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(count), total);
  ordered_json entries = ordered_json::array();
  for (uint64_t s = total - n; s < total; ++s) {
    const IrqCtxEntry& e = g_irqctx_ring[s % IRQCTX_RING_SIZE];
    // Frames are filtered after the newest count entries have been picked, so "emitted" may be
    // below "count" even when older entries would match.
    if (!frame_in(e.frame, lo, hi)) continue;
    entries.push_back({{"seq", e.seq},
                       {"cycle", e.cycle},
                       {"frame", e.frame},
                       {"vblank", e.vblank},
                       {"d44", dbg_hex32(e.d44)},
                       {"cdrom_active", e.cdrom_active},
                       {"dma_depth", e.dma_depth},
                       {"sr", dbg_hex32(e.sr)},
                       {"istat", dbg_hex32(e.istat)},
                       {"imask", dbg_hex32(e.imask)},
                       {"take_pc", dbg_hex32(e.take_pc)},
                       {"real_epc", dbg_hex32(e.real_epc)},
                       {"exit_pc", dbg_hex32(e.exit_pc)},
                       {"exit_reason", e.exit_reason},
                       {"same_thread", e.same_thread},
                       {"restored", e.restored},
                       {"v0_exit", dbg_hex32(e.v0_exit)},
                       {"v0_saved", dbg_hex32(e.v0_saved)},
                       {"v1_exit", dbg_hex32(e.v1_exit)},
                       {"v1_saved", dbg_hex32(e.v1_saved)},
                       {"ra_exit", dbg_hex32(e.ra_exit)},
                       {"ra_saved", dbg_hex32(e.ra_saved)},
                       {"redirects", e.redirects},
                       {"entry_sp", dbg_hex32(e.entry_sp)},
                       {"pump_site", e.pump_site},
                       {"exit_cycle", e.exit_cycle}});
  }
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  j["emitted"] = entries.size();
  j["entries"] = std::move(entries);
  dbg_reply_json(j);
}

// ---- BIOS vector calls and the parity trace ----

void dbg_cmd_hle_dump(int id, const char* req) {
  const uint64_t total = hle_dump_ring();
  const int32_t tail = dbg_json_int(req, "tail", 0);
  ordered_json j = dbg_ok(id);
  // Without a positive "tail" the reply is a short status of the BIOS mode and boot options. "fn",
  // "route" and "since" are read after this point, so they have no effect unless "tail" is given
  // too.
  if (tail <= 0) {
    j["backend"] = bios_mode_name();
    j["boot_skip"] = bios_boot_skip_enabled();
    j["boot_turbo_active"] = bios_boot_turbo_active();
    j["total"] = total;
    return dbg_reply_json(j);
  }
  const int32_t fn = dbg_json_int(req, "fn", -1), route = dbg_json_int(req, "route", -1),
                since = dbg_json_int(req, "since", -1);
  const uint64_t n = std::min<uint64_t>({static_cast<uint64_t>(tail), BIOS_TRACE_RING_SIZE, total});
  const uint64_t oldest = total > BIOS_TRACE_RING_SIZE ? total - BIOS_TRACE_RING_SIZE : 0;
  // "since" replaces the tail window: listing starts at that number, or at the oldest held entry
  // if that is later. With oldest 50, a "since" of 10 starts at 50; one at or past total gives an
  // empty list. Otherwise the start is total - n, which cannot wrap because n is at most total.
  const uint64_t start = since >= 0 ? std::max<uint64_t>(static_cast<uint64_t>(since), oldest) : total - n;
  constexpr size_t kBudget = 8388096;
  size_t used = 0;
  bool truncated = false;
  ordered_json entries = ordered_json::array();
  for (uint64_t s = start; s < total; ++s) {
    const BiosCallTraceEntry* e = hle_dump_helper(s);
    // Entries the helper cannot supply are skipped along with those the filters reject. The filter
    // compares the whole function number, while the reply prints its low byte.
    if (!e || (fn >= 0 && e->fn != static_cast<uint32_t>(fn)) || (route >= 0 && e->route != route)) continue;
    char vec[16], fnh[8];
    std::snprintf(vec, sizeof vec, "0x%X", e->vec);
    std::snprintf(fnh, sizeof fnh, "0x%02X", e->fn & 0xFF);
    ordered_json entry = {{"seq", e->seq},          {"cycle", e->cycle},        {"cycle_last", e->cycle_last},
                          {"vec", vec},             {"fn", fnh},                {"a0", dbg_hex32(e->a0)},
                          {"a1", dbg_hex32(e->a1)}, {"a2", dbg_hex32(e->a2)},   {"a3", dbg_hex32(e->a3)},
                          {"ra", dbg_hex32(e->ra)}, {"v0", dbg_hex32(e->v0)},   {"repeat", e->repeat},
                          {"tcb", e->tcb},          {"exc", e->exc},            {"route", e->route}};
    // Each entry is serialized once just to measure it, plus one byte for the separating comma.
    // The entry that would pass the budget is left out and "truncated" is set. Since the walk goes
    // from old to new, the newest calls are the ones lost.
    used += entry.dump().size() + 1;
    if (used > kBudget) {
      truncated = true;
      break;
    }
    entries.push_back(std::move(entry));
  }
  j["total"] = total;
  j["start"] = start;
  j["entries"] = std::move(entries);
  j["truncated"] = truncated ? 1 : 0;
  dbg_reply_json(j);
}

namespace {
// Writes a six-element array as hex strings or as plain numbers. The hex form narrows to 32 bits,
// so wider values such as cycle counts should use the numeric form.
template <typename T>
ordered_json list6(const T (&values)[6], bool hex) {
  ordered_json list = ordered_json::array();
  for (const T v : values) {
    if (hex) list.push_back(dbg_hex32(static_cast<uint32_t>(v)));
    else list.push_back(v);
  }
  return list;
}
// Compares kind, epc, state and the six watched words, but not pc, ra, sp, frame or cycle. Those
// may differ inside a merged run, and the reply shows them from its last entry.
bool same_run(const ParityTransition& a, const ParityTransition& b) {
  return a.kind == 0 && b.kind == 0 && a.epc == b.epc && a.state == b.state &&
         std::equal(std::begin(a.w), std::end(a.w), std::begin(b.w));
}
}  // namespace

void dbg_cmd_parity_dump(int id, const char* req) {
  // The default and the maximum are both the full ring, so a request without "count" copies
  // everything the ring can hold.
  const uint32_t count = static_cast<uint32_t>(std::clamp(dbg_json_int(req, "count", PARITY_RING), 1,
                                                          static_cast<int32_t>(PARITY_RING)));
  const bool merge = dbg_json_int(req, "transitions", 0) != 0;
  std::vector<ParityTransition> copied;
  // The copy can be large, so a failed allocation is answered as an error and the server keeps
  // running.
  try {
    copied.resize(count);
  } catch (const std::bad_alloc&) {
    return dbg_reply_error(id, "oom");
  }
  // The second limit keeps n within the allocated vector whatever number the copy returns.
  const uint32_t n = std::min(parity_trace_copy(copied.data(), count), count);
  constexpr size_t kBudget = 12u << 20;
  size_t used = 0;
  ordered_json entries = ordered_json::array();
  // The budget is tested before an entry is built, so the one that crosses it is still sent and
  // the reply can end slightly above the limit. dbg_cmd_hle_dump instead drops that entry.
  for (uint32_t i = 0; i < n && used <= kBudget; ++i) {
    // The inner loop moves i to the end of the run while counting it. Five equal entries starting
    // at index 3 leave i at 7 with reps 5, and the outer loop goes on at 8. Without "transitions"
    // every entry has reps 1.
    uint32_t reps = 1;
    // A run of unchanged kind-0 entries is written once, as its last entry.
    while (merge && i + 1 < n && same_run(copied[i], copied[i + 1])) ++i, ++reps;
    const ParityTransition& e = copied[i];
    ordered_json entry = {{"seq", e.seq},           {"frame", e.frame},         {"cycle", e.cycle},
                          {"reps", reps},           {"kind", parity_kind_name(e.kind)},
                          {"cur_tcb", e.cur_tcb},   {"pc", dbg_hex32(e.pc)},    {"ra", dbg_hex32(e.ra)},
                          {"sp", dbg_hex32(e.sp)},  {"epc", dbg_hex32(e.epc)},  {"state", e.state},
                          {"target", dbg_hex32(e.target)}, {"w", list6(e.w, true)},
                          {"wwpc", list6(e.wwpc, true)},   {"wwcy", list6(e.wwcy, false)},
                          {"wwf", list6(e.wwf, false)},    {"wwt", list6(e.wwt, false)}};
    used += entry.dump().size() + 1;
    entries.push_back(std::move(entry));
  }
  ordered_json j = dbg_ok(id);
  j["total"] = parity_trace_total();
  j["armed"] = parity_trace_enabled();
  j["frozen"] = parity_trace_frozen();
  // "count" is the number of entries copied. Merged runs and the budget can both make "emitted"
  // smaller.
  j["count"] = n;
  j["emitted"] = entries.size();
  j["entries"] = std::move(entries);
  dbg_reply_json(j);
}

// ---- the GPU's transfer histories ----
// Both answer every held entry, oldest first, within their reply budgets.

void dbg_cmd_a0_history(int id, const char*) {
  constexpr size_t kBudget = 65036;
  size_t used = 0;
  ordered_json uploads = ordered_json::array();
  const uint32_t count = gpu_a0_transfer_count();
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t x = 0, y = 0, w = 0, h = 0;
    uint32_t fw0 = 0, fw1 = 0, func = 0, sp = 0, ra = 0, s1 = 0, s2 = 0, a0 = 0, a1 = 0, frame = 0;
    // Ten words give the 40 bytes that gpu_a0_transfer_words receives as a byte pointer; the size
    // must stay in step with what that call writes.
    uint32_t stack[10] = {};
    int32_t words = 0;
    const int n = static_cast<int>(i);
    // An entry that cannot be read is skipped before the two further lookups. Its index is not
    // reused, so "i" may have gaps and "count" may exceed the number of uploads listed.
    if (!gpu_a0_transfer_entry(n, &x, &y, &w, &h, &fw0, &fw1, &words)) continue;
    gpu_a0_transfer_words(n, &func, &sp, &ra, &s1, reinterpret_cast<uint8_t*>(stack));
    gpu_a0_transfer_source(n, &s2, &a0, &a1, &frame);
    ordered_json stk = ordered_json::array();
    for (const uint32_t v : stack) stk.push_back(dbg_hex32(v));
    ordered_json entry = {{"i", i},      {"x", x},          {"y", y},           {"w", w},
                          {"h", h},      {"fw0", dbg_hex32(fw0)}, {"fw1", dbg_hex32(fw1)}, {"words", words},
                          {"func", dbg_hex32(func)}, {"sp", dbg_hex32(sp)}, {"ra", dbg_hex32(ra)},
                          {"s1", dbg_hex32(s1)}, {"s2", dbg_hex32(s2)}, {"a0", dbg_hex32(a0)},
                          {"a1", dbg_hex32(a1)}, {"frame", frame}, {"stk", std::move(stk)}};
    used += entry.dump().size() + 1;
    // The list stops at the first entry that would pass the budget, and as the walk is oldest
    // first, later transfers are missing then. No flag is sent; a client can compare the last "i"
    // with "count".
    if (used > kBudget) break;
    uploads.push_back(std::move(entry));
  }
  ordered_json j = dbg_ok(id);
  j["count"] = count;
  j["uploads"] = std::move(uploads);
  dbg_reply_json(j);
}

void dbg_cmd_c0_history(int id, const char*) {
  constexpr size_t kBudget = 65236;
  size_t used = 0;
  ordered_json reads = ordered_json::array();
  const uint32_t count = gpu_c0_transfer_count();
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t x = 0, y = 0, w = 0, h = 0;
    uint32_t func = 0, sp = 0, s1 = 0, fw0 = 0, fw1 = 0;
    int32_t words = 0;
    const int n = static_cast<int>(i);
    // Returns most fields in one call; the frame number comes from a separate lookup by the same
    // index. The word count is sent under the name "reads".
    if (!gpu_c0_transfer_entry(n, &x, &y, &w, &h, &func, &sp, &s1, &fw0, &fw1, &words)) continue;
    ordered_json entry = {{"i", i},     {"frame", gpu_c0_transfer_word(n)}, {"x", x}, {"y", y},
                          {"w", w},     {"h", h}, {"func", dbg_hex32(func)}, {"sp", dbg_hex32(sp)},
                          {"s1", dbg_hex32(s1)}, {"fw0", dbg_hex32(fw0)}, {"fw1", dbg_hex32(fw1)}, {"reads", words}};
    // The extra byte allows for the comma between entries, so used follows the length of the
    // finished array.
    used += entry.dump().size() + 1;
    if (used > kBudget) break;
    reads.push_back(std::move(entry));
  }
  ordered_json j = dbg_ok(id);
  j["count"] = count;
  // "count" is the number of entries the walk covers, while "total" comes from the GPU's separate
  // transfer counter.
  j["total"] = gpu_c0_transfer_total();
  j["reads"] = std::move(reads);
  dbg_reply_json(j);
}

// ---- video timing, the next interrupt-capable event, delivery accounting ----

void dbg_cmd_vblank_rate(int id, const char*) {
  const GpuAuxState& aux = g_gpu_aux;
  ordered_json j = dbg_ok(id);
  j["cycle_paced_raise"] = g_vblank_paced_raises;
  j["delivered"] = g_vblank_delivered;
  j["pollhack_raise"] = aux.pollhack_raise;
  j["doff_min"] = aux.doff_min;
  j["doff_max"] = aux.doff_max;
  j["doff_cnt"] = aux.doff_cnt;
  j["video_standard"] = video_is_pal() ? "PAL" : "NTSC";
  j["vblank_cycles"] = g_vblank_period_cycles;
  j["hblank_cycles"] = g_hblank_period_cycles;
  j["lines_per_frame"] = g_lines_per_frame;
  j["video_standard_changes"] = video_standard_changes();
  dbg_reply_json(j);
}

// Each device's distance under the current I_MASK (all ones: nothing due).
void dbg_cmd_cycles_to_next_event(int id, const char*) {
  // The mask is read once and handed to all four devices, so their distances are computed under
  // the same interrupt mask and can be compared with each other. The combined figure comes from
  // its own call, which takes no mask.
  const uint32_t mask = g_i_mask;
  ordered_json j = dbg_ok(id);
  j["i_stat"] = dbg_hex32(g_i_stat);
  j["i_mask"] = dbg_hex32(mask);
  j["cycles_to_next_event"] = cycles_to_next_irq_event();
  j["timers"] = timer_cycles_to_next_event(mask);
  j["cdrom"] = cdrom_cycles_to_next_event(mask);
  j["dma"] = dma_cycles_to_next_event(mask);
  j["sio"] = sio_cycles_to_next_event(mask);
  dbg_reply_json(j);
}

void dbg_cmd_irq_exc_stats(int id, const char*) {
  uint64_t deliveries = 0, exits = 0, exc_cycles = 0;
  // Only the last of the six counters is wanted here; the others are declined with null pointers.
  safepoint_probe_counters(nullptr, nullptr, nullptr, nullptr, nullptr, &deliveries);
  irq_exit_stats(&exits, &exc_cycles);
  // The arrays start without values, so irq_line_stats has to fill all twelve elements of both
  // before the loop below reads them.
  uint64_t n[12], cyc[12];
  irq_line_stats(n, cyc);
  // Interrupt lines 0..10 in I_STAT order, then deliveries of no line (a
  // software interrupt).
  static const char* const kSources[12] = {"vblank", "gpu",  "cdrom", "dma", "tmr0",     "tmr1",
                                           "tmr2",   "sio0", "sio1",  "spu", "lightpen", "sw"};
  ordered_json src = ordered_json::object();
  // The index ties a name to its counters, so kSources must keep the order used by irq_line_stats.
  // For example, index 2 is the CD-ROM line, and n[2] and cyc[2] appear under "cdrom".
  for (int i = 0; i < 12; ++i) src[kSources[i]] = {{"n", n[i]}, {"cyc", cyc[i]}};
  ordered_json j = dbg_ok(id);
  j["cycle"] = cycle_now();
  j["frame"] = g_frame_counter;
  j["deliveries"] = deliveries;
  j["exits"] = exits;
  j["exc_cycles"] = exc_cycles;
  j["src"] = std::move(src);
  dbg_reply_json(j);
}
