/* What the overlay program and its host tests agree on. */
#ifndef GUEST_OVERLAY_LOOP_H
#define GUEST_OVERLAY_LOOP_H

#define OVL_REGION 0x80100000u /* where both overlays run */
#define OVL_MAX_BYTES 0x8000u  /* the region's size */
#define OVL_ROUNDS 24          /* each round loads A, calls it, loads B, calls it */
#define OVL_CALLS 8            /* calls of an overlay per load */
#define OVL_WORDS 256          /* words of the buffer each call hashes */
#define OVL_FILE_A "OVL_A.BIN" /* the overlays' files in the disc's root */
#define OVL_FILE_B "OVL_B.BIN"
#define OVL_CD_ROUNDS 8        /* rounds of the program that loads from the disc */
#define OVL_CD_CALLS 8000      /* its calls per load: about a second of guest time */

#endif
