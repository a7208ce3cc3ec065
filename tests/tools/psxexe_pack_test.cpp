/*
 * Runs the packer as a separate program and checks the PS-X EXE it writes, or the way it refuses.
 * Input is either a guest program from the build or a tiny ELF assembled in memory, which the
 * refusal test also damages to reach particular errors. Each test works in its own temporary
 * directory and judges a run by exit status, captured output and the files left behind. The layout
 * test reads the result back through the core's own EXE loader, so packer and loader have to agree
 * on the format.
 */
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/psxexe.h"
#include "support/test_support.h"

namespace {

using PackRun = qrtest::CommandRun;

PackRun pack(const std::filesystem::path& elf, const std::filesystem::path& exe, const std::string& flags = "") {
  // Standard error is merged into the output, so the refusal test can search it for the reason.
  return qrtest::run_command(qrtest::build_path("tools/psxexe_pack/psxexe-pack").string() + " " + flags + " " +
                             elf.string() + " " + exe.string() + " 2>&1");
}

// A hand-made ELF: code at 0x80010000, data after a gap at 0x80010100, BSS
// at 0x80010200, and no symbols.
std::vector<uint8_t> small_elf() {
  struct Section {
    uint32_t type, address, size;
    std::vector<uint8_t> data;
  };
  const std::vector<Section> sections = {
      {SHT_NULL, 0, 0, {}},
      {SHT_PROGBITS, 0x80010000, 8, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
      {SHT_PROGBITS, 0x80010100, 4, {0xAA, 0xBB, 0xCC, 0xDD}},
      {SHT_NOBITS, 0x80010200, 0x40, {}},
  };
  // Room for the header comes first and is filled in last, because e_shoff is known only once the
  // section data is in place. With a 52-byte header the code lands at offset 52, the data at 60
  // and the section table at 64.
  std::vector<uint8_t> file(sizeof(Elf32_Ehdr));
  std::vector<uint32_t> offsets;
  for (const Section& s : sections) {
    offsets.push_back(static_cast<uint32_t>(file.size()));
    file.insert(file.end(), s.data.begin(), s.data.end());
  }
  Elf32_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS32;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_machine = EM_MIPS;
  eh.e_version = EV_CURRENT;
  eh.e_entry = 0x80010004;
  eh.e_ehsize = sizeof(Elf32_Ehdr);
  eh.e_shentsize = sizeof(Elf32_Shdr);
  eh.e_shnum = static_cast<uint16_t>(sections.size());
  eh.e_shoff = static_cast<uint32_t>(file.size());
  for (size_t i = 0; i < sections.size(); ++i) {
    Elf32_Shdr sh{};
    sh.sh_type = sections[i].type;
    // Entry 0 is the mandatory null section and stays unflagged; the others are marked as
    // occupying memory.
    sh.sh_flags = i ? SHF_ALLOC : 0;
    sh.sh_addr = sections[i].address;
    sh.sh_offset = offsets[i];
    sh.sh_size = sections[i].size;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&sh);
    file.insert(file.end(), bytes, bytes + sizeof sh);
  }
  // The structs are copied as the host lays them out, so this matches ELFDATA2LSB only on a
  // little-endian host.
  std::memcpy(file.data(), &eh, sizeof eh);
  return file;
}

TEST(PsxExePack, RepackingAGuestProgramGivesTheSameExe) {
  qrtest::TempDir dir;
  const PackRun run = pack(qrtest::guest_program("checksum.elf"), dir / "again.exe");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(qrtest::read_file(dir / "again.exe"), qrtest::read_file(qrtest::guest_program("checksum.exe")));
}

// --physical writes the load address and the entry in their physical form;
// the image, the BSS and the rest of the header are the same.
TEST(PsxExePack, LaysOutSectionsGapsAndBss) {
  qrtest::TempDir dir;
  const auto elf = small_elf();
  qrtest::write_file(dir / "small.elf", elf.data(), elf.size());
  const struct {
    const char* flags;
    uint32_t entry, load;
  } cases[] = {{"", 0x80010004u, 0x80010000u}, {"--physical", 0x00010004u, 0x00010000u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    const PackRun run = pack(dir / "small.elf", dir / "small.exe", c.flags);
    ASSERT_EQ(run.status, 0) << run.output;

    std::string message;
    const PsxExeImage image = psxexe_load_file((dir / "small.exe").string(), message);
    ASSERT_TRUE(image.valid) << message;
    const auto word = [&](size_t offset) { return psxexe_header_word(image.header, offset); };
    EXPECT_EQ(word(kPsxExeEntryOffset), c.entry);
    EXPECT_EQ(word(kPsxExeLoadAddressOffset), c.load);
    // The image runs from 0x80010000 to 0x80010104, 260 bytes, which rounds up to one 2048-byte
    // sector.
    EXPECT_EQ(word(kPsxExeCodeSizeOffset), 2048u);  // padded to whole sectors
    EXPECT_EQ(word(kPsxExeBssAddressOffset), 0x80010200u);
    EXPECT_EQ(word(kPsxExeBssSizeOffset), 0x40u);
    EXPECT_EQ(word(kPsxExeGpOffset), 0u);
    EXPECT_EQ(word(kPsxExeStackOffset), 0u);
    // Asserted, not just expected, because the checks below index the payload. An index is the
    // address minus 0x80010000, so 0x100 is the first byte of the data section.
    ASSERT_EQ(image.payload.size(), 2048u);
    EXPECT_EQ(image.payload[7], 0x08);
    EXPECT_EQ(image.payload[8], 0x00);  // the gap is zero
    EXPECT_EQ(image.payload[0x100], 0xAA);
    EXPECT_EQ(image.payload[0x103], 0xDD);
    EXPECT_EQ(image.payload[0x104], 0x00);
  }
}

TEST(PsxExePack, RefusesWhatItCannotPackAndLeavesNoOutput) {
  qrtest::TempDir dir;
  // At 63 characters this is longer than the 52-byte header, so the magic is what gives it away,
  // not the length.
  const std::string text = "not an ELF file, just text that is long enough to hold a header";
  qrtest::write_text(dir / "text.elf", text);
  auto truncated = small_elf();
  // Keeps the whole header and 4 bytes of code, so e_shoff (64) points past the end of the 56-byte
  // file.
  truncated.resize(sizeof(Elf32_Ehdr) + 4);
  qrtest::write_file(dir / "truncated.elf", truncated.data(), truncated.size());
  auto big_endian = small_elf();
  // e_ident opens the file, so EI_DATA is also the file offset. Only this tag changes; the other
  // fields stay little-endian.
  big_endian[EI_DATA] = ELFDATA2MSB;
  qrtest::write_file(dir / "big.elf", big_endian.data(), big_endian.size());

  const struct {
    const char* input;
    const char* reason;
  } cases[] = {
      {"missing.elf", "cannot open"},
      {"text.elf", "not an ELF file"},
      {"truncated.elf", "truncated ELF file"},
      {"big.elf", "not a 32-bit little-endian MIPS ELF file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const PackRun run = pack(dir / c.input, dir / "out.exe");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.exe"));
    // A refusal must not leave a partly written temporary file either.
    EXPECT_FALSE(std::filesystem::exists(dir / "out.exe.tmp"));
  }
}

}  // namespace
