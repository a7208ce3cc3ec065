// Guest memory bus: the physical address space, the I/O decode, the interrupt
// controller's two registers, cache isolation, store filters and the BIOS load.
//
// Runs on the guest thread only; nothing here is locked. The six guest access
// functions (bus_read32 ... bus_write8) are declared in the runtime header.
#ifndef CORE_BUS_H
#define CORE_BUS_H

#include <stddef.h>
#include <stdint.h>

#include "include/psx_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  BUS_RAM_BUFFER_SIZE = 0x800000,
  BUS_SCRATCHPAD_SIZE = 0x400,
  BUS_BIOS_SIZE = 0x80000,
  BUS_MOD_REGION_8M_SIZE = 0x800000,
  BUS_MOD_REGION_1M_SIZE = 0x100000,
  BUS_CACHE_CONTROL_ADDR = (int)0xfffe0130u,
  BUS_RETURN_TO_HOST_PC = (int)0x80000048u
};

/* Memory. */
extern uint8_t g_scratchpad[BUS_SCRATCHPAD_SIZE];
extern uint8_t* g_bios_rom; /* 512 KiB, allocated with the RAM */
extern uint8_t* g_mod_region_8m;
extern uint8_t* g_mod_region_1m;
extern uint32_t g_mod_region_8m_used; /* used length L8; only that much is mapped */
extern uint32_t g_mod_region_1m_used; /* used length L1 */

/* Registers kept by the bus. */
extern uint32_t g_cache_control;
extern uint32_t g_mem_control[16];
extern uint32_t g_ram_size_reg;
extern uint32_t* g_cpu_status_ptr;

/* Bookkeeping. */
extern int32_t g_host_write_depth;
extern uint8_t g_bus_verify_busy;
extern uint64_t g_kseg2_read_misses;
extern uint64_t g_kseg2_write_misses;
extern uint64_t g_io_unhandled_reads;
extern uint64_t g_io_unhandled_writes;
extern uint64_t g_io_access_count;
extern uint64_t g_bus_write_count;
extern uint64_t g_vblank_ack_count;
extern uint64_t g_pass_store_refusals[6];
extern uint32_t g_bios_word_sum;
extern uint8_t g_ram_8mb_requested;
extern int32_t g_velk_card_evcb_protect; /* PSX_VELK_CARD_EVCB_PROTECT, -1 unread */

/* I_MASK change trace ("imask_trace"). */
typedef struct ImaskTraceRecord {
  uint32_t old_mask;
  uint32_t new_mask;
  uint32_t func;
  uint32_t pc;
  uint8_t w;
  uint8_t b7s;
  uint8_t b7c;
  uint8_t exc;
} ImaskTraceRecord;

enum { IMASK_TRACE_SIZE = 4096 };

typedef struct ImaskTrace {
  ImaskTraceRecord records[IMASK_TRACE_SIZE];
  uint32_t next; /* 0..4095 */
  uint64_t total;
  uint64_t bit7_sets;
  uint64_t bit7_clears;
} ImaskTrace;

/* Card event-block store ring ("d44_ring"). */
typedef struct CardEvcbRecord {
  uint64_t seq;
  uint32_t new_value;
  uint32_t old_value;
  uint32_t store_pc;
  int32_t dma_depth;
  int32_t dma_ch;
  uint32_t dma_madr;
  uint32_t dma_bcr;
  uint32_t frame;
} CardEvcbRecord;

enum { CARD_EVCB_RING_SIZE = 32 };
extern CardEvcbRecord g_card_evcb_ring[CARD_EVCB_RING_SIZE];
extern uint64_t g_card_evcb_seq;

/* Guest TTY capture. */
enum { GUEST_TTY_RING_SIZE = 65536, GUEST_TTY_LINE_MAX = 256 };

/* Raw decode without the verify and data-shard wrappers. */
uint32_t bus_read32_raw(uint32_t address);
uint16_t bus_read16_raw(uint32_t address);
void bus_write32_raw(uint32_t address, uint32_t value);
void bus_write16_raw(uint32_t address, uint16_t value);
void bus_write8_raw(uint32_t address, uint8_t value);

uint32_t bus_read32_export(uint32_t address);
uint16_t bus_read16_export(uint32_t address);
uint8_t bus_read8_export(uint32_t address);

/* Stores made by the host rather than the guest CPU. */
void bus_host_write32(uint32_t address, uint32_t value);
void bus_host_write16(uint32_t address, uint16_t value);
void bus_host_write8(uint32_t address, uint8_t value);

/* The store path while a render pass runs on a sandboxed timeline: -1, or the
 * refusal class of the pass guard. */
int32_t bus_write_sandbox(uint32_t address, uint32_t value, uint32_t width);

/* I/O decode (physical addresses 0x1f801000-0x1f803fff). */
uint32_t io_read32(uint32_t physical);
uint16_t io_read16(uint32_t physical);
uint8_t io_read8(uint32_t physical);
void io_write32(uint32_t physical, uint32_t value);
void io_write16(uint32_t physical, uint32_t value);
void io_write8(uint32_t physical, uint32_t value);
void io_write_by_width(uint32_t physical, uint32_t value, uint32_t width);
void io_imask_write(uint32_t value, uint32_t lane_mask, uint32_t width_bits);

/* Translation and side-effect-free reads. */
int bus_peek32(uint32_t address, uint32_t* out);
uint32_t bus_dma_addr(uint32_t address);
uint32_t bus_phys_word_addr(uint32_t address);

uint8_t* bus_ram_base(void);
uint8_t* bus_scratchpad_base(void);
uint32_t bus_ram_size(void);
int bus_ram_is_8mb(void);
int bus_ram_8mb_set(int flag);
void bus_ram_8mb_clear(void);
void bus_ram_size_apply(void);

/* Resets guest memory and loads the first 512 KiB of the BIOS file; prints a
 * FATAL line and exits with status 1 when the file is missing or short. */
void load_bios_image(const char* path);
uint32_t bus_bios_checksum(void);

void cpu_status_pointer_set(uint32_t* sr);
uint32_t cpu_status_read(void);
void ram_clear_low16(void);

void imask_trace_ring(const ImaskTrace** out);
uint64_t imask_bit7_set_count(void);
uint64_t imask_bit7_clear_count(void);
void card_evcb_guard_trace(uint32_t old_word, uint32_t new_value);

void guest_tty_putc(int c);
uint32_t guest_tty_read(char* buffer, uint32_t length, uint64_t* total_out);
void guest_tty_clear(void);

#ifdef __cplusplus
}
#endif

#endif
