/*
 * Turns a MIPS instruction word into a MipsOp and describes that op, through constant tables
 * indexed by raw bit fields. mips_decode reads the two operation tables directly and calls
 * mips_decode_sub where rs or rt must be looked at too; the resulting MipsOp then indexes
 * kMipsOpInfo. The register-use tables stand apart and feed mips_reg_mask from the raw word.
 * mips_insn_valid tests the raw word against ranges of its own, so a change to the supported
 * encodings has to be made there as well as in the tables.
 */
#include "core/mips_decode.h"

namespace {

constexpr uint16_t kAluRd = MIPS_F_WRITES_RD;
constexpr uint16_t kAluRt = MIPS_F_WRITES_RT;

}  // namespace

// Indexed by the six-bit function field, so the 64 entries cover every possible index and
// mips_decode needs no range check. Holes hold SPECIAL_NOP, which runs as nothing; holes in the
// primary table hold BAD_PRIMARY instead, which is flagged as refused.
const MipsOp kMipsSpecialOps[64] = {
    MipsOp::SLL,         MipsOp::SPECIAL_NOP, MipsOp::SRL,         MipsOp::SRA,          // 00
    MipsOp::SLLV,        MipsOp::SPECIAL_NOP, MipsOp::SRLV,        MipsOp::SRAV,         // 04
    MipsOp::JR,          MipsOp::JALR,        MipsOp::SPECIAL_NOP, MipsOp::SPECIAL_NOP,  // 08
    MipsOp::SYSCALL,     MipsOp::BREAK,       MipsOp::SPECIAL_NOP, MipsOp::SPECIAL_NOP,  // 0C
    MipsOp::MFHI,        MipsOp::MTHI,        MipsOp::MFLO,        MipsOp::MTLO,         // 10
    MipsOp::SPECIAL_NOP, MipsOp::SPECIAL_NOP, MipsOp::SPECIAL_NOP, MipsOp::SPECIAL_NOP,  // 14
    MipsOp::MULT,        MipsOp::MULTU,       MipsOp::DIV,         MipsOp::DIVU,         // 18
    MipsOp::SPECIAL_NOP, MipsOp::SPECIAL_NOP, MipsOp::SPECIAL_NOP, MipsOp::SPECIAL_NOP,  // 1C
    MipsOp::ADD,         MipsOp::ADDU,        MipsOp::SUB,         MipsOp::SUBU,         // 20
    MipsOp::AND,         MipsOp::OR,          MipsOp::XOR,         MipsOp::NOR,          // 24
    MipsOp::SPECIAL_NOP, MipsOp::SPECIAL_NOP, MipsOp::SLT,         MipsOp::SLTU,         // 28
    MipsOp::SPECIAL_NOP, MipsOp::SPECIAL_NOP, MipsOp::SPECIAL_NOP, MipsOp::SPECIAL_NOP,  // 2C
    MipsOp::SPECIAL_NOP, MipsOp::SPECIAL_NOP, MipsOp::SPECIAL_NOP, MipsOp::SPECIAL_NOP,  // 30
    MipsOp::SPECIAL_NOP, MipsOp::SPECIAL_NOP, MipsOp::SPECIAL_NOP, MipsOp::SPECIAL_NOP,  // 34
    MipsOp::SPECIAL_NOP, MipsOp::SPECIAL_NOP, MipsOp::SPECIAL_NOP, MipsOp::SPECIAL_NOP,  // 38
    MipsOp::SPECIAL_NOP, MipsOp::SPECIAL_NOP, MipsOp::SPECIAL_NOP, MipsOp::SPECIAL_NOP,  // 3C
};

// Primary opcodes; 0x00, 0x01, 0x10 and 0x12 decode further.
const MipsOp kMipsPrimaryOps[64] = {
    MipsOp::BAD_PRIMARY, MipsOp::BAD_PRIMARY, MipsOp::J,           MipsOp::JAL,          // 00
    MipsOp::BEQ,         MipsOp::BNE,         MipsOp::BLEZ,        MipsOp::BGTZ,         // 04
    MipsOp::ADDI,        MipsOp::ADDIU,       MipsOp::SLTI,        MipsOp::SLTIU,        // 08
    MipsOp::ANDI,        MipsOp::ORI,         MipsOp::XORI,        MipsOp::LUI,          // 0C
    MipsOp::BAD_COP0,    MipsOp::BAD_PRIMARY, MipsOp::BAD_COP2,    MipsOp::BAD_PRIMARY,  // 10
    MipsOp::BAD_PRIMARY, MipsOp::BAD_PRIMARY, MipsOp::BAD_PRIMARY, MipsOp::BAD_PRIMARY,  // 14
    MipsOp::BAD_PRIMARY, MipsOp::BAD_PRIMARY, MipsOp::BAD_PRIMARY, MipsOp::BAD_PRIMARY,  // 18
    MipsOp::BAD_PRIMARY, MipsOp::BAD_PRIMARY, MipsOp::BAD_PRIMARY, MipsOp::BAD_PRIMARY,  // 1C
    MipsOp::LB,          MipsOp::LH,          MipsOp::LWL,         MipsOp::LW,           // 20
    MipsOp::LBU,         MipsOp::LHU,         MipsOp::LWR,         MipsOp::BAD_PRIMARY,  // 24
    MipsOp::SB,          MipsOp::SH,          MipsOp::SWL,         MipsOp::SW,           // 28
    MipsOp::BAD_PRIMARY, MipsOp::BAD_PRIMARY, MipsOp::SWR,         MipsOp::BAD_PRIMARY,  // 2C
    MipsOp::BAD_PRIMARY, MipsOp::BAD_PRIMARY, MipsOp::LWC2,        MipsOp::BAD_PRIMARY,  // 30
    MipsOp::BAD_PRIMARY, MipsOp::BAD_PRIMARY, MipsOp::BAD_PRIMARY, MipsOp::BAD_PRIMARY,  // 34
    MipsOp::BAD_PRIMARY, MipsOp::BAD_PRIMARY, MipsOp::SWC2,        MipsOp::BAD_PRIMARY,  // 38
    MipsOp::BAD_PRIMARY, MipsOp::BAD_PRIMARY, MipsOp::BAD_PRIMARY, MipsOp::BAD_PRIMARY,  // 3C
};

// Rows stand in the order of the MipsOp enumerators, because mips_op_info indexes by the enum
// value. An op added in the middle of the enum needs its row at the same place: a missing row
// still compiles, shifts the later ones and leaves the last with a null name. lwc2 has no load
// flag since its target is a coprocessor register, and jal has only the link flag because r31 is
// implied, not named by rd.
const MipsOpInfo kMipsOpInfo[static_cast<int>(MipsOp::COUNT)] = {
    {"sll", kAluRd},
    {"srl", kAluRd},
    {"sra", kAluRd},
    {"sllv", kAluRd},
    {"srlv", kAluRd},
    {"srav", kAluRd},
    {"jr", MIPS_F_JUMP},
    {"jalr", MIPS_F_JUMP | MIPS_F_LINK | kAluRd},
    {"syscall", 0},
    {"break", 0},
    {"mfhi", kAluRd},
    {"mthi", 0},
    {"mflo", kAluRd},
    {"mtlo", 0},
    {"mult", 0},
    {"multu", 0},
    {"div", 0},
    {"divu", 0},
    {"add", kAluRd},
    {"addu", kAluRd},
    {"sub", kAluRd},
    {"subu", kAluRd},
    {"and", kAluRd},
    {"or", kAluRd},
    {"xor", kAluRd},
    {"nor", kAluRd},
    {"slt", kAluRd},
    {"sltu", kAluRd},
    {"nop.special", 0},
    {"bltz", MIPS_F_BRANCH},
    {"bgez", MIPS_F_BRANCH},
    {"bltzal", MIPS_F_BRANCH | MIPS_F_LINK},
    {"bgezal", MIPS_F_BRANCH | MIPS_F_LINK},
    {"j", MIPS_F_JUMP},
    {"jal", MIPS_F_JUMP | MIPS_F_LINK},
    {"beq", MIPS_F_BRANCH},
    {"bne", MIPS_F_BRANCH},
    {"blez", MIPS_F_BRANCH},
    {"bgtz", MIPS_F_BRANCH},
    {"addi", kAluRt},
    {"addiu", kAluRt},
    {"slti", kAluRt},
    {"sltiu", kAluRt},
    {"andi", kAluRt},
    {"ori", kAluRt},
    {"xori", kAluRt},
    {"lui", kAluRt},
    {"lb", MIPS_F_LOAD | kAluRt},
    {"lh", MIPS_F_LOAD | kAluRt},
    {"lwl", MIPS_F_LOAD | kAluRt},
    {"lw", MIPS_F_LOAD | kAluRt},
    {"lbu", MIPS_F_LOAD | kAluRt},
    {"lhu", MIPS_F_LOAD | kAluRt},
    {"lwr", MIPS_F_LOAD | kAluRt},
    {"sb", MIPS_F_STORE},
    {"sh", MIPS_F_STORE},
    {"swl", MIPS_F_STORE},
    {"sw", MIPS_F_STORE},
    {"swr", MIPS_F_STORE},
    {"lwc2", 0},
    {"swc2", MIPS_F_STORE},
    {"mfc0", kAluRt},
    {"cfc0", kAluRt},
    {"mtc0", 0},
    {"ctc0", 0},
    {"rfe", 0},
    {"mfc2", kAluRt},
    {"cfc2", kAluRt},
    {"mtc2", 0},
    {"ctc2", 0},
    {"cop2", 0},
    {"?primary", MIPS_F_REFUSED},
    {"?regimm", MIPS_F_REFUSED},
    {"?cop0", MIPS_F_REFUSED},
    {"?cop2", MIPS_F_REFUSED},
};

// Each value is a sum of the bits 1 for rs, 2 for rt, 4 for rd and 8 for r31. BEQ has 3 for the
// two registers it compares, LUI has 2 as it uses no rs, and JAL has 8. Entry 0 is unused, as
// SPECIAL words go through the next table.
const uint8_t kMipsRegUsePrimary[64] = {
    0, 1, 0, 8, 3, 3, 1, 1,  // 00-07
    3, 3, 3, 3, 3, 3, 3, 2,  // 08-0F
    0, 0, 0, 0, 0, 0, 0, 0,  // 10-17
    0, 0, 0, 0, 0, 0, 0, 0,  // 18-1F
    1, 1, 1, 1, 1, 1, 1, 0,  // 20-27
    3, 3, 3, 3, 0, 0, 3, 0,  // 28-2F
    0, 0, 0, 0, 0, 0, 0, 0,  // 30-37
    0, 0, 0, 0, 0, 0, 0, 0,  // 38-3F
};

// Same bits, by function. Shifts by a constant have 6 (rt and rd), shifts by a register 7. For
// example 0x00851021 is ADDU with rs 4, rt 5 and rd 2; its entry 7 makes mips_reg_mask return
// 0x34, which is bits 2, 4 and 5.
const uint8_t kMipsRegUseSpecial[64] = {
    6, 0, 6, 6, 7, 0, 7, 7,  // 00-07
    5, 5, 0, 0, 0, 0, 0, 0,  // 08-0F
    4, 1, 4, 1, 0, 0, 0, 0,  // 10-17
    3, 3, 3, 3, 0, 0, 0, 0,  // 18-1F
    7, 7, 7, 7, 7, 7, 7, 7,  // 20-27
    0, 0, 7, 7, 0, 0, 0, 0,  // 28-2F
    0, 0, 0, 0, 0, 0, 0, 0,  // 30-37
    0, 0, 0, 0, 0, 0, 0, 0,  // 38-3F
};

// Full decode of any word, including those mips_decode settles by table alone. COP0 and COP2
// arrive here because their primary entries are BAD_COP0 and BAD_COP2, which serve as markers for
// a further look at rs.
MipsOp mips_decode_sub(uint32_t w) {
  const uint32_t op = mips_op(w);
  switch (op) {
    case 0x00:
      return kMipsSpecialOps[mips_funct(w)];
    case 0x01:
      // Only these four rt values are executed. mips_is_control_transfer still counts the rest as
      // branches, since it tests the primary opcode alone.
      switch (mips_rt(w)) {
        case 0:
          return MipsOp::BLTZ;
        case 1:
          return MipsOp::BGEZ;
        case 16:
          return MipsOp::BLTZAL;
        case 17:
          return MipsOp::BGEZAL;
        default:
          return MipsOp::BAD_REGIMM;
      }
    case 0x10:
      switch (mips_rs(w)) {
        case 0:
          return MipsOp::MFC0;
        case 2:
          return MipsOp::CFC0;
        case 4:
          return MipsOp::MTC0;
        case 6:
          return MipsOp::CTC0;
        case 16:
          // With rs 16 the function field picks the operation, and RFE (0x42000010) is the only
          // one accepted.
          return mips_funct(w) == 16 ? MipsOp::RFE : MipsOp::BAD_COP0;
        case 31:
          // Whatever the function, the console executes these without an
          // exception and without an effect.
          return MipsOp::SPECIAL_NOP;
        default:
          return MipsOp::BAD_COP0;
      }
    case 0x12: {
      const uint32_t rs = mips_rs(w);
      // An rs of 16 or more means bit 25 is set, which marks a GTE command. The lower bits of the
      // field then belong to the command, so this test has to come before the register moves are
      // told apart.
      if (rs >= 16) return MipsOp::COP2_CMD;
      switch (rs) {
        case 0:
          return MipsOp::MFC2;
        case 2:
          return MipsOp::CFC2;
        case 4:
          return MipsOp::MTC2;
        case 6:
          return MipsOp::CTC2;
        default:
          return MipsOp::BAD_COP2;
      }
    }
    default:
      return kMipsPrimaryOps[op];
  }
}

// Stricter than mips_decode for SPECIAL words and looser for coprocessor words: it looks at no
// field below the primary opcode there, so a word that decodes to BAD_COP0 or BAD_COP2 still
// passes.
bool mips_insn_valid(uint32_t w) {
  const uint32_t op = mips_op(w);
  if (op == 0) {
    const uint32_t f = mips_funct(w);
    // These ranges are exactly the entries of kMipsSpecialOps that are not SPECIAL_NOP. An
    // all-zero word passes, being SLL on register 0.
    return f == 0x00 || (f >= 0x02 && f <= 0x04) || (f >= 0x06 && f <= 0x09) || f == 0x0C || f == 0x0D ||
           (f >= 0x10 && f <= 0x13) || (f >= 0x18 && f <= 0x1B) || (f >= 0x20 && f <= 0x27) || f == 0x2A || f == 0x2B;
  }
  if (op == 1) {
    const uint32_t rt = mips_rt(w);
    return rt == 0 || rt == 1 || rt == 16 || rt == 17;
  }
  return (op >= 0x02 && op <= 0x10) || op == 0x12 || (op >= 0x20 && op <= 0x26) || (op >= 0x28 && op <= 0x2B) ||
         op == 0x2E || op == 0x30 || op == 0x32 || op == 0x38 || op == 0x3A;
}
