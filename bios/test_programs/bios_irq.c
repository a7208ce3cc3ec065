/* Drives the stock BIOS's exception handler: its own SYSCALL service, the
 * default VBlank handler with WaitEvent and handler events, the priority
 * chains, the custom exit, a thread switch made inside the handler, and last
 * Exec, whose child ends the run by returning. Results go to
 * BIOS_IRQ_RESULTS. */
#include "bios_irq.h"

#include <qrlib.h>

#include "bios/bios_layout.h"

uint32_t bios_open_event(uint32_t cls, uint32_t spec, uint32_t mode, uint32_t handler);
int bios_close_event(uint32_t h);
int bios_test_event(uint32_t h);
int bios_enable_event(uint32_t h);
int bios_wait_event(uint32_t h);
uint32_t bios_open_thread(uint32_t pc, uint32_t sp, uint32_t gp);
int bios_close_thread(uint32_t h);
int bios_change_thread(uint32_t h);
void bios_return_from_exception(void) __attribute__((noreturn));
void bios_set_default_exit(void);
void bios_set_custom_exit(uint32_t* buf);
int bios_enq_int_rp(uint32_t prio, uint32_t* entry);
int bios_deq_int_rp(uint32_t prio, uint32_t* entry);
void bios_exec(uint32_t* header, uint32_t argc, uint32_t argv) __attribute__((noreturn));
unsigned int kern_change_clear_rcnt(uint32_t n, uint32_t flag);
void bios_enter_critical(void);
void bios_exit_critical(void);
uint32_t fake_syscall(uint32_t code, uint32_t arg);
void custom_exit_entry(void);
void child_entry(void);

#define R(i) QR_MMIO32(BIOS_IRQ_RESULTS + 4 * (i))
#define I_STAT QR_MMIO32(0x1F801070)
#define I_MASK QR_MMIO32(0x1F801074)
#define IN_EXCEPTION QR_MMIO32(0x80000000 | BIOS_IN_EXCEPTION)
#define VBLANK_EVENT BIOS_EV_RCNT(3), BIOS_EVSP_INT
#define TIMER2(reg) QR_MMIO32(0x1F801120 + (reg))
#define CD_INDEX QR_MMIO8(0x1F801800)
#define CD_REG1 QR_MMIO8(0x1F801801)
#define CD_REG3 QR_MMIO8(0x1F801803)
#define DPCR QR_MMIO32(0x1F8010F0)
#define DICR QR_MMIO32(0x1F8010F4)

static uint32_t event_status(uint32_t h) {
  return QR_MMIO32(QR_MMIO32(0x80000120) + 28 * (h & 0xffff) + 4);
}

static uint32_t read_sr(void) {
  uint32_t sr;
  __asm__ volatile("mfc0 %0, $12" : "=r"(sr));
  return sr;
}
static void write_sr(uint32_t sr) {
  __asm__ volatile("mtc0 %0, $12" : : "r"(sr));
}
static uint32_t read_cause(void) {
  uint32_t v;
  __asm__ volatile("mfc0 %0, $13" : "=r"(v));
  return v;
}
static uint32_t tcb_of(uint32_t handle) {
  return QR_MMIO32(0x80000110) + 192 * (handle & 0xffff);
}

static uint32_t thread_stack[256];
static uint32_t thread2_stack[256];
static uint32_t exit_stack[256];
static uint32_t exit_buf[12];
static uint32_t chain[4], switch_chain[4];
static uint32_t child_header[15];
static uint32_t ot[8];
static uint32_t child_bss[16];
static volatile uint32_t handler_calls, second_calls, second_arg, custom_calls, switch_armed, thread_ran;
volatile uint32_t custom_exit_v0;

/* ---- the kernel's SYSCALL service ---- */
static void kthread(void) {
  R(BI_KSYS_THREAD_RAN) = 1;
  fake_syscall(3, QR_MMIO32(0x80000110));
  qr_spin();
}

/* ---- handlers run by the exception handler ---- */
static void vb_handler(void) {
  ++handler_calls;
  R(BI_HANDLER_IN_EXCEPTION) = IN_EXCEPTION;
}
static uint32_t chain_first(void) {
  if (!(I_STAT & 1)) return 0;
  I_STAT = ~1u;
  return 0x77;
}
static void chain_second(uint32_t r) {
  ++second_calls;
  second_arg = r;
}
void custom_exit_c(void) {
  ++custom_calls;
  R(BI_CUSTOM_V0) = custom_exit_v0;
  R(BI_CUSTOM_IN_EXCEPTION) = IN_EXCEPTION;
  bios_return_from_exception();
}
static uint32_t switch_first(void) {
  if (I_STAT & 1) {
    I_STAT = ~1u;
    const uint32_t h = switch_armed;
    switch_armed = 0;
    if (h) bios_change_thread(h);
  }
  return 0;
}
/* Started with ra 0: when the scheduler resumes it after the main thread
 * ended, it returns to the host, which ends the run. */
static void thread2(void) {
  thread_ran = 1;
  R(BI_THREAD_SR) = read_sr();
  bios_change_thread(0xff000000); /* back to the main thread */
}
uint32_t child_regs[5];
void child_c(void) {
  R(BI_CHILD_ARGC) = child_regs[0];
  R(BI_CHILD_ARGV) = child_regs[1];
  R(BI_CHILD_SP) = child_regs[2];
  R(BI_CHILD_RA) = child_regs[3];
  R(BI_CHILD_GP) = child_regs[4];
  uint32_t zero = 1;
  for (int i = 0; i < 16; ++i)
    if (child_bss[i] != 0) zero = 0;
  R(BI_CHILD_BSS) = zero;
  R(BI_DONE) = BIOS_IRQ_DONE_MAGIC;
}

/* Spins until *flag is non-zero with known values in s0 and s7; returns them
 * as they are after the interrupts that came meanwhile. */
static void spin_until(volatile uint32_t* flag, uint32_t min, uint32_t* s0, uint32_t* s7) {
  uint32_t a, b;
  __asm__ volatile(
      "li $s0, 0x5a5a1234\n"
      "li $s7, 0x7e7e5678\n"
      "1: lw $t0, 0(%2)\n"
      "nop\n"
      "sltu $t0, $t0, %3\n"
      "bnez $t0, 1b\n"
      "nop\n"
      "move %0, $s0\n"
      "move %1, $s7\n"
      : "=&r"(a), "=&r"(b)
      : "r"(flag), "r"(min)
      : "s0", "s7", "t0", "memory");
  *s0 = a;
  *s7 = b;
}

int main(void) {
  uint32_t s0, s7;

  /* The kernel's SYSCALL service (I_MASK is 0: nothing interrupts). */
  write_sr(read_sr() | 1);
  R(BI_KSYS_ENTER_V0) = fake_syscall(1, 0);
  R(BI_KSYS_ENTER_SR) = read_sr() & 1;
  R(BI_KSYS_CAUSE) = read_cause();
  R(BI_KSYS_ENTER_AGAIN_V0) = fake_syscall(1, 0);
  fake_syscall(2, 0);
  R(BI_KSYS_EXIT_SR) = read_sr() & 0x401;
  write_sr(read_sr() & ~1u);
  {
    uint32_t v0, keep;
    __asm__ volatile(
        "li $s0, 0x13572468\n"
        "li $a0, 7\n"
        "jal fake_syscall\n"
        "nop\n"
        "move %0, $v0\n"
        "move %1, $s0\n"
        : "=r"(v0), "=r"(keep)
        :
        : "s0", "a0", "a1", "v0", "v1", "t0", "t1", "ra", "memory");
    R(BI_KSYS_OTHER_V0) = v0;
    R(BI_KSYS_OTHER_S0) = keep;
  }
  const uint32_t kt = bios_open_thread((uint32_t)kthread, (uint32_t)&thread_stack[252], 0);
  R(BI_KSYS_SWITCH_V0) = fake_syscall(3, tcb_of(kt));
  bios_close_thread(kt);

  /* VBlank through the default handler. */
  I_MASK = 1;
  uint32_t h = bios_open_event(VBLANK_EVENT, 0x2000, 0);
  bios_enable_event(h);
  bios_exit_critical();
  R(BI_WAIT_EVENT) = (uint32_t)bios_wait_event(h);
  R(BI_WAIT_STATUS_AFTER) = event_status(h);
  R(BI_WAIT_BAD_HANDLE) = (uint32_t)bios_wait_event(0xF100FFFF);
  bios_enter_critical();
  bios_close_event(h);

  h = bios_open_event(VBLANK_EVENT, 0x1000, (uint32_t)vb_handler);
  bios_enable_event(h);
  bios_exit_critical();
  spin_until(&handler_calls, 2, &s0, &s7);
  bios_enter_critical();
  bios_close_event(h);
  R(BI_HANDLER_CALLS) = handler_calls >= 2;

  /* A priority chain that serves VBlank itself. */
  chain[1] = (uint32_t)chain_second;
  chain[2] = (uint32_t)chain_first;
  bios_enq_int_rp(0, chain);
  h = bios_open_event(VBLANK_EVENT, 0x2000, 0);
  bios_enable_event(h);
  bios_exit_critical();
  spin_until(&second_calls, 2, &s0, &s7);
  bios_enter_critical();
  R(BI_CHAIN_SECOND_CALLS) = second_calls >= 2;
  R(BI_CHAIN_SECOND_ARG) = second_arg;
  R(BI_CHAIN_EVENT_TEST) = (uint32_t)bios_test_event(h);
  R(BI_CHAIN_S0) = s0;
  bios_deq_int_rp(0, chain);
  bios_close_event(h);

  /* The custom exit: back to our saved register set, then
     ReturnFromException resumes the interrupted loop. */
  exit_buf[0] = (uint32_t)custom_exit_entry;
  exit_buf[1] = (uint32_t)&exit_stack[252];
  bios_set_custom_exit(exit_buf);
  bios_exit_critical();
  spin_until(&custom_calls, 1, &s0, &s7);
  bios_enter_critical();
  bios_set_default_exit();
  R(BI_CUSTOM_CALLS) = custom_calls;
  R(BI_CUSTOM_S0) = s0;
  R(BI_CUSTOM_S7) = s7;
  R(BI_DEFAULT_EXIT_IN_EXCEPTION) = IN_EXCEPTION;

  /* Root counter 2 at its target; the kernel leaves its acknowledgement to
     us (ChangeClearRCnt), so the line is still pending after the event. */
  I_MASK = 0;
  kern_change_clear_rcnt(2, 0);
  h = bios_open_event(BIOS_EV_RCNT(2), BIOS_EVSP_INT, 0x2000, 0);
  bios_enable_event(h);
  TIMER2(8) = 0x800;
  TIMER2(4) = 0x58; /* reset at the target, interrupt there, repeat */
  I_MASK = 0x40;
  bios_exit_critical();
  R(BI_RCNT_WAIT) = (uint32_t)bios_wait_event(h);
  bios_enter_critical();
  R(BI_RCNT_KEPT_ISTAT) = I_STAT & 0x40;
  TIMER2(4) = 0;
  I_STAT = ~0x40u;
  kern_change_clear_rcnt(2, 1);
  bios_close_event(h);

  /* The CD-ROM: Getstat's first answer (INT3) arrives as the event with the
     acknowledge spec; the drive's own flag is ours to clear. */
  I_MASK = 4;
  h = bios_open_event(BIOS_EV_CDROM, BIOS_EVSP_ACK, 0x2000, 0);
  bios_enable_event(h);
  bios_exit_critical();
  CD_INDEX = 0;
  CD_REG1 = 0x01;
  R(BI_CD_WAIT) = (uint32_t)bios_wait_event(h);
  bios_enter_critical();
  CD_INDEX = 1;
  R(BI_CD_IRQ_TYPE) = CD_REG3 & 7;
  CD_REG3 = 0x1f;
  while (CD_INDEX & 0x20) (void)CD_REG1;
  bios_close_event(h);

  /* DMA: the ordering-table clear of channel 6 with its completion
     interrupt; the kernel clears the channel's flag. */
  I_MASK = 8;
  h = bios_open_event(BIOS_EV_DMA, BIOS_EVSP_COMP, 0x2000, 0);
  bios_enable_event(h);
  DPCR |= 0x08000000;
  DICR = 0x00800000 | (1u << (16 + 6));
  bios_exit_critical();
  QR_MMIO32(0x1F8010E0) = (uint32_t)&ot[7];
  QR_MMIO32(0x1F8010E4) = 8;
  QR_MMIO32(0x1F8010E8) = 0x11000002;
  R(BI_DMA_WAIT) = (uint32_t)bios_wait_event(h);
  bios_enter_critical();
  R(BI_DMA_DICR_FLAGS) = (DICR >> 24) & 0x7f;
  R(BI_DMA_OT_END) = ot[0];
  DICR = 0;
  bios_close_event(h);
  I_MASK = 1;

  /* ChangeThread inside the handler: the handler's exit resumes the other
     thread, which switches back with ChangeThread outside a handler. */
  const uint32_t th = bios_open_thread((uint32_t)thread2, (uint32_t)&thread2_stack[252], 0);
  switch_chain[2] = (uint32_t)switch_first;
  switch_armed = th;
  bios_enq_int_rp(0, switch_chain);
  bios_exit_critical();
  spin_until(&thread_ran, 1, &s0, &s7);
  bios_enter_critical();
  bios_deq_int_rp(0, switch_chain);
  R(BI_THREAD_RAN) = thread_ran;
  R(BI_THREAD_BACK_S0) = s0;
  R(BI_THREAD_CLOSED) = (uint32_t)bios_close_thread(th);
  I_MASK = 0;

  /* Exec: the child returns, which ends the run. */
  for (int i = 0; i < 16; ++i) child_bss[i] = 0xffffffff;
  child_header[0] = (uint32_t)child_entry;
  child_header[1] = 0x80055550;
  child_header[6] = (uint32_t)child_bss;
  child_header[7] = sizeof child_bss;
  child_header[8] = BIOS_IRQ_CHILD_STACK;
  child_header[9] = BIOS_IRQ_CHILD_STACK_SIZE;
  bios_exec(child_header, 3, 0x80012340);
}
