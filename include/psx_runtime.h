/* Runtime interface of recompiled guest code.
 *
 * Generated functions, overlay shards, the interpreter and the BIOS scheduler
 * all see the guest CPU through this one record. It is plain C so that the
 * overlay compiler (gcc or tcc) can compile shards against the same header,
 * and its field order and widths are part of the contract with the generator:
 * never reorder or resize a field.
 */
#ifndef PSX_RUNTIME_H
#define PSX_RUNTIME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  CPU_NO_REG = 32, /* "no register" in the load-delay bookkeeping */
  COP0_SR = 12,
  COP0_CAUSE = 13,
  COP0_EPC = 14
};

typedef struct CpuContext {
  uint32_t gpr[32];
  /* On entry to a generated function: the label to resume at (0 = start).
   * On return: the next guest PC for the dispatcher. */
  uint32_t pc;
  uint32_t hi;
  uint32_t lo;
  uint32_t cop0[32];
  uint32_t gte_data[32];
  uint32_t gte_ctrl[32];
  uint32_t (*read32)(uint32_t address);
  void (*write32)(uint32_t address, uint32_t value);
  uint16_t (*read16)(uint32_t address);
  void (*write16)(uint32_t address, uint16_t value);
  uint8_t (*read8)(uint32_t address);
  void (*write8)(uint32_t address, uint8_t value);
  uint64_t hilo_ready_cycle;
  uint64_t gte_ready_cycle;
  uint8_t delay_slots[33];
  uint8_t delay_cursor;
  uint8_t last_load_reg;
  uint8_t pending_load_reg;
  uint32_t pending_load_latency;
} CpuContext;

#ifdef __cplusplus
}
#endif

#endif /* PSX_RUNTIME_H */
