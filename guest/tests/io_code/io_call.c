/* Calls code that it stores into I/O registers: the console fetches from the
 * SPU's registers (a word is two halfword reads, the low one first) and from
 * the DMA controller's, and runs the words they answer. Each case stores its
 * instructions, calls them through a register (jalr) and checks what they
 * left; compiled work between the cases and a last check after them show
 * that every call came back. Built as a game, the callers are compiled code.
 *
 * Voice 0's registers hold the code: volume left and right, pitch, start
 * address, ADSR low and high, then the envelope level, which reads back the
 * voice's envelope (0 for a voice never keyed on, a nop). A volume halfword
 * with bit 15 set reads back as the sweep level, so no word placed at
 * 0x1F801C00 or 0x1F801C10 has bit 31 set. */
#include <qrlib.h>

#include "guest/tests/game_state.h"

void bios_exit(int code);
int bios_printf(const char* fmt, ...);

#define SPU_CODE 0x1F801C00u
#define SPU_CODE_KSEG1 0xBF801C00u
#define DMA_CODE 0x1F801080u /* channel 0's MADR, BCR and CHCR (not started) */
#define CHECKS 10

/* The seeded build of the same program names itself in its lines. */
#ifdef IO_CALL_SEEDED
#define IO_CALL_NAME "io_call_seeded"
#else
#define IO_CALL_NAME "io_call"
#endif

typedef uint32_t (*code0)(void);
typedef uint32_t (*code2)(uint32_t, uint32_t);

static uint32_t passed;
static uint32_t store_target;

static void check(uint32_t n, uint32_t got, uint32_t want) {
  const int ok = got == want;
  passed += ok ? 1u : 0u;
  bios_printf("%s: check %u %s %08x\n", IO_CALL_NAME, n, ok ? "ok" : "bad", got);
}

static void spu_store(const uint32_t* words, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    QR_MMIO16(SPU_CODE + 4u * i) = (uint16_t)words[i];
    QR_MMIO16(SPU_CODE + 4u * i + 2u) = (uint16_t)(words[i] >> 16);
  }
}

/* FNV-1a over halfwords: of the registers, or of the words stored. */
static uint32_t spu_read_back(uint32_t n) {
  uint32_t h = GAME_STATE_FNV_BASIS;
  for (uint32_t i = 0; i < 2u * n; ++i) h = (h ^ QR_MMIO16(SPU_CODE + 2u * i)) * 16777619u;
  return h;
}

static uint32_t halves_hash(const uint32_t* words, uint32_t n) {
  uint32_t h = GAME_STATE_FNV_BASIS;
  for (uint32_t i = 0; i < n; ++i) {
    h = (h ^ (words[i] & 0xFFFFu)) * 16777619u;
    h = (h ^ (words[i] >> 16)) * 16777619u;
  }
  return h;
}

/* Compiled work between the calls, and the function the SPU code calls back
 * (the count read at run time, so the sum is not made by the compiler). */
static volatile uint32_t one = 1;
static __attribute__((noinline)) uint32_t triangle(uint32_t n) {
  uint32_t s = 0;
  n *= one;
  for (uint32_t i = 1; i <= n; ++i) s += i;
  return s;
}

/* A caller of its own, for the SPU code to call back into code that calls. */
static __attribute__((noinline)) uint32_t triangle_twice(uint32_t n) {
  return triangle(n) + triangle(n);
}

int main(void) {
  /* li v0, 0x5A; jr ra; nop */
  static const uint32_t constant[3] = {0x2402005Au, 0x03E00008u, 0};
  /* addu v0, a0, a1; jr ra; nop */
  static const uint32_t add[3] = {0x00851021u, 0x03E00008u, 0};
  /* addiu v0, a1, 1; jr ra; sw a1, 0(a0) (the store in the delay slot) */
  static const uint32_t store[3] = {0x24A20001u, 0x03E00008u, 0xAC850000u};
  /* li v0, 3; 1: addiu v0, v0, -1; bne v0, zero, 1b; (envelope: nop);
   * jr ra; nop */
  static const uint32_t loop[6] = {0x24020003u, 0x2442FFFFu, 0x1440FFFEu, 0, 0x03E00008u, 0};
  /* or t1, ra, zero; jalr a0; or a0, a1, zero; (envelope: nop); jr t1; nop:
   * calls a0 with a1 and returns what it returned */
  static const uint32_t call[6] = {0x03E04825u, 0x0080F809u, 0x00A02025u, 0, 0x01200008u, 0};
  /* li v0, 0x33; jr ra; nop: other code in the same registers */
  static const uint32_t changed[3] = {0x24020033u, 0x03E00008u, 0};

  check(1, triangle(100), 5050);
  spu_store(constant, 3);
  check(2, spu_read_back(3), halves_hash(constant, 3));
  check(3, ((code0)SPU_CODE)(), 0x5A);
  spu_store(add, 3);
  check(4, ((code2)SPU_CODE)(0x1234u, 0x4321u), 0x5555u);
  spu_store(store, 3);
  const uint32_t slot = ((code2)SPU_CODE)((uint32_t)&store_target, 0xC0DEu);
  check(5, store_target << 16 | slot, 0xC0DEC0DFu);
  spu_store(loop, 6);
  check(6, ((code0)SPU_CODE)(), 0);
  spu_store(call, 6);
  /* through a function's KSEG0 address, and through the physical one of a
   * function that calls, where a game build holds it compiled */
  const uint32_t back = ((code2)SPU_CODE)((uint32_t)triangle, 12);
  check(7, back + ((code2)SPU_CODE)((uint32_t)triangle_twice & 0x1FFFFFFFu, 13), 78 + 2 * 91);
  spu_store(changed, 3);
  check(8, ((code0)SPU_CODE_KSEG1)(), 0x33);
  /* or v0, a0, zero; jr ra; nop */
  QR_MMIO32(DMA_CODE) = 0x00801025u;
  QR_MMIO32(DMA_CODE + 4u) = 0x03E00008u;
  QR_MMIO32(DMA_CODE + 8u) = 0;
  check(9, ((code2)DMA_CODE)(0x77u, 0), 0x77u);
  check(10, triangle(20), 210);

  bios_printf("%s: ram %08x vram %08x\n", IO_CALL_NAME, game_state_image(), game_state_vram());
  bios_printf("%s: done %u of %u\n", IO_CALL_NAME, passed, CHECKS);
  bios_exit(0);
  return 0;
}
