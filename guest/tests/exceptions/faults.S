# The faulting instructions, one routine each. Every routine stores the
# address the exception will name (the faulting instruction, or the branch
# whose delay slot faults) through a0 before it faults, and returns to ra once
# the handler has resumed it.
        .set    noreorder
        .set    noat
        .text

# A word no unit of the console executes (primary opcode 0x3F).
        .globl  exc_raise_reserved
exc_raise_reserved:
        la      $t0, qr_reserved_ri
        sw      $t0, 0($a0)
qr_reserved_ri:
        .word   0xFC000000
        jr      $ra
        nop

# tlbp: the console's COP0 has no TLB.
        .globl  exc_raise_cop0
exc_raise_cop0:
        la      $t0, qr_reserved_cop0
        sw      $t0, 0($a0)
qr_reserved_cop0:
        .word   0x42000008
        jr      $ra
        nop

# A call into the scratchpad: the fetch there ends in a bus error, named by
# the address fetched. The handler resumes at the call's return address.
        .globl  exc_raise_bus
exc_raise_bus:
        move    $t1, $ra
        lui     $t0, 0x1F80
        sw      $t0, 0($a0)
        jalr    $t0
        nop
        jr      $t1
        nop

# A word store one byte past the aligned buffer in a2; a1 gets the address.
        .globl  exc_raise_store
exc_raise_store:
        la      $t0, 1f
        sw      $t0, 0($a0)
        addiu   $t1, $a2, 1
        sw      $t1, 0($a1)
1:      sw      $t1, 1($a2)
        jr      $ra
        nop

# A halfword store to an odd address in the delay slot of a taken branch: the
# exception names the branch, with CAUSE's branch-delay bit set.
        .globl  exc_raise_store_slot
exc_raise_store_slot:
        la      $t0, 1f
        sw      $t0, 0($a0)
        addiu   $t1, $a2, 3
        sw      $t1, 0($a1)
1:      beq     $zero, $zero, 2f
        sh      $t1, 3($a2)
2:      jr      $ra
        nop
