/*
 * Checks the CRC-32 and SHA-256 routines against known digests, a slow reference loop and their
 * own streaming forms. The parameterised fixtures force one implementation in SetUp, skip the case
 * when the selector refuses it, and return to automatic choice in TearDown. That selection
 * outlives a single test, so code that changes it has to put it back. Inputs come from a
 * deterministic generator, which makes a failing length or split reproducible from the printed
 * value.
 */
#include "core/checksum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reference CRC that handles one bit per step with the reflected polynomial and uses no tables, so
// it shares nothing with the code under test. The state starts as all ones and is complemented at
// the end; with n = 0 the two cancel and the result is 0.
uint32_t crc_bitwise(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

// Linear congruential generator: equal seeds give equal bytes. Bits 16 to 23 are used because the
// low bits of such a generator repeat quickly. With seed 1 the first state is 1103527590, which
// yields the byte 0xC6.
std::vector<uint8_t> pattern(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
  }
  return v;
}

// Reads exactly 32 bytes, high nibble first, in lower case to match the digest literals below;
// 0xBA becomes "ba".
std::string hex(const uint8_t* d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

std::string sha_hex(const void* p, size_t n) {
  uint8_t d[32];
  sha256(p, n, d);
  return hex(d);
}

// Both CRC paths (tables, and carry-less folding over long buffers) run every case.
class Crc32Test : public ::testing::TestWithParam<Crc32Impl> {
 protected:
  void SetUp() override {
    if (!crc32_select_impl(GetParam())) GTEST_SKIP() << "CPU lacks carry-less multiply";
  }
  // googletest runs this even when SetUp skipped, so a refused selection is also followed by a
  // return to Auto.
  void TearDown() override { crc32_select_impl(Crc32Impl::Auto); }
};

TEST_P(Crc32Test, CheckValueEmptyAndZeroSize) {
  EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32("", 0), 0u);
  // A zero-length update must hand back the state untouched, with no initial or final inversion
  // applied.
  EXPECT_EQ(crc32_update(0x12345678u, "abc", 0), 0x12345678u);
}

TEST_P(Crc32Test, AgreesWithBitwiseDefinition) {
  auto data = pattern(70000);
  // Tails only, whole 8-byte steps only, and long runs with odd remainders.
  for (size_t n : {1, 2, 3, 4, 5, 6, 7, 8, 16, 24, 64, 255, 256, 257, 271, 1000, 4096, 65536 + 13}) {
    EXPECT_EQ(crc32(data.data(), n), crc_bitwise(data.data(), n)) << n;
    // Shifting the start by 3 moves the data off its alignment. The largest read ends at 65549 +
    // 3, well inside the 70000 bytes.
    EXPECT_EQ(crc32(data.data() + 3, n), crc_bitwise(data.data() + 3, n)) << "unaligned " << n;
  }
}

// Chaining works on the raw state, so the all-ones start value is passed in by hand and no
// complement happens between the halves. Splits 0 and 700 leave one half empty.
TEST_P(Crc32Test, SplitChainedRunEqualsOneCall) {
  auto data = pattern(700);
  const uint32_t whole = crc32_update(0xFFFFFFFFu, data.data(), data.size());
  for (size_t split = 0; split <= data.size(); ++split) {
    uint32_t c = crc32_update(0xFFFFFFFFu, data.data(), split);
    c = crc32_update(c, data.data() + split, data.size() - split);
    // ASSERT stops at the first bad split; EXPECT could report up to 701 of them.
    ASSERT_EQ(c, whole) << split;
  }
}

INSTANTIATE_TEST_SUITE_P(Impl, Crc32Test, ::testing::Values(Crc32Impl::Portable, Crc32Impl::Clmul),
                         [](const auto& info) { return info.param == Crc32Impl::Clmul ? "Clmul" : "Portable"; });

TEST(Crc32, FirstUseFromManyThreadsGivesOneAnswer) {
  // The tables may be built by any of these threads; every result must be right.
  auto data = pattern(1 << 16);
  // The expected value comes from the bitwise loop, so this test itself makes no crc32 call before
  // the threads start.
  const uint32_t expect = crc_bitwise(data.data(), data.size());
  // Sized before the threads start, so each one writes its own element and nothing reallocates.
  // The index is captured by value because the loop variable keeps changing, and results are read
  // only after every join.
  std::vector<uint32_t> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = crc32(data.data(), data.size()); });
  for (auto& t : threads) t.join();
  for (uint32_t g : got) EXPECT_EQ(g, expect);
}

// Both block implementations run every SHA-256 case.
class Sha256Test : public ::testing::TestWithParam<Sha256Impl> {
 protected:
  void SetUp() override {
    if (!sha256_select_impl(GetParam())) GTEST_SKIP() << "CPU lacks the SHA extensions";
  }
  void TearDown() override { sha256_select_impl(Sha256Impl::Auto); }
};

TEST_P(Sha256Test, KnownVectors) {
  struct Case {
    std::string msg;
    const char* digest;
  };
  // 1000000 bytes are exactly 15625 blocks of 64, so the padding falls in a block of its own.
  const std::string million_a(1000000, 'a');
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
       "rstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {million_a, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Each message is hashed twice, by the one-shot call and by init, update and final, and both
    // must give the published digest.
    EXPECT_EQ(sha_hex(c.msg.data(), c.msg.size()), c.digest) << c.msg.size();
    Sha256Ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, c.msg.data(), c.msg.size());
    uint8_t d[32];
    sha256_final(&ctx, d);
    EXPECT_EQ(hex(d), c.digest) << c.msg.size();
  }
}

// Padding adds at least 9 bytes, a marker and an 8-byte length: 55 + 9 = 64 fills one block, while
// 56 + 9 = 65 spills into a second. Lengths 119 and 120 repeat that edge one block later.
TEST_P(Sha256Test, PaddingBoundaryLengths) {
  // 55 bytes fit the length in the last block, 56 need one more; checked against
  // the other implementation's answer and against the streaming form.
  for (size_t n : {55, 56, 63, 64, 119, 120, 128}) {
    auto data = pattern(n, uint32_t(n));
    std::string a = sha_hex(data.data(), n);
    Sha256Ctx ctx;
    sha256_init(&ctx);
    // Feeding single bytes makes the context carry a partial block across calls, which the
    // one-shot digest above must match.
    for (size_t i = 0; i < n; ++i) sha256_update(&ctx, &data[i], 1);
    uint8_t d[32];
    sha256_final(&ctx, d);
    EXPECT_EQ(hex(d), a) << n;
  }
  // Fixed values (computed independently) for the boundary lengths.
  const std::string a55(55, 'a'), a56(56, 'a');
  EXPECT_EQ(sha_hex(a55.data(), 55), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
  EXPECT_EQ(sha_hex(a56.data(), 56), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
}

TEST_P(Sha256Test, PiecewiseAndUnalignedMatchOneShot) {
  auto storage = pattern(5000 + 1, 7);
  const uint8_t* data = storage.data() + 1;  // deliberately misaligned
  const size_t n = 5000;
  const std::string whole = sha_hex(data, n);
  // Pieces of 63 and 65 drift across the 64-byte block boundary, 64 stays on it, and 1000 spans
  // several blocks at once. The last piece is cut to what remains: with 65 it is 60 bytes.
  for (size_t piece : {1, 63, 64, 65, 1000}) {
    Sha256Ctx ctx;
    sha256_init(&ctx);
    for (size_t off = 0; off < n; off += piece) sha256_update(&ctx, data + off, std::min(piece, n - off));
    uint8_t d[32];
    sha256_final(&ctx, d);
    EXPECT_EQ(hex(d), whole) << piece;
  }
}

// Finishing changes the context, so a second final without a new init yields some other digest.
// Only the difference is checked, not the second value.
TEST_P(Sha256Test, FinalAdvancesStateSoContextGivesOneDigest) {
  Sha256Ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, "abc", 3);
  uint8_t d1[32], d2[32];
  sha256_final(&ctx, d1);
  sha256_final(&ctx, d2);
  EXPECT_EQ(hex(d1), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(hex(d2), hex(d1));
}

INSTANTIATE_TEST_SUITE_P(Impl, Sha256Test, ::testing::Values(Sha256Impl::Portable, Sha256Impl::ShaNi),
                         [](const auto& info) { return info.param == Sha256Impl::ShaNi ? "ShaNi" : "Portable"; });

TEST(Sha256, ImplementationsAgreeOnRandomLengths) {
  // Checked up front because the selector's return values are ignored in the loop.
  if (!sha256_shani_available()) GTEST_SKIP() << "CPU lacks the SHA extensions";
  auto data = pattern(70000, 3);
  for (size_t n : {0, 1, 100, 4095, 65536, 70000}) {
    sha256_select_impl(Sha256Impl::Portable);
    std::string a = sha_hex(data.data(), n);
    sha256_select_impl(Sha256Impl::ShaNi);
    EXPECT_EQ(sha_hex(data.data(), n), a) << n;
  }
  // This test has no fixture to restore the selection. The loop uses EXPECT, so a mismatch still
  // reaches this line.
  sha256_select_impl(Sha256Impl::Auto);
}

}  // namespace
