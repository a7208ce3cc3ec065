#pragma once
// Linked-list mode of DMA channel 2: the guest's chain of GPU packets is fed to
// GP0 over guest time (one cycle per header and per packet word), and the CPU
// is held at the store that started the channel until the list is walked.
#include <cstdint>

struct DmaListWalk {
  uint8_t active;
  uint8_t state;  // 1 header, 2 announce packet, 3 packet words; 0 idle
  uint8_t accept;
  uint8_t aborted;
  uint32_t first;
  uint32_t node;
  uint32_t next;
  uint32_t count;
  uint32_t index;
  uint32_t owed;
  uint32_t nodes;
  uint32_t node_budget;
  uint32_t steps;
  uint32_t empty_nodes;
};

// The walker's operations, each taking the context word first. Every slot but
// `read32` may be null.
struct DmaListOps {
  uint32_t (*translate_addr)(uint32_t ctx, uint32_t address);
  uint32_t (*read32)(uint32_t ctx, uint32_t address);
  void (*gpu_node)(uint32_t ctx, uint32_t node, uint32_t header);
  int (*gpu_words)(uint32_t ctx, uint32_t node, uint32_t words);
  void (*gp0_word)(uint32_t ctx, uint32_t address, uint32_t word);
  void (*done)(uint32_t ctx, int aborted);
};

inline constexpr uint32_t DMA_LIST_NODE_BUDGET = 0x40000;

void dma_gpu_list_begin(DmaListWalk* walk, uint32_t first, uint32_t node_budget);
// The host time a walk may cost: base_us plus per_guest_time times the guest
// time it has charged (by default half a second plus 100 times). Past
// it the walk ends as at the node budget, with a line on standard error.
void dma_gpu_list_set_host_budget(uint64_t base_us, uint64_t per_guest_time);
void dma_gpu_list_reset(DmaListWalk* walk);
uint32_t dma_gpu_list_cycles_left(const DmaListWalk* walk);
void dma_gpu_list_walk(DmaListWalk* walk, uint32_t cycles, const DmaListOps* ops, uint32_t context);

// The controller's one walk and the operations it walks with.
extern DmaListWalk g_dma_list_walk;
extern const DmaListOps g_dma_list_ops;
int dma_gpu_list_active();

// Channel-2 start in linked-list mode (called by the controller), and the
// guest's cancel of an active walk.
void dma_gpu_list_start();
void dma_gpu_list_cancel();
// 1 while the CPU hold of a list start is running event steps inside a guest
// store; host frame work must not run nested in it.
int dma_gpu_list_hold_active();
// Counts a guest read of CHCR 2 (a poll when a walk is active).
void dma_gpu_list_note_chcr_read();

struct DmaCancelEntry {
  uint32_t pc, chcr, nodes, words, cycles, polls;
};
struct DmaOtStats {
  uint64_t starts, dropped_starts, completions, cancels;
  uint32_t last_nodes, last_words, last_cycles;
  uint32_t max_nodes, max_words, max_cycles;
  uint64_t chcr_reads, chcr_reads_during_walk;
  DmaCancelEntry cancel_ring[8];
  uint64_t cancel_total;
  uint64_t walk_start_cycle;
};
void dma_get_ot_stats(DmaOtStats* out);

struct DmaHoldEntry {
  uint64_t seq;
  uint64_t cycle;
  uint32_t held_cycles;
  uint32_t words;
  uint32_t steps;
  uint32_t host_us;
  uint32_t frame;
  uint32_t kick_pc;
  uint32_t madr;
  uint8_t in_exc;
  uint8_t still_active;
};
static_assert(sizeof(DmaHoldEntry) == 48);
inline constexpr uint32_t DMA_HOLD_RING_SIZE = 4096;
struct DmaHoldTotals {
  uint64_t count, held_cycles, host_us, words, steps;
  uint64_t exc_count, exc_held_cycles, exc_host_us;
};
// Totals, and the ring (slot = seq % DMA_HOLD_RING_SIZE; null before the first hold).
const DmaHoldEntry* dma_get_hold_stats(DmaHoldTotals* totals);
