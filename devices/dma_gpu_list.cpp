/*
 * Walks the guest's linked list of GPU packets one charged cycle at a time and holds the CPU while
 * it runs. dma_gpu_list_start sets up the shared g_dma_list_walk, then hold_cpu charges the cycles
 * owed and runs event steps until the walk ends, stops advancing or the channel is turned off. The
 * walker is a small state machine that reaches memory, the GPU and the controller through
 * DmaListOps, so it also runs with other operations. Its done operation publishes the totals and
 * completes channel 2, while a guest cancel resets the walk without calling it.
 */
#include "devices/dma_gpu_list.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/bus.h"
#include "core/cycles.h"
#include "core/events.h"
#include "core/exec_links.h"
#include "devices/dma.h"
#include "core/hooks/diagnostics.h"
#include "devices/hooks/device_trace.h"
#include "devices/hooks/gpu_ports.h"
#include "core/hooks/overlay_runtime.h"
#include "psx_runtime.h"

DmaListWalk g_dma_list_walk;

namespace {

constexpr uint16_t kRingDmaSched = 8;
constexpr uint32_t kChcrBusy = 1u << 24;

DmaOtStats g_stats;
uint32_t g_polls_this_walk = 0;

std::unique_ptr<DmaHoldEntry[]> g_hold_ring;
DmaHoldTotals g_hold_totals;
int g_hold_depth = 0;

uint32_t op_translate(uint32_t, uint32_t address) {
  return bus_dma_addr(address);
}
uint32_t op_read32(uint32_t, uint32_t address) {
  return bus_read32(address);
}
void op_gpu_node(uint32_t, uint32_t node, uint32_t header) {
  gpu_packet_memo_note_write(node, header);
}
// Returning 1 accepts the packet, so its words go on to GP0. Empty nodes arrive here too, with
// zero words.
int op_gpu_words(uint32_t, uint32_t node, uint32_t words) {
  gpu_packet_memo_note_block(node, words);
  dma_chain_marker_count(node, words);
  return 1;
}
// The source address goes first because it describes the word that follows.
void op_gp0_word(uint32_t, uint32_t address, uint32_t word) {
  dma_links().gpu_set_next_source_addr(address);
  dma_links().gp0_write(word);
}

// Steps count headers as well as packet words: two nodes carrying three words between them give
// last_words 5.
void note_walk_totals(uint32_t cycles) {
  g_stats.last_nodes = g_dma_list_walk.nodes;
  g_stats.last_words = g_dma_list_walk.steps;
  g_stats.last_cycles = cycles;
  if (g_stats.last_nodes > g_stats.max_nodes) g_stats.max_nodes = g_stats.last_nodes;
  if (g_stats.last_words > g_stats.max_words) g_stats.max_words = g_stats.last_words;
  if (cycles > g_stats.max_cycles) g_stats.max_cycles = cycles;
}

uint32_t cycles_since_start() {
  const uint64_t d = g_guest_cycles - g_stats.walk_start_cycle;
  return d > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(d);
}

// Runs after end_walk has marked the walk idle but left its counters and node in place. MADR ends
// at the 0xFFFFFF terminator after a full walk, or at the node where an aborted one stopped.
// Channel completion comes last, once statistics and MADR are final.
void op_done(uint32_t, int aborted) {
  g_stats.completions++;
  note_walk_totals(cycles_since_start());
  gpu_timeline_record(5, g_dma_list_walk.nodes, g_dma_list_walk.steps);
  dma_set_madr(2, aborted ? g_dma_list_walk.node : 0xFFFFFFu);
  dma_chain_marker_clear();
  dma_channel_complete(2);
}

// Host work one walk may cost: half a second, plus a hundred times the guest
// time the walk has charged. A guest chain of self-looping full-VRAM copies
// would otherwise hold the program for minutes while charging milliseconds;
// the margin keeps honest long lists whole on a slow or busy host.
constexpr uint64_t kCpuClockHz = 33868800;  // one walk step is one CPU cycle
constexpr uint64_t kDefaultHostBudgetUs = 500000;
constexpr uint64_t kHostCostPerGuestTime = 100;
constexpr uint32_t kHostCheckNodes = 64;  // nodes between two looks at the clock
uint64_t g_host_budget_us = kDefaultHostBudgetUs;
uint64_t g_host_per_guest = kHostCostPerGuestTime;
std::chrono::steady_clock::time_point g_walk_host_start{};

// True when the walk has cost more host time than its budget allows.
bool over_host_budget(const DmaListWalk* walk) {
  const auto now = std::chrono::steady_clock::now();
  // A walk restored from a saved state starts its host clock here.
  if (g_walk_host_start == std::chrono::steady_clock::time_point{}) g_walk_host_start = now;
  const auto host_us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(now - g_walk_host_start).count());
  // With the defaults, 338,688 steps are 10,000 us of guest time, so the limit is 500,000 + 100 *
  // 10,000 = 1,500,000 us of host time.
  const uint64_t guest_us = uint64_t(walk->steps) * 1000000ull / kCpuClockHz;
  return host_us >= g_host_budget_us + g_host_per_guest * guest_us;
}

// Clears the activity fields before calling done, so the callback sees an idle walk. The node,
// nodes and steps fields are kept because op_done reads them.
void end_walk(DmaListWalk* walk, const DmaListOps* ops, uint32_t context, int aborted) {
  if (aborted) walk->aborted = 1;
  walk->active = 0;
  walk->state = 0;
  walk->owed = 0;
  if (ops->done) ops->done(context, aborted);
}

uint32_t translate(const DmaListOps* ops, uint32_t ctx, uint32_t address) {
  return ops->translate_addr ? ops->translate_addr(ctx, address) : address;
}

// Needs both the busy bit in CHCR and channel 2's enable, which is bit 11 of DPCR.
bool channel2_running() {
  return (dma_channel_regs(2).chcr & kChcrBusy) && ((dma_get_dpcr() >> 11) & 1);
}

// Charges `cycles` to the guest clock the way a CPU stall would, running the
// event step when the deadline is reached.
void charge(uint32_t cycles) {
  if (g_event_step_conservative) {
    cycle_charge_slow(cycles);
    return;
  }
  g_guest_cycles += cycles;
  // A next-event cycle of 0 counts as already due. No event step is started from inside a device
  // service.
  if (!g_device_service_active && (g_next_event_cycle == 0 || g_guest_cycles >= g_next_event_cycle)) event_step();
}

void record_hold(uint64_t start_cycle, uint32_t steps_made, uint32_t iterations, uint32_t host_us) {
  if (!g_hold_ring) g_hold_ring.reset(new DmaHoldEntry[DMA_HOLD_RING_SIZE]());
  const uint64_t held64 = g_guest_cycles - start_cycle;
  const uint32_t held = held64 > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(held64);
  const bool in_exc = irq_context_active();
  // The slot comes from the count before it is raised, so entry 4096 overwrites slot 0.
  DmaHoldEntry& e = g_hold_ring[g_hold_totals.count % DMA_HOLD_RING_SIZE];
  e = {};
  e.seq = g_hold_totals.count;
  e.cycle = start_cycle;
  e.held_cycles = held;
  e.words = steps_made;
  e.steps = iterations;
  e.host_us = host_us;
  e.frame = uint32_t(g_frame_counter);
  e.kick_pc = g_dma_start_pc;
  e.madr = dma_channel_regs(2).madr;
  e.in_exc = in_exc;
  e.still_active = g_dma_list_walk.active;
  g_hold_totals.count++;
  g_hold_totals.held_cycles += held;
  g_hold_totals.host_us += host_us;
  g_hold_totals.words += steps_made;
  g_hold_totals.steps += iterations;
  if (in_exc) {
    g_hold_totals.exc_count++;
    g_hold_totals.exc_held_cycles += held;
    g_hold_totals.exc_host_us += host_us;
  }
}

void hold_cpu() {
  // In these contexts the CPU is not held: a started walk stays active and no hold entry is
  // recorded.
  if (g_device_service_active || g_ovl_verify_replaying || g_event_step_suppressed) return;
  const auto host_start = std::chrono::steady_clock::now();
  const uint64_t start_cycle = g_guest_cycles;
  const uint32_t steps_at_start = g_dma_list_walk.steps;
  uint32_t iterations = 0;
  // The depth is raised around the loop so that dma_gpu_list_hold_active reports 1 to code run by
  // the event steps.
  g_hold_depth++;
  while (g_dma_list_walk.active && channel2_running()) {
    uint32_t left = dma_gpu_list_cycles_left(&g_dma_list_walk);
    // Cycles the generated code has charged but not yet put on the clock are
    // paid with the walk.
    const uint32_t stall = g_cycle_batch;
    // The batch is emptied before its cycles are charged below, otherwise they would be counted
    // twice.
    g_cycle_batch = 0;
    g_cycle_batch_limit = 0;
    // A sum too large for 32 bits would wrap, so the stall then goes straight onto the 64-bit
    // clock and only the walk's share is left to charge.
    if (uint64_t(left) + stall > 0xFFFFFFFFull) {
      g_guest_cycles += stall;
      if (!g_device_service_active && (g_next_event_cycle == 0 || g_guest_cycles >= g_next_event_cycle)) event_step();
    } else {
      left += stall;
    }
    const uint32_t steps_before = g_dma_list_walk.steps;
    charge(left);
    event_step();
    iterations++;
    // A pass that moved no step means time is not reaching the walk; leaving here prevents an
    // endless loop. The walk may still be active, which the hold entry records.
    if (!g_dma_list_walk.active || g_dma_list_walk.steps == steps_before) break;
  }
  g_hold_depth--;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - host_start);
  const uint64_t us64 = uint64_t(us.count());
  record_hold(start_cycle, g_dma_list_walk.steps - steps_at_start, iterations,
              us64 > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(us64));
}

}  // namespace

const DmaListOps g_dma_list_ops{op_translate, op_read32, op_gpu_node, op_gpu_words, op_gp0_word, op_done};

void dma_gpu_list_begin(DmaListWalk* walk, uint32_t first, uint32_t node_budget) {
  *walk = {};
  walk->active = 1;
  walk->state = 1;
  walk->first = walk->node = first;
  // One cycle is owed up front, so the first header is read only after it has been paid.
  walk->owed = 1;
  walk->node_budget = node_budget;
  // The first empty node wraps this to 0, so the field holds one less than the number of empty
  // nodes met.
  walk->empty_nodes = 0xFFFFFFFFu;
  g_walk_host_start = std::chrono::steady_clock::now();
}

void dma_gpu_list_set_host_budget(uint64_t base_us, uint64_t per_guest_time) {
  g_host_budget_us = base_us;
  g_host_per_guest = per_guest_time;
}

void dma_gpu_list_reset(DmaListWalk* walk) {
  *walk = {};
}

// An idle walk gives the largest value, meaning no deadline. An active one gives at least 1, so a
// caller charging this amount moves the clock.
uint32_t dma_gpu_list_cycles_left(const DmaListWalk* walk) {
  if (!walk->active) return 0xFFFFFFFFu;
  return walk->owed ? walk->owed : 1;
}

// Each pass pays the owed cycles, performs one state and sets the price of the next. A node with
// two words takes three cycles: the first pays for header and announcement together, the other two
// for one word each. Unspent cycles are dropped when the walk ends.
void dma_gpu_list_walk(DmaListWalk* walk, uint32_t cycles, const DmaListOps* ops, uint32_t ctx) {
  if (!ops || !cycles || !walk->active || !ops->read32) return;
  if (cycles < walk->owed) {
    walk->owed -= cycles;
    return;
  }
  while (true) {
    cycles -= walk->owed;
    walk->owed = 0;
    uint32_t cost = 1;
    switch (walk->state) {
      case 1: {
        // Checked before the header is read, so a list that loops back on itself ends as aborted
        // after node_budget nodes.
        if (walk->nodes >= walk->node_budget) {
          end_walk(walk, ops, ctx, 1);
          return;
        }
        // The clock is looked at when nodes is 63, 127 and so on, which keeps its cost off most
        // headers.
        if (walk->nodes % kHostCheckNodes == kHostCheckNodes - 1 && over_host_budget(walk)) {
          std::fprintf(stderr,
                       "quillrune: GPU DMA list stopped after %u nodes: it cost more host time than its %llu us "
                       "of guest time allow\n",
                       walk->nodes, static_cast<unsigned long long>(uint64_t(walk->steps) * 1000000ull / kCpuClockHz));
          end_walk(walk, ops, ctx, 1);
          return;
        }
        walk->node = translate(ops, ctx, walk->node);
        const uint32_t header = ops->read32(ctx, walk->node);
        if (ops->gpu_node) ops->gpu_node(ctx, walk->node, header);
        // The top byte is the word count and the low 24 bits the next node: 0x03001000 means three
        // words, then node 0x001000.
        walk->count = header >> 24;
        walk->index = 0;
        walk->next = header & 0xFFFFFF;
        walk->nodes++;
        walk->steps++;
        if (walk->count) {
          walk->state = 2;
          walk->accept = 1;
          // Costing nothing, the announcement follows in the same call, even with no cycles left.
          cost = 0;
        } else {
          walk->empty_nodes++;
          walk->accept = ops->gpu_words ? ops->gpu_words(ctx, walk->node, 0) != 0 : 1;
          if (walk->next == 0xFFFFFF) {
            end_walk(walk, ops, ctx, 0);
            return;
          }
          walk->node = translate(ops, ctx, walk->next);
        }
        break;
      }
      case 2:
        walk->accept = ops->gpu_words ? ops->gpu_words(ctx, walk->node, walk->count) != 0 : 1;
        walk->state = 3;
        break;
      case 3: {
        // Words start just after the header: for node 0x1000, index 2 is at 0x100C. Each address
        // is translated separately. A refused packet's words are not read, yet still cost their
        // cycles.
        const uint32_t address = translate(ops, ctx, walk->node + 4 * walk->index + 4);
        if (walk->accept && ops->gp0_word) ops->gp0_word(ctx, address, ops->read32(ctx, address));
        walk->index++;
        walk->steps++;
        if (walk->index >= walk->count) {
          if (walk->next == 0xFFFFFF) {
            end_walk(walk, ops, ctx, 0);
            return;
          }
          walk->state = 1;
          walk->node = translate(ops, ctx, walk->next);
        }
        break;
      }
      // An unknown state ends the walk as aborted instead of spinning.
      default:
        end_walk(walk, ops, ctx, 1);
        return;
    }
    walk->owed = cost;
    // An operation called above can have reset the walk, so activity is tested again before going
    // on.
    if (!walk->active) return;
    if (cost == 0) continue;
    if (cycles < walk->owed) {
      walk->owed -= cycles;
      return;
    }
  }
}

int dma_gpu_list_active() {
  return g_dma_list_walk.active;
}
int dma_gpu_list_hold_active() {
  return g_hold_depth > 0;
}

void dma_gpu_list_note_chcr_read() {
  g_stats.chcr_reads++;
  if (g_dma_list_walk.active) {
    g_stats.chcr_reads_during_walk++;
    g_polls_this_walk++;
  }
}

// A start during an active walk is only counted as dropped; the CPU is then held for the walk
// already under way. A new walk takes its first node from MADR.
void dma_gpu_list_start() {
  if (g_dma_list_walk.active) {
    g_stats.dropped_starts++;
  } else {
    const uint32_t first = bus_dma_addr(dma_channel_regs(2).madr);
    dma_chain_marker_reset();
    gpu_dma_linked_list(first);
    dma_gpu_list_begin(&g_dma_list_walk, first, DMA_LIST_NODE_BUDGET);
    gpu_timeline_record(4, first, 0);
    event_ring_push_value(kRingDmaSched, 2, dma_channel_regs(2).chcr);
    g_stats.starts++;
    g_stats.walk_start_cycle = g_guest_cycles;
    g_polls_this_walk = 0;
    // In the timing sandbox the list is walked at once, without moving the guest clock.
    if (g_timing_sandbox_active) {
      while (g_dma_list_walk.active && g_timing_sandbox_active)
        dma_gpu_list_walk(&g_dma_list_walk, 0xFFFFFFFFu, &g_dma_list_ops, 0);
    }
  }
  hold_cpu();
}

// Statistics and the cancel entry are taken before the reset, which zeroes the counters they read.
// The ring keeps the latest eight cancels.
void dma_gpu_list_cancel() {
  if (!g_dma_list_walk.active) return;
  note_walk_totals(cycles_since_start());
  DmaCancelEntry& e = g_stats.cancel_ring[g_stats.cancel_total % 8];
  e = {g_last_store_pc,       dma_channel_regs(2).chcr, g_dma_list_walk.nodes,
       g_dma_list_walk.steps, cycles_since_start(),     g_polls_this_walk};
  g_stats.cancel_total++;
  g_stats.cancels++;
  dma_chain_marker_clear();
  dma_gpu_list_reset(&g_dma_list_walk);
}

void dma_get_ot_stats(DmaOtStats* out) {
  if (out) *out = g_stats;
}

const DmaHoldEntry* dma_get_hold_stats(DmaHoldTotals* totals) {
  if (totals) *totals = g_hold_totals;
  return g_hold_ring.get();
}
