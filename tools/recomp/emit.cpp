// Emitter layer: the frame of every generated function (prologue, resume
// switch, guards, fetch hooks, transfers with their delay slots, epilogue),
// file splitting, and the game dispatch unit with its tables and lookups.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "core/mips_decode.h"
#include "tools/recomp/insn_table.h"
#include "tools/recomp/recomp.h"

namespace recomp {

namespace {

std::string hex(uint32_t v) {
  return fmt::format("0x{:08X}u", v);
}

// The load-delay fields through a fast block, worked out by the generator
// from the state its gates establish (gen_fast_block_ok): no load pending,
// the current slot and slot 0 empty. The steps are those of the bookkeeping
// and of the load fast path; only the cursor of the entry and the latency of
// the entry are unknown, and neither is read before a load replaces it.
struct FastDelay {
  static constexpr int kEntry = -1;
  int cursor = kEntry;  // the entry's cursor, whose slot is 0, until a load
  int slot = 0;         // the slot at the cursor
  int pending = 32;
  int latency = kEntry;  // the entry's pending latency until a load
  int last = kEntry;
  std::map<int, int> slots;  // slot writes: index -> value (kEntry: low byte of the entry latency)
  uint32_t cycles = 0;
  bool lost = false;  // a step the generator cannot follow: no fast block

  int read(int r) {
    auto it = slots.find(r);
    if (it != slots.end() && it->second != kEntry) return it->second;
    if (it == slots.end() && r == 0) return 0;
    lost = true;
    return 0;
  }
  void write(int r, int v) {
    slots[r] = v;
    if (r == cursor) slot = v == kEntry ? 0 : v;
  }
  void slot_step(uint32_t mask) {
    if (slot > 0) {
      --slot;
      if (cursor != kEntry) slots[cursor] = slot;
    } else {
      ++cycles;
    }
    for (int r = 1; r < 32; ++r)
      if (mask & (1u << r)) write(r, 0);
  }
  void commit(int p) {
    write(p, latency == kEntry ? kEntry : (latency & 0xFF));
    last = p;
    if ((p & 31) != 0) {
      if (cursor == kEntry) lost = true;  // no load set the cursor to 0 first
      cursor = (cursor == kEntry ? 0 : cursor) | (p & 31);
      slot = read(cursor);
    }
    pending = 32;
  }
  void plain(uint32_t mask) {
    slot_step(mask & ~1u);
    commit(pending);
  }
  // A load whose access takes `latency` cycles: 5 from main RAM, 3 from the
  // interrupt controller (2 and its one wait state).
  void load(uint32_t dest, uint32_t mask, int access = 5) {
    slot_step(mask & ~1u);
    commit(pending == static_cast<int>(dest) ? 0 : pending);
    if (cursor != kEntry) slots[cursor] = 0;
    cursor = 0;
    slot = read(0);
    latency = access;
    cycles += static_cast<uint32_t>(access) + ((static_cast<uint32_t>(last) >> 4) & 2u);
    pending = static_cast<int>(dest);
  }
  // Statements that give the context these fields and the run the cycles.
  std::string text() const {
    std::string t;
    if (cycles) t += fmt::format("    run.owed += {}u;\n", cycles);
    for (const auto& [r, v] : slots) {
      if (v == kEntry)
        t += fmt::format("    ctx->delay_slots[{}] = (uint8_t)ctx->pending_load_latency;\n", r);
      else
        t += fmt::format("    ctx->delay_slots[{}] = {}u;\n", r, v);
    }
    if (cursor != kEntry) t += fmt::format("    ctx->delay_cursor = {}u;\n", cursor);
    if (last != kEntry) t += fmt::format("    ctx->last_load_reg = {}u;\n", last);
    if (pending != 32) t += fmt::format("    ctx->pending_load_reg = {}u;\n", pending);
    if (latency != kEntry) t += fmt::format("    ctx->pending_load_latency = {}u;\n", latency);
    return t;
  }
};

struct FnEmitter {
  const Program& prog;
  const Image& im;
  const Function& f;
  const EmitOptions& opt;
  const std::map<uint32_t, const Function*>& by_entry;
  std::string o;
  // What the generator knows of the load-delay fields before the next
  // instruction: 0 nothing, 1 no load pending, 2 also that the commit step of
  // the bookkeeping changes nothing (see gen_insn_bookkeeping_settled_run). A block
  // start knows nothing, since other paths enter it. The fetch hook keeps what
  // is known: it touches only the current slot and the cursor, which the
  // commit does not read when no load is pending.
  int known = 0;
  RegCache regs{};
  // The last instruction emitted set a0 to 1 or 2 and falls into the next.
  bool a0_in_place = false;
  // The load-delay locals (GenDelay dl) hold the cursor and its slot, and the
  // slot clears owed to the context (bit 0 never set).
  bool dl_live = false;
  uint32_t dl_cleared = 0;
  // A nop run's loop counter is declared only in functions that have one.
  bool uses_np = false;
  // The steps on the load-delay locals come in segments: the steps between
  // two points where anything but a plain register operation may run (a
  // fetch hook, the close of the locals). A segment starts with one test
  // (gen_delay_fast) that pays all its steps at once where each would only
  // pay a cycle; its steps and the precision hooks of its plain instructions
  // then run only where that test failed. The test's statement is written
  // once the segment's length is known, in place of the marker.
  static constexpr const char* kSegMark = "/*@delay-segment@*/\n";
  bool seg_open = false;
  uint32_t seg_n = 0;
  bool uses_dlf = false;

  // Fast blocks (gen_fast_block_ok): the block whose label is being emitted,
  // the places where a fast copy may leave for the plain copy ((block,
  // instruction) pairs: before a load, after a store's bookkeeping) and the
  // transfers whose code after the delay slot a fast copy joins.
  uint32_t cur_block = 0;
  std::set<std::pair<uint32_t, uint32_t>> fast_leaves{};
  std::set<uint32_t> fast_tails{};
  bool uses_q = false;
  bool uses_iv = false;  // a polling loop's interrupt-controller read

  // The registers whose locals hold their values at each leave label of the
  // plain copy (a lane's hand-over into it loads them first).
  std::map<std::string, std::array<bool, 32>> leave_regs{};

  std::string leave_label(uint32_t block, uint32_t img) const { return fmt::format("F_{:08X}_{:08X}", block, img); }
  std::string tail_label(uint32_t img) const { return fmt::format("T_{:08X}", img); }
  void emit_tail_label(uint32_t img) {
    if (fast_tails.count(img)) o += tail_label(img) + ":\n";
  }

  void segment_end() { seg_open = false; }

  // The segment tests double the branches of the stretches, which in a very
  // large function costs more compile time than it gains: those keep the
  // plain steps. Game code gets a higher bound: a game's main loop (its wait
  // for the vertical blank among it) is often one large function, and there
  // the fast forms are where the time goes.
  static constexpr size_t kSegmentMaxInsns = 300;
  static constexpr size_t kGameSegmentMaxInsns = 1200;
  bool segments() const { return f.reachable.size() <= (game() ? kGameSegmentMaxInsns : kSegmentMaxInsns); }

  void segment_write() {
    if (seg_n == 0) return;
    const std::string mark = kSegMark;
    const size_t at = o.rfind(mark);
    o.replace(
        at, mark.size(),
        seg_n == 1 ? std::string("  dlf = 0;\n") : fmt::format("  dlf = gen_delay_fast(&dl, &run, {}u);\n", seg_n));
    seg_n = 0;
    uses_dlf = true;
  }

  // Pays the load-delay locals back before code that may look at the fields
  // or leave the stretch (labels, loads, runtime calls, transfers, exits).
  void delay_close() {
    segment_end();
    if (!dl_live) return;
    o += fmt::format("  gen_delay_close(ctx, &dl, {});\n", hex(dl_cleared));
    dl_live = false;
    dl_cleared = 0;
  }

  // The bookkeeping statement of a non-load instruction where the commit
  // changes nothing, on the locals; "" where it must run on the context
  // (which closes the locals first). When the operation itself may look at
  // the fields or leave (anything but a plain register instruction or a
  // transfer's own step), the locals are paid right after the step.
  std::string delay_step(uint32_t w, bool transfer) {
    const bool load = mips_op_info(mips_decode(w)).flags & MIPS_F_LOAD;
    if (known == 0 || load) {
      delay_close();
      return {};
    }
    // With no load pending, the commit step's only effects are the spare
    // slot and the last committed register, which nothing in the stretch
    // reads: where they may still differ (known 1) the locals' open makes
    // them, once.
    if (known == 1) delay_close();
    std::string step;
    if (!dl_live) {
      step += known == 2 ? "  gen_delay_open(ctx, &dl);\n" : "  gen_delay_open_idle(ctx, &dl);\n";
      dl_live = true;
    }
    const uint32_t m = insn_mask(w) & ~1u;
    const std::string call = fmt::format("gen_delay_step(&dl, {}ull, &run);\n", hex(m).substr(0, 10));
    if (segments()) {
      if (!seg_open) {
        segment_write();
        step += kSegMark;
        seg_open = true;
      }
      ++seg_n;
      step += "  if (!dlf) " + call;
    } else {
      step += "  " + call;
    }
    dl_cleared |= m;
    if (!transfer && !insn_delay_local(w, im.flavour)) {
      segment_end();
      step += fmt::format("  gen_delay_close(ctx, &dl, {});\n", hex(dl_cleared));
      dl_live = false;
      dl_cleared = 0;
    }
    return step;
  }

  bool game() const { return im.flavour == Flavour::Game; }
  const Region& reg() const { return *f.region; }
  uint32_t pc(uint32_t img) const { return code_pc(im, reg(), img); }
  bool inside(uint32_t img) const { return img >= f.entry && img < f.end; }
  bool is_block_start(uint32_t img) const { return img == f.entry || f.labels.count(img); }
  std::string label(uint32_t img) const { return fmt::format("L_{:08X}", img); }

  std::string fn_name(uint32_t key) const { return fmt::format("{}fn_{:08X}", opt.prefix, key); }

  uint32_t block_insns(uint32_t img) const { return f.block_len.count(img) ? f.block_len.at(img) : 1; }
  // The run's count of guest instructions executed in generated game code,
  // against which the interpreted share is reported: each block as it starts.
  std::string compiled_count(uint32_t img) const {
    return fmt::format("  g_compiled_game_insns += {}u;\n", block_insns(img));
  }

  // The guard and fetch hook at a block start (game), or the fetch hook alone.
  void emit_block_open(uint32_t img) {
    delay_close();
    known = 0;
    a0_in_place = false;
    regs.clear();
    o += fmt::format("{}:\n", label(img));
    if (game()) {
      o += fmt::format(
          "  if (g_precise_slice_enabled) {{\n    gen_run_settle(&run);\n    if (precise_slice_check(ctx, {}, {}u, "
          "{})) goto L_exit;\n    gen_run_open(&run);\n  }}\n",
          hex(pc(img)), block_insns(img), f.force_blocks.count(img) ? 1 : 0);
      o += compiled_count(img);
    }
    emit_patch_guard(img);
    o += fmt::format("  gen_fetch_hook_run(ctx, {}, &run);\n", hex(pc(img)));
    cur_block = img;
    emit_fast_block(img);
  }

  // The fast copy of a block: its gates (beyond gen_fast_block_ok), its
  // statements, the places where it leaves for the plain copy, and where it
  // ends (the transfer whose code after the delay slot it joins, or the next
  // block).
  struct FastCopy {
    std::string gates;
    std::string body;
    std::vector<std::pair<uint32_t, uint32_t>> leaves;
    uint32_t transfer = 0, next = 0;
    bool stores = false;
    // What the gates test beyond gen_fast_block_ok: the loads' switches, the
    // store widths and the lines after the first.
    bool loads = false;
    uint32_t widths = 0;
    std::vector<uint32_t> lines;
  };

  // The fast copy of the block at start, where it has one: every instruction
  // a plain register operation, a word or halfword load or a store, ending in
  // a transfer whose delay slot is one too or running into the next block.
  // Its load-delay steps are worked out here (FastDelay); it makes no call and
  // joins the plain copy after the delay slot, at the next block, or where a
  // load or store leaves for it.
  //
  // With io_loads, in a block that branches back to its own start (a polling
  // loop), a word load that finds no RAM may still be the interrupt
  // controller's, read where nothing but the read itself would happen
  // (gen_fast_istat_load): the copy then goes on in a second form of the
  // block's rest, with that load's timing.
  bool fast_copy(uint32_t start, size_t min_insns, FastCopy* out, bool io_loads = false, bool hilo = true) const {
    if (!game() || reg().fetch_every || !segments()) return false;
    std::vector<uint32_t> insns, lines;
    uint32_t transfer = 0, next = 0, widths = 0;
    bool loads = false;
    auto take = [&](uint32_t a) {
      const uint32_t w = im.word(a);
      if (!insn_fast_ok(w, im.flavour) || (!hilo && insn_hilo_timed(w))) return false;
      const MipsOp op = mips_decode(w);
      const uint16_t fl = mips_op_info(op).flags;
      if (fl & MIPS_F_LOAD) loads = true;
      if (fl & MIPS_F_STORE) widths |= op == MipsOp::SW ? 4u : op == MipsOp::SH ? 2u : 1u;
      return true;
    };
    for (uint32_t a = start;; a += 4) {
      if (a != start && is_block_start(a)) {
        next = a;
        break;
      }
      if (a >= f.end || !f.reachable.count(a) || !im.contains(a)) return false;
      if (a != start && (pc(a) & 15u) == 0) lines.push_back(pc(a));
      const uint32_t w = im.word(a);
      if (mips_op_info(mips_decode(w)).flags & (MIPS_F_BRANCH | MIPS_F_JUMP)) {
        const uint32_t d = a + 4;
        if (!im.contains(d) || mips_is_control_transfer(im.word(d)) || !take(d)) return false;
        if ((pc(d) & 15u) == 0) lines.push_back(pc(d));
        insns.push_back(a);
        insns.push_back(d);
        transfer = a;
        break;
      }
      if (!take(a)) return false;
      insns.push_back(a);
    }
    if (insns.size() < min_insns) return false;

    FastCopy c;
    if (loads) c.gates += " && gen_fast_loads_ok()";
    if (widths) c.gates += fmt::format(" && gen_fast_stores_ok(ctx, {}u)", widths);
    for (uint32_t l : lines) c.gates += fmt::format(" &&\n      gen_fast_line_hit(&run, {})", hex(l));
    const bool polling = io_loads && transfer && (mips_op_info(mips_decode(im.word(transfer))).flags & MIPS_F_BRANCH) &&
                         mips_branch_target(run_addr(reg(), transfer), im.word(transfer)) == run_addr(reg(), start);
    bool lost = false;
    // The copy from insns[from] on, with the load-delay fields and the cached
    // registers as they stand there; the second forms of the polling loop's
    // word loads follow the copy they branch from.
    std::function<void(size_t, FastDelay, RegCache, std::string&, bool)> copy_from =
        [&](size_t from, FastDelay fd, RegCache fregs, std::string& body, bool first) {
          std::string forms;
          for (size_t i = from; i < insns.size(); ++i) {
            const uint32_t a = insns[i];
            const uint32_t w = im.word(a);
            const MipsOp op = mips_decode(w);
            const uint16_t fl = mips_op_info(op).flags;
            if (a == transfer) {
              fd.plain(insn_mask(w));
              std::string unused;
              body += transfer_head(a, fregs, &unused);
              continue;
            }
            std::string leave;
            if (fl & MIPS_F_LOAD) {
              leave = fd.text() + fmt::format("    goto {};\n", leave_label(start, a));
              if (first && polling && op == MipsOp::LW) {
                FastDelay io = fd;
                io.load(mips_rt(w), 1u << mips_rs(w), 3);
                // What goes to the batch before the access (the cycles so far
                // and the delay slot's), then the access's own charge.
                const uint32_t access = 3u + ((static_cast<uint32_t>(io.last) >> 4) & 2u);
                const std::string form = fmt::format("I_{:08X}_{:08X}", start, a);
                leave = fmt::format(
                            "    iv = gen_fast_istat_load(addr, &run, {}u, {}u);\n"
                            "    if (iv >> 32) {{\n      v = (uint32_t)iv;\n      goto {};\n    }}\n",
                            io.cycles - access, access, form) +
                        leave;
                // The cycles up to the read are paid there.
                io.cycles = 0;
                RegCache after = fregs;
                forms += form + ":\n";
                if (mips_rt(w) != 0) forms += after.write(mips_rt(w), "v");
                copy_from(i + 1, io, after, forms, false);
              }
              fd.load(mips_rt(w), 1u << mips_rs(w));
            } else {
              fd.plain(insn_mask(w));
              if (fl & MIPS_F_STORE) leave = fd.text() + fmt::format("    goto {};\n", leave_label(start, a));
            }
            // HI/LO timing pays the block's cycles so far with its flush; a
            // stall would also step the current slot, which must be empty.
            const bool hilo_timed = insn_hilo_timed(w);
            if (hilo_timed) {
              if ((op == MipsOp::MFHI || op == MipsOp::MFLO) && fd.slot != 0) fd.lost = true;
              leave = fd.text() + fmt::format("    goto {};\n", leave_label(start, a));
            }
            if (!leave.empty()) c.leaves.push_back({start, a});
            InsnSite site{w, pc(a), im.flavour, im.strict, false, &fregs, false, {}, {}};
            emit_fast_operation(body, site, leave, fd.cycles);
            if (hilo_timed) fd.cycles = 0;
          }
          if (fd.lost) lost = true;
          body += fd.text() + fmt::format("    goto {};\n", transfer ? tail_label(transfer) : label(next));
          body += forms;
        };
    copy_from(0, FastDelay{}, RegCache{}, c.body, true);
    if (lost) return false;
    c.transfer = transfer;
    c.next = next;
    c.stores = widths != 0;
    c.loads = loads;
    c.widths = widths;
    c.lines = lines;
    *out = std::move(c);
    return true;
  }

  // Statements one level in.
  static std::string indented(const std::string& body) {
    std::string t;
    for (size_t at = 0; at < body.size();) {
      const size_t nl = body.find('\n', at);
      t += "  " + body.substr(at, nl - at) + "\n";
      at = nl + 1;
    }
    return t;
  }

  void emit_fast_block(uint32_t start) {
    FastCopy c;
    if (!fast_copy(start, 3, &c, true)) return;
    if (c.stores) uses_q = true;
    if (c.body.find("gen_fast_istat_load(") != std::string::npos) uses_iv = true;
    o += "  if (gen_fast_block_ok(ctx, &run)" + c.gates + ") {\n" + indented(c.body) + "  }\n";
    fast_leaves.insert(c.leaves.begin(), c.leaves.end());
    if (c.transfer) fast_tails.insert(c.transfer);
  }

  void emit_patch_guard(uint32_t img) {
    const uint32_t run = run_addr(reg(), img);
    for (const PatchRange& p : im.patch_ranges) {
      if (run < p.lo || run >= p.hi) continue;
      std::string cond;
      for (uint32_t r = p.lo; r < p.hi; r += 4) {
        uint32_t wi;
        if (!im.image_of(reg(), r, &wi) || !im.contains(wi)) continue;
        if (!cond.empty()) cond += " ||\n      ";
        cond += fmt::format("ctx->read32({}) != {}", hex(r), hex(im.word(wi)));
      }
      if (cond.empty()) return;
      o += fmt::format(
          "  gen_run_settle(&run);\n  if ({}) {{\n    gen_transfer(ctx, &run, {});\n"
          "    ctx->pc = {};\n"
          "    goto L_exit;\n  }}\n  gen_run_open(&run);\n",
          cond, hex(pc(img)), hex(pc(img)));
    }
  }

  // Fetch hook of an instruction that is not a block start.
  void emit_fetch(uint32_t img) {
    const uint32_t p = pc(img);
    if (!reg().fetch_every && (p & 15u) != 0) return;
    segment_end();
    if (dl_live)
      o += fmt::format("  gen_fetch_hook_delay(ctx, {}, &run, &dl, {});\n", hex(p), hex(dl_cleared));
    else
      o += fmt::format("  gen_fetch_hook_run(ctx, {}, &run);\n", hex(p));
  }

  void emit_plain(uint32_t img, bool in_delay_slot = false) {
    const uint32_t w = im.word(img);
    o += fmt::format("  /* {:08X}: {:08X} {} */\n", pc(img), w, disasm(w));
    InsnSite s{w, pc(img), im.flavour, im.strict, known == 2, &regs, a0_in_place, delay_step(w, false), {}, segments()};
    s.in_delay_slot = in_delay_slot;
    if (fast_leaves.count({cur_block, img})) {
      // A fast copy leaves for this place before a load, after a store's
      // bookkeeping; either way the load-delay locals are closed here.
      const std::string at_label = leave_label(cur_block, img) + ":\n";
      leave_regs[leave_label(cur_block, img)] = regs.held;
      if (mips_op_info(mips_decode(w)).flags & MIPS_F_LOAD)
        o += at_label;
      else
        s.after_step = at_label;
    }
    const size_t at = o.size();
    const bool in_segment = seg_open;
    emit_operation(o, s);
    // Inside a segment nothing between its test and this hook can turn
    // precision tracking on, so where the test passed (tracking off) the hook
    // would do nothing.
    if (in_segment) {
      const std::string hook = "  gen_pgxp_";
      for (size_t h = o.find(hook, at); h != std::string::npos; h = o.find(hook, h + 12)) o.insert(h + 2, "if (!dlf) ");
    }
    known = insn_keeps_load_state(w) ? (known >= 1 ? 2 : 1) : 0;
    a0_in_place = insn_sets_a0_in_place_code(w);
  }

  // Long runs of nops (padding inside a function, or a busy wait) would
  // otherwise be hundreds of identical steps, each a branch of its own, which
  // makes a very large function slow to compile. Such a run is emitted as a
  // loop doing the same per instruction: the fetch hook where one is due, and
  // the bookkeeping step on the load-delay locals. It starts where the
  // generator knows no load is pending and never spans a block start.
  static constexpr uint32_t kNopRunMin = 8;

  uint32_t nop_run_length(uint32_t img) const {
    if (known != 2) return 0;
    uint32_t n = 0;
    for (uint32_t a = img;
         a < f.end && im.contains(a) && im.word(a) == 0 && f.reachable.count(a) && (a == img || !is_block_start(a));
         a += 4)
      ++n;
    return n >= kNopRunMin ? n : 0;
  }

  void emit_nop_run(uint32_t img, uint32_t n) {
    const uint32_t first = pc(img), end = first + 4 * n;
    o += fmt::format("  /* {:08X}-{:08X}: {} nops */\n", first, end - 4, n);
    segment_end();
    if (!dl_live) {
      o += "  gen_delay_open(ctx, &dl);\n";
      dl_live = true;
    }
    const std::string fetch_due = reg().fetch_every ? "" : "if ((np & 15u) == 0u) ";
    o += fmt::format(
        "  for (np = {}; np != {}; np += 4u) {{\n    {}gen_fetch_hook_delay(ctx, np, &run, &dl, {});\n"
        "    gen_delay_step(&dl, 0x00000000ull, &run);\n  }}\n",
        hex(first), hex(end), fetch_due, hex(dl_cleared));
    uses_np = true;
    a0_in_place = false;
  }

  // The delay slot of the transfer at img (inline, once).
  void emit_slot(uint32_t img) {
    const uint32_t d = img + 4;
    if (!im.contains(d)) return;
    if (mips_is_control_transfer(im.word(d))) {
      delay_close();
      o += fmt::format(
          "  /* control transfer in a delay slot: left to the dispatcher */\n  ctx->pc = {};\n  goto L_exit;\n",
          hex(pc(img)));
      return;
    }
    // A slot that is itself a block start was fetched by its own block; here
    // it runs as part of the transfer.
    emit_fetch(d);
    emit_plain(d, true);
  }

  // Continue at a run-address constant: inside the function by goto, else
  // leave. The transfer settles the run, flushes and visits the safe point;
  // the run is opened again only where that called out of line.
  void emit_go(uint32_t run_target) {
    const uint32_t t = pc_form(im, run_target);
    uint32_t img;
    if (im.image_of(reg(), run_target, &img) && inside(img) && is_block_start(img)) {
      o += "  " + go_inside(hex(t), img, "\n  ") + "\n";
    } else {
      o += fmt::format("  {};\n  ctx->pc = {};\n  goto L_exit;\n", visit(hex(t)), hex(t));
    }
  }

  // A transfer's visit, in the function or in a lane (lane_tail), there on
  // the lane's visit locals where it keeps them (lane_locals).
  bool lane_tail = false, lane_locals = false;
  std::string visit(const std::string& target) const {
    return lane_tail && lane_locals ? fmt::format("gen_lane_transfer(ctx, &run, &lv, {})", target)
                                    : fmt::format("gen_transfer(ctx, &run, {})", target);
  }
  // A transfer to the block at img: in a lane, a visit that called nothing
  // out of line goes to the block's inline entry, any other to its full
  // guard.
  std::string go_inside(const std::string& target, uint32_t img, const char* sep) const {
    if (lane_tail && lane_locals)
      return fmt::format("if ({}) goto {};{}goto {};", visit(target), label(img), sep, inline_label(img));
    if (lane_tail)
      return fmt::format("if ({}) {{ gen_run_open(&run); goto {}; }}{}goto {};", visit(target), label(img), sep,
                         inline_label(img));
    return fmt::format("if ({}) gen_run_open(&run);{}goto {};", visit(target), sep, label(img));
  }
  // A block's inline entry from the lane block lane_from, which tests only
  // what that block's guard has not found.
  uint32_t lane_from = 0;
  std::string inline_label(uint32_t img) const { return fmt::format("J_{:08X}_{:08X}", img, lane_from); }

  // What a transfer does before its delay slot, after its bookkeeping: the
  // operand reads (c1 and c2 of a branch, whose condition goes to cond; tgt
  // of a jr or jalr) and the link writes.
  std::string transfer_head(uint32_t img, RegCache& rc, std::string* cond) const {
    const uint32_t w = im.word(img);
    const MipsOp op = mips_decode(w);
    const uint32_t rs = mips_rs(w), rt = mips_rt(w), rd = mips_rd(w);
    const uint32_t link = pc_form(im, run_addr(reg(), img) + 8);
    std::string t;
    if (mips_op_info(op).flags & MIPS_F_BRANCH) {
      t += fmt::format("  c1 = {};\n", rc.read(rs));
      switch (op) {
        case MipsOp::BEQ:
          t += fmt::format("  c2 = {};\n", rc.read(rt));
          *cond = "c1 == c2";
          break;
        case MipsOp::BNE:
          t += fmt::format("  c2 = {};\n", rc.read(rt));
          *cond = "c1 != c2";
          break;
        case MipsOp::BLEZ:
          *cond = "(int32_t)c1 <= 0";
          break;
        case MipsOp::BGTZ:
          *cond = "(int32_t)c1 > 0";
          break;
        case MipsOp::BLTZ:
        case MipsOp::BLTZAL:
          *cond = "(int32_t)c1 < 0";
          break;
        default:
          *cond = "(int32_t)c1 >= 0";
          break;
      }
      if (op == MipsOp::BLTZAL || op == MipsOp::BGEZAL) {
        t += fmt::format("  ctx->gpr[31] = {};\n", hex(link));
        rc.drop(31);
      }
      return t;
    }
    switch (op) {
      case MipsOp::JAL:
        t += fmt::format("  ctx->gpr[31] = {};\n", hex(link));
        rc.drop(31);
        break;
      case MipsOp::JR:
      case MipsOp::JALR:
        t += fmt::format("  tgt = {};\n", rc.read(rs));
        if (op == MipsOp::JALR && rd != 0) {
          t += fmt::format("  ctx->gpr[{}] = {};\n", rd, hex(link));
          rc.drop(rd);
        }
        break;
      default:
        break;
    }
    return t;
  }

  void emit_transfer(uint32_t img) {
    const uint32_t w = im.word(img);
    const MipsOp op = mips_decode(w);
    o += fmt::format("  /* {:08X}: {:08X} {} */\n", pc(img), w, mips_op_info(op).name);
    {
      const std::string step = delay_step(w, true);
      o += step.empty() ? bookkeeping(w, known == 2) : step;
    }
    known = known >= 1 ? 2 : 1;
    a0_in_place = false;
    std::string cond;
    o += transfer_head(img, regs, &cond);
    emit_slot(img);
    delay_close();
    emit_tail_label(img);
    emit_transfer_tail(img, cond);
  }

  // A transfer's code after its delay slot: the flush, the safe point and the
  // continuation (a block of the function, or the exit).
  void emit_transfer_tail(uint32_t img, const std::string& cond) {
    const uint32_t w = im.word(img);
    const MipsOp op = mips_decode(w);
    const uint32_t rd = mips_rd(w);
    const uint32_t run = run_addr(reg(), img);
    const uint32_t link = pc_form(im, run + 8);
    const bool slot_inside = inside(img + 4);
    if (mips_op_info(op).flags & MIPS_F_BRANCH) {
      o += fmt::format("  if ({}) {{\n", cond);
      emit_go(mips_branch_target(run, w));
      o += "  }\n";
      emit_go(run + 8);
      return;
    }
    switch (op) {
      case MipsOp::J:
        emit_go(mips_jump_target(run, w));
        return;
      case MipsOp::JAL: {
        const uint32_t t = pc_form(im, mips_jump_target(run, w));
        if (!game() && slot_inside) {
          o += fmt::format("  ctx->gpr[31] = {};\n", hex(link));
          regs.drop(31);
        }
        o += fmt::format("  {};\n  ctx->pc = {};\n  goto L_exit;\n", visit(hex(t)), hex(t));
        return;
      }
      case MipsOp::JR:
      case MipsOp::JALR: {
        const bool lnk = op == MipsOp::JALR && rd != 0;
        if (lnk && !game() && slot_inside) {
          o += fmt::format("  ctx->gpr[{}] = {};\n", rd, hex(link));
          regs.drop(rd);
        }
        auto jt = im.jump_tables.find(img);
        if (jt != im.jump_tables.end()) {
          for (uint32_t t : jt->second.targets) {
            uint32_t ti;
            if (!im.image_of(reg(), t, &ti) || !inside(ti)) continue;
            o += fmt::format("  if (tgt == {}) {{ {} }}\n", hex(t), go_inside(hex(pc_form(im, t)), ti, " "));
          }
        }
        o += "  " + visit("tgt") + ";\n  ctx->pc = tgt;\n";
        if (im.exception_exits.count(img)) o += "  exc_handler_exit();\n";
        o += "  goto L_exit;\n";
        return;
      }
      default:
        return;
    }
  }

  // Running off the end into the next function's entry.
  void emit_fall_off(uint32_t next_img) {
    const uint32_t e = pc(next_img);
    if (game()) {
      auto it = by_entry.find(next_img);
      if (it != by_entry.end()) {
        o += fmt::format(
            "  gen_run_settle(&run);\n  if ({}game_compiled_unchanged({})) {}(ctx); else ctx->pc = {};\n  goto "
            "L_exit;\n",
            opt.prefix, hex(e), fn_name(dispatch_key(*it->second->region, next_img)), hex(e));
      } else {
        o += fmt::format("  ctx->pc = {};\n  goto L_exit;\n", hex(e));
      }
      return;
    }
    o += fmt::format("  gen_transfer(ctx, &run, {});\n  ctx->pc = {};\n  goto L_exit;\n", hex(e), hex(e));
  }

  std::string host_name() const {
    return f.is_group() ? fmt::format("{}grp_{:08X}", opt.prefix, dispatch_key(reg(), f.entry))
                        : fn_name(dispatch_key(reg(), f.entry));
  }

  // ---- Fast lanes ----
  //
  // A lane serves one row of a regular game function (its entry, a return
  // point, or the start after a jump) whose block has a fast copy. It tests
  // the gates the function would test before making any effect and hands the
  // whole call to the function where they fail. Otherwise it makes the
  // function's prologue, runs the fast copies of the blocks it reaches with
  // the same transfers (each further block behind its own guard and gates,
  // read afresh), and leaves through the same exit. Anything it does not hold
  // (a block without a fast copy, a failed gate, a load or store the in-place
  // form cannot serve) goes on in the function itself: the lane stores the
  // place, with bit 0 or 1 set so that no guest PC can match it, as the resume PC
  // and calls the function, whose resume switch takes back the lane's count
  // of the depth and continues there with the run opened again.
  static constexpr size_t kLaneBlocks = 16;
  // The exit of a regular function settles the run; a lane's writes its
  // visit locals back, which settles it too.
  static std::string exit_text(const char* settle) {
    return fmt::format(
        "L_exit:\n  {};\n  if (g_guest_call_depth > 0) g_guest_call_depth--;\n"
        "  if (g_guest_call_depth == 0 && g_cycle_batch != 0u) gen_cycle_flush();\n}}\n\n",
        settle);
  }

  struct LaneResume {
    std::string label;
    std::array<bool, 32> regs{};  // locals to load (a leave label inside a block)
    bool mid_block = false;
  };
  std::map<uint32_t, LaneResume> lane_resumes{};          // resume key -> place in the function
  std::vector<std::pair<uint32_t, std::string>> lanes{};  // resume PC -> lane name
  std::string lane_text{};

  std::string body_name() const { return host_name() + "_body"; }

  bool lanes_on() const { return opt.lanes && game() && !f.is_group() && segments() && !reg().fetch_every; }

  // A fast copy a lane can run: it may leave for the plain copy anywhere but
  // in a delay slot (whose transfer's operands the plain copy holds in locals),
  // and holds no HI/LO timing: its flush reads the clock and the batch, which
  // a lane keeps in its visit locals, and where it is not quiet (at every
  // event deadline a multiplying loop meets) a lane would hand the rest of the
  // call over, where the function's copy leaves for its plain copy only for
  // that instruction.
  bool lane_copy(uint32_t start, FastCopy* c) const {
    if (!fast_copy(start, 1, c, false, false)) return false;
    for (const auto& [b, a] : c->leaves)
      if (c->transfer && a == c->transfer + 4) return false;
    return true;
  }

  // The rows a lane serves: the entry, the return point of every call and the
  // instruction after the delay slot of every jump (where another routine
  // starts).
  std::vector<uint32_t> lane_starts() const {
    // Places the function's own transfers reach (a jump table's cases
    // included) are not where another routine starts.
    std::set<uint32_t> reached;
    for (uint32_t a : f.reachable) {
      if (!im.contains(a)) continue;
      const uint32_t w = im.word(a), run = run_addr(reg(), a);
      const MipsOp op = mips_decode(w);
      uint32_t t = 0;
      if (mips_op_info(op).flags & MIPS_F_BRANCH)
        t = mips_branch_target(run, w);
      else if (op == MipsOp::J)
        t = mips_jump_target(run, w);
      uint32_t ti;
      if (t && im.image_of(reg(), t, &ti)) reached.insert(ti);
      auto jt = im.jump_tables.find(a);
      if (jt != im.jump_tables.end())
        for (uint32_t x : jt->second.targets)
          if (im.image_of(reg(), x, &ti)) reached.insert(ti);
    }
    std::vector<uint32_t> v{f.entry};
    for (uint32_t l : f.labels) {
      if (l < f.entry + 8 || !f.reachable.count(l - 8) || !im.contains(l - 8)) continue;
      const MipsOp op = mips_decode(im.word(l - 8));
      const bool call = op == MipsOp::JAL || op == MipsOp::JALR || op == MipsOp::BLTZAL || op == MipsOp::BGEZAL;
      if (call || ((op == MipsOp::JR || op == MipsOp::J) && !reached.count(l))) v.push_back(l);
    }
    return v;
  }

  // The hand-over to the function at a place (a label or a leave label),
  // with the run settled (and the lane's visit locals written back).
  std::string lane_settle() const { return lane_locals ? "gen_lane_visit_close(&run, &lv)" : "gen_run_settle(&run)"; }
  std::string lane_hand_over(uint32_t key, const std::string& place) {
    LaneResume& r = lane_resumes[key];
    r.label = place;
    r.mid_block = place.rfind("F_", 0) == 0;
    return fmt::format("{};\n    ctx->pc = {};\n    {}(ctx);\n    return;\n", lane_settle(), hex(key), body_name());
  }

  // A fast copy's statements and its transfer's code after the delay slot,
  // whose visits run on the lane's locals. Running into the next block calls
  // nothing, so it goes to that block's inline entry.
  std::string lane_segment(uint32_t img, const FastCopy& c) {
    lane_from = img;
    // The block's instructions count as the function's block open counts
    // them; a hand-over at a leave goes on inside the block, uncounted.
    std::string t = compiled_count(img) + c.body;
    if (!c.transfer) {
      const std::string g = "goto " + label(c.next) + ";";
      t.replace(t.rfind(g), g.size(), "goto " + inline_label(c.next) + ";");
      return t;
    }
    std::string cond;
    RegCache scratch{};
    (void)transfer_head(c.transfer, scratch, &cond);
    std::string saved;
    std::swap(o, saved);
    lane_tail = true;
    emit_transfer_tail(c.transfer, cond);
    lane_tail = false;
    std::swap(o, saved);
    return t + tail_label(c.transfer) + ":\n" + saved;
  }

  // Every "goto NAME;" of a text.
  static std::vector<std::string> gotos(const std::string& t) {
    std::vector<std::string> v;
    for (size_t at = t.find("goto "); at != std::string::npos; at = t.find("goto ", at + 5)) {
      const size_t end = t.find(';', at);
      v.push_back(t.substr(at + 5, end - at - 5));
    }
    return v;
  }

  // What a lane block's guard has found, which holds until the next call out
  // of line: the cache lines it tested (the block's first fetch among them),
  // the loads' switches and the store widths (with the store switches).
  struct LaneFacts {
    std::set<uint32_t> lines;
    bool loads = false;
    uint32_t widths = 0;
  };
  LaneFacts lane_facts(uint32_t img, const FastCopy& c) const {
    LaneFacts f;
    f.lines.insert(pc(img));
    f.lines.insert(c.lines.begin(), c.lines.end());
    f.loads = c.loads;
    f.widths = c.widths;
    return f;
  }

  // The tests of the facts in need that known does not hold, joined by "&&"
  // ("" for none). Store slots alone where known already found the store
  // switches quiet.
  static std::string lane_facts_test(const LaneFacts& need, const LaneFacts& known) {
    std::vector<std::string> t;
    if (need.loads && !known.loads) t.push_back("gen_fast_loads_ok()");
    const uint32_t widths = need.widths & ~known.widths;
    if (widths) t.push_back(fmt::format("gen_fast_{}_ok(ctx, {}u)", known.widths ? "store_slots" : "stores", widths));
    for (uint32_t l : need.lines)
      if (!known.lines.count(l)) t.push_back(fmt::format("gen_fast_line_hit(&run, {})", hex(l)));
    std::string s;
    for (const std::string& x : t) s += (s.empty() ? "" : " &&\n      ") + x;
    return s;
  }

  // A lane's block: where it has a fast copy the lane runs it, else every
  // entry hands over.
  struct LaneBlock {
    uint32_t img = 0;
    bool runs = false;
    FastCopy c;
    std::string text;
  };

  void emit_lane(uint32_t start) {
    FastCopy first;
    if (!lane_copy(start, &first)) return;
    const uint32_t resume = start == f.entry ? 0u : pc(start);
    const std::string name = fmt::format("lane_{:08X}_{:08X}", dispatch_key(reg(), f.entry), pc(start));

    // The blocks the lane reaches, in the order it finds them, and who goes
    // to each by its full guard (after a call out of line) or by its inline
    // entry (from a block of the lane with nothing called since its guard).
    lane_locals = true;
    std::vector<LaneBlock> blocks(1);
    blocks[0].img = start;
    blocks[0].runs = true;
    blocks[0].c = first;
    std::map<uint32_t, size_t> index{{start, 0}};
    std::map<uint32_t, std::set<uint32_t>> inline_from;
    std::set<uint32_t> full_refs;
    std::set<std::string> leaves;
    size_t running = 1;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (!blocks[i].runs) continue;
      blocks[i].text = lane_segment(blocks[i].img, blocks[i].c);
      fast_leaves.insert(blocks[i].c.leaves.begin(), blocks[i].c.leaves.end());
      for (const std::string& g : gotos(blocks[i].text)) {
        if (g == "L_exit" || g.rfind("T_", 0) == 0) continue;
        if (g.rfind("F_", 0) == 0) {
          leaves.insert(g);
          continue;
        }
        const bool inl = g.rfind("J_", 0) == 0;
        const uint32_t img = static_cast<uint32_t>(std::stoul(g.substr(2, 8), nullptr, 16));
        if (inl)
          inline_from[img].insert(blocks[i].img);
        else
          full_refs.insert(img);
        if (index.count(img)) continue;
        LaneBlock nb;
        nb.img = img;
        nb.runs = running < kLaneBlocks && lane_copy(img, &nb.c);
        if (nb.runs) ++running;
        index[img] = blocks.size();
        blocks.push_back(std::move(nb));
      }
    }
    // The visit locals pay for their reading and writing back only where a
    // visit can be followed by another: a quiet transfer into a block the
    // lane runs.
    lane_locals = false;
    for (const auto& [img, from] : inline_from)
      for (uint32_t p : from)
        if (blocks[index.at(img)].runs && blocks[index.at(p)].c.transfer) lane_locals = true;
    if (!lane_locals)
      for (LaneBlock& b : blocks)
        if (b.runs) b.text = lane_segment(b.img, b.c);

    std::string t = fmt::format("static PSX_NOINLINE void {}(CpuContext* ctx) {{\n", name);
    t += "  uint32_t a, b, v, addr, tgt, c1, c2, q;\n  GenRun run;\n";
    if (lane_locals) t += "  GenLaneVisit lv;\n";
    t += reg_locals() + "  (void)a; (void)b; (void)v; (void)addr; (void)tgt; (void)c1; (void)c2; (void)q;\n";
    t += "  gen_lane_run(&run);\n";
    t += fmt::format(
        "  if (!(gen_lane_open_ok({}) && gen_fast_block_ok(ctx, &run){})) {{\n    {}(ctx);\n    return;\n  }}\n",
        hex(pc(start)), first.gates, body_name());
    t += "  g_guest_call_depth++;\n";
    if (resume) t += "  ctx->pc = 0u;\n";
    if (start == f.entry) t += fmt::format("  g_cur_guest_fn = {};\n", hex(pc(f.entry)));
    if (lane_locals) t += "  gen_lane_visit_open(ctx, &run, &lv);\n";

    for (const LaneBlock& b : blocks) {
      const bool full = full_refs.count(b.img) != 0;
      const std::set<uint32_t> from = inline_from.count(b.img) ? inline_from.at(b.img) : std::set<uint32_t>{};
      const std::string over = full || !from.empty() ? lane_hand_over(pc(b.img) | 1u, label(b.img)) : "";
      const std::string rejoin = fmt::format("G_{:08X}", b.img);
      if (!b.runs) {
        for (uint32_t p : from) {
          lane_from = p;
          t += inline_label(b.img) + ":\n";
        }
        if (full) t += label(b.img) + ":\n";
        t += "  {\n    " + over + "  }\n";
        continue;
      }
      // Each entry's guard goes on to the block's statements; the first
      // block is entered from the open above, past its guards.
      std::vector<std::string> entries;
      if (full)
        entries.push_back(fmt::format(
            "{}:\n  if (g_precise_slice_enabled || !gen_fast_line_hit(&run, {}) || !(gen_fast_block_ok(ctx, &run){})) "
            "{{\n    {}  }}\n",
            label(b.img), hex(pc(b.img)), b.c.gates, over));
      // An inline entry tests gen_fast_block_ok's fields (the block before
      // wrote them) and what of the block's gates that block's guard has not
      // found.
      const LaneFacts need = lane_facts(b.img, b.c);
      for (uint32_t p : from) {
        const LaneFacts pf = lane_facts(p, blocks[index.at(p)].c);
        const std::string rest = lane_facts_test(need, pf);
        lane_from = p;
        entries.push_back(fmt::format("{}:\n  if (!(gen_fast_block_ok(ctx, &run){})) {{\n    {}  }}\n",
                                      inline_label(b.img), rest.empty() ? "" : " &&\n      " + rest, over));
      }
      const bool first_block = b.img == start;
      if (first_block && !entries.empty()) t += "  goto " + rejoin + ";\n";
      for (size_t e = 0; e < entries.size(); ++e) {
        t += entries[e];
        if (e + 1 < entries.size()) t += "  goto " + rejoin + ";\n";
      }
      if (entries.size() > 1 || (first_block && !entries.empty())) t += rejoin + ":\n";
      t += b.text;
    }
    for (const std::string& l : leaves) {
      const uint32_t img = static_cast<uint32_t>(std::stoul(l.substr(l.rfind('_') + 1), nullptr, 16));
      t += l + ":\n  {\n    " + lane_hand_over(pc(img) | 2u, l) + "  }\n";
    }
    if (t.find("goto L_exit;") != std::string::npos)
      t += exit_text(lane_settle().c_str());
    else
      t += "}\n\n";
    lane_text += t;
    lanes.push_back({resume, name});
  }

  // The resume cases of the hand-overs: the lane counted the depth already.
  std::string lane_cases(bool clear_pc) {
    std::string t;
    for (const auto& [key, r] : lane_resumes) {
      t += fmt::format("      case {}:\n", hex(key));
      if (clear_pc) t += "        ctx->pc = 0u;\n";
      t += "        g_guest_call_depth--;\n        gen_run_open(&run);\n";
      if (r.mid_block) t += fmt::format("        /*@regs {}@*/\n", r.label);
      t += fmt::format("        goto {};\n", r.label);
    }
    return t;
  }

  // The leave labels' register loads, known once the plain copy is written.
  void lane_fill_regs() {
    for (const auto& [key, r] : lane_resumes) {
      if (!r.mid_block) continue;
      const std::string mark = fmt::format("        /*@regs {}@*/\n", r.label);
      const size_t at = o.find(mark);
      if (at == std::string::npos) continue;
      std::string loads;
      auto it = leave_regs.find(r.label);
      if (it == leave_regs.end())
        throw std::runtime_error("a lane hands over to a place the function lacks: " + r.label);
      for (uint32_t n = 1; n < 32; ++n)
        if (it->second[n]) loads += fmt::format("        r{0} = ctx->gpr[{0}];\n", n);
      o.replace(at, mark.size(), loads);
    }
  }

  // The function's own name serves the rows: it picks the lane of the resume
  // PC, or runs the whole function.
  std::string lane_front() const {
    std::string t = fmt::format("void {}(CpuContext* ctx) {{\n  switch (ctx->pc) {{\n", host_name());
    for (const auto& [resume, name] : lanes)
      t += fmt::format("    case {}:\n      {}(ctx);\n      return;\n", hex(resume), name);
    t += fmt::format("    default:\n      break;\n  }}\n  {}(ctx);\n}}\n\n", body_name());
    return t;
  }

  void emit() {
    const bool group = f.is_group();
    if (lanes_on())
      for (uint32_t l : lane_starts()) emit_lane(l);
    if (group)
      o += fmt::format("void {}(CpuContext* ctx, uint32_t member_pc) {{\n", host_name());
    else if (!lanes.empty())
      o += fmt::format("static PSX_NOINLINE void {}(CpuContext* ctx) {{\n", body_name());
    else
      o += fmt::format("void {}(CpuContext* ctx) {{\n", host_name());
    o += "  uint32_t a, b, v, addr, tgt, c1, c2;\n  uint64_t p64;\n  GenRun run;\n"
         "  GenDelay dl = {0u, 0u, 0u};\n" +
         reg_locals();
    const size_t decl_end = o.size();
    o += "  (void)a; (void)b; (void)v; (void)addr; (void)tgt; (void)c1; (void)c2; (void)p64; (void)dl;\n";
    // A group leaves the call depth and the current function to its wrapper.
    if (!group) o += "  g_guest_call_depth++;\n";
    // The run of charges summed in a local starts once the depth counts this
    // function; every label is reached with it open.
    o += "  run.owed = 0u;\n  gen_run_open(&run);\n";
    if (!game()) o += fmt::format("  g_cur_guest_fn = {};\n", hex(dispatch_key(reg(), f.entry)));
    std::vector<uint32_t> resume;
    for (uint32_t l : f.labels)
      if (!std::binary_search(f.members.begin(), f.members.end(), l)) resume.push_back(l);
    // A shard's function entered at a place it does not know gives the call
    // back to the interpreter: running it from its start would be wrong.
    const std::string unknown =
        opt.shard ? fmt::format("      default: ctx->pc = 0u; {}bail(v, {}); goto L_exit;\n", opt.prefix, hex(pc(f.entry)))
                  : "      default: break;\n";
    if (!resume.empty()) {
      o += "  if (ctx->pc != 0u) {\n    v = ctx->pc;\n    ctx->pc = 0u;\n    switch (v) {\n";
      for (uint32_t l : resume) o += fmt::format("      case {}: goto {};\n", hex(label_value(im, reg(), l)), label(l));
      o += lane_cases(false);
      o += unknown + "    }\n  }\n";
    } else if (!lane_resumes.empty()) {
      // Without resume points the function leaves the resume PC alone unless
      // a lane handed over.
      o += opt.shard ? "  v = ctx->pc;\n  switch (v) {\n" + lane_cases(true) + unknown + "      case 0u: break;\n  }\n"
                     : "  switch (ctx->pc) {\n" + lane_cases(true) + "      default: break;\n  }\n";
    } else if (opt.shard && !group) {
      o += fmt::format("  if (ctx->pc != 0u) {{\n    v = ctx->pc;\n    ctx->pc = 0u;\n    {}bail(v, {});\n    goto L_exit;\n  }}\n",
                       opt.prefix, hex(pc(f.entry)));
    }
    if (group) {
      o += "  switch (member_pc) {\n";
      for (uint32_t m : f.members) o += fmt::format("    case {}: goto {};\n", hex(pc(m)), label(m));
      o += "    default: return;\n  }\n";
    } else if (game()) {
      o += fmt::format("  g_cur_guest_fn = {};\n", hex(pc(f.entry)));
    }

    // Instructions in address order; a transfer consumes its delay slot.
    bool open_flow = false;  // the previous instruction falls into this one
    uint32_t last_end = f.entry;
    for (uint32_t a = f.entry; a < f.end; a += 4) {
      if (!f.reachable.count(a)) {
        open_flow = false;
        continue;
      }
      const bool start = is_block_start(a);
      if (!start && !open_flow) {
        // Only a delay slot consumed by its transfer can be here.
        continue;
      }
      if (start) {
        emit_block_open(a);
      } else if (const uint32_t n = nop_run_length(a); n > 0) {
        emit_nop_run(a, n);
        a += 4 * (n - 1);
        open_flow = true;
        last_end = a + 4;
        continue;
      } else {
        emit_fetch(a);
      }
      const uint32_t w = im.word(a);
      const uint16_t fl = mips_op_info(mips_decode(w)).flags;
      if (fl & (MIPS_F_BRANCH | MIPS_F_JUMP)) {
        emit_transfer(a);
        open_flow = false;
        last_end = a + 8;
        // A slot that is also a block start gets its own copy next.
        continue;
      }
      emit_plain(a);
      open_flow = true;
      last_end = a + 4;
    }
    delay_close();
    if (open_flow && last_end >= f.end)
      emit_fall_off(f.end);
    else if (open_flow)
      o += fmt::format("  ctx->pc = {};\n  goto L_exit;\n", hex(pc(last_end)));
    // The entry label stays only where a branch comes back to it.
    const std::string entry_label = label(f.entry);
    if (o.find("goto " + entry_label + ";") == std::string::npos) {
      const size_t at = o.find(entry_label + ":\n");
      if (at != std::string::npos) o.erase(at, entry_label.size() + 2);
    }
    if (group)
      o += "L_exit:\n  gen_run_settle(&run);\n  return;\n}\n\n";
    else
      o += exit_text("gen_run_settle(&run)");
    segment_write();
    if (uses_dlf) o.insert(decl_end, "  int dlf;\n");
    if (uses_np) o.insert(decl_end, "  uint32_t np;\n");
    if (uses_q) o.insert(decl_end, "  uint32_t q;\n");
    if (uses_iv) o.insert(decl_end, "  uint64_t iv;\n");
    if (!lanes.empty()) {
      lane_fill_regs();
      o += lane_text + lane_front();
    }
    // One wrapper per member: it names the member as the current function.
    for (uint32_t m : f.members)
      o += fmt::format("void {}(CpuContext* ctx) {{\n  g_cur_guest_fn = {};\n  {}(ctx, {});\n}}\n\n",
                       fn_name(dispatch_key(reg(), m)), hex(pc(m)), host_name(), hex(pc(m)));
  }
};

}  // namespace

std::map<std::string, std::string> emit_program(const Program& p, const EmitOptions& opt) {
  const Image& im = *p.image;
  std::map<std::string, std::string> files;
  std::map<uint32_t, const Function*> by_entry;  // fall-through callees: regular functions only
  for (const Function& f : p.functions) by_entry[f.entry] = &f;
  // Host functions in guest-address order: a group follows the function that holds its code.
  std::vector<const Function*> hosts;
  for (const Function& f : p.functions) hosts.push_back(&f);
  for (const Function& g : p.groups) hosts.push_back(&g);
  std::stable_sort(hosts.begin(), hosts.end(),
                   [](const Function* x, const Function* y) { return x->entry < y->entry; });

  const std::string banner = "/* Generated by tools/recomp; do not edit. */\n";
  std::string header =
      banner + fmt::format("#ifndef {0}_FUNCS_H\n#define {0}_FUNCS_H\n#include \"psx_runtime.h\"\n", opt.stem);
  header += "#ifdef __cplusplus\nextern \"C\" {\n#endif\n";
  for (const Function* f : hosts) {
    if (!f->is_group()) {
      header += fmt::format("void {}fn_{:08X}(CpuContext* ctx);\n", opt.prefix, dispatch_key(*f->region, f->entry));
      continue;
    }
    header += fmt::format("void {}grp_{:08X}(CpuContext* ctx, uint32_t member_pc);\n", opt.prefix,
                          dispatch_key(*f->region, f->entry));
    for (uint32_t m : f->members)
      header += fmt::format("void {}fn_{:08X}(CpuContext* ctx);\n", opt.prefix, dispatch_key(*f->region, m));
  }
  if (opt.shard) header += fmt::format("void {}bail(uint32_t resume_pc, uint32_t entry);\n", opt.prefix);
  if (im.flavour == Flavour::Game) {
    header += fmt::format("void {}dispatch_miss_thunk(CpuContext* ctx);\n", opt.prefix);
    header += fmt::format("int {}game_compiled_unchanged(uint32_t pc);\n", opt.prefix);
    header += fmt::format("int {}game_compiled_unchanged_check(uint32_t pc);\n", opt.prefix);
    header += fmt::format("int {}game_compiled_entry(uint32_t pc);\n", opt.prefix);
    header += fmt::format("int {}game_code_range_test(uint32_t pc);\n", opt.prefix);
    header += fmt::format("int {}game_dispatch(CpuContext* ctx, uint32_t pc);\n", opt.prefix);
    header += fmt::format("extern const GameFunctionRow {}game_rows[];\n", opt.prefix);
    header += fmt::format("extern const uint32_t {}game_row_count;\n", opt.prefix);
    header += fmt::format("extern const GameCodeRange {}game_code_ranges[];\n", opt.prefix);
  } else {
    header += fmt::format("extern const BiosDispatchTable {}bios_table;\n", opt.prefix);
    header += fmt::format("void {}bios_run(CpuContext* ctx, uint32_t pc);\n", opt.prefix);
    header += fmt::format("void {}bios_call(CpuContext* ctx, uint32_t pc, uint32_t return_pc);\n", opt.prefix);
    header += fmt::format("extern const BiosModule* const {}bios_modules[];\n", opt.prefix);
    header += fmt::format("extern const uint32_t {}bios_module_count;\n", opt.prefix);
  }
  header += "#ifdef __cplusplus\n}\n#endif\n#endif\n";
  files[opt.stem + "_funcs.h"] = header;

  // Functions in address order, split by instruction count.
  const std::string include = fmt::format("#include \"{}_funcs.h\"\n\n", opt.stem);
  std::vector<std::string> parts;
  uint32_t total = 0;
  for (const Function* f : hosts) total += static_cast<uint32_t>(f->reachable.size());
  const uint32_t per_file = opt.split_files > 0 ? std::max<uint32_t>(1, (total + opt.split_files - 1) / opt.split_files)
                                                : opt.max_insns_per_file;
  // A fixed file count must still keep every file small enough to compile
  // quickly; the build's count is raised rather than the files growing.
  if (opt.split_files > 0 && per_file > opt.max_insns_per_file)
    throw std::runtime_error(fmt::format(
        "{} instructions make files of more than {} instructions with --split {}: use --split {}", total,
        opt.max_insns_per_file, opt.split_files, (total + opt.max_insns_per_file - 1) / opt.max_insns_per_file));
  std::string cur;
  uint32_t cur_insns = 0;
  for (const Function* f : hosts) {
    FnEmitter e{p, im, *f, opt, by_entry, {}};
    e.emit();
    cur += e.o;
    cur_insns += static_cast<uint32_t>(f->reachable.size());
    if (cur_insns >= per_file && (opt.split_files == 0 || parts.size() + 1 < opt.split_files)) {
      parts.push_back(cur);
      cur.clear();
      cur_insns = 0;
    }
  }
  if (!cur.empty() || parts.empty()) parts.push_back(cur);
  // A fixed number of code files keeps the build rules' outputs stable.
  while (opt.split_files > 0 && parts.size() < opt.split_files) parts.push_back("");
  // The last game file ends with the dispatch-miss thunk for the first 256-byte
  // boundary after the last compiled word. Nothing refers to it.
  if (im.flavour == Flavour::Game && !p.functions.empty()) {
    uint32_t last = 0;
    for (const Function& f : p.functions)
      last = std::max(last, code_pc(im, *f.region, f.entry) + code_length(im, f) - 4);
    const uint32_t miss = (last + 0x100u) & ~0xFFu;
    parts.back() += fmt::format("void {}dispatch_miss_thunk(CpuContext* ctx) {{\n  dispatch_miss(ctx, {}, {});\n}}\n",
                                opt.prefix, hex(miss), hex(miss));
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string body = parts[i].empty() ? "/* no functions in this part */\ntypedef int " + opt.prefix +
                                              fmt::format("empty_part_{};\n", i + 1)
                                        : include + parts[i];
    files[fmt::format("{}_{:03d}.c", opt.stem, i)] = banner + body;
  }
  if (opt.shard) {
    files[opt.stem + "_shard.c"] = emit_shard_unit(p, opt);
    files[opt.stem + ".ranges"] = emit_shard_manifest(p);
  } else if (im.flavour == Flavour::Game && opt.tables) {
    files[opt.stem + "_dispatch.c"] = emit_game_dispatch_unit(p, opt, opt.page_lo, opt.page_span);
  } else if (im.flavour == Flavour::Bios) {
    files[opt.stem + "_dispatch.c"] = emit_bios_module_unit(p, opt);
  } else {
    // A game unit without tables still carries the constructor of every
    // generated unit.
    files[opt.stem + "_dispatch.c"] = banner + include +
                                      "static void gen_cps_flag_ctor(void) __attribute__((constructor));\n"
                                      "static void gen_cps_flag_ctor(void) { cps_mode = 1u; }\n";
  }
  return files;
}

}  // namespace recomp
