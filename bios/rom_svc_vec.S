/* Kernel services the ROM library calls, reached through the call vectors. */
#include "bios_layout.h"
#include "call_vec.h"

  .set noreorder
  .text

VEC(rom_vec_exec, 0xa0, 0x43)

  /* A0 0x72 CdRemove answers at once: there is nothing to take down. */
  .globl rom_cd_remove
rom_cd_remove:
  jr $ra
  move $v0, $zero
