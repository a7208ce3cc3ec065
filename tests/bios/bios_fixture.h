#pragma once
// A machine that runs the stock BIOS image from reset through the real
// scheduler, safe point and devices, with a test backend in place of the
// generated BIOS module: every PC is interpreted (ROM words included: the
// interpreter fetches through the RAM buffer, where the ROM is mirrored above
// the active RAM). Like the generated module, the backend offers calls of the
// vectors and of the shell entry to the call hook, reports an executed rfe to
// the safe point at the next transfer, and reports the jr of the BIOS's
// exception-exit routines (from the seeds file the build writes).
// A jump to PC 0 ends the whole run (the program-returned path), however
// deeply the calls are nested. A boot that finds nothing to start settles in
// the shell's drive polls, which never end: after `stop_after_polls` polls the
// boot returns to the scheduler as if the guest had returned.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "bios/bios_layout.h"
#include "bios/test_programs/bios_svc.h"
#include "core/bios_hook.h"
#include "core/guest_machine_fixture.h"
#include "devices/cdrom.h"
#include "devices/chd_file.h"
#include "devices/dma.h"
#include "devices/timers.h"
#include "overlay/biosmod.h"
#include "support/test_support.h"

namespace biostest {

inline std::string image_path() {
  return qrtest::build_path("bios/openbios.bin").string();
}

// Registers and machine state when the run first reached the watched PC.
struct EntrySnapshot {
  bool reached = false;
  uint32_t gpr[32] = {};
  uint32_t sr = 0, i_mask = 0;
};

struct BackendState {
  std::vector<uint32_t> visited_vectors;  // (vector << 8) | function
  std::set<uint32_t> exception_exits;     // RAM addresses of the exit jr's
  bool halted = false;
  uint32_t watch_pc = 0;
  EntrySnapshot entry;
  uint64_t max_steps = 200'000'000;   // interpreted instructions before the run counts as stuck
  uint32_t stop_after_polls = 1;      // 0: never stop in the shell
  std::vector<uint64_t> poll_cycles;  // the guest cycle of each drive poll seen
};

inline BackendState& backend() {
  static BackendState s;
  return s;
}

// The exception-exit jr's of the image, as the seeds file lists them (ROM
// addresses of the kernel copy), in their RAM form.
inline std::set<uint32_t> exception_exits_from_seeds() {
  const std::vector<uint8_t> bytes = qrtest::read_file(qrtest::build_path("bios/openbios_seeds.toml"));
  const std::string text(bytes.begin(), bytes.end());
  std::set<uint32_t> out;
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("exception_exits = \\[([^\\]]*)\\]"))) return out;
  const std::string list = m[1];
  const std::regex addr("0x([0-9a-fA-F]+)");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), addr); it != std::sregex_iterator(); ++it) {
    const uint32_t rom = static_cast<uint32_t>(std::stoul((*it)[1], nullptr, 16));
    out.insert(rom >= BIOS_KERNEL_ROM ? rom - BIOS_KERNEL_ROM + BIOS_KERNEL_RAM : rom);
  }
  return out;
}

inline void bios_run(CpuContext* ctx, uint32_t pc, uint32_t stop) {
  BackendState& b = backend();
  uint64_t steps = 0;
  while (!b.halted && pc != stop) {
    if (pc == 0) {
      b.halted = true;
      break;
    }
    ASSERT_LT(++steps, b.max_steps) << "the run does not end";
    uint32_t polls;
    std::memcpy(&polls, g_ram_base + BIOS_SHELL_POLLS, 4);
    if (polls != b.poll_cycles.size()) {
      b.poll_cycles.push_back(cycle_now());
      if (b.stop_after_polls != 0 && polls >= b.stop_after_polls) {
        pc = 0;  // back to the scheduler as a returned guest; later calls still run
        break;
      }
    }
    const uint32_t phys = pc & 0x1FFFFFFFu;
    if (b.watch_pc != 0 && pc == b.watch_pc && !b.entry.reached) {
      b.entry.reached = true;
      std::memcpy(b.entry.gpr, ctx->gpr, sizeof b.entry.gpr);
      b.entry.sr = ctx->cop0[COP0_SR];
      b.entry.i_mask = bus_read32(0xBF801074);
    }
    if (phys == 0xA0 || phys == 0xB0 || phys == 0xC0 || phys == g_active_bios_image.shell_entry_phys) {
      if (phys != g_active_bios_image.shell_entry_phys) b.visited_vectors.push_back(phys << 8 | ctx->gpr[9]);
      if (g_bios_call_hook && g_bios_call_hook(ctx, phys)) {
        pc = ctx->gpr[31];
        continue;
      }
    }
    uint32_t w;
    std::memcpy(&w, g_ram_base + (phys < 0x800000 ? phys & g_ram_mask : phys & 0x7FFFFCu), 4);
    uint32_t next = 0;
    if (interp_step(ctx, pc, w, &next) == 0) {
      pc = next;
      continue;
    }
    // A transfer: an rfe in its delay slot ends the handler's run, a jr of an
    // exception-exit routine hands back to the delivery, and the devices
    // catch up at the safe point.
    const uint32_t from = pc;
    pc = ctx->pc;
    if (pc != 0 && !b.halted) {
      dispatch_exit_check(ctx);
      if (b.exception_exits.count(from & 0x1FFFFFFFu)) exc_handler_exit();
    }
    if (pc != 0 && pc != stop && !b.halted) {
      dispatch_interp_safepoint(ctx, pc, SAFEPOINT_KIND_TRANSFER);
      if (ctx->pc != 0) pc = ctx->pc;
    }
  }
  ctx->pc = pc == stop ? 0 : pc;
}

inline void backend_enter(CpuContext* ctx, uint32_t pc) {
  bios_run(ctx, pc, 0);
}
inline void backend_call(CpuContext* ctx, uint32_t target, uint32_t ret) {
  bios_run(ctx, target, ret);
}

// Rewrites bytes of a disc image made by the disc builder, with their
// sector's checks: at the first place in a sector's data where `find` occurs,
// the bytes from `delta` on (relative to it) become `with`.
inline bool patch_disc(const std::string& bin, const std::string& find, long delta, const std::string& with) {
  std::vector<uint8_t> disc = qrtest::read_file(bin);
  for (size_t s = 0; s + 2352 <= disc.size(); s += 2352) {
    uint8_t* sector = disc.data() + s;
    uint8_t* at = std::search(sector + 24, sector + 24 + 2048, find.begin(), find.end());
    if (at == sector + 24 + 2048) continue;
    if (at + delta < sector + 24 || at + delta + with.size() > sector + 24 + 2048) return false;
    std::memcpy(at + delta, with.data(), with.size());
    const uint32_t edc = cd_edc(sector + 16, 2072 - 16);
    for (int i = 0; i < 4; ++i) sector[2072 + i] = static_cast<uint8_t>(edc >> (8 * i));
    cd_sector_regenerate_ecc(sector);
    qrtest::write_file(bin, disc.data(), disc.size());
    return true;
  }
  return false;
}

// Hands the data of the first sector of a disc image holding `find` to
// `edit`, then renews the sector's checks.
template <typename Edit>
inline bool edit_sector(const std::string& bin, const std::string& find, Edit edit) {
  std::vector<uint8_t> disc = qrtest::read_file(bin);
  for (size_t s = 0; s + 2352 <= disc.size(); s += 2352) {
    uint8_t* sector = disc.data() + s;
    if (std::search(sector + 24, sector + 24 + 2048, find.begin(), find.end()) == sector + 24 + 2048) continue;
    edit(sector + 24);
    const uint32_t edc = cd_edc(sector + 16, 2072 - 16);
    for (int i = 0; i < 4; ++i) sector[2072 + i] = static_cast<uint8_t>(edc >> (8 * i));
    cd_sector_regenerate_ecc(sector);
    qrtest::write_file(bin, disc.data(), disc.size());
    return true;
  }
  return false;
}

// Rewrites SYSTEM.CNF (same length: the directory record keeps its size).
inline bool replace_system_cnf(const std::string& bin, const std::string& old_text, const std::string& new_text) {
  return old_text.size() == new_text.size() && patch_disc(bin, old_text, 0, new_text);
}

// Runs the BIOS as the generated module linked into this build (the programs
// stay interpreted); false when there is none.
inline bool run_bios_compiled() {
  const BiosModule* m = biosmod_find_bundled();
  if (!m || !m->enter_exception) return false;
  ExecBackendFake f{};
  f.enter_exception = m->enter_exception;
  f.call = m->call;
  exec_backend_fake_set(&f);
  return true;
}

class BiosMachine : public guestmachine::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    load_bios_image(image_path().c_str());
    const std::vector<uint8_t> img = qrtest::read_file(image_path());
    std::memcpy(g_ram_base + 0x400000, img.data(), img.size());
    std::memset(g_ram_base + BIOS_SHELL_POLLS, 0, 8);  // no polls left from an earlier test
    g_active_bios_image = BiosImageDescriptor{};
    g_active_bios_image.shell_entry_phys = 0x30000;
    g_active_bios_image.image_id = BIOS_IMAGE_ID;
    g_active_bios_image.bundled = 1;
    bios_call_hook_reset();
    BackendState& b = backend();
    b = BackendState{};
    b.exception_exits = exception_exits_from_seeds();
    ExecBackendFake f{};
    f.enter_exception = backend_enter;
    f.call = backend_call;
    exec_backend_fake_set(&f);
    ctx.pc = BIOS_ROM_BASE;
    ctx.cop0[COP0_SR] = 0x00400000;
    cpu_status_pointer_set(&ctx.cop0[COP0_SR]);  // as start-up does: the bus sees cache isolation
    dma_reset();
    timer_reset();
    cdrom_links() = cdrom_links_default();
    cdrom_init(nullptr);
    g_next_event_cycle = 0;
  }
  void TearDown() override {
    // SetUp's drive reset keeps the disc in: a disc left in would boot in the next test.
    cdrom_init((dir / "no-disc.bin").string().c_str());
    cpu_status_pointer_set(nullptr);
    bios_call_hook_reset();
    g_active_bios_image = BiosImageDescriptor{};
    CoreTest::TearDown();
  }

  // Builds a disc holding the program (SYSTEM.CNF names it) and inserts it.
  // cnf_from/cnf_to, when given, rewrite part of the builder's SYSTEM.CNF.
  void insert_disc(const std::string& exe, const std::string& cnf_from = "", const std::string& cnf_to = "") {
    const std::string bin = (dir / "disc.bin").string();
    const std::string cmd = "'" + qrtest::build_path("tools/discbuild/disc-build").string() + "' --exe '" + exe +
                            "' --out '" + bin + "' --sectors 300 >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    if (!cnf_from.empty()) {
      ASSERT_TRUE(replace_system_cnf(bin, cnf_from, cnf_to));
    }
    cdrom_init(bin.c_str());
    ASSERT_TRUE(cdrom_has_disc());
  }

  static uint32_t word(uint32_t addr) {
    uint32_t v = 0;
    EXPECT_TRUE(bus_peek32(addr, &v));
    return v;
  }
  static std::string tty() {
    const uint32_t n = word(BIOS_TTY_RING + 4);
    std::string s;
    for (uint32_t i = 0; i < n && i < BIOS_TTY_BYTES; ++i) s += static_cast<char>(g_ram_base[BIOS_TTY_RING + 8 + i]);
    return s;
  }

  qrtest::TempDir dir;
};

// A machine that boots a guest program checking the library services: the
// program, booted from a disc through the BIOS, reports each failed check in
// the text ring and its counts in fixed RAM words.
class BiosServiceMachine : public BiosMachine {
 protected:
  void SetUp() override {
    BiosMachine::SetUp();
    // No disc from an earlier test: opening a missing image closes it.
    cdrom_init((dir / "no-disc.bin").string().c_str());
    ASSERT_FALSE(cdrom_has_disc());
    bios_call_hooks_config(0, 1);
  }

  // Boots a disc holding the program (SYSTEM.CNF, the program in the root
  // and as EXE\MAIN.EXE) to its end.
  void boot(const std::string& program) {
    insert_disc(qrtest::guest_program(program).string());
    sched_run(&ctx);
    ASSERT_TRUE(backend().halted) << "the program ends through A0 exit";
  }

  static uint32_t result(int i) { return word(BIOS_SVC_RESULTS + 4 * static_cast<uint32_t>(i)); }
  // The "FAIL ..." lines the program printed.
  static std::string failures() {
    const uint32_t n = word(BIOS_TTY_RING + 4);
    std::string text;
    for (uint32_t i = n > BIOS_TTY_BYTES ? n - BIOS_TTY_BYTES : 0; i < n; ++i)
      text += static_cast<char>(g_ram_base[BIOS_TTY_RING + 8 + i % BIOS_TTY_BYTES]);
    std::string out;
    for (size_t at = text.find("FAIL "); at != std::string::npos; at = text.find("FAIL ", at + 1))
      out += text.substr(at, text.find('\n', at) - at + 1);
    return out;
  }
  void expect_all_checks_held() {
    EXPECT_EQ(result(SVC_DONE), static_cast<uint32_t>(BIOS_SVC_DONE_MAGIC));
    EXPECT_EQ(failures(), "");
    EXPECT_EQ(result(SVC_FAILURES), 0u);
    EXPECT_GT(result(SVC_CHECKS), 0u);
  }
  static size_t calls_of(uint32_t vec_fn) {
    size_t n = 0;
    for (uint32_t c : backend().visited_vectors) n += c == vec_fn;
    return n;
  }
};

}  // namespace biostest
