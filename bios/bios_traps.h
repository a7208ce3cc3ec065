/* Table slots pointing at their own trap word: slot n of a table whose traps
 * start at `base` gets base + 4n (k_entry.S lays the traps out that way). */
#ifndef QR_BIOS_TRAPS_H
#define QR_BIOS_TRAPS_H

#define TRAP_SLOT(base, n) ((unsigned int)((base) + 4 * (n)))
#define TRAP_SLOTS_4(base, n) \
  TRAP_SLOT(base, n), TRAP_SLOT(base, (n) + 1), TRAP_SLOT(base, (n) + 2), TRAP_SLOT(base, (n) + 3)
#define TRAP_SLOTS_16(base, n) \
  TRAP_SLOTS_4(base, n), TRAP_SLOTS_4(base, (n) + 4), TRAP_SLOTS_4(base, (n) + 8), TRAP_SLOTS_4(base, (n) + 12)
#define TRAP_SLOTS_32(base, n) TRAP_SLOTS_16(base, n), TRAP_SLOTS_16(base, (n) + 16)
/* The three tables' sizes: 192 (A0), 108 (B0), 32 (C0). */
#define TRAP_SLOTS_A0(base)                                                                          \
  TRAP_SLOTS_32(base, 0), TRAP_SLOTS_32(base, 32), TRAP_SLOTS_32(base, 64), TRAP_SLOTS_32(base, 96), \
      TRAP_SLOTS_32(base, 128), TRAP_SLOTS_32(base, 160)
#define TRAP_SLOTS_B0(base)                                                                         \
  TRAP_SLOTS_32(base, 0), TRAP_SLOTS_32(base, 32), TRAP_SLOTS_32(base, 64), TRAP_SLOTS_4(base, 96), \
      TRAP_SLOTS_4(base, 100), TRAP_SLOTS_4(base, 104)
#define TRAP_SLOTS_C0(base) TRAP_SLOTS_32(base, 0)

#endif
