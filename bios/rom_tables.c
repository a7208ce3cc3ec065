/* The ROM image of the A0 table, copied to RAM at boot. */
#include "bios_layout.h"

extern char a0_trap[], k_exit[], k_setjmp[], k_longjmp[], rom_flush_cache[], k_putchar[], k_puts[], k_printf[];

#define F(x) ((unsigned int)(x))

const unsigned int a0_table_image[BIOS_A0_COUNT] = {
    [0 ... BIOS_A0_COUNT - 1] = F(a0_trap),
    [0x06] = F(k_exit),
    [0x13] = F(k_setjmp),
    [0x14] = F(k_longjmp),
    [0x44] = F(rom_flush_cache),
    [0x3a] = F(k_exit),
    [0x3c] = F(k_putchar),
    [0x3e] = F(k_puts),
    [0x3f] = F(k_printf),
};
