/* Calls the stock BIOS's text and event services through the vectors and
 * leaves what they returned at BIOS_CALLS_RESULTS, then exits through A0. */
#include <qrlib.h>

#include "bios_calls.h"

int bios_printf(const char *fmt, ...);
int bios_putchar(int c);
int bios_puts(const char *s);
int bios_deliver_event(uint32_t cls, uint32_t spec);
uint32_t bios_open_event(uint32_t cls, uint32_t spec, uint32_t mode, uint32_t handler);
int bios_close_event(uint32_t h);
int bios_test_event(uint32_t h);
int bios_enable_event(uint32_t h);
int bios_disable_event(uint32_t h);
uint32_t bios_get_c0_table(void);
uint32_t bios_get_b0_table(void);
void bios_exit(int code) __attribute__((noreturn));
int bios_setjmp(uint32_t *buf) __attribute__((returns_twice));
void bios_longjmp(uint32_t *buf, int value) __attribute__((noreturn));
void bios_flush_cache(void);
uint32_t bios_open_thread(uint32_t pc, uint32_t sp, uint32_t gp);
int bios_close_thread(uint32_t h);
int bios_b0_putchar(int c);
int bios_b0_puts(const char *s);
int bios_enq_int_rp(uint32_t prio, uint32_t *entry);
int bios_deq_int_rp(uint32_t prio, uint32_t *entry);

static uint32_t jmp[12];
static uint32_t chain_a[4], chain_b[4];

#define R(i) QR_MMIO32(BIOS_CALLS_RESULTS + 4 * (i))

int main(void) {
  R(BC_PRINTF_COUNT) = (uint32_t)bios_printf("[%d|%x|%X|%s|%c|%05u|%%]\n", -42, 0xbeef, 0xbeef, "str", 'Z', 42);
  R(BC_PUTCHAR) = (uint32_t)bios_putchar('Q');
  R(BC_PUTS) = (uint32_t)bios_puts("-line");

  const uint32_t cls = 0xF0000011, spec = 4;
  const uint32_t h = bios_open_event(cls, spec, 0x2000, 0);
  R(BC_OPEN) = h;
  R(BC_OPEN_SECOND) = bios_open_event(cls, 0x100, 0x2000, 0);
  R(BC_ENABLE) = (uint32_t)bios_enable_event(h);
  R(BC_TEST_BEFORE) = (uint32_t)bios_test_event(h);
  R(BC_DELIVER) = (uint32_t)bios_deliver_event(cls, spec);
  R(BC_TEST_AFTER) = (uint32_t)bios_test_event(h);
  R(BC_TEST_AGAIN) = (uint32_t)bios_test_event(h);
  const uint32_t table = QR_MMIO32(0x80000120);
  const uint32_t count = QR_MMIO32(0x80000124) / 28;
  R(BC_STATUS_AFTER_TEST) = QR_MMIO32(table + 28 * (h & 0xffff) + 4);
  R(BC_DISABLE) = (uint32_t)bios_disable_event(h);
  R(BC_STATUS_DISABLED) = QR_MMIO32(table + 28 * (h & 0xffff) + 4);
  R(BC_CLOSE) = (uint32_t)bios_close_event(h);

  /* Handles past the table must not reach the memory after it. */
  const uint32_t past = table + 28 * count;
  QR_MMIO32(past + 4) = 0x4000;
  R(BC_CLOSE_PAST_TABLE) = (uint32_t)bios_close_event(0xF1000000 | count);
  R(BC_TEST_PAST_TABLE) = (uint32_t)bios_test_event(0xF1000000 | count);
  R(BC_ENABLE_PAST_TABLE) = (uint32_t)bios_enable_event(0xF1000000 | 0xffff);
  R(BC_WORD_PAST_TABLE) = QR_MMIO32(past + 4);

  R(BC_B0_TABLE) = bios_get_b0_table();
  R(BC_C0_TABLE) = bios_get_c0_table();
  volatile uint32_t local = 11;
  const int first = bios_setjmp(jmp);
  if (first == 0) {
    R(BC_SETJMP_FIRST) = 0x5E7;
    local = 22;
    bios_longjmp(jmp, 7);
  }
  R(BC_LONGJMP_VALUE) = (uint32_t)first;
  R(BC_LONGJMP_LOCAL) = local;

  const uint32_t th = bios_open_thread(0x80012345, 0x801E0000, 0x80019999);
  R(BC_OPEN_THREAD) = th;
  const uint32_t tcb = QR_MMIO32(0x80000110) + 192 * (th & 0xffff);
  R(BC_THREAD_STATUS) = QR_MMIO32(tcb);
  R(BC_THREAD_PC) = QR_MMIO32(tcb + 136);
  R(BC_THREAD_SP) = QR_MMIO32(tcb + 12 + 4 * 28);
  R(BC_THREAD_SR) = QR_MMIO32(tcb + 148);
  R(BC_CLOSE_THREAD) = (uint32_t)bios_close_thread(th);
  R(BC_THREAD_STATUS_CLOSED) = QR_MMIO32(tcb);

  R(BC_ENQ) = (uint32_t)(bios_enq_int_rp(1, chain_a) + bios_enq_int_rp(1, chain_b));
  R(BC_CHAIN_HEAD) = chain_b[0] == (uint32_t)chain_a ? 1 : 0;
  R(BC_DEQ) = (uint32_t)bios_deq_int_rp(1, chain_a);
  R(BC_DEQ_AGAIN) = (uint32_t)bios_deq_int_rp(1, chain_a);

  /* FlushCache isolates the cache: its stores must not reach RAM (the A0
     table lies in the range it walks), and the cache control word and SR
     come back as they were. */
  const uint32_t low = QR_MMIO32(0x80000200);
  QR_MMIO32(0xFFFE0130) = 0x0001E988;
  bios_flush_cache();
  R(BC_FLUSHED) = 1;
  R(BC_FLUSH_CCR) = QR_MMIO32(0xFFFE0130);
  uint32_t sr;
  __asm__ volatile("mfc0 %0, $12" : "=r"(sr));
  R(BC_FLUSH_SR) = sr & 0x10000;
  R(BC_FLUSH_LOW_RAM) = QR_MMIO32(0x80000200) == low && low != 0;
  bios_b0_putchar('b');
  bios_b0_puts("0");

  /* A SYSCALL the runtime does not serve reaches the kernel's handler, which
     resumes after it with the registers as they were. */
  uint32_t s0_after;
  __asm__ volatile(
      "li $s0, 0x5a5a1234\n"
      "li $a0, 5\n"
      "syscall\n"
      "move %0, $s0\n"
      : "=r"(s0_after)
      :
      : "s0", "a0", "v0", "v1", "memory");
  R(BC_SYSCALL_S0) = s0_after;
  R(BC_SYSCALL_RETURNED) = 1;
  R(BC_DONE) = BIOS_CALLS_DONE_MAGIC;
  bios_exit(0);
}
