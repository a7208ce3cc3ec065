// The interpreter's widescreen sites: listed instructions widen with the
// margin and behave as the plain instruction without it; the native-wide HUD
// scan finds the X offsets of HUD elements in hand-assembled code.
#include "gpu/interp_ws.h"

#include <functional>
#include <string>
#include <vector>

#include "core/guest_machine_fixture.h"
#include "gpu/gpu.h"
#include "support/ws_reset.h"

namespace guestmachine {
namespace {

using namespace mips;

// The site tests load a table, set a display aspect, run one instruction word at a time with
// step() and compare a register, the pc or memory with worked values. At 16:9 the margin M is 53:
// 320 columns grow to about 426 and each side takes half the gain. Tables, aspect and scan caches
// are global state, so the fixture resets widescreen around each test and the table-driven site
// tests reset again before each round. The HUD scan tests write whole code sequences to guest RAM
// and raise g_ram_code_generation, so that a cached answer cannot stand in for a new scan.
constexpr uint32_t kPc = 0x80020000u;
constexpr uint32_t kData = 0x80040000u;

class InterpWs : public CoreTest {
 protected:
  // The base fixture is set up first and torn down last, so the widescreen reset runs with the
  // guest machine in place both times.
  void SetUp() override {
    CoreTest::SetUp();
    wstest::reset_widescreen();
    // The scan caches outlive a test: a generation no earlier test used keeps
    // their entries from answering here.
    static uint32_t generation = 0x10000;
    // The step of 0x1000 leaves room for the single increments the scan tests make: the first test
    // starts at 0x11000 and the next at 0x12000, so their generations stay apart while a test
    // makes fewer than 0x1000 of them.
    g_ram_code_generation = (generation += 0x1000);
  }
  // Resetting here as well keeps a loaded table or a wide aspect from reaching tests outside this
  // fixture.
  void TearDown() override {
    wstest::reset_widescreen();
    CoreTest::TearDown();
  }
  // Static, so that the lambdas in the case tables can call it without capturing the fixture. It
  // loads a table with the single address pc.
  static void list(int table, uint32_t pc = kPc) {
    const uint32_t a[] = {pc};
    widescreen_site_table_load(table, a, 1, "test_sites");
  }
};

struct SiteCase {
  const char* name;
  // Runs after the reset and the aspect change of each round, so every round starts from freshly
  // loaded sites.
  std::function<void()> load;
  uint32_t word;
  // Register and value pairs written just before the step; empty when the instruction reads only
  // the zero register.
  std::vector<std::pair<uint32_t, uint32_t>> before;
  uint32_t reg;
  // Expected value of reg with the 53-column margin and with none.
  uint32_t at53, at0;
};

// Lets the tables state negative register values in signed form: u(-53) is 0xFFFFFFCB.
uint32_t u(int32_t v) {
  return static_cast<uint32_t>(v);
}
// For loaders that take the expected instruction word along with the address. The site acts only
// if the executed word equals it, which the "other word" row checks by listing -150 and running
// -160.
void words_site(void (*loader)(const uint32_t*, const uint32_t*, int32_t), uint32_t word) {
  const uint32_t a[] = {kPc}, e[] = {word};
  loader(a, e, 1);
}

void words_site_masked(uint32_t word, uint32_t mask) {
  const uint32_t a[] = {kPc}, e[] = {word}, m[] = {mask};
  ws_load_masked_reject_sites(a, e, m, 1);
}

TEST_F(InterpWs, ListedInstructionsWidenAndAreThePlainInstructionAtZeroMargin) {
  auto lst = [](int t) { return [t] { InterpWs::list(t); }; };
  // The pad of 4 set below joins M in the bias rows: 1000 + 160 + 57 = 1217. The signed bounds
  // move by M alone: -160 becomes -213, and the lui row turns 0xA0 (160) into 0xD5 (213) in the
  // upper half. Compare rows use an input between the plain and the widened limit, so the result
  // flips: 340 < 320 is 0, but 340 is below 373. The sltiu range row uses 400, past what one
  // margin can reach, so both margins must be added to the limit. The two "site under" rows show
  // that a table leaves other opcodes alone.
  const SiteCase cases[] = {
      {"bias addiu", lst(WS_LIST_BIAS), addiu(t0, t1, 160), {{t1, 1000}}, t0, 1217, 1160},
      {"bias addi", lst(WS_LIST_BIAS), addi(t0, t1, 160), {{t1, 1000}}, t0, 1217, 1160},
      {"bias_lower addiu",
       [] {
         // The lower-edge counterpart of the bias rows: margin and pad are subtracted, 1160 - 57 =
         // 1103.
         const uint32_t a[] = {kPc};
         ws_load_address_sites(a, 1);
       },
       addiu(t0, t1, 160),
       {{t1, 1000}},
       t0,
       1103,
       1160},
      {"signed bound addiu",
       [] { words_site(ws_load_signed_x_bound, addiu(t0, zero, -160)); },
       addiu(t0, zero, -160),
       {},
       t0,
       u(-213),
       u(-160)},
      {"signed bound other word",
       [] { words_site(ws_load_signed_x_bound, addiu(t0, zero, -150)); },
       addiu(t0, zero, -160),
       {},
       t0,
       u(-160),
       u(-160)},
      {"signed bound ori",
       [] { words_site(ws_load_signed_x_bound, ori(t0, zero, 100)); },
       ori(t0, zero, 100),
       {},
       t0,
       153,
       100},
      {"signed bound lui",
       [] { words_site(ws_load_signed_x_bound, lui(t0, 0x00A0)); },
       lui(t0, 0x00A0),
       {},
       t0,
       0xD50000u,
       0xA00000u},
      {"negsub subu", lst(WS_LIST_NEGSUB), subu(t0, zero, t1), {{t1, 10}}, t0, u(-63), u(-10)},
      {"depth slti", lst(WS_LIST_DEPTH), slti(t0, t1, 40), {{t1, 50}}, t0, 1, 0},
      {"depth sltiu", lst(WS_LIST_DEPTH), sltiu(t0, t1, 40), {{t1, 50}}, t0, 1, 0},
      {"slti_lower", lst(WS_LIST_SLTI_LOWER), slti(t0, t1, 0), {{t1, u(-40)}}, t0, 0, 1},
      {"slti upper", lst(WS_LIST_SLTI), slti(t0, t1, 320), {{t1, 340}}, t0, 1, 0},
      {"vxrange sltiu", lst(WS_LIST_VXRANGE), sltiu(t0, t1, 320), {{t1, u(-20)}}, t0, 1, 0},
      {"range sltiu", lst(WS_LIST_RANGE), sltiu(t0, t1, 320), {{t1, 400}}, t0, 1, 0},
      {"bias site under slti", lst(WS_LIST_BIAS), slti(t0, t1, 320), {{t1, 340}}, t0, 0, 0},
      {"depth site under addiu", lst(WS_LIST_DEPTH), addiu(t0, t1, 160), {{t1, 1000}}, t0, 1160, 1160},
      {"keep slti",
       [] {
         // The plain compare of -5 < 0 gives 1; with a margin the kept site gives 0, the value in
         // r.
         const uint32_t a[] = {kPc}, e[] = {slti(t0, t1, 0)};
         const int32_t r[] = {0};
         ws_load_cull_keep_sites(a, e, r, 1);
       },
       slti(t0, t1, 0),
       {{t1, u(-5)}},
       t0,
       0,
       1},
      {"scale slt",
       [] {
         // 120 < 100 is false as it stands, and the site makes it true once the view is wide.
         const uint32_t a[] = {kPc}, e[] = {slt(t0, t1, t2)};
         const int32_t op[] = {1}, half[] = {100};
         ws_load_cull_scale_sites(a, e, op, half, 1);
       },
       slt(t0, t1, t2),
       {{t1, 120}, {t2, 100}},
       t0,
       1,
       0},
  };
  for (const SiteCase& c : cases) {
    // The wide round comes first, so the plain round also shows that the reset leaves nothing of
    // the margin behind.
    for (int wide = 1; wide >= 0; --wide) {
      wstest::reset_widescreen();
      ws_set_site_margin_pad(4);
      ws_set_full_2d(1);
      ws_set_display_aspect(wide ? 16 : 4, wide ? 9 : 3, 0, 0, 1);
      c.load();
      // A marker in the destination, so an instruction that writes nothing cannot pass on a
      // leftover value.
      ctx.gpr[t0] = 0xDEADu;
      for (auto [r, v] : c.before) ctx.gpr[r] = v;
      uint32_t next = 0;
      // A return of 0 with next at the following word means execution simply falls through.
      EXPECT_EQ(step(kPc, c.word, &next), 0) << c.name;
      EXPECT_EQ(next, kPc + 4) << c.name;
      EXPECT_EQ(ctx.gpr[c.reg], wide ? c.at53 : c.at0) << c.name << (wide ? " at M = 53" : " at M = 0");
    }
  }
}

TEST_F(InterpWs, LoadsAtClipEdgeAndClampSites) {
  struct Case {
    const char* name;
    int table;
    // at53 holds the loaded register in the wide round; in the plain round the register must equal
    // value. On a 320-wide screen only the edges move: 320 becomes 373 and 0 becomes -53, while
    // 160 stays. The lhu row expects all 32 bits of -53, so the moved edge is not cut back to 16
    // bits. The plane row scales by the aspect ratio instead, 400 * 3/4 = 300.
    uint32_t word, value, at53;
  } cases[] = {
      {"lw clip edge 320", WS_LIST_CLIP_EDGE, lw(t0, 0, t1), 320, 373},
      {"lw clip edge 0", WS_LIST_CLIP_EDGE, lw(t0, 0, t1), 0, u(-53)},
      {"lw clip edge 160", WS_LIST_CLIP_EDGE, lw(t0, 0, t1), 160, 160},
      {"lh clip edge 320", WS_LIST_CLIP_EDGE, lh(t0, 0, t1), 320, 373},
      {"lhu clip edge 0", WS_LIST_CLIP_EDGE, lhu(t0, 0, t1), 0, u(-53)},
      {"lw xclip", WS_LIST_XCLIP_LOAD, lw(t0, 0, t1), 40, 0x7FFFFFFFu},
      {"lw plane nx", WS_LIST_PLANE_NX, lw(t0, 0, t1), 400, 300},
  };
  for (const Case& c : cases) {
    for (int wide = 1; wide >= 0; --wide) {
      wstest::reset_widescreen();
      ws_set_full_2d(1);
      ws_set_display_aspect(wide ? 16 : 4, wide ? 9 : 3, 0, 0, 1);
      // Passes the screen width of 320 with no addresses; the site itself comes from list() below.
      ws_load_clip_edge_sites(nullptr, 0, 320);
      list(c.table);
      poke32(kData, c.value);
      ctx.gpr[t1] = kData;
      EXPECT_EQ(step(kPc, c.word), 0) << c.name;
      EXPECT_EQ(ctx.gpr[t0], wide ? c.at53 : c.value) << c.name;
    }
  }
}

TEST_F(InterpWs, BranchesAtSites) {
  struct Case {
    const char* name;
    std::function<void()> load;
    uint32_t word;
    uint32_t rs_value;
    // Outcomes with and without the margin. A sign test moves its limit from 0 to -53, so -40
    // counts as on screen and -60 does not. The masked rows test only bit 1 when wide: 3 & 2 is
    // nonzero and branches, 1 & 2 is zero and falls through. A listed word with another branch
    // offset leaves the plain branch.
    bool taken53, taken0;
  } cases[] = {
      {"beq branch keep", [] { list(WS_LIST_BRANCH_KEEP); }, beq(t0, t0, 4), 0, false, true},
      {"bltz widened", [] { list(WS_LIST_BLTZ); }, bltz(t0, 4), u(-40), false, true},
      {"bltz far left", [] { list(WS_LIST_BLTZ); }, bltz(t0, 4), u(-60), true, true},
      {"bgez widened", [] { list(WS_LIST_BGEZ); }, bgez(t0, 4), u(-40), true, false},
      {"bne masked 3", [] { words_site_masked(bne(t0, zero, 4), 2); }, bne(t0, zero, 4), 3, true, true},
      {"bne masked 1", [] { words_site_masked(bne(t0, zero, 4), 2); }, bne(t0, zero, 4), 1, false, true},
      {"bne masked other word", [] { words_site_masked(bne(t0, zero, 8), 2); }, bne(t0, zero, 4), 1, true, true},
  };
  for (const Case& c : cases) {
    for (int wide = 1; wide >= 0; --wide) {
      wstest::reset_widescreen();
      ws_set_full_2d(1);
      ws_set_display_aspect(wide ? 16 : 4, wide ? 9 : 3, 0, 0, 1);
      c.load();
      ctx.gpr[t0] = c.rs_value;
      // Branches return 1 here, unlike the 0 of the loads and arithmetic, and leave their
      // destination in ctx.pc.
      EXPECT_EQ(step(kPc, c.word), 1) << c.name;
      // The offset counts words from the delay slot: kPc + 4 + 4 * 4.
      const bool taken = ctx.pc == kPc + 4 + 16;
      EXPECT_EQ(taken, wide ? c.taken53 : c.taken0) << c.name << (wide ? " at M = 53" : " at M = 0");
    }
  }
  // A kept BLTZAL still links.
  wstest::squash_16_9();
  list(WS_LIST_BRANCH_KEEP);
  ctx.gpr[t0] = u(-1);
  ctx.gpr[ra] = 0;
  step(kPc, bltzal(t0, 4));
  // -1 would take the branch, but the kept site falls through past the delay slot.
  EXPECT_EQ(ctx.pc, kPc + 8);
  EXPECT_EQ(ctx.gpr[ra], kPc + 8);
}

TEST_F(InterpWs, StoreAtABackdropXSiteWidensTheScreenX) {
  gp1_write(0x08000001u);  // a 320-wide display
  ws_set_full_2d(1);
  ws_set_display_aspect(16, 9, 0, 0, 2);
  const uint32_t a[] = {kPc};
  ws_load_backdrop_x_sites(a, 1);
  ctx.gpr[t0] = 320;
  ctx.gpr[t1] = kData;
  step(kPc, sh(t0, 0, t1));
  EXPECT_EQ(peek32(kData) & 0xFFFF, 373u);
  // Reuses t0, so the 320 also proves that the first store widened only the value written and not
  // the register.
  step(kPc + 4, sh(t0, 2, t1));
  EXPECT_EQ(peek32(kData) >> 16, 320u) << "an unlisted store";
}

TEST_F(InterpWs, AutomaticScreenClipSites) {
  const uint32_t w[] = {320}, h[] = {240};
  // Registers 320 as a screen width and 240 as a height; no site address is listed in this test.
  ws_load_screen_imms(w, 1, h, 1);
  ws_set_auto_sites(1, 0);
  wstest::squash_16_9();
  put(kPc + 0x40, {sltiu(t2, t3, 240)});
  ctx.gpr[t1] = 340;
  step(kPc, slti(t0, t1, 320));
  EXPECT_EQ(ctx.gpr[t0], 1u) << "the window holds both screen immediates";
  step(0x80060000u, slti(t0, t1, 320));
  EXPECT_EQ(ctx.gpr[t0], 0u) << "no height compare near this one";
  // BLTZ followed by the width compare.
  put(kPc + 0x100, {bltz(t1, 4), slti(t0, t1, 320)});
  ctx.gpr[t1] = u(-40);
  step(kPc + 0x100, bltz(t1, 4));
  EXPECT_EQ(ctx.pc, kPc + 0x108) << "-40 is inside the margin";
}

// ---- native-wide HUD scan ----

std::vector<uint32_t> hud_code(int32_t imm_a, int32_t imm_b, bool reversed, bool jump) {
  // Eight words that load a halfword and divide it by 80 through a multiply-high by 0x66666667
  // (about 0.4 of 2^32) and a shift by 5. The two addiu that follow add the edge offsets to the
  // shared quotient in t5, at words 8 and 9, or 10 and 11 when a jump is inserted.
  std::vector<uint32_t> c = {
      lui(t0, 0x6666),   ori(t0, t0, 0x6667), lui(t1, 0x1F80),
      lh(t2, 0x176, t1), addiu(t3, t2, 0),    reversed ? mult(t3, t0) : mult(t0, t3),
      mfhi(t4),          sra(t5, t4, 5),
  };
  if (jump) {
    c.push_back(j(0x80030100u));
    c.push_back(nop);
  }
  c.push_back(addiu(a0, t5, imm_a));
  c.push_back(addiu(a1, t5, imm_b));
  for (int i = 0; i < 4; ++i) c.push_back(nop);
  return c;
}

TEST_F(InterpWs, HudScanFindsBothEdges) {
  struct Case {
    const char* name;
    int32_t a, b;
    bool reversed, jump;
    // Kind 1 is the left edge, 2 the right edge and 0 no HUD site. The smaller offset is the left
    // edge whatever the order in code, and width is their difference, 50 - 10 = 40.
    int kind_a, kind_b, width;
  } cases[] = {
      {"example", 10, 50, false, false, 1, 2, 40},
      {"reversed operands", 10, 50, true, false, 1, 2, 40},
      {"larger offset first", 50, 10, false, false, 2, 1, 40},
      {"equal immediates", 10, 10, false, false, 0, 0, 0},
      {"a jump cuts the search", 10, 50, false, true, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Clears the previous case, whose code may be two words longer.
    std::memset(g_ram_base, 0, 0x40000);
    ++g_ram_code_generation;
    const uint32_t base = 0x80030000u;
    const std::vector<uint32_t> code = hud_code(c.a, c.b, c.reversed, c.jump);
    for (size_t i = 0; i < code.size(); ++i) poke32(base + 4 * static_cast<uint32_t>(i), code[i]);
    const uint32_t at_a = base + 4u * (c.jump ? 10 : 8);
    int32_t width = -1;
    EXPECT_EQ(interp_nw_site_kind(at_a, &width), c.kind_a) << c.name;
    if (c.kind_a) {
      EXPECT_EQ(width, c.width) << c.name;
    }
    EXPECT_EQ(interp_nw_site_kind(at_a + 4, &width), c.kind_b) << c.name;
    if (c.kind_b) {
      EXPECT_EQ(width, c.width) << c.name;
    }
  }
}

TEST_F(InterpWs, HudScanWindowsClipAtRamEnds) {
  // The sequence is 14 words, so the second base puts its last word at the very end of the 2 MB of
  // RAM. The first leaves only ten words in front of the left-edge site.
  for (uint32_t base : {0x80000008u, 0x80000000u + 0x200000u - 4 * 14}) {
    std::memset(g_ram_base, 0, 0x200000);
    ++g_ram_code_generation;
    const std::vector<uint32_t> code = hud_code(10, 50, false, false);
    for (size_t i = 0; i < code.size(); ++i) poke32(base + 4 * static_cast<uint32_t>(i), code[i]);
    int32_t width = 0;
    EXPECT_EQ(interp_nw_site_kind(base + 32, &width), 1) << std::hex << base;
    EXPECT_EQ(interp_nw_site_kind(base + 36, &width), 2) << std::hex << base;
    EXPECT_EQ(width, 40);
  }
}

TEST_F(InterpWs, HudScanIsCachedUntilTheCodeGenerationMoves) {
  const uint32_t base = 0x80030000u;
  const std::vector<uint32_t> code = hud_code(10, 50, false, false);
  for (size_t i = 0; i < code.size(); ++i) poke32(base + 4 * static_cast<uint32_t>(i), code[i]);
  ++g_ram_code_generation;
  int32_t width = 0;
  // The counter runs on across tests, so only its growth is compared.
  const uint64_t before = g_nw_scan_count;
  EXPECT_EQ(interp_nw_site_kind(base + 32, &width), 1);
  EXPECT_EQ(interp_nw_site_kind(base + 32, &width), 1);
  EXPECT_EQ(g_nw_scan_count, before + 1);
  ++g_ram_code_generation;
  EXPECT_EQ(interp_nw_site_kind(base + 32, &width), 1);
  EXPECT_EQ(g_nw_scan_count, before + 2) << "a new code generation scans again";
}

TEST_F(InterpWs, HudSiteMovesTheEdgeOutwardInNativeWide) {
  const uint32_t base = 0x80030000u;
  const std::vector<uint32_t> code = hud_code(10, 50, false, false);
  for (size_t i = 0; i < code.size(); ++i) poke32(base + 4 * static_cast<uint32_t>(i), code[i]);
  ws_set_full_2d(1);
  ws_set_auto_sites(0, 1);
  ws_set_backdrop_shift(1);
  ws_set_display_aspect(16, 9, 0, 0, 2);
  ++g_ram_code_generation;
  const int32_t m = ws_x_margin(), w = ws_local_view_width();
  ASSERT_GT(m, 0);
  // The share of the margin that falls to a 40-wide element, rounded up; m = 53 and w = 320 would
  // give 7. A positive m makes h at least 1, so a shifted edge differs from the plain sum.
  const uint32_t h = static_cast<uint32_t>((m * 40 + w - 1) / w);  // the extent is the width between the edges
  ctx.gpr[t5] = 100;
  step(base + 32, code[8]);
  EXPECT_EQ(ctx.gpr[a0], 110u - h) << "the left edge moves out";
  step(base + 36, code[9]);
  EXPECT_EQ(ctx.gpr[a1], 150u + h);
  EXPECT_EQ(g_ws_backdrop_lo, 0u) << "t = 0: the bounds stay";
  // Only the aspect changes here, so the sum must return to 100 + 50 without a new scan.
  ws_set_display_aspect(4, 3, 0, 0, 0);
  step(base + 36, code[9]);
  EXPECT_EQ(ctx.gpr[a1], 150u) << "widescreen off";
}

}  // namespace
}  // namespace guestmachine
