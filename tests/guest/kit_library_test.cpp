// The guest kit's freestanding library, compiled for the host under other
// names, against the host C library and the host's own 64-bit arithmetic.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

// The renames make the two C files below define qr_ functions inside namespace kit, apart from the
// host's functions of the same names. They must come after the standard headers, whose own
// declarations they would otherwise rename, and the string ones are undefined again so that
// std::memcpy and the rest keep their names in the tests.
#define memcpy qr_memcpy
#define memmove qr_memmove
#define memset qr_memset
#define memcmp qr_memcmp
#define strlen qr_strlen
#define strcmp qr_strcmp
#define strncmp qr_strncmp
#define strcpy qr_strcpy
#define strchr qr_strchr
#define __ashldi3 qr_ashldi3
#define __ashrdi3 qr_ashrdi3
#define __lshrdi3 qr_lshrdi3
#define __cmpdi2 qr_cmpdi2
#define __ucmpdi2 qr_ucmpdi2
#define __clzsi2 qr_clzsi2
#define __ctzsi2 qr_ctzsi2
#define __popcountsi2 qr_popcountsi2
#define __bswapsi2 qr_bswapsi2
namespace kit {
#include "guest/kit/gcc_helpers.c"
#include "guest/kit/qrlib.c"
}  // namespace kit
#undef memcpy
#undef memmove
#undef memset
#undef memcmp
#undef strlen
#undef strcmp
#undef strncmp
#undef strcpy
#undef strchr

namespace {

// Since 37 is odd, any 256 bytes in a row are all different (11, 48, 85, ...), so a byte taken
// from a wrong offset shows up.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 37 + 11);
  return v;
}

// C fixes only the sign of a comparison's result, so both sides are reduced to -1, 0 or 1 before
// they are compared.
int sign(int v) {
  return (v > 0) - (v < 0);
}

TEST(GuestKitLibrary, MemoryHelpersMatchTheCLibraryAtEveryAlignment) {
  for (size_t dst_off = 0; dst_off < 4; ++dst_off) {
    for (size_t src_off = 0; src_off < 4; ++src_off) {
      // The sizes cover nothing, less than a word, exactly one word, one byte more, and longer
      // runs with and without a tail.
      for (size_t n : {0u, 1u, 3u, 4u, 5u, 31u, 64u}) {
        SCOPED_TRACE(testing::Message() << "dst+" << dst_off << " src+" << src_off << " n " << n);
        auto expect = pattern(256), got = pattern(256);
        // The source ends at offset 67 at most, well below 128, so the ranges never overlap, as
        // memcpy requires. Comparing whole buffers also catches writes outside the n bytes.
        std::memcpy(expect.data() + 128 + dst_off, expect.data() + src_off, n);
        kit::qr_memcpy(got.data() + 128 + dst_off, got.data() + src_off, n);
        EXPECT_EQ(got, expect);

        // Overlapping moves in both directions.
        expect = pattern(256), got = pattern(256);
        // The destination lies 5 to 11 bytes above the source, so at 31 and 64 bytes a plain
        // ascending copy would overwrite source bytes before reading them. The second move
        // reverses the direction.
        std::memmove(expect.data() + 8 + dst_off, expect.data() + src_off, n);
        kit::qr_memmove(got.data() + 8 + dst_off, got.data() + src_off, n);
        EXPECT_EQ(got, expect);
        expect = pattern(256), got = pattern(256);
        std::memmove(expect.data() + dst_off, expect.data() + 8 + src_off, n);
        kit::qr_memmove(got.data() + dst_off, got.data() + 8 + src_off, n);
        EXPECT_EQ(got, expect);

        expect = pattern(256), got = pattern(256);
        // Only the low byte, 0xA5, may be stored. A fill that built words from the unmasked value
        // would differ.
        std::memset(expect.data() + dst_off, 0x1A5, n);
        kit::qr_memset(got.data() + dst_off, 0x1A5, n);
        EXPECT_EQ(got, expect);
      }
    }
  }
}

TEST(GuestKitLibrary, ComparisonsAndStrings) {
  const uint8_t a[] = {1, 2, 3, 0x80};
  const uint8_t b[] = {1, 2, 3, 0x7F};
  EXPECT_EQ(kit::qr_memcmp(a, b, 3), 0);
  EXPECT_GT(kit::qr_memcmp(a, b, 4), 0);  // bytes compare unsigned
  EXPECT_LT(kit::qr_memcmp(b, a, 4), 0);

  // The "\x80" entry must sort after the letters even where char is signed. With a limit of 2,
  // "abc" and "abd" compare equal.
  const char* words[] = {"", "a", "ab", "abc", "abd", "b", "\x80"};
  for (const char* x : words) {
    EXPECT_EQ(kit::qr_strlen(x), std::strlen(x));
    for (const char* y : words) {
      EXPECT_EQ(sign(kit::qr_strcmp(x, y)), sign(std::strcmp(x, y))) << x << " " << y;
      EXPECT_EQ(sign(kit::qr_strncmp(x, y, 2)), sign(std::strncmp(x, y, 2))) << x << " " << y;
    }
  }
  // Filled with x, so the terminator at index 3 can only come from the copy.
  char buffer[8] = "xxxxxxx";
  EXPECT_EQ(kit::qr_strcpy(buffer, "abc"), buffer);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(kit::qr_strchr(buffer, 'b'), buffer + 1);
  // Searching for 0 finds the terminator itself, not a null pointer.
  EXPECT_EQ(kit::qr_strchr(buffer, 0), buffer + 3);
  EXPECT_EQ(kit::qr_strchr(buffer, 'z'), nullptr);
}

TEST(GuestKitLibrary, ArithmeticHelpersMatchTheHost) {
  const int64_t values[] = {0, 1, -1, 0x123456789ABCDEF0, INT64_MIN, INT64_MAX, -0x1234567};
  for (int64_t v : values) {
    // Covers 0 and the counts from 32 up, where bits cross from one 32-bit half to the other.
    for (int s = 0; s < 64; ++s) {
      SCOPED_TRACE(testing::Message() << v << " by " << s);
      EXPECT_EQ(kit::qr_ashldi3(v, s), static_cast<int64_t>(static_cast<uint64_t>(v) << s));
      EXPECT_EQ(kit::qr_ashrdi3(v, s), v >> s);
      EXPECT_EQ(kit::qr_lshrdi3(v, s), static_cast<int64_t>(static_cast<uint64_t>(v) >> s));
    }
    for (int64_t w : values) {
      // These helpers return 0, 1 or 2 for less, equal or greater. For -1 against 1 the signed one
      // gives 0 and the unsigned one 2.
      EXPECT_EQ(kit::qr_cmpdi2(v, w), v < w ? 0 : v == w ? 1 : 2);
      const auto uv = static_cast<uint64_t>(v), uw = static_cast<uint64_t>(w);
      EXPECT_EQ(kit::qr_ucmpdi2(uv, uw), uv < uw ? 0 : uv == uw ? 1 : 2);
    }
  }
  const uint32_t words[] = {0, 1, 0x80000000u, 0xFFFFFFFFu, 0x00F00100u, 0x12345678u};
  for (uint32_t x : words) {
    SCOPED_TRACE(x);
    // The builtins are undefined for 0, so the expected 32 is given separately.
    EXPECT_EQ(kit::qr_clzsi2(x), x ? __builtin_clz(x) : 32);
    EXPECT_EQ(kit::qr_ctzsi2(x), x ? __builtin_ctz(x) : 32);
    EXPECT_EQ(kit::qr_popcountsi2(x), __builtin_popcount(x));
    EXPECT_EQ(kit::qr_bswapsi2(x), __builtin_bswap32(x));
  }
}

}  // namespace
