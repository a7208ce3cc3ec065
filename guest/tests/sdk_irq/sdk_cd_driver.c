/* An own CD-ROM driver, as an SDK's: the kernel's CD service taken out
 * (CdRemove), the drive's interrupts taken by the program's handler through
 * the custom exit, which reads each answer, acknowledges it at the drive and
 * at the interrupt controller and counts it; the main line waits for those
 * counts. It reads one sector (Setmode, Setloc, ReadN, then Pause) into
 * SDK_CD_SECTOR_ADDR. */
#define SDK_PROGRAM "sdk_cd_driver"
#include "guest/tests/sdk_irq/irq_kit.h"

#define CD_INDEX QR_MMIO8(0x1F801800)
#define CD_REG1 QR_MMIO8(0x1F801801)
#define CD_REG2 QR_MMIO8(0x1F801802)
#define CD_REG3 QR_MMIO8(0x1F801803)

static uint8_t* const sector = (uint8_t*)SDK_CD_SECTOR_ADDR;

static void irq_service(uint32_t pending) {
  if (!(pending & 4)) return;
  CD_INDEX = 1;
  const uint32_t type = CD_REG3 & 7;
  uint8_t first = 0;
  for (int n = 0; (CD_INDEX & 0x20) && n < 16; ++n) {
    const uint8_t b = CD_REG1;
    if (n == 0) first = b;
  }
  CD_INDEX = 1;
  CD_REG3 = 0x1F;
  I_STAT = ~4u;
  if (type == 1) {
    /* The first sector is kept; later ones (ReadN goes on until Pause) are
     * only counted. */
    if (R(SDK_R_CD_DATA) == 0) {
      CD_INDEX = 0;
      CD_REG3 = 0x80; /* want data */
      for (uint32_t i = 0; i < 2048; ++i) sector[i] = CD_REG2;
      CD_INDEX = 0;
      CD_REG3 = 0x00;
    }
    R(SDK_R_CD_DATA)++;
  } else if (type == 2) {
    R(SDK_R_CD_COMPLETES)++;
  } else if (type == 3) {
    if (R(SDK_R_CD_ACKS) == 0) R(SDK_R_CD_STAT) = first;
    R(SDK_R_CD_ACKS)++;
  } else if (type == 5) {
    R(SDK_R_CD_ERRORS)++;
  }
}

static void command(uint8_t cmd, const uint8_t* params, int count) {
  CD_INDEX = 0;
  for (int i = 0; i < count; ++i) CD_REG2 = params[i];
  CD_INDEX = 0;
  CD_REG1 = cmd;
}

static uint8_t bcd(uint32_t v) {
  return (uint8_t)((v / 10) << 4 | v % 10);
}

int main(void) {
  kit_install(4);
  CD_INDEX = 1;
  CD_REG2 = 0x1F; /* every interrupt type */
  volatile uint32_t* acks = &R(SDK_R_CD_ACKS);

  command(0x01, 0, 0); /* Getstat: the driver's first acknowledgement */
  kit_wait(acks, 1, 1);
  const uint8_t mode = 0x80; /* double speed, 2048-byte sectors */
  command(0x0E, &mode, 1);
  kit_wait(acks, 2, 2);
  const uint32_t a = SDK_CD_LBA + 150;
  const uint8_t loc[3] = {bcd(a / 4500), bcd(a / 75 % 60), bcd(a % 75)};
  command(0x02, loc, 3);
  kit_wait(acks, 3, 3);
  command(0x06, 0, 0); /* ReadN */
  kit_wait(acks, 4, 4);
  kit_wait(&R(SDK_R_CD_DATA), 1, 5);
  command(0x09, 0, 0); /* Pause */
  kit_wait(&R(SDK_R_CD_COMPLETES), 1, 6);
  kit_finish(0);
}
