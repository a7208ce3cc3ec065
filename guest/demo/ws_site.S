/* The demo's interpreted routine: demo.c reaches it only through a pointer,
 * so it is never recompiled and the host runs it instruction by instruction.
 * Its one ADDIU, at demo_ws_bias_site, is listed in the demo's game.toml as
 * a widescreen bias site. */
#include "guest/demo/demo.h"

        .set noreorder
        .text
        .globl demo_ws_bias_routine
        .globl demo_ws_bias_site
        .type demo_ws_bias_routine, @function
demo_ws_bias_routine:
demo_ws_bias_site:
        addiu $v0, $a0, DEMO_WS_BIAS_IMM
        jr $ra
        nop
        .size demo_ws_bias_routine, . - demo_ws_bias_routine
