/* Kernel services in low RAM: text output to the ring, the event calls and
 * the exception handler body. */
#include <stdarg.h>

#include "bios_layout.h"
#include "bios.h"

/* ---- text output ---------------------------------------------------------- */

/* A byte goes to the ring and to the serial port's transmit register, where
 * the runtime shows it on its terminal. */
static void tty_putc(int c) {
  const unsigned int index = W32(BIOS_TTY_RING + 4);
  W8(BIOS_TTY_RING + 8 + (index % BIOS_TTY_BYTES)) = (unsigned char)c;
  W32(BIOS_TTY_RING + 4) = index + 1;
  W8(BIOS_TTY_PORT) = (unsigned char)c;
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

/* Divides the 64-bit value hi:lo by base in place and answers the remainder:
 * long division a bit at a time, so that no library routine is needed. */
static unsigned int divide(unsigned int *hi, unsigned int *lo, unsigned int base) {
  unsigned int r = 0;
  unsigned int *words[2] = {hi, lo};
  for (int w = 0; w < 2; ++w) {
    const unsigned int v = *words[w];
    unsigned int q = 0;
    for (int bit = 31; bit >= 0; --bit) {
      r = r << 1 | ((v >> bit) & 1u);
      if (r >= base) {
        r -= base;
        q |= 1u << bit;
      }
    }
    *words[w] = q;
  }
  return r;
}

#define PF_LEFT 1u
#define PF_PLUS 2u
#define PF_SPACE 4u
#define PF_ALT 8u
#define PF_ZERO 16u

static void put_repeat(int c, int count, int *out) {
  for (; count > 0; --count, ++*out) tty_putc(c);
}

/* One integer conversion as C's printf makes it: sign or prefix, the digits
 * (at least `prec` of them; none for a zero with precision 0), padded to
 * `width` with spaces on either side or with zeros after the prefix. */
static void put_integer(unsigned int hi, unsigned int lo, int negative, unsigned int base, int upper, unsigned int flags,
                        int width, int prec, int is_signed, int *out) {
  const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  const int nonzero = (hi | lo) != 0;
  char buf[24];
  int n = 0;
  if (prec != 0 || nonzero) {
    do {
      buf[n++] = digits[divide(&hi, &lo, base)];
    } while (hi | lo);
  }
  char prefix[2];
  int np = 0;
  if (is_signed) {
    if (negative)
      prefix[np++] = '-';
    else if (flags & PF_PLUS)
      prefix[np++] = '+';
    else if (flags & PF_SPACE)
      prefix[np++] = ' ';
  } else if ((flags & PF_ALT) && base == 16 && nonzero) {
    prefix[np++] = '0';
    prefix[np++] = upper ? 'X' : 'x';
  }
  int zeros = prec > n ? prec - n : 0;
  if ((flags & PF_ALT) && base == 8 && zeros == 0 && (n == 0 || buf[n - 1] != '0')) zeros = 1;
  int len = np + zeros + n;
  if ((flags & (PF_ZERO | PF_LEFT)) == PF_ZERO && prec < 0 && width > len) {
    zeros += width - len;
    len = width;
  }
  if (!(flags & PF_LEFT)) put_repeat(' ', width - len, out);
  for (int i = 0; i < np; ++i, ++*out) tty_putc(prefix[i]);
  put_repeat('0', zeros, out);
  while (n) tty_putc(buf[--n]), ++*out;
  if (flags & PF_LEFT) put_repeat(' ', width - len, out);
}

/* The flag characters at `fmt`, added to `flags`; '0' only when `zero` is set.
 * Returns the first character that is not one. */
static const char *take_flags(const char *fmt, unsigned int *flags, int zero) {
  for (;; ++fmt) {
    if (*fmt == '-')
      *flags |= PF_LEFT;
    else if (*fmt == '+')
      *flags |= PF_PLUS;
    else if (*fmt == ' ')
      *flags |= PF_SPACE;
    else if (*fmt == '#')
      *flags |= PF_ALT;
    else if (zero && *fmt == '0')
      *flags |= PF_ZERO;
    else
      return fmt;
  }
}

/* printf: the flags '-', '+', ' ', '#' and '0' (all but '0' also after the
 * width), a width and a precision (both may be '*'), the length modifiers hh,
 * h, l and ll, and the conversions d, i, u, o, x, X, c, s and %. Anything else
 * is printed as it stands. */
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
    const char *spec = fmt++;
    unsigned int flags = 0;
    fmt = take_flags(fmt, &flags, 1);
    int width = 0;
    if (*fmt == '*') {
      width = va_arg(ap, int);
      if (width < 0) flags |= PF_LEFT, width = -width;
      ++fmt;
    } else {
      while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
    }
    /* Flags after the width count as well, as the console's printf takes
     * them ("%2-d" left-justifies); a '0' there would be part of the width. */
    fmt = take_flags(fmt, &flags, 0);
    int prec = -1;
    if (*fmt == '.') {
      ++fmt;
      if (*fmt == '*') {
        prec = va_arg(ap, int);
        if (prec < 0) prec = -1;
        ++fmt;
      } else {
        prec = 0;
        while (*fmt >= '0' && *fmt <= '9') prec = prec * 10 + (*fmt++ - '0');
      }
    }
    int size = 0; /* -2 hh, -1 h, 0 int, 1 l, 2 ll */
    if (*fmt == 'h') {
      size = -1, ++fmt;
      if (*fmt == 'h') size = -2, ++fmt;
    } else if (*fmt == 'l') {
      size = 1, ++fmt;
      if (*fmt == 'l') size = 2, ++fmt;
    }
    const char conv = *fmt;
    if (conv == 'd' || conv == 'i' || conv == 'u' || conv == 'o' || conv == 'x' || conv == 'X') {
      const int is_signed = conv == 'd' || conv == 'i';
      unsigned int hi = 0, lo;
      if (size == 2) {
        const unsigned long long v = va_arg(ap, unsigned long long);
        lo = (unsigned int)v;
        hi = (unsigned int)(v >> 32);
      } else {
        lo = va_arg(ap, unsigned int);
        if (size == -1) lo = is_signed ? (unsigned int)(int)(short)lo : (unsigned short)lo;
        if (size == -2) lo = is_signed ? (unsigned int)(int)(signed char)lo : (unsigned char)lo;
        if (is_signed && (int)lo < 0) hi = 0xffffffffu;
      }
      const int negative = is_signed && (hi >> 31);
      if (negative) {
        lo = 0u - lo;
        hi = ~hi + (lo == 0);
      }
      const unsigned int base = conv == 'o' ? 8 : conv == 'x' || conv == 'X' ? 16 : 10;
      put_integer(hi, lo, negative, base, conv == 'X', flags, width, prec, is_signed, &out);
    } else if (conv == 'c') {
      if (!(flags & PF_LEFT)) put_repeat(' ', width - 1, &out);
      tty_putc(va_arg(ap, int));
      ++out;
      if (flags & PF_LEFT) put_repeat(' ', width - 1, &out);
    } else if (conv == 's') {
      const char *s = va_arg(ap, const char *);
      if (!s) s = "<NULL>";
      int len = 0;
      while (s[len] && (prec < 0 || len < prec)) ++len;
      if (!(flags & PF_LEFT)) put_repeat(' ', width - len, &out);
      for (int i = 0; i < len; ++i, ++out) tty_putc(s[i]);
      if (flags & PF_LEFT) put_repeat(' ', width - len, &out);
    } else if (conv == '%') {
      tty_putc('%');
      ++out;
    } else {
      /* Not a conversion: the text from the '%' on as it stands. */
      for (; spec < fmt; ++spec, ++out) tty_putc(*spec);
      if (!conv) break;
      tty_putc(conv);
      ++out;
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
