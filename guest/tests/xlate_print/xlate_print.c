/* Prints two messages through a print routine reached by a pointer, over and
 * over, each line through the BIOS's printf (A0 0x3F). The translation layer
 * sees the routine's entry and may point its argument at translated text. */
#include <qrlib.h>

#define VEC(name, vec, fn)                                                                                  \
  __asm__(".set push\n.set noreorder\n.globl " #name "\n" #name ":\nli $t2, " #vec "\njr $t2\nli $t1, " #fn \
          "\n.set pop\n")

VEC(xp_printf, 0xa0, 0x3f);
int xp_printf(const char* fmt, ...);

static const char kGreeting[] = "GREETINGS TRAVELLER";
static const char kFarewell[] = "FAREWELL";

__attribute__((noinline)) static int show(const char* text) {
  return xp_printf("[%s]\n", text);
}

typedef int (*PrintFn)(const char*);
static volatile PrintFn g_print = show;

int main(void) {
  for (;;) {
    g_print(kGreeting);
    g_print(kFarewell);
    for (volatile int i = 0; i < 200000; ++i) {
    }
  }
}
