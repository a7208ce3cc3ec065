/* The B0 and C0 tables, at their fixed places at the end of the kernel copy. */
#include "bios_layout.h"
#include "bios_traps.h"

/* Builds two constant arrays of handler addresses, indexed by call number, which the linker places
   by section name. Each starts with trap entries from a macro, and the entries after it replace
   the slots that have a handler. Both tables reach RAM with the kernel copy, whereas
   install_kernel writes the A0 table in a separate loop. */
extern char b0_trap[], c0_trap[];
extern char k_deliver_event[], k_open_event[], k_close_event[], k_wait_event[], k_test_event[], k_enable_event[],
    k_disable_event[], k_open_thread[], k_close_thread[], k_change_thread[], k_return_from_exception[],
    k_set_default_exit[], k_set_custom_exit[], k_enq_int_rp[], k_deq_int_rp[], k_putchar[], k_puts[], k_get_c0_table[], k_get_b0_table[];

extern char rom_alloc_kernel_memory[], rom_free_kernel_memory[], k_set_rcnt[], k_get_rcnt[], k_start_rcnt[],
    k_stop_rcnt[], k_reset_rcnt[], k_change_clear_rcnt[], rom_get_last_error[], rom_get_last_file_error[];
extern char k_undeliver_event[], k_init_pad[], k_start_pad[], k_stop_pad[], k_change_clear_pad[], k_init_card[],
    k_start_card[], k_stop_card[], k_card_write[], k_card_read[], k_card_new[], rom_firstfile[], rom_nextfile[],
    rom_erase[], k_old_pad_init_start[], k_old_pad_buttons[], rom_add_drv[], rom_del_drv[];

/* Handlers are declared as char arrays because only their addresses matter here; the cast needs
   32-bit pointers to stay a constant initializer. No signature is checked, so a handler's
   arguments must match its call number by hand. */
#define F(x) ((unsigned int)(x))

/* The trap macro has to stay first: when an index is initialized twice, C keeps the later value. */
__attribute__((section(".c0table"), used)) const unsigned int c0_table[BIOS_C0_COUNT] = {
    TRAP_SLOTS_C0(c0_trap),
    [0x02] = F(k_enq_int_rp),
    [0x03] = F(k_deq_int_rp),
    [0x0a] = F(k_change_clear_rcnt),
};

/* Entries are not in index order, so look for an existing one before adding: a repeated index
   silently replaces the earlier handler. Slot 0x5b, for example, lies 0x16c bytes into the table. */
__attribute__((section(".b0table"), used)) const unsigned int b0_table[BIOS_B0_COUNT] = {
    TRAP_SLOTS_B0(b0_trap),
    [0x07] = F(k_deliver_event),
    [0x08] = F(k_open_event),
    [0x09] = F(k_close_event),
    [0x0a] = F(k_wait_event),
    [0x0b] = F(k_test_event),
    [0x0c] = F(k_enable_event),
    [0x0d] = F(k_disable_event),
    [0x0e] = F(k_open_thread),
    [0x0f] = F(k_close_thread),
    [0x10] = F(k_change_thread),
    [0x17] = F(k_return_from_exception),
    [0x18] = F(k_set_default_exit),
    [0x19] = F(k_set_custom_exit),
    [0x3d] = F(k_putchar),
    [0x3f] = F(k_puts),
    [0x56] = F(k_get_c0_table),
    [0x57] = F(k_get_b0_table),
    [0x00] = F(rom_alloc_kernel_memory),
    [0x01] = F(rom_free_kernel_memory),
    [0x02] = F(k_set_rcnt),
    [0x03] = F(k_get_rcnt),
    [0x04] = F(k_start_rcnt),
    [0x05] = F(k_stop_rcnt),
    [0x06] = F(k_reset_rcnt),
    [0x20] = F(k_undeliver_event),
    [0x12] = F(k_init_pad),
    [0x13] = F(k_start_pad),
    [0x14] = F(k_stop_pad),
    [0x15] = F(k_old_pad_init_start),
    [0x16] = F(k_old_pad_buttons),
    [0x5b] = F(k_change_clear_pad),
    [0x4a] = F(k_init_card),
    [0x4b] = F(k_start_card),
    [0x4c] = F(k_stop_card),
    [0x4e] = F(k_card_write),
    [0x4f] = F(k_card_read),
    [0x50] = F(k_card_new),
    [0x42] = F(rom_firstfile),
    [0x43] = F(rom_nextfile),
    [0x45] = F(rom_erase),
    [0x47] = F(rom_add_drv),
    [0x48] = F(rom_del_drv),
    [0x54] = F(rom_get_last_error),
    [0x55] = F(rom_get_last_file_error),
};

/* Nine zero words, 36 bytes; the attribute keeps them in the object without a reference. */
__attribute__((section(".xtable"), used)) const unsigned int x_table[9] = {0};
