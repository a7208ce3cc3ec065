# setjmp/longjmp of the guest kit: s0-s7, sp, fp, gp and ra go to the buffer;
# longjmp puts them back and returns its value from the setjmp (1 when the
# value is 0, as C asks).
        .set    noreorder
        .section .text.qr_setjmp, "ax", @progbits
        .globl  qr_setjmp
        .type   qr_setjmp, @function
qr_setjmp:
        sw      $s0, 0($a0)
        sw      $s1, 4($a0)
        sw      $s2, 8($a0)
        sw      $s3, 12($a0)
        sw      $s4, 16($a0)
        sw      $s5, 20($a0)
        sw      $s6, 24($a0)
        sw      $s7, 28($a0)
        sw      $sp, 32($a0)
        sw      $fp, 36($a0)
        sw      $gp, 40($a0)
        sw      $ra, 44($a0)
        jr      $ra
        move    $v0, $zero
        .size   qr_setjmp, . - qr_setjmp

        .section .text.qr_longjmp, "ax", @progbits
        .globl  qr_longjmp
        .type   qr_longjmp, @function
qr_longjmp:
        lw      $s0, 0($a0)
        lw      $s1, 4($a0)
        lw      $s2, 8($a0)
        lw      $s3, 12($a0)
        lw      $s4, 16($a0)
        lw      $s5, 20($a0)
        lw      $s6, 24($a0)
        lw      $s7, 28($a0)
        lw      $sp, 32($a0)
        lw      $fp, 36($a0)
        lw      $gp, 40($a0)
        lw      $ra, 44($a0)
        bnez    $a1, 1f
        move    $v0, $a1
        li      $v0, 1
1:      jr      $ra
        nop
        .size   qr_longjmp, . - qr_longjmp
