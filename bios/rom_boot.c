/* Boot code in ROM: installs the kernel and its tables, runs the shell once,
 * and goes on to the disc boot; when nothing boots, the shell takes over for
 * good. */
#include "bios_layout.h"
#include "bios.h"

extern char __kernel_rom[], __kernel_ram[], __kernel_end[];
extern char __shell_rom[], __shell_ram[], __shell_end[];
extern void a0_dispatch(void), b0_dispatch(void), c0_dispatch(void), exc_entry(void);
extern const unsigned int a0_table_image[BIOS_A0_COUNT];

int rom_printf(const char *fmt, ...);
void cd_boot(void);

static void set_stage(unsigned int s) {
  W32(BIOS_BOOT_STAGE) = s;
}

static void copy_words(unsigned int dst, const char *src, unsigned int bytes) {
  volatile unsigned int *d = (volatile unsigned int *)dst;
  const unsigned int *s = (const unsigned int *)src;
  for (unsigned int i = 0; i < bytes / 4; ++i) d[i] = s[i];
}

static void fill_zero(unsigned int dst, unsigned int bytes) {
  volatile unsigned int *d = (volatile unsigned int *)dst;
  for (unsigned int i = 0; i < bytes / 4; ++i) d[i] = 0;
}

/* addiu t0, zero, L; jr t0; nop; 0 */
static void install_vector(unsigned int at, unsigned int target) {
  W32(at) = 0x24080000u | (target & 0xffffu);
  W32(at + 4) = 0x01000008u;
  W32(at + 8) = 0;
  W32(at + 12) = 0;
}

/* Carves the PCB, the TCBs and the event blocks from the kernel heap and
 * fills the kernel words that point at them; TCB 0 is the running thread.
 * Counts are clamped to what the heap holds. */
void kernel_blocks_init(unsigned int tcbs, unsigned int events) {
  if (tcbs < 1) tcbs = 1;
  if (tcbs > BIOS_TCB_MAX) tcbs = BIOS_TCB_MAX;
  const unsigned int room = (BIOS_HEAP_END - BIOS_TCB_BASE - tcbs * 192) / 28;
  if (events < 1) events = 1;
  if (events > room) events = room;
  const unsigned int evcb = BIOS_TCB_BASE + tcbs * 192;
  fill_zero(BIOS_PCB & 0x1fffffffu, BIOS_HEAP_END - BIOS_PCB);
  W32(0x108) = BIOS_PCB;
  W32(0x110) = BIOS_TCB_BASE;
  W32(0x114) = tcbs * 192;
  W32(0x120) = evcb;
  W32(0x124) = events * 28;
  W32(BIOS_PCB) = BIOS_TCB_BASE;
  for (unsigned int i = 0; i < tcbs; ++i) W32(BIOS_TCB_BASE + 192 * i) = i == 0 ? 0x4000 : 0x1000;
}

static void install_kernel(void) {
  copy_words(BIOS_KERNEL_RAM, __kernel_rom, (unsigned int)(__kernel_end - __kernel_ram));
  fill_zero(BIOS_BOOT_RECORD, BIOS_KERNEL_BSS_END - BIOS_BOOT_RECORD);
  set_stage(BIOS_STAGE_KERNEL_COPIED);

  for (unsigned int i = 0; i < BIOS_A0_COUNT; ++i) W32(BIOS_A0_TABLE + 4 * i) = a0_table_image[i];
  install_vector(0xa0, (unsigned int)a0_dispatch);
  install_vector(0xb0, (unsigned int)b0_dispatch);
  install_vector(0xc0, (unsigned int)c0_dispatch);
  /* lui k0, hi; addiu k0, k0, lo; jr k0; nop */
  const unsigned int entry = (unsigned int)exc_entry;
  W32(0x80) = 0x3c1a0000u | ((entry + 0x8000u) >> 16);
  W32(0x84) = 0x275a0000u | (entry & 0xffffu);
  W32(0x88) = 0x03400008u;
  W32(0x8c) = 0;

  kernel_blocks_init(BIOS_TCB_COUNT, BIOS_EVCB_COUNT);

  W32(BIOS_TTY_RING) = BIOS_TTY_MAGIC;
  set_stage(BIOS_STAGE_TABLES_READY);

  /* The RAM vector is in place: exceptions may now use it. */
  unsigned int sr;
  __asm__ volatile("mfc0 %0, $12" : "=r"(sr));
  sr &= ~(1u << 22);
  __asm__ volatile("mtc0 %0, $12" : : "r"(sr));
  set_stage(BIOS_STAGE_BEV_CLEAR);
}

static int run_shell(int no_disc) {
  copy_words(BIOS_SHELL_RAM, __shell_rom, (unsigned int)(__shell_end - __shell_ram));
  int (*shell)(int) = (int (*)(int))BIOS_SHELL_RAM;
  return shell(no_disc);
}

void boot_main(void) {
  install_kernel();
  rom_printf("Quillrune stock BIOS %s\n", BIOS_IMAGE_ID);
  const int v0 = run_shell(0);
  W32(BIOS_BOOT_SHELL_V0) = (unsigned int)v0;
  set_stage(BIOS_STAGE_SHELL_RETURNED);
  rom_printf("shell returned %d\n", v0);
  cd_boot();
  /* Back here only when no program could be started: the shell keeps
   * polling the drive and does not come back. */
  set_stage(BIOS_STAGE_NO_DISC);
  rom_printf("no disc boot\n");
  run_shell(1);
}
