// The generated profile of the stock BIOS loads with the runtime's profile
// reader and describes the image that was built.
#include "config/bios_profile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bios/bios_layout.h"
#include "mods/file_sha256.h"
#include "support/test_support.h"

namespace {

// Loads the generated profile, compares its fields with the layout constants, then checks two
// claims against the built image itself: the digest is computed afresh, and the A0 table is read
// at the address the profile gives. Size checks are ASSERTs because the indexing after them would
// otherwise run out of bounds.
TEST(BiosProfile, GeneratedProfileDescribesTheBuiltImage) {
  const BiosProfile p = cfg_load_bios_profile(qrtest::build_path("bios/openbios.toml"));
  EXPECT_EQ(p.id, BIOS_IMAGE_ID);
  EXPECT_EQ(p.image_path, qrtest::build_path("bios/openbios.bin"));
  EXPECT_EQ(p.load_address, static_cast<uint32_t>(BIOS_ROM_BASE));
  EXPECT_EQ(p.entry_pc, static_cast<uint32_t>(BIOS_ROM_BASE));
  EXPECT_EQ(p.text_size, 0x80000u);
  EXPECT_TRUE(p.redistributable);
  EXPECT_EQ(p.shell_entry_phys, 0x30000u);
  EXPECT_EQ(p.deliver_event_ret, 0u);
  EXPECT_TRUE(std::filesystem::exists(p.seeds_path));

  uint8_t digest[32];
  ASSERT_EQ(file_sha256(p.image_path, digest), 0);
  std::string hex;
  // Two hex digits and the terminator. The zero padding keeps every byte two digits wide, so 0x0A
  // appends "0a" and the string always reaches 64 characters.
  char b[3];
  for (uint8_t d : digest) {
    std::snprintf(b, sizeof b, "%02x", d);
    hex += b;
  }
  EXPECT_EQ(p.image_sha256, hex);

  ASSERT_EQ(p.bios_vectors.size(), 3u);
  EXPECT_EQ(p.bios_vectors[1].table_rom_addr, 0xBFC229A0u);
  EXPECT_EQ(p.bios_vectors[2].table_rom_addr, 0xBFC22920u);
  EXPECT_EQ(p.bios_vectors[0].table_count, BIOS_A0_COUNT);
  // The A0 table's ROM image holds what the boot code copies to RAM 0x200.
  const std::vector<uint8_t> img = qrtest::read_file(p.image_path);
  // Turns the ROM address into an offset in the image file.
  const uint32_t a0 = p.bios_vectors[0].table_rom_addr - BIOS_ROM_BASE;
  ASSERT_LT(a0 + 4 * BIOS_A0_COUNT, BIOS_ROM_CODE_END - BIOS_ROM_BASE);
  uint32_t trap, printf_fn;
  std::memcpy(&trap, img.data() + a0, 4);
  // Slot 0x3F lies 0xFC bytes into the table. It must differ from slot 0, so a table filled with
  // one value fails.
  std::memcpy(&printf_fn, img.data() + a0 + 4 * 0x3F, 4);
  EXPECT_NE(printf_fn, trap);
  // The entry must be a RAM address below the C0 table, not a ROM one.
  EXPECT_GE(printf_fn, static_cast<uint32_t>(BIOS_KERNEL_RAM));
  EXPECT_LT(printf_fn, static_cast<uint32_t>(BIOS_C0_TABLE));

  ASSERT_EQ(p.copies.size(), 2u);
  EXPECT_EQ(p.copies[0].name, "kernel");
  EXPECT_EQ(p.copies[0].rom_lo, static_cast<uint32_t>(BIOS_KERNEL_ROM));
  EXPECT_EQ(p.copies[0].rom_hi, 0xBFC22B74u);
  EXPECT_TRUE(p.copies[0].dispatch_ram);
  EXPECT_TRUE(p.copies[0].kernel_bless);
  EXPECT_EQ(p.copies[1].runtime_base, static_cast<uint32_t>(BIOS_SHELL_RAM));
  EXPECT_FALSE(p.copies[1].dispatch_ram);
  EXPECT_EQ(p.install_slots.size(), 4u);
}

}  // namespace
