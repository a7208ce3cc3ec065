/* Raises a reserved instruction with no handler of its own: the kernel's
 * SystemErrorUnresolvedException stops the run naming the cause. */
#include <qrlib.h>

void exc_raise_reserved(uint32_t* want);

int main(void) {
  uint32_t at = 0;
  exc_raise_reserved(&at);
  return 0;
}
