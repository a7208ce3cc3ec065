// The stock BIOS image: its layout as the runtime relies on it, and a boot
// from the reset vector through the scheduler, interpreted, to the end of the
// boot code, checked stage by stage from RAM, the text ring and the call trace.
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "core/psxexe.h"
#include "bios/bios_layout.h"
#include "bios/test_programs/bios_calls.h"
#include "core/bios_hook.h"
#include "core/sched.h"
#include "gpu/gpu.h"
#include "overlay/biosmod.h"
#include "support/test_support.h"
#include "tests/bios/bios_fixture.h"

namespace {

using biostest::image_path;

uint32_t word_at(const std::vector<uint8_t>& img, uint32_t rom_addr) {
  uint32_t w;
  std::memcpy(&w, img.data() + (rom_addr - BIOS_ROM_BASE), 4);
  return w;
}

TEST(BiosImage, SizeIdentityAndFixedPlaces) {
  const std::vector<uint8_t> img = qrtest::read_file(image_path());
  ASSERT_EQ(img.size(), 0x80000u);
  const uint32_t crc = static_cast<uint32_t>(crc32(0L, img.data(), static_cast<uInt>(img.size())));
  for (uint32_t console : {0x37157331u, 0xFF3EEB8Cu, 0x8D8CB7E4u, 0xD786F0B9u}) EXPECT_NE(crc, console);

  // Reset vector: 30 straight-line words ending in j 0xbfc001ac plus its slot.
  EXPECT_EQ(word_at(img, 0xBFC00070), 0x08000000u | ((BIOS_BOOT_ENTRY & 0x0FFFFFFFu) >> 2));
  EXPECT_EQ(word_at(img, 0xBFC00074), 0u);
  for (uint32_t a = 0xBFC00000; a < 0xBFC00070; a += 4) {
    const uint32_t op = word_at(img, a) >> 26;
    EXPECT_TRUE(op == 0x0F || op == 0x0D || op == 0x2B) << std::hex << a << ": only lui/ori/sw";
  }
  EXPECT_EQ(word_at(img, BIOS_BOOT_ENTRY), 0x40806800u) << "the boot code starts with mtc0 zero, CAUSE";
  EXPECT_NE(word_at(img, BIOS_BEV_VECTOR), 0u);
  EXPECT_NE(word_at(img, BIOS_SHELL_ROM), 0u);
  EXPECT_NE(word_at(img, BIOS_KERNEL_ROM), 0u);
  // B0 0x57 and 0x56 point at kernel code, unimplemented slots at one trap.
  const uint32_t b0 = BIOS_KERNEL_ROM + (BIOS_B0_TABLE - BIOS_KERNEL_RAM);
  const uint32_t c0 = BIOS_KERNEL_ROM + (BIOS_C0_TABLE - BIOS_KERNEL_RAM);
  EXPECT_EQ(b0, 0xBFC229A0u);
  EXPECT_EQ(c0, 0xBFC22920u);
  for (uint32_t fn : {0x07u, 0x08u, 0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x56u, 0x57u}) {
    const uint32_t target = word_at(img, b0 + 4 * fn);
    EXPECT_GE(target, BIOS_KERNEL_RAM);
    EXPECT_LT(target, BIOS_C0_TABLE);
    EXPECT_NE(target, word_at(img, b0)) << "B0 0x" << std::hex << fn << " is not the trap";
  }
  // Every other slot of the three tables holds its own break, whose code
  // names the table and the function.
  struct Table {
    uint32_t vec, rom, count;
  } tables[] = {{0xB0, b0, BIOS_B0_COUNT}, {0xC0, c0, BIOS_C0_COUNT}};
  uint32_t traps = 0;
  for (const Table& t : tables) {
    for (uint32_t fn = 0; fn < t.count; ++fn) {
      const uint32_t target = word_at(img, t.rom + 4 * fn);
      const uint32_t rom = target < 0x10000 ? BIOS_KERNEL_ROM + (target - BIOS_KERNEL_RAM) : target;
      const uint32_t insn = word_at(img, rom);
      if ((insn & 0xFC00003Fu) != 0x0000000Du) continue;
      ++traps;
      EXPECT_EQ((insn >> 6) & 0xFFFFF, (t.vec << 8) | fn) << std::hex << t.vec << " " << fn;
    }
  }
  EXPECT_GT(traps, 80u);
  // Nothing after the kernel copy.
  for (uint32_t off = 0x22B74; off < 0x80000; off += 4) ASSERT_EQ(word_at(img, BIOS_ROM_BASE + off), 0u) << off;
}

// The exception entry keeps its fixed place, and the words programs may
// patch (the ranges the seeds file hands the recompiler) are 12, 4 and 4
// words of straight-line code: no transfer inside, and none just before a
// range's end, which must be where an instruction of its own begins.
TEST(BiosImage, PatchableWordsOfTheExceptionPath) {
  const std::vector<uint8_t> img = qrtest::read_file(image_path());
  auto kword = [&](uint32_t ram) { return word_at(img, BIOS_KERNEL_ROM + (ram - BIOS_KERNEL_RAM)); };
  const std::vector<uint8_t> seeds_bytes = qrtest::read_file(qrtest::build_path("bios/openbios_seeds.toml"));
  const std::string seeds(seeds_bytes.begin(), seeds_bytes.end());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(seeds, m, std::regex("kernel_patch_ranges = \\[(.*)\\]")));
  const std::string list = m[1];
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  const std::regex pair_re("\\[\"0x([0-9a-fA-F]+)\", \"0x([0-9a-fA-F]+)\"\\]");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), pair_re); it != std::sregex_iterator(); ++it)
    ranges.emplace_back(std::stoul((*it)[1], nullptr, 16), std::stoul((*it)[2], nullptr, 16));
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0], std::make_pair(0x27B4u, 0x27E4u));
  EXPECT_EQ(ranges[1].second - ranges[1].first, 16u);
  EXPECT_EQ(ranges[2].second - ranges[2].first, 16u);
  for (const auto& [lo, hi] : ranges) {
    EXPECT_GT(lo, static_cast<uint32_t>(BIOS_EXC_ENTRY));
    for (uint32_t a = lo - 4; a < hi; a += 4) {
      const uint32_t op = kword(a) >> 26, fn = kword(a) & 0x3F;
      const bool transfer = (op >= 1 && op <= 7) || (op == 0 && (fn == 8 || fn == 9 || fn == 0x0C || fn == 0x0D));
      EXPECT_FALSE(transfer) << std::hex << a;
    }
  }
}

// ---- the interpreted boot ----------------------------------------------------------------

using biostest::backend;
using biostest::bios_run;

class BiosBoot : public biostest::BiosMachine {};

TEST_F(BiosBoot, ResetToTheEndOfTheBootCode) {
  bios_call_hooks_config(0, 0);
  sched_run(&ctx);
  EXPECT_EQ(g_sched_state, SCHED_GUEST_RETURNED);
  EXPECT_EQ(word(BIOS_BOOT_STAGE), static_cast<uint32_t>(BIOS_STAGE_NO_DISC));
  EXPECT_EQ(word(BIOS_BOOT_SHELL_V0), 0u);

  // Memory control from the reset code.
  EXPECT_EQ(bus_read32(0xBF801010), 0x0013243Fu);
  EXPECT_EQ(bus_read32(0xBF801060), 0x00000B88u);
  // The kernel is a byte copy of its ROM range.
  const std::vector<uint8_t> img = qrtest::read_file(image_path());
  EXPECT_EQ(std::memcmp(g_ram_base + BIOS_KERNEL_RAM, img.data() + (BIOS_KERNEL_ROM - BIOS_ROM_BASE),
                        BIOS_KERNEL_END - BIOS_KERNEL_RAM),
            0);
  // Exception stub: lui k0 / addiu k0 / jr k0 / nop, decoding to kernel code.
  const uint32_t w0 = word(0x80), w1 = word(0x84);
  EXPECT_EQ(w0 >> 16, 0x3C1Au);
  EXPECT_EQ(w1 >> 16, 0x275Au);
  EXPECT_EQ(word(0x88), 0x03400008u);
  const uint32_t entry = (w0 << 16) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w1 & 0xFFFF)));
  EXPECT_EQ(entry, static_cast<uint32_t>(BIOS_EXC_ENTRY));
  // Call vectors: addiu t0, zero, L; jr t0; nop; 0.
  for (uint32_t v : {0xA0u, 0xB0u, 0xC0u}) {
    EXPECT_EQ(word(v) >> 16, 0x2408u) << std::hex << v;
    EXPECT_EQ(word(v + 4), 0x01000008u);
    EXPECT_EQ(word(v + 8), 0u);
  }
  EXPECT_EQ(word(0x48), 0u) << "the host-return word stays free";
  // Kernel words and control blocks.
  EXPECT_EQ(word(0x108), BIOS_PCB);
  EXPECT_EQ(word(BIOS_PCB), BIOS_TCB_BASE);
  EXPECT_EQ(word(BIOS_TCB_BASE), 0x4000u);
  EXPECT_EQ(word(0x114), BIOS_TCB_COUNT * 192u);
  EXPECT_EQ(word(0x120), BIOS_TCB_BASE + BIOS_TCB_COUNT * 192) << "event blocks after the TCBs";
  EXPECT_EQ(word(0x124), BIOS_EVCB_COUNT * 28u);
  EXPECT_EQ(sched_current_tcb(&ctx), BIOS_TCB_BASE);
  EXPECT_EQ(ctx.cop0[COP0_SR] & (1u << 22), 0u) << "BEV cleared";
  // The A0 table built at boot: unimplemented slots hold their own break.
  uint32_t a0_traps = 0;
  for (uint32_t fn = 0; fn < BIOS_A0_COUNT; ++fn) {
    const uint32_t insn = word(word(BIOS_A0_TABLE + 4 * fn));
    if ((insn & 0xFC00003Fu) != 0x0000000Du) continue;
    ++a0_traps;
    EXPECT_EQ((insn >> 6) & 0xFFFFF, 0xA000u | fn) << std::hex << fn;
  }
  EXPECT_GT(a0_traps, 100u);
  const uint32_t printf_insn = word(word(BIOS_A0_TABLE + 4 * 0x3F));
  EXPECT_NE(printf_insn & 0xFC00003Fu, 0x0000000Du) << "printf is not a trap";

  EXPECT_EQ(word(BIOS_TTY_RING), static_cast<uint32_t>(BIOS_TTY_MAGIC));
  EXPECT_EQ(tty(), "Quillrune stock BIOS QRSTOCK\nshell returned 0\nno disc boot\n");
  // Three printf calls went through A0, each with its own format string.
  ASSERT_EQ(backend().visited_vectors.size(), 3u);
  for (uint32_t v : backend().visited_vectors) EXPECT_EQ(v, 0xA03Fu);
}

TEST_F(BiosBoot, BootSkipAnswersTheShellCallAndTheTraceShowsTheStages) {
  bios_call_hooks_config(0, 1);
  ASSERT_TRUE(bios_boot_skip_enabled());
  sched_run(&ctx);
  EXPECT_EQ(word(BIOS_BOOT_STAGE), static_cast<uint32_t>(BIOS_STAGE_NO_DISC));
  EXPECT_EQ(word(BIOS_BOOT_SHELL_V0), 0u);
  EXPECT_EQ(word(BIOS_SHELL_RAM & 0x1FFFFFFF), word(BIOS_SHELL_ROM)) << "the shell was copied before the call";
  ASSERT_EQ(hle_dump_ring(), 4u);
  const uint32_t vecs[] = {0xA0, 0x30000, 0xA0, 0xA0};
  for (uint32_t i = 0; i < 4; ++i) {
    const BiosCallTraceEntry* e = hle_dump_helper(i);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->vec, vecs[i]) << i;
    EXPECT_EQ(e->route, vecs[i] == 0x30000 ? BIOS_ROUTE_BOOT_SKIP : BIOS_ROUTE_BIOS);
    if (vecs[i] == 0xA0) {
      EXPECT_EQ(e->fn, 0x3Fu);
    }
    EXPECT_EQ(e->tcb, BIOS_TCB_BASE) << "the trace reads the current TCB through the kernel words";
  }
}

TEST_F(BiosBoot, GuestProgramCallsTheTextAndEventServices) {
  bios_call_hooks_config(0, 1);
  sched_run(&ctx);
  ASSERT_EQ(word(BIOS_BOOT_STAGE), static_cast<uint32_t>(BIOS_STAGE_NO_DISC));
  const uint32_t boot_text = word(BIOS_TTY_RING + 4);

  // Until the disc boot exists the program is put in place as the loader would.
  std::string msg;
  const PsxExeImage img = psxexe_load_file(qrtest::guest_program("bios_calls.exe").string(), msg);
  ASSERT_TRUE(img.valid) << msg;
  const uint32_t load = psxexe_header_word(img.header, kPsxExeLoadAddressOffset);
  std::memcpy(g_ram_base + (load & 0x1FFFFF), img.payload.data(), img.payload.size());
  ctx.gpr[29] = 0x801FFF00u;
  ctx.gpr[31] = 0;
  backend().halted = false;
  bios_run(&ctx, psxexe_header_word(img.header, kPsxExeEntryOffset), 0xFFFFFFFFu);
  ASSERT_TRUE(backend().halted) << "the program ends through A0 exit";

  uint32_t r[BC_COUNT];
  for (uint32_t i = 0; i < BC_COUNT; ++i) r[i] = word(BIOS_CALLS_RESULTS + 4 * i);
  EXPECT_EQ(r[BC_DONE], static_cast<uint32_t>(BIOS_CALLS_DONE_MAGIC));
  const std::string expected_text = "[-42|beef|BEEF|str|Z|00042|%]\nQ-line\nb0\n";
  EXPECT_EQ(tty().substr(boot_text), expected_text);
  EXPECT_EQ(r[BC_PRINTF_COUNT], 30u) << "printf answers the characters it wrote";
  EXPECT_EQ(r[BC_PUTCHAR], static_cast<uint32_t>('Q'));
  EXPECT_EQ(r[BC_PUTS], 1u);
  EXPECT_EQ(r[BC_OPEN], 0xF1000000u);
  EXPECT_EQ(r[BC_OPEN_SECOND], 0xF1000001u);
  EXPECT_EQ(r[BC_ENABLE], 1u);
  EXPECT_EQ(r[BC_TEST_BEFORE], 0u);
  EXPECT_EQ(r[BC_DELIVER], 0u);
  EXPECT_EQ(r[BC_TEST_AFTER], 1u);
  EXPECT_EQ(r[BC_TEST_AGAIN], 0u);
  EXPECT_EQ(r[BC_STATUS_AFTER_TEST], 0x2000u);
  EXPECT_EQ(r[BC_DISABLE], 1u);
  EXPECT_EQ(r[BC_STATUS_DISABLED], 0x1000u);
  EXPECT_EQ(r[BC_CLOSE], 1u);
  EXPECT_EQ(r[BC_CLOSE_PAST_TABLE], 0u);
  EXPECT_EQ(r[BC_TEST_PAST_TABLE], 0u);
  EXPECT_EQ(r[BC_ENABLE_PAST_TABLE], 0u);
  EXPECT_EQ(r[BC_WORD_PAST_TABLE], 0x4000u) << "the word after the table is untouched";
  EXPECT_EQ(r[BC_B0_TABLE], static_cast<uint32_t>(BIOS_B0_TABLE));
  EXPECT_EQ(r[BC_C0_TABLE], static_cast<uint32_t>(BIOS_C0_TABLE));
  EXPECT_EQ(r[BC_SYSCALL_RETURNED], 1u);
  EXPECT_EQ(r[BC_SETJMP_FIRST], 0x5E7u);
  EXPECT_EQ(r[BC_LONGJMP_VALUE], 7u);
  EXPECT_EQ(r[BC_LONGJMP_LOCAL], 22u);
  EXPECT_EQ(r[BC_OPEN_THREAD], 0xFF000001u) << "TCB 0 is the boot thread";
  EXPECT_EQ(r[BC_THREAD_STATUS], 0x4000u);
  EXPECT_EQ(r[BC_THREAD_PC], 0x80012345u);
  EXPECT_EQ(r[BC_THREAD_SP], 0x801E0000u);
  EXPECT_EQ(r[BC_THREAD_SR], 0x404u) << "stored pushed: the thread starts with interrupts on";
  EXPECT_EQ(r[BC_CLOSE_THREAD], 1u);
  EXPECT_EQ(r[BC_THREAD_STATUS_CLOSED], 0x1000u);
  EXPECT_EQ(r[BC_ENQ], 2u);
  EXPECT_EQ(r[BC_CHAIN_HEAD], 1u);
  EXPECT_EQ(r[BC_DEQ], 1u);
  EXPECT_EQ(r[BC_DEQ_AGAIN], 0u);
  EXPECT_EQ(r[BC_FLUSHED], 1u);
  EXPECT_EQ(r[BC_FLUSH_CCR], 0x0001E988u) << "the cache control word is put back";
  EXPECT_EQ(r[BC_FLUSH_SR], 0u) << "the cache is no longer isolated";
  EXPECT_EQ(r[BC_FLUSH_LOW_RAM], 1u) << "the isolated stores did not reach RAM";
  EXPECT_EQ(r[BC_SYSCALL_S0], 0x5A5A1234u);
  EXPECT_EQ(exec_backend_fake_counts().last_enter_pc, 0x80000080u) << "the SYSCALL entered the RAM vector";

  // Every call went through the vectors, in order, and was traced.
  const uint32_t expected_calls[] = {0xA03F, 0xA03C, 0xA03E, 0xB008, 0xB008, 0xB00C, 0xB00B, 0xB007, 0xB00B, 0xB00B,
                                     0xB00D, 0xB009, 0xB009, 0xB00B, 0xB00C, 0xB057, 0xB056, 0xA013, 0xA014, 0xB00E,
                                     0xB00F, 0xC002, 0xC002, 0xC003, 0xC003, 0xA044, 0xB03D, 0xB03F, 0xA006};
  ASSERT_GE(backend().visited_vectors.size(), std::size(expected_calls));
  const size_t first = backend().visited_vectors.size() - std::size(expected_calls);
  for (size_t i = 0; i < std::size(expected_calls); ++i)
    EXPECT_EQ(backend().visited_vectors[first + i], expected_calls[i]) << i;
}

TEST_F(BiosBoot, DiscBootReadsSystemCnfLoadsTheProgramAndEntersIt) {
  insert_disc(qrtest::guest_program("bios_calls.exe").string());
  bios_call_hooks_config(0, 1);
  sched_run(&ctx);
  EXPECT_TRUE(backend().halted) << "the program ended through A0 exit";
  EXPECT_EQ(word(BIOS_BOOT_STAGE), static_cast<uint32_t>(BIOS_STAGE_GAME_ENTRY));
  std::string msg;
  const PsxExeImage img = psxexe_load_file(qrtest::guest_program("bios_calls.exe").string(), msg);
  ASSERT_TRUE(img.valid) << msg;
  const uint32_t entry = psxexe_header_word(img.header, kPsxExeEntryOffset);
  const uint32_t load = psxexe_header_word(img.header, kPsxExeLoadAddressOffset);
  EXPECT_EQ(word(BIOS_BOOT_EXE_PC), entry);
  EXPECT_EQ(std::memcmp(g_ram_base + (load & 0x1FFFFF), img.payload.data(), 0x100), 0) << "text from the disc";
  char loaded[96];
  std::snprintf(loaded, sizeof loaded, "loaded %u bytes at %x, entry %x\n",
                static_cast<unsigned>(psxexe_header_word(img.header, kPsxExeCodeSizeOffset)), load, entry);
  EXPECT_EQ(tty(), std::string("Quillrune stock BIOS QRSTOCK\nshell returned 0\nboot file SLES_099.17\n") + loaded +
                       "[-42|beef|BEEF|str|Z|00042|%]\nQ-line\nb0\n");
  EXPECT_EQ(word(BIOS_CALLS_RESULTS + 4 * BC_DONE), static_cast<uint32_t>(BIOS_CALLS_DONE_MAGIC));
  EXPECT_EQ(word(BIOS_CALLS_RESULTS + 4 * BC_SYSCALL_S0), 0x5A5A1234u);
}

// A directory record whose name runs past the record (or a record past the
// end of its sector) ends the directory walk: the files after it are not
// found and nothing past the record is read as a name.
TEST_F(BiosBoot, ABrokenDirectoryRecordEndsTheWalk) {
  insert_disc(qrtest::guest_program("bios_calls.exe").string());
  const std::string bin = (dir / "disc.bin").string();
  // The program's record in the root, just before SYSTEM.CNF's: its name
  // length (the byte before the name) says 240 bytes.
  ASSERT_TRUE(biostest::patch_disc(bin, "SLES_099.17;1", -1, std::string(1, '\xF0')));
  cdrom_init(bin.c_str());
  bios_call_hooks_config(0, 1);
  sched_run(&ctx);
  EXPECT_EQ(word(BIOS_BOOT_STAGE), static_cast<uint32_t>(BIOS_STAGE_NO_DISC));
  EXPECT_EQ(tty(), "Quillrune stock BIOS QRSTOCK\nshell returned 0\nboot file PSX.EXE\nno disc boot\n")
      << "SYSTEM.CNF, after the broken record, was not found";
}

// A record that claims more bytes than are left in its sector ends the walk,
// even when its name fits: SYSTEM.CNF's record moved to the end of the root
// directory sector behind filler records is found while it ends at the
// sector's end (46), and refused once its length byte reaches two bytes past
// it (48).
class BiosDirectoryRecordLength : public biostest::BiosMachine, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(BiosDirectoryRecordLength, ARecordLongerThanTheRestOfItsSectorEndsTheWalk) {
  const uint8_t length = GetParam();
  insert_disc(qrtest::guest_program("bios_calls.exe").string());
  const std::string bin = (dir / "disc.bin").string();
  const std::string name = "SYSTEM.CNF;1";
  ASSERT_TRUE(biostest::edit_sector(bin, name, [&](uint8_t* d) {
    const size_t at = static_cast<size_t>(std::search(d, d + 2048, name.begin(), name.end()) - d) - 33;
    const std::vector<uint8_t> rec(d + at, d + at + d[at]);
    ASSERT_EQ(rec.size(), 46u);
    const size_t moved = 2048 - rec.size();
    std::memset(d + at, 0, 2048 - at);
    for (size_t pos = at; pos < moved;) {
      const size_t gap = moved - pos;
      const size_t len = gap <= 254 ? gap : gap - 200 >= 34 ? 200 : gap - 34;
      d[pos] = static_cast<uint8_t>(len);
      d[pos + 32] = 1;
      d[pos + 33] = 1;  // the one-byte name of a parent entry: matches nothing
      pos += len;
    }
    std::memcpy(d + moved, rec.data(), rec.size());
    d[moved] = length;
  }));
  cdrom_init(bin.c_str());
  bios_call_hooks_config(0, 1);
  sched_run(&ctx);
  if (length == 46) {
    EXPECT_EQ(word(BIOS_BOOT_STAGE), static_cast<uint32_t>(BIOS_STAGE_GAME_ENTRY));
    EXPECT_NE(tty().find("boot file SLES_099.17\n"), std::string::npos) << tty();
  } else {
    EXPECT_EQ(word(BIOS_BOOT_STAGE), static_cast<uint32_t>(BIOS_STAGE_NO_DISC));
    EXPECT_EQ(tty(), "Quillrune stock BIOS QRSTOCK\nshell returned 0\nboot file PSX.EXE\nno disc boot\n");
  }
}

INSTANTIATE_TEST_SUITE_P(EndsAtTheSectorOrPast, BiosDirectoryRecordLength, ::testing::Values(uint8_t{46}, uint8_t{48}),
                         [](const auto& info) { return "Length" + std::to_string(info.param); });

// ---- nothing to boot: the shell polls the drive ------------------------------------------

// Without a bootable disc the boot does not end: the shell asks the drive for
// its status, waits thirty VBlanks, and asks again, for as long as the run
// lasts (the fixture stops it at the third poll).
struct ShellRow {
  const char* name;
  bool blank_disc;
  uint32_t status;
  const char* text;  // what the boot printed after the shell's first return
};

class BiosShellPolls : public biostest::BiosMachine, public ::testing::WithParamInterface<ShellRow> {};

TEST_P(BiosShellPolls, WithNothingToBootTheShellPollsTheDriveEveryThirtyVBlanks) {
  const ShellRow& row = GetParam();
  backend().stop_after_polls = 3;
  if (row.blank_disc) {
    const std::string bin = (dir / "blank.bin").string();
    const std::vector<uint8_t> zeros(2352 * 40, 0);
    qrtest::write_file(bin, zeros.data(), zeros.size());
    cdrom_init(bin.c_str());
    ASSERT_TRUE(cdrom_has_disc());
  } else {
    cdrom_init((dir / "none.bin").string().c_str());
    ASSERT_FALSE(cdrom_has_disc());
  }
  bios_call_hooks_config(0, 1);
  sched_run(&ctx);
  EXPECT_EQ(word(BIOS_BOOT_STAGE), static_cast<uint32_t>(BIOS_STAGE_NO_DISC));
  EXPECT_EQ(tty(), std::string("Quillrune stock BIOS QRSTOCK\nshell returned 0\n") + row.text)
      << "the shell prints nothing";
  const std::vector<uint64_t>& at = backend().poll_cycles;
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(word(BIOS_SHELL_POLLS), 3u);
  EXPECT_EQ(word(BIOS_SHELL_DRIVE_STAT), row.status);
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], 29ull * g_vblank_period_cycles) << i;
    EXPECT_LE(at[i] - at[i - 1], 31ull * g_vblank_period_cycles) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Drives, BiosShellPolls,
                         ::testing::Values(ShellRow{"NoDisc", false, 0x10, "no disc boot\n"},
                                           ShellRow{"BlankDisc", true, 0x02, "boot file PSX.EXE\nno disc boot\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a drive that goes silent --------------------------------------------------------------

// Every wait for the drive is bounded: when the drive stops answering after a
// number of interrupts, the wait it leaves hanging gives up, the boot gives
// up with it, and the shell's own question to the silent drive gets no
// answer either. Rows: the first Getstat, the boot's Setmode, and the
// volume descriptor's data interrupt (then the Pause after it, and the
// lookup of the program's default name, wait in vain too). The BIOS runs as
// the generated module, as in a real run; a frame callback ends the run once
// the shell has polled.
struct SilentRow {
  int answers;
  const char* text;
};

uint64_t g_first_poll_cycle = 0;

void stop_at_first_poll() {
  uint32_t polls;
  std::memcpy(&polls, g_ram_base + BIOS_SHELL_POLLS, 4);
  if (polls == 0) return;
  g_first_poll_cycle = cycle_now();
  sched_request_stop();
}

class BiosSilentDrive : public biostest::BiosMachine, public ::testing::WithParamInterface<SilentRow> {
 protected:
  void SetUp() override {
    BiosMachine::SetUp();
    if (!biostest::run_bios_compiled()) GTEST_SKIP() << "no generated BIOS module is linked into this build";
  }
  void TearDown() override {
    set_frame_callback(nullptr);
    sched_stop_clear();
    cdrom_test_silence_after(-1);
    BiosMachine::TearDown();
  }
};

TEST_P(BiosSilentDrive, EveryWaitForASilentDriveEndsAtItsBound) {
  const SilentRow& row = GetParam();
  insert_disc(qrtest::guest_program("bios_calls.exe").string());
  cdrom_test_silence_after(row.answers);
  g_first_poll_cycle = 0;
  set_frame_callback(stop_at_first_poll);
  bios_call_hooks_config(0, 1);
  sched_run(&ctx);
  EXPECT_EQ(g_sched_state, SCHED_STOP);
  EXPECT_EQ(word(BIOS_BOOT_STAGE), static_cast<uint32_t>(BIOS_STAGE_NO_DISC));
  EXPECT_EQ(tty(), std::string("Quillrune stock BIOS QRSTOCK\nshell returned 0\n") + row.text);
  EXPECT_EQ(word(BIOS_SHELL_POLLS), 1u);
  EXPECT_EQ(word(BIOS_SHELL_DRIVE_STAT), static_cast<uint32_t>(BIOS_SHELL_NO_ANSWER));
  // The wait that was left hanging ran its 2 Mi turns, five cycles or more
  // each.
  EXPECT_GT(g_first_poll_cycle, uint64_t{10} << 20);
}

INSTANTIATE_TEST_SUITE_P(Waits, BiosSilentDrive,
                         ::testing::Values(SilentRow{0, "no disc boot\n"}, SilentRow{1, "no disc boot\n"},
                                           SilentRow{5, "boot file PSX.EXE\nno disc boot\n"}),
                         [](const auto& info) { return "After" + std::to_string(info.param.answers); });

// ---- a missing or short image -------------------------------------------------------------

TEST(BiosImageFile, MissingOrShortFileEndsTheRunWithItsMessage) {
  qrtest::TempDir dir;
  const std::string missing = (dir / "nothing.bin").string();
  const std::string shorter = (dir / "short.bin").string();
  std::vector<uint8_t> bytes(0x7FFFC, 0x11);
  qrtest::write_file(shorter, bytes.data(), bytes.size());
  const std::string longer = (dir / "long.bin").string();
  std::vector<uint8_t> big(0x80000 + 100, 0);
  big[0] = 1;
  big[0x80000] = 0x7F;  // beyond the ROM: not part of the word sum
  qrtest::write_file(longer, big.data(), big.size());
  struct Case {
    std::string path;
    int status;
    std::string message;
  } cases[] = {
      {missing, 1, "FATAL: cannot open BIOS file: " + missing + "\n"},
      {shorter, 1, "FATAL: BIOS file " + shorter + " is 524284 bytes (expected 524288)\n"},
      {longer, 0, ""},
  };
  for (const Case& c : cases) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(pipefd[1], 2);
      close(pipefd[0]);
      load_bios_image(c.path.c_str());
      _exit(bus_bios_checksum() == 1 ? 0 : 7);
    }
    close(pipefd[1]);
    std::string err;
    char buf[256];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.path;
    EXPECT_EQ(err, c.message);
  }
}

}  // namespace
