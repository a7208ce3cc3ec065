/* The serial-port driver in the kernel: pads (B0 0x12 InitPad, 0x13
 * StartPad, 0x14 StopPad, 0x5B ChangeClearPad, and the older 0x15 and 0x16)
 * and memory cards (B0 0x4A InitCard, 0x4B StartCard, 0x4C StopCard, 0x4E
 * write sector, 0x4F read sector, 0x50 new card). The port is driven through
 * its registers as a program drives it: select the port, write a byte, wait
 * for the reply and the device's acknowledge, acknowledge it in CTRL. The
 * VBlank interrupt reads both pads into the buffers InitPad named and runs
 * the card command queued since the last one; its end is told through a card
 * event (class 0xF0000011: 0x0004 done, 0x0100 no card, 0x2000 new card,
 * 0x8000 error). */
#include "bios.h"
#include "bios_layout.h"

#define SIO_DATA W8(0xBF801040u)
#define SIO_STAT W32(0xBF801044u)
#define SIO_MODE (*(volatile unsigned short*)0xBF801048u)
#define SIO_CTRL (*(volatile unsigned short*)0xBF80104Au)
#define SIO_BAUD (*(volatile unsigned short*)0xBF80104Eu)
#define I_STAT W32(0xBF801070u)
#define I_MASK W32(0xBF801074u)

#define STAT_RX_READY 0x0002u
#define STAT_ACK 0x0080u
#define CTRL_TX_ENABLE 0x0001u
#define CTRL_SELECT 0x0002u
#define CTRL_ACKNOWLEDGE 0x0010u
#define CTRL_RESET 0x0040u
#define CTRL_PORT2 0x2000u

/* A byte is exchanged 1,088 cycles after it is written and acknowledged 170
 * cycles later, or never when no device takes it. Each turn of these waits
 * reads the status register (at least four instructions), so the bounds are
 * far beyond those times and only end a wait on a port that never answers. */
#define RX_WAIT_TURNS 4096u
#define ACK_WAIT_TURNS 256u

int k_deliver_event(unsigned int cls, unsigned int spec);

static unsigned int port_ctrl(unsigned int port) {
  return CTRL_TX_ENABLE | CTRL_SELECT | (port ? CTRL_PORT2 : 0);
}

static void select_port(unsigned int port) {
  SIO_CTRL = (unsigned short)port_ctrl(port);
}

/* Select falling ends the transaction, whatever state the device is in. */
static void deselect(void) {
  SIO_CTRL = 0;
}

/* Sends one byte of a transaction and stores the reply; 1 when the device
 * acknowledged it (more bytes may follow), 0 when it did not. */
int k_sio_exchange(unsigned int port, unsigned int byte, unsigned char* reply) {
  SIO_DATA = (unsigned char)byte;
  unsigned int turns = 0;
  while (!(SIO_STAT & STAT_RX_READY)) {
    if (++turns == RX_WAIT_TURNS) {
      *reply = 0xFF;
      return 0;
    }
  }
  *reply = SIO_DATA;
  for (turns = 0; turns < ACK_WAIT_TURNS; ++turns) {
    if (SIO_STAT & STAT_ACK) {
      SIO_CTRL = (unsigned short)(port_ctrl(port) | CTRL_ACKNOWLEDGE);
      return 1;
    }
  }
  return 0;
}

/* Puts the port in its idle state with the usual mode and rate. */
static void sio_reset(void) {
  SIO_CTRL = CTRL_RESET;
  SIO_MODE = 0x000D;
  SIO_BAUD = 0x0088;
  SIO_CTRL = 0;
}

/* ---- pads ---------------------------------------------------------------------- */

/* Polls the pad on one port: 01 42 00 ...; the buffer gets 0x00 (a pad
 * answered) or 0xFF (none), the pad's ID byte, then its data (buttons, then
 * the stick bytes of an analog pad), as much as the buffer holds. */
static void pad_poll(unsigned int port) {
  unsigned char* buf = (unsigned char*)W32(BIOS_PAD_BUF(port));
  const unsigned int size = W32(BIOS_PAD_SIZE(port));
  if (!buf || size == 0) return;
  unsigned char data[34], r;
  unsigned int n = 0;
  select_port(port);
  int ok = k_sio_exchange(port, 0x01, &r) && k_sio_exchange(port, 0x42, &data[1]);
  if (ok) ok = k_sio_exchange(port, 0x00, &r) && r == 0x5A;
  if (ok) {
    /* The ID's low digit counts the halfwords that follow (0: 16). */
    unsigned int want = (data[1] & 0x0Fu) * 2u;
    if (want == 0) want = 32;
    int more = 1;
    while (more && n < want) more = k_sio_exchange(port, 0x00, &data[2 + n++]);
    ok = n == want;
  }
  deselect();
  if (!ok) {
    buf[0] = 0xFF;
    return;
  }
  data[0] = 0x00;
  for (unsigned int i = 0; i < size && i < 2 + n; ++i) buf[i] = data[i];
}

/* InitPad(buffer 1, size 1, buffer 2, size 2): where the VBlank service puts
 * what each port's pad answers. Both buffers read "no pad" until then. */
int k_init_pad(unsigned char* buf1, unsigned int size1, unsigned char* buf2, unsigned int size2) {
  W32(BIOS_PAD_STARTED) = 0;
  W32(BIOS_PAD_OLD_DEST) = 0;
  W32(BIOS_PAD_BUF(0)) = (unsigned int)buf1;
  W32(BIOS_PAD_SIZE(0)) = buf1 ? (size1 > 34 ? 34 : size1) : 0;
  W32(BIOS_PAD_BUF(1)) = (unsigned int)buf2;
  W32(BIOS_PAD_SIZE(1)) = buf2 ? (size2 > 34 ? 34 : size2) : 0;
  if (buf1 && size1) buf1[0] = 0xFF;
  if (buf2 && size2) buf2[0] = 0xFF;
  sio_reset();
  return 1;
}

/* The VBlank line on and the caller's interrupts enabled: the services run
 * from the VBlank interrupt. */
static void vblank_on(void) {
  I_MASK |= 1u;
  unsigned int sr;
  __asm__ volatile("mfc0 %0, $12" : "=r"(sr));
  sr |= 0x401u;
  __asm__ volatile("mtc0 %0, $12" : : "r"(sr));
}

/* StartPad: the pads are read at every VBlank, and the service acknowledges
 * the VBlank line after reading them (ChangeClearPad (0) leaves that to the
 * program's handlers). */
int k_start_pad(void) {
  W32(BIOS_PAD_CLEAR) = 1;
  W32(BIOS_PAD_STARTED) = 1;
  vblank_on();
  return 1;
}

int k_stop_pad(void) {
  W32(BIOS_PAD_STARTED) = 0;
  return 1;
}

int k_change_clear_pad(unsigned int clear) {
  W32(BIOS_PAD_CLEAR) = clear ? 1 : 0;
  return 1;
}

/* ---- the older pad calls ----------------------------------------------------------- */

/* Whether B0 0x15 started the pads (on the kernel's own buffers). */
static int old_pads(void) {
  return W32(BIOS_PAD_BUF(0)) == BIOS_PAD_OLD_BUF(0);
}

/* The buttons held on a port, a bit set for each: the pad's two button bytes
 * inverted, the first in the high byte (a port without a pad holds none). */
static unsigned int old_held(unsigned int port) {
  const unsigned char* b = (const unsigned char*)BIOS_PAD_OLD_BUF(port);
  if (b[0] != 0x00) return 0;
  return ~((unsigned int)b[2] << 8 | b[3]) & 0xFFFFu;
}

/* B0 0x16: pad 1's buttons in the low halfword, pad 2's in the high one. */
unsigned int k_old_pad_buttons(void) {
  return old_pads() ? old_held(0) | old_held(1) << 16 : 0;
}

/* B0 0x15 (type, destination): InitPad on the kernel's buffers and StartPad
 * in one; from then on every VBlank also stores the pads' own active-low
 * button bits at the destination (when it is not 0): all ones while nothing
 * is held, the inverse of what B0 0x16 answers. Programs wait for the word
 * to become non-zero and invert it themselves. The type is 0x20000000 or 0x20000001; any
 * other is refused with 0. */
int k_old_pad_init_start(unsigned int type, unsigned char* dest) {
  if (type != 0x20000000u && type != 0x20000001u) return 0;
  k_init_pad((unsigned char*)BIOS_PAD_OLD_BUF(0), 4, (unsigned char*)BIOS_PAD_OLD_BUF(1), 4);
  W32(BIOS_PAD_OLD_DEST) = (unsigned int)dest;
  return k_start_pad();
}

/* The destination may have any alignment: it is written a byte at a time. */
static void old_pads_store(void) {
  unsigned char* dest = (unsigned char*)W32(BIOS_PAD_OLD_DEST);
  if (!old_pads() || !dest) return;
  const unsigned int v = ~k_old_pad_buttons();
  for (unsigned int i = 0; i < 4; ++i) dest[i] = (unsigned char)(v >> (8 * i));
}

/* ---- memory cards ---------------------------------------------------------------- */

static unsigned int card_port(unsigned int port) {
  return port == 0x00 ? 0 : port == 0x10 ? 1 : 2;
}

static int expect(unsigned int port, unsigned int byte, unsigned int want) {
  unsigned char r;
  return k_sio_exchange(port, byte, &r) && r == want;
}

/* One card command on a port (0 or 1): 'R' reads the 128-byte frame of a
 * sector into frame, 'W' writes frame to it. Answers 0 when it was done, or
 * the event spec of what went wrong: no card, a card that reports itself new
 * (unless new_ok), a refused or broken transfer. */
unsigned int k_card_command(unsigned int port, unsigned int cmd, unsigned int sector, unsigned char* frame,
                            unsigned int new_ok) {
  unsigned char r, flag, data[128];
  const unsigned char msb = (unsigned char)(sector >> 8), lsb = (unsigned char)sector;
  unsigned int spec = BIOS_EVSP_ERROR;
  select_port(port);
  if (!k_sio_exchange(port, 0x81, &r)) {
    deselect();
    return BIOS_EVSP_TIMOUT;
  }
  if (!k_sio_exchange(port, cmd, &flag)) goto done;
  if ((flag & 0x08) && !new_ok) {
    spec = BIOS_EVSP_NEW;
    goto done;
  }
  if (!expect(port, 0, 0x5A) || !expect(port, 0, 0x5D)) goto done;
  unsigned char sum = msb ^ lsb;
  if (cmd == 'R') {
    if (!k_sio_exchange(port, msb, &r) || !k_sio_exchange(port, lsb, &r)) goto done;
    if (!expect(port, 0, 0x5C) || !expect(port, 0, 0x5D) || !expect(port, 0, msb) || !expect(port, 0, lsb)) goto done;
    for (unsigned int i = 0; i < 128; ++i) {
      if (!k_sio_exchange(port, 0, &data[i])) goto done;
      sum ^= data[i];
    }
    if (!expect(port, 0, sum)) goto done;
    k_sio_exchange(port, 0, &r);
    if (r != 'G') goto done;
    for (unsigned int i = 0; i < 128; ++i) frame[i] = data[i];
  } else {
    if (!k_sio_exchange(port, msb, &r) || !k_sio_exchange(port, lsb, &r)) goto done;
    for (unsigned int i = 0; i < 128; ++i) {
      if (!k_sio_exchange(port, frame[i], &r)) goto done;
      sum ^= frame[i];
    }
    if (!k_sio_exchange(port, sum, &r) || !expect(port, 0, 0x5C) || !expect(port, 0, 0x5D)) goto done;
    k_sio_exchange(port, 0, &r);
    if (r != 'G') goto done;
  }
  spec = 0;
done:
  deselect();
  return spec;
}

/* Runs the queued card command and tells its end. */
static void card_service(void) {
  const unsigned int op = W32(BIOS_CARD_OP);
  if (!op) return;
  const unsigned int new_ok = W32(BIOS_CARD_NEW_OK);
  const unsigned int spec =
      k_card_command(W32(BIOS_CARD_PORT), op, W32(BIOS_CARD_SECTOR), (unsigned char*)BIOS_CARD_BUF, new_ok);
  if (op == 'R' && spec == 0) {
    unsigned char* dst = (unsigned char*)W32(BIOS_CARD_DST);
    for (unsigned int i = 0; i < 128; ++i) dst[i] = W8(BIOS_CARD_BUF + i);
  }
  if (spec != BIOS_EVSP_NEW) W32(BIOS_CARD_NEW_OK) = 0;
  W32(BIOS_CARD_OP) = 0;
  k_deliver_event(BIOS_EV_CARD, spec ? spec : BIOS_EVSP_IOE);
}

/* The VBlank part of the exception handler, before the program's handlers:
 * pads, then the queued card command. Nothing runs while a transaction of a
 * file call is under way. */
void k_sio_vblank(void) {
  if (W32(BIOS_SIO_BUSY)) return;
  if (W32(BIOS_PAD_STARTED)) {
    pad_poll(0);
    pad_poll(1);
    old_pads_store();
    if (W32(BIOS_PAD_CLEAR)) I_STAT = ~1u;
  }
  if (W32(BIOS_CARD_STARTED)) card_service();
}

/* InitCard(pads on): the card driver idle, nothing queued; the pads stay
 * read when pads_on is not 0. */
int k_init_card(unsigned int pads_on) {
  W32(BIOS_CARD_STARTED) = 0;
  W32(BIOS_CARD_OP) = 0;
  W32(BIOS_CARD_NEW_OK) = 0;
  if (!pads_on) W32(BIOS_PAD_STARTED) = 0;
  if (!W32(BIOS_PAD_STARTED)) sio_reset();
  return 1;
}

int k_start_card(void) {
  W32(BIOS_CARD_STARTED) = 1;
  vblank_on();
  return 1;
}

int k_stop_card(void) {
  W32(BIOS_CARD_STARTED) = 0;
  return 1;
}

/* Queues a command; 1 when it was taken (port 0x00 or 0x10, a sector of the
 * card, nothing else queued), 0 otherwise. */
int k_card_queue(unsigned int port, unsigned int cmd, unsigned int sector, unsigned int dst) {
  const unsigned int p = card_port(port);
  if (p > 1 || sector >= 1024 || W32(BIOS_CARD_OP) || !dst) return 0;
  W32(BIOS_CARD_PORT) = p;
  W32(BIOS_CARD_SECTOR) = sector;
  W32(BIOS_CARD_DST) = dst;
  W32(BIOS_CARD_OP) = cmd;
  return 1;
}

/* write sector (port, sector, source): the frame is taken now. */
int k_card_write(unsigned int port, unsigned int sector, const unsigned char* src) {
  if (!src || W32(BIOS_CARD_OP)) return 0;
  if (card_port(port) > 1 || sector >= 1024) return 0;
  for (unsigned int i = 0; i < 128; ++i) W8(BIOS_CARD_BUF + i) = src[i];
  return k_card_queue(port, 'W', sector, (unsigned int)src);
}

/* read sector (port, sector, destination): the frame lands there when the
 * command has run. */
int k_card_read(unsigned int port, unsigned int sector, unsigned char* dst) {
  return k_card_queue(port, 'R', sector, (unsigned int)dst);
}

/* new card: the next command goes on with a card that reports itself new. */
int k_card_new(void) {
  W32(BIOS_CARD_NEW_OK) = 1;
  return 1;
}

/* A command of the file calls, run at once by the caller (VBlank service
 * held off meanwhile); 0 when done, else the failure's event spec. */
unsigned int k_card_sync(unsigned int port, unsigned int cmd, unsigned int sector, unsigned char* frame) {
  W32(BIOS_SIO_BUSY) = 1;
  const unsigned int spec = k_card_command(port, cmd, sector, frame, 1);
  W32(BIOS_SIO_BUSY) = 0;
  return spec;
}
