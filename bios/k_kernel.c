/* Kernel services in low RAM: text output to the ring, the event calls and
 * the exception handler body. */
#include <stdarg.h>

#include "bios_layout.h"
#include "bios.h"

/* ---- text output ---------------------------------------------------------- */

static void tty_putc(int c) {
  const unsigned int index = W32(BIOS_TTY_RING + 4);
  W8(BIOS_TTY_RING + 8 + (index % BIOS_TTY_BYTES)) = (unsigned char)c;
  W32(BIOS_TTY_RING + 4) = index + 1;
}

int k_putchar(int c) {
  tty_putc(c);
  return c;
}

int k_puts(const char *s) {
  if (!s) s = "<NULL>";
  while (*s) tty_putc(*s++);
  tty_putc('\n');
  return 1;
}

static int put_unsigned(unsigned int v, unsigned int base, int upper, int width, char pad) {
  char buf[12];
  int n = 0;
  const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  do {
    unsigned int q = 0, r = v;
    /* Division by repeated subtraction of shifted divisors: no library call. */
    for (int bit = 31; bit >= 0; --bit) {
      if ((r >> bit) >= base) {
        r -= base << bit;
        q |= 1u << bit;
      }
    }
    buf[n++] = digits[r];
    v = q;
  } while (v);
  int out = 0;
  for (; width > n; --width, ++out) tty_putc(pad);
  while (n) tty_putc(buf[--n]), ++out;
  return out;
}

int k_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int out = 0;
  for (; *fmt; ++fmt) {
    if (*fmt != '%') {
      tty_putc(*fmt);
      ++out;
      continue;
    }
    ++fmt;
    char pad = ' ';
    int width = 0;
    if (*fmt == '0') pad = '0', ++fmt;
    while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
    switch (*fmt) {
      case 'd':
      case 'i': {
        int v = va_arg(ap, int);
        if (v < 0) {
          tty_putc('-');
          ++out;
          out += put_unsigned(0u - (unsigned int)v, 10, 0, width > 0 ? width - 1 : 0, pad);
        } else {
          out += put_unsigned((unsigned int)v, 10, 0, width, pad);
        }
        break;
      }
      case 'u':
        out += put_unsigned(va_arg(ap, unsigned int), 10, 0, width, pad);
        break;
      case 'x':
      case 'X':
        out += put_unsigned(va_arg(ap, unsigned int), 16, *fmt == 'X', width, pad);
        break;
      case 'c':
        tty_putc(va_arg(ap, int));
        ++out;
        break;
      case 's': {
        const char *s = va_arg(ap, const char *);
        if (!s) s = "<NULL>";
        while (*s) tty_putc(*s++), ++out;
        break;
      }
      case '%':
        tty_putc('%');
        ++out;
        break;
      case 0:
        --fmt;
        break;
      default:
        tty_putc('%');
        tty_putc(*fmt);
        out += 2;
    }
  }
  va_end(ap);
  return out;
}

/* ---- events ----------------------------------------------------------------- */

#define EV_BLOCK(i) (W32(0x120) + 28u * (i))
#define EV_COUNT (W32(0x124) / 28u)

int k_deliver_event(unsigned int cls, unsigned int spec) {
  for (unsigned int i = 0; i < EV_COUNT; ++i) {
    const unsigned int b = EV_BLOCK(i);
    if (W32(b + 4) != 0x2000 || W32(b) != cls || W32(b + 8) != spec) continue;
    if (W32(b + 12) == 0x1000) {
      void (*handler)(void) = (void (*)(void))W32(b + 16);
      if (handler) handler();
    } else if (W32(b + 12) == 0x2000) {
      W32(b + 4) = 0x4000;
    }
  }
  return 0;
}

/* UnDeliverEvent(class, spec): an arrival not yet taken is taken back. */
int k_undeliver_event(unsigned int cls, unsigned int spec) {
  for (unsigned int i = 0; i < EV_COUNT; ++i) {
    const unsigned int b = EV_BLOCK(i);
    if (W32(b + 4) == 0x4000 && W32(b + 12) == 0x2000 && W32(b) == cls && W32(b + 8) == spec) W32(b + 4) = 0x2000;
  }
  return 0;
}

unsigned int k_open_event(unsigned int cls, unsigned int spec, unsigned int mode, unsigned int handler) {
  for (unsigned int i = 0; i < EV_COUNT; ++i) {
    const unsigned int b = EV_BLOCK(i);
    if (W32(b + 4) != 0) continue;
    W32(b) = cls;
    W32(b + 8) = spec;
    W32(b + 12) = mode;
    W32(b + 16) = handler;
    W32(b + 4) = 0x1000;
    return 0xf1000000u | i;
  }
  return 0xffffffffu;
}

/* The calls on one block refuse a handle past the table: it comes from the
 * program and must not reach the memory after the table. */
static int ev_index(unsigned int handle, unsigned int *block) {
  const unsigned int i = handle & 0xffffu;
  if (i >= EV_COUNT) return 0;
  *block = EV_BLOCK(i);
  return 1;
}

int k_close_event(unsigned int h) {
  unsigned int b;
  if (!ev_index(h, &b)) return 0;
  W32(b + 4) = 0;
  return 1;
}

int k_test_event(unsigned int h) {
  unsigned int b;
  if (!ev_index(h, &b) || W32(b + 4) != 0x4000) return 0;
  W32(b + 4) = 0x2000;
  return 1;
}

int k_wait_event(unsigned int h) {
  unsigned int b;
  if (!ev_index(h, &b)) return 0;
  /* Waiting on a block that is not enabled would never end. */
  while (W32(b + 4) == 0x2000) {
  }
  if (W32(b + 4) != 0x4000) return 0;
  W32(b + 4) = 0x2000;
  return 1;
}

static int ev_state(unsigned int h, unsigned int status) {
  unsigned int b;
  if (!ev_index(h, &b)) return 0;
  if (W32(b + 4) != 0) W32(b + 4) = status;
  return 1;
}

int k_enable_event(unsigned int h) {
  return ev_state(h, 0x2000);
}

int k_disable_event(unsigned int h) {
  return ev_state(h, 0x1000);
}

unsigned int k_get_c0_table(void) {
  return BIOS_C0_TABLE;
}

unsigned int k_get_b0_table(void) {
  return BIOS_B0_TABLE;
}

/* ---- threads ---------------------------------------------------------------- */

#define TCB_ADDR(i) (W32(0x110) + 192u * (i))
#define TCB_COUNT (W32(0x114) / 192u)

unsigned int k_open_thread(unsigned int pc, unsigned int sp, unsigned int gp) {
  for (unsigned int i = 0; i < TCB_COUNT; ++i) {
    const unsigned int t = TCB_ADDR(i);
    if (W32(t) != 0x1000) continue;
    for (unsigned int off = 4; off < 192; off += 4) W32(t + off) = 0;
    W32(t) = 0x4000;
    W32(t + 12 + 4 * 27) = gp;
    W32(t + 12 + 4 * 28) = sp;
    W32(t + 12 + 4 * 29) = sp;
    W32(t + 136) = pc;
    W32(t + 148) = 0x404; /* IM2 and IEp: the thread starts with interrupts on */
    return 0xff000000u | i;
  }
  return 0xffffffffu;
}

int k_close_thread(unsigned int h) {
  const unsigned int i = h & 0xffffu;
  if (i >= TCB_COUNT) return 0;
  W32(TCB_ADDR(i)) = 0x1000;
  return 1;
}

void k_syscall_change(unsigned int tcb);

/* Inside the exception handler the switch is only noted in the PCB: the
 * handler's exit resumes that thread. Outside it the runtime switches on
 * SYSCALL 3, and this thread goes on here when it is switched back to. */
int k_change_thread(unsigned int h) {
  const unsigned int i = h & 0xffffu;
  if (i >= TCB_COUNT || W32(TCB_ADDR(i)) != 0x4000) return 0;
  if (W32(BIOS_IN_EXCEPTION)) {
    W32(W32(0x108)) = TCB_ADDR(i);
    return 1;
  }
  k_syscall_change(TCB_ADDR(i));
  return 1;
}

/* ---- exception exits and interrupt chains ------------------------------------- */

void k_set_default_exit(void) {
  W32(BIOS_CUSTOM_EXIT) = 0;
}

void k_set_custom_exit(unsigned int buf) {
  W32(BIOS_CUSTOM_EXIT) = buf;
}

/* An entry: word 0 next, word 1 the second handler, word 2 the first
 * handler, word 3 free. The exception handler calls the first handler and,
 * when it answers non-zero, the second one with that answer. */
int k_enq_int_rp(unsigned int prio, unsigned int entry) {
  if (prio > 3) return 0;
  W32(entry) = W32(BIOS_INT_CHAINS + 4 * prio);
  W32(BIOS_INT_CHAINS + 4 * prio) = entry;
  return 1;
}

int k_deq_int_rp(unsigned int prio, unsigned int entry) {
  if (prio > 3) return 0;
  unsigned int link = BIOS_INT_CHAINS + 4 * prio;
  while (W32(link) != 0) {
    if (W32(link) == entry) {
      W32(link) = W32(entry);
      return 1;
    }
    link = W32(link);
  }
  return 0;
}
