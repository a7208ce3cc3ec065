/* Reset vector, the exception vector used while BEV is set, and the entry of
 * the boot code. */
#include "bios_layout.h"
#include "call_vec.h"

  .set noreorder
  .set noat

  .section .reset, "ax"
  .globl reset_vector
reset_vector:
  /* Memory control: 30 straight-line instructions ending in the jump to the
     boot code. */
  lui $t0, 0x1f80
  lui $t1, 0x0013
  ori $t1, $t1, 0x243f
  sw $t1, 0x1010($t0)
  ori $t1, $zero, 0x0b88
  sw $t1, 0x1060($t0)
  lui $t1, 0x1f00
  sw $t1, 0x1000($t0)
  lui $t1, 0x1f80
  ori $t1, $t1, 0x2000
  sw $t1, 0x1004($t0)
  lui $t1, 0x0013
  ori $t1, $t1, 0x243f
  sw $t1, 0x1008($t0)
  ori $t1, $zero, 0x3022
  sw $t1, 0x100c($t0)
  lui $t1, 0x2009
  ori $t1, $t1, 0x31e1
  sw $t1, 0x1014($t0)
  lui $t1, 0x0002
  ori $t1, $t1, 0x0843
  sw $t1, 0x1018($t0)
  lui $t1, 0x0007
  ori $t1, $t1, 0x0777
  sw $t1, 0x101c($t0)
  lui $t1, 0x0003
  ori $t1, $t1, 0x1125
  sw $t1, 0x1020($t0)
  j boot_entry
  nop

  /* While BEV is set nothing but a stray SYSCALL can arrive: step over it. */
  .section .bev, "ax"
  .globl bev_vector
bev_vector:
  mfc0 $k0, $14
  nop
  addiu $k0, $k0, 4
  jr $k0
  rfe

  .section .boot, "ax"
  .globl boot_entry
boot_entry:
  mtc0 $zero, $13
  lui $sp, 0x801f
  ori $sp, $sp, 0xfff0
  jal boot_main
  nop
  /* Nothing left to boot: hand back to the host. */
  jr $zero
  nop

  /* exec_jump(pc, sp, gp, a0, a1): starts a loaded program at pc with a0 and
     a1 as its arguments and ra at the kernel's "program returned" routine, so
     that a return from it ends the run. sp = fp = the stack given; 0 keeps
     the caller's. */
  .globl exec_jump
exec_jump:
  lw $t0, 16($sp)
  move $t9, $a0
  beq $a1, $zero, 1f
  nop
  move $sp, $a1
  move $fp, $a1
1:
  move $gp, $a2
  move $a0, $a3
  move $a1, $t0
  la $ra, k_exit
  jr $t9
  nop

  /* FlushCache: runs uncached from ROM. With interrupts off, the cache
     control word set for tag access and the cache isolated, a zero store to
     each 16-byte line invalidates the instruction cache; then everything is
     put back. */
  .globl rom_flush_cache
rom_flush_cache:
  mfc0 $t0, $12
  nop
  li $t1, 0xfffe0130
  lw $t2, 0($t1)
  nop
  li $t3, 0x804
  sw $t3, 0($t1)
  li $t3, 0x10000
  mtc0 $t3, $12
  nop
  move $t3, $zero
  li $t4, 0x1000
1:
  sw $zero, 0($t3)
  addiu $t3, $t3, 16
  bne $t3, $t4, 1b
  nop
  mtc0 $zero, $12
  nop
  sw $t2, 0($t1)
  mtc0 $t0, $12
  jr $ra
  nop

  /* ROM code reaches kernel services only through the call vectors. */
  .text

VEC(rom_printf, 0xa0, 0x3f)
VEC(rom_puts, 0xa0, 0x3e)
