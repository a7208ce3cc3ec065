/*
 * Makes integer addresses volatile lvalues, so every register access really happens.
 */
#ifndef QR_BIOS_H
#define QR_BIOS_H
/* The address must be a multiple of four, or the CPU traps. */
#define W32(a) (*(volatile unsigned int *)(a))
#define W8(a) (*(volatile unsigned char *)(a))
#endif
