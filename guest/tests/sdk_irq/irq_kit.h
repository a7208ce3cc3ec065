/* The start-up an SDK makes to take interrupts itself, shared by the
 * interrupt-driven test programs: its handler is installed as the kernel's
 * custom exit (HookEntryInt), the kernel's CD-ROM service is taken out
 * (CdRemove), and the handler hands each pending, unmasked line to the
 * program's irq_service, which acknowledges what it serves, then leaves
 * through ReturnFromException. Waits are bounded: a wait that gives up
 * records its step and the program ends through exit. */
#ifndef GUEST_SDK_IRQ_KIT_H
#define GUEST_SDK_IRQ_KIT_H

#include <qrlib.h>

#include "guest/tests/game_state.h"
#include "guest/tests/sdk_irq/sdk_irq.h"

/* Each program names itself before it includes the kit. */
#ifndef SDK_PROGRAM
#error "define SDK_PROGRAM"
#endif

#define I_STAT QR_MMIO32(0x1F801070)
#define I_MASK QR_MMIO32(0x1F801074)
#define DPCR QR_MMIO32(0x1F8010F0)
#define DICR QR_MMIO32(0x1F8010F4)
#define R(i) QR_MMIO32(SDK_IRQ_RESULTS + 4 * (i))

#define KIT_VEC(name, vec, fn)                                                                              \
  __asm__(".set push\n.set noreorder\n.globl " #name "\n" #name ":\nli $t2, " #vec "\njr $t2\nli $t1, " #fn \
          "\n.set pop\n")

KIT_VEC(kit_exit, 0xa0, 0x06);
KIT_VEC(kit_printf, 0xa0, 0x3f);
KIT_VEC(kit_cd_remove, 0xa0, 0x72);
KIT_VEC(kit_return_from_exception, 0xb0, 0x17);
KIT_VEC(kit_hook_entry_int, 0xb0, 0x19);

void kit_exit(int status) __attribute__((noreturn));
int kit_printf(const char* fmt, ...);
int kit_cd_remove(void);
void kit_return_from_exception(void) __attribute__((noreturn));
void kit_hook_entry_int(uint32_t* buf);

/* The program's service of the lines pending at an interrupt. */
static void irq_service(uint32_t pending);

static uint32_t kit_jmpbuf[12];
static uint32_t kit_stack[1024] __attribute__((aligned(8)));

static void kit_critical(uint32_t code) {
  register uint32_t a0 __asm__("$a0") = code;
  __asm__ volatile("syscall" : "+r"(a0) : : "v0", "memory");
}

/* Entered through the custom exit, on the handler's own stack. */
static void __attribute__((noreturn, used)) kit_handler(void) {
  R(SDK_R_ENTRIES)++;
  irq_service(I_STAT & I_MASK);
  kit_return_from_exception();
}

/* Installs the handler with the lines of `mask` unmasked and interrupts on. */
static void kit_install(uint32_t mask) {
  for (int i = 0; i < SDK_R_COUNT; ++i) R(i) = 0;
  kit_critical(1);
  kit_jmpbuf[0] = (uint32_t)kit_handler;
  kit_jmpbuf[1] = (uint32_t)&kit_stack[1020];
  kit_jmpbuf[2] = kit_jmpbuf[1];
  kit_hook_entry_int(kit_jmpbuf);
  kit_cd_remove();
  I_MASK = 0;
  I_STAT = 0;
  I_MASK = mask;
  kit_critical(2);
}

/* Ends the program, reporting the step that failed (0: none) in the report
 * block and in a line of text. */
static void __attribute__((noreturn)) kit_finish(uint32_t failed_step) {
  kit_critical(1);
  I_MASK = 0;
  R(SDK_R_FAILED_STEP) = failed_step;
  R(SDK_R_DONE) = SDK_IRQ_DONE_MAGIC;
  /* All the program leaves, for the runs that compare it built as a game
   * with it interpreted: the report block, its image, the sector buffer and
   * the picture. */
  _Static_assert(SDK_R_COUNT == 10, "the report line holds every word of the block");
  kit_printf("%s: report %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x\n", SDK_PROGRAM, R(0), R(1), R(2), R(3),
             R(4), R(5), R(6), R(7), R(8), R(9));
  kit_printf("%s: ram %08x sector %08x vram %08x\n", SDK_PROGRAM, game_state_image(),
             game_state_words(GAME_STATE_FNV_BASIS, (const volatile uint32_t*)SDK_CD_SECTOR_ADDR,
                              (const volatile uint32_t*)(SDK_CD_SECTOR_ADDR + 2048)),
             game_state_vram());
  if (failed_step)
    kit_printf("%s: gave up waiting at step %u\n", SDK_PROGRAM, failed_step);
  else
    kit_printf("%s: done after %u interrupts\n", SDK_PROGRAM, R(SDK_R_ENTRIES));
  kit_exit(0);
}

/* Waits until *counter reaches want; gives up (ending the program with
 * `step`) after far longer than any answer this program waits for takes. */
static void kit_wait(volatile uint32_t* counter, uint32_t want, uint32_t step) {
  for (uint32_t turns = 0; *counter < want; ++turns)
    if (turns == 0x00400000u) kit_finish(step);
}

#endif
