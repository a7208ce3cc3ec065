// Mod texture banks: definitions and their budget, the lazy loader, selects
// from the render thread, and the mod allocations whose GP0 0x34-0x37
// commands name a bank and carry an extension record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "core/bus.h"
#include "mods/runtime/texture_banks.h"

namespace {

// Allocations take room in the 8 MiB mod region, which save states carry:
// the region's used length is put back with the banks.
class TextureBanks : public ::testing::Test {
 protected:
  // The tests expect exact totals, such as 16 bank bytes or one allocation, so each must start
  // with nothing defined by an earlier one.
  void SetUp() override {
    mod_texture_banks_reset();
    used_ = g_mod_region_8m_used;
  }
  void TearDown() override {
    mod_texture_banks_reset();
    // Only the bytes this test took are zeroed, and the pointer is checked first because the
    // region may not exist yet. The clearing must come before the length is put back, since the
    // difference of the two lengths gives its size.
    if (g_mod_region_8m && g_mod_region_8m_used > used_)
      std::memset(g_mod_region_8m + used_, 0, g_mod_region_8m_used - used_);
    g_mod_region_8m_used = used_;
  }
  uint32_t used_ = 0;
};

// Texels count up from base, so a single one shows whether the copy is in place: with base 7,
// texel 3 is 10. The width is widened before multiplying so the product is not formed in 32 bits.
std::vector<uint16_t> texels(uint32_t w, uint32_t h, uint16_t base) {
  std::vector<uint16_t> t(size_t(w) * h);
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint16_t>(base + i);
  return t;
}

TEST_F(TextureBanks, DefinitionsAreCheckedAndNeverReplaced) {
  const std::vector<uint16_t> a = texels(4, 2, 100), b = texels(4, 2, 200);
  struct Case {
    const char* name;
    uint32_t index, w, h;
    bool ok;
  } const cases[] = {
      {"index 0x10000 is bank 0, live VRAM", 0x10000, 4, 2, false},
      {"width 0", 1, 0, 2, false},
      {"height 0", 1, 4, 0, false},
      {"width 1025", 1, 1025, 1, false},
      {"height 513", 1, 1, 513, false},
  };
  // The limits are 1024 by 512, each exceeded by one in the last two rows. The array has only 8
  // texels, so the size must be refused before anything is copied, or the read would run past its
  // end.
  for (const Case& c : cases)
    EXPECT_EQ(mod_texture_bank_define(c.index, c.w, c.h, a.data()), c.ok) << c.name;
  EXPECT_FALSE(mod_texture_bank_define(2, 4, 2, nullptr));
  ASSERT_TRUE(mod_texture_bank_define(0x10001, 4, 2, a.data())) << "the low 16 bits name bank 1";
  int32_t w = 0, h = 0;
  const uint16_t* held = mod_texture_bank_select(1, &w, &h);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(std::memcmp(held, a.data(), 16), 0);
  EXPECT_NE(held, a.data()) << "the bank holds its own copy";
  EXPECT_TRUE(mod_texture_bank_define(1, 4, 2, a.data())) << "the same texels again";
  EXPECT_FALSE(mod_texture_bank_define(1, 4, 2, b.data())) << "other texels";
  // 2 by 4 has the same 8 texels and the same bytes as 4 by 2, so this passes only if the
  // dimensions are compared as well.
  EXPECT_FALSE(mod_texture_bank_define(1, 2, 4, a.data())) << "another size";
  EXPECT_EQ(std::memcmp(mod_texture_bank_select(1, &w, &h), a.data(), 16), 0) << "the first texels stay";
  // 4 by 2 texels of 2 bytes make 16. Repeated and refused definitions add nothing to the total.
  EXPECT_EQ(g_mod_texture_bank_bytes, 16u);
}

TEST_F(TextureBanks, TheBudgetHoldsExactly256FullBanks) {
  // One full bank is 1024 * 512 * 2 bytes, or 1 MiB, so 256 of them make 256 MiB.
  const std::vector<uint16_t> full(1024 * 512, 0x7C00);
  for (uint32_t i = 1; i <= 256; ++i) ASSERT_TRUE(mod_texture_bank_define(i, 1024, 512, full.data())) << i;
  EXPECT_EQ(g_mod_texture_bank_bytes, MOD_TEXTURE_BANK_BUDGET);
  EXPECT_FALSE(mod_texture_bank_define(257, 1024, 512, full.data()));
  EXPECT_FALSE(mod_texture_bank_define(258, 1, 1, full.data())) << "not even one texel more";
}

// The loader is a plain function with no context argument, so it reports through these globals;
// each test that uses them sets them first.
int g_loader_calls;
const uint16_t* g_inner_select;
void loader_defining(uint64_t index, int32_t*, int32_t*) {
  ++g_loader_calls;
  int32_t w = 0, h = 0;
  // The bank is still undefined at this point. A select that called the loader again would recurse
  // without end.
  g_inner_select = mod_texture_bank_select(index, &w, &h);  // re-entry while loading
  const std::vector<uint16_t> t = texels(2, 2, 7);
  // The loader delivers through a definition and leaves its two size arguments alone, so the outer
  // select has to look the bank up again afterwards.
  mod_texture_bank_define(static_cast<uint32_t>(index), 2, 2, t.data());
}
void loader_silent(uint64_t, int32_t*, int32_t*) {
  ++g_loader_calls;
}

TEST_F(TextureBanks, TheLoaderDefinesOnFirstSelectAndIsNotReentered) {
  g_loader_calls = 0;
  // The 1 is a marker that is never dereferenced. Finding nullptr later proves that the loader ran
  // and stored the inner result.
  g_inner_select = reinterpret_cast<const uint16_t*>(1);
  // Starting at -1 shows that a failed select writes 0 to both sizes.
  int32_t w = -1, h = -1;
  EXPECT_EQ(mod_texture_bank_select(9, &w, &h), nullptr) << "no loader";
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  mod_texture_bank_loader_set(loader_defining);
  const uint16_t* t = mod_texture_bank_select(9, &w, &h);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t[3], 10);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(g_inner_select, nullptr) << "a select inside the loader gets nothing";
  // The same pointer comes back, so a bank's texels do not move between selects.
  EXPECT_EQ(mod_texture_bank_select(9, &w, &h), t);
  EXPECT_EQ(g_loader_calls, 1) << "a defined bank needs no loader";
  mod_texture_bank_loader_set(loader_silent);
  EXPECT_EQ(mod_texture_bank_select(10, &w, &h), nullptr);
  EXPECT_EQ(mod_texture_bank_select(10, &w, &h), nullptr);
  // One call came from bank 9 and two from the two selects of bank 10; a failed load is not
  // remembered.
  EXPECT_EQ(g_loader_calls, 3) << "an undefined bank asks again";
  // Bank 0 stands for live VRAM and has no texels to hand out. The next check uses bank 9, which
  // is defined, so it is the null size pointer that makes it fail.
  EXPECT_EQ(mod_texture_bank_select(0, &w, &h), nullptr);
  EXPECT_EQ(mod_texture_bank_select(9, nullptr, &h), nullptr);
}

TEST_F(TextureBanks, TheRenderThreadSeesPublishedBanksAndNeverRunsTheLoader) {
  g_loader_calls = 0;
  mod_texture_bank_loader_set(loader_defining);
  const std::vector<uint16_t> t = texels(8, 8, 1);
  ASSERT_TRUE(mod_texture_bank_define(3, 8, 8, t.data()));
  const uint16_t* seen3 = nullptr;
  const uint16_t* seen4 = reinterpret_cast<const uint16_t*>(1);
  int32_t w3 = 0, h3 = 0, w4 = -1, h4 = -1;
  // The thread only stores its results, and they are checked after the join, which makes its
  // writes visible here.
  std::thread render([&] {
    seen3 = mod_texture_bank_select(3, &w3, &h3);
    seen4 = mod_texture_bank_select(4, &w4, &h4);
  });
  render.join();
  ASSERT_NE(seen3, nullptr);
  // With base 1, the last of the 64 texels is 1 + 63.
  EXPECT_EQ(seen3[63], 64);
  EXPECT_EQ(w3, 8);
  EXPECT_EQ(h3, 8);
  EXPECT_EQ(seen4, nullptr);
  EXPECT_EQ(w4, 0);
  EXPECT_EQ(g_loader_calls, 0) << "the loader runs on the main thread only";
  // The size, texels and index would all be acceptable on the main thread, so the refusal can only
  // come from the calling thread.
  std::thread definer([&] { EXPECT_FALSE(mod_texture_bank_define(5, 8, 8, t.data())); });
  definer.join();
  int32_t w = 0, h = 0;
  // The failed select on the other thread must leave no mark that keeps the main thread from
  // loading bank 4.
  EXPECT_NE(mod_texture_bank_select(4, &w, &h), nullptr) << "the main thread loads it";
  EXPECT_EQ(g_loader_calls, 1);
}

TEST_F(TextureBanks, BanksApplyToBatchingOnlyInTheAdditiveAndPlainModes) {
  struct Case {
    bool selected;
    // Modes 0, 1 and 3 use a bank; 2 and -1 do not. The remaining rows start from the accepted
    // mode 0 and change one condition each: a nonzero mask, no selected bank, and banks switched
    // off.
    int32_t mask, semi;
    bool enabled, applies;
  } const cases[] = {
      {true, 0, 0, true, true},   {true, 0, 1, true, true},   {true, 0, 3, true, true},
      {true, 0, 2, true, false},  {true, 0, -1, true, false}, {true, 1, 0, true, false},
      {false, 0, 0, true, false}, {true, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    // Any nonzero argument has to switch banks on, so 7 is used instead of 1.
    mod_texture_banks_enable(c.enabled ? 7 : 0);
    EXPECT_EQ(mod_texture_bank_applies(c.selected, c.mask, c.semi), c.applies)
        << c.selected << " " << c.mask << " " << c.semi << " " << c.enabled;
  }
}

// A shaded textured triangle naming bank 0x0102 (bytes 15 and 27).
std::vector<uint32_t> tagged_command(uint8_t op = 0x34) {
  // Words are little-endian, so bytes 15 and 27 are the top bytes of words 3 and 6, the colors of
  // the second and third vertex. The 0x02 there is the low half of the bank index and the 0x01 the
  // high half.
  return {uint32_t(op) << 24 | 0x808080, 0x00100010, 0x00000000, 0x02808080, 0x00100030,
          0x00000020, 0x01808080, 0x00300010, 0x00002000};
}

void store(uint32_t address, const std::vector<uint32_t>& words) {
  for (size_t i = 0; i < words.size(); ++i) bus_host_write32(address + 4 * uint32_t(i), words[i]);
}
// Copying the bytes gives the float's bit pattern without breaking the aliasing rules, as a
// pointer cast would.
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

TEST_F(TextureBanks, ALookupNeedsTheWholeCommandInsideAnAllocation) {
  EXPECT_EQ(mod_alloc_register(39, 4), 0u) << "shorter than a tagged command";
  const uint32_t a = mod_alloc_register(64, 16);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(g_mod_allocation_count, 1u);
  const std::vector<uint32_t> cmd = tagged_command();
  EXPECT_EQ(mod_alloc_lookup(a, cmd.data(), 9), 0x0102u);
  EXPECT_EQ(mod_alloc_lookup(a & 0x1FFFFFFFu, cmd.data(), 9), 0x0102u) << "a physical address matches too";
  // The offset is 28, and 28 + 36 ends exactly at 64. On the next line it is 32, and 68 lies
  // outside.
  EXPECT_EQ(mod_alloc_lookup(a + 64 - 36, cmd.data(), 9), 0x0102u) << "the last 36 bytes";
  EXPECT_EQ(mod_alloc_lookup(a + 64 - 32, cmd.data(), 9), 0u) << "4 bytes later it sticks out";
  EXPECT_EQ(mod_alloc_lookup(a - 4, cmd.data(), 9), 0u);
  // Seven words already include byte 27, so the bank could be read, but a command that is not
  // complete is still refused.
  EXPECT_EQ(mod_alloc_lookup(a, cmd.data(), 7), 0u);
  EXPECT_EQ(mod_alloc_lookup(a, nullptr, 9), 0u);
  for (uint8_t op : {0x35, 0x36, 0x37})
    EXPECT_EQ(mod_alloc_lookup(a, tagged_command(op).data(), 9), 0x0102u) << int(op);
  EXPECT_EQ(mod_alloc_lookup(a, tagged_command(0x38).data(), 9), 0u) << "a quad names no bank";
  // The count starts at 1 because the 64-byte allocation above already takes a place.
  for (uint32_t i = 1; i < MOD_ALLOCATION_CAP; ++i) ASSERT_NE(mod_alloc_register(40, 0), 0u) << i;
  EXPECT_EQ(mod_alloc_register(40, 0), 0u) << "the 17th";
}

TEST_F(TextureBanks, TheExtensionRecordIsReadOnlyWhenEveryValueIsInRange) {
  const uint32_t a = mod_alloc_register(80, 16);
  ASSERT_NE(a, 0u);
  const float w[3] = {0.25f, 0.5f, 1.0f}, xy[6] = {-2048.0f, 2048.0f, 1.5f, 2.5f, 100.0f, -3.0f};
  // The tag follows the 36 command bytes, the three w values start at byte 40 and the six
  // coordinates at byte 52, ending at 76. Only the first w and the second vertex's x vary, so each
  // refused case below has a single cause.
  auto write = [&](float w0, float x2) {
    std::vector<uint32_t> words = tagged_command();
    words.push_back(MOD_TAGGED_PACKET_TAG);
    words.push_back(bits(w0));
    for (int i = 1; i < 3; ++i) words.push_back(bits(w[i]));
    for (int i = 0; i < 6; ++i) words.push_back(bits(i == 2 ? x2 : xy[i]));
    store(a, words);
  };
  write(w[0], xy[2]);
  float ow[3] = {}, oxy[6] = {};
  ASSERT_TRUE(mod_packet_query(a, ow, oxy));
  // The floats are passed on as bit patterns, so exact equality is right. The good values include
  // the limits -2048, 2048 and a w of 1, which are therefore allowed; a w of 0 is not.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ow[i], w[i]);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(oxy[i], xy[i]);
  EXPECT_FALSE(mod_packet_query(a + 4, ow, oxy)) << "the record would leave the allocation";
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Comparisons with NaN are false, so a check that only looks for values that are too small or
  // too large would let it through.
  struct Case {
    const char* name;
    float w0, x2;
  } const bad[] = {{"w 0", 0.0f, 1.0f}, {"w 1.5", 1.5f, 1.0f}, {"w NaN", nan, 1.0f},
                   {"x 2048.5", 0.5f, 2048.5f}, {"x infinite", 0.5f, inf}, {"x NaN", 0.5f, nan}};
  for (const Case& c : bad) {
    write(c.w0, c.x2);
    EXPECT_FALSE(mod_packet_query(a, ow, oxy)) << c.name;
  }
  // A good record is restored first, so that the changed tag at byte 36 is the only reason for the
  // next refusal.
  write(w[0], xy[2]);
  bus_host_write32(a + 36, MOD_TAGGED_PACKET_TAG + 1);
  EXPECT_FALSE(mod_packet_query(a, ow, oxy)) << "wrong tag";
  const uint32_t small = mod_alloc_register(76, 4);
  ASSERT_NE(small, 0u);
  write(w[0], xy[2]);
  EXPECT_FALSE(mod_packet_query(small, ow, oxy)) << "an allocation shorter than 80 bytes carries no record";
}

}  // namespace
