/* The demo's pads and its save, through the BIOS: InitPad/StartPad read both
 * pads at every VBlank; the VBlank line stays for the demo's own wait
 * (ChangeClearPad (0), ChangeClearRCnt (3, 0)). At start the demo reads its
 * save sector from card 1 and notes whether its save frame is there; while
 * Cross is held on pad 1 it writes the frame to that sector once and reads
 * it back; while Square is held, each frame stays on display for two VBlanks
 * (a 30 frames-per-second game). Card commands end through the card events
 * (class 0xF0000011), which the demo tests once per frame; a card that reports
 * itself new is accepted (B0 0x50) and the command given again. Nothing here
 * draws. */
#include <qrlib.h>

#include "guest/demo/demo.h"

#define VEC(name, vec, fn)                                                                                  \
  __asm__(".set push\n.set noreorder\n.globl " #name "\n" #name ":\nli $t2, " #vec "\njr $t2\nli $t1, " #fn \
          "\n.set pop\n")

VEC(demo_open_event, 0xb0, 0x08);
VEC(demo_test_event, 0xb0, 0x0b);
VEC(demo_enable_event, 0xb0, 0x0c);
VEC(demo_init_pad, 0xb0, 0x12);
VEC(demo_start_pad, 0xb0, 0x13);
VEC(demo_init_card, 0xb0, 0x4a);
VEC(demo_start_card, 0xb0, 0x4b);
VEC(demo_card_write, 0xb0, 0x4e);
VEC(demo_card_read, 0xb0, 0x4f);
VEC(demo_card_new, 0xb0, 0x50);
VEC(demo_change_clear_pad, 0xb0, 0x5b);
VEC(demo_change_clear_rcnt, 0xc0, 0x0a);

uint32_t demo_open_event(uint32_t cls, uint32_t spec, uint32_t mode, uint32_t handler);
int demo_test_event(uint32_t h);
int demo_enable_event(uint32_t h);
int demo_init_pad(uint8_t* b1, uint32_t s1, uint8_t* b2, uint32_t s2);
int demo_start_pad(void);
int demo_init_card(uint32_t pads);
int demo_start_card(void);
int demo_card_write(uint32_t port, uint32_t sector, const uint8_t* src);
int demo_card_read(uint32_t port, uint32_t sector, uint8_t* dst);
int demo_card_new(void);
int demo_change_clear_pad(uint32_t clear);
uint32_t demo_change_clear_rcnt(uint32_t counter, uint32_t clear);

#define CROSS 0x4000u
#define SQUARE 0x8000u
#define L2 0x0100u
#define EV_DONE 0
#define EV_NEW 2
#define EVENTS 4

static const uint32_t specs[EVENTS] = {0x0004, 0x0100, 0x2000, 0x8000};
static uint32_t events[EVENTS];
static uint8_t pad1[34], pad2[34], frame[128], back[128];

enum { IDLE, READING_SAVE, WRITING, READING_BACK, SAVED, NO_CARD };
static uint32_t state = IDLE;

static void save_frame(uint8_t* f) {
  for (uint32_t i = 0; i < 128; ++i) f[i] = DEMO_SAVE_BYTE(i);
}

static int issue(void) {
  if (state == WRITING) return demo_card_write(0x00, DEMO_SAVE_SECTOR, frame);
  return demo_card_read(0x00, DEMO_SAVE_SECTOR, back);
}

static int same_as_save(void) {
  for (uint32_t i = 0; i < 128; ++i)
    if (back[i] != DEMO_SAVE_BYTE(i)) return 0;
  return 1;
}

/* Which card event arrived, -1 for none yet. */
static int card_event(void) {
  for (int i = 0; i < EVENTS; ++i)
    if (demo_test_event(events[i])) return i;
  return -1;
}

static void start(void) {
  QR_MMIO32(DEMO_SAVE_FOUND_ADDR) = 0;
  QR_MMIO32(DEMO_SAVE_DONE_ADDR) = 0;
  demo_init_pad(pad1, sizeof pad1, pad2, sizeof pad2);
  for (int i = 0; i < EVENTS; ++i) {
    events[i] = demo_open_event(0xF0000011u, specs[i], 0x2000, 0);
    demo_enable_event(events[i]);
  }
  demo_init_card(1);
  demo_start_pad();
  demo_change_clear_pad(0);
  demo_change_clear_rcnt(3, 0);
  demo_start_card();
  save_frame(frame);
  state = READING_SAVE;
  issue();
}

int demo_pads_slow(void) {
  const uint32_t buttons = pad1[2] | (uint32_t)pad1[3] << 8;
  return pad1[0] == 0x00 && (!(buttons & SQUARE) || !(buttons & L2));
}

void demo_pads_frame(unsigned int frame_number) {
  if (frame_number == 0) {
    start();
    return;
  }
  QR_MMIO32(DEMO_PAD_ADDR) =
      (uint32_t)pad1[0] | (uint32_t)pad1[1] << 8 | (uint32_t)pad1[2] << 16 | (uint32_t)pad1[3] << 24;
  if (state == IDLE) {
    const uint32_t buttons = pad1[2] | (uint32_t)pad1[3] << 8;
    if (pad1[0] == 0x00 && !(buttons & CROSS)) {
      state = WRITING;
      issue();
    }
    return;
  }
  if (state == SAVED || state == NO_CARD) return;
  const int ev = card_event();
  if (ev < 0) return;
  if (ev == EV_NEW) {
    demo_card_new();
    issue();
    return;
  }
  if (ev != EV_DONE) {
    state = NO_CARD;
    return;
  }
  if (state == READING_SAVE) {
    if (same_as_save()) QR_MMIO32(DEMO_SAVE_FOUND_ADDR) = DEMO_SAVE_MAGIC;
    state = IDLE;
  } else if (state == WRITING) {
    state = READING_BACK;
    issue();
  } else if (state == READING_BACK) {
    if (same_as_save()) QR_MMIO32(DEMO_SAVE_DONE_ADDR) = DEMO_SAVE_MAGIC;
    state = SAVED;
  }
}
