# The instructions whose exceptions the console decides, one routine each.
# Every routine stores the address the exception names (the instruction, or
# the branch whose delay slot holds it) through a0, runs the word with a1
# pointing at a scratch word, and returns to ra.
        .set    noreorder
        .set    noat
        .text

# The words sit at qr_reserved_* symbols, which the kit's R3000 check lets
# through as planted on purpose.
#define WORD_CASE(name, insn)              \
        .globl  name;                      \
name:   la      $t0, qr_reserved_##name;   \
        sw      $t0, 0($a0);               \
qr_reserved_##name: .word insn;            \
        jr      $ra;                       \
        nop

# cop0 with rs 31, rt t0
WORD_CASE(excc_cop0_rs31, 0x43E80000)
# swc0 $8, 0($a1)
WORD_CASE(excc_swc0, 0xE0A80000)
# mfc2 $t1, $0 / cfc2 $t1, $0 / mtc2 $t1, $0 / ctc2 $t1, $0
WORD_CASE(excc_mfc2, 0x48090000)
WORD_CASE(excc_cfc2, 0x48490000)
WORD_CASE(excc_mtc2, 0x48890000)
WORD_CASE(excc_ctc2, 0x48C90000)
# lwc2 $0, 0($a1) / swc2 $0, 0($a1)
WORD_CASE(excc_lwc2, 0xC8A00000)
WORD_CASE(excc_swc2, 0xE8A00000)
# RTPS
WORD_CASE(excc_rtps, 0x4A180001)

# swc2 in the delay slot of a taken branch: the exception names the branch.
        .globl  excc_swc2_slot
excc_swc2_slot:
        la      $t0, 1f
        sw      $t0, 0($a0)
1:      beq     $zero, $zero, 2f
qr_reserved_swc2_slot:
        .word   0xE8A00000
2:      jr      $ra
        nop

# A GTE function code with no command, between a write of IR1 and the reads
# of IR1 and FLAG: a0 the value for IR1; returns IR1 in v0 and in v1 what
# changed in FLAG (its value before, exclusive-or after).
        .globl  excc_gte_undefined
excc_gte_undefined:
        mtc2    $a0, $9
        cfc2    $t1, $31
        nop
qr_reserved_gte_undefined:
        .word   0x4A00001F
        nop
        nop
        mfc2    $v0, $9
        cfc2    $v1, $31
        nop
        jr      $ra
        xor     $v1, $v1, $t1
