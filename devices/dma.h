#pragma once
// DMA controller: seven channels between guest RAM and the devices (0 MDEC in,
// 1 MDEC out, 2 GPU, 3 CD-ROM, 4 SPU, 5 PIO, 6 ordering-table clear), DPCR and
// DICR with interrupt line 3. Registers live at 0x1F801080-0x1F8010F7.
#include <cstddef>
#include <cstdint>

#include "devices/dma_gpu_list.h"
#include "psx_runtime.h"

inline constexpr size_t DMA_STATE_SIZE = 253;

struct DmaChannelRegs {
  uint32_t madr;
  uint32_t bcr;
  uint32_t chcr;
};

struct DmaMdecChannel {
  uint8_t active;
  uint8_t started;
  uint32_t total_words;
  uint32_t remaining_words;
  uint32_t credit;
  uint32_t reserved;
};

struct DmaCdChannel {
  uint8_t active;
  uint8_t reserved;
  uint32_t total_words;
  uint32_t remaining_words;
  uint32_t credit;
  uint32_t start_addr;
};

struct DmaPendingCompletion {
  uint8_t active;
  uint32_t words;
  uint32_t remaining;
};

// The transfer in progress, read by the bus and the reports. g_dma_depth (> 0
// while DMA moves words) is declared in the runtime header.
extern int32_t g_dma_cur_channel;  // -1 when none
extern uint32_t g_dma_cur_madr;    // address of the word being moved
extern uint32_t g_dma_cur_words;   // the transfer's BCR
extern uint32_t g_dma_start_pc;    // g_last_store_pc when the channel started

// ---- registers ----
uint32_t dma_read(uint32_t address);
void dma_write(uint32_t address, uint32_t value, uint32_t mask);
void dma_write32(uint32_t address, uint32_t value);
void dma_reset();
void dma_run_channel(int channel);
void dma_channel_cancel(int channel);
void dma_channel_complete(int channel);
void dma_advance_mdec(int channel, uint32_t cycles);
void dma_mdec_channel_finish(int channel, uint32_t final_addr, uint32_t total_words);

// The registers without the side effects of a guest read (for the list walk).
const DmaChannelRegs& dma_channel_regs(int channel);
void dma_set_madr(int channel, uint32_t value);

// ---- scheduler hooks ----
void dma_advance(uint32_t cycles);
uint32_t dma_event_deadline();
uint32_t dma_cycles_to_next_event(uint32_t mask);
uint32_t dma_cycles_to_next_irq(uint32_t mask);

// ---- state ----
size_t dma_state_size();
void dma_state_save(uint8_t* buffer);
// 1 when the blob was taken; 0 (and the controller untouched) when refused.
int dma_state_load(const uint8_t* buffer, size_t size);

// ---- mod interface, CD read log ----
int dma_inject_ram_write(uint32_t address, const uint32_t* words, uint32_t length, int32_t lba);
uint64_t cd_read_log_count();
void cd_read_log_get(uint64_t i, int32_t* lba, uint32_t* dest, uint32_t* size);
int dma_cd_transfer_active();
// 1 while a channel-4 (SPU) transfer has started and not yet completed.
int dma_spu_transfer_active();
// 1 while channel 3 is enabled, started and transferring to RAM.
int dma_otc_pending();

// ---- accessors for reports and passes ----
struct DmaChannelReport {
  uint32_t madr, bcr, chcr;
  uint32_t active, remaining_words, cycles_accum;
};
struct DmaStateReport {
  uint32_t dpcr, dicr;
  DmaChannelReport ch[7];
};
uint32_t dma_get_dicr();
uint32_t dma_get_dpcr();
void dma_get_state(DmaStateReport* out);

struct DmaTraceEntry {
  uint64_t seq;
  uint32_t frame;
  uint32_t kind;  // 'S' start, 'C' complete, 'W' DICR write
  uint32_t ch;    // 0xFFFFFFFF for a DICR write
  uint32_t words;
  uint32_t reg_addr, reg_value, reg_mask;  // DICR writes only
  uint32_t madr, bcr, chcr;
  uint32_t dpcr;
  uint32_t dicr_before, dicr_after;
  uint32_t i_stat_before, i_stat_after;
  uint32_t func, pc;
};
static_assert(sizeof(DmaTraceEntry) == 80);
inline constexpr size_t DMA_TRACE_SIZE = 16384;
// Entries in ring order (slot = seq % DMA_TRACE_SIZE); null before the first record.
const DmaTraceEntry* dma_get_trace(uint64_t* total);
void dma_clear_trace();

struct DmaCdHistoryEntry {
  uint64_t seq;
  uint32_t frame_start, frame_end;
  uint32_t start_addr, final_addr;
  uint32_t requested_words, moved_words;
  uint32_t bcr, chcr, dpcr;
  uint32_t dicr_start, dicr_end;
  uint32_t i_stat_start, i_stat_end;
  uint32_t func, pc;
  int32_t target_lba;
  uint8_t completed;
  uint32_t first16[16];
  uint32_t last16[16];
};
inline constexpr size_t DMA_CD_HISTORY_SIZE = 8192;
const DmaCdHistoryEntry* dma_get_cdrom_history(uint64_t* total);
void dma_clear_cdrom_history();

// The device entry points DMA moves words through. Defaults are the devices'
// own services; tests install recorders and put the defaults back.
struct DmaLinks {
  // MDEC
  int (*mdec_dma_in_ready)();
  int (*mdec_output_pending)();
  uint32_t (*mdec_read_output_word)();
  uint32_t (*mdec_dma_write)(const uint32_t* words, uint32_t count);
  void (*mdec_dma_write_word)(uint32_t word);
  void (*mdec_in_start)(uint32_t address);
  void (*mdec_out_start)(uint32_t address);
  void (*mdec_in_finished)(uint32_t final_addr, uint32_t total_words);
  void (*mdec_out_finished)(uint32_t final_addr, uint32_t total_words);
  // 1 while a command is collecting its parameters (output may still come).
  int (*mdec_busy)();
  // GPU
  void (*gpu_set_next_source_addr)(uint32_t address);
  void (*gp0_write)(uint32_t word);
  uint32_t (*gpu_read_data)();
  // CD-ROM
  int (*cdrom_dma_ready)();
  uint32_t (*cdrom_dma_read_word)();
  uint32_t (*cdrom_dma_words)();
  int32_t (*cdrom_target_lba)();
  // SPU
  uint32_t (*spu_dma_write)(uint32_t word);
  uint32_t (*spu_dma_read)();
  void (*audio_event_record)(uint32_t kind, uint32_t a, uint32_t b);
  // Stops the program; does not return.
  void (*fatal)(const char* message);
};
DmaLinks& dma_links();
const DmaLinks& dma_links_default();
