/* The request block a host test writes into RAM before running cd_wait, and
 * the report the program leaves there. */
#ifndef GUEST_CD_WAIT_H
#define GUEST_CD_WAIT_H

#define CDWAIT_BLOCK_ADDR 0x800F0000u /* request and report words */
#define CDWAIT_COMMAND 0              /* in: drive command sent first; 0 = none */
#define CDWAIT_FRAMES 1               /* in: VBlanks to wait for */
#define CDWAIT_SEEN 2                 /* out: VBlanks seen */
#define CDWAIT_DONE 3                 /* out: CDWAIT_DONE_MAGIC when finished */
#define CDWAIT_POLLS 4                /* out: I_STAT reads made while waiting */
#define CDWAIT_DONE_MAGIC 0xCD0A17EDu
#define CDWAIT_BREAK_CODE 0x2CE

#endif
