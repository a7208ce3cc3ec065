// The module generated from the stock BIOS image the build makes: one module
// in the program's table, a descriptor that identifies build/bios/openbios.bin,
// sorted distinct rows, entry stubs that resume the function holding their
// label at its KSEG1 image address, and block spans that follow the kernel
// rows.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "bios/bios_layout.h"
#include "include/psx_runtime.h"
#include "support/test_support.h"
#include "tests/overlay/descriptor_check.h"
#include "tests/recomp/recomp_machine.h"

// Checks the generated BIOS module from three sides: the tables linked into the test, the image
// file they were made from, and the generated C text. Rows are looked up by key, and in_kernel and
// image_address turn such a key into the address the compiled code resumes at. The text scan is
// first matched against the linked rows, so what it finds holds for the linked code too. The last
// test goes further and runs kernel functions on a machine whose kernel copy has been altered.
extern "C" const BiosDispatchTable bios_table;

namespace {

std::string generated_text(const std::string& name) {
  const std::vector<uint8_t> b = qrtest::read_file(qrtest::build_path("generated/bios/" + name));
  return std::string(b.begin(), b.end());
}

// The end is exclusive, matching the size check further down, where the kernel's size is end minus
// start.
bool in_kernel(uint32_t key) {
  return key >= BIOS_KERNEL_RAM && key < BIOS_KERNEL_END;
}

// The KSEG1 address in the image of the word a key names.
uint32_t image_address(uint32_t key) {
  // Kernel rows are keyed by their RAM address, so they are moved to the place in the image the
  // kernel is copied from. Other keys are physical addresses and just gain the KSEG1 bits:
  // 0x1FC00000 becomes 0xBFC00000.
  if (in_kernel(key)) return key - BIOS_KERNEL_RAM + BIOS_KERNEL_ROM;
  return key | 0xA0000000u;
}

TEST(StockBiosModule, IsTheProgramsOnlyModule) {
  // Must stop the test on failure, as the next line indexes the table.
  ASSERT_EQ(bios_module_count, 1u);
  const BiosModule* m = bios_modules[0];
  ASSERT_NE(m, nullptr);
  EXPECT_NE(m->enter_exception, nullptr);
  EXPECT_NE(m->call, nullptr);
  EXPECT_EQ(cps_mode, 1u) << "the unit's constructor ran";
}

TEST(StockBiosModule, DescriptorIdentifiesTheBuiltImage) {
  const std::vector<uint8_t> img = qrtest::read_file(qrtest::build_path("bios/openbios.bin"));
  // A wrong size ends the test before the checksums are taken over the image.
  ASSERT_EQ(img.size(), static_cast<size_t>(BIOS_ROM_SIZE));
  const BiosImageDescriptor* d = bios_modules[0]->descriptor;
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->kbless_ram_lo, static_cast<uint32_t>(BIOS_KERNEL_RAM));
  EXPECT_EQ(d->kbless_ram_hi, static_cast<uint32_t>(BIOS_KERNEL_END));
  // An offset from the start of the image, not an address.
  EXPECT_EQ(d->kbless_rom_off, static_cast<uint32_t>(BIOS_KERNEL_ROM - BIOS_ROM_BASE));
  EXPECT_EQ(d->shell_entry_phys, static_cast<uint32_t>(BIOS_SHELL_RAM & 0x1FFFFFFF));
  EXPECT_EQ(d->deliver_event_ret, 0u);
  EXPECT_EQ(d->size, static_cast<uint32_t>(BIOS_ROM_SIZE));
  biosmodtest::expect_descriptor_checksums(d, img);
  EXPECT_STREQ(d->image_id, BIOS_IMAGE_ID);
  EXPECT_EQ(d->bundled, 1);
}

TEST(StockBiosModule, RowsAreSortedDistinctAndFoldTheCopies) {
  const BiosDispatchTable& t = bios_table;
  ASSERT_GT(t.row_count, 0u);
  for (uint32_t i = 0; i < t.row_count; ++i) {
    EXPECT_NE(t.rows[i].code, nullptr) << i;
    if (i > 0) {
      // Strictly less, so one comparison proves both the order and the absence of duplicate keys.
      EXPECT_LT(t.rows[i - 1].key, t.rows[i].key) << "row " << i;
    }
  }
  // The ROM keys and the shell's address are compared with their segment bits masked off.
  EXPECT_EQ(t.kernel_rom_key, static_cast<uint32_t>(BIOS_KERNEL_ROM & 0x1FFFFFFF));
  EXPECT_EQ(t.kernel_ram, static_cast<uint32_t>(BIOS_KERNEL_RAM));
  EXPECT_EQ(t.kernel_size, static_cast<uint32_t>(BIOS_KERNEL_END - BIOS_KERNEL_RAM));
  EXPECT_EQ(t.shell_rom_key, static_cast<uint32_t>(BIOS_SHELL_ROM & 0x1FFFFFFF));
  EXPECT_EQ(t.shell_phys, static_cast<uint32_t>(BIOS_SHELL_RAM & 0x1FFFFFFF));
  EXPECT_EQ(t.shell_size, static_cast<uint32_t>(BIOS_SHELL_MAX));
  // The reset vector and the kernel's first word are compiled.
  bool reset = false, kernel = false;
  for (uint32_t i = 0; i < t.row_count; ++i) {
    reset = reset || t.rows[i].key == (BIOS_ROM_BASE & 0x1FFFFFFF);
    kernel = kernel || t.rows[i].key == BIOS_KERNEL_RAM;
  }
  EXPECT_TRUE(reset);
  EXPECT_TRUE(kernel);
}

TEST(StockBiosModule, EveryLabelStubResumesTheFunctionHoldingItsLabel) {
  // The rows as the generated unit lists them must be the linked rows.
  const std::string unit = generated_text("openbios_dispatch.c");
  // Captures the key and the kind of each row; the kind is what the linked table cannot tell,
  // since it holds bare function pointers.
  const std::regex row_re(R"(\{0x([0-9A-F]{8})u, (fn|stub|miss)_([0-9A-F]{8})\})");
  std::vector<std::pair<uint32_t, std::string>> rows;
  for (std::sregex_iterator it(unit.begin(), unit.end(), row_re), end; it != end; ++it)
    rows.push_back({static_cast<uint32_t>(std::stoul((*it)[1], nullptr, 16)), (*it)[2]});
  const BiosDispatchTable& t = bios_table;
  ASSERT_EQ(rows.size(), t.row_count);
  // Ties the text to the linked table row by row, in the same order.
  for (uint32_t i = 0; i < t.row_count; ++i) ASSERT_EQ(rows[i].first, t.rows[i].key) << i;

  // Each generated function's resume cases.
  std::map<uint32_t, std::string> bodies;
  // The parts are numbered from 000 and reading stops at the first missing number, so the
  // numbering must have no gaps.
  for (int part = 0;; ++part) {
    char name[32];
    std::snprintf(name, sizeof name, "openbios_%03d.c", part);
    if (!std::filesystem::exists(qrtest::build_path(std::string("generated/bios/") + name))) break;
    const std::string text = generated_text(name);
    const std::regex fn_re(R"(\nvoid fn_([0-9A-F]{8})\(CpuContext\* ctx\) \{)");
    for (std::sregex_iterator it(text.begin(), text.end(), fn_re), end; it != end; ++it) {
      const size_t from = static_cast<size_t>(it->position(0));
      // A body ends at the first closing brace in column one; this relies on inner braces being
      // indented.
      const size_t to = text.find("\n}\n", from);
      bodies[static_cast<uint32_t>(std::stoul((*it)[1], nullptr, 16))] = text.substr(from, to - from);
    }
  }
  ASSERT_FALSE(bodies.empty());

  // Expects the exact layout of a stub: store the resume address in pc, then call the function. A
  // change in the generator's formatting has to be followed here.
  const std::regex stub_re(
      R"(static void stub_([0-9A-F]{8})\(CpuContext\* ctx\) \{\n  ctx->pc = 0x([0-9A-F]{8})u;\n  fn_([0-9A-F]{8})\(ctx\);\n\})");
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> stubs;  // key -> (value, function)
  for (std::sregex_iterator it(unit.begin(), unit.end(), stub_re), end; it != end; ++it)
    stubs[static_cast<uint32_t>(std::stoul((*it)[1], nullptr, 16))] = {
        static_cast<uint32_t>(std::stoul((*it)[2], nullptr, 16)),
        static_cast<uint32_t>(std::stoul((*it)[3], nullptr, 16))};

  // The latest function row passed so far. Rows ascend by key, so a label belongs to the last
  // function that starts before it.
  uint32_t holder = 0;
  size_t stub_rows = 0;
  for (const auto& [key, kind] : rows) {
    if (kind == "fn") {
      holder = key;
      EXPECT_TRUE(bodies.count(key)) << std::hex << key;
      continue;
    }
    // A "miss" row is neither checked nor made the holder, so labels after it still count towards
    // the function before it.
    if (kind != "stub") continue;
    ++stub_rows;
    ASSERT_TRUE(stubs.count(key)) << std::hex << key;
    const auto [value, fn] = stubs[key];
    EXPECT_EQ(value, image_address(key)) << std::hex << key;
    EXPECT_EQ(fn, holder) << std::hex << "label row 0x" << key;
    char want[48];
    // The function needs a case for the very address the stub stores, or the resume would not
    // reach the label.
    std::snprintf(want, sizeof want, "case 0x%08Xu: goto L_%08X;", value, value);
    EXPECT_NE(bodies[fn].find(want), std::string::npos)
        << std::hex << "function 0x" << fn << " has no case for 0x" << value;
  }
  // Together with the lookup above, equal counts show that no stub in the text lacks a row.
  EXPECT_EQ(stub_rows, stubs.size());
  EXPECT_GT(stub_rows, 0u);
}

TEST(StockBiosModule, BlockSpansFollowTheKernelRowsAndPatchRangeEndsAreRows) {
  const BiosDispatchTable& t = bios_table;
  const BiosModule* m = bios_modules[0];
  std::vector<uint32_t> kernel_keys;
  for (uint32_t i = 0; i < t.row_count; ++i)
    if (in_kernel(t.rows[i].key)) kernel_keys.push_back(t.rows[i].key);
  // Spans and kernel rows pair up by index below, so the counts must agree before the loop.
  ASSERT_EQ(m->block_span_count, kernel_keys.size());
  ASSERT_LE(m->block_span_count, 4096u);
  for (uint32_t i = 0; i < m->block_span_count; ++i) {
    const BiosBlockSpan& s = m->block_spans[i];
    EXPECT_EQ(s.pc, kernel_keys[i]) << i;
    EXPECT_LE(s.function_start, s.pc) << std::hex << s.pc;
    EXPECT_LT(s.pc, s.function_end) << std::hex << s.pc;
    EXPECT_LE(s.function_end, static_cast<uint32_t>(BIOS_KERNEL_END)) << std::hex << s.pc;
    // The span's start is a row of its own (the function or the thunk).
    bool start_is_row = false;
    for (uint32_t k : kernel_keys) start_is_row = start_is_row || k == s.function_start;
    EXPECT_TRUE(start_is_row) << std::hex << s.pc;
    // Neighbouring spans with the same start belong to one function and may share their range; the
    // overlap check applies where the start changes.
    if (i > 0 && m->block_spans[i - 1].function_start != s.function_start) {
      EXPECT_LE(m->block_spans[i - 1].function_end, s.function_start) << "spans overlap at 0x" << std::hex << s.pc;
    }
  }
  for (uint32_t i = 0; i < m->kernel_patch_range_count; ++i) {
    const KernelPatchRange& r = m->kernel_patch_ranges[i];
    EXPECT_LT(r.lo, r.hi);
    bool end_is_row = false, inner_row = false;
    for (uint32_t k : kernel_keys) {
      end_is_row = end_is_row || k == r.hi;
      // Both bounds are excluded: a row may sit on the first word or on the end, but none may
      // enter halfway through the range.
      inner_row = inner_row || (k > r.lo && k < r.hi);
    }
    EXPECT_TRUE(end_is_row) << std::hex << "range end 0x" << r.hi;
    EXPECT_FALSE(inner_row) << std::hex << "a row inside the range from 0x" << r.lo;
  }
}

using StockPatchGuard = recomptest::Machine;

TEST_F(StockPatchGuard, AChangedWordStopsTheKernelAtTheFirstInstructionOfItsRange) {
  const std::vector<uint8_t> img = qrtest::read_file(qrtest::build_path("bios/openbios.bin"));
  const BiosModule* m = bios_modules[0];
  const BiosDispatchTable& t = bios_table;
  ASSERT_GT(m->kernel_patch_range_count, 0u);
  for (uint32_t i = 0; i < m->kernel_patch_range_count; ++i) {
    const KernelPatchRange r = m->kernel_patch_ranges[i];
    // The function holding the range, from its block span and row.
    uint32_t fn_key = 0;
    // Spans of one function carry the same start, so it does not matter which matching one is seen
    // last.
    for (uint32_t s = 0; s < m->block_span_count; ++s)
      if (m->block_spans[s].function_start <= r.lo && r.lo < m->block_spans[s].function_end)
        fn_key = m->block_spans[s].function_start;
    void (*fn)(CpuContext*) = nullptr;
    for (uint32_t k = 0; k < t.row_count; ++k)
      if (t.rows[k].key == fn_key) fn = t.rows[k].code;
    ASSERT_NE(fn, nullptr) << std::hex << "range 0x" << r.lo;
    // The kernel copy as the boot leaves it, with the range's last word changed.
    SetUp();
    // Copied afresh for each range, so the word changed for one does not disturb the next.
    std::memcpy(g_ram_base + BIOS_KERNEL_RAM, img.data() + (BIOS_KERNEL_ROM - BIOS_ROM_BASE),
                BIOS_KERNEL_END - BIOS_KERNEL_RAM);
    // Flipping a bit guarantees a difference whatever the image holds. The last word is altered
    // while execution starts at the first, which shows the whole range is checked before any of it
    // runs.
    poke32(r.hi - 4, peek32(r.hi - 4) ^ 0x00010000u);
    // Resumed at the range's first word (its KSEG1 image address), the code
    // leaves at once with that word's kernel address.
    ctx.pc = image_address(r.lo);
    fn(&ctx);
    // The pc went in as an image address and comes out as the kernel RAM address, so it also
    // proves that the code wrote it.
    EXPECT_EQ(ctx.pc, r.lo) << std::hex << "range 0x" << r.lo;
    EXPECT_EQ(g_guest_call_depth, 0u);
    EXPECT_EQ(g_cur_guest_fn, fn_key);
  }
}

}  // namespace
