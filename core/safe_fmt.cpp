// Async-signal-safe formatting and file publishing (see safe_fmt.h). This
// object is part of the crash path: it may call only open, write, close,
// unlink and rename.
#include "core/safe_fmt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // rename only

// A null pointer counts as an empty string and gives 0.
size_t safe_strlen(const char* s) {
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

namespace {

// Bounded output cursor. n goes on counting after the buffer is full, so that at the end it holds
// the length the whole text needs and a caller can detect truncation.
struct Sink {
  char* out;
  size_t cap;
  size_t n;
  void put(char c) {
    // The last byte is kept free for the terminator. Writing the test as n + 1 < cap rather than n
    // < cap - 1 also makes a capacity of 0 store nothing, since nothing is subtracted from it.
    if (n + 1 < cap) out[n] = c;
    ++n;
  }
};

// Zero padding exists only on the left of the text; padding on the right is written as spaces. A
// width smaller than the text never cuts it. Both loops use up the same fill counter, so only one
// of them may run in a call.
void put_padded(Sink& s, const char* text, size_t len, int width, bool left, char pad) {
  size_t fill = width > 0 && static_cast<size_t>(width) > len ? static_cast<size_t>(width) - len : 0;
  if (!left)
    while (fill--) s.put(pad);
  for (size_t i = 0; i < len; ++i) s.put(text[i]);
  if (left)
    while (fill--) s.put(' ');
}

// Digits come out lowest first and are then reversed in place: 305 in base 10 is collected as
// "503" and turned into "305". The do-while makes 0 give one digit. tmp gets no terminator and
// must hold 20 characters, the longest 64-bit value in base 10.
size_t digits_of(uint64_t v, unsigned base, bool upper, char* tmp) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  size_t n = 0;
  do {
    tmp[n++] = set[v % base];
    v /= base;
  } while (v);
  for (size_t i = 0; i < n / 2; ++i) {
    const char c = tmp[i];
    tmp[i] = tmp[n - 1 - i];
    tmp[n - 1 - i] = c;
  }
  return n;
}

}  // namespace

size_t safe_vformat(char* out, size_t cap, const char* fmt, va_list ap) {
  Sink s{out, cap, 0};
  for (const char* p = fmt; *p; ++p) {
    if (*p != '%') {
      s.put(*p);
      continue;
    }
    ++p;
    bool left = false, zero = false;
    for (;; ++p) {
      if (*p == '-')
        left = true;
      else if (*p == '0')
        zero = true;
      else
        break;
    }
    int width = 0;
    while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
    int precision = -1;
    if (*p == '.') {
      ++p;
      precision = 0;
      while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
    }
    int longs = 0;
    bool size_t_arg = false;
    while (*p == 'l') ++longs, ++p;
    if (*p == 'z') size_t_arg = true, ++p;
    char tmp[32];
    // As in printf, the '-' flag overrides '0'.
    const char pad = zero && !left ? '0' : ' ';
    switch (*p) {
      case 'd':
      case 'i': {
        int64_t v = size_t_arg   ? static_cast<int64_t>(va_arg(ap, ptrdiff_t))
                    : longs >= 2 ? va_arg(ap, long long)
                    : longs == 1 ? va_arg(ap, long)
                                 : va_arg(ap, int);
        const bool neg = v < 0;
        // Negating in unsigned arithmetic keeps the most negative value defined: INT64_MIN gives
        // the magnitude 9223372036854775808, which an int64_t cannot hold.
        const uint64_t mag = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        char num[32];
        size_t n = 0;
        if (neg) num[n++] = '-';
        n += digits_of(mag, 10, false, num + n);
        // The sign has to come before the zeros. For "%05d" and -42 the '-' is written first, then
        // "42" is padded to the remaining width of 4, giving "-0042".
        if (neg && pad == '0') {
          s.put('-');
          put_padded(s, num + 1, n - 1, width - 1, left, pad);
        } else {
          put_padded(s, num, n, width, left, pad);
        }
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        uint64_t v = size_t_arg   ? va_arg(ap, size_t)
                     : longs >= 2 ? va_arg(ap, unsigned long long)
                     : longs == 1 ? va_arg(ap, unsigned long)
                                  : va_arg(ap, unsigned);
        const size_t n = digits_of(v, *p == 'u' ? 10 : 16, *p == 'X', tmp);
        put_padded(s, tmp, n, width, left, pad);
        break;
      }
      case 'p': {
        const uint64_t v = reinterpret_cast<uintptr_t>(va_arg(ap, void*));
        const size_t n = digits_of(v, 16, true, tmp);
        // Without a width a pointer is printed as 16 upper-case hex digits with leading zeros and
        // no 0x prefix.
        put_padded(s, tmp, n, width > 0 ? width : 16, left, '0');
        break;
      }
      case 's': {
        const char* t = va_arg(ap, const char*);
        if (!t) t = "(null)";
        size_t n = 0;
        while (t[n] && (precision < 0 || n < static_cast<size_t>(precision))) ++n;
        put_padded(s, t, n, width, left, ' ');
        break;
      }
      case 'c': {
        const char c = static_cast<char>(va_arg(ap, int));
        put_padded(s, &c, 1, width, left, ' ');
        break;
      }
      case '%':
        s.put('%');
        break;
      case '\0':
        // The format ended right after a '%'. Stepping back lets the loop's own ++p land on the
        // terminator instead of running past it.
        --p;
        break;
      default:
        s.put('%');
        s.put(*p);
        break;
    }
  }
  // With cap 8 and a 10-character text, seven characters are stored, the terminator goes to out[7]
  // and the function returns 10.
  if (cap) out[s.n < cap ? s.n : cap - 1] = '\0';
  return s.n;
}

size_t safe_format(char* out, size_t cap, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const size_t n = safe_vformat(out, cap, fmt, ap);
  va_end(ap);
  return n;
}

bool safe_append(char* buf, size_t cap, size_t* pos, const char* fmt, ...) {
  if (!buf || !pos || *pos + 1 >= cap) return false;
  va_list ap;
  va_start(ap, fmt);
  const size_t room = cap - *pos;
  const size_t n = safe_vformat(buf + *pos, room, fmt, ap);
  va_end(ap);
  // The truncated piece has already been written into the buffer, so the terminator is put back at
  // the old end to hide it.
  if (n >= room) {
    buf[*pos] = '\0';
    return false;
  }
  *pos += n;
  return true;
}

size_t safe_json_escape(char* out, size_t max, const char* text, unsigned low, bool drop_low, char subst) {
  size_t n = 0;
  if (text)
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
      const unsigned char c = *p;
      if (c == '\\' || c == '"') {
        // An escape pair is written whole or not at all, since a lone backslash at the end would
        // escape the closing quote. With max 3, the text ab" yields just ab.
        if (n + 2 > max) break;
        out[n++] = '\\';
        out[n++] = static_cast<char>(c);
      } else if (c < low) {
        if (drop_low) continue;
        if (n + 1 > max) break;
        out[n++] = subst;
      } else {
        if (n + 1 > max) break;
        out[n++] = static_cast<char>(c);
      }
    }
  // This index can equal max, so out needs max + 1 bytes.
  out[n] = '\0';
  return n;
}

void safe_utc_text(int64_t epoch, char out[32]) {
  // Days to civil date (proleptic Gregorian), after H. Hinnant's algorithm.
  int64_t days = epoch / 86400;
  int64_t rem = epoch % 86400;
  // Division rounds towards zero, so times before 1970 are moved to the day below: epoch -1
  // becomes day -1 with 86399 seconds, which prints as 1969-12-31T23:59:59Z.
  if (rem < 0) rem += 86400, --days;
  // Days are now counted from 1 March of year 0, which puts the leap day at the end of the counted
  // year. Epoch 0 gives era 4, doe 135080, yoe 369 and doy 306, hence mp 10, day 1, month 1.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the March before; in the example
  // above 1969 becomes 1970.
  if (m <= 2) ++y;
  if (y < 0 || y > 9999) {
    out[0] = '\0';
    return;
  }
  safe_format(out, 32, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
              static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
              static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
}

bool safe_publish(const char* path, const char* data, size_t len) {
  char tmp[512];
  // A path too long for the buffer is refused before any file is touched, because a shortened name
  // would denote another file.
  if (safe_format(tmp, sizeof tmp, "%s.tmp", path) >= sizeof tmp) return false;
  // A stale temporary (or a link planted under its name) is removed, never
  // followed: the new one is created exclusively.
  unlink(tmp);
  const int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  size_t done = 0;
  while (done < len) {
    const ssize_t w = write(fd, data + done, len - done);
    if (w < 0) {
      // A write interrupted by a signal before it stored anything is simply repeated; a short
      // write continues from done.
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(w);
  }
  // close can report a delayed write error, so its result is checked before rename replaces the
  // old file.
  if (close(fd) != 0) ok = false;
  if (!ok || rename(tmp, path) != 0) {
    unlink(tmp);
    return false;
  }
  return true;
}
