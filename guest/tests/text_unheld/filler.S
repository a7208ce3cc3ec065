# 24 KiB of no-operations between the start-up code and main, so that main
# lies past the pages the demo's generated module covers (0x10000-0x13FFF).
        .set    noreorder
        .section .text.filler, "ax", @progbits
        .globl  text_unheld_filler
text_unheld_filler:
        .space  0x6000
