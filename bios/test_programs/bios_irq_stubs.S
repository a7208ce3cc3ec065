# Entry points of the exception-handler checks that need exact registers.
        .set    noreorder
        .set    noat
        .text

# uint32_t fake_syscall(uint32_t code, uint32_t arg): enters the exception
# vector as the CPU does for a SYSCALL at label 1 (EPC there, the mode stack
# pushed) with code in a0, which the runtime would serve itself for codes 1-3.
# CAUSE cannot be written with an exception code: a real SYSCALL with a code
# the runtime leaves to the kernel puts code 8 there first. v0 goes in as
# 0x7777; the kernel resumes after label 1.
        .globl fake_syscall
fake_syscall:
        move    $t2, $a0
        li      $a0, 0x7f
        syscall
        move    $a0, $t2
        la      $t0, 1f
        mtc0    $t0, $14
        mfc0    $t0, $12
        nop
        andi    $t1, $t0, 0xf
        sll     $t1, $t1, 2
        srl     $t0, $t0, 6
        sll     $t0, $t0, 6
        or      $t0, $t0, $t1
        mtc0    $t0, $12
        li      $v0, 0x7777
        lui     $t0, 0x8000
        ori     $t0, $t0, 0x80
        jr      $t0
        nop
1:      nop
        jr      $ra
        nop

# The custom exit lands here with v0 from the kernel.
        .globl custom_exit_entry
custom_exit_entry:
        la      $t0, custom_exit_v0
        sw      $v0, 0($t0)
        j       custom_exit_c
        nop

# Exec starts the child here: its arguments and registers as Exec set them
# go to child_regs (a0, a1, sp, ra, gp).
        .globl child_entry
child_entry:
        la      $t0, child_regs
        sw      $a0, 0($t0)
        sw      $a1, 4($t0)
        sw      $sp, 8($t0)
        sw      $ra, 12($t0)
        sw      $gp, 16($t0)
        j       child_c
        nop

