#pragma once
// Seeded generator of random guest programs for the differential tests and
// the benchmark: straight code, forward branches and jumps, bounded loops,
// calls to a leaf routine (jal, jalr, bltzal/bgezal), jumps whose delay slot
// writes the jump register, loads and stores to a sandbox (also seen through
// KSEG1) and to the scratchpad, multiply and divide, the unaligned pairs, COP0
// moves, rfe and the syscalls served in place.
#include <cstdint>
#include <string>
#include <vector>

namespace recomp {

// Layout shared with the tests: the programs follow each other from
// kRandomBase; the seeds file lists each program's entry and then its leaf
// routine's. A program expects s7 (r23) to point at a 1 KiB sandbox in RAM and
// returns through the address it finds in ra.
inline constexpr uint32_t kRandomBase = 0x00040000u;
inline constexpr uint32_t kRandomSandboxReg = 23;

struct RandomImage {
  std::vector<uint8_t> exe;  // raw little-endian words from kRandomBase
  std::string seeds_toml;
};

RandomImage random_programs(uint32_t count, uint32_t seed);

}  // namespace recomp
