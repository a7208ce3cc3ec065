/* Kernel code in low RAM: the call-vector dispatchers, the exception entry
 * and exit, and the traps of the unimplemented table slots. */
#include "bios_layout.h"

  .set noreorder
  .set noat
  .text

  .globl a0_dispatch
a0_dispatch:
  sll $t2, $t1, 2
  lw $t2, BIOS_A0_TABLE($t2)
  nop
  jr $t2
  addiu $t0, $zero, 0xa0

  .globl b0_dispatch
b0_dispatch:
  sll $t2, $t1, 2
  lw $t2, BIOS_B0_TABLE($t2)
  nop
  jr $t2
  addiu $t0, $zero, 0xb0

  .globl c0_dispatch
c0_dispatch:
  sll $t2, $t1, 2
  lw $t2, BIOS_C0_TABLE($t2)
  nop
  jr $t2
  addiu $t0, $zero, 0xc0

  /* A program that ends (A0 exit, or a return from the program Exec started)
     goes to PC 0 with ra 0: whatever calls into the program the host has
     nested, none of them is resumed, and the BIOS dispatcher hands back to
     the host. */
  .globl k_exit
k_exit:
  jr $zero
  move $ra, $zero

  /* setjmp(buf): ra, sp, fp, s0-s7, gp; returns 0. */
  .globl k_setjmp
k_setjmp:
  sw $ra, 0($a0)
  sw $sp, 4($a0)
  sw $fp, 8($a0)
  sw $s0, 12($a0)
  sw $s1, 16($a0)
  sw $s2, 20($a0)
  sw $s3, 24($a0)
  sw $s4, 28($a0)
  sw $s5, 32($a0)
  sw $s6, 36($a0)
  sw $s7, 40($a0)
  sw $gp, 44($a0)
  jr $ra
  move $v0, $zero

  /* longjmp(buf, value): back to the setjmp with value. Also the way out of
     an exception through a custom exit, so its jr is an exception exit. */
  .globl k_longjmp
k_longjmp:
  lw $ra, 0($a0)
  lw $sp, 4($a0)
  lw $fp, 8($a0)
  lw $s0, 12($a0)
  lw $s1, 16($a0)
  lw $s2, 20($a0)
  lw $s3, 24($a0)
  lw $s4, 28($a0)
  lw $s5, 32($a0)
  lw $s6, 36($a0)
  lw $s7, 40($a0)
  lw $gp, 44($a0)
  move $v0, $a1
  .globl k_longjmp_exit
k_longjmp_exit:
  jr $ra
  nop

  /* ChangeThread outside a handler: SYSCALL 3 with the TCB address. The
     runtime saves this thread with its resume PC at ra, so the thread later
     goes on after the call of this routine. */
  .globl k_syscall_change
k_syscall_change:
  move $a1, $a0
  li $a0, 3
  syscall
  jr $ra
  nop

  /* ReturnFromException: resume the current thread from its TCB. */
  .globl k_return_from_exception
k_return_from_exception:
  lw $k0, 0x108($zero)
  nop
  lw $k0, 0($k0)
  j exc_restore
  nop

  /* Unimplemented slots: one break per slot whose code names the table and
     the function, so the run stops saying which call is missing. The tables
     point slot n at word n of their block. */
#define TRAPS(name, table, count) \
  .globl name;                    \
name:                             \
  .set .Lfn, 0;                   \
  .rept count;                    \
  .word (BIOS_TRAP_CODE(table, .Lfn) << 6) | 0x0d; \
  .set .Lfn, .Lfn + 1;             \
  .endr

TRAPS(a0_trap, 0xa0, BIOS_A0_COUNT)
TRAPS(b0_trap, 0xb0, BIOS_B0_COUNT)
TRAPS(c0_trap, 0xc0, BIOS_C0_COUNT)

/* Exception entry, at its fixed place: the registers go to the current TCB,
 * the handler body (exc_main) runs on the kernel's exception stack, and the
 * exit reloads the TCB it names and returns to its resume PC with rfe in the
 * delay slot of the jump; the resume PC is EPC as saved (exc_main moves it
 * past a SYSCALL only). The words between kpatch_<n>_lo and kpatch_<n>_hi may
 * be changed by programs at run time; they hold straight-line code only. */
#define TCB_R(n) (12 + 4 * ((n) - 1))
  .section .kexc, "ax"
  .globl exc_entry
exc_entry:
  lw $k0, 0x108($zero)
  nop
  .globl kpatch_1_lo
kpatch_1_lo:
  lw $k0, 0($k0)
  nop
  sw $1, TCB_R(1)($k0)
  sw $2, TCB_R(2)($k0)
  sw $3, TCB_R(3)($k0)
  sw $4, TCB_R(4)($k0)
  sw $5, TCB_R(5)($k0)
  sw $6, TCB_R(6)($k0)
  sw $7, TCB_R(7)($k0)
  sw $8, TCB_R(8)($k0)
  sw $9, TCB_R(9)($k0)
  sw $10, TCB_R(10)($k0)
  .globl kpatch_1_hi
kpatch_1_hi:
  sw $11, TCB_R(11)($k0)
  sw $12, TCB_R(12)($k0)
  sw $13, TCB_R(13)($k0)
  sw $14, TCB_R(14)($k0)
  sw $15, TCB_R(15)($k0)
  sw $16, TCB_R(16)($k0)
  sw $17, TCB_R(17)($k0)
  sw $18, TCB_R(18)($k0)
  sw $19, TCB_R(19)($k0)
  sw $20, TCB_R(20)($k0)
  sw $21, TCB_R(21)($k0)
  sw $22, TCB_R(22)($k0)
  sw $23, TCB_R(23)($k0)
  sw $24, TCB_R(24)($k0)
  .globl kpatch_2_lo
kpatch_2_lo:
  sw $25, TCB_R(25)($k0)
  sw $27, TCB_R(27)($k0)
  sw $28, TCB_R(28)($k0)
  sw $29, TCB_R(29)($k0)
  .globl kpatch_2_hi
kpatch_2_hi:
  sw $30, TCB_R(30)($k0)
  sw $31, TCB_R(31)($k0)
  mfhi $t0
  sw $t0, 140($k0)
  mflo $t0
  sw $t0, 144($k0)
  mfc0 $t0, $14
  nop
  sw $t0, 136($k0)
  mfc0 $t0, $12
  nop
  sw $t0, 148($k0)
  mfc0 $t0, $13
  nop
  sw $t0, 152($k0)
  li $t0, 1
  sw $t0, BIOS_IN_EXCEPTION($zero)
  move $a0, $k0
  li $sp, BIOS_EXC_STACK_TOP
  jal exc_main
  nop
  /* v0 = the TCB to resume (the current one, or another after a switch), or
     0 to leave through the custom exit. */
  beq $v0, $zero, exc_custom_exit
  nop
  move $k0, $v0
exc_restore:
  sw $zero, BIOS_IN_EXCEPTION($zero)
  lw $t0, 140($k0)
  nop
  .globl kpatch_3_lo
kpatch_3_lo:
  mthi $t0
  lw $t0, 144($k0)
  nop
  mtlo $t0
  .globl kpatch_3_hi
kpatch_3_hi:
  lw $t0, 148($k0)
  nop
  mtc0 $t0, $12
  lw $1, TCB_R(1)($k0)
  lw $2, TCB_R(2)($k0)
  lw $3, TCB_R(3)($k0)
  lw $4, TCB_R(4)($k0)
  lw $5, TCB_R(5)($k0)
  lw $6, TCB_R(6)($k0)
  lw $7, TCB_R(7)($k0)
  lw $8, TCB_R(8)($k0)
  lw $9, TCB_R(9)($k0)
  lw $10, TCB_R(10)($k0)
  lw $11, TCB_R(11)($k0)
  lw $12, TCB_R(12)($k0)
  lw $13, TCB_R(13)($k0)
  lw $14, TCB_R(14)($k0)
  lw $15, TCB_R(15)($k0)
  lw $16, TCB_R(16)($k0)
  lw $17, TCB_R(17)($k0)
  lw $18, TCB_R(18)($k0)
  lw $19, TCB_R(19)($k0)
  lw $20, TCB_R(20)($k0)
  lw $21, TCB_R(21)($k0)
  lw $22, TCB_R(22)($k0)
  lw $23, TCB_R(23)($k0)
  lw $24, TCB_R(24)($k0)
  lw $25, TCB_R(25)($k0)
  lw $27, TCB_R(27)($k0)
  lw $28, TCB_R(28)($k0)
  lw $29, TCB_R(29)($k0)
  lw $30, TCB_R(30)($k0)
  lw $31, TCB_R(31)($k0)
  lw $k0, 136($k0)
  nop
  jr $k0
  rfe

  /* The custom exit set by SetCustomExitFromException: back to the program's
     saved register set (setjmp layout) with 1, still inside the handler; the
     program leaves it later through ReturnFromException. Its jr is an
     exception exit. */
exc_custom_exit:
  lw $a0, BIOS_CUSTOM_EXIT($zero)
  nop
  lw $ra, 0($a0)
  lw $sp, 4($a0)
  lw $fp, 8($a0)
  lw $s0, 12($a0)
  lw $s1, 16($a0)
  lw $s2, 20($a0)
  lw $s3, 24($a0)
  lw $s4, 28($a0)
  lw $s5, 32($a0)
  lw $s6, 36($a0)
  lw $s7, 40($a0)
  lw $gp, 44($a0)
  li $v0, 1
k_custom_exit_jr:
  jr $ra
  nop
