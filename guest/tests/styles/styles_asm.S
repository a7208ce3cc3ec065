# Hand-written assembly with the delay-slot uses compilers emit: a branch in a
# load's delay slot, jal and jalr with the argument set up in their delay
# slots, jr ra with a store or the stack pop in its delay slot, a linking
# branch, and multiply/divide results read through hi and lo.
        .set    noreorder
        .set    noat
        .text

# asm_sum_words(words, count > 0): the sum of the words.
        .globl  asm_sum_words
        .type   asm_sum_words, @function
asm_sum_words:
        move    $v0, $zero
1:      addiu   $a1, $a1, -1
        addiu   $a0, $a0, 4
        lw      $t0, -4($a0)
        bnez    $a1, 1b                 # in the load's delay slot
        addu    $v0, $v0, $t0           # the branch's slot reads the loaded word
        jr      $ra
        nop
        .size   asm_sum_words, . - asm_sum_words

# asm_triple_plus(x) = 3x + 7
        .type   asm_triple_plus, @function
asm_triple_plus:
        sll     $v0, $a0, 1
        addu    $v0, $v0, $a0
        jr      $ra
        addiu   $v0, $v0, 7
        .size   asm_triple_plus, . - asm_triple_plus

# asm_call_chain(x) = triple_plus(triple_plus(x + 1)) ^ x
        .globl  asm_call_chain
        .type   asm_call_chain, @function
asm_call_chain:
        addiu   $sp, $sp, -24
        sw      $ra, 20($sp)
        sw      $s0, 16($sp)
        move    $s0, $a0
        jal     asm_triple_plus
        addiu   $a0, $s0, 1             # the argument, in the jal's slot
        jal     asm_triple_plus
        move    $a0, $v0
        xor     $v0, $v0, $s0
        lw      $ra, 20($sp)
        lw      $s0, 16($sp)
        jr      $ra
        addiu   $sp, $sp, 24            # the frame popped in the return's slot
        .size   asm_call_chain, . - asm_call_chain

# asm_store_result(dst, value): *dst = 2 * value, returns value ^ 0x5A.
        .globl  asm_store_result
        .type   asm_store_result, @function
asm_store_result:
        sll     $t0, $a1, 1
        xori    $v0, $a1, 0x5a
        jr      $ra
        sw      $t0, 0($a0)             # the store in the return's slot
        .size   asm_store_result, . - asm_store_result

# asm_apply(fn, x) = fn(x) + 1
        .globl  asm_apply
        .type   asm_apply, @function
asm_apply:
        addiu   $sp, $sp, -24
        sw      $ra, 20($sp)
        move    $t9, $a0
        jalr    $t9
        move    $a0, $a1                # the argument, in the jalr's slot
        lw      $ra, 20($sp)
        addiu   $v0, $v0, 1
        jr      $ra
        addiu   $sp, $sp, 24
        .size   asm_apply, . - asm_apply

# asm_sign_call(x): x >= 0 calls asm_triple_plus(x) by a linking branch,
# x < 0 gives -x; a load in the branch's slot is read at both ends.
        .globl  asm_sign_call
        .type   asm_sign_call, @function
asm_sign_call:
        addiu   $sp, $sp, -24
        sw      $ra, 20($sp)
        sw      $a0, 16($sp)
        move    $v0, $zero
        bgezal  $a0, asm_triple_plus
        lw      $t1, 16($sp)            # in the slot of the linking branch
        bgez    $t1, 2f
        nop
        subu    $v0, $zero, $t1
2:      lw      $ra, 20($sp)
        jr      $ra
        addiu   $sp, $sp, 24
        .size   asm_sign_call, . - asm_sign_call

# asm_mul_div(a, b): (a * b) ^ (a / b) ^ (a % b) << 16, signed hi/lo read
# back after the two-instruction distance the R3000 asks for.
        .globl  asm_mul_div
        .type   asm_mul_div, @function
asm_mul_div:
        multu   $a0, $a1
        mflo    $v0
        mfhi    $t0
        xor     $v0, $v0, $t0
        nop
        div     $zero, $a0, $a1
        mflo    $t1
        mfhi    $t2
        xor     $v0, $v0, $t1
        sll     $t2, $t2, 16
        jr      $ra
        xor     $v0, $v0, $t2
        .size   asm_mul_div, . - asm_mul_div

# asm_reloc_mix(x, n > 0): n rounds of x = x * 33 ^ n. Only relative
# branches, so a copy runs wherever it is placed; aligned so that it never
# spans two disc sectors (main also reads it back from the disc).
        .balign 64
        .globl  asm_reloc_mix
        .type   asm_reloc_mix, @function
asm_reloc_mix:
        move    $v0, $a0
1:      sll     $t0, $v0, 5
        addu    $v0, $v0, $t0
        xor     $v0, $v0, $a1
        addiu   $a1, $a1, -1
        bgtz    $a1, 1b
        nop
        jr      $ra
        nop
        .globl  asm_reloc_mix_end
asm_reloc_mix_end:
        .size   asm_reloc_mix, . - asm_reloc_mix

# asm_patch_site(x) = x + 5 until main rewrites its first word. It has a code
# page of its own, so that rewriting it leaves the other code's pages as
# they were.
        .section .text.zz_patch, "ax", @progbits
        .balign 4096
        .globl  asm_patch_site
        .type   asm_patch_site, @function
asm_patch_site:
        addiu   $v0, $a0, 5
        jr      $ra
        nop
        .size   asm_patch_site, . - asm_patch_site
        .balign 4096
