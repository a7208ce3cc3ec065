/* What the interrupt-driven test programs and their host tests share: the
 * report block each program leaves at a fixed RAM address. */
#ifndef GUEST_SDK_IRQ_H
#define GUEST_SDK_IRQ_H

#define SDK_IRQ_RESULTS 0x801F0000u
#define SDK_IRQ_DONE_MAGIC 0x5D1A0D0Eu
/* The sector the CD driver reads (the disc's primary volume descriptor) and
 * where it leaves its 2048 bytes. */
#define SDK_CD_LBA 16
#define SDK_CD_SECTOR_ADDR 0x801F1000u
/* The draw queue's three lists: 16x16 fills side by side at this row. */
#define SDK_GPU_LISTS 3
#define SDK_GPU_X(i) (64 + 32 * (i))
#define SDK_GPU_Y 100
#define SDK_GPU_SIZE 16
#define SDK_GPU_COLOUR(i) (0x0000F8u << (8 * (i))) /* red, green, blue (24-bit BGR) */
/* The SPU transfer: words of a known pattern to this SPU RAM address. */
#define SDK_SPU_ADDR 0x8000u
#define SDK_SPU_WORDS 64
#define SDK_SPU_WORD(i) (0x9E3779B9u * ((i) + 1u))

enum {
  SDK_R_DONE,        /* SDK_IRQ_DONE_MAGIC when the program finished */
  SDK_R_ENTRIES,     /* times the program's handler was entered */
  SDK_R_FAILED_STEP, /* 0, or the number of the first wait that gave up */
  /* The CD driver: acknowledgements (INT3), data (INT1), completions (INT2),
   * errors (INT5) its handler took, and the status byte of the first INT3. */
  SDK_R_CD_ACKS,
  SDK_R_CD_DATA,
  SDK_R_CD_COMPLETES,
  SDK_R_CD_ERRORS,
  SDK_R_CD_STAT,
  /* The draw queue: lists whose completion callback ran. */
  SDK_R_GPU_CALLBACKS,
  /* The SPU transfer: completion interrupts taken. */
  SDK_R_SPU_CALLBACKS,
  SDK_R_COUNT
};

#endif
