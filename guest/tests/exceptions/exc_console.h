/* The report of the guest program that runs the instructions whose
 * exceptions the console decides: the words it runs without one, the GTE's
 * coprocessor-unusable exception while SR.CU2 is clear, and code stored in
 * the SPU's and the DMA controller's registers. */
#ifndef GUEST_EXC_CONSOLE_H
#define GUEST_EXC_CONSOLE_H

#define EXCC_RESULTS_ADDR 0x801E0000u
#define EXCC_DONE_MAGIC 0xE8CC0D0Eu

/* The cases, in the order the program runs them; for each the exception
 * code it raises (0: none, execution goes on). */
#define EXCC_CASES(X)                                                     \
  X(EXCC_COP0_RS31, 0)        /* a COP0 form with rs 31 */                \
  X(EXCC_SWC0_CU0, 0)         /* SWC0 while SR.CU0 is set */              \
  X(EXCC_SWC0, 10)            /* SWC0 while it is clear: reserved */      \
  X(EXCC_MFC2, 11)            /* the GTE's moves while SR.CU2 is clear */ \
  X(EXCC_CFC2, 11)                                                        \
  X(EXCC_MTC2, 11)                                                        \
  X(EXCC_CTC2, 11)                                                        \
  X(EXCC_LWC2, 11)                                                        \
  X(EXCC_SWC2, 11)                                                        \
  X(EXCC_RTPS, 11)            /* a GTE command */                         \
  X(EXCC_SWC2_SLOT, 11)       /* SWC2 in a branch delay slot */           \
  X(EXCC_GTE_UNDEFINED, 0)    /* cop2 0x1F while SR.CU2 is set */         \
  X(EXCC_SPU_CODE, 0)         /* a call of code in the SPU's registers */ \
  X(EXCC_DMA_CODE, 0)         /* a call of code in the DMA registers */

#define EXCC_ENUM(name, code) name,
enum { EXCC_CASES(EXCC_ENUM) EXCC_CASE_COUNT };
#undef EXCC_ENUM

/* Per case, what the handler saw. */
enum {
  EXCC_F_SEEN,     /* how often the handler ran for this case */
  EXCC_F_CAUSE,    /* CAUSE as saved in the thread's TCB */
  EXCC_F_EPC,      /* the saved PC */
  EXCC_F_WANT_EPC, /* the instruction's (or its branch's) address */
  EXCC_F_RESUMED,  /* 1 when execution went on after it */
  EXCC_F_RESULT,   /* what the case's code left (see the program) */
  EXCC_FIELDS
};

#define EXCC_WORD(c, f) ((unsigned)(c) * EXCC_FIELDS + (unsigned)(f))
#define EXCC_DONE ((unsigned)EXCC_CASE_COUNT * (unsigned)EXCC_FIELDS)
#define EXCC_WORDS (EXCC_DONE + 1)

/* What EXCC_F_RESULT holds for the cases without an exception. */
#define EXCC_GTE_KEPT 0x600DCAFEu /* IR1 and FLAG as before cop2 0x1F */
#define EXCC_SPU_ANSWER 0x5Au     /* the SPU code's v0 */
#define EXCC_DMA_ARG 0x77u        /* the DMA code's a0, its v0 */

#endif
