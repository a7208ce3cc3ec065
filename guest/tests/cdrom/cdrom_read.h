/* The request block a host test writes into RAM before running cdrom_read,
 * and the report the program leaves there. */
#ifndef GUEST_CDROM_READ_H
#define GUEST_CDROM_READ_H

#define CDREAD_BLOCK_ADDR 0x800F0000u /* request and report words */
#define CDREAD_LBA 0                 /* in: first sector */
#define CDREAD_SECTORS 1             /* in: sectors to read (at most 64) */
#define CDREAD_DEST 2                /* in: RAM address of the first sector */
#define CDREAD_DONE 3                /* out: CDREAD_DONE_MAGIC when finished */
#define CDREAD_INT1 4                /* out: INT1 interrupts taken */
#define CDREAD_OTHER 5               /* out: interrupts of other types taken */
#define CDREAD_LAST_STAT 6           /* out: the status byte of the last INT1 */
#define CDREAD_DONE_MAGIC 0xCD0D0A7Au
#define CDREAD_BREAK_CODE 0x2CD

#endif
