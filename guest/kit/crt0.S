# Start-up code of a guest program: the loader jumps here with the image in
# place. Sets gp and sp, clears the BSS (the loader may not have), calls main,
# and spins when main returns so the CPU never runs off the image.
        .set    noreorder
        .set    noat
        .section .text.start, "ax", @progbits
        .globl  _start
        .type   _start, @function
_start:
        la      $gp, _gp
        la      $sp, __stack_top
        la      $t0, __bss_start
        la      $t1, __bss_end
        # The linker script aligns both ends to 4 bytes.
1:      beq     $t0, $t1, 2f
        nop
        sw      $zero, 0($t0)
        b       1b
        addiu   $t0, $t0, 4
2:      jal     main
        nop
3:      b       3b
        nop
        .size   _start, . - _start
