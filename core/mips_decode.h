#pragma once
// MIPS R3000 instruction decode: the one table of what every encoding means.
//
// The interpreter and the recompiler (tools/recomp) both decode through these
// tables, so the two can never disagree about an encoding. This header and its
// source depend on nothing else in the runtime so that a host tool can link them
// on their own.
#include <cstdint>

enum class MipsOp : uint8_t {
  // SPECIAL (primary 0x00), by function
  SLL,
  SRL,
  SRA,
  SLLV,
  SRLV,
  SRAV,
  JR,
  JALR,
  SYSCALL,
  BREAK,
  MFHI,
  MTHI,
  MFLO,
  MTLO,
  MULT,
  MULTU,
  DIV,
  DIVU,
  ADD,
  ADDU,
  SUB,
  SUBU,
  AND,
  OR,
  XOR,
  NOR,
  SLT,
  SLTU,
  SPECIAL_NOP,  // a SPECIAL function without a meaning: executed as nothing
  // REGIMM (primary 0x01), by rt
  BLTZ,
  BGEZ,
  BLTZAL,
  BGEZAL,
  // primary opcodes
  J,
  JAL,
  BEQ,
  BNE,
  BLEZ,
  BGTZ,
  ADDI,
  ADDIU,
  SLTI,
  SLTIU,
  ANDI,
  ORI,
  XORI,
  LUI,
  LB,
  LH,
  LWL,
  LW,
  LBU,
  LHU,
  LWR,
  SB,
  SH,
  SWL,
  SW,
  SWR,
  LWC2,
  SWC2,
  // coprocessor 0 (primary 0x10), by rs
  MFC0,
  CFC0,
  MTC0,
  CTC0,
  RFE,
  // coprocessor 2, the GTE (primary 0x12), by rs
  MFC2,
  CFC2,
  MTC2,
  CTC2,
  COP2_CMD,
  // encodings the runtime does not execute; the op names the reason
  BAD_PRIMARY,
  BAD_REGIMM,
  BAD_COP0,
  BAD_COP2,
  COUNT
};

// Instruction fields.
inline uint32_t mips_op(uint32_t w) {
  return w >> 26;
}
inline uint32_t mips_rs(uint32_t w) {
  return (w >> 21) & 31;
}
inline uint32_t mips_rt(uint32_t w) {
  return (w >> 16) & 31;
}
inline uint32_t mips_rd(uint32_t w) {
  return (w >> 11) & 31;
}
inline uint32_t mips_shamt(uint32_t w) {
  return (w >> 6) & 31;
}
inline uint32_t mips_funct(uint32_t w) {
  return w & 63;
}
inline uint32_t mips_imm(uint32_t w) {
  return w & 0xFFFF;
}
inline uint32_t mips_simm(uint32_t w) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w)));
}
// 20-bit code field of SYSCALL and BREAK.
inline uint32_t mips_code20(uint32_t w) {
  return (w >> 6) & 0xFFFFF;
}
// Destination of J and JAL at pc.
inline uint32_t mips_jump_target(uint32_t pc, uint32_t w) {
  return ((pc + 4) & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2);
}
// Destination of a conditional branch at pc when taken.
inline uint32_t mips_branch_target(uint32_t pc, uint32_t w) {
  return pc + 4 + (mips_simm(w) << 2);
}

// Per-op properties.
enum : uint16_t {
  MIPS_F_BRANCH = 1 << 0,   // conditional branch with a delay slot
  MIPS_F_JUMP = 1 << 1,     // unconditional jump with a delay slot (J, JAL, JR, JALR)
  MIPS_F_LINK = 1 << 2,     // writes a return address
  MIPS_F_LOAD = 1 << 3,     // general-register load (LB..LWR)
  MIPS_F_STORE = 1 << 4,    // store (SB..SWR, SWC2)
  MIPS_F_REFUSED = 1 << 5,  // not executed by the runtime
  MIPS_F_WRITES_RT = 1 << 6,
  MIPS_F_WRITES_RD = 1 << 7,
};

struct MipsOpInfo {
  const char* name;
  uint16_t flags;
};

extern const MipsOpInfo kMipsOpInfo[static_cast<int>(MipsOp::COUNT)];

// Operation tables behind mips_decode (SPECIAL by function, the rest by
// primary opcode, REGIMM/COP0/COP2 resolved in mips_decode).
extern const MipsOp kMipsSpecialOps[64];
extern const MipsOp kMipsPrimaryOps[64];
MipsOp mips_decode_sub(uint32_t word);

// Decodes the operation of an instruction word.
inline MipsOp mips_decode(uint32_t w) {
  const uint32_t op = w >> 26;
  if (op == 0) return kMipsSpecialOps[w & 63];
  const MipsOp m = kMipsPrimaryOps[op];
  return (m == MipsOp::BAD_COP0 || m == MipsOp::BAD_COP2 || op == 1) ? mips_decode_sub(w) : m;
}

inline const MipsOpInfo& mips_op_info(MipsOp op) {
  return kMipsOpInfo[static_cast<int>(op)];
}

// A branch or jump: what may not stand in a delay slot. The test is on the raw
// encoding (REGIMM with any rt, primary 2..7, JR, JALR), as the hardware sees it.
inline bool mips_is_control_transfer(uint32_t w) {
  const uint32_t op = mips_op(w);
  if (op >= 1 && op <= 7) return true;
  return op == 0 && (mips_funct(w) == 8 || mips_funct(w) == 9);
}

// Register-use flags (bit 0 rs, bit 1 rt, bit 2 rd, bit 3 r31) by primary opcode
// and by SPECIAL function, for the load-delay bookkeeping.
extern const uint8_t kMipsRegUsePrimary[64];
extern const uint8_t kMipsRegUseSpecial[64];

// Mask of the guest registers an instruction names (bit r for register r),
// built from the register-use flags.
inline uint32_t mips_reg_mask(uint32_t w) {
  const uint32_t op = mips_op(w);
  uint32_t flags = op == 0 ? kMipsRegUseSpecial[mips_funct(w)] : kMipsRegUsePrimary[op];
  if (op == 1 && (mips_rt(w) & 0x1E) == 0x10) flags |= 8;
  uint32_t mask = 0;
  if (flags & 1) mask |= 1u << mips_rs(w);
  if (flags & 2) mask |= 1u << mips_rt(w);
  if (flags & 4) mask |= 1u << mips_rd(w);
  if (flags & 8) mask |= 1u << 31;
  return mask;
}

// Whether a word is a supported entry encoding (the dispatcher's test before it
// interprets a target, and the call test of JAL). LWC0 and SWC0 pass although
// they are refused when executed.
bool mips_insn_valid(uint32_t word);

// The value of a plain SPECIAL register instruction (the shifts, ADD..NOR, SLT and SLTU).
inline uint32_t plain_special_value(uint32_t word, uint32_t a, uint32_t b) {
  const uint32_t sh = mips_shamt(word);
  uint32_t v;
  switch (word & 63) {
    case 0x00:
      v = b << sh;
      break;
    case 0x02:
      v = b >> sh;
      break;
    case 0x03:
      v = static_cast<uint32_t>(static_cast<int32_t>(b) >> sh);
      break;
    case 0x04:
      v = b << (a & 31);
      break;
    case 0x06:
      v = b >> (a & 31);
      break;
    case 0x07:
      v = static_cast<uint32_t>(static_cast<int32_t>(b) >> (a & 31));
      break;
    case 0x20:
    case 0x21:
      v = a + b;
      break;
    case 0x22:
    case 0x23:
      v = a - b;
      break;
    case 0x24:
      v = a & b;
      break;
    case 0x25:
      v = a | b;
      break;
    case 0x26:
      v = a ^ b;
      break;
    case 0x27:
      v = ~(a | b);
      break;
    case 0x2A:
      v = static_cast<int32_t>(a) < static_cast<int32_t>(b);
      break;
    default:
      v = a < b;
      break;
  }
  return v;
}

// The value of an immediate arithmetic or logic instruction or LUI (opcodes 0x08..0x0F).
inline uint32_t plain_immediate_value(uint32_t op, uint32_t a, uint32_t imm, uint32_t simm) {
  uint32_t v;
  switch (op) {
    case 0x08:
    case 0x09:
      v = a + simm;
      break;
    case 0x0A:
      v = static_cast<int32_t>(a) < static_cast<int32_t>(simm);
      break;
    case 0x0B:
      v = a < simm;
      break;
    case 0x0C:
      v = a & imm;
      break;
    case 0x0D:
      v = a | imm;
      break;
    case 0x0E:
      v = a ^ imm;
      break;
    default:
      v = imm << 16;
      break;
  }
  return v;
}
