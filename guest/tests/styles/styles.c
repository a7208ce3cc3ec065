/* Main of the styles program. Runs every style part, reads its results over
 * tty, then draws a picture made from them: the ordering table is cleared by
 * DMA channel 6 and the list sent by channel 2, each transfer's completion
 * interrupt reaching the program's DMA callback through a table that a
 * handler on the kernel's interrupt chain indexes. A VBlank event callback
 * counts frames. At frame STYLES_HASH_FRAME the program prints a checksum of
 * its image in RAM and a hash of the picture read back from VRAM; then it
 * keeps computing and drawing every frame, says so when a later pass
 * disagrees with the first, and says once when STYLES_STEADY_FRAME has
 * passed. */
#include "guest/tests/styles/styles.h"

#include <qrlib.h>

#include "guest/tests/game_state.h"
#include "guest/tests/overlay/cd_sector.h"
#include "guest/tests/styles/styles_layout.h"

/* BIOS calls (bios/test_programs/bios_stubs.S). */
int bios_printf(const char* fmt, ...);
void bios_flush_cache(void);
uint32_t bios_open_event(uint32_t cls, uint32_t spec, uint32_t mode, void (*handler)(void));
int bios_enable_event(uint32_t h);
int bios_enq_int_rp(uint32_t prio, uint32_t* entry);
void bios_enter_critical(void);
void bios_exit_critical(void);

#define I_MASK QR_MMIO32(0x1F801074)
#define DICR QR_MMIO32(0x1F8010F4)
#define MADR(ch) QR_MMIO32(0x1F801080 + 16 * (ch))
#define BCR(ch) QR_MMIO32(0x1F801084 + 16 * (ch))
#define CHCR(ch) QR_MMIO32(0x1F801088 + 16 * (ch))
#define GP0 QR_MMIO32(0x1F801810)
#define GP1 QR_MMIO32(0x1F801814)
#define GPUSTAT QR_MMIO32(0x1F801814)
#define STAT_CMD_READY (1u << 26)

/* What depends on timing lives outside the image, so that the image's
 * checksum is the same however fast the program runs. */
#define TIMING(i) (*(volatile uint32_t*)(STYLES_TIMING + 4 * (i)))
#define T_VBLANKS TIMING(0)
#define T_DMA_IRQS TIMING(1)

/* ---- callbacks ---- */

static void vblank_callback(void) {
  T_VBLANKS++;
}

static volatile uint32_t g_dma_done[7];
static void otc_done(void) {
  g_dma_done[6]++;
}
static void gpu_done(void) {
  g_dma_done[2]++;
}
/* The DMA completion callbacks, by channel, as an SDK keeps them. */
static void (*g_dma_callbacks[7])(void);

/* First function of the kernel's interrupt chain entry: serves the DMA line
 * and hands every channel that finished to its callback. */
static uint32_t dma_irq(void) {
  if (!(I_STAT & 8)) return 0;
  const uint32_t dicr = DICR, flags = dicr >> 24 & 0x7F;
  DICR = (dicr & 0x00FFFFFFu) | flags << 24;
  I_STAT = ~8u;
  T_DMA_IRQS++;
  for (uint32_t ch = 0; ch < 7; ++ch)
    if (flags >> ch & 1 && g_dma_callbacks[ch]) g_dma_callbacks[ch]();
  return flags;
}
static uint32_t g_chain[4];

static void wait_count(volatile uint32_t* counter, uint32_t want) {
  for (uint32_t turns = 0; *counter < want; ++turns)
    if (turns == 0x01000000u) {
      bios_printf("styles: gave up waiting for a callback\n");
      for (;;) {
      }
    }
}

/* ---- results ---- */

enum { R_SWITCH, R_POINTERS, R_RECURSION, R_UNWIND, R_VIRTUAL, R_ASM, R_RAM_COPY, R_PATCH, R_DISC, R_COUNT };
static const char* const kNames[R_COUNT] = {"switch", "pointers", "recursion", "unwind",   "virtual",
                                            "asm",    "ram copy", "patch",     "disc copy"};

static uint32_t twice_plus(uint32_t x) {
  return x * 2 + 1;
}

static uint32_t asm_part(void) {
  static const uint32_t words[] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5};
  static uint32_t stored;
  uint32_t h = asm_sum_words(words, sizeof words / sizeof words[0]);
  h = h * 97 + asm_call_chain(h);
  h = h * 97 + asm_store_result(&stored, h & 0xFFFF);
  h = h * 97 + stored;
  h = h * 97 + asm_apply(twice_plus, h & 0xFFF);
  h = h * 97 + asm_sign_call(12) + asm_sign_call(-40);
  return h ^ asm_mul_div(0x12345u, 77);
}

/* A copy of asm_reloc_mix, run from a buffer in RAM. */
static uint32_t g_ram_code[32];
static uint32_t ram_copy_part(void) {
  const uint32_t* from = (const uint32_t*)(uintptr_t)asm_reloc_mix;
  const uint32_t words = (uint32_t)(asm_reloc_mix_end - from);
  if (words > sizeof g_ram_code / 4) return 0xDEAD0001u;
  for (uint32_t i = 0; i < words; ++i) g_ram_code[i] = from[i];
  bios_flush_cache();
  uint32_t (*copy)(uint32_t, uint32_t) = (uint32_t(*)(uint32_t, uint32_t))(uintptr_t)g_ram_code;
  return copy(0x1234u, 10) ^ asm_reloc_mix(77, 3) << 1;
}

/* asm_reloc_mix read back from the program's own file on its disc into a
 * buffer, and run there: code the program loads itself. Read once, run on
 * every pass. */
static uint32_t g_sector[512];
static uint32_t (*g_loaded)(uint32_t, uint32_t);
static void disc_load(void) {
  const uint32_t at = (uint32_t)(uintptr_t)asm_reloc_mix - STYLES_IMAGE_BASE;
  const uint32_t sr = cd_interrupts_off();
  cd_setup();
  read_sector(CD_EXE_LBA + 1 + at / 2048, (uint32_t)(uintptr_t)g_sector);
  cd_interrupts_restore(sr);
  bios_flush_cache();
  g_loaded = (uint32_t(*)(uint32_t, uint32_t))(uintptr_t)((uint8_t*)g_sector + at % 2048);
}
static uint32_t disc_part(void) {
  return g_loaded(0x4321u, 12) ^ g_sector[0] << 3;
}

/* asm_patch_site run, its immediate rewritten, run again, and put back, so
 * that every pass sees the same. */
static uint32_t patch_part(void) {
  volatile uint32_t* site = (volatile uint32_t*)(uintptr_t)asm_patch_site;
  const uint32_t original = *site;
  if (original != 0x24820005u) return 0xDEAD0000u | (original & 0xFFFF); /* addiu v0, a0, 5 */
  uint32_t h = asm_patch_site(100);
  *site = 0x2482004Du; /* addiu v0, a0, 77 */
  bios_flush_cache();
  h = h << 12 | asm_patch_site(100);
  *site = original;
  bios_flush_cache();
  return h << 8 | asm_patch_site(1);
}

static void compute(uint32_t* r) {
  r[R_SWITCH] = styles_switch();
  r[R_POINTERS] = styles_pointers();
  r[R_RECURSION] = styles_recursion();
  r[R_UNWIND] = styles_unwind();
  r[R_VIRTUAL] = styles_virtual();
  r[R_ASM] = asm_part();
  r[R_RAM_COPY] = ram_copy_part();
  r[R_PATCH] = patch_part();
  r[R_DISC] = disc_part();
}

/* ---- the picture ---- */

#define OT_LEN 8
static uint32_t g_ot[OT_LEN];
/* One flat quad per result: tag, colour, four corners. */
static uint32_t g_prims[R_COUNT][6];
static uint32_t g_backdrop[4];

static void ot_add(uint32_t slot, uint32_t* packet, uint32_t words) {
  packet[0] = words << 24 | (g_ot[slot] & 0xFFFFFFu);
  g_ot[slot] = (g_ot[slot] & 0xFF000000u) | ((uint32_t)(uintptr_t)packet & 0xFFFFFFu);
}

static void draw(const uint32_t* r, uint32_t pass) {
  const uint32_t otc_before = g_dma_done[6], gpu_before = g_dma_done[2];
  /* The table cleared from its last entry down, each pointing at the one
     before; the first ends the list. */
  MADR(6) = (uint32_t)(uintptr_t)&g_ot[OT_LEN - 1] & 0xFFFFFFu;
  BCR(6) = OT_LEN;
  CHCR(6) = 0x11000002u;
  wait_count(&g_dma_done[6], otc_before + 1);

  g_backdrop[1] = 0x02000000u | 0x202020u; /* fill */
  g_backdrop[2] = 0;
  g_backdrop[3] = 240u << 16 | 320u;
  ot_add(OT_LEN - 1, g_backdrop, 3);
  for (uint32_t i = 0; i < R_COUNT; ++i) {
    uint32_t* p = g_prims[i];
    const uint32_t x = 8 + (i % 5) * 62, y = 30 + (i / 5) * 100;
    const uint32_t w = 30 + (r[i] & 31), h = 30 + (r[i] >> 5 & 63);
    p[1] = 0x28000000u | (r[i] >> 8 & 0xFFFFFFu) | 0x404040u;
    p[2] = y << 16 | x;
    p[3] = y << 16 | (x + w);
    p[4] = (y + h) << 16 | x;
    p[5] = (y + h) << 16 | (x + w);
    ot_add(i & (OT_LEN - 2), p, 5);
  }
  (void)pass;
  while (!(GPUSTAT & STAT_CMD_READY)) {
  }
  GP1 = 0x04000002u; /* DMA: CPU to GP0 */
  MADR(2) = (uint32_t)(uintptr_t)&g_ot[OT_LEN - 1] & 0xFFFFFFu;
  BCR(2) = 0;
  CHCR(2) = 0x01000401u;
  wait_count(&g_dma_done[2], gpu_before + 1);
  GP1 = 0x04000000u;
}

static void gpu_setup(void) {
  GP1 = 0x00000000u;
  GP1 = 0x08000001u; /* 320 x 240, NTSC, 15-bit */
  GP1 = 0x06000000u | 0xC60u << 12 | 0x260u;
  GP1 = 0x07000000u | 256u << 10 | 16u;
  GP1 = 0x05000000u;
  GP0 = 0xE1000400u; /* drawing to the displayed area allowed */
  GP0 = 0xE3000000u;
  GP0 = 0xE4000000u | 239u << 10 | 319u;
  GP0 = 0xE5000000u;
  GP1 = 0x03000000u; /* display on */
}

int main(void) {
  bios_enter_critical();
  g_dma_callbacks[2] = gpu_done;
  g_dma_callbacks[6] = otc_done;
  g_chain[2] = (uint32_t)(uintptr_t)dma_irq;
  bios_enq_int_rp(0, g_chain);
  bios_enable_event(bios_open_event(STYLES_EV_VBLANK, STYLES_EVSP_INT, 0x1000, vblank_callback));
  T_VBLANKS = 0;
  T_DMA_IRQS = 0;
  DPCR |= 0x08000800u; /* channels 2 and 6 */
  DICR = 0x00800000u | (1u << 16 << 2) | (1u << 16 << 6);
  I_STAT = ~9u;
  I_MASK = 9; /* VBlank and DMA */
  bios_exit_critical();

  static uint32_t first[R_COUNT];
  disc_load();
  compute(first);
  bios_printf("styles: start\n");
  for (uint32_t i = 0; i < R_COUNT; ++i) bios_printf("styles: %s %08x\n", kNames[i], first[i]);
  gpu_setup();
  draw(first, 0);
  bios_printf("styles: dma callbacks otc %u gpu %u\n", g_dma_done[6], g_dma_done[2]);
  wait_count(&T_VBLANKS, STYLES_HASH_FRAME);
  bios_printf("styles: frame %u ram %08x vram %08x\n", STYLES_HASH_FRAME, game_state_image(), game_state_vram());
  bios_printf(STYLES_END_LINE "\n");

  /* From here on the same work every frame. */
  uint32_t steady_said = 0;
  for (uint32_t pass = 1;; ++pass) {
    uint32_t again[R_COUNT];
    compute(again);
    for (uint32_t i = 0; i < R_COUNT; ++i)
      if (again[i] != first[i]) bios_printf("styles: pass %u: %s %08x\n", pass, kNames[i], again[i]);
    draw(again, pass);
    const uint32_t frame = T_VBLANKS;
    if (!steady_said && frame >= STYLES_STEADY_FRAME) {
      steady_said = 1;
      bios_printf(STYLES_STEADY_LINE "\n");
    }
    wait_count(&T_VBLANKS, frame + 1);
  }
}
