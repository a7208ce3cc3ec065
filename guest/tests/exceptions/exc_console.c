/* Runs the instructions whose exceptions the console decides and records
 * what its handler (hooked into the A0 table's SystemErrorUnresolvedException
 * slot) saw: COP0 with rs 31 and SWC0 with SR.CU0 set run without one, the
 * GTE's moves, loads, stores and commands raise coprocessor unusable while
 * SR.CU2 is clear, an undefined GTE command runs and changes nothing, and
 * code stored in the SPU's and the DMA controller's registers runs and
 * returns. The program checks the records itself and stops with a break
 * naming the first wrong case; the host reads them at EXCC_RESULTS_ADDR. The
 * cases run through the physical alias of their code, as compiled game code
 * runs. */
#include <qrlib.h>

#include "exc_console.h"
#include "exc_kit.h"

void excc_cop0_rs31(uint32_t* want, uint32_t* scratch);
void excc_swc0(uint32_t* want, uint32_t* scratch);
void excc_mfc2(uint32_t* want, uint32_t* scratch);
void excc_cfc2(uint32_t* want, uint32_t* scratch);
void excc_mtc2(uint32_t* want, uint32_t* scratch);
void excc_ctc2(uint32_t* want, uint32_t* scratch);
void excc_lwc2(uint32_t* want, uint32_t* scratch);
void excc_swc2(uint32_t* want, uint32_t* scratch);
void excc_rtps(uint32_t* want, uint32_t* scratch);
void excc_swc2_slot(uint32_t* want, uint32_t* scratch);
uint64_t excc_gte_undefined(uint32_t ir1);
void bios_exit(int code);

#define R(i) QR_MMIO32(EXCC_RESULTS_ADDR + 4u * (i))
#define F(c, f) R(EXCC_WORD(c, f))
#define SR_CU0 (1u << 28)
#define SR_CU2 (1u << 30)

static volatile uint32_t current = EXCC_CASE_COUNT;
static uint32_t kernel_unresolved;
static uint32_t scratch[4] __attribute__((aligned(16)));

static void sr_set(uint32_t v) {
  __asm__ volatile("mtc0 %0, $12\n\tnop" ::"r"(v));
}

/* What the handler saw; the thread resumes past the instruction, or past the
 * branch whose delay slot raised the exception. */
static void on_unresolved(void) {
  const uint32_t c = current;
  if (c >= EXCC_CASE_COUNT) ((void (*)(void))kernel_unresolved)();
  const uint32_t t = tcb();
  const uint32_t cause = QR_MMIO32(t + TCB_CAUSE), epc = QR_MMIO32(t + TCB_PC);
  F(c, EXCC_F_SEEN) += 1;
  F(c, EXCC_F_CAUSE) = cause;
  F(c, EXCC_F_EPC) = epc;
  QR_MMIO32(t + TCB_PC) = epc + ((cause & 0x80000000u) ? 8u : 4u);
}

typedef void (*word_case)(uint32_t* want, uint32_t* scratch);

static void run(uint32_t c, word_case fn, uint32_t sr) {
  const uint32_t before = cop0_sr();
  sr_set(sr);
  current = c;
  ((word_case)phys(fn))((uint32_t*)&F(c, EXCC_F_WANT_EPC), scratch);
  current = EXCC_CASE_COUNT;
  sr_set(before);
  F(c, EXCC_F_RESUMED) = 1;
}

/* li v0, 0x5A; jr ra; nop, stored in voice 0's registers a halfword at a time. */
static uint32_t spu_code(void) {
  static const uint16_t code[6] = {0x005A, 0x2402, 0x0008, 0x03E0, 0x0000, 0x0000};
  for (uint32_t i = 0; i < 6; ++i) QR_MMIO16(0x1F801C00u + 2u * i) = code[i];
  return ((uint32_t(*)(void))0x1F801C00u)();
}

/* or v0, a0, zero; jr ra; nop, stored in channel 0's MADR, BCR and CHCR
 * (the channel is not started). */
static uint32_t dma_code(uint32_t a0) {
  QR_MMIO32(0x1F801080u) = 0x00801025u;
  QR_MMIO32(0x1F801084u) = 0x03E00008u;
  QR_MMIO32(0x1F801088u) = 0;
  return ((uint32_t(*)(uint32_t))0x1F801080u)(a0);
}

static void run_cases(void) {
  const uint32_t sr = cop0_sr() & ~(SR_CU0 | SR_CU2);
  run(EXCC_COP0_RS31, excc_cop0_rs31, sr);
  run(EXCC_SWC0_CU0, excc_swc0, sr | SR_CU0);
  run(EXCC_SWC0, excc_swc0, sr);
  run(EXCC_MFC2, excc_mfc2, sr);
  run(EXCC_CFC2, excc_cfc2, sr);
  run(EXCC_MTC2, excc_mtc2, sr);
  run(EXCC_CTC2, excc_ctc2, sr);
  run(EXCC_LWC2, excc_lwc2, sr);
  run(EXCC_SWC2, excc_swc2, sr);
  run(EXCC_RTPS, excc_rtps, sr | SR_CU0);
  run(EXCC_SWC2_SLOT, excc_swc2_slot, sr);

  const uint32_t before = cop0_sr();
  sr_set(sr | SR_CU2);
  current = EXCC_GTE_UNDEFINED;
  const uint64_t kept = ((uint64_t(*)(uint32_t))phys(excc_gte_undefined))(0x1234);
  current = EXCC_CASE_COUNT;
  sr_set(before);
  F(EXCC_GTE_UNDEFINED, EXCC_F_RESUMED) = 1;
  F(EXCC_GTE_UNDEFINED, EXCC_F_RESULT) = (uint32_t)kept == 0x1234 && (uint32_t)(kept >> 32) == 0 ? EXCC_GTE_KEPT : 0;

  current = EXCC_SPU_CODE;
  F(EXCC_SPU_CODE, EXCC_F_RESULT) = spu_code();
  F(EXCC_SPU_CODE, EXCC_F_RESUMED) = 1;
  current = EXCC_DMA_CODE;
  F(EXCC_DMA_CODE, EXCC_F_RESULT) = dma_code(EXCC_DMA_ARG);
  F(EXCC_DMA_CODE, EXCC_F_RESUMED) = 1;
  current = EXCC_CASE_COUNT;
}

/* 0 when every case saw what the console shows, else 1 + the first wrong one. */
static uint32_t check(void) {
#define EXCC_CODE(name, code) code,
  static const uint8_t codes[EXCC_CASE_COUNT] = {EXCC_CASES(EXCC_CODE)};
#undef EXCC_CODE
  for (uint32_t c = 0; c < EXCC_CASE_COUNT; ++c) {
    const uint32_t cause = F(c, EXCC_F_CAUSE);
    if (F(c, EXCC_F_RESUMED) != 1) return 1 + c;
    if (codes[c] == 0) {
      if (F(c, EXCC_F_SEEN) != 0) return 1 + c;
      continue;
    }
    const uint32_t slot = c == EXCC_SWC2_SLOT ? 0x80000000u : 0u;
    const uint32_t unit = codes[c] == 11 ? 2u << 28 : 0u;
    if (F(c, EXCC_F_SEEN) != 1 || ((cause >> 2) & 31u) != codes[c] || (cause & 0xB0000000u) != (slot | unit) ||
        ((F(c, EXCC_F_EPC) ^ F(c, EXCC_F_WANT_EPC)) & 0x1FFFFFFFu) != 0)
      return 1 + c;
  }
  if (F(EXCC_GTE_UNDEFINED, EXCC_F_RESULT) != EXCC_GTE_KEPT) return 1 + EXCC_GTE_UNDEFINED;
  if (F(EXCC_SPU_CODE, EXCC_F_RESULT) != EXCC_SPU_ANSWER) return 1 + EXCC_SPU_CODE;
  if (F(EXCC_DMA_CODE, EXCC_F_RESULT) != EXCC_DMA_ARG) return 1 + EXCC_DMA_CODE;
  return 0;
}

int main(void) {
  for (uint32_t i = 0; i < EXCC_WORDS; ++i) R(i) = 0;
  kernel_unresolved = QR_MMIO32(A0_UNRESOLVED);
  QR_MMIO32(A0_UNRESOLVED) = phys(on_unresolved);
  void (*body)(void) = (void (*)(void))phys(run_cases);
  body();
  QR_MMIO32(A0_UNRESOLVED) = kernel_unresolved;
  const uint32_t bad = check();
  R(EXCC_DONE) = bad == 0 ? EXCC_DONE_MAGIC : bad;
  if (bad != 0) __asm__ volatile("break 0x3E6");
  bios_exit(0);
  return 0;
}
