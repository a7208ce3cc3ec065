/* Checks the BIOS's pad and memory-card services through the serial port of
 * the test machine: pad 1 digital with Cross held, pad 2 analog (buttons
 * 0xFFFE, sticks 0x10 0x20 0x30 0x40), card 1 a blank card, card 2 absent.
 * The results of the card writes on the card image are checked by the host. */
#include "bios_svc_dev.h"

#include "bios_svc_check.h"
#include "bios_svc_files.h"

int bios_bu_init(void);
int bios_init_pad(uint8_t* b1, uint32_t s1, uint8_t* b2, uint32_t s2);
int bios_start_pad(void);
int bios_stop_pad(void);
int bios_change_clear_pad(uint32_t clear);
int bios_init_card(uint32_t pads);
int bios_start_card(void);
int bios_stop_card(void);
int bios_card_write(uint32_t port, uint32_t sector, const uint8_t* src);
int bios_card_read(uint32_t port, uint32_t sector, uint8_t* dst);
int bios_card_new(void);

static uint8_t pad1[34], pad2[34];
static uint32_t vblank;

/* Turns until the pad service has filled pad 1's buffer: bounded, in case
 * it never runs. */
static int wait_pad(void) {
  for (uint32_t turns = 0; turns < 20000000u; ++turns)
    if (*(volatile uint8_t*)pad1 != 0xFF) return 1;
  return 0;
}

static void pads(void) {
  memset(pad1, 0xEE, sizeof pad1);
  memset(pad2, 0xEE, sizeof pad2);
  CHECK(bios_init_pad(pad1, 34, pad2, 6), 1);
  CHECK(pad1[0], 0xFF);
  CHECK(pad2[0], 0xFF);
  CHECK(bios_start_pad(), 1);
  CHECK(wait_pad(), 1);
  static const uint8_t want1[] = {0x00, 0x41, 0xFF, 0xBF, 0xEE};
  CHECK(memcmp(pad1, want1, sizeof want1), 0);
  /* The second buffer holds only 6 of the analog pad's 8 bytes. */
  static const uint8_t want2[] = {0x00, 0x73, 0xFE, 0xFF, 0x30, 0x40, 0xEE};
  CHECK(memcmp(pad2, want2, sizeof want2), 0);
  /* While the pad service acknowledges VBlank, the VBlank event never
   * comes; ChangeClearPad (0) leaves the line to the kernel's handler. */
  vblank = bios_open_event(0xF2000003u, 0x0002, 0x2000, 0);
  bios_enable_event(vblank);
  pad1[0] = 0xFF;
  CHECK(wait_pad(), 1);
  CHECK(bios_test_event(vblank), 0);
  CHECK(bios_change_clear_pad(0), 1);
  CHECK(bios_wait_event(vblank), 1);
  /* Stopped: the buffers keep what the program put there. */
  CHECK(bios_stop_pad(), 1);
  bios_wait_event(vblank);
  pad1[0] = 0x55;
  bios_wait_event(vblank);
  bios_wait_event(vblank);
  CHECK(pad1[0], 0x55);
}

static uint32_t card_ev[4];
static const uint32_t card_specs[4] = {0x0004, 0x0100, 0x2000, 0x8000};

/* The spec of the card event that arrives first, 0 when none does. */
static uint32_t card_event(void) {
  for (uint32_t turns = 0; turns < 20000000u; ++turns)
    for (int i = 0; i < 4; ++i)
      if (bios_test_event(card_ev[i])) return card_specs[i];
  return 0;
}

static uint8_t frame[128], back[128];

static void cards(void) {
  for (int i = 0; i < 4; ++i) {
    card_ev[i] = bios_open_event(0xF0000011u, card_specs[i], 0x2000, 0);
    bios_enable_event(card_ev[i]);
  }
  CHECK(bios_init_card(1), 1);
  CHECK(bios_start_card(), 1);
  /* A fresh card reports itself new until a write completes; new card lets
   * the next command go on. */
  CHECK(bios_card_read(0x00, 0, back), 1);
  CHECK(card_event(), 0x2000);
  CHECK(bios_card_new(), 1);
  memset(back, 0xEE, sizeof back);
  CHECK(bios_card_read(0x00, 0, back), 1);
  CHECK(card_event(), 0x0004);
  CHECK(back[0], 'M');
  CHECK(back[1], 'C');
  CHECK(back[127], 0x0E);

  for (int i = 0; i < 128; ++i) frame[i] = (uint8_t)(i * 7 + 3);
  CHECK(bios_card_write(0x00, CARD_TEST_SECTOR, frame), 1);
  CHECK(bios_card_write(0x00, CARD_TEST_SECTOR, frame), 0); /* one at a time */
  CHECK(card_event(), 0x2000);
  bios_card_new();
  CHECK(bios_card_write(0x00, CARD_TEST_SECTOR, frame), 1);
  frame[0] = 0x99; /* taken when queued */
  CHECK(card_event(), 0x0004);
  memset(back, 0, sizeof back);
  CHECK(bios_card_read(0x00, CARD_TEST_SECTOR, back), 1);
  CHECK(card_event(), 0x0004);
  frame[0] = 3;
  CHECK(memcmp(back, frame, 128), 0);

  /* No card in port 2; commands that are not taken. */
  CHECK(bios_card_read(0x10, 0, back), 1);
  CHECK(card_event(), 0x0100);
  CHECK(bios_card_read(0x20, 0, back), 0);
  CHECK(bios_card_read(0x01, 0, back), 0);
  CHECK(bios_card_write(0x00, 1024, frame), 0);
  CHECK(bios_card_read(0x00, 0, 0), 0);
  /* Stopped: a queued command waits. */
  CHECK(bios_stop_card(), 1);
  CHECK(bios_card_read(0x00, 0, back), 1);
  bios_wait_event(vblank);
  bios_wait_event(vblank);
  CHECK(bios_test_event(card_ev[0]), 0);
  bios_start_card();
  CHECK(card_event(), 0x0004);
}

/* Files on card 1. */
static void card_files(void) {
  CHECK(bios_bu_init(), 0);
  static uint8_t text[300], got[300];
  for (int i = 0; i < 300; ++i) text[i] = (uint8_t)(i ^ 0x5A);
  int fd = bios_open("bu00:QRTEST", 0x201 | (1u << 16));
  CHECK(fd >= 2, 1);
  CHECK(bios_write(fd, text, 300), 300);
  CHECK(bios_lseek(fd, 0, 0), 0);
  memset(got, 0, sizeof got);
  CHECK(bios_read(fd, got, 300), 300);
  CHECK(memcmp(got, text, 300), 0);
  CHECK(bios_close(fd), fd);
  CHECK(bios_open("bu00:QRTEST", 0x201), -1);
  CHECK(bios_get_last_error(), 17);
  /* A two-block file takes the next free blocks. */
  fd = bios_open("BU00:QRSAVE2", 0x201 | (2u << 16));
  CHECK(fd >= 2, 1);
  CHECK(bios_lseek(fd, 8192 - 100, 0), 8092);
  CHECK(bios_write(fd, text, 300), 300); /* across the blocks */
  CHECK(bios_lseek(fd, 16384 - 10, 0), 16374);
  CHECK(bios_write(fd, text, 300), 10); /* up to the file's end */
  bios_close(fd);
  fd = bios_open("bu00:QRSAVE2", 1);
  CHECK(bios_lseek(fd, 8092, 0), 8092);
  memset(got, 0, sizeof got);
  CHECK(bios_read(fd, got, 300), 300);
  CHECK(memcmp(got, text, 300), 0);
  bios_close(fd);

  struct dirent de;
  CHECK(bios_firstfile("bu00:*", &de) == &de, 1);
  CHECK(strcmp(de.name, "QRTEST"), 0);
  CHECK(de.size, 8192);
  CHECK(de.head, 1);
  CHECK(bios_nextfile(&de) == &de, 1);
  CHECK(strcmp(de.name, "QRSAVE2"), 0);
  CHECK(de.size, 16384);
  CHECK(de.head, 2);
  CHECK(bios_nextfile(&de) == 0, 1);
  CHECK(bios_firstfile("bu00:QRS*", &de) == &de, 1);
  CHECK(strcmp(de.name, "QRSAVE2"), 0);
  CHECK(bios_firstfile("bu10:*", &de) == 0, 1);

  CHECK(bios_erase("bu00:QRTEST"), 1);
  CHECK(bios_erase("bu00:QRTEST"), 0);
  CHECK(bios_open("bu00:QRTEST", 1), -1);
  CHECK(bios_get_last_error(), 2);
  CHECK(bios_open("bu10:QRTEST", 1), -1);
  CHECK(bios_get_last_error(), 5);
  CHECK(bios_open("bu00:WAYTOOLONGNAMEFORACARD", 0x201), -1);
  fd = bios_open("bu00:BIG", 0x201 | (14u << 16));
  CHECK(fd, -1);
  CHECK(bios_get_last_error(), 28);
}

int main(void) {
  pads();
  cards();
  card_files();
  svc_finish();
}
