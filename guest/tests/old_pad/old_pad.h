/* What the older-pad-calls program and its host test share. */
#ifndef GUEST_OLD_PAD_H
#define GUEST_OLD_PAD_H

#define OLD_PAD_RESULTS 0x801F0000u
#define OLD_PAD_DONE_MAGIC 0x0DDBAD00u

enum {
  OLD_PAD_R_DONE,        /* OLD_PAD_DONE_MAGIC when the program finished */
  OLD_PAD_R_BAD_TYPE,    /* what B0 0x15 answered for a type it does not know */
  OLD_PAD_R_INIT,        /* what it answered for type 0x20000001 */
  OLD_PAD_R_WAITED,      /* 1 when the buttons arrived at the destination */
  OLD_PAD_R_DEST,        /* the destination word (active-low), as the VBlank service left it */
  OLD_PAD_R_GET,         /* what B0 0x16 answered */
  OLD_PAD_R_STOPPED_GET, /* what B0 0x16 answered after InitPad took its buffers back */
  OLD_PAD_R_COUNT
};

#endif
