/* The ROM image of the A0 table, copied to RAM at boot. */
#include "bios_layout.h"
#include "bios_traps.h"

/* Gathers the addresses of separately defined routines into one constant array indexed by A0
   function number, so a number selects its handler by position alone. The extern symbols supply
   the addresses, F turns each into a table word, and the linker fills in the final values. */
extern char rom_open[], rom_lseek[], rom_read[], rom_write[], rom_close[], rom_ioctl[], rom_load[], rom_load_exec[];
extern char rom_strcmp[], rom_strncmp[], rom_strcpy[], rom_strncpy[], rom_strlen[], rom_strchr[], rom_strrchr[],
    rom_strpbrk[], rom_strspn[], rom_strcspn[], rom_strtok[], rom_strstr[], rom_toupper[], rom_tolower[], rom_bcopy[],
    rom_bzero[], rom_bcmp[], rom_memcpy[], rom_memset[], rom_memmove[], rom_memcmp[], rom_memchr[];
extern char rom_malloc[], rom_free[], rom_calloc[], rom_init_heap[], rom_bu_init[], rom_cd_remove[];
/* Declaring routines as char arrays makes each bare name decay to its address, so no prototypes
   are needed; nothing here calls or reads through them. */
extern char a0_trap[], k_exit[], k_setjmp[], k_longjmp[], rom_flush_cache[], k_putchar[], k_puts[], k_printf[];
extern char rom_exec[], rom_isatty[], rom_getc[], rom_getchar[], k_unresolved_exception[];

/* The cast keeps the whole address only while pointers are no wider than unsigned int. */
#define F(x) ((unsigned int)(x))

/* The trap initializer must stay first: when two initializers name the same slot, the later one
   wins. Otherwise the bracketed index, not the line order, places an entry: 0x3f lands at byte
   offset 0xFC. Some routines fill two slots, such as k_exit at 0x06 and 0x3a. */
const unsigned int a0_table_image[BIOS_A0_COUNT] = {
    TRAP_SLOTS_A0(a0_trap),
    [0x06] = F(k_exit),
    [0x13] = F(k_setjmp),
    [0x14] = F(k_longjmp),
    [0x43] = F(rom_exec),
    [0x44] = F(rom_flush_cache),
    [0x3a] = F(k_exit),
    [0x3b] = F(rom_getchar),
    [0x3c] = F(k_putchar),
    [0x3e] = F(k_puts),
    [0x3f] = F(k_printf),
    [0x40] = F(k_unresolved_exception),
    [0x00] = F(rom_open),
    [0x01] = F(rom_lseek),
    [0x02] = F(rom_read),
    [0x03] = F(rom_write),
    [0x04] = F(rom_close),
    [0x05] = F(rom_ioctl),
    [0x07] = F(rom_isatty),
    [0x08] = F(rom_getc),
    [0x17] = F(rom_strcmp),
    [0x18] = F(rom_strncmp),
    [0x19] = F(rom_strcpy),
    [0x1a] = F(rom_strncpy),
    [0x1b] = F(rom_strlen),
    [0x1c] = F(rom_strchr),
    [0x1d] = F(rom_strrchr),
    [0x1e] = F(rom_strchr),
    [0x1f] = F(rom_strrchr),
    [0x20] = F(rom_strpbrk),
    [0x21] = F(rom_strspn),
    [0x22] = F(rom_strcspn),
    [0x23] = F(rom_strtok),
    [0x24] = F(rom_strstr),
    [0x25] = F(rom_toupper),
    [0x26] = F(rom_tolower),
    [0x27] = F(rom_bcopy),
    [0x28] = F(rom_bzero),
    [0x29] = F(rom_bcmp),
    [0x2a] = F(rom_memcpy),
    [0x2b] = F(rom_memset),
    [0x2c] = F(rom_memmove),
    [0x2d] = F(rom_memcmp),
    [0x2e] = F(rom_memchr),
    [0x33] = F(rom_malloc),
    [0x34] = F(rom_free),
    [0x37] = F(rom_calloc),
    [0x39] = F(rom_init_heap),
    [0x42] = F(rom_load),
    [0x51] = F(rom_load_exec),
    [0x70] = F(rom_bu_init),
    [0x72] = F(rom_cd_remove),
};
