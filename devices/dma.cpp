/*
 * Emulates the seven-channel DMA controller: register access, transfers between RAM and the
 * devices, completion interrupts, save states and diagnostic rings. A CHCR write with the busy bit
 * set goes from dma_write to dma_run_channel, which sizes the transfer and hands it to the
 * channel's start function. GPU blocks and channels 4, 5 and 6 move their data at the kick, while
 * MDEC, CD and GPU list transfers advance in slices as dma_advance spends cycles. Completions go
 * through dma_channel_complete, which clears busy and raises the interrupt. Device calls go
 * through a replaceable link table.
 */
#include "devices/dma.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/bus.h"
#include "core/cycles.h"
#include "core/events.h"
#include "core/exec_links.h"
#include "core/pages.h"
#include "devices/audio_out.h"
#include "devices/cdrom.h"
#include "devices/irq.h"
#include "devices/mdec.h"
#include "devices/spu.h"
#include "core/hooks/diagnostics.h"
#include "devices/hooks/gpu_ports.h"
#include "core/hooks/overlay_runtime.h"
#include "devices/hooks/overlay_capture.h"
#include "psx_runtime.h"

// Above zero while DMA code is at work. Scopes can nest, so each increment needs its matching
// decrement on the way out.
int32_t g_dma_depth = 0;
// -1 means no transfer is in progress. transfer_enter saves the previous value and transfer_leave
// puts it back, so a nested transfer does not lose the outer one.
int32_t g_dma_cur_channel = -1;
uint32_t g_dma_cur_madr = 0;
// transfer_enter fills this with the raw BCR value. In sync mode 1 that is the block count in the
// upper half and the block size in the lower half, not their product.
uint32_t g_dma_cur_words = 0;
uint32_t g_dma_start_pc = 0;

namespace {

constexpr uint32_t kDmaBase = 0x1F801080;
constexpr uint32_t kDpcrAddr = 0x1F8010F0;
constexpr uint32_t kDicrAddr = 0x1F8010F4;
constexpr uint32_t kNone = 0xFFFFFFFFu;
// DICR bits a write replaces directly: 0-6, 15 and 16-23. The flags in 24-30 are left out because
// writing 1 clears them, and bit 31 is left out because it is computed on read.
constexpr uint32_t kDicrWritable = 0x00FF807F;
// 0x80000 words are 2 MiB. dma_run_channel treats a longer transfer as fatal, and dma_state_load
// refuses a blob that holds one.
constexpr uint32_t kMaxWords = 0x80000;
constexpr uint32_t kChcrBusy = 1u << 24;
constexpr uint32_t kChcrTrigger = 1u << 28;

constexpr uint16_t kRingDmaKick = 5;
constexpr uint16_t kRingDmaDone = 6;
constexpr uint16_t kRingDmaSched = 8;
constexpr uint16_t kRingEnq = 9;
constexpr uint16_t kRingDeq = 10;

DmaChannelRegs g_regs[7];
// The enable bit is bit 3 of each channel's nibble. The digits 1 to 7 all have it clear, so after
// a reset no channel runs until DPCR is written.
uint32_t g_dpcr = 0x07654321;
uint32_t g_dicr = 0;
DmaMdecChannel g_mdec[2];
DmaCdChannel g_cd;
// Completion timers for transfers whose data has already moved (GPU blocks and SPU). The channel
// stays busy until its timer runs out in dma_advance.
DmaPendingCompletion g_pending[7];
// Store PC that kicked each channel, kept because MDEC and CD words move long after the kick;
// transfer_enter publishes it again for every slice.
uint32_t g_channel_start_pc[7];

// Diagnostic rings, allocated on first record.
std::unique_ptr<DmaTraceEntry[]> g_trace;
uint64_t g_trace_total = 0;
std::unique_ptr<DmaCdHistoryEntry[]> g_cd_history;
uint64_t g_cd_history_total = 0;
bool g_cd_history_open = false;

struct CdReadLogEntry {
  int32_t lba;
  uint32_t dest;
  uint32_t size;
};
constexpr uint32_t kCdReadLogSize = 65536;
// Unlike the trace and the CD history, this log is not cleared by dma_reset, so its indices keep
// growing across resets.
std::unique_ptr<CdReadLogEntry[]> g_cd_read_log;
uint64_t g_cd_read_log_total = 0;

// ---- links to the devices ----
int real_mdec_dma_in_ready() {
  return mdec_dma_in_ready() ? 1 : 0;
}
int real_mdec_output_pending() {
  return mdec_output_pending() ? 1 : 0;
}
uint32_t real_mdec_read_output_word() {
  return mdec_read_output_word();
}
uint32_t real_mdec_dma_write(const uint32_t* w, uint32_t n) {
  return mdec_dma_write(w, n);
}
void real_mdec_dma_write_word(uint32_t w) {
  mdec_dma_write_word(w);
}
void real_mdec_in_start(uint32_t a) {
  mdec_dma_in_start(a);
}
void real_mdec_out_start(uint32_t a) {
  mdec_dma_out_start(a);
}
void real_mdec_in_finished(uint32_t a, uint32_t n) {
  mdec_count_dma_in(a, n);
}
void real_mdec_out_finished(uint32_t a, uint32_t n) {
  mdec_dma_out_finished(a, n);
}
int real_mdec_busy() {
  return mdec_busy() ? 1 : 0;
}
void real_gpu_set_next_source_addr(uint32_t a) {
  gpu_set_next_source_addr(a);
}
void real_gp0_write(uint32_t w) {
  gp0_write(w);
}
uint32_t real_gpu_read_data() {
  return gpu_read_data();
}
int real_cdrom_dma_ready() {
  return cdrom_dma_ready() ? 1 : 0;
}
uint32_t real_cdrom_dma_read_word() {
  return cdrom_dma_read_word();
}
uint32_t real_cdrom_dma_words() {
  return cdrom_dma_words();
}
int32_t real_cdrom_target_lba() {
  return cdrom_target_lba();
}
uint32_t real_spu_dma_write(uint32_t w) {
  return spu_dma_write(w);
}
uint32_t real_spu_dma_read() {
  return spu_dma_read();
}
void real_audio_event_record(uint32_t k, uint32_t a, uint32_t b) {
  audio_event_record(k, a, b);
}
void real_fatal(const char* message) {
  crash_fatal(message);
}

// Positional initialisation: the entries must stay in the order of the fields in DmaLinks. Two
// neighbours with the same signature could be swapped without a compile error.
constexpr DmaLinks kDefaultLinks{
    real_mdec_dma_in_ready,
    real_mdec_output_pending,
    real_mdec_read_output_word,
    real_mdec_dma_write,
    real_mdec_dma_write_word,
    real_mdec_in_start,
    real_mdec_out_start,
    real_mdec_in_finished,
    real_mdec_out_finished,
    real_mdec_busy,
    real_gpu_set_next_source_addr,
    real_gp0_write,
    real_gpu_read_data,
    real_cdrom_dma_ready,
    real_cdrom_dma_read_word,
    real_cdrom_dma_words,
    real_cdrom_target_lba,
    real_spu_dma_write,
    real_spu_dma_read,
    real_audio_event_record,
    real_fatal,
};
DmaLinks g_links = kDefaultLinks;

// ---- helpers ----
uint32_t ram_addr(uint32_t address) {
  // Drops the segment bits, wraps to the RAM size and clears the two low bits, so every address
  // the transfer loops use is a word-aligned RAM offset.
  return address & g_ram_mask & 0x7FFFFCu;
}
// CHCR bit 1 selects descending addresses. The result is masked again, so stepping down from 0
// wraps to the last word of RAM instead of leaving it.
uint32_t step_addr(uint32_t address, uint32_t chcr) {
  return ram_addr((chcr & 2) ? address - 4 : address + 4);
}
bool channel_enabled(int n) {
  // Channel 3, for example, is enabled by DPCR bit 3 + 4 * 3 = 15.
  return (g_dpcr >> (3 + 4 * n)) & 1;
}
uint32_t sync_mode(uint32_t chcr) {
  return (chcr >> 9) & 3;
}

uint32_t dicr_read_form(uint32_t dicr) {
  // Bit 31 is derived on each read and never trusted from the stored value: it is set when bit 15
  // forces it, or when bit 23 is on and at least one channel flag is set.
  const bool master = (dicr & 0x8000) || ((dicr & 0x800000) && (dicr & 0x7F000000));
  return (dicr & 0x7FFFFFFFu) | (master ? 0x80000000u : 0u);
}
bool dicr_master(uint32_t dicr) {
  return dicr_read_form(dicr) >> 31;
}
uint32_t dicr_flags(uint32_t dicr) {
  return (dicr >> 24) & 0x7F;
}

// Hands out the next ring slot, zeroed and stamped with the state common to all records. The
// caller fills in the rest at once, since the slot is reused after DMA_TRACE_SIZE further records.
DmaTraceEntry* trace_slot() {
  if (!g_trace) g_trace.reset(new DmaTraceEntry[DMA_TRACE_SIZE]());
  DmaTraceEntry* e = &g_trace[g_trace_total % DMA_TRACE_SIZE];
  std::memset(e, 0, sizeof *e);
  e->seq = g_trace_total++;
  e->frame = uint32_t(g_frame_counter);
  e->func = g_current_func;
  e->pc = g_last_store_pc;
  e->dpcr = g_dpcr;
  return e;
}

void trace_channel(uint32_t kind, int n, uint32_t words, uint32_t dicr_before, uint32_t istat_before) {
  DmaTraceEntry* e = trace_slot();
  e->kind = kind;
  e->ch = uint32_t(n);
  e->words = words;
  e->madr = g_regs[n].madr;
  e->bcr = g_regs[n].bcr;
  e->chcr = g_regs[n].chcr;
  e->dicr_before = dicr_read_form(dicr_before);
  e->dicr_after = dicr_read_form(g_dicr);
  e->i_stat_before = istat_before;
  e->i_stat_after = g_i_stat;
}

// ---- CD history ----
DmaCdHistoryEntry* cd_history_current() {
  // Null when no entry is open, including after the history was cleared in the middle of a
  // transfer. The word and close helpers then do nothing, and the transfer itself goes on.
  if (!g_cd_history || !g_cd_history_open || g_cd_history_total == 0) return nullptr;
  return &g_cd_history[(g_cd_history_total - 1) % DMA_CD_HISTORY_SIZE];
}

void cd_history_open(uint32_t start, uint32_t words) {
  if (!g_cd_history) g_cd_history.reset(new DmaCdHistoryEntry[DMA_CD_HISTORY_SIZE]());
  DmaCdHistoryEntry* e = &g_cd_history[g_cd_history_total % DMA_CD_HISTORY_SIZE];
  std::memset(e, 0, sizeof *e);
  e->seq = g_cd_history_total++;
  e->frame_start = uint32_t(g_frame_counter);
  e->start_addr = e->final_addr = start;
  e->requested_words = words;
  e->bcr = g_regs[3].bcr;
  e->chcr = g_regs[3].chcr;
  e->dpcr = g_dpcr;
  e->dicr_start = dicr_read_form(g_dicr);
  e->i_stat_start = g_i_stat;
  e->func = g_current_func;
  e->pc = g_last_store_pc;
  e->target_lba = g_links.cdrom_target_lba();
  g_cd_history_open = true;
}

void cd_history_word(uint32_t word) {
  DmaCdHistoryEntry* e = cd_history_current();
  if (!e) return;
  // The first 16 words are kept in order, while last16 is a small ring. After 20 words, words 16
  // to 19 sit in slots 0 to 3 and the oldest kept word is in slot 4.
  if (e->moved_words < 16) e->first16[e->moved_words] = word;
  e->last16[e->moved_words % 16] = word;
  e->moved_words++;
}

void cd_history_close(int completed) {
  // The entry must be fetched before the open flag is cleared, because cd_history_current returns
  // null once it is.
  DmaCdHistoryEntry* e = cd_history_current();
  g_cd_history_open = false;
  if (!e) return;
  e->frame_end = uint32_t(g_frame_counter);
  e->final_addr = g_regs[3].madr;
  e->dicr_end = dicr_read_form(g_dicr);
  e->i_stat_end = g_i_stat;
  e->completed = uint8_t(completed);
}

void cd_read_log_append(int32_t lba, uint32_t dest, uint32_t size) {
  if (!g_cd_read_log) g_cd_read_log.reset(new CdReadLogEntry[kCdReadLogSize]());
  g_cd_read_log[g_cd_read_log_total % kCdReadLogSize] = {lba, dest, size};
  g_cd_read_log_total++;
}

bool in_kernel_stack_window(uint32_t addr) {
  // The top 256 KB of a 2 MB RAM. Transfers that start here are kept out of the overlay capture
  // and the CD read log; only the start address is tested, not the end.
  return addr >= 0x1C0000 && addr < 0x200000;
}

// Length of a RAM range starting at `start`, clipped to the end of RAM.
uint32_t clip_to_ram(uint32_t start, uint64_t bytes) {
  // The byte count is 64-bit so that a word count times 4 cannot wrap before the comparison.
  if (start >= g_ram_size) return 0;
  const uint64_t room = g_ram_size - start;
  return uint32_t(bytes < room ? bytes : room);
}

// Sets the current-transfer globals for channel n; returns what to restore.
struct TransferScope {
  int32_t channel;
  uint32_t madr, words, pc;
};
TransferScope transfer_enter(int n) {
  TransferScope saved{g_dma_cur_channel, g_dma_cur_madr, g_dma_cur_words, g_dma_start_pc};
  g_dma_depth++;
  g_dma_cur_channel = n;
  g_dma_cur_madr = g_regs[n].madr;
  g_dma_cur_words = g_regs[n].bcr;
  g_dma_start_pc = g_channel_start_pc[n];
  return saved;
}
void transfer_leave(const TransferScope& saved) {
  g_dma_depth--;
  g_dma_cur_channel = saved.channel;
  g_dma_cur_madr = saved.madr;
  g_dma_cur_words = saved.words;
  g_dma_start_pc = saved.pc;
}

// Turns BCR into a length in words. In sync mode 1 it is block count times block size, so BCR
// 0x00200010 gives 0x20 * 0x10 = 0x200 words. In the other modes only the low half counts.
uint32_t word_count(int n) {
  const uint32_t bcr = g_regs[n].bcr;
  const uint32_t chcr = g_regs[n].chcr;
  const uint32_t bs = bcr & 0xFFFF;
  const uint32_t ba = bcr >> 16;
  const uint32_t sync = sync_mode(chcr);
  // GPU block mode takes the product as it stands, so a zero in either half gives 0 words and
  // start_gpu completes at once. On the paths below, zero means 0x10000 for the block size and 1
  // for the block count.
  if (n == 2 && sync == 1) return ba * bs;
  // With a block size of zero the CD side supplies the length, and it may be 0; start_cd handles
  // that case.
  if (n == 3 && bs == 0) return g_links.cdrom_dma_words();
  const uint32_t bs0 = bs ? bs : 0x10000;
  if (sync == 1) return bs0 * (ba ? ba : 1);  // at most 0x10000 * 0xFFFF, fits in 32 bits
  return bs0;
}

void schedule_pending(int n, uint32_t words, uint32_t remaining) {
  g_pending[n] = {1, words, remaining};
  event_ring_push_value(kRingDmaSched, uint8_t(n), g_regs[n].chcr);
}

// The output channel finds nothing to read and nothing that could still
// produce any: no command collecting and no input transfer running. The
// console completes such a transfer anyway, the words it lacks reading 0.
bool mdec_out_starved() {
  return !g_links.mdec_output_pending() && !g_links.mdec_busy() && !g_mdec[0].active;
}

// ---- channel starts ----
void start_mdec(int n, uint32_t words) {
  DmaMdecChannel& m = g_mdec[n];
  // A second kick while the channel is running leaves its progress alone.
  if (m.active) return;
  m.active = 1;
  m.total_words = m.remaining_words = words;
  // Credit is the cycle budget not yet spent on words. It starts empty, so nothing moves until
  // dma_advance passes time to the channel.
  m.credit = 0;
  m.reserved = 0;
  if (n == 0)
    g_links.mdec_in_start(ram_addr(g_regs[n].madr));
  else
    g_links.mdec_out_start(ram_addr(g_regs[n].madr));
  m.started = 1;
}

void start_gpu(uint32_t words) {
  DmaChannelRegs& r = g_regs[2];
  const uint32_t sync = sync_mode(r.chcr);
  const bool from_ram = r.chcr & 1;
  if (sync == 2) {
    // Towards RAM a list means nothing; the list from RAM is started by the caller.
    dma_channel_complete(2);
    return;
  }
  uint32_t moved = 0;
  uint32_t addr = ram_addr(r.madr);
  if (from_ram) {
    for (; moved < words; moved++) {
      g_dma_cur_madr = addr;
      const uint32_t w = bus_read32(addr);
      // The source address must be set before the word is sent, so that the GPU side can tie each
      // word to where it came from.
      g_links.gpu_set_next_source_addr(addr);
      g_links.gp0_write(w);
      addr = step_addr(addr, r.chcr);
    }
  } else if (sync == 1) {
    for (; moved < words; moved++) {
      g_dma_cur_madr = addr;
      bus_write32(addr, g_links.gpu_read_data());
      addr = step_addr(addr, r.chcr);
    }
  } else {
    words = 0;  // manual towards RAM: nothing moves
  }
  // MADR moves on only if words were transferred; the manual case towards RAM leaves it untouched.
  if (moved) r.madr = addr;
  // In the timing sandbox the completion is immediate, so no timer is left behind. Otherwise the
  // channel stays busy for one cycle per word although all data has already moved.
  if (words == 0 || g_timing_sandbox_active) {
    dma_channel_complete(2);
    return;
  }
  schedule_pending(2, words, words);
}

void start_cd(uint32_t words) {
  DmaChannelRegs& r = g_regs[3];
  // A CD transfer from RAM is dropped: busy is cleared here directly, without
  // dma_channel_complete, so no DICR flag is set and no completion is traced.
  if (r.chcr & 1) {
    r.chcr &= ~(kChcrBusy | kChcrTrigger);
    return;
  }
  if (g_cd.active) return;
  g_cd.active = 1;
  g_cd.reserved = 0;
  g_cd.total_words = g_cd.remaining_words = words;
  g_cd.credit = 0;
  g_cd.start_addr = ram_addr(r.madr);
  cd_history_open(g_cd.start_addr, words);
  // An empty transfer has to finish here, because advance_cd completes a channel only after moving
  // words.
  if (words == 0) {
    cd_history_close(1);
    g_cd = {};
    dma_channel_complete(3);
  }
}

// Moves the whole block at the kick and delays only the completion, by 48 cycles per word: 16
// words keep the channel busy for 768 cycles.
void start_spu(uint32_t words) {
  DmaChannelRegs& r = g_regs[4];
  const bool from_ram = r.chcr & 1;
  const uint32_t start = ram_addr(r.madr);
  uint32_t addr = start;
  for (uint32_t i = 0; i < words; i++) {
    g_dma_cur_madr = addr;
    if (from_ram)
      g_links.spu_dma_write(bus_read32(addr));
    else
      bus_write32(addr, g_links.spu_dma_read());
    addr = step_addr(addr, r.chcr);
  }
  g_links.audio_event_record(from_ram ? 8 : 11, words, start);
  r.madr = addr;
  if (g_timing_sandbox_active) {
    dma_channel_complete(4);
    return;
  }
  const uint64_t cycles = uint64_t(words) * 48;
  schedule_pending(4, words, cycles > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(cycles));
}

void start_pio(uint32_t words) {
  DmaChannelRegs& r = g_regs[5];
  uint32_t addr = ram_addr(r.madr);
  for (uint32_t i = 0; i < words; i++) {
    g_dma_cur_madr = addr;
    if (r.chcr & 1)
      (void)bus_read32(addr);
    else
      bus_write32(addr, 0);
    addr = step_addr(addr, r.chcr);
  }
  r.madr = addr;
  dma_channel_complete(5);
}

// Builds an empty ordering table downwards from MADR, each entry pointing at the word below and
// the last holding the end marker. With MADR 0x100 and a count of 4, 0x100 gets 0xFC, 0xFC gets
// 0xF8, 0xF8 gets 0xF4, and 0xF4 gets 0xFFFFFF. The CHCR step bit is not consulted and MADR keeps
// its start value.
void start_otc() {
  DmaChannelRegs& r = g_regs[6];
  const uint32_t bs = r.bcr & 0xFFFF;
  const uint32_t count = bs ? bs : 0x10000;
  uint32_t addr = ram_addr(r.madr);
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t below = ram_addr(addr - 4);
    g_dma_cur_madr = addr;
    bus_write32(addr, i + 1 == count ? 0xFFFFFFu : (below & 0xFFFFFFu));
    addr = below;
  }
  dma_channel_complete(6);
}

// ---- advance pieces ----
void advance_cd(uint32_t cycles) {
  DmaChannelRegs& r = g_regs[3];
  // Clearing the DPCR enable bit pauses the transfer: the state stays in g_cd and no credit is
  // added until the bit is set again.
  if (!g_cd.active || !(r.chcr & kChcrBusy) || (r.chcr & 1) || !channel_enabled(3)) return;
  // The drive does not hold the transfer back: what its buffer lacks (no
  // sector, or one already read) arrives as zeros, and the transfer completes
  // as the console's does.
  g_cd.credit = (uint64_t(g_cd.credit) + cycles > 0xFFFFFFFFull) ? 0xFFFFFFFFu : g_cd.credit + cycles;
  const TransferScope saved = transfer_enter(3);
  // True on the first slice only: dma_advance passes at least one cycle, and one credit moves one
  // word, so remaining_words has dropped by the next call. The range is announced before any word
  // of it is written.
  if (g_cd.remaining_words == g_cd.total_words && !in_kernel_stack_window(g_cd.start_addr))
    capture_note_write_range(g_cd.start_addr, clip_to_ram(g_cd.start_addr, uint64_t(g_cd.total_words) * 4));
  uint32_t addr = ram_addr(r.madr);
  uint32_t moved = 0;
  while (g_cd.remaining_words && moved < g_cd.credit) {
    const uint32_t w = g_links.cdrom_dma_ready() ? g_links.cdrom_dma_read_word() : 0;
    g_dma_cur_madr = addr;
    bus_write32(addr, w);
    ram_pages_mark_written(addr, 4);
    cd_history_word(w);
    addr = step_addr(addr, r.chcr);
    g_cd.remaining_words--;
    moved++;
  }
  g_cd.credit -= moved;
  // MADR must be stored before cd_history_close, which copies it as the final address.
  r.madr = addr;
  transfer_leave(saved);
  if (g_cd.remaining_words) return;
  cd_history_close(1);
  // The log and the capture describe a range that grows upwards from start_addr, so a descending
  // transfer is left out. The capture reads the data from RAM, so it comes after the last word.
  if (g_cd.total_words && !(r.chcr & 2) && !in_kernel_stack_window(g_cd.start_addr)) {
    const uint32_t length = clip_to_ram(g_cd.start_addr, uint64_t(g_cd.total_words) * 4);
    const int32_t lba = g_links.cdrom_target_lba();
    if (lba >= 0) cd_read_log_append(lba, g_cd.start_addr, length);
    capture_note_load(g_cd.start_addr, length, bus_ram_base() + g_cd.start_addr);
  }
  // The channel is made idle before it completes, so whatever runs from the completion finds no CD
  // transfer in progress.
  g_cd = {};
  g_pending[3] = {};
  dma_channel_complete(3);
}

uint32_t min_u32(uint32_t a, uint32_t b) {
  return a < b ? a : b;
}

// Terms shared by the two interrupt-oriented queries; `irq_only` keeps only
// channels whose completion can interrupt.
uint32_t next_event_terms(bool irq_only) {
  // With irq_only a channel counts only if DICR bit 23 and its own enable bit are set; channel 3,
  // for example, needs bits 23 and 19.
  auto counts = [&](int n) { return !irq_only || ((g_dicr & 0x800000) && (g_dicr & (1u << (16 + n)))); };
  // kNone is the largest 32-bit value, so any real term replaces it and it survives only when
  // nothing is under way.
  uint32_t best = kNone;
  for (int n = 0; n < 2; n++) {
    const DmaMdecChannel& m = g_mdec[n];
    if (m.active && counts(n)) best = min_u32(best, m.remaining_words > m.credit ? m.remaining_words - m.credit : 0);
  }
  if (g_cd.active && counts(3))
    best = min_u32(best, g_cd.remaining_words > g_cd.credit ? g_cd.remaining_words - g_cd.credit : 0);
  if (g_dma_list_walk.active && counts(2)) best = min_u32(best, dma_gpu_list_cycles_left(&g_dma_list_walk));
  for (int n = 0; n < 7; n++)
    if (g_pending[n].active && counts(n)) best = min_u32(best, g_pending[n].remaining);
  return best;
}

// Loads one little-endian field from the blob cursor.
template <typename T>
T take(const uint8_t*& p) {
  // memcpy allows reading at any alignment. The cursor moves by the size of the type, so the type
  // named at each call is part of the blob layout.
  T v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}
template <typename T>
void put(uint8_t*& p, T v) {
  // The field's own type decides how many bytes are written. Changing the width of a saved field
  // changes the layout and must be matched in dma_state_load.
  std::memcpy(p, &v, sizeof v);
  p += sizeof v;
}

}  // namespace

// Returns the live table by reference, so a caller can replace single device calls;
// dma_links_default gives the originals to put back.
DmaLinks& dma_links() {
  return g_links;
}

const DmaChannelRegs& dma_channel_regs(int channel) {
  return g_regs[(channel >= 0 && channel < 7) ? channel : 0];
}
void dma_set_madr(int channel, uint32_t value) {
  if (channel >= 0 && channel < 7) g_regs[channel].madr = value;
}
const DmaLinks& dma_links_default() {
  return kDefaultLinks;
}

// ---------------------------------------------------------------- registers

uint32_t dma_read(uint32_t address) {
  if (address == kDicrAddr) return dicr_read_form(g_dicr);
  if (address == kDpcrAddr) return g_dpcr;
  if (address >= kDmaBase && address < kDmaBase + 7 * 16) {
    const int n = int((address - kDmaBase) >> 4);
    switch (address & 0xF) {
      case 0:
        return g_regs[n].madr;
      case 4:
        return g_regs[n].bcr;
      case 8:
        // Reading the GPU channel's CHCR has a side effect: the list code is told about it.
        // Inspection code that must not disturb the guest can use dma_channel_regs.
        if (n == 2) dma_gpu_list_note_chcr_read();
        return g_regs[n].chcr;
      default:
        return 0;
    }
  }
  g_io_unhandled_reads++;
  return 0;
}

// Mask selects the bits the access really writes, so narrow stores leave the rest of the register
// as it was.
void dma_write(uint32_t address, uint32_t value, uint32_t mask) {
  if (address == kDicrAddr) {
    const uint32_t old = g_dicr;
    const uint32_t istat_before = g_i_stat;
    const uint32_t written = value & mask;
    uint32_t next = (old & ~(mask & kDicrWritable)) | (written & kDicrWritable);
    // Writing 1 to a flag acknowledges it: 0x08000000 clears the flag of channel 3 and keeps the
    // others.
    next &= ~(written & 0x7F000000u);
    g_dicr = next;
    // The interrupt is raised on the rise of the master bit. If it was already set before the
    // write, no second one is raised.
    if (!dicr_master(old)) {
      if ((written & 0x8000) || ((next & 0x800000) && (next & 0x7F000000))) irq_raise(IRQ_DMA, dicr_flags(next));
    }
    DmaTraceEntry* e = trace_slot();
    e->kind = 'W';
    e->ch = 0xFFFFFFFFu;
    e->reg_addr = address;
    e->reg_value = value;
    e->reg_mask = mask;
    e->dicr_before = dicr_read_form(old);
    e->dicr_after = dicr_read_form(g_dicr);
    e->i_stat_before = istat_before;
    e->i_stat_after = g_i_stat;
    return;
  }
  if (address == kDpcrAddr) {
    g_dpcr = (g_dpcr & ~mask) | (value & mask);
    return;
  }
  if (address >= kDmaBase && address < kDmaBase + 7 * 16) {
    const int n = int((address - kDmaBase) >> 4);
    DmaChannelRegs& r = g_regs[n];
    switch (address & 0xF) {
      case 0:
        r.madr = (r.madr & ~mask) | (value & mask);
        return;
      case 4:
        r.bcr = (r.bcr & ~mask) | (value & mask);
        return;
      case 8:
        r.chcr = (r.chcr & ~mask) | (value & mask);
        // A narrow store that does not cover bit 24 changes CHCR without starting or stopping
        // anything. When it is covered, a 1 kicks the channel and a 0 cancels it.
        if (mask & kChcrBusy) {
          if (value & kChcrBusy)
            dma_run_channel(n);
          else
            dma_channel_cancel(n);
        }
        return;
      default:
        return;
    }
  }
  g_io_unhandled_writes++;
}

void dma_write32(uint32_t address, uint32_t value) {
  dma_write(address, value, 0xFFFFFFFFu);
}

// Returns registers, transfers and timers to their power-on state. The link table and the
// allocated rings stay; the trace and CD history merely start counting from zero again.
void dma_reset() {
  std::memset(g_regs, 0, sizeof g_regs);
  g_dpcr = 0x07654321;
  g_dicr = 0;
  std::memset(g_mdec, 0, sizeof g_mdec);
  g_cd = {};
  std::memset(g_pending, 0, sizeof g_pending);
  std::memset(g_channel_start_pc, 0, sizeof g_channel_start_pc);
  dma_gpu_list_reset(&g_dma_list_walk);
  g_trace_total = 0;
  g_cd_history_total = 0;
  g_cd_history_open = false;
}

// ---------------------------------------------------------------- start / complete / cancel

void dma_run_channel(int n) {
  if (n < 0 || n > 6) return;
  DmaChannelRegs& r = g_regs[n];
  // A kick on a disabled channel leaves busy set and starts nothing.
  if (!(r.chcr & kChcrBusy) || !channel_enabled(n)) return;
  r.chcr &= ~kChcrTrigger;
  // Tests direction and sync mode together: bit 0 set means from RAM, and bits 9-10 holding 2 mean
  // linked list. A list has no length in BCR, so it skips word_count and the length guard.
  const bool list_from_ram = n == 2 && (r.chcr & 0x601) == 0x401;
  const uint32_t words = list_from_ram ? 0 : word_count(n);
  trace_channel('S', n, words, g_dicr, g_i_stat);
  event_ring_push_value(kRingDmaKick, uint8_t(n), r.chcr);
  event_ring_push_value(kRingEnq, uint8_t(n + 1), words);
  if (!list_from_ram && words > kMaxWords) {
    char message[160];
    std::snprintf(message, sizeof message,
                  "DMA ch%d insane transfer length 0x%X words (MADR=0x%08X BCR=0x%08X CHCR=0x%08X)", n, words, r.madr,
                  r.bcr, r.chcr);
    g_links.fatal(message);
    std::abort();  // the fatal path does not come back
  }
  // Must come before transfer_enter, which publishes this value as g_dma_start_pc.
  g_channel_start_pc[n] = g_last_store_pc;
  const TransferScope saved = transfer_enter(n);
  switch (n) {
    case 0:
    case 1:
      start_mdec(n, words);
      break;
    case 2:
      if (!list_from_ram) start_gpu(words);
      break;
    case 3:
      start_cd(words);
      break;
    case 4:
      start_spu(words);
      break;
    case 5:
      start_pio(words);
      break;
    case 6:
      start_otc();
      break;
  }
  transfer_leave(saved);
  // The list start holds the CPU; it runs outside the transfer scope so that the
  // devices it advances see no DMA store in progress.
  if (list_from_ram) dma_gpu_list_start();
}

// Expects a channel from 0 to 6 and does not clear the channel's own transfer state; callers do
// that first where there is any.
void dma_channel_complete(int n) {
  const uint32_t dicr_before = g_dicr;
  const uint32_t istat_before = g_i_stat;
  g_regs[n].chcr &= ~(kChcrBusy | kChcrTrigger);
  if ((g_dicr & 0x800000) && (g_dicr & (1u << (16 + n)))) {
    const bool was = dicr_master(g_dicr);
    g_dicr |= 1u << (24 + n);
    // If channel 2's flag is still set when channel 3 completes, the master bit is already high:
    // channel 3's flag is added but no new interrupt is raised.
    if (!was && dicr_master(g_dicr)) irq_raise(IRQ_DMA, dicr_flags(g_dicr));
  }
  trace_channel('C', n, 0, dicr_before, istat_before);
  event_ring_push_value(kRingDmaDone, uint8_t(n), g_regs[n].chcr);
  event_ring_push_value(kRingDeq, uint8_t(n + 1), g_regs[n].chcr);
}

// Stops a transfer without setting a DICR flag or raising an interrupt. Words already moved stay
// where they are, and CHCR is left to the caller; dma_write has cleared busy by then.
void dma_channel_cancel(int n) {
  if (n < 0 || n > 6) return;
  if (n == 0 || n == 1) g_mdec[n] = {};
  if (n == 3) {
    // An entry still open is closed as not completed, with the address reached so far.
    if (g_cd_history_open) cd_history_close(0);
    g_cd = {};
  }
  if (n == 2 && g_dma_list_walk.active) dma_gpu_list_cancel();
  g_pending[n] = {};
}

// Tells the device first, then empties the channel state, then completes, so the channel is
// already idle when the interrupt is raised.
void dma_mdec_channel_finish(int n, uint32_t final_addr, uint32_t total_words) {
  if (n == 0)
    g_links.mdec_in_finished(final_addr, total_words);
  else
    g_links.mdec_out_finished(final_addr, total_words);
  g_mdec[n] = {};
  g_pending[n] = {};
  dma_channel_complete(n);
}

// ---------------------------------------------------------------- advance

void dma_advance_mdec(int n, uint32_t cycles) {
  DmaMdecChannel& m = g_mdec[n];
  DmaChannelRegs& r = g_regs[n];
  if (!m.active || !(r.chcr & kChcrBusy) || !channel_enabled(n)) return;
  const bool from_ram = r.chcr & 1;
  // Channel 0 can only read RAM and channel 1 can only write it. With the direction bit the other
  // way round the channel finishes without moving a word.
  if ((n == 0) != from_ram) {
    dma_mdec_channel_finish(n, ram_addr(r.madr), m.total_words);
    return;
  }
  // Returning before the credit is added means that time spent waiting for the device is not saved
  // up and later spent in one burst.
  if (n == 0 ? !g_links.mdec_dma_in_ready() : !g_links.mdec_output_pending() && !mdec_out_starved()) return;
  m.credit = (uint64_t(m.credit) + cycles > 0xFFFFFFFFull) ? 0xFFFFFFFFu : m.credit + cycles;
  // One cycle per input word, 14 per output word. An output credit of 30 allows 2 words, spends 28
  // and carries 2 cycles into the next slice.
  const uint32_t cost = n == 0 ? 1 : 14;
  uint32_t allowed = m.credit / cost;
  if (!allowed) return;
  const TransferScope saved = transfer_enter(n);
  uint32_t addr = ram_addr(r.madr);
  uint32_t moved = 0;
  if (n == 1) {
    while (moved < allowed && m.remaining_words) {
      uint32_t word = 0;
      // Checked again for each word, because reading may empty the decoder. Zeros are stored only
      // once nothing can produce more output; otherwise the loop waits for a later slice.
      if (g_links.mdec_output_pending())
        word = g_links.mdec_read_output_word();
      else if (!mdec_out_starved())
        break;  // the rest is still being decoded
      g_dma_cur_madr = addr;
      bus_write32(addr, word);
      addr = step_addr(addr, r.chcr);
      m.remaining_words--;
      moved++;
    }
  } else if (!(r.chcr & 2)) {
    while (moved < allowed && m.remaining_words && g_links.mdec_dma_in_ready()) {
      // The bulk path reads RAM through a raw pointer, so a run must stop at the end of RAM. The
      // next pass continues from the wrapped address.
      const uint32_t to_end = (g_ram_size - addr) / 4;
      uint32_t run = min_u32(min_u32(m.remaining_words, allowed - moved), to_end);
      if (!run) break;
      g_dma_cur_madr = addr;
      const uint32_t* src = reinterpret_cast<const uint32_t*>(bus_ram_base() + addr);
      const uint32_t took = g_links.mdec_dma_write(src, run);
      // The decoder may take fewer words than offered. Progress follows what it took, and zero
      // ends the slice instead of looping forever.
      if (!took) break;
      m.remaining_words -= took;
      moved += took;
      addr = ram_addr(addr + took * 4);
    }
  } else {
    while (moved < allowed && m.remaining_words && g_links.mdec_dma_in_ready()) {
      g_dma_cur_madr = addr;
      g_links.mdec_dma_write_word(bus_read32(addr));
      addr = step_addr(addr, r.chcr);
      m.remaining_words--;
      moved++;
    }
  }
  m.credit -= moved * cost;
  r.madr = addr;
  transfer_leave(saved);
  if (m.remaining_words == 0) dma_mdec_channel_finish(n, addr, m.total_words);
}

// Spends the given cycles on every running channel. MDEC input goes before output, so the output
// channel's test for a dried-up decoder sees the input state of the same slice.
void dma_advance(uint32_t cycles) {
  if (!cycles) return;
  g_dma_depth++;
  dma_advance_mdec(0, cycles);
  dma_advance_mdec(1, cycles);
  if (g_dma_list_walk.active && (g_regs[2].chcr & kChcrBusy) && channel_enabled(2)) {
    const TransferScope saved = transfer_enter(2);
    dma_gpu_list_walk(&g_dma_list_walk, cycles, &g_dma_list_ops, 0);
    transfer_leave(saved);
  }
  advance_cd(cycles);
  for (int n = 0; n < 7; n++) {
    DmaPendingCompletion& p = g_pending[n];
    if (!p.active) continue;
    // A timer of 768 given 500 cycles keeps 268; the next 268 complete it, since reaching zero
    // counts as done. Cycles beyond that are not carried over.
    if (p.remaining > cycles) {
      p.remaining -= cycles;
    } else {
      p = {};
      dma_channel_complete(n);
    }
  }
  g_dma_depth--;
}

// Pending completions do not count as activity here: their data has moved and only a timer is
// left.
int32_t dma_timing_quiet() {
  return !g_mdec[0].active && !g_mdec[1].active && !g_cd.active && !g_dma_list_walk.active;
}

// Earliest point at which dma_advance would do something. Its conditions mirror those of the
// advance functions and must change with them. Stalled MDEC input gives no term.
uint32_t dma_event_deadline() {
  uint32_t best = kNone;
  for (int n = 0; n < 2; n++) {
    const DmaMdecChannel& m = g_mdec[n];
    if (!m.active || !m.remaining_words || !(g_regs[n].chcr & kChcrBusy) || !channel_enabled(n)) continue;
    const bool from_ram = g_regs[n].chcr & 1;
    if ((n == 0) != from_ram) {
      best = min_u32(best, 1);
    } else if (n == 0) {
      if (g_links.mdec_dma_in_ready()) best = min_u32(best, 1);
    } else if (g_links.mdec_output_pending() || mdec_out_starved()) {
      // With a credit of 5 the next output word is 14 - 5 = 9 cycles away. A credit that already
      // covers a word still reports 1, not 0.
      best = min_u32(best, m.credit >= 14 ? 1 : 14 - m.credit);
    }
  }
  if (g_cd.active && g_cd.remaining_words && (g_regs[3].chcr & kChcrBusy) && channel_enabled(3))
    best = min_u32(best, 1);
  if (g_dma_list_walk.active && (g_regs[2].chcr & kChcrBusy) && channel_enabled(2))
    best = min_u32(best, dma_gpu_list_cycles_left(&g_dma_list_walk));
  // No busy or enable test here, as dma_advance counts these timers down without one.
  for (int n = 0; n < 7; n++)
    if (g_pending[n].active) best = min_u32(best, g_pending[n].remaining);
  return best;
}

uint32_t dma_cycles_to_next_event(uint32_t mask) {
  // Bit 3 of the interrupt mask belongs to DMA; with it clear the answer is kNone whatever the
  // channels are doing.
  return (mask & 0x08) ? next_event_terms(false) : kNone;
}
uint32_t dma_cycles_to_next_irq(uint32_t mask) {
  return (mask & 0x08) ? next_event_terms(true) : kNone;
}

// ---------------------------------------------------------------- state

size_t dma_state_size() {
  return DMA_STATE_SIZE;
}

// Writes fields one by one, so struct padding stays out of the blob. The buffer must hold
// dma_state_size() bytes, and the order must match dma_state_load. Trace rings, the CD read log
// and the kick PCs are not saved.
void dma_state_save(uint8_t* buffer) {
  if (!buffer) return;
  uint8_t* p = buffer;
  for (const DmaChannelRegs& r : g_regs) {
    put(p, r.madr);
    put(p, r.bcr);
    put(p, r.chcr);
  }
  put(p, g_dpcr);
  put(p, g_dicr);
  for (const DmaMdecChannel& m : g_mdec) {
    put(p, m.active);
    put(p, m.started);
    put(p, m.total_words);
    put(p, m.remaining_words);
    put(p, m.credit);
    put(p, m.reserved);
  }
  put(p, g_cd.active);
  put(p, g_cd.reserved);
  put(p, g_cd.total_words);
  put(p, g_cd.remaining_words);
  put(p, g_cd.credit);
  put(p, g_cd.start_addr);
  const DmaListWalk& w = g_dma_list_walk;
  put(p, w.active);
  put(p, w.state);
  put(p, w.accept);
  put(p, w.aborted);
  for (uint32_t v : {w.first, w.node, w.next, w.count, w.index, w.owed, w.nodes, w.node_budget, w.steps, w.empty_nodes})
    put(p, v);
  for (const DmaPendingCompletion& c : g_pending) {
    put(p, c.active);
    put(p, c.words);
    put(p, c.remaining);
  }
}

int dma_state_load(const uint8_t* buffer, size_t size) {
  if (!buffer || size != DMA_STATE_SIZE) return 0;
  // Decode into locals and check everything first, so that a refused blob
  // leaves the controller exactly as it was.
  const uint8_t* p = buffer;
  DmaChannelRegs regs[7];
  for (DmaChannelRegs& r : regs) {
    r.madr = take<uint32_t>(p);
    r.bcr = take<uint32_t>(p);
    r.chcr = take<uint32_t>(p);
  }
  const uint32_t dpcr = take<uint32_t>(p);
  const uint32_t dicr = take<uint32_t>(p);
  DmaMdecChannel mdec[2];
  for (DmaMdecChannel& m : mdec) {
    m.active = take<uint8_t>(p);
    m.started = take<uint8_t>(p);
    m.total_words = take<uint32_t>(p);
    m.remaining_words = take<uint32_t>(p);
    m.credit = take<uint32_t>(p);
    m.reserved = take<uint32_t>(p);
  }
  DmaCdChannel cd;
  cd.active = take<uint8_t>(p);
  cd.reserved = take<uint8_t>(p);
  cd.total_words = take<uint32_t>(p);
  cd.remaining_words = take<uint32_t>(p);
  cd.credit = take<uint32_t>(p);
  cd.start_addr = take<uint32_t>(p);
  DmaListWalk w;
  w.active = take<uint8_t>(p);
  w.state = take<uint8_t>(p);
  w.accept = take<uint8_t>(p);
  w.aborted = take<uint8_t>(p);
  w.first = take<uint32_t>(p);
  w.node = take<uint32_t>(p);
  w.next = take<uint32_t>(p);
  w.count = take<uint32_t>(p);
  w.index = take<uint32_t>(p);
  w.owed = take<uint32_t>(p);
  w.nodes = take<uint32_t>(p);
  w.node_budget = take<uint32_t>(p);
  w.steps = take<uint32_t>(p);
  w.empty_nodes = take<uint32_t>(p);
  DmaPendingCompletion pending[7];
  for (DmaPendingCompletion& c : pending) {
    c.active = take<uint8_t>(p);
    c.words = take<uint32_t>(p);
    c.remaining = take<uint32_t>(p);
  }
  // A node carries at most 255 words (the header's top byte).
  if (w.index > w.count || w.count > 0xFF || w.state >= 4) return 0;
  // No transfer is ever longer than the length guard allows.
  for (const DmaMdecChannel& m : mdec)
    if (m.total_words > kMaxWords || m.remaining_words > m.total_words) return 0;
  // The unsigned count of words already moved must not go below zero.
  if (cd.total_words > kMaxWords || cd.remaining_words > cd.total_words) return 0;
  // advance_cd adds this offset to bus_ram_base() when it reports the load, so it has to be
  // aligned and inside RAM.
  if (cd.start_addr >= g_ram_size || (cd.start_addr & 3)) return 0;
  // Flags are 0 or 1, a completion moves no more than a transfer may, and a
  // list walk's next node is a 24-bit address within its node budget.
  for (const DmaMdecChannel& m : mdec)
    if (m.active > 1 || m.started > 1) return 0;
  if (cd.active > 1 || w.active > 1 || w.accept > 1 || w.aborted > 1) return 0;
  if (w.next > 0xFFFFFFu || (w.active && w.nodes > w.node_budget)) return 0;
  for (const DmaPendingCompletion& c : pending)
    if (c.active > 1 || c.words > kMaxWords) return 0;

  // Read before the walk is overwritten below, since the old marker must be cleared even if the
  // loaded state has no walk.
  const bool walk_was_active = g_dma_list_walk.active;
  std::memcpy(g_regs, regs, sizeof g_regs);
  g_dpcr = dpcr;
  g_dicr = dicr;
  std::memcpy(g_mdec, mdec, sizeof g_mdec);
  g_cd = cd;
  g_dma_list_walk = w;
  std::memcpy(g_pending, pending, sizeof g_pending);
  if (walk_was_active) dma_chain_marker_clear();
  // The chain marker is not in the blob, so it is set up again from the list's first node and the
  // saved count of empty nodes.
  if (w.active) {
    dma_chain_marker_reset();
    gpu_dma_linked_list(w.first);
    dma_chain_marker_set(w.empty_nodes);
  }
  return 1;
}

// ---------------------------------------------------------------- mod writes, read log, accessors

int dma_inject_ram_write(uint32_t address, const uint32_t* words, uint32_t length, int32_t lba) {
  // Length is in bytes. Unlike a real transfer the range may not wrap: it is refused whole if it
  // runs past the end of RAM, before anything is written. A length of 0 succeeds even without a
  // source pointer.
  if ((address & 3) || (length & 3)) return 0;
  if (!words && length) return 0;
  const uint32_t pos = address & g_ram_mask & 0x7FFFFCu;
  if (uint64_t(pos) + length > g_ram_size) return 0;
  if (length == 0) return 1;
  const TransferScope saved{g_dma_cur_channel, g_dma_cur_madr, g_dma_cur_words, g_dma_start_pc};
  g_dma_depth++;
  // The stores are presented as CD channel work, though the registers and any running CD transfer
  // are not touched.
  g_dma_cur_channel = 3;
  const bool kernel = in_kernel_stack_window(pos);
  // Same order as in advance_cd: the range is announced before the stores, the load reported after
  // them.
  if (!kernel) capture_note_write_range(pos, length);
  for (uint32_t i = 0; i < length / 4; i++) {
    g_dma_cur_madr = pos + 4 * i;
    bus_write32(pos + 4 * i, words[i]);
  }
  ram_pages_mark_written(pos, length);
  if (!kernel) {
    if (lba >= 0) cd_read_log_append(lba, pos, length);
    capture_note_load(pos, length, bus_ram_base() + pos);
  }
  g_dma_depth--;
  g_dma_cur_channel = saved.channel;
  g_dma_cur_madr = saved.madr;
  g_dma_cur_words = saved.words;
  g_dma_start_pc = saved.pc;
  return 1;
}

uint64_t cd_read_log_count() {
  return g_cd_read_log_total;
}

void cd_read_log_get(uint64_t i, int32_t* lba, uint32_t* dest, uint32_t* size) {
  // Only the newest 65536 entries still exist. With a total of 65540, indices 0 to 3 have been
  // overwritten and yield an LBA of -1 with zero address and size.
  const bool valid = g_cd_read_log && i < g_cd_read_log_total && i + kCdReadLogSize >= g_cd_read_log_total;
  const CdReadLogEntry e = valid ? g_cd_read_log[i % kCdReadLogSize] : CdReadLogEntry{-1, 0, 0};
  if (lba) *lba = e.lba;
  if (dest) *dest = e.dest;
  if (size) *size = e.size;
}

// The same four conditions under which advance_cd moves words, so a paused transfer reports 0.
int dma_cd_transfer_active() {
  const uint32_t chcr = g_regs[3].chcr;
  return g_cd.active && (chcr & kChcrBusy) && channel_enabled(3) && !(chcr & 1);
}

// start_spu has already moved the data; this says whether the delay before its completion is still
// running.
int dma_spu_transfer_active() {
  return g_pending[4].active && (g_regs[4].chcr & kChcrBusy) && channel_enabled(4);
}

int dma_otc_pending() {
  const uint32_t chcr = g_regs[3].chcr;
  return channel_enabled(3) && (chcr & kChcrBusy) && !(chcr & 1);
}

uint32_t dma_get_dicr() {
  return dicr_read_form(g_dicr);
}
uint32_t dma_get_dpcr() {
  return g_dpcr;
}

void dma_get_state(DmaStateReport* out) {
  if (!out) return;
  out->dpcr = g_dpcr;
  out->dicr = dicr_read_form(g_dicr);
  for (int n = 0; n < 7; n++) {
    DmaChannelReport& c = out->ch[n];
    c.madr = g_regs[n].madr;
    c.bcr = g_regs[n].bcr;
    c.chcr = g_regs[n].chcr;
    if (n < 2 && g_mdec[n].active) {
      c.active = 1;
      c.remaining_words = g_mdec[n].remaining_words;
      c.cycles_accum = g_mdec[n].credit;
    } else if (n == 2 && g_dma_list_walk.active) {
      c.active = 1;
      // Words left in the current list node, not in the whole list, whose length is not known in
      // advance.
      c.remaining_words = g_dma_list_walk.count - g_dma_list_walk.index;
      c.cycles_accum = g_dma_list_walk.owed;
    } else if (n == 3 && g_cd.active) {
      c.active = 1;
      c.remaining_words = g_cd.remaining_words;
      c.cycles_accum = g_cd.credit;
    } else {
      // For a pending completion the words are the size of a transfer already done, and the cycle
      // figure counts down to the completion instead of being unspent credit.
      c.active = g_pending[n].active;
      c.remaining_words = g_pending[n].words;
      c.cycles_accum = g_pending[n].remaining;
    }
  }
}

// Null until the first record is made. Total counts every record since the last clear, so the
// newest is at (total - 1) % DMA_TRACE_SIZE, and older ones are lost once it exceeds the ring
// size.
const DmaTraceEntry* dma_get_trace(uint64_t* total) {
  if (total) *total = g_trace_total;
  return g_trace.get();
}
void dma_clear_trace() {
  g_trace_total = 0;
}

const DmaCdHistoryEntry* dma_get_cdrom_history(uint64_t* total) {
  if (total) *total = g_cd_history_total;
  return g_cd_history.get();
}
void dma_clear_cdrom_history() {
  // Clearing during a transfer also closes its entry, so the rest of that transfer goes unrecorded
  // until the next start opens a new one.
  g_cd_history_total = 0;
  g_cd_history_open = false;
}
