/* Results of the guest program that drives the stock BIOS's exception
 * handler (interrupts, its SYSCALL service, custom exit, thread switches) and
 * Exec, at a fixed RAM address the host test reads. */
#ifndef QR_BIOS_IRQ_H
#define QR_BIOS_IRQ_H

#define BIOS_IRQ_RESULTS 0x801F0000
#define BIOS_IRQ_DONE_MAGIC 0x1A0D0E1A
/* The child program Exec starts: its stack and BSS. */
#define BIOS_IRQ_CHILD_STACK 0x801E0000
#define BIOS_IRQ_CHILD_STACK_SIZE 0x800

enum {
  /* The kernel's own SYSCALL service, entered through the vector as for a
     SYSCALL the runtime serves itself (codes 1-3). */
  BI_KSYS_CAUSE,
  BI_KSYS_ENTER_V0,
  BI_KSYS_ENTER_SR,
  BI_KSYS_ENTER_AGAIN_V0,
  BI_KSYS_EXIT_SR,
  BI_KSYS_OTHER_V0,
  BI_KSYS_OTHER_S0,
  BI_KSYS_SWITCH_V0,
  BI_KSYS_THREAD_RAN,
  /* VBlank through the default handler: WaitEvent on the root-counter 3
     event, and an event whose mode calls a handler. */
  BI_WAIT_EVENT,
  BI_WAIT_STATUS_AFTER,
  BI_WAIT_BAD_HANDLE,
  BI_HANDLER_CALLS,
  BI_HANDLER_IN_EXCEPTION,
  /* Priority chain: first handler acknowledges VBlank, second gets its answer. */
  BI_CHAIN_SECOND_CALLS,
  BI_CHAIN_SECOND_ARG,
  BI_CHAIN_EVENT_TEST,
  BI_CHAIN_S0,
  /* Custom exit. */
  BI_CUSTOM_CALLS,
  BI_CUSTOM_V0,
  BI_CUSTOM_IN_EXCEPTION,
  BI_CUSTOM_S0,
  BI_CUSTOM_S7,
  BI_DEFAULT_EXIT_IN_EXCEPTION,
  /* The other default handlers: root counter 2 (with the kernel's
     acknowledgement left to the program), the CD-ROM, DMA. */
  BI_RCNT_WAIT,
  BI_RCNT_KEPT_ISTAT,
  BI_CD_WAIT,
  BI_CD_IRQ_TYPE,
  BI_DMA_WAIT,
  BI_DMA_DICR_FLAGS,
  BI_DMA_OT_END,
  /* ChangeThread inside the handler. */
  BI_THREAD_RAN,
  BI_THREAD_SR,
  BI_THREAD_BACK_S0,
  BI_THREAD_CLOSED,
  /* Exec. */
  BI_CHILD_ARGC,
  BI_CHILD_ARGV,
  BI_CHILD_SP,
  BI_CHILD_RA,
  BI_CHILD_GP,
  BI_CHILD_BSS,
  BI_DONE,
  BI_COUNT
};

#endif
