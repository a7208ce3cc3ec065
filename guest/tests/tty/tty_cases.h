/* What the text-output test programs and their host tests share: the printf
 * cases (each a format and its arguments, which the host formats with its own
 * printf to compare), the markers around them, and the report block. */
#ifndef GUEST_TTY_CASES_H
#define GUEST_TTY_CASES_H

#define TTY_RESULTS 0x801F0000u
#define TTY_DONE_MAGIC 0x7E7E0D0Eu
#define TTY_BEGIN "PRINTF-BEGIN"
#define TTY_END "PRINTF-END"

/* X(format, arguments...) for every case: flags, widths, precision and
 * length modifiers, alone and together. */
#define TTY_PRINTF_CASES(X)                              \
  X("[%-6d]", 42)                                        \
  X("[%+d|%+d]", 42, -42)                                \
  X("[% d|% d]", 42, -42)                                \
  X("[%+ d]", 7)                                         \
  X("[%05d|%-05d]", -42, 7)                              \
  X("[%#x|%#X|%#o|%#x|%#o]", 255, 255, 8, 0, 0)          \
  X("[%o|%x|%X]", 8, 0xbeef, 0xbeef)                     \
  X("[%8s|%-8s]", "abc", "abc")                          \
  X("[%.2s|%8.3s|%-8.3s]", "abcdef", "abcdef", "abcdef") \
  X("[%.5d|%8.3d|%-8.3d|%08.3d]", 42, -7, -7, 42)        \
  X("[%.0d|%.0x|%+.0d|%5.0d]", 0, 0, 0, 0)               \
  X("[%#.3o|%#8x|%#-8x|%#08x]", 8, 42, 42, 42)           \
  X("[%*d|%-*d|%*d]", 6, 42, 6, 42, -6, 42)              \
  X("[%.*s|%.*d]", 3, "abcdef", 4, 9)                    \
  X("[%hd|%hu|%hx]", 70000, 70000, 0x12345)              \
  X("[%hhd|%hhu|%hhx]", 200, 300, 0x1ff)                 \
  X("[%ld|%lu|%lx]", -123456789L, 4000000000UL, 0xdeadbeefUL) \
  X("[%lld|%llu]", -1234567890123LL, 18446744073709551615ULL) \
  X("[%llx|%#llX|%20lld]", 0x123456789abcdefULL, 0xfedcba9876543210ULL, 99LL) \
  X("[%5c|%-3c|%c]", 'x', 'y', 'z')                     \
  X("[%i|%u|%x|%d]", -1, 3000000000u, 0xdeadbeefu, -2147483647 - 1) \
  X("[%s|%5s|%%|%-4s]", "", "", "ab")

#define TTY_CASE_COUNT 22

/* Flags written after the width, as older programs write them: the console's
 * printf takes them there too. X(format, the same with its flags first,
 * arguments...): the host's printf formats the second. */
#define TTY_LATE_FLAG_CASES(X)                                                \
  X("[%2-d]", "[%-2d]", 5)                                                    \
  X("[%6-s|%4-c]", "[%-6s|%-4c]", "ab", 'q')                                  \
  X("[%8-.3d|%5+d|%5 d]", "[%-8.3d|%+5d|% 5d]", 42, 42, 42)                  \
  X("[%6#x|%6-#x|%*-d]", "[%#6x|%-#6x|%-*d]", 255, 255, 5, 7)                \
  X("[%05-d|%-5-d|%3-ld]", "[%0-5d|%-5d|%-3ld]", 42, 42, 9L)

#define TTY_LATE_CASE_COUNT 5

enum {
  TTY_R_DONE,     /* TTY_DONE_MAGIC when the program finished */
  TTY_R_GETCHAR,  /* what getchar (A0 0x3B) answered */
  TTY_R_DELDRV,   /* what DelDrv (B0 0x48) answered */
  TTY_R_PRINTF,   /* then what printf answered for each case */
  TTY_R_COUNT = TTY_R_PRINTF + TTY_CASE_COUNT
};
/* The device-call program keeps its answers from here on, in call order. */
#define TTY_R_DEV_ANSWERS TTY_R_PRINTF

#endif
