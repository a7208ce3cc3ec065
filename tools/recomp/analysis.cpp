// Analysis layer: function entries, extents, reachable instructions, block
// starts (labels) and jump tables, by the rules of BIOS and game code.
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>

#include "core/mips_decode.h"
#include "tools/recomp/recomp.h"

namespace recomp {

const Region* Image::region_of(uint32_t img) const {
  for (const Region& r : regions)
    if (img >= r.img_lo && img < r.img_hi) return &r;
  return nullptr;
}

bool Image::image_of(const Region& r, uint32_t run, uint32_t* img) const {
  // Game constants compare in physical form, so a KSEG0 target and its
  // physical alias name the same code; BIOS code compares exact addresses.
  uint32_t off;
  if (flavour == Flavour::Game)
    off = (run & 0x1FFFFFFFu) - (r.run_lo & 0x1FFFFFFFu);
  else
    off = run - r.run_lo;
  if (off >= r.img_hi - r.img_lo) return false;
  *img = r.img_lo + off;
  return true;
}

uint32_t run_addr(const Region& r, uint32_t img) { return r.run_lo + (img - r.img_lo); }

uint32_t pc_form(const Image& im, uint32_t run) {
  return im.flavour == Flavour::Game && !im.keep_segment ? (run & 0x1FFFFFFFu) : run;
}

uint32_t code_pc(const Image& im, const Region& r, uint32_t img) { return pc_form(im, run_addr(r, img)); }

uint32_t label_value(const Image& im, const Region& r, uint32_t img) {
  return im.flavour == Flavour::Game ? code_pc(im, r, img) : img;
}

uint32_t dispatch_key(const Region& r, uint32_t img) { return r.key_lo + (img - r.img_lo); }

uint32_t code_length(const Image& im, const Function& f) {
  uint32_t len = f.end - f.entry;
  if (!f.reachable.empty()) {
    const uint32_t last = *f.reachable.rbegin();
    if (last + 4 == f.end && (mips_op_info(mips_decode(im.word(last))).flags & (MIPS_F_BRANCH | MIPS_F_JUMP))) len += 4;
  }
  return len;
}

namespace {

bool is_cond_branch(MipsOp op) { return mips_op_info(op).flags & MIPS_F_BRANCH; }

// Run-address target of a branch or j/jal at image address a.
uint32_t direct_target(const Region& r, uint32_t a, uint32_t w, MipsOp op) {
  const uint32_t run = run_addr(r, a);
  if (op == MipsOp::J || op == MipsOp::JAL) return mips_jump_target(run, w);
  return mips_branch_target(run, w);
}

bool in_patch_range(const Image& im, uint32_t run) {
  for (const PatchRange& p : im.patch_ranges)
    if (run >= p.lo && run < p.hi) return true;
  return false;
}


// Reachable instructions, block starts and (game) block lengths of f, traced
// from its entry and, in a group, from every member entry.
void trace(const Image& im, Function& f) {
  const Region& r = *f.region;
  const bool game = im.flavour == Flavour::Game;
  auto inside = [&](uint32_t img) { return img >= f.entry && img < f.end; };
  std::deque<uint32_t> work;
  auto add_label = [&](uint32_t img) {
    if (!inside(img) || img == f.entry) return;
    if (f.labels.insert(img).second) work.push_back(img);
  };
  work.push_back(f.entry);
  for (uint32_t m : f.members) add_label(m);
  for (uint32_t l : im.extra_labels) add_label(l);
  while (!work.empty()) {
    uint32_t a = work.front();
    work.pop_front();
    while (inside(a) && !f.reachable.count(a)) {
      f.reachable.insert(a);
      if (in_patch_range(im, run_addr(r, a)) && a != f.entry) f.labels.insert(a);
      const uint32_t w = im.word(a);
      const MipsOp op = mips_decode(w);
      const uint16_t flags = mips_op_info(op).flags;
      if (!(flags & (MIPS_F_BRANCH | MIPS_F_JUMP))) {
        a += 4;
        continue;
      }
      // The delay slot runs with the transfer; it is reachable when inside.
      if (inside(a + 4)) {
        f.reachable.insert(a + 4);
        if (in_patch_range(im, run_addr(r, a + 4))) f.labels.insert(a + 4);
      }
      uint32_t img;
      if (is_cond_branch(op) || op == MipsOp::J) {
        if (im.image_of(r, direct_target(r, a, w, op), &img)) add_label(img);
      }
      auto jt = im.jump_tables.find(a);
      if (jt != im.jump_tables.end())
        for (uint32_t t : jt->second.targets)
          if (im.image_of(r, t, &img)) add_label(img);
      const bool after_is_label = is_cond_branch(op) || op == MipsOp::JAL || op == MipsOp::JALR ||
                                  (game && (op == MipsOp::J || op == MipsOp::JR));
      if (after_is_label) add_label(a + 8);
      break;
    }
  }
  if (!game) return;
  // Game blocks: their lengths and whether they write COP0.
  std::vector<uint32_t> starts{f.entry};
  starts.insert(starts.end(), f.labels.begin(), f.labels.end());
  for (size_t i = 0; i < starts.size(); ++i) {
    const uint32_t lo = starts[i];
    const uint32_t hi = i + 1 < starts.size() ? starts[i + 1] : f.end;
    uint32_t n = 0;
    bool force = false;
    uint32_t last = lo;
    for (uint32_t a = lo; a < hi; a += 4) {
      if (!f.reachable.count(a)) continue;
      ++n;
      last = a;
      if (mips_decode(im.word(a)) == MipsOp::MTC0) force = true;
    }
    // A final delay slot outside the function belongs to the block.
    if (hi == f.end && n > 0 && (mips_op_info(mips_decode(im.word(last))).flags & (MIPS_F_BRANCH | MIPS_F_JUMP)))
      ++n;
    f.block_len[lo] = n;
    if (force) f.force_blocks.insert(lo);
  }
}

// Past the last word that control flow from f's entry reaches inside its
// extent: fall-through, branch and jump targets, jump tables, and the return
// point of calls; not the word after an unconditional transfer's delay slot.
uint32_t flow_extent(const Image& im, const Function& f) {
  const Region& r = *f.region;
  std::set<uint32_t> seen;
  std::deque<uint32_t> work{f.entry};
  uint32_t last = f.entry;
  auto inside = [&](uint32_t a) { return a >= f.entry && a < f.end && !im.data.count(a); };
  while (!work.empty()) {
    uint32_t a = work.front();
    work.pop_front();
    while (inside(a) && seen.insert(a).second) {
      last = std::max(last, a);
      const uint32_t w = im.word(a);
      const MipsOp op = mips_decode(w);
      if (!(mips_op_info(op).flags & (MIPS_F_BRANCH | MIPS_F_JUMP))) {
        a += 4;
        continue;
      }
      if (inside(a + 4)) last = std::max(last, a + 4);
      uint32_t img;
      if ((is_cond_branch(op) || op == MipsOp::J) && im.image_of(r, direct_target(r, a, w, op), &img)) work.push_back(img);
      auto jt = im.jump_tables.find(a);
      if (jt != im.jump_tables.end())
        for (uint32_t t : jt->second.targets)
          if (im.image_of(r, t, &img)) work.push_back(img);
      // beq r0, r0 and bgez r0 always branch.
      const bool always = (op == MipsOp::BEQ && mips_rs(w) == 0 && mips_rt(w) == 0) ||
                          (op == MipsOp::BGEZ && mips_rs(w) == 0);
      if ((is_cond_branch(op) && !always) || op == MipsOp::JAL || op == MipsOp::JALR) work.push_back(a + 8);
      break;
    }
  }
  return last + 4;
}

// True when code of the function at `entry`, traced up to `limit`, branches
// or jumps past `limit` to an address that starts no other function: its
// flow crosses `limit`, so a call target there lies inside its code.
bool flow_crosses(const Image& im, uint32_t entry, uint32_t limit, const std::set<uint32_t>& entries) {
  const Region* r = im.region_of(entry);
  std::set<uint32_t> seen;
  std::deque<uint32_t> work{entry};
  while (!work.empty()) {
    uint32_t a = work.front();
    work.pop_front();
    while (a >= entry && a < limit && !im.data.count(a) && seen.insert(a).second) {
      const uint32_t w = im.word(a);
      const MipsOp op = mips_decode(w);
      if (!(mips_op_info(op).flags & (MIPS_F_BRANCH | MIPS_F_JUMP))) {
        a += 4;
        continue;
      }
      uint32_t img;
      if ((is_cond_branch(op) || op == MipsOp::J) && im.image_of(*r, direct_target(*r, a, w, op), &img)) {
        if (img >= limit) {
          if (img > limit && img < im.text_hi && im.region_of(img) == r && !entries.count(img)) return true;
        } else {
          work.push_back(img);
        }
      }
      if (op != MipsOp::J && op != MipsOp::JR) work.push_back(a + 8);
      break;
    }
  }
  return false;
}

// The register an instruction writes (0 for none).
uint32_t dest_reg(uint32_t w) {
  const MipsOp op = mips_decode(w);
  const uint16_t fl = mips_op_info(op).flags;
  if (op == MipsOp::JAL) return 31;
  if (fl & MIPS_F_WRITES_RD) return mips_rd(w);
  if (fl & MIPS_F_WRITES_RT) return mips_rt(w);
  return 0;
}

// The nearest instruction before `a` (at most `limit` words back) that
// writes `reg`; 0 when there is none or the code before is not straight: an
// unconditional jump ends the search, and so does a call when `reg` is not
// kept across calls.
uint32_t last_writer(const Image& im, uint32_t a, uint32_t reg, uint32_t limit) {
  const bool callee_saved = (reg >= 16 && reg <= 23) || reg == 28 || reg == 29 || reg == 30;
  for (uint32_t n = 1; n <= limit && a >= im.text_lo + 4 * n; ++n) {
    const uint32_t p = a - 4 * n;
    if (im.data.count(p)) return 0;
    const uint32_t w = im.word(p);
    const MipsOp op = mips_decode(w);
    if (op == MipsOp::J || op == MipsOp::JR) return 0;
    if ((op == MipsOp::JAL || op == MipsOp::JALR) && !callee_saved) return 0;
    if (dest_reg(w) == reg) return p;
  }
  return 0;
}

// The constant a register holds at `a`, built by lui with addiu/ori.
bool const_value(const Image& im, uint32_t a, uint32_t reg, uint32_t* out, int depth = 0) {
  if (reg == 0) {
    *out = 0;
    return true;
  }
  const uint32_t p = last_writer(im, a, reg, 512);
  if (!p || depth > 4) return false;
  const uint32_t w = im.word(p);
  uint32_t v;
  switch (mips_decode(w)) {
    case MipsOp::LUI: *out = mips_imm(w) << 16; return true;
    case MipsOp::ADDIU:
      if (!const_value(im, p, mips_rs(w), &v, depth + 1)) return false;
      *out = v + mips_simm(w);
      return true;
    case MipsOp::ORI:
      if (!const_value(im, p, mips_rs(w), &v, depth + 1)) return false;
      *out = v | mips_imm(w);
      return true;
    default: return false;
  }
}

}  // namespace

void find_jump_tables(Image& im) {
  if (im.flavour != Flavour::Game) return;
  for (uint32_t a = im.text_lo; a < im.text_hi; a += 4) {
    if (im.data.count(a) || im.jump_tables.count(a)) continue;
    const uint32_t w = im.word(a);
    if (mips_decode(w) != MipsOp::JR || mips_rs(w) == 31 || mips_rs(w) == 0) continue;
    // lw rj, off(rp); addu rp, rx, ry with one of them the index times 4.
    const uint32_t lw_at = last_writer(im, a, mips_rs(w), 12);
    if (!lw_at || mips_decode(im.word(lw_at)) != MipsOp::LW) continue;
    const uint32_t lw = im.word(lw_at);
    const uint32_t add_at = last_writer(im, lw_at, mips_rs(lw), 12);
    if (!add_at || mips_decode(im.word(add_at)) != MipsOp::ADDU) continue;
    const uint32_t add = im.word(add_at);
    uint32_t idx = 0, base_reg = 0, sll_at = 0;
    for (int k = 0; k < 2 && !sll_at; ++k) {
      const uint32_t r = k ? mips_rt(add) : mips_rs(add);
      const uint32_t p = last_writer(im, add_at, r, 12);
      if (p && mips_decode(im.word(p)) == MipsOp::SLL && mips_shamt(im.word(p)) == 2) {
        sll_at = p;
        idx = mips_rt(im.word(p));
        base_reg = k ? mips_rs(add) : mips_rt(add);
      }
    }
    if (!sll_at) continue;
    uint32_t base;
    if (!const_value(im, add_at, base_reg, &base)) continue;
    base += mips_simm(lw);
    // The bound: sltiu t, idx, N shortly before, guarding the lookup.
    uint32_t count = 0;
    for (uint32_t n = 1; n <= 12 && sll_at >= im.text_lo + 4 * n && !count; ++n) {
      const uint32_t x = im.word(sll_at - 4 * n);
      if (mips_decode(x) == MipsOp::SLTIU && mips_rs(x) == idx) count = mips_imm(x);
    }
    if (count == 0 || count > 4096) continue;
    JumpTable jt;
    jt.jr = a;
    const Region* r = im.region_of(a);
    bool ok = r != nullptr;
    for (uint32_t i = 0; i < count && ok; ++i) {
      const uint32_t at = im.base + ((base + 4 * i) & 0x1FFFFFFFu) - (im.base & 0x1FFFFFFFu);
      uint32_t img;
      ok = (base & 3) == 0 && im.contains(at) && im.image_of(*r, im.word(at), &img) && img >= im.text_lo &&
           img < im.text_hi && !im.data.count(img);
      if (ok) jt.targets.push_back(im.word(at));
    }
    if (ok) im.jump_tables[a] = jt;
  }
}

Program analyse(const Image& im) {
  Program prog;
  prog.image = &im;

  // 1. Entries: seeds plus every direct call target inside the text.
  std::set<uint32_t> entries;
  for (const std::set<uint32_t>* list : {&im.seeds, &im.forced_members})
    for (uint32_t s : *list)
      if (s >= im.text_lo && s < im.text_hi && im.region_of(s)) entries.insert(s);
  // A call target found at image address a, when it lies in the text.
  auto call_target = [&](uint32_t a, uint32_t* out) {
    const uint32_t w = im.word(a);
    if (mips_decode(w) != MipsOp::JAL) return false;
    const Region* r = im.region_of(a);
    if (!r) return false;
    uint32_t img;
    for (const Region& tr : im.regions) {
      if (im.image_of(tr, direct_target(*r, a, w, MipsOp::JAL), &img) && img >= im.text_lo && img < im.text_hi &&
          !im.data.count(img)) {
        *out = img;
        return true;
      }
    }
    return false;
  };
  // A j at image address a of f whose target lies outside f, in the text.
  auto tail_target = [&](uint32_t a, const Function& f, uint32_t* out) {
    const uint32_t w = im.word(a);
    if (mips_decode(w) != MipsOp::J) return false;
    uint32_t img;
    if (!im.image_of(*f.region, direct_target(*f.region, a, w, MipsOp::J), &img)) return false;
    if ((img >= f.entry && img < f.end) || img < im.text_lo || img >= im.text_hi || im.data.count(img) ||
        !im.region_of(img))
      return false;
    *out = img;
    return true;
  };
  if (im.whole_image) {
    for (uint32_t a = im.text_lo; a < im.text_hi; a += 4) {
      uint32_t t;
      if (!im.data.count(a) && call_target(a, &t)) entries.insert(t);
    }
  } else {
    // Only code reachable from the entries: follow the calls of the code
    // reached so far until no new entry turns up (data is never decoded).
    for (bool grew = true; grew;) {
      grew = false;
      std::vector<uint32_t> order(entries.begin(), entries.end());
      for (size_t i = 0; i < order.size(); ++i) {
        Function f;
        f.entry = order[i];
        f.region = im.region_of(f.entry);
        f.end = std::min(i + 1 < order.size() ? order[i + 1] : im.text_hi, f.region->img_hi);
        for (uint32_t a = f.entry; a < f.end; a += 4)
          if (im.data.count(a)) {
            f.end = a;
            break;
          }
        if (f.end <= f.entry) continue;
        trace(im, f);
        for (uint32_t a : f.reachable) {
          uint32_t t;
          if (call_target(a, &t) && entries.insert(t).second) grew = true;
          // A jump out of the function is a tail call (what gcc makes of a
          // call in return position): its target is reached as a call's is.
          if (tail_target(a, f, &t) && entries.insert(t).second) grew = true;
        }
      }
    }
  }
  if (entries.empty()) {
    prog.errors.push_back("no function entries (seeds file lists none and no call targets were found)");
    return prog;
  }

  // 2. Group members (game): call targets that lie inside another function's
  // code, named by the seeds file or found where the code before them
  // branches past them. They are served by a group function instead of
  // cutting the function that holds them in two.
  std::map<uint32_t, std::vector<uint32_t>> members_of;  // containing entry -> members
  std::set<uint32_t> regular;
  for (uint32_t e : entries) {
    const bool member_candidate =
        im.flavour == Flavour::Game && !regular.empty() && im.region_of(e) == im.region_of(*regular.rbegin()) &&
        (im.forced_members.count(e) || (!im.seeds.count(e) && flow_crosses(im, *regular.rbegin(), e, entries)));
    if (member_candidate) {
      members_of[*regular.rbegin()].push_back(e);
    } else {
      regular.insert(e);
    }
  }

  // 3. Extents: a function runs to the next entry, the end of its region,
  // the end of the text, or the first data word.
  std::vector<uint32_t> sorted(regular.begin(), regular.end());
  for (size_t i = 0; i < sorted.size(); ++i) {
    Function f;
    f.entry = sorted[i];
    f.region = im.region_of(f.entry);
    uint32_t end = i + 1 < sorted.size() ? sorted[i + 1] : im.text_hi;
    end = std::min(end, f.region->img_hi);
    for (uint32_t a = f.entry; a < end; a += 4)
      if (im.data.count(a)) {
        end = a;
        break;
      }
    f.end = end;
    if (f.end > f.entry) prog.functions.push_back(f);
  }

  // 4. Reachable instructions and block starts; groups copy the containing
  // function's code from their first member to its end.
  for (Function& f : prog.functions) {
    trace(im, f);
    const uint32_t flow_end = im.whole_image ? f.end : flow_extent(im, f);
    if (flow_end < f.end) {
      // Reachable discovery: the function's code ends with the last word its
      // flow reaches, so that data after it is no part of its code range.
      f.end = flow_end;
      f.labels.clear();
      f.reachable.clear();
      f.block_len.clear();
      f.force_blocks.clear();
      trace(im, f);
    }
    auto m = members_of.find(f.entry);
    if (m == members_of.end()) continue;
    Function g;
    for (uint32_t e : m->second) {
      if (e < f.end) {
        g.members.push_back(e);
      } else {
        // Past the code the function's flow reaches: nothing compiled serves
        // it, and the dispatcher interprets calls to it.
        prog.warnings.push_back(fmt::format("member 0x{:08X} lies past the code of 0x{:08X}; left uncompiled", e, f.entry));
      }
    }
    if (g.members.empty()) continue;
    g.entry = g.members.front();
    g.end = f.end;
    g.region = f.region;
    g.unit_entry = f.entry;
    g.unit_end = f.end;
    trace(im, g);
    prog.groups.push_back(g);
  }

  // 5. Checks: words the runtime does not execute, transfers in delay slots.
  std::set<uint32_t> checked;
  for (const std::vector<Function>* list : {&prog.functions, &prog.groups}) {
   for (const Function& f : *list) {
    for (uint32_t a : f.reachable) {
      if (!checked.insert(a).second) continue;
      const uint32_t w = im.word(a);
      const MipsOp op = mips_decode(w);
      if (mips_op(w) == 0x2F)
        prog.warnings.push_back(fmt::format("word 0x{:08X} at 0x{:08X}: opcode 0x2F", w, a));
      if (mips_op_info(op).flags & MIPS_F_REFUSED || op == MipsOp::CFC0 || op == MipsOp::CTC0) {
        std::string msg = fmt::format("unknown instruction 0x{:08X} at 0x{:08X} ({})", w, a, mips_op_info(op).name);
        (im.strict ? prog.errors : prog.warnings).push_back(msg);
      }
      if (mips_op_info(op).flags & (MIPS_F_BRANCH | MIPS_F_JUMP)) {
        if (!im.contains(a + 4)) {
          prog.errors.push_back(fmt::format("transfer at 0x{:08X} has its delay slot outside the image", a));
        } else if (mips_is_control_transfer(im.word(a + 4))) {
          std::string msg = fmt::format("control transfer in the delay slot of 0x{:08X}", a);
          (im.strict ? prog.errors : prog.warnings).push_back(msg);
        }
      }
    }
   }
  }
  return prog;
}

}  // namespace recomp
