#pragma once
// Instruction table: what each instruction computes, as C text. The emitter
// places these operations inside the frame (fetch hooks, guards, transfers).
#include <array>
#include <cstdint>
#include <string>

#include "tools/recomp/recomp.h"

namespace recomp {

// Guest registers whose value the generated function also holds in its local
// rN. A held local equals ctx->gpr[N]: the context is still written at once,
// the local only spares the reload. The generator drops what it knows at
// every block start (other paths enter there), after every runtime call that
// may change registers, and for every register written without the local.
struct RegCache {
  std::array<bool, 32> held{};
  // An expression with the register's value; a first read takes the local.
  std::string read(uint32_t n);
  // Statements that write v to the register and its local.
  std::string write(uint32_t n, const std::string& v);
  void drop(uint32_t n) { held[n] = false; }
  void clear() { held.fill(false); }
};

// Declarations of the locals r1..r31 for a function's head.
std::string reg_locals();

struct InsnSite {
  uint32_t word = 0;
  uint32_t pc = 0;  // the instruction's PC in the form the code uses
  Flavour flavour = Flavour::Game;
  bool strict = true;
  // The generator knows that the commit step of this instruction's
  // bookkeeping changes nothing (see gen_insn_bookkeeping_settled_run).
  bool settled = false;
  RegCache* regs = nullptr;
  // The instruction just before, in the same block, set a0 to 1 or 2: a game
  // syscall may then take the short form (those codes are served in place).
  bool a0_in_place_code = false;
  // When set, the bookkeeping statement to emit instead of the call that
  // bookkeeping() gives (the form on the load-delay locals).
  std::string step;
  // Emitted right after the bookkeeping (a label that a fast block joins).
  std::string after_step;
  // sw, sh and sb test for a quiet RAM store inline (gen_store_run); where
  // clear (very large functions, whose compile time it would raise) they call
  // the bus slot.
  bool inline_store = true;
  // The instruction is the delay slot of the transfer before it: an exception
  // it raises names that transfer (EPC, CAUSE's branch-delay bit).
  bool in_delay_slot = false;
};

// Appends the bookkeeping, operation and precision hook of a non-transfer
// instruction. A path that leaves the function ends in "goto L_exit;".
void emit_operation(std::string& out, const InsnSite& s);

// Mask passed to the bookkeeping (shared decode tables).
uint32_t insn_mask(uint32_t word);

// The bookkeeping call of a non-load instruction.
std::string bookkeeping(uint32_t word, bool settled);

// True for instructions whose operation calls nothing that may touch the
// load-delay fields and sets no pending load (ALU, HI/LO writes, no-ops): after
// their bookkeeping no load is pending.
bool insn_keeps_load_state(uint32_t word);

// True for instructions that may run on the load-delay locals: those of
// insn_keeps_load_state that cannot leave the function (no overflow trap).
bool insn_delay_local(uint32_t word, Flavour flavour);
// li a0, 1 or li a0, 2 (addiu, addi or ori from r0).
bool insn_sets_a0_in_place_code(uint32_t word);

// True for instructions that a fast block can hold (game code): the plain
// register operations, the HI/LO moves, multiplies and divides, and the word
// and halfword loads and the stores whose RAM forms the block serves in place.
bool insn_fast_ok(uint32_t word, Flavour flavour);

// Multiplies, divides, mfhi and mflo: their HI/LO timing flushes the clock,
// which in a fast block is made in place only where nothing else would run.
bool insn_hilo_timed(uint32_t word);

// Appends the operation of an instruction in a fast block: no bookkeeping and
// no precision hook. A load or store that its in-place form cannot serve, and
// HI/LO timing that would call out of line, runs leave (statements that end
// in a goto) before doing anything. owed: the cycles the block owes beyond the
// run's count at that point, which HI/LO timing pays.
void emit_fast_operation(std::string& out, const InsnSite& s, const std::string& leave, uint32_t owed = 0);

// Disassembly for comments.
std::string disasm(uint32_t word);

}  // namespace recomp
