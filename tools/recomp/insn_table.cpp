// The instruction table: per operation, the C that computes it. Values are
// read from the context after the bookkeeping and written back at once.
#include "tools/recomp/insn_table.h"

#include <fmt/format.h>

#include "core/mips_decode.h"

namespace recomp {

namespace {

// Turns a decoded MIPS instruction word into C statements, appended as text to a string.
// emit_operation builds the full form: bookkeeping, then the body from emit_op_body, with the run
// settled around bodies that call the runtime. emit_fast_operation builds the short form for words
// that insn_fast_ok accepts, jumping out through the caller's leave text when the quick route
// fails. Both share emit_alu, driven by the kAlu rows. The emitted text works on locals a, b, v,
// addr, q and run, which the enclosing function must declare, and a RegCache tracks which
// registers already sit in locals, so text must be emitted in the order it is generated.
const char* const kRegNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                   "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                   "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

// The form decides which instruction fields feed a and b and which one names the destination:
// AluImm and Lui write rt, the other three write rd.
enum class Form { Alu3, ShiftImm, ShiftVar, AluImm, Lui };

// One row is enough to add an ALU operation. It then also counts in insn_keeps_load_state and
// insn_fast_ok, since both ask alu_rule, so a row must not call the runtime or touch the pending
// load.
struct AluRule {
  MipsOp op;
  Form form;
  // Pasted into the generated C as it stands, after SIMM and IMM16 are replaced by literals; other
  // names in it must be locals of the generated function.
  const char* expr;  // of a and b (and s, the shift amount)
  // Read for AluImm rows only, where it must not be null. "simm" gives the sign-extended immediate
  // and other values the raw 16 bits. SLTI and SLTIU compare with SIMM in expr, so there b serves
  // the hook alone.
  const char* b;     // hook operand b, for immediates: "simm", "zimm" or "imm"
};

// What each ALU instruction computes (a = first source, b = second source).
const AluRule kAlu[] = {
    {MipsOp::ADDU, Form::Alu3, "a + b", nullptr},
    {MipsOp::ADD, Form::Alu3, "a + b", nullptr},
    {MipsOp::SUBU, Form::Alu3, "a - b", nullptr},
    {MipsOp::SUB, Form::Alu3, "a - b", nullptr},
    {MipsOp::AND, Form::Alu3, "a & b", nullptr},
    {MipsOp::OR, Form::Alu3, "a | b", nullptr},
    {MipsOp::XOR, Form::Alu3, "a ^ b", nullptr},
    {MipsOp::NOR, Form::Alu3, "~(a | b)", nullptr},
    {MipsOp::SLT, Form::Alu3, "(uint32_t)((int32_t)a < (int32_t)b)", nullptr},
    {MipsOp::SLTU, Form::Alu3, "(uint32_t)(a < b)", nullptr},
    {MipsOp::SLL, Form::ShiftImm, "a << b", nullptr},
    {MipsOp::SRL, Form::ShiftImm, "a >> b", nullptr},
    {MipsOp::SRA, Form::ShiftImm, "(uint32_t)((int32_t)a >> b)", nullptr},
    {MipsOp::SLLV, Form::ShiftVar, "a << (b & 31u)", nullptr},
    {MipsOp::SRLV, Form::ShiftVar, "a >> (b & 31u)", nullptr},
    {MipsOp::SRAV, Form::ShiftVar, "(uint32_t)((int32_t)a >> (b & 31u))", nullptr},
    {MipsOp::ADDIU, Form::AluImm, "a + b", "simm"},
    {MipsOp::ADDI, Form::AluImm, "a + b", "simm"},
    {MipsOp::SLTI, Form::AluImm, "(uint32_t)((int32_t)a < (int32_t)SIMM)", "imm"},
    {MipsOp::SLTIU, Form::AluImm, "(uint32_t)(a < SIMM)", "imm"},
    {MipsOp::ANDI, Form::AluImm, "a & b", "zimm"},
    {MipsOp::ORI, Form::AluImm, "a | b", "zimm"},
    {MipsOp::XORI, Form::AluImm, "a ^ b", "zimm"},
    {MipsOp::LUI, Form::Lui, "IMM16", nullptr},
};

// Null means the operation has no row, and callers use that as the test for "not an ALU
// instruction".
const AluRule* alu_rule(MipsOp op) {
  for (const AluRule& r : kAlu)
    if (r.op == op) return &r;
  return nullptr;
}

std::string hex(uint32_t v) { return fmt::format("0x{:08X}u", v); }

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // cannot loop forever. The searched text must not be empty.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// GTE registers that generated code reads or writes in the context directly.
bool gte_direct(bool control, bool write, uint32_t r) {
  // Reads and writes have separate lists, because a register may be plain in one direction only:
  // data register 12 is read from the context but written through gte_write_data.
  if (!control && write) return r == 0 || r == 2 || r == 4 || r == 6 || (r >= 20 && r <= 22) || (r >= 25 && r <= 27);
  if (!control) return r == 0 || r == 2 || r == 4 || r == 6 || (r >= 12 && r <= 14) || (r >= 20 && r <= 22) || (r >= 24 && r <= 27);
  // Control registers differ the other way: 0 is stored directly here, yet the next list sends its
  // read through gte_read_control.
  if (write) return r <= 3 || (r >= 5 && r <= 11) || (r >= 13 && r <= 19) || (r >= 21 && r <= 25) || r == 28;
  return r == 7 || (r >= 21 && r <= 23);
}

// Gives an expression without a semicolon, for the right side of an assignment.
std::string gte_read(bool control, uint32_t r) {
  if (gte_direct(control, false, r)) return fmt::format("ctx->{}[{}]", control ? "gte_ctrl" : "gte_data", r);
  return fmt::format("{}(ctx, {})", control ? "gte_read_control" : "gte_read_data", r);
}

// Gives a whole statement, but without indentation or newline, which the caller adds. v is pasted
// once.
std::string gte_write(bool control, uint32_t r, const std::string& v) {
  if (gte_direct(control, true, r)) return fmt::format("ctx->{}[{}] = {};", control ? "gte_ctrl" : "gte_data", r, v);
  return fmt::format("{}(ctx, {}, {});", control ? "gte_write_control" : "gte_write_data", r, v);
}

}  // namespace

uint32_t insn_mask(uint32_t w) { return mips_reg_mask(w); }

// The first read(5) gives "(r5 = ctx->gpr[5])" and the next gives "r5". The call changes held, so
// the returned text has to be emitted, and ahead of later text that relies on the local. Register
// 0 has no local and is read from the context.
std::string RegCache::read(uint32_t n) {
  if (n == 0) return "ctx->gpr[0]";
  if (held[n]) return fmt::format("r{}", n);
  held[n] = true;
  return fmt::format("(r{0} = ctx->gpr[{0}])", n);
}

// n must not be 0, since no r0 is declared; callers test the destination first. v is pasted twice,
// so it has to be an expression without side effects, such as the local "v".
std::string RegCache::write(uint32_t n, const std::string& v) {
  held[n] = true;
  return fmt::format("  ctx->gpr[{0}] = {1};\n  r{0} = {1};\n", n, v);
}

// The (void) uses keep the C compiler from warning about locals that a function never touches, and
// the zero initialisers keep it from seeing an uninitialised read.
std::string reg_locals() {
  std::string decl = "  uint32_t r1 = 0u";
  std::string uses = "  (void)r1;";
  for (int n = 2; n < 32; ++n) {
    decl += fmt::format(", r{} = 0u", n);
    uses += fmt::format(" (void)r{};", n);
  }
  return decl + ";\n" + uses + "\n";
}

// Both forms take the address of run, so the generated function must have it in scope.
std::string bookkeeping(uint32_t w, bool settled) {
  return fmt::format("  {}(ctx, {}, &run);\n", settled ? "gen_insn_bookkeeping_settled_run" : "gen_insn_bookkeeping_run",
                     hex(insn_mask(w)));
}

// For example 0x24040001, addiu a0, zero, 1, has rs 0, rt 4 and immediate 1 and qualifies. With r0
// as source, the three operations give the same result for these small values.
bool insn_sets_a0_in_place_code(uint32_t w) {
  const MipsOp op = mips_decode(w);
  if ((op != MipsOp::ADDIU && op != MipsOp::ADDI && op != MipsOp::ORI) || mips_rs(w) != 0 || mips_rt(w) != 4)
    return false;
  return mips_imm(w) == 1 || mips_imm(w) == 2;
}

// For the BIOS flavour emit_alu adds an overflow exit to ADD, ADDI and SUB, so these are turned
// away here. Game code gets no such exit and keeps them.
bool insn_delay_local(uint32_t w, Flavour flavour) {
  const MipsOp op = mips_decode(w);
  if (flavour == Flavour::Bios && (op == MipsOp::ADD || op == MipsOp::ADDI || op == MipsOp::SUB)) return false;
  return insn_keeps_load_state(w);
}

// MFC0 is absent because its body writes the pending-load fields itself.
bool insn_keeps_load_state(uint32_t w) {
  const MipsOp op = mips_decode(w);
  return alu_rule(op) != nullptr || op == MipsOp::SPECIAL_NOP || op == MipsOp::MTHI || op == MipsOp::MTLO;
}

std::string disasm(uint32_t w) {
  const MipsOp op = mips_decode(w);
  const char* name = mips_op_info(op).name;
  const uint16_t f = mips_op_info(op).flags;
  // The zero word decodes as a shift of register zero by 0, so it is named before the general
  // format can print it that way.
  if (w == 0) return "nop";
  // The offset prints signed: 0x8FBFFFFC shows -4(sp), not 65532(sp).
  if (f & MIPS_F_LOAD || f & MIPS_F_STORE)
    return fmt::format("{} {}, {}({})", name, kRegNames[mips_rt(w)], static_cast<int16_t>(w), kRegNames[mips_rs(w)]);
  // Prints the fields whether or not the instruction uses them, so rd of an immediate operation is
  // merely the top bits of its immediate.
  return fmt::format("{} rs={} rt={} rd={} imm=0x{:04X}", name, kRegNames[mips_rs(w)], kRegNames[mips_rt(w)],
                     kRegNames[mips_rd(w)], mips_imm(w));
}

namespace {

// Instructions whose operation calls into the runtime: the charges summed so
// far are paid into the batch before it, and the run is opened again after.
bool op_calls_runtime(MipsOp op) {
  // A listed operation also makes emit_operation clear the register cache. LW, LH, LHU, LWL and
  // LWR are absent since their helpers take &run, and the BAD_ encodings settle and reopen in
  // their own body text.
  switch (op) {
    case MipsOp::LB: case MipsOp::LBU: case MipsOp::SB: case MipsOp::SH: case MipsOp::SW: case MipsOp::SWL:
    case MipsOp::SWR: case MipsOp::MULT: case MipsOp::MULTU: case MipsOp::DIV: case MipsOp::DIVU: case MipsOp::MFHI:
    case MipsOp::MFLO: case MipsOp::RFE: case MipsOp::SYSCALL: case MipsOp::BREAK: case MipsOp::LWC2:
    case MipsOp::SWC2: case MipsOp::MTC2: case MipsOp::CTC2: case MipsOp::MFC2: case MipsOp::CFC2:
    case MipsOp::COP2_CMD:
      return true;
    default:
      return false;
  }
}

// Of those, the ones whose helper pays and reopens the run itself, around
// the runtime call on its slow path only.
bool op_settles_itself(MipsOp op, const InsnSite& s) {
  // These bodies pass &run to their helpers, so settling around them as well would give up the
  // saving on the quick path.
  switch (op) {
    case MipsOp::MULT: case MipsOp::MULTU: case MipsOp::DIV: case MipsOp::DIVU: case MipsOp::MFHI: case MipsOp::MFLO:
      return true;
    default:
      // Stores qualify only in the gen_store_run form; the bus calls used otherwise know nothing
      // of run.
      return s.inline_store && (op == MipsOp::SB || op == MipsOp::SH || op == MipsOp::SW);
  }
}

void emit_op_body(std::string& o, const InsnSite& s);

}  // namespace

// The order of the emitted parts matters: bookkeeping first, then the label text that other code
// may join, then the operation, which must see the charges of the bookkeeping.
void emit_operation(std::string& o, const InsnSite& s) {
  const uint32_t w = s.word;
  const MipsOp op = mips_decode(w);
  // Loads get no bookkeeping statement here; their helpers receive the destination and the base
  // register's mask instead. A given step replaces the standard call.
  if (!(mips_op_info(op).flags & MIPS_F_LOAD)) o += s.step.empty() ? bookkeeping(w, s.settled) : s.step;
  o += s.after_step;
  const bool calls = op_calls_runtime(op);
  const bool settles = calls && !op_settles_itself(op, s);
  if (settles) o += "  gen_run_settle(&run);\n";
  const size_t at = o.size();
  emit_op_body(o, s);
  const bool left = o.size() >= at + 14 && o.compare(o.size() - 14, 14, "goto L_exit;\n") == 0;
  if (settles && !left) o += "  gen_run_open(&run);\n";
  // This also covers the bodies that write ctx->gpr directly, such as MFHI and MFC2: without the
  // clear, a local held for that register would be stale. A new body that bypasses reg_write needs
  // to be listed in op_calls_runtime or use the cache.
  if (calls && s.regs) s.regs->clear();
}

namespace {

// An ALU instruction's operation; its precision hook where hook is set.
std::string reg_read(const InsnSite& s, uint32_t n) {
  // Without a cache the text goes straight to the context, which holds the current value in either
  // case.
  return s.regs ? s.regs->read(n) : fmt::format("ctx->gpr[{}]", n);
}
std::string reg_write(const InsnSite& s, uint32_t n, const std::string& v) {
  return s.regs ? s.regs->write(n, v) : fmt::format("  ctx->gpr[{}] = {};\n", n, v);
}

// Serves both the full and the fast form; hook is false in fast blocks, which carry no precision
// hook.
void emit_alu(std::string& o, const InsnSite& s, const AluRule* r, bool hook) {
  auto RD = [&](uint32_t n) { return reg_read(s, n); };
  auto WR = [&](uint32_t n, const std::string& v) { return reg_write(s, n, v); };
  const uint32_t w = s.word;
  const MipsOp op = r->op;
  const uint32_t rs = mips_rs(w), rt = mips_rt(w), rd = mips_rd(w);
  const bool bios = s.flavour == Flavour::Bios;
  const std::string W = hex(w), P = hex(s.pc);
  const uint32_t simm = mips_simm(w), imm = mips_imm(w);
  // The immediate forms have no rd field, as those bits belong to the immediate.
  const uint32_t dest = r->form == Form::AluImm || r->form == Form::Lui ? rt : rd;
  // Returning ahead of the reads matters for the cache too: a read whose text is never emitted
  // would mark a local as held that was never loaded.
  if (dest == 0) return;  // only the no-op word: bookkeeping alone
  std::string a, b;
  switch (r->form) {
    case Form::Alu3:
      // The read for a comes first because a is assigned first in the emitted line. With rs and rt
      // both 8 it becomes "a = (r8 = ctx->gpr[8]); b = r8;".
      a = RD(rs);
      b = RD(rt);
      break;
    case Form::ShiftImm:
      // Shifts take their value from rt; in the variable form rs holds the amount.
      a = RD(rt);
      b = fmt::format("{}u", mips_shamt(w));
      break;
    case Form::ShiftVar:
      a = RD(rt);
      b = RD(rs);
      break;
    case Form::AluImm:
      a = RD(rs);
      b = std::string(r->b) == "simm" ? hex(simm) : hex(imm);
      break;
    case Form::Lui:
      // The operands are zero because the result is a literal: immediate 0x8001 makes the
      // expression 0x80010000u.
      a = std::string("0u");
      b = a;
      break;
  }
  // Nothing is below 0 unsigned (and the compiler says so for the literal).
  std::string expr = op == MipsOp::SLTIU && simm == 0
                         ? std::string("0u")
                         : replace_all(replace_all(r->expr, "SIMM", hex(simm)), "IMM16", hex(imm << 16));
  // Sources are copied to a and b before the destination is written, so the hook still sees the
  // old operands when, say, addu t0, t0, t1 overwrites one of them.
  o += fmt::format("  a = {}; b = {}; v = {};\n", a, b, expr);
  const bool trap = bios && (op == MipsOp::ADD || op == MipsOp::ADDI || op == MipsOp::SUB);
  if (trap) {
    // Overflow shows in the sign bits. Adding 0x7FFFFFFF and 1 gives v = 0x80000000: a ^ v is
    // 0xFFFFFFFF, b ^ v is 0x80000001, and bit 31 of their AND is 1. A subtraction overflows only
    // when the operands differ in sign and the result's sign differs from a.
    const char* test = op == MipsOp::SUB ? "((a ^ b) & (a ^ v)) >> 31" : "((a ^ v) & (b ^ v)) >> 31";
    // Placed ahead of the register write, so a trapping instruction leaves its destination
    // unchanged. The run is settled here because this path leaves the function.
    o += fmt::format("  if ({}) {{ gen_run_settle(&run); ctx->pc = {}; cpu_overflow(ctx); goto L_exit; }}\n", test, P);
  }
  o += WR(dest, "v");
  if (hook) o += fmt::format("  gen_pgxp_alu(ctx, {}, v, a, b, &run);\n", W);
}

// HI and LO of a multiply or divide of a and b.
std::string hilo_result(MipsOp op) {
  // The text reads a and b, so the caller must have assigned them. For a = 0xFFFFFFFF and b = 2,
  // MULT gives HI 0xFFFFFFFF and MULTU gives HI 1, with LO 0xFFFFFFFE in both.
  switch (op) {
    case MipsOp::MULT:
      return "  { const uint64_t p = (uint64_t)((int64_t)(int32_t)a * (int64_t)(int32_t)b);\n"
             "    ctx->hi = (uint32_t)(p >> 32); ctx->lo = (uint32_t)p; }\n";
    case MipsOp::MULTU:
      return "  { const uint64_t p = (uint64_t)a * (uint64_t)b;\n    ctx->hi = (uint32_t)(p >> 32); ctx->lo = (uint32_t)p; }\n";
    case MipsOp::DIV:
      // Division by zero and 0x80000000 / -1 are undefined in C, so both get explicit results.
      // Dividing -7 by 0 gives LO 1 and HI -7; dividing 7 by 0 gives LO 0xFFFFFFFF and HI 7.
      // Otherwise C's truncation applies: -7 / 2 gives LO -3 and HI -1.
      return "  if (b == 0u) { ctx->lo = ((int32_t)a < 0) ? 1u : 0xFFFFFFFFu; ctx->hi = a; }\n"
             "  else if (a == 0x80000000u && b == 0xFFFFFFFFu) { ctx->lo = 0x80000000u; ctx->hi = 0u; }\n"
             "  else { ctx->lo = (uint32_t)((int32_t)a / (int32_t)b); ctx->hi = (uint32_t)((int32_t)a % (int32_t)b); }\n";
    default:
      // Stands for DIVU, the one other operation that callers pass.
      return "  if (b == 0u) { ctx->lo = 0xFFFFFFFFu; ctx->hi = a; } else { ctx->lo = a / b; ctx->hi = a % b; }\n";
  }
}

// The cycles until HI and LO are ready (a multiply's by its first operand a).
std::string muldiv_latency(MipsOp op) {
  // The multiply forms name the local a, so the text must follow its assignment.
  return op == MipsOp::MULT ? "gen_mult_latency_signed(a)" : op == MipsOp::MULTU ? "gen_mult_latency(a)" : "37u";
}

// ALU operations and loads are handled first and return. What remains passes the coprocessor test
// where it applies and then reaches the switch.
void emit_op_body(std::string& o, const InsnSite& s) {
  auto RD = [&](uint32_t n) { return reg_read(s, n); };
  auto WR = [&](uint32_t n, const std::string& v) { return reg_write(s, n, v); };
  const uint32_t w = s.word;
  const MipsOp op = mips_decode(w);
  const uint32_t rs = mips_rs(w), rt = mips_rt(w), rd = mips_rd(w);
  const bool bios = s.flavour == Flavour::Bios;
  const std::string W = hex(w), P = hex(s.pc);
  const uint32_t simm = mips_simm(w);
  const uint16_t flags = mips_op_info(op).flags;


  if (const AluRule* r = alu_rule(op)) {
    emit_alu(o, s, r, true);
    return;
  }

  if (flags & MIPS_F_LOAD) {
    // One bit for the base register, in the place of the mask that bookkeeping would have carried.
    const std::string mask = hex(1u << rs);
    o += fmt::format("  addr = {} + {};\n", RD(rs), hex(simm));
    // The alignment test runs before the load helper, so a faulting load changes no register. An
    // address ending in 2 passes the halfword test but not the word test, as 2 & 3 is nonzero.
    if (bios && op == MipsOp::LW)
      o += fmt::format("  if (addr & 3u) {{ gen_run_settle(&run); cpu_address_error(ctx, addr, {}); goto L_exit; }}\n", P);
    if (bios && (op == MipsOp::LH || op == MipsOp::LHU))
      o += fmt::format("  if (addr & 1u) {{ gen_run_settle(&run); cpu_address_error(ctx, addr, {}); goto L_exit; }}\n", P);
    std::string call;
    switch (op) {
      case MipsOp::LW: call = fmt::format("gen_lw_fast_run(ctx, addr, {}, {}, &run)", rt, mask); break;
      // The casts extend the sign: a halfword 0x8000 becomes 0xFFFF8000 here and 0x00008000 for
      // LHU.
      case MipsOp::LH: call = fmt::format("(uint32_t)(int32_t)(int16_t)gen_lhu_fast_run(ctx, addr, {}, {}, &run)", rt, mask); break;
      case MipsOp::LHU: call = fmt::format("(uint32_t)gen_lhu_fast_run(ctx, addr, {}, {}, &run)", rt, mask); break;
      case MipsOp::LB: call = fmt::format("(uint32_t)(int32_t)(int8_t)gen_read8(ctx, addr, {}, {})", rt, mask); break;
      case MipsOp::LBU: call = fmt::format("(uint32_t)gen_read8(ctx, addr, {}, {})", rt, mask); break;
      // LWL and LWR replace just part of the register, so the current value of rt is passed in to
      // be merged.
      case MipsOp::LWL: call = fmt::format("gen_lwl_merge_run(ctx, addr, {}, {}, {}, &run)", RD(rt), rt, mask); break;
      default: call = fmt::format("gen_lwr_merge_run(ctx, addr, {}, {}, {}, &run)", RD(rt), rt, mask); break;
    }
    // A load to register 0 still performs the access, with its timing and side effects, but drops
    // the value and the hook. It also keeps n = 0 away from RegCache::write.
    if (rt == 0) {
      o += fmt::format("  (void){};\n", call);
      return;
    }
    o += fmt::format("  v = {};\n", call) + WR(rt, "v") + fmt::format("  gen_pgxp_load(ctx, {}, addr, v, &run);\n", W);
    return;
  }

  // The GTE answers only while SR.CU2 is set: without it the console raises
  // coprocessor unusable. One test of a context word the branch predictor
  // learns at once (programs set the bit at start-up and keep it).
  if (op == MipsOp::LWC2 || op == MipsOp::SWC2 || op == MipsOp::MTC2 || op == MipsOp::CTC2 || op == MipsOp::MFC2 ||
      op == MipsOp::CFC2 || op == MipsOp::COP2_CMD)
    o += fmt::format(
        "  if (PSX_UNLIKELY(!(ctx->cop0[12] & 0x40000000u)) && cpu_reserved_instruction(ctx, {}, {}, {}u)) goto "
        "L_exit;\n",
        W, P, s.in_delay_slot ? 1 : 0);

  switch (op) {
    case MipsOp::SB:
    case MipsOp::SH:
    case MipsOp::SW:
    case MipsOp::SWL:
    case MipsOp::SWR: {
      // The full store reads the context instead of the cache, which is equivalent because
      // registers are written to the context at once.
      o += fmt::format("  addr = ctx->gpr[{}] + {};\n", rs, hex(simm));
      if (op == MipsOp::SW || op == MipsOp::SH) {
        // Game code takes the console's address-error exception to the
        // guest's handler; the BIOS file reports the fault.
        const std::string fault =
            bios ? fmt::format("cpu_address_error(ctx, addr, {})", P)
                 : fmt::format("cpu_address_exception(ctx, CPU_EXC_ADES, addr, {}, {}u)", P, s.in_delay_slot ? 1 : 0);
        // SWL, SWR and SB get no such test, as they accept any address. The mask is 3 for a word
        // and 1 for a halfword.
        o += fmt::format("  if (addr & {}u) {{ gen_run_settle(&run); {}; goto L_exit; }}\n", op == MipsOp::SW ? 3 : 1,
                         fault);
      }
      // Set after the alignment test and before the write, so a faulting store does not change it
      // and code reached through the write already sees this PC.
      o += fmt::format("  g_last_store_pc = {};\n", P);
      if (op_settles_itself(op, s)) {
        const uint32_t width = op == MipsOp::SW ? 4 : op == MipsOp::SH ? 2 : 1;
        o += fmt::format("  gen_store_run(ctx, addr, ctx->gpr[{}], {}u, {}, &run);\n", rt, width, P);
      } else
        switch (op) {
          case MipsOp::SW:
            o += fmt::format("  ctx->write32(addr, ctx->gpr[{}]);\n", rt);
            break;
          case MipsOp::SH:
            o += fmt::format("  ctx->write16(addr, (uint16_t)(ctx->gpr[{}] & 0xFFFFu));\n", rt);
            break;
          case MipsOp::SB:
            o += fmt::format("  ctx->write8(addr, (uint8_t)(ctx->gpr[{}] & 0xFFu));\n", rt);
            break;
          case MipsOp::SWL:
            o += fmt::format("  gen_swl_merge(ctx, addr, ctx->gpr[{}]);\n", rt);
            break;
          default:
            o += fmt::format("  gen_swr_merge(ctx, addr, ctx->gpr[{}]);\n", rt);
            break;
        }
      o += fmt::format("  gen_pgxp_store(ctx, {}, addr, ctx->gpr[{}], &run);\n", W, rt);
      return;
    }
    case MipsOp::MULT:
    case MipsOp::MULTU:
    case MipsOp::DIV:
    case MipsOp::DIVU:
      o += fmt::format("  a = ctx->gpr[{}]; b = ctx->gpr[{}];\n", rs, rt) + hilo_result(op);
      // Here the timing may follow the result, since nothing on this path can turn back; the fast
      // form needs the opposite order.
      o += fmt::format("  gen_muldiv_issue_run(ctx, {}, &run);\n", muldiv_latency(op));
      o += fmt::format("  gen_pgxp_muldiv(ctx, {}, ctx->hi, ctx->lo, a, b, &run);\n", W);
      return;
    case MipsOp::MFHI:
    case MipsOp::MFLO: {
      const char* src = op == MipsOp::MFHI ? "ctx->hi" : "ctx->lo";
      // With rd 0 the register write and the hook are dropped, but the wait for HI and LO is still
      // charged.
      if (rd != 0) o += fmt::format("  v = {};\n  ctx->gpr[{}] = v;\n", src, rd);
      o += "  gen_hilo_wait_run(ctx, &run);\n";
      if (rd != 0) o += fmt::format("  gen_pgxp_alu(ctx, {}, v, {}, 0u, &run);\n", W, src);
      return;
    }
    case MipsOp::MTHI:
    case MipsOp::MTLO:
      o += fmt::format("  a = ctx->gpr[{}];\n  ctx->{} = a;\n  gen_pgxp_alu(ctx, {}, a, a, 0u, &run);\n", rs,
                       op == MipsOp::MTHI ? "hi" : "lo", W);
      return;
    case MipsOp::MFC0:
      // Goes through WR because MFC0 does not clear the cache afterwards; a direct write would
      // leave a stale local.
      o += fmt::format("  v = ctx->cop0[{}];\n", rd);
      if (rt != 0) o += WR(rt, "v");
      o += fmt::format("  ctx->pending_load_latency = 0u;\n  ctx->pending_load_reg = {};\n", rt);
      o += fmt::format("  gen_pgxp_alu(ctx, {}, v, 0u, 0u, &run);\n", W);
      return;
    case MipsOp::MTC0:
      o += fmt::format("  ctx->cop0[{}] = ctx->gpr[{}];\n", rd, rt);
      return;
    case MipsOp::RFE:
      // Copies bits 2 to 5 of the status register into bits 0 to 3 and leaves bits 4 and 5 as they
      // were: 0x34 becomes 0x3D. The notification follows so that it finds the new value.
      o += "  ctx->cop0[12] = (ctx->cop0[12] & ~0xFu) | ((ctx->cop0[12] >> 2) & 0xFu);\n  cpu_rfe_notify();\n";
      return;
    case MipsOp::SYSCALL:
      // The short form ignores the result and stores no resume PC, which is
      // only sound for the codes served in place; any other code may enter the
      // guest handler, which needs the syscall's PC and must stop this code.
      if (!bios && s.a0_in_place_code)
        o += "  (void)cpu_syscall(ctx);\n";
      else
        o += fmt::format("  ctx->pc = {};\n  if (cpu_syscall(ctx) != 0) goto L_exit;\n", P);
      return;
    case MipsOp::BREAK:
      if (bios) o += fmt::format("  cpu_break(ctx, {}, {});\n  goto L_exit;\n", hex(mips_code20(w)), P);
      return;
    case MipsOp::SPECIAL_NOP:
      return;
    case MipsOp::LWC2:
      // For LWC2 and SWC2 the rt field names a GTE register, not a general one, so the cache is
      // not involved.
      o += fmt::format("  gte_busy_wait(ctx);\n  addr = ctx->gpr[{}] + {};\n  v = gen_read32(ctx, addr);\n", rs, hex(simm));
      o += fmt::format("  {}\n  gen_pgxp_cop2(ctx, {}, v, addr, &run);\n", gte_write(false, rt, "v"), W);
      return;
    case MipsOp::SWC2:
      o += fmt::format("  gte_busy_wait(ctx);\n  addr = ctx->gpr[{}] + {};\n  g_last_store_pc = {};\n", rs, hex(simm), P);
      // The value is taken into v once, so the store and the hook use the same word.
      o += fmt::format("  v = {};\n  ctx->write32(addr, v);\n  gte_sxy_store_record(addr, {});\n", gte_read(false, rt), rt);
      o += fmt::format("  gen_pgxp_cop2(ctx, {}, v, addr, &run);\n", W);
      return;
    case MipsOp::MTC2:
    case MipsOp::CTC2: {
      const bool c = op == MipsOp::CTC2;
      // In the moves rt is the general register and rd the GTE register; c selects the control set
      // over the data set.
      o += fmt::format("  gte_busy_wait(ctx);\n  v = ctx->gpr[{}];\n  {}\n", rt, gte_write(c, rd, "v"));
      o += fmt::format("  gen_pgxp_cop2(ctx, {}, v, 0u, &run);\n", W);
      return;
    }
    case MipsOp::MFC2:
    case MipsOp::CFC2: {
      const bool c = op == MipsOp::CFC2;
      // The wait comes before the read, so the result is taken once it is due, and it is emitted
      // even when rt is 0.
      o += fmt::format("  gte_result_wait(ctx, {});\n  v = {};\n", rt, gte_read(c, rd));
      if (rt != 0) o += fmt::format("  ctx->gpr[{}] = v;\n", rt);
      o += fmt::format("  gen_pgxp_cop2(ctx, {}, v, 0u, &run);\n", W);
      return;
    }
    case MipsOp::COP2_CMD:
      // Keeps the low 25 bits, the command itself, without the coprocessor opcode: 0x4A180001
      // passes 0x00180001.
      o += fmt::format("  gte_command(ctx, {});\n", hex(w & 0x1FFFFFFu));
      return;
    case MipsOp::BAD_PRIMARY:
    case MipsOp::BAD_COP0:
      // Words no unit executes (the analysis reported them): the console's
      // reserved-instruction or coprocessor-unusable exception.
      o += fmt::format(
          "  gen_run_settle(&run);\n  if (cpu_reserved_instruction(ctx, {}, {}, {}u)) goto L_exit;\n  "
          "gen_run_open(&run);\n",
          W, P, s.in_delay_slot ? 1 : 0);
      return;
    // The PC is stored before the jump so that the dispatcher resumes at this very instruction.
    default:
      // Refused encodings (the analysis reported them): hand the PC to the
      // dispatcher, which interprets and reports it.
      o += fmt::format("  ctx->pc = {};\n  goto L_exit;\n", P);
      return;
  }
}

}  // namespace

// Must agree with the cases of emit_fast_operation: an operation accepted here without a case
// there would emit nothing and silently vanish from the block.
bool insn_fast_ok(uint32_t w, Flavour flavour) {
  // Refusing BIOS code also keeps overflow exits, which emit_alu adds for that flavour, out of
  // fast blocks.
  if (flavour != Flavour::Game) return false;
  const MipsOp op = mips_decode(w);
  if (insn_hilo_timed(w)) return true;
  switch (op) {
    case MipsOp::MTHI:
    case MipsOp::MTLO:
    case MipsOp::SPECIAL_NOP:
    case MipsOp::LW:
    case MipsOp::LH:
    case MipsOp::LHU:
    case MipsOp::SW:
    case MipsOp::SH:
    case MipsOp::SB:
      return true;
    default:
      return alu_rule(op) != nullptr;
  }
}

bool insn_hilo_timed(uint32_t w) {
  switch (mips_decode(w)) {
    case MipsOp::MULT: case MipsOp::MULTU: case MipsOp::DIV: case MipsOp::DIVU: case MipsOp::MFHI: case MipsOp::MFLO:
      return true;
    default:
      return false;
  }
}

// Each leave test comes before the instruction changes registers, HI/LO or memory, so the ordinary
// copy can run the instruction from its start. leave has to end in a newline, since the closing
// brace follows it directly.
void emit_fast_operation(std::string& o, const InsnSite& s, const std::string& leave, uint32_t owed) {
  const uint32_t w = s.word;
  const MipsOp op = mips_decode(w);
  const uint32_t rs = mips_rs(w), rt = mips_rt(w);
  const uint32_t simm = mips_simm(w);
  if (const AluRule* r = alu_rule(op)) {
    emit_alu(o, s, r, false);
    return;
  }
  switch (op) {
    case MipsOp::LW:
    case MipsOp::LH:
    case MipsOp::LHU: {
      const uint32_t width = op == MipsOp::LW ? 4 : 2;
      o += fmt::format("  addr = {} + {};\n", reg_read(s, rs), hex(simm));
      o += fmt::format("  if (PSX_UNLIKELY(!gen_ram_load_in_place(addr, {}u))) {{\n{}  }}\n", width, leave);
      // The address test has already been emitted, so a load to register 0 outside plain RAM still
      // leaves for the ordinary copy.
      if (rt == 0) return;
      const char* value = op == MipsOp::LW   ? "gen_ram_load_le(addr, 4u)"
                          : op == MipsOp::LH ? "(uint32_t)(int32_t)(int16_t)gen_ram_load_le(addr, 2u)"
                                             : "gen_ram_load_le(addr, 2u)";
      o += fmt::format("  v = {};\n", value) + reg_write(s, rt, "v");
      return;
    }
    case MipsOp::SW:
    case MipsOp::SH:
    case MipsOp::SB: {
      const uint32_t width = op == MipsOp::SW ? 4 : op == MipsOp::SH ? 2 : 1;
      o += fmt::format("  addr = ctx->gpr[{}] + {};\n", rs, hex(simm));
      // A misaligned store raises its exception on the plain copy's path.
      if (width > 1) o += fmt::format("  if (PSX_UNLIKELY((addr & {}u) != 0u)) {{\n{}  }}\n", width - 1, leave);
      // May be set before a leave; the ordinary form of the same store assigns the same PC again.
      o += fmt::format("  g_last_store_pc = {};\n", hex(s.pc));
      o += fmt::format("  q = gen_store_ram_quiet(addr, {}u, {});\n", width, hex(s.pc));
      o += fmt::format("  if (PSX_UNLIKELY(q == 0u)) {{\n{}  }}\n", leave);
      // The count and the write come after the test of q, so a store that leaves is neither
      // counted nor made twice.
      o += fmt::format("  ++g_bus_write_count;\n  gen_store_le(q, ctx->gpr[{}], {}u);\n", rt, width);
      return;
    }
    case MipsOp::MULT:
    case MipsOp::MULTU:
    case MipsOp::DIV:
    case MipsOp::DIVU: {
      // The first read of a register takes its local: rs's read comes first.
      const std::string a = reg_read(s, rs);
      // C++ does not fix the order in which call arguments are evaluated, so two reads inside this
      // format call could hand the loading form to b and the bare local to a.
      o += fmt::format("  a = {}; b = {};\n", a, reg_read(s, rt));
      // The issue must precede the HI/LO results: if it refuses, both registers still hold the
      // previous values. a is already set, as the multiply latency needs it.
      o += fmt::format("  if (PSX_UNLIKELY(!gen_muldiv_issue_quiet(ctx, &run, {}u, {}))) {{\n{}  }}\n", owed,
                       muldiv_latency(op), leave);
      o += hilo_result(op);
      return;
    }
    case MipsOp::MFHI:
    case MipsOp::MFLO: {
      // Emitted even for rd 0, because the wait costs time whether or not the value is kept.
      o += fmt::format("  if (PSX_UNLIKELY(!gen_fast_hilo_wait(ctx, &run, {}u))) {{\n{}  }}\n", owed, leave);
      const uint32_t rd = mips_rd(w);
      if (rd != 0) o += fmt::format("  v = ctx->{};\n", op == MipsOp::MFHI ? "hi" : "lo") + reg_write(s, rd, "v");
      return;
    }
    case MipsOp::MTHI:
    case MipsOp::MTLO:
      o += fmt::format("  ctx->{} = {};\n", op == MipsOp::MTHI ? "hi" : "lo", reg_read(s, rs));
      return;
    default:
      return;  // the no-op
  }
}

}  // namespace recomp
