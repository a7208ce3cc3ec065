/* The B0 and C0 tables, at their fixed places at the end of the kernel copy. */
#include "bios_layout.h"

extern char b0_trap[], c0_trap[];
extern char k_deliver_event[], k_open_event[], k_close_event[], k_wait_event[], k_test_event[], k_enable_event[],
    k_disable_event[], k_putchar[], k_puts[], k_get_c0_table[], k_get_b0_table[];

#define F(x) ((unsigned int)(x))

__attribute__((section(".c0table"), used)) const unsigned int c0_table[BIOS_C0_COUNT] = {
    [0 ... BIOS_C0_COUNT - 1] = F(c0_trap),
};

__attribute__((section(".b0table"), used)) const unsigned int b0_table[BIOS_B0_COUNT] = {
    [0 ... BIOS_B0_COUNT - 1] = F(b0_trap),
    [0x07] = F(k_deliver_event),
    [0x08] = F(k_open_event),
    [0x09] = F(k_close_event),
    [0x0a] = F(k_wait_event),
    [0x0b] = F(k_test_event),
    [0x0c] = F(k_enable_event),
    [0x0d] = F(k_disable_event),
    [0x3d] = F(k_putchar),
    [0x3f] = F(k_puts),
    [0x56] = F(k_get_c0_table),
    [0x57] = F(k_get_b0_table),
};

__attribute__((section(".xtable"), used)) const unsigned int x_table[9] = {0};
