/* The report of the guest program whose handler catches the CPU exceptions a
 * program can raise and resumes past them, at a fixed RAM address the host
 * test reads. */
#ifndef GUEST_EXCEPTIONS_H
#define GUEST_EXCEPTIONS_H

#define EXC_RESULTS_ADDR 0x801E0000u
#define EXC_DONE_MAGIC 0xE8CE0D0Eu

/* The faults, in the order the program raises them. */
enum {
  EXC_CASE_RESERVED,    /* a word no unit executes: reserved instruction */
  EXC_CASE_COP0,        /* a COP0 operation the console lacks (tlbp) */
  EXC_CASE_BUS,         /* a call into the scratchpad: bus error on the fetch */
  EXC_CASE_STORE,       /* a misaligned sw: address error on a store */
  EXC_CASE_STORE_SLOT,  /* a misaligned sh in a branch delay slot */
  EXC_CASE_CHAIN        /* a reserved instruction taken by a handler chain entry */
};
#define EXC_CASES 6

/* Per case, what the handler saw. */
enum {
  EXC_F_SEEN,       /* 1 when the handler ran for this case */
  EXC_F_CAUSE,      /* CAUSE as saved in the thread's TCB */
  EXC_F_EPC,        /* the saved PC (EPC) */
  EXC_F_BADVADDR,   /* COP0 BadVaddr inside the handler */
  EXC_F_SR_IN,      /* COP0 SR inside the handler */
  EXC_F_SR_SAVED,   /* SR as saved in the TCB (the pushed form) */
  EXC_F_WANT_EPC,   /* the faulting instruction's (or its branch's) address */
  EXC_F_WANT_BAD,   /* the address the faulting store named (0 for the others) */
  EXC_F_RESUMED     /* 1 when execution went on after the fault */
};
#define EXC_FIELDS 9

#define EXC_WORD(c, f) ((unsigned)(c) * EXC_FIELDS + (unsigned)(f))
/* After the cases: the SR before the first fault and after the last, and the
 * done word. */
#define EXC_SR_BEFORE (EXC_CASES * EXC_FIELDS)
#define EXC_SR_AFTER (EXC_SR_BEFORE + 1)
#define EXC_DONE (EXC_SR_BEFORE + 2)
#define EXC_WORDS (EXC_SR_BEFORE + 3)

#endif
