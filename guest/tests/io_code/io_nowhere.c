/* Calls code in the SPU's registers that jumps to address 0 (jr zero; nop),
 * where nothing runs: the run must end there with a fatal naming the code,
 * not pass for the program's end. The line after the call never prints. */
#include <qrlib.h>

void bios_exit(int code);
int bios_printf(const char* fmt, ...);

int main(void) {
  static const uint16_t code[4] = {0x0008, 0x0000, 0x0000, 0x0000};
  for (uint32_t i = 0; i < 4; ++i) QR_MMIO16(0x1F801C00u + 2u * i) = code[i];
  bios_printf("io_nowhere: calling\n");
  ((void (*)(void))0x1F801C00u)();
  bios_printf("io_nowhere: came back\n");
  bios_exit(0);
  return 0;
}
