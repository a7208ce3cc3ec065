/* Results of the guest programs that check the BIOS's library services, at a
 * fixed RAM address the host test reads. Each program checks what the calls
 * answer itself, prints a "FAIL ..." line through printf for every check
 * that does not hold, and counts. */
#ifndef QR_BIOS_SVC_H
#define QR_BIOS_SVC_H

#define BIOS_SVC_RESULTS 0x801F0000
#define BIOS_SVC_DONE_MAGIC 0x5EC0D0E5

enum {
  SVC_DONE,     /* BIOS_SVC_DONE_MAGIC once the program got to its end */
  SVC_CHECKS,   /* checks made */
  SVC_FAILURES, /* checks that did not hold */
  SVC_STAGE,    /* the file program: 1 before LoadExec, 2 once started again */
  SVC_COUNT
};

#endif
