#pragma once
// MDEC services used by DMA channels 0 and 1.
#include <cstdint>

bool mdec_dma_in_ready();
// Takes up to `count` words straight from RAM; returns how many it took.
uint32_t mdec_dma_write(const uint32_t* words, uint32_t count);
void mdec_dma_write_word(uint32_t word);
bool mdec_output_pending();
// A command is collecting its parameters.
bool mdec_busy();
uint32_t mdec_read_output_word();
// Transfer notifications.
void mdec_dma_in_start(uint32_t address);
void mdec_dma_out_start(uint32_t address);
void mdec_count_dma_in(uint32_t final_addr, uint32_t total_words);
void mdec_dma_out_finished(uint32_t final_addr, uint32_t total_words);

// Builds the decoder's tables and resets it (power-on).
void mdec_init_tables();

// Registers at 0x1F801820 (data) and 0x1F801824 (status/control) are
// mdec_read/mdec_write in devices.h.
// Colour decodes within `frames` video frames of now (nonzero: yes).
int mdec_active_within(int32_t frames);
int32_t mdec_decode_count();
// Guest cycles since the last colour decode; -1 when none or in the future.
int64_t mdec_cycles_since_decode();
uint32_t mdec_read_output_block(uint32_t* words, uint32_t count);

// Snapshot for the debug server, in the order of its reply.
struct MdecStateSnapshot {
  uint32_t command, expected_halfwords, input_count, output_size, output_pos, output_depth, output_signed, output_bit15,
      busy, input_full, enable_dma_in, enable_dma_out, last_status, decode_macroblocks, decode_blocks,
      decode_stop_reason, decode_input_pos, decode_input_end, dma_in_words, dma_out_words, dma_read_underflows;
};
void mdec_get_state(MdecStateSnapshot* out);
uint32_t mdec_trace_total();
uint32_t mdec_get_trace(void* out, uint32_t max);
void mdec_clear_trace();

// Save-state blob; the largest one mdec_state_check takes (header, full input
// and output buffers).
inline constexpr uint32_t MDEC_STATE_MAX_SIZE = 340 + 2 * 4194304 + 8388608;
uint32_t mdec_state_size();
void mdec_state_save(uint8_t* buffer);
int mdec_state_check(const uint8_t* blob, uint32_t size);
int mdec_state_load(const uint8_t* blob, uint32_t size);
