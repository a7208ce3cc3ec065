/*
 * Turns each instruction, written as a call in assembler operand order, into its 32-bit machine
 * word. The two packers r_type and i_type take their fields in encoding order instead, so the
 * functions built on them mostly swap arguments on the way. Jumps, coprocessor 0 moves and a few
 * fixed words are put together by hand. Nothing here keeps state or checks a range: a caller
 * stores the words in guest memory itself and places the delay slot after each branch or jump.
 */
#pragma once
// Tiny MIPS encoder for hand-written guest snippets in tests.
#include <cstdint>

namespace mips {

// Counts up from zero, so each name's value is its register number: a0 is 4, t0 is 8, sp is 29, ra
// is 31. The enum is unscoped, so a name converts to the uint32_t parameters without a cast.
enum Reg : uint32_t {
  zero = 0,
  at,
  v0,
  v1,
  a0,
  a1,
  a2,
  a3,
  t0,
  t1,
  t2,
  t3,
  t4,
  t5,
  t6,
  t7,
  s0,
  s1,
  s2,
  s3,
  s4,
  s5,
  s6,
  s7,
  t8,
  t9,
  k0,
  k1,
  gp,
  sp,
  fp,
  ra
};

// Fields are not masked: a register or shift above 31 spills into the field beside it. Example:
// sll(t0, t1, 4) packs rt 9, rd 8 and sh 4 into 0x00094100.
constexpr uint32_t r_type(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sh, uint32_t fn) {
  return (rs << 21) | (rt << 16) | (rd << 11) | (sh << 6) | fn;
}
// The mask keeps a negative immediate's high one bits out of rs, rt and op. addiu(sp, sp, -8)
// gives 0x27BDFFF8. A value that needs more than 16 bits is cut silently.
constexpr uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}

// The same word as sll(zero, zero, 0), which changes nothing; useful as a delay slot filler.
constexpr uint32_t nop = 0;
constexpr uint32_t sll(uint32_t rd, uint32_t rt, uint32_t sh) {
  return r_type(0, rt, rd, sh, 0x00);
}
constexpr uint32_t srl(uint32_t rd, uint32_t rt, uint32_t sh) {
  return r_type(0, rt, rd, sh, 0x02);
}
constexpr uint32_t sra(uint32_t rd, uint32_t rt, uint32_t sh) {
  return r_type(0, rt, rd, sh, 0x03);
}
// The shift count register comes last in the call but lands in the rs field; the CPU uses its low
// five bits.
constexpr uint32_t sllv(uint32_t rd, uint32_t rt, uint32_t rs) {
  return r_type(rs, rt, rd, 0, 0x04);
}
constexpr uint32_t srav(uint32_t rd, uint32_t rt, uint32_t rs) {
  return r_type(rs, rt, rd, 0, 0x07);
}
constexpr uint32_t jr(uint32_t rs) {
  return r_type(rs, 0, 0, 0, 0x08);
}
// rd receives the return address and rs holds the target, so a plain call is jalr(ra, t0).
constexpr uint32_t jalr(uint32_t rd, uint32_t rs) {
  return r_type(rs, 0, rd, 0, 0x09);
}
constexpr uint32_t syscall() {
  return 0x0C;
}
// The code fills bits 6 to 25, so it must fit in 20 bits; brk(1) is 0x4D.
constexpr uint32_t brk(uint32_t code) {
  return (code << 6) | 0x0D;
}
constexpr uint32_t mfhi(uint32_t rd) {
  return r_type(0, 0, rd, 0, 0x10);
}
constexpr uint32_t mthi(uint32_t rs) {
  return r_type(rs, 0, 0, 0, 0x11);
}
constexpr uint32_t mflo(uint32_t rd) {
  return r_type(0, 0, rd, 0, 0x12);
}
constexpr uint32_t mtlo(uint32_t rs) {
  return r_type(rs, 0, 0, 0, 0x13);
}
constexpr uint32_t mult(uint32_t rs, uint32_t rt) {
  return r_type(rs, rt, 0, 0, 0x18);
}
constexpr uint32_t multu(uint32_t rs, uint32_t rt) {
  return r_type(rs, rt, 0, 0, 0x19);
}
// Has no destination register: the quotient goes to LO and the remainder to HI, read with mflo and
// mfhi.
constexpr uint32_t div(uint32_t rs, uint32_t rt) {
  return r_type(rs, rt, 0, 0, 0x1A);
}
constexpr uint32_t divu(uint32_t rs, uint32_t rt) {
  return r_type(rs, rt, 0, 0, 0x1B);
}
// Raises an overflow exception on signed overflow, where addu wraps; sub and subu differ in the
// same way.
constexpr uint32_t add(uint32_t rd, uint32_t rs, uint32_t rt) {
  return r_type(rs, rt, rd, 0, 0x20);
}
constexpr uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) {
  return r_type(rs, rt, rd, 0, 0x21);
}
constexpr uint32_t sub(uint32_t rd, uint32_t rs, uint32_t rt) {
  return r_type(rs, rt, rd, 0, 0x22);
}
constexpr uint32_t subu(uint32_t rd, uint32_t rs, uint32_t rt) {
  return r_type(rs, rt, rd, 0, 0x23);
}
// The underscore is needed because "and", "or" and "xor" are operator tokens in C++.
constexpr uint32_t and_(uint32_t rd, uint32_t rs, uint32_t rt) {
  return r_type(rs, rt, rd, 0, 0x24);
}
constexpr uint32_t or_(uint32_t rd, uint32_t rs, uint32_t rt) {
  return r_type(rs, rt, rd, 0, 0x25);
}
constexpr uint32_t xor_(uint32_t rd, uint32_t rs, uint32_t rt) {
  return r_type(rs, rt, rd, 0, 0x26);
}
constexpr uint32_t nor(uint32_t rd, uint32_t rs, uint32_t rt) {
  return r_type(rs, rt, rd, 0, 0x27);
}
constexpr uint32_t slt(uint32_t rd, uint32_t rs, uint32_t rt) {
  return r_type(rs, rt, rd, 0, 0x2A);
}
constexpr uint32_t sltu(uint32_t rd, uint32_t rs, uint32_t rt) {
  return r_type(rs, rt, rd, 0, 0x2B);
}
// Opcode 1 is shared by four branches, told apart by the rt field: 0, 1, 16 and 17. The offset
// counts instructions from the delay slot, not bytes from the branch.
constexpr uint32_t bltz(uint32_t rs, int16_t off) {
  return i_type(1, rs, 0, static_cast<uint16_t>(off));
}
constexpr uint32_t bgez(uint32_t rs, int16_t off) {
  return i_type(1, rs, 1, static_cast<uint16_t>(off));
}
constexpr uint32_t bltzal(uint32_t rs, int16_t off) {
  return i_type(1, rs, 16, static_cast<uint16_t>(off));
}
constexpr uint32_t bgezal(uint32_t rs, int16_t off) {
  return i_type(1, rs, 17, static_cast<uint16_t>(off));
}
// Takes a byte address but stores only bits 2 to 27; the CPU takes the top four bits from the
// delay slot's address. j(0x80010000) gives 0x08004000.
constexpr uint32_t j(uint32_t target) {
  return (2u << 26) | ((target >> 2) & 0x3FFFFFF);
}
constexpr uint32_t jal(uint32_t target) {
  return (3u << 26) | ((target >> 2) & 0x3FFFFFF);
}
// An offset of -1 branches to itself, so beq(zero, zero, -1) is an endless loop.
constexpr uint32_t beq(uint32_t rs, uint32_t rt, int16_t off) {
  return i_type(4, rs, rt, static_cast<uint16_t>(off));
}
constexpr uint32_t bne(uint32_t rs, uint32_t rt, int16_t off) {
  return i_type(5, rs, rt, static_cast<uint16_t>(off));
}
constexpr uint32_t blez(uint32_t rs, int16_t off) {
  return i_type(6, rs, 0, static_cast<uint16_t>(off));
}
constexpr uint32_t bgtz(uint32_t rs, int16_t off) {
  return i_type(7, rs, 0, static_cast<uint16_t>(off));
}
constexpr uint32_t addi(uint32_t rt, uint32_t rs, int32_t imm) {
  return i_type(8, rs, rt, static_cast<uint32_t>(imm));
}
constexpr uint32_t addiu(uint32_t rt, uint32_t rs, int32_t imm) {
  return i_type(9, rs, rt, static_cast<uint32_t>(imm));
}
constexpr uint32_t slti(uint32_t rt, uint32_t rs, int32_t imm) {
  return i_type(10, rs, rt, static_cast<uint32_t>(imm));
}
// The CPU sign-extends the immediate and then compares unsigned, so -1 stands for 0xFFFFFFFF.
constexpr uint32_t sltiu(uint32_t rt, uint32_t rs, int32_t imm) {
  return i_type(11, rs, rt, static_cast<uint32_t>(imm));
}
// The logical immediates are zero-extended by the CPU, unlike those of addiu and slti.
constexpr uint32_t andi(uint32_t rt, uint32_t rs, uint32_t imm) {
  return i_type(12, rs, rt, imm);
}
constexpr uint32_t ori(uint32_t rt, uint32_t rs, uint32_t imm) {
  return i_type(13, rs, rt, imm);
}
constexpr uint32_t xori(uint32_t rt, uint32_t rs, uint32_t imm) {
  return i_type(14, rs, rt, imm);
}
// Pass the upper halfword itself, not the full address: lui(t0, 0x8001) loads 0x80010000.
constexpr uint32_t lui(uint32_t rt, uint32_t imm) {
  return i_type(15, 0, rt, imm);
}
constexpr uint32_t mfc0(uint32_t rt, uint32_t rd) {
  return (0x10u << 26) | (0u << 21) | (rt << 16) | (rd << 11);
}
// Keeps mfc0's operand order, so the coprocessor register rd, here the destination, comes second.
constexpr uint32_t mtc0(uint32_t rt, uint32_t rd) {
  return (0x10u << 26) | (4u << 21) | (rt << 16) | (rd << 11);
}
constexpr uint32_t rfe() {
  return (0x10u << 26) | (16u << 21) | 0x10;
}
constexpr uint32_t lb(uint32_t rt, int32_t off, uint32_t rs) {
  return i_type(0x20, rs, rt, static_cast<uint32_t>(off));
}
constexpr uint32_t lh(uint32_t rt, int32_t off, uint32_t rs) {
  return i_type(0x21, rs, rt, static_cast<uint32_t>(off));
}
constexpr uint32_t lwl(uint32_t rt, int32_t off, uint32_t rs) {
  return i_type(0x22, rs, rt, static_cast<uint32_t>(off));
}
// Operands follow the assembler's "rt, off(rs)": lw(t0, 4, sp) gives 0x8FA80004.
constexpr uint32_t lw(uint32_t rt, int32_t off, uint32_t rs) {
  return i_type(0x23, rs, rt, static_cast<uint32_t>(off));
}
constexpr uint32_t lbu(uint32_t rt, int32_t off, uint32_t rs) {
  return i_type(0x24, rs, rt, static_cast<uint32_t>(off));
}
constexpr uint32_t lhu(uint32_t rt, int32_t off, uint32_t rs) {
  return i_type(0x25, rs, rt, static_cast<uint32_t>(off));
}
constexpr uint32_t lwr(uint32_t rt, int32_t off, uint32_t rs) {
  return i_type(0x26, rs, rt, static_cast<uint32_t>(off));
}
constexpr uint32_t sb(uint32_t rt, int32_t off, uint32_t rs) {
  return i_type(0x28, rs, rt, static_cast<uint32_t>(off));
}
constexpr uint32_t sh(uint32_t rt, int32_t off, uint32_t rs) {
  return i_type(0x29, rs, rt, static_cast<uint32_t>(off));
}
constexpr uint32_t swl(uint32_t rt, int32_t off, uint32_t rs) {
  return i_type(0x2A, rs, rt, static_cast<uint32_t>(off));
}
constexpr uint32_t sw(uint32_t rt, int32_t off, uint32_t rs) {
  return i_type(0x2B, rs, rt, static_cast<uint32_t>(off));
}
constexpr uint32_t swr(uint32_t rt, int32_t off, uint32_t rs) {
  return i_type(0x2E, rs, rt, static_cast<uint32_t>(off));
}

}  // namespace mips
