#pragma once
// Instruction table: what each instruction computes, as C text. The emitter
// places these operations inside the frame (fetch hooks, guards, transfers).
#include <cstdint>
#include <string>

#include "tools/recomp/recomp.h"

namespace recomp {

struct InsnSite {
  uint32_t word = 0;
  uint32_t pc = 0;  // the instruction's PC in the form the code uses
  Flavour flavour = Flavour::Game;
  bool strict = true;
};

// Appends the bookkeeping, operation and precision hook of a non-transfer
// instruction. A path that leaves the function ends in "goto L_exit;".
void emit_operation(std::string& out, const InsnSite& s);

// Mask passed to the bookkeeping (shared decode tables).
uint32_t insn_mask(uint32_t word);

// Disassembly for comments.
std::string disasm(uint32_t word);

}  // namespace recomp
