// The porter's summary of one translation: what was compiled, how much of the
// text it covers, and where the analysis stopped (words it did not decode,
// indirect transfers whose targets it did not know), so that the seeds file
// can name what the next run should take.
#include <fmt/format.h>

#include <set>

#include "core/mips_decode.h"
#include "tools/recomp/recomp.h"

namespace recomp {

namespace {

// At most `cap` addresses of a list, then how many more there are.
void put_list(std::string& out, const char* title, const std::vector<std::string>& items, size_t cap) {
  out += fmt::format("  {}: {}\n", title, items.size());
  // The title line gives the full count even when the list is cut. With 5 items and a cap of 2 it
  // prints 5, two entries, then "... and 3 more".
  for (size_t i = 0; i < items.size() && i < cap; ++i) out += "    " + items[i] + "\n";
  // Testing for more than cap keeps the unsigned subtraction from wrapping on short lists and
  // leaves out a "0 more" line.
  if (items.size() > cap) out += fmt::format("    ... and {} more\n", items.size() - cap);
}

}  // namespace

// Walks the finished translation in p, whose image pointer must be set. seeded_tables holds
// addresses of jr instructions and only decides how a jump table is labelled, not whether it is
// listed.
Summary summarise(const Program& p, const std::set<uint32_t>& seeded_tables) {
  const Image& im = *p.image;
  Summary s;
  s.functions = p.functions.size();
  s.groups = p.groups.size();
  std::set<uint32_t> reached;
  for (const std::vector<Function>* list : {&p.functions, &p.groups})
    for (const Function& f : *list) {
      // An address that two functions both reach adds to instructions twice but enters the set
      // once, so instructions can exceed reached_words.
      s.instructions += f.reachable.size();
      reached.insert(f.reachable.begin(), f.reachable.end());
    }
  // text_hi is exclusive: a range of 0x20 bytes is 8 words.
  s.text_words = (im.text_hi - im.text_lo) / 4;
  s.reached_words = reached.size();
  for (uint32_t a = im.text_lo; a < im.text_hi; a += 4)
    if (im.data.count(a)) ++s.data_words;
  // The set is ordered, so each list below comes out in ascending address order without
  // duplicates.
  for (uint32_t a : reached) {
    const uint32_t run = a;
    const uint32_t w = im.word(a);
    const MipsOp op = mips_decode(w);
    // These words are recorded and skipped here, so none of them is also reported as a jump or
    // call.
    if (mips_op_info(op).flags & MIPS_F_REFUSED || op == MipsOp::CFC0 || op == MipsOp::CTC0) {
      s.undecoded.push_back({run, w});
      continue;
    }
    // Every reached jalr is listed, since no table of known call targets is consulted.
    if (op == MipsOp::JALR) {
      // Register 31 is the return address, so a plain jr through it counts as a return, not an
      // unknown jump. Declared exception exits are left out too.
      s.unknown_calls.push_back(run);
    } else if (op == MipsOp::JR && mips_rs(w) != 31 && !im.jump_tables.count(a) && !im.exception_exits.count(a)) {
      s.unknown_jumps.push_back(run);
    } else if (op == MipsOp::JR && im.jump_tables.count(a)) {
      JumpTableNote jt{run, im.jump_tables.at(a).targets.size(), seeded_tables.count(a) != 0};
      s.jump_tables.push_back(jt);
    }
  }
  return s;
}

std::string summary_text(const Summary& s, const std::string& mode, size_t cap) {
  std::string out = "recomp: summary\n";
  out += fmt::format("  mode: {}\n", mode);
  // The first number already includes the group functions: 10 functions and 2 groups print as "12
  // functions (2 group functions)".
  out += fmt::format("  compiled: {} functions ({} group functions), {} instructions\n", s.functions + s.groups,
                     s.groups, s.instructions);
  // An empty text range reports 0 instead of dividing by zero.
  const double share =
      s.text_words ? 100.0 * static_cast<double>(s.reached_words) / static_cast<double>(s.text_words) : 0;
  out += fmt::format("  text reached: {} of {} words ({:.1f} %)\n", s.reached_words, s.text_words, share);
  const size_t never = s.text_words - s.reached_words - s.data_words;
  out += fmt::format(
      "  words not decoded: {} reached that the runtime does not execute (they leave to the dispatcher), "
      "{} declared data, {} never reached from an entry\n",
      s.undecoded.size(), s.data_words, never);
  std::vector<std::string> items;
  for (const UndecodedWord& u : s.undecoded) items.push_back(fmt::format("0x{:08X}: word 0x{:08X}", u.pc, u.word));
  put_list(out, "undecoded words reached", items, cap);
  // items is reused for each list, so it must be emptied or earlier entries would be printed and
  // counted again.
  items.clear();
  for (const JumpTableNote& j : s.jump_tables)
    items.push_back(fmt::format("jr at 0x{:08X}: {} targets ({})", j.jr, j.targets, j.seeded ? "seeds file" : "found"));
  put_list(out, "jump tables", items, cap);
  items.clear();
  for (uint32_t a : s.unknown_jumps) items.push_back(fmt::format("jr at 0x{:08X}", a));
  put_list(out, "jumps with unknown targets (they leave to the dispatcher; [[jump_tables]] names them)", items, cap);
  items.clear();
  for (uint32_t a : s.unknown_calls) items.push_back(fmt::format("jalr at 0x{:08X}", a));
  put_list(out, "calls through a register (their targets need to be entries: functions, or the run report)", items,
           cap);
  return out;
}

}  // namespace recomp
