/* Kernel services the ROM library calls, reached through the call vectors. */
#include "bios_layout.h"
#include "call_vec.h"

  .set noreorder
  .text

VEC(rom_vec_exec, 0xa0, 0x43)

  /* A0 0x72 CdRemove takes the kernel's CD-ROM interrupt service out: from
     now on the exception handler leaves that line to the program. */
  .globl rom_cd_remove
rom_cd_remove:
  li $t0, 1
  sw $t0, BIOS_CD_REMOVED($zero)
  jr $ra
  move $v0, $zero
