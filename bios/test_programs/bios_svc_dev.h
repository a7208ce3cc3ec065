/* What the pad and memory-card program and its host test share. */
#ifndef QR_BIOS_SVC_DEV_H
#define QR_BIOS_SVC_DEV_H

/* The raw sector the program writes on card 1 (block 15, which its card
 * files leave alone). */
#define CARD_TEST_SECTOR 1000

#endif
