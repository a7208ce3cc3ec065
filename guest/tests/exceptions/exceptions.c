/* A program that takes the CPU exceptions it raises: its handler, hooked into
 * the A0 table's SystemErrorUnresolvedException slot (and once a handler chain
 * entry), records what it sees, moves the saved PC past the fault and lets the
 * kernel resume the program. The program checks the records itself and stops
 * with a break naming the first wrong one; the host reads them at
 * EXC_RESULTS_ADDR. The cases run through the physical alias of their code,
 * as compiled game code runs. */
#include <qrlib.h>

#include "guest/tests/game_state.h"

#include "exc_kit.h"
#include "exceptions.h"

void exc_raise_reserved(uint32_t* want);
void exc_raise_cop0(uint32_t* want);
void exc_raise_bus(uint32_t* want);
void exc_raise_store(uint32_t* want, uint32_t* want_bad, uint32_t* buffer);
void exc_raise_store_slot(uint32_t* want, uint32_t* want_bad, uint32_t* buffer);
int bios_enq_int_rp(int prio, uint32_t* entry);
int bios_deq_int_rp(int prio, uint32_t* entry);
void bios_return_from_exception(void);
void bios_exit(int code);
int bios_printf(const char* fmt, ...);

#define R(i) QR_MMIO32(EXC_RESULTS_ADDR + 4u * (i))
#define F(c, f) R(EXC_WORD(c, f))

static volatile uint32_t current = EXC_CASES;
static uint32_t kernel_unresolved;  /* the slot's entry before the hook */
static volatile uint32_t chain_armed;
static uint32_t chain_entry[4];
static uint32_t buffer[4] __attribute__((aligned(16)));

static uint32_t cop0_badvaddr(void) {
  uint32_t v;
  __asm__ volatile("mfc0 %0, $8\n\tnop" : "=r"(v));
  return v;
}

/* What the handler saw, and where the thread resumes: past the faulting
 * instruction, past the branch whose delay slot faulted, or, for a fetch
 * that failed, at the return address of the call that led there. */
static void record(void) {
  const uint32_t c = current;
  const uint32_t t = tcb();
  const uint32_t cause = QR_MMIO32(t + TCB_CAUSE), epc = QR_MMIO32(t + TCB_PC);
  F(c, EXC_F_SEEN) += 1;
  F(c, EXC_F_CAUSE) = cause;
  F(c, EXC_F_EPC) = epc;
  F(c, EXC_F_BADVADDR) = cop0_badvaddr();
  F(c, EXC_F_SR_IN) = cop0_sr();
  F(c, EXC_F_SR_SAVED) = QR_MMIO32(t + TCB_SR);
  uint32_t resume = epc + ((cause & 0x80000000u) ? 8u : 4u);
  if (((cause >> 2) & 31u) == 6u) resume = QR_MMIO32(t + TCB_RA);
  QR_MMIO32(t + TCB_PC) = resume;
}

/* Exceptions the program did not raise go on to the kernel's own entry. */
static void on_unresolved(void) {
  if (current >= EXC_CASES) ((void (*)(void))kernel_unresolved)();
  record();
}

/* The chain entry takes the reserved instruction while it is armed. */
static uint32_t chain_first(void) {
  if (!chain_armed) return 0;
  return ((QR_MMIO32(tcb() + TCB_CAUSE) >> 2) & 31u) == 10u ? 1u : 0u;
}

static void chain_second(uint32_t r) {
  (void)r;
  record();
  bios_return_from_exception();
}

static void run_cases(void) {
  R(EXC_SR_BEFORE) = cop0_sr();
  current = EXC_CASE_RESERVED;
  exc_raise_reserved((uint32_t*)&F(EXC_CASE_RESERVED, EXC_F_WANT_EPC));
  F(EXC_CASE_RESERVED, EXC_F_RESUMED) = 1;

  current = EXC_CASE_COP0;
  exc_raise_cop0((uint32_t*)&F(EXC_CASE_COP0, EXC_F_WANT_EPC));
  F(EXC_CASE_COP0, EXC_F_RESUMED) = 1;

  current = EXC_CASE_BUS;
  exc_raise_bus((uint32_t*)&F(EXC_CASE_BUS, EXC_F_WANT_EPC));
  F(EXC_CASE_BUS, EXC_F_RESUMED) = 1;

  current = EXC_CASE_STORE;
  exc_raise_store((uint32_t*)&F(EXC_CASE_STORE, EXC_F_WANT_EPC), (uint32_t*)&F(EXC_CASE_STORE, EXC_F_WANT_BAD),
                  buffer);
  F(EXC_CASE_STORE, EXC_F_RESUMED) = 1;

  current = EXC_CASE_STORE_SLOT;
  exc_raise_store_slot((uint32_t*)&F(EXC_CASE_STORE_SLOT, EXC_F_WANT_EPC),
                       (uint32_t*)&F(EXC_CASE_STORE_SLOT, EXC_F_WANT_BAD), buffer);
  F(EXC_CASE_STORE_SLOT, EXC_F_RESUMED) = 1;

  chain_entry[1] = phys(chain_second);
  chain_entry[2] = phys(chain_first);
  bios_enq_int_rp(0, chain_entry);
  chain_armed = 1;
  current = EXC_CASE_CHAIN;
  exc_raise_reserved((uint32_t*)&F(EXC_CASE_CHAIN, EXC_F_WANT_EPC));
  F(EXC_CASE_CHAIN, EXC_F_RESUMED) = 1;
  chain_armed = 0;
  bios_deq_int_rp(0, chain_entry);
  current = EXC_CASES;
  R(EXC_SR_AFTER) = cop0_sr();
}

/* 0 when every case saw what the console shows, else 1 + the first wrong case. */
static uint32_t check(void) {
  static const uint8_t codes[EXC_CASES] = {10, 10, 6, 5, 5, 10};
  const uint32_t sr = R(EXC_SR_BEFORE);
  for (uint32_t c = 0; c < EXC_CASES; ++c) {
    const uint32_t cause = F(c, EXC_F_CAUSE);
    const uint32_t slot = c == EXC_CASE_STORE_SLOT ? 0x80000000u : 0u;
    if (F(c, EXC_F_SEEN) != 1 || F(c, EXC_F_RESUMED) != 1 || ((cause >> 2) & 31u) != codes[c] ||
        (cause & 0x80000000u) != slot || ((F(c, EXC_F_EPC) ^ F(c, EXC_F_WANT_EPC)) & 0x1FFFFFFFu) != 0 ||
        (F(c, EXC_F_WANT_BAD) != 0 && F(c, EXC_F_BADVADDR) != F(c, EXC_F_WANT_BAD)) ||
        (F(c, EXC_F_SR_IN) & 0x3Fu) != ((sr & 0xFu) << 2) || (F(c, EXC_F_SR_SAVED) & 0x3Fu) != ((sr & 0xFu) << 2))
      return 1 + c;
  }
  return R(EXC_SR_AFTER) == sr ? 0 : 1 + EXC_CASES;
}

int main(void) {
  for (uint32_t i = 0; i < EXC_WORDS; ++i) R(i) = 0;
  kernel_unresolved = QR_MMIO32(A0_UNRESOLVED);
  QR_MMIO32(A0_UNRESOLVED) = phys(on_unresolved);
  void (*body)(void) = (void (*)(void))phys(run_cases);
  body();
  QR_MMIO32(A0_UNRESOLVED) = kernel_unresolved;
  const uint32_t bad = check();
  R(EXC_DONE) = bad == 0 ? EXC_DONE_MAGIC : bad;
  /* What each case saw, for the runs that compare the program built as a
   * game with it interpreted. */
  for (uint32_t c = 0; c < EXC_CASES; ++c)
    bios_printf("exceptions: case %u seen %u cause %08x epc %08x bad %08x sr %08x %08x resumed %u\n", c,
                F(c, EXC_F_SEEN), F(c, EXC_F_CAUSE), F(c, EXC_F_EPC), F(c, EXC_F_BADVADDR), F(c, EXC_F_SR_IN),
                F(c, EXC_F_SR_SAVED), F(c, EXC_F_RESUMED));
  bios_printf("exceptions: ram %08x results %08x vram %08x\n", game_state_image(),
              game_state_words(GAME_STATE_FNV_BASIS, &R(0), &R(EXC_WORDS)), game_state_vram());
  bios_printf("exceptions: done %08x\n", R(EXC_DONE));
  if (bad != 0) __asm__ volatile("break 0x3E5");
  bios_exit(0);
  return 0;
}
