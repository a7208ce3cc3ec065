// Recorded console GTE cases run as guest instructions through the
// interpreter: CTC2/MTC2 to load, the COP2 command, MFC2/CFC2 to read back,
// and the command's ready delay from the cycle table.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/cycles.h"
#include "guest_machine_fixture.h"

namespace guestmachine {
namespace {

constexpr uint32_t kPc = 0x80020000u;
constexpr uint32_t kT0 = 8, kT1 = 9;

struct GteCase {
  uint32_t in[64] = {};
  uint32_t out[64] = {};
  uint32_t command = 0;
};

// The first recorded case of each listed function code.
std::vector<GteCase> first_cases(std::initializer_list<uint32_t> ops) {
  std::ifstream f(std::string(QR_SOURCE_DIR) + "/tests/gpu/data/gte-vectors.log");
  std::vector<GteCase> found;
  std::vector<uint32_t> wanted(ops);
  GteCase cur;
  std::string line;
  while (std::getline(f, line)) {
    unsigned idx = 0, value = 0, op = 0, sf = 0, lm = 0, tx = 0, vx = 0, mx = 0;
    if (line.rfind("Test ", 0) == 0) {
      cur = GteCase{};
    } else if (std::sscanf(line.c_str(), "> r[%u] = 0x%x", &idx, &value) == 2 && idx < 64) {
      cur.in[idx] = value;
    } else if (std::sscanf(line.c_str(), "< r[%u] = 0x%x", &idx, &value) == 2 && idx < 64) {
      cur.out[idx] = value;
      if (idx == 63 && cur.command) {
        for (auto it = wanted.begin(); it != wanted.end(); ++it)
          if (*it == (cur.command & 0x3F)) {
            found.push_back(cur);
            wanted.erase(it);
            break;
          }
      }
    } else if (std::sscanf(line.c_str(), "GTE 0x%x", &op) == 1) {
      const char* p = std::strchr(line.c_str(), '(');
      if (p && std::sscanf(p, "(sf=%u, lm=%u, tx=%u, vx=%u, mx=%u)", &sf, &lm, &tx, &vx, &mx) == 5)
        cur.command = op | lm << 10 | tx << 13 | vx << 15 | mx << 17 | sf << 19;
    }
  }
  return found;
}

uint32_t cop2_move(uint32_t kind, uint32_t rt, uint32_t rd) {
  return 0x48000000u | kind << 21 | rt << 16 | rd << 11;  // kind: 0 MFC2, 2 CFC2, 4 MTC2, 6 CTC2
}

class GteInterp : public CoreTest {};

TEST_F(GteInterp, RecordedCasesAndReadyCycles) {
  // Ready delays of the cycle table, by function code.
  const struct {
    uint32_t op, cycles;
  } table[] = {{0x01, 14}, {0x06, 7}, {0x12, 7}, {0x16, 43}, {0x2E, 4}, {0x30, 22}, {0x3F, 38}};
  std::vector<GteCase> cases = first_cases({0x01, 0x06, 0x12, 0x16, 0x2E, 0x30, 0x3F});
  ASSERT_EQ(cases.size(), 7u);
  int64_t base_offset = INT64_MIN;
  for (const GteCase& c : cases) {
    ctx = CpuContext{};
    ctx.pending_load_reg = CPU_NO_REG;
    ctx.read32 = bus_read32;
    ctx.write32 = bus_write32;
    ctx.cop0[COP0_SR] = 1u << 30;  // the GTE usable
    for (uint32_t i = 0; i < 64; ++i) {
      ctx.gpr[kT0] = c.in[i];
      ASSERT_EQ(step(kPc, cop2_move(i < 32 ? 4 : 6, kT0, i & 31)), 0);
    }
    const uint64_t before = g_guest_cycles;
    ASSERT_EQ(step(kPc, 0x4A000000u | c.command), 0);
    const int64_t delay = static_cast<int64_t>(ctx.gte_ready_cycle - before);
    uint32_t want_cycles = 0;
    for (auto t : table)
      if (t.op == (c.command & 0x3F)) want_cycles = t.cycles;
    // The issuing instruction's own charge is the same for every command.
    if (base_offset == INT64_MIN) base_offset = delay - want_cycles;
    EXPECT_EQ(delay - base_offset, static_cast<int64_t>(want_cycles)) << std::hex << c.command;
    for (uint32_t i = 0; i < 64; ++i) {
      ASSERT_EQ(step(kPc, cop2_move(i < 32 ? 0 : 2, kT1, i & 31)), 0);
      ASSERT_EQ(step(kPc + 4, 0), 0);  // lets the move's load delay pass
      EXPECT_EQ(ctx.gpr[kT1], c.out[i]) << "command " << std::hex << c.command << " r[" << std::dec << i << "]";
    }
    EXPECT_GE(g_guest_cycles, ctx.gte_ready_cycle) << "the first read waits for the command";
  }
}

}  // namespace
}  // namespace guestmachine
