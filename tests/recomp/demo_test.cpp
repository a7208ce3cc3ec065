// The bundled demo program (build/guest/demo.exe) runs from its entry to its
// first VBlank wait twice: interpreted through the dispatcher, and through the
// game dispatch of its generated code (the test copy, prefix fx_demo_, of the
// unit linked into the program, made from the same recompiler input). Both
// runs end with the same registers and RAM.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/psxexe.h"
#include "core/dispatch.h"
#include "core/interp.h"
#include "core/pages.h"
#include "core/units.h"
#include "gpu/gpu.h"
#include "guest/checksum/checksum_expected.h"
#include "guest/demo/demo.h"
#include "tests/recomp/recomp_machine.h"

extern "C" {
int fx_demo_game_dispatch(CpuContext* ctx, uint32_t pc);
int fx_demo_game_compiled_entry(uint32_t pc);
}

namespace recomptest {
namespace {

// The demo computes the checksum, sets up the display, uploads its textures
// and draws its first frame, then counts the first turn of its VBlank wait
// into the heartbeat. The run ends at that store: the wait would never hand
// back, as nothing here raises VBlank.
constexpr uint32_t kMarkerAddr = DEMO_HEARTBEAT_ADDR & 0x1FFFFFFFu;
constexpr uint32_t kMarkerValue = 1;

constexpr size_t kVramPixels = 1024 * 512;

struct RunState {
  CpuContext ctx;
  uint16_t vram[kVramPixels];  // the GPU's VRAM at the marker
  uint32_t cur_guest_fn;
  uint32_t compiled_dispatches, interpreted_steps, last_pc;
  uint64_t cycles, io_accesses;  // at the last read of I_STAT (g_poll_stop)
  uint32_t heartbeat;
  int reached;
};

RunState* g_state = nullptr;
CpuContext* g_live = nullptr;

// Where set, the run ends at that read of I_STAT instead (every read of it
// polls the serial port first, on either road).
uint32_t g_poll_stop = 0;
uint32_t g_polls = 0;

void count_poll(uint32_t) {
  if (++g_polls != g_poll_stop) return;
  g_state->cycles = cycle_now();
  g_state->io_accesses = g_io_access_count;
  std::memcpy(&g_state->heartbeat, g_ram_base + (kMarkerAddr & g_ram_mask), 4);
  g_state->reached = 1;
  _exit(0);
}

void marker_write32(uint32_t address, uint32_t value) {
  bus_write32(address, value);
  if ((address & 0x1FFFFFFFu) == kMarkerAddr && value == kMarkerValue && g_poll_stop == 0) {
    g_state->ctx = *g_live;
    g_state->cur_guest_fn = g_cur_guest_fn;
    std::memcpy(g_state->vram, gpu_vram_pointer(), sizeof g_state->vram);
    g_state->reached = 1;
    _exit(0);
  }
}

class Demo : public Machine {
 protected:
  PsxExeImage exe;
  uint32_t load = 0, entry = 0;

  void SetUp() override {
    Machine::SetUp();
    std::string msg;
    exe = psxexe_load_file(qrtest::guest_program("demo.exe").string(), msg);
    ASSERT_TRUE(exe.valid) << msg;
    load = psxexe_header_word(exe.header, kPsxExeLoadAddressOffset) & 0x1FFFFFFFu;
    // Physical form, as the generated code writes its own PCs and links; the
    // interpreter started there computes the same values.
    entry = psxexe_header_word(exe.header, kPsxExeEntryOffset) & 0x1FFFFFFFu;
  }

  // Runs the demo in a child on shared RAM and state; returns the child's RAM.
  uint8_t* run(bool compiled, RunState* state) {
    void* m = mmap(nullptr, BUS_RAM_BUFFER_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(m, MAP_FAILED);
    if (m == MAP_FAILED) return nullptr;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(120);  // a run that never reaches the marker ends here
      g_ram_base = static_cast<uint8_t*>(m);
      std::memset(g_ram_base, 0, BUS_RAM_BUFFER_SIZE);
      ram_tracking_reset();
      kernel_bless_source_set(nullptr);
      g_interp_pending_load = {};
      std::memcpy(g_ram_base + load, exe.payload.data(), exe.payload.size());
      if (compiled) ram_code_image_register(load, exe.payload.data(), static_cast<uint32_t>(exe.payload.size()));
      g_cur_guest_fn = 0;
      g_state = state;
      g_live = &ctx;
      ctx.write32 = marker_write32;
      g_polls = 0;
      if (g_poll_stop) g_core_units.sio_poll = count_poll;
      ctx.cop0[12] = 0x40000000u;
      uint32_t pc = entry;
      if (!compiled) {
        for (int i = 0; i < 50000000 && pc != 0; ++i) {
          if (!dispatch_call(&ctx, pc, 0xFFFFFFF0u)) break;
          pc = ctx.pc;
        }
        _exit(4);
      }
      // Compiled code where a row exists; the PCs it leaves for without one
      // (targets of jump tables and function pointers, which the seeds do not
      // name) are interpreted instruction by instruction up to the next row.
      for (int i = 0; i < 50000000; ++i) {
        if (fx_demo_game_dispatch(&ctx, pc)) {
          ++state->compiled_dispatches;
          pc = ctx.pc;
          continue;
        }
        ++state->interpreted_steps;
        uint32_t next = pc + 4;
        if (interp_step(&ctx, pc, peek32(pc), &next)) {
          if (g_interp_unsupported_flag) break;
          next = ctx.pc;
        }
        pc = next;
        if (fx_demo_game_compiled_entry(pc)) interp_pending_load_commit(&ctx);
      }
      state->last_pc = pc;
      _exit(4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (compiled ? "generated" : "interpreted") << " run did not reach the end marker (status " << status
        << ", last PC 0x" << std::hex << state->last_pc << ")";
    return static_cast<uint8_t*>(m);
  }
};

TEST_F(Demo, GeneratedCodeRunsToTheSameResultAsTheInterpreter) {
  auto* shared = static_cast<RunState*>(
      mmap(nullptr, 2 * sizeof(RunState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  std::memset(static_cast<void*>(shared), 0, 2 * sizeof(RunState));
  uint8_t* interp_ram = run(false, &shared[0]);
  uint8_t* gen_ram = run(true, &shared[1]);
  ASSERT_TRUE(interp_ram && gen_ram);
  const RunState& a = shared[0];
  const RunState& b = shared[1];
  ASSERT_TRUE(a.reached && b.reached);
  EXPECT_EQ(a.cur_guest_fn, 0u) << "the interpreted run ran no generated code";
  EXPECT_GT(b.compiled_dispatches, 5u);
  std::printf("demo: %u compiled dispatches, %u interpreted instructions\n", b.compiled_dispatches,
              b.interpreted_steps);
  EXPECT_TRUE(fx_demo_game_compiled_entry(b.cur_guest_fn)) << std::hex << b.cur_guest_fn;
  // The one difference the generated code is allowed: it writes return
  // addresses in physical form, where the interpreter, having followed a
  // KSEG0 jump-table target, writes the KSEG0 form of the same label.
  const uint32_t text_lo = load, text_hi = load + static_cast<uint32_t>(exe.payload.size());
  auto same = [&](uint32_t x, uint32_t y) {
    const uint32_t p = x & 0x1FFFFFFFu;
    return x == y || ((x ^ y) == 0x80000000u && p >= text_lo && p < text_hi);
  };
  for (int r = 0; r < 32; ++r) EXPECT_PRED2(same, a.ctx.gpr[r], b.ctx.gpr[r]) << "r" << r;
  EXPECT_EQ(a.ctx.hi, b.ctx.hi);
  EXPECT_EQ(a.ctx.lo, b.ctx.lo);
  EXPECT_EQ(0, std::memcmp(a.ctx.cop0, b.ctx.cop0, sizeof a.ctx.cop0));
  size_t diffs = 0;
  for (uint32_t i = 0; i < g_ram_size; i += 4) {
    uint32_t x, y;
    std::memcpy(&x, interp_ram + i, 4);
    std::memcpy(&y, gen_ram + i, 4);
    if (same(x, y)) continue;
    if (++diffs <= 8) {
      ADD_FAILURE() << "RAM differs at 0x" << std::hex << i << ": " << x << " interpreted, " << y << " generated";
    }
  }
  EXPECT_EQ(diffs, 0u);
  uint32_t result;
  std::memcpy(&result, gen_ram + (CHECKSUM_RESULT_ADDR & 0x1FFFFFu), 4);
  EXPECT_EQ(result, CHECKSUM_EXPECTED);
  // Both drew the same first frame into buffer 0, and drew something.
  size_t vram_diffs = 0;
  for (size_t i = 0; i < kVramPixels; ++i) vram_diffs += a.vram[i] != b.vram[i];
  EXPECT_EQ(vram_diffs, 0u) << "VRAM pixels differ";
  size_t changes = 0;
  for (int y = 0; y < DEMO_HEIGHT; ++y)
    for (int x = 1; x < DEMO_WIDTH; ++x) changes += b.vram[y * 1024 + x] != b.vram[y * 1024 + x - 1];
  EXPECT_GT(changes, 1000u) << "the first frame is (nearly) one colour";
  munmap(interp_ram, BUS_RAM_BUFFER_SIZE);
  munmap(gen_ram, BUS_RAM_BUFFER_SIZE);
  munmap(shared, 2 * sizeof(RunState));
}

// The demo's VBlank wait, turn after turn: each turn's read of I_STAT (one
// call on the generated road, the bus's read on the interpreter's) pays the
// same cycles, so at the 300th read the clock and the turn count are the
// interpreter's.
TEST_F(Demo, TheVblankWaitsReadsCostTheInterpretersCycles) {
  auto* shared = static_cast<RunState*>(
      mmap(nullptr, 2 * sizeof(RunState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  std::memset(static_cast<void*>(shared), 0, 2 * sizeof(RunState));
  const int32_t saved_wait = g_mmio_wait_enabled;
  g_poll_stop = 300;
  g_mmio_wait_enabled = 1;
  uint8_t* interp_ram = run(false, &shared[0]);
  uint8_t* gen_ram = run(true, &shared[1]);
  g_poll_stop = 0;
  g_mmio_wait_enabled = saved_wait;
  ASSERT_TRUE(interp_ram && gen_ram);
  const RunState& a = shared[0];
  const RunState& b = shared[1];
  ASSERT_TRUE(a.reached && b.reached);
  EXPECT_GT(a.heartbeat, 250u) << "the reads are the wait's";
  EXPECT_EQ(a.heartbeat, b.heartbeat);
  EXPECT_GT(a.cycles, 0u);
  EXPECT_EQ(a.cycles, b.cycles) << "guest cycles at the 300th read of I_STAT";
  EXPECT_EQ(a.io_accesses, b.io_accesses);
  munmap(interp_ram, BUS_RAM_BUFFER_SIZE);
  munmap(gen_ram, BUS_RAM_BUFFER_SIZE);
  munmap(shared, 2 * sizeof(RunState));
}

}  // namespace
}  // namespace recomptest
