// The stock BIOS's kernel as programs see it, booted from a disc: the
// exception handler (interrupts through the default handlers, the priority
// chains and the custom exit, its own SYSCALL service, thread switches made
// inside it) in both scheduler modes, Exec, the program entry state with
// SYSTEM.CNF's TCB, EVENT and STACK, the event calls against the runtime's
// kernel-call tier, and the breaks that stop the run. The BIOS runs in the
// interpreting test machine, and once through the module generated from it.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/psxexe.h"
#include "bios/test_programs/bios_calls.h"
#include "bios/test_programs/bios_irq.h"
#include "core/pages.h"
#include "core/fatal_helper.h"
#include "guest/tests/exceptions/exc_console.h"
#include "guest/tests/exceptions/exceptions.h"
#include "tests/bios/bios_fixture.h"

extern "C" {
const GameFunctionRow* fx_exc_game_dispatch_row(uint32_t pc);
int fx_exc_game_compiled_entry(uint32_t pc);
const GameFunctionRow* fx_excc_game_dispatch_row(uint32_t pc);
int fx_excc_game_compiled_entry(uint32_t pc);
}

namespace {

using biostest::backend;

class BiosKernel : public biostest::BiosMachine {
 protected:
  uint32_t entry_of(const std::string& exe) {
    std::string msg;
    const PsxExeImage img = psxexe_load_file(exe, msg);
    EXPECT_TRUE(img.valid) << msg;
    return img.valid ? psxexe_header_word(img.header, kPsxExeEntryOffset) : 0;
  }
  // What bios_irq.exe leaves, checked the same way whichever backend ran it.
  void expect_irq_results() {
    uint32_t r[BI_COUNT];
    for (uint32_t i = 0; i < BI_COUNT; ++i) r[i] = word(BIOS_IRQ_RESULTS + 4 * i);
    ASSERT_EQ(r[BI_DONE], static_cast<uint32_t>(BIOS_IRQ_DONE_MAGIC));

    // The kernel's SYSCALL service: resumes after the instruction; 1 answers
    // and clears the interrupt enable, 2 sets it with IM2, others leave the
    // registers alone, 3 switches threads.
    EXPECT_EQ(r[BI_KSYS_CAUSE] & 0x7Cu, 0x20u) << "entered as a SYSCALL";
    EXPECT_EQ(r[BI_KSYS_ENTER_V0], 1u);
    EXPECT_EQ(r[BI_KSYS_ENTER_SR], 0u);
    EXPECT_EQ(r[BI_KSYS_ENTER_AGAIN_V0], 0u);
    EXPECT_EQ(r[BI_KSYS_EXIT_SR], 0x401u);
    EXPECT_EQ(r[BI_KSYS_OTHER_V0], 0x7777u);
    EXPECT_EQ(r[BI_KSYS_OTHER_S0], 0x13572468u);
    EXPECT_EQ(r[BI_KSYS_THREAD_RAN], 1u);
    EXPECT_EQ(r[BI_KSYS_SWITCH_V0], 1u) << "the thread that switched away resumes with 1";

    // VBlank through the default handler delivers the root-counter 3 event.
    EXPECT_EQ(r[BI_WAIT_EVENT], 1u);
    EXPECT_EQ(r[BI_WAIT_STATUS_AFTER], 0x2000u);
    EXPECT_EQ(r[BI_WAIT_BAD_HANDLE], 0u) << "a handle past the table is refused, not waited on";
    EXPECT_EQ(r[BI_HANDLER_CALLS], 1u);
    EXPECT_EQ(r[BI_HANDLER_IN_EXCEPTION], 1u) << "event handlers run inside the exception handler";

    // A chain entry that acknowledges VBlank itself: its second handler gets
    // the first one's answer, and the default handler has nothing left to do.
    EXPECT_EQ(r[BI_CHAIN_SECOND_CALLS], 1u);
    EXPECT_EQ(r[BI_CHAIN_SECOND_ARG], 0x77u);
    EXPECT_EQ(r[BI_CHAIN_EVENT_TEST], 0u);
    EXPECT_EQ(r[BI_CHAIN_S0], 0x5A5A1234u) << "the interrupted loop's registers come back";

    // The custom exit: the program's register set with 1, still inside the
    // handler, then ReturnFromException resumes the interrupted loop intact.
    EXPECT_GE(r[BI_CUSTOM_CALLS], 1u);
    EXPECT_EQ(r[BI_CUSTOM_V0], 1u);
    EXPECT_EQ(r[BI_CUSTOM_IN_EXCEPTION], 1u);
    EXPECT_EQ(r[BI_CUSTOM_S0], 0x5A5A1234u);
    EXPECT_EQ(r[BI_CUSTOM_S7], 0x7E7E5678u);
    EXPECT_EQ(r[BI_DEFAULT_EXIT_IN_EXCEPTION], 0u);

    // The other default handlers deliver their events: root counter 2 (left
    // pending as ChangeClearRCnt asked), the CD-ROM's acknowledge answer, and
    // DMA completion with the channel's flag cleared.
    EXPECT_EQ(r[BI_RCNT_WAIT], 1u);
    EXPECT_EQ(r[BI_RCNT_KEPT_ISTAT], 0x40u);
    EXPECT_EQ(r[BI_CD_WAIT], 1u);
    EXPECT_EQ(r[BI_CD_IRQ_TYPE], 3u) << "the drive's own flag is left to the program";
    EXPECT_EQ(r[BI_DMA_WAIT], 1u);
    EXPECT_EQ(r[BI_DMA_DICR_FLAGS], 0u);
    EXPECT_EQ(r[BI_DMA_OT_END], 0x00FFFFFFu) << "the transfer ran";

    // ChangeThread inside a handler: the handler's exit resumes the other
    // thread (with interrupts on, as OpenThread's pushed SR says); it switches
    // back through SYSCALL 3 and the main thread goes on where it was.
    EXPECT_EQ(r[BI_THREAD_RAN], 1u);
    EXPECT_EQ(r[BI_THREAD_SR] & 0x40Fu, 0x401u);
    EXPECT_EQ(r[BI_THREAD_BACK_S0], 0x5A5A1234u);
    EXPECT_EQ(r[BI_THREAD_CLOSED], 1u);

    // Exec: arguments, the header's stack and gp, the BSS cleared, and ra at
    // the kernel's program-returned routine (jr zero, clearing ra so that
    // no call into the program is resumed).
    EXPECT_EQ(r[BI_CHILD_ARGC], 3u);
    EXPECT_EQ(r[BI_CHILD_ARGV], 0x80012340u);
    EXPECT_EQ(r[BI_CHILD_SP], static_cast<uint32_t>(BIOS_IRQ_CHILD_STACK + BIOS_IRQ_CHILD_STACK_SIZE));
    EXPECT_EQ(r[BI_CHILD_GP], 0x80055550u);
    EXPECT_EQ(r[BI_CHILD_BSS], 1u);
    EXPECT_EQ(word(r[BI_CHILD_RA]), 0x00000008u) << "jr zero";
    EXPECT_EQ(word(r[BI_CHILD_RA] + 4), 0x0000F825u) << "ra = 0 (or ra, zero, zero)";

    // The handler acknowledged what it served: no VBlank pending was left
    // unmasked, and the program's own I_MASK writes stand.
    EXPECT_EQ(word(BIOS_IN_EXCEPTION), 0u);
  }
  // Boots the disc holding exe and runs until the program ends the run.
  void boot(const std::string& exe) {
    backend().watch_pc = entry_of(exe);
    bios_call_hooks_config(0, 1);
    sched_run(&ctx);
  }
};

// Run in both scheduler modes: deterministic TCB switching and host fibers.
class BiosKernelModes : public BiosKernel, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    setenv("PSX_HLE_SCHEDULER", GetParam(), 1);
    BiosKernel::SetUp();
  }
  void TearDown() override {
    BiosKernel::TearDown();
    unsetenv("PSX_HLE_SCHEDULER");
    env_cache_reset();
  }
};

TEST_P(BiosKernelModes, ExceptionHandlerServesInterruptsSyscallsExitsAndThreadSwitches) {
  const std::string exe = qrtest::guest_program("bios_irq.exe").string();
  insert_disc(exe);
  ASSERT_EQ(sched_hle_enabled(), GetParam()[0] == '1' ? 1 : 0);
  boot(exe);
  ASSERT_TRUE(backend().halted) << "the Exec child ends the run by returning";
  expect_irq_results();
}

INSTANTIATE_TEST_SUITE_P(Scheduler, BiosKernelModes, ::testing::Values("1", "0"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param[0] == '1' ? "Deterministic" : "Fibers");
                         });

// The kernel's event calls give what the runtime's kernel-call tier gives:
// the same program, run once with the kernel serving the calls and once with
// the tier on (as with a descriptor that names an event-return anchor),
// leaves the same answers and the same event table.
TEST_F(BiosKernel, EventCallsAnswerAsTheKernelCallTierDoes) {
  const std::string exe = qrtest::guest_program("bios_calls.exe").string();
  struct Run {
    std::vector<uint32_t> results, table;
    uint32_t host_routes = 0;
  } runs[2];
  for (int tier = 0; tier < 2; ++tier) {
    SCOPED_TRACE(tier);
    TearDown();
    SetUp();
    g_active_bios_image.deliver_event_ret = tier ? BIOS_KERNEL_RAM : 0;
    insert_disc(exe);
    bios_call_hooks_config(tier, 1);
    ASSERT_EQ(bios_hle_fallback_active() != 0, tier == 1);
    sched_run(&ctx);
    ASSERT_TRUE(backend().halted);
    for (uint32_t i = BC_OPEN; i <= BC_WORD_PAST_TABLE; ++i)
      runs[tier].results.push_back(word(BIOS_CALLS_RESULTS + 4 * i));
    for (uint32_t a = word(0x120), end = a + word(0x124); a < end; a += 4) runs[tier].table.push_back(word(a));
    for (uint64_t seq = 0; seq < hle_dump_ring(); ++seq) {
      const BiosCallTraceEntry* e = hle_dump_helper(seq);
      if (e && e->vec == 0xB0 && e->route == BIOS_ROUTE_HOST) ++runs[tier].host_routes;
    }
  }
  EXPECT_EQ(runs[0].host_routes, 0u);
  EXPECT_GE(runs[1].host_routes, 10u) << "the tier served the event calls";
  EXPECT_EQ(runs[0].results, runs[1].results);
  EXPECT_EQ(runs[0].table, runs[1].table);
}

// The program entry: the stack from the header when it names one, else from
// SYSTEM.CNF, else the default; fresh thread and event tables of the sizes
// SYSTEM.CNF asks for; interrupts off with IM2 set, BEV clear, I_MASK 0.
TEST_F(BiosKernel, ProgramEntryFollowsTheHeaderAndSystemCnf) {
  const std::string builder_cnf = "TCB = 4\r\nEVENT = 10\r\nSTACK = 801FFFF0\r\n";
  struct Case {
    const char* name;
    std::string cnf;
    uint32_t s_addr, s_size;
    uint32_t sp, tcbs, events;
  } cases[] = {
      {"builder defaults", builder_cnf, 0, 0, 0x801FFFF0, 4, 16},
      {"SYSTEM.CNF values", "TCB = 6\r\nEVENT = 20\r\nSTACK = 801FF000\r\n", 0, 0, 0x801FF000, 6, 32},
      {"header stack", builder_cnf, 0x801E0000, 0x1000, 0x801E1000, 4, 16},
      {"no values", "TCB = x\r\nEVENT = 00\r\nSTACK = zzzzzzzz\r\n", 0, 0, 0x801FFFF0, 4, 16},
  };
  std::vector<uint8_t> exe = qrtest::read_file(qrtest::guest_program("bios_calls.exe"));
  const uint32_t entry = entry_of(qrtest::guest_program("bios_calls.exe").string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::memcpy(exe.data() + 0x30, &c.s_addr, 4);
    std::memcpy(exe.data() + 0x34, &c.s_size, 4);
    const std::string path = (dir / "prog.exe").string();
    qrtest::write_file(path, exe.data(), exe.size());
    insert_disc(path, builder_cnf, c.cnf);
    backend().watch_pc = entry;
    bios_call_hooks_config(0, 1);
    sched_run(&ctx);
    const biostest::EntrySnapshot& e = backend().entry;
    ASSERT_TRUE(e.reached);
    EXPECT_EQ(e.gpr[29], c.sp);
    EXPECT_EQ(e.gpr[30], c.sp);
    EXPECT_EQ(word(BIOS_BOOT_EXE_SP), c.sp);
    EXPECT_EQ(e.sr & 0x401, 0x401u) << "interrupts enabled (IEc and IM2), as the console's LoadExec leaves them";
    EXPECT_EQ(e.sr & (1u << 22), 0u) << "BEV clear";
    EXPECT_EQ(e.i_mask, 0u);
    EXPECT_NE(e.gpr[31], 0u);
    EXPECT_EQ(word(e.gpr[31]), 0x00000008u) << "ra at the program-returned routine";
    EXPECT_EQ(word(0x114), c.tcbs * 192);
    EXPECT_EQ(word(0x124), c.events * 28);
    EXPECT_EQ(word(0x120), word(0x110) + c.tcbs * 192);
    EXPECT_EQ(word(word(0x108)), word(0x110)) << "TCB 0 is current";
    EXPECT_EQ(word(word(0x110)), 0x4000u);
    EXPECT_TRUE(backend().halted);
    EXPECT_EQ(word(BIOS_CALLS_RESULTS + 4 * BC_DONE), static_cast<uint32_t>(BIOS_CALLS_DONE_MAGIC))
        << "the program ran";
  }
}

// What the kernel cannot serve stops the run with a break naming it: an
// exception other than an interrupt or a SYSCALL (here the address error a
// misaligned load raises), and a call of an unimplemented table slot.
TEST_F(BiosKernel, UnservedExceptionsAndMissingFunctionsBreakWithTheirCode) {
  const std::string exe = qrtest::guest_program("bios_fault.exe").string();
  // The first unimplemented C0 slot, as the image's table says.
  const std::vector<uint8_t> img = qrtest::read_file(biostest::image_path());
  auto rom_word = [&](uint32_t kernel_addr) {
    uint32_t w;
    std::memcpy(&w, img.data() + (BIOS_KERNEL_ROM - BIOS_ROM_BASE) + (kernel_addr - BIOS_KERNEL_RAM), 4);
    return w;
  };
  uint32_t missing = 0xFFFFFFFFu;
  for (uint32_t fn = 0; fn < BIOS_C0_COUNT && missing == 0xFFFFFFFFu; ++fn)
    if ((rom_word(rom_word(BIOS_C0_TABLE + 4 * fn)) & 0xFC00003Fu) == 0x0Du) missing = fn;
  ASSERT_NE(missing, 0xFFFFFFFFu);

  struct Case {
    uint32_t mode;
    uint32_t code;
  } cases[] = {{1, 0xE004}, {2, 0xC000 | missing}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TearDown();
    SetUp();
    insert_disc(exe);
    const guestmachine::FatalOutcome out = guestmachine::run_fatal([&] {
      poke32(0x801F0000, c.mode);
      bios_call_hooks_config(0, 1);
      sched_run(&ctx);
    });
    EXPECT_TRUE(out.exited);
    EXPECT_EQ(out.status, 1);
    char want[32];
    std::snprintf(want, sizeof want, ", code=0x%05X\n", c.code);
    EXPECT_EQ(out.crash_text.rfind("BREAK @ PC=0x", 0), 0u) << out.crash_text;
    EXPECT_NE(out.crash_text.find(want), std::string::npos) << out.crash_text;
  }
}

}  // namespace

namespace {

// The same programs through the BIOS module generated from the image: the
// kernel, ROM and shell run as compiled code (the programs themselves are
// interpreted), with the kernel-bless test on the kernel copy.
class BiosKernelCompiled : public BiosKernel {
 protected:
  void SetUp() override {
    BiosKernel::SetUp();
    ASSERT_EQ(bios_module_count, 1u);
    const BiosModule* m = bios_modules[0];
    const BiosImageDescriptor& d = *m->descriptor;
    g_active_bios_image = d;
    src_ = {m->block_spans,  m->block_span_count, m->kernel_patch_ranges, m->kernel_patch_range_count,
            d.kbless_ram_lo, d.kbless_ram_hi,     d.kbless_rom_off,       g_bios_rom};
    kernel_bless_source_set(&src_);
    ExecBackendFake f{};
    f.enter_exception = m->enter_exception;
    f.call = m->call;
    exec_backend_fake_set(&f);
  }
  void TearDown() override {
    kernel_bless_source_set(nullptr);
    BiosKernel::TearDown();
  }
  KernelBlessSource src_{};
};

// The CPU exceptions a program raises reach its own handler through the
// kernel (A0 0x40, hooked; once a handler chain entry) with what the console
// shows, and the program goes on past each fault: run interpreted, and as the
// generated code of its game unit (the cases and handlers run through their
// physical alias, where the unit's rows are).
class ProgramExceptions : public BiosKernelCompiled, public ::testing::WithParamInterface<bool> {
 protected:
  // Boots the program from a disc and runs it to its end: interpreted, or as
  // the generated code of its game unit (row and entry of the unit's module).
  void run_program(const char* name, const GameFunctionRow* (*unit_row)(uint32_t), int (*unit_entry)(uint32_t)) {
    const bool generated = GetParam();
    const std::string exe = qrtest::guest_program(name).string();
    std::string msg;
    const PsxExeImage image = psxexe_load_file(exe, msg);
    ASSERT_TRUE(image.valid) << msg;
    if (generated) {
      // The text image the unit was made from, as start-up registers it.
      ram_code_image_register(psxexe_header_word(image.header, kPsxExeLoadAddressOffset) & 0x1FFFFFu,
                              image.payload.data(), static_cast<uint32_t>(image.payload.size()));
      ExecBackendFake f{};
      f.enter_exception = bios_modules[0]->enter_exception;
      f.call = bios_modules[0]->call;
      f.unit_row = unit_row;
      f.unit_compiled_entry = unit_entry;
      exec_backend_fake_set(&f);
    }
    insert_disc(exe);
    bios_call_hooks_config(0, 1);
    sched_run(&ctx);
    EXPECT_EQ(g_sched_state, SCHED_GUEST_RETURNED) << "the program ended through A0 exit";
    if (generated) {
      EXPECT_GT(exec_backend_fake_counts().game_dispatches, 3u) << "the program ran as generated code";
    }
  }
};

TEST_P(ProgramExceptions, HandlerSeesEachFaultAndTheProgramResumes) {
  run_program("exceptions.exe", fx_exc_game_dispatch_row, fx_exc_game_compiled_entry);
  auto r = [](uint32_t c, uint32_t f) { return word(EXC_RESULTS_ADDR + 4 * EXC_WORD(c, f)); };
  const uint32_t sr = word(EXC_RESULTS_ADDR + 4 * EXC_SR_BEFORE);
  struct Want {
    uint32_t code;
    bool delay_slot;
    bool bad_address;
  } const want[EXC_CASES] = {{10, false, false}, {10, false, false}, {6, false, false},
                             {5, false, true},   {5, true, true},    {10, false, false}};
  for (uint32_t c = 0; c < EXC_CASES; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(r(c, EXC_F_SEEN), 1u) << "the handler ran once";
    EXPECT_EQ(r(c, EXC_F_RESUMED), 1u);
    const uint32_t cause = r(c, EXC_F_CAUSE);
    EXPECT_EQ((cause >> 2) & 31u, want[c].code) << std::hex << cause;
    EXPECT_EQ(cause >> 31, want[c].delay_slot ? 1u : 0u) << "branch-delay bit";
    EXPECT_EQ(r(c, EXC_F_EPC) & 0x1FFFFFFFu, r(c, EXC_F_WANT_EPC) & 0x1FFFFFFFu) << std::hex << r(c, EXC_F_EPC);
    if (want[c].bad_address) {
      EXPECT_EQ(r(c, EXC_F_BADVADDR), r(c, EXC_F_WANT_BAD));
      EXPECT_NE(r(c, EXC_F_WANT_BAD) & 1u, 0u);
    }
    // Interrupts off and kernel mode in the handler, the program's pair pushed.
    EXPECT_EQ(r(c, EXC_F_SR_IN) & 0x3Fu, (sr & 0xFu) << 2);
    EXPECT_EQ(r(c, EXC_F_SR_SAVED) & 0x3Fu, (sr & 0xFu) << 2);
  }
  EXPECT_EQ(r(EXC_CASE_BUS, EXC_F_WANT_EPC), 0x1F800000u) << "the fetch named the scratchpad";
  EXPECT_EQ(word(EXC_RESULTS_ADDR + 4 * EXC_SR_AFTER), sr) << "rfe left the program's SR";
  EXPECT_EQ(word(EXC_RESULTS_ADDR + 4 * EXC_DONE), EXC_DONE_MAGIC) << "the program's own checks";
}

// The words whose exceptions the console decides: COP0 with rs 31 and SWC0
// with SR.CU0 set run without one (SWC0 without it is reserved), every GTE
// move, load, store and command raises coprocessor unusable naming unit 2
// while SR.CU2 is clear (in a delay slot naming the branch), an undefined GTE
// command changes nothing and the program goes on, and code stored in the
// SPU's and the DMA controller's registers runs and returns.
TEST_P(ProgramExceptions, ConsoleDecidesWhichWordsRaiseAnException) {
  run_program("exc_console.exe", fx_excc_game_dispatch_row, fx_excc_game_compiled_entry);
  auto r = [](uint32_t c, uint32_t f) { return word(EXCC_RESULTS_ADDR + 4 * EXCC_WORD(c, f)); };
  struct Want {
    const char* name;
    uint32_t code;
  } const want[EXCC_CASE_COUNT] = {
#define EXCC_WANT(name, code) {#name, code},
      EXCC_CASES(EXCC_WANT)
#undef EXCC_WANT
  };
  for (uint32_t c = 0; c < EXCC_CASE_COUNT; ++c) {
    SCOPED_TRACE(want[c].name);
    EXPECT_EQ(r(c, EXCC_F_RESUMED), 1u);
    if (want[c].code == 0) {
      EXPECT_EQ(r(c, EXCC_F_SEEN), 0u) << "no exception, cause " << std::hex << r(c, EXCC_F_CAUSE);
      continue;
    }
    EXPECT_EQ(r(c, EXCC_F_SEEN), 1u);
    const uint32_t cause = r(c, EXCC_F_CAUSE);
    EXPECT_EQ((cause >> 2) & 31u, want[c].code) << std::hex << cause;
    EXPECT_EQ((cause >> 28) & 3u, want[c].code == 11 ? 2u : 0u) << "the unit named";
    EXPECT_EQ(cause >> 31, c == EXCC_SWC2_SLOT ? 1u : 0u) << "branch-delay bit";
    EXPECT_EQ(r(c, EXCC_F_EPC) & 0x1FFFFFFFu, r(c, EXCC_F_WANT_EPC) & 0x1FFFFFFFu) << std::hex << r(c, EXCC_F_EPC);
  }
  EXPECT_EQ(r(EXCC_GTE_UNDEFINED, EXCC_F_RESULT), EXCC_GTE_KEPT) << "IR1 and FLAG as before";
  EXPECT_EQ(r(EXCC_SPU_CODE, EXCC_F_RESULT), EXCC_SPU_ANSWER);
  EXPECT_EQ(r(EXCC_DMA_CODE, EXCC_F_RESULT), EXCC_DMA_ARG);
  EXPECT_EQ(word(EXCC_RESULTS_ADDR + 4 * EXCC_DONE), EXCC_DONE_MAGIC) << "the program's own checks";
}

INSTANTIATE_TEST_SUITE_P(Runs, ProgramExceptions, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Generated" : "Interpreted"); });

// An exception no handler of the program takes ends the run with the kernel's
// SystemErrorUnresolvedException, whose break names the cause; it never
// completes as if the program had ended.
TEST_F(BiosKernelCompiled, UnhandledReservedInstructionStopsTheRunNamingTheCause) {
  insert_disc(qrtest::guest_program("exc_unhandled.exe").string());
  const guestmachine::FatalOutcome out = guestmachine::run_fatal([&] {
    bios_call_hooks_config(0, 1);
    sched_run(&ctx);
  });
  EXPECT_TRUE(out.exited);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.crash_text.rfind("BREAK @ PC=0x", 0), 0u) << out.crash_text;
  EXPECT_NE(out.crash_text.find(", code=0x0E00A\n"), std::string::npos) << out.crash_text;
}

TEST_F(BiosKernelCompiled, ExceptionHandlerProgramRunsThroughTheGeneratedModule) {
  const std::string exe = qrtest::guest_program("bios_irq.exe").string();
  insert_disc(exe);
  g_dispatch_static_hits = 0;
  bios_call_hooks_config(0, 1);
  sched_run(&ctx);
  EXPECT_GT(g_dispatch_static_hits, 100u) << "the BIOS ran compiled";
  EXPECT_NE(kernel_bless_window(BIOS_EXC_ENTRY), 0) << "the exception path is the image's: it runs compiled";
  EXPECT_EQ(g_sched_state, SCHED_GUEST_RETURNED);
  expect_irq_results();
}

}  // namespace
