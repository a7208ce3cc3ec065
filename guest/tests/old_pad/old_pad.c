/* The older pad calls, as older programs use them instead of InitPad and
 * StartPad: B0 0x15 starts both pads with a type and a button destination,
 * the VBlank service fills that destination with the pads' own active-low
 * bits (all ones while nothing is held), and B0 0x16 reads the buttons (a
 * bit set for each one held, pad 1 in the low halfword). */
#include <qrlib.h>

#include "guest/tests/old_pad/old_pad.h"

#define VEC(name, vec, fn)                                                                                  \
  __asm__(".set push\n.set noreorder\n.globl " #name "\n" #name ":\nli $t2, " #vec "\njr $t2\nli $t1, " #fn \
          "\n.set pop\n")

VEC(pad_exit, 0xa0, 0x06);
VEC(pad_init, 0xb0, 0x12);
VEC(pad_stop, 0xb0, 0x14);
VEC(pad_old_init_start, 0xb0, 0x15);
VEC(pad_old_buttons, 0xb0, 0x16);

void pad_exit(int status) __attribute__((noreturn));
int pad_init(uint8_t* b1, uint32_t s1, uint8_t* b2, uint32_t s2);
int pad_stop(void);
int pad_old_init_start(uint32_t type, volatile uint32_t* dest);
uint32_t pad_old_buttons(void);

#define R(i) QR_MMIO32(OLD_PAD_RESULTS + 4 * (i))

static volatile uint32_t buttons;
static uint8_t buf1[34], buf2[34];

int main(void) {
  for (int i = 0; i < OLD_PAD_R_COUNT; ++i) R(i) = 0;
  R(OLD_PAD_R_BAD_TYPE) = (uint32_t)pad_old_init_start(0x10000000u, &buttons);
  R(OLD_PAD_R_INIT) = (uint32_t)pad_old_init_start(0x20000001u, &buttons);
  /* A few VBlanks: the first fills the destination. */
  for (uint32_t turns = 0; turns < 0x00400000u && !buttons; ++turns) {
  }
  R(OLD_PAD_R_WAITED) = buttons != 0;
  R(OLD_PAD_R_DEST) = buttons;
  R(OLD_PAD_R_GET) = pad_old_buttons();
  pad_stop();
  pad_init(buf1, sizeof buf1, buf2, sizeof buf2);
  R(OLD_PAD_R_STOPPED_GET) = pad_old_buttons();
  R(OLD_PAD_R_DONE) = OLD_PAD_DONE_MAGIC;
  pad_exit(0);
}
