/* The demo's sound: the ADPCM tone goes into sound RAM through DMA channel 4,
 * voice 0 plays it in a loop with reverb on, and the CD-ROM drive plays the
 * disc's audio track, which the SPU mixes in as CD audio. Started once, before
 * the first frame; nothing here touches the picture. */
#include "guest/demo/sound.h"

#include <qrlib.h>

#define SPU 0x1F801C00u
#define SPU_VOICE(v, r) (SPU + (v)*16u + (r))
#define SPU_MAIN_L (SPU + 0x180u)
#define SPU_MAIN_R (SPU + 0x182u)
#define SPU_REV_L (SPU + 0x184u)
#define SPU_REV_R (SPU + 0x186u)
#define SPU_KON_LO (SPU + 0x188u)
#define SPU_KON_HI (SPU + 0x18Au)
#define SPU_KOFF_LO (SPU + 0x18Cu)
#define SPU_KOFF_HI (SPU + 0x18Eu)
#define SPU_NON_LO (SPU + 0x194u)
#define SPU_NON_HI (SPU + 0x196u)
#define SPU_EON_LO (SPU + 0x198u)
#define SPU_EON_HI (SPU + 0x19Au)
#define SPU_MBASE (SPU + 0x1A2u)
#define SPU_TRANSFER_ADDR (SPU + 0x1A6u)
#define SPU_CTRL (SPU + 0x1AAu)
#define SPU_TRANSFER_CTRL (SPU + 0x1ACu)
#define SPU_STATUS (SPU + 0x1AEu)
#define SPU_CD_L (SPU + 0x1B0u)
#define SPU_CD_R (SPU + 0x1B2u)
#define SPU_REVERB_CONFIG (SPU + 0x1C0u)

#define D4_MADR 0x1F8010C0u
#define D4_BCR 0x1F8010C4u
#define D4_CHCR 0x1F8010C8u
#define DPCR 0x1F8010F0u

#define CD_INDEX 0x1F801800u
#define CD_CMD 0x1F801801u
#define CD_PARAM 0x1F801802u
#define CD_FLAGS 0x1F801803u

/* Control: SPU on, unmuted, reverb writes on, CD audio on; bits 4-5 the transfer mode. */
#define CTRL_ON 0xC081u
#define CTRL_DMA_WRITE (2u << 4)

#define TONE_ADDR 0x1000u   /* above the capture buffers */
#define REVERB_BASE 0xE000u /* work area 0x70000..0x7FFFF */

extern const unsigned char demo_tone_adpcm[];
extern const unsigned int demo_tone_adpcm_size;

/* A medium room. */
static const uint16_t reverb_config[32] = {
    0x007D, 0x005B, 0x6D80, 0x54B8, 0xBED0, 0x0000, 0x0000, 0xBA80, 0x5800, 0x5300, 0x04D6,
    0x0333, 0x03F0, 0x0227, 0x0374, 0x01EF, 0x0334, 0x01B5, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000, 0x01B4, 0x0136, 0x00B8, 0x005C, 0x8000, 0x8000,
};

static void spu16(uint32_t addr, uint32_t value) {
  QR_MMIO16(addr) = (uint16_t)value;
}

/* Waits until the SPU shows control's low six bits in its status. */
static void spu_settle(uint32_t ctrl) {
  for (int i = 0; i < 100000 && (QR_MMIO16(SPU_STATUS) & 0x3Fu) != (ctrl & 0x3Fu); ++i) {
  }
}

static void spu_control(uint32_t ctrl) {
  spu16(SPU_CTRL, ctrl);
  spu_settle(ctrl);
}

static void upload_tone(void) {
  spu_control(CTRL_ON);
  spu16(SPU_TRANSFER_CTRL, 0x0004); /* normal transfer */
  spu16(SPU_TRANSFER_ADDR, TONE_ADDR / 8);
  spu_control(CTRL_ON | CTRL_DMA_WRITE);
  QR_MMIO32(DPCR) = QR_MMIO32(DPCR) | (8u << 16); /* channel 4 on */
  QR_MMIO32(D4_MADR) = (uint32_t)(uintptr_t)demo_tone_adpcm;
  /* Blocks of 16 words; the tone is a whole number of 64-byte blocks or is padded by the next. */
  QR_MMIO32(D4_BCR) = ((demo_tone_adpcm_size + 63u) / 64u) << 16 | 16u;
  QR_MMIO32(D4_CHCR) = 0x01000201u; /* from RAM, block mode, start */
  for (int i = 0; i < 1000000 && (QR_MMIO32(D4_CHCR) & 0x01000000u); ++i) {
  }
  spu_control(CTRL_ON);
}

static void start_tone(void) {
  spu16(SPU_KOFF_LO, 0xFFFF);
  spu16(SPU_KOFF_HI, 0x00FF);
  spu16(SPU_NON_LO, 0);
  spu16(SPU_NON_HI, 0);
  spu16(SPU_MAIN_L, DEMO_MAIN_VOLUME);
  spu16(SPU_MAIN_R, DEMO_MAIN_VOLUME);
  spu16(SPU_CD_L, DEMO_CD_VOLUME);
  spu16(SPU_CD_R, DEMO_CD_VOLUME);
  spu16(SPU_MBASE, REVERB_BASE);
  for (int i = 0; i < 32; ++i) spu16(SPU_REVERB_CONFIG + 2u * (uint32_t)i, reverb_config[i]);
  spu16(SPU_REV_L, 0x2000);
  spu16(SPU_REV_R, 0x2000);
  spu16(SPU_VOICE(0, 0x0), DEMO_VOICE_VOLUME);
  spu16(SPU_VOICE(0, 0x2), DEMO_VOICE_VOLUME);
  spu16(SPU_VOICE(0, 0x4), DEMO_TONE_PITCH);
  spu16(SPU_VOICE(0, 0x6), TONE_ADDR / 8);
  spu16(SPU_VOICE(0, 0x8), 0x00FF); /* fastest linear attack, slowest decay, sustain level 15 */
  spu16(SPU_VOICE(0, 0xA), 0x1FC0); /* sustain held (rate 0x7F), fastest release */
  spu16(SPU_EON_LO, 0x0001);
  spu16(SPU_EON_HI, 0);
  spu16(SPU_KON_LO, 0x0001);
  spu16(SPU_KON_HI, 0);
}

/* One command; waits (a bounded time) for its first response and acknowledges it. */
static void cd_command(uint8_t cmd, const uint8_t* params, int count) {
  QR_MMIO8(CD_INDEX) = 1;
  QR_MMIO8(CD_FLAGS) = 0x1F;
  QR_MMIO8(CD_INDEX) = 0;
  for (int i = 0; i < count; ++i) QR_MMIO8(CD_PARAM) = params[i];
  QR_MMIO8(CD_CMD) = cmd;
  QR_MMIO8(CD_INDEX) = 1;
  for (int i = 0; i < 1000000 && !(QR_MMIO8(CD_FLAGS) & 7u); ++i) {
  }
  QR_MMIO8(CD_FLAGS) = 0x1F;
}

void sound_start(void) {
  upload_tone();
  start_tone();
  static const uint8_t track[1] = {DEMO_TRACK}; /* BCD, below 10 */
  cd_command(0x0C, 0, 0);                       /* Demute */
  cd_command(0x03, track, 1);                   /* Play */
}
