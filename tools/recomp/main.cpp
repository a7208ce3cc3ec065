// recomp: translates MIPS R3000 code of a PS-X EXE, a BIOS image or a raw
// binary into C that follows the generated-code contract of the runtime.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <toml.hpp>
#include <utility>

#include "core/checksum.h"
#include "core/psxexe.h"
#include "config/cfg_readers.h"
#include "config/game_config.h"
#include "core/mips_decode.h"
#include "platform/user_file.h"
#include "tools/recomp/randprog.h"
#include "tools/recomp/recomp.h"
#include "tools/recomp/seeds.h"

using namespace recomp;

namespace {

const char kUsage[] =
    "usage: recomp (--game-toml FILE | --exe FILE | --bios FILE | --raw FILE --base ADDR) [options]\n"
    "       recomp --random-programs N --seed S --out-exe FILE [--out-seeds FILE]\n"
    "options:\n"
    "  --game-toml FILE     read the EXE and the [recompiler] settings from a game.toml\n"
    "  --seeds FILE         per-image seeds file (TOML, see tools/recomp/README.md)\n"
    "  --flavour bios|game  semantic flavour (default: game for EXE and raw, bios for BIOS)\n"
    "  --copy NAME,ROM_LO,ROM_HI,RAM_LO   BIOS code copied to RAM (ROM offsets, RAM run address)\n"
    "  --out-dir DIR        where the generated files go (required unless --list)\n"
    "  --stem NAME          file and guard name stem (default: game or bios)\n"
    "  --prefix NAME        prefix of every global name (for several units in one program)\n"
    "  --split N            write exactly N code files\n"
    "  --max-file-insns N   at most N guest instructions per code file (default 1000)\n"
    "  --range-window LO,SPAN   game_code_range_test window (default 0x10000,0x87000)\n"
    "  --non-strict         report unknown instructions as warnings\n"
    "  --no-lanes           game code without fast lanes (every row runs the whole function)\n"
    "  --list               print functions and labels instead of writing files\n"
    "  --summary FILE       also write the translation's summary to FILE\n"
    "  --report FILE        the interpreted entries of a run report (psx_last_run_report.json) are entries\n"
    "  --write-seeds FILE   write the seeds file with the --report entries added, and translate nothing\n"
    "  --shard              a native overlay shard: exports, .ranges manifest, no dispatch unit\n";

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "recomp: %s\n", msg.c_str());
  std::exit(1);
}

uint32_t parse_u32(const std::string& s, const char* what) {
  size_t used = 0;
  unsigned long long v = 0;
  try {
    v = std::stoull(s, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != s.size() || v > 0xFFFFFFFFull) die(fmt::format("{}: '{}' is not a number", what, s));
  return static_cast<uint32_t>(v);
}

std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return data;
}

std::vector<uint32_t> to_words(const std::vector<uint8_t>& b) {
  std::vector<uint32_t> w((b.size() + 3) / 4, 0);
  for (size_t i = 0; i < b.size(); ++i) w[i / 4] |= static_cast<uint32_t>(b[i]) << (8 * (i % 4));
  return w;
}

// Writes a file through a temporary name; leaves an identical file untouched
// so that the build does not recompile it.
void publish(const std::string& path, const std::string& text) {
  {
    std::ifstream old(path, std::ios::binary);
    if (old) {
      std::stringstream ss;
      ss << old.rdbuf();
      if (ss.str() == text) return;
    }
  }
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) die(fmt::format("cannot write {}: {}", tmp, std::strerror(errno)));
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0 && fsync(fileno(f)) == 0;
  if (std::fclose(f) != 0 || !ok) {
    std::remove(tmp.c_str());
    die(fmt::format("cannot write {}", tmp));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    die(fmt::format("cannot rename {} to {}: {}", tmp, path, std::strerror(errno)));
  }
}

// The image address of a guest address in any segment (game images compare
// physical addresses).
bool image_address(const recomp::Image& im, uint32_t addr, uint32_t* img) {
  const uint32_t off = (addr & 0x1FFFFFFFu) - (im.base & 0x1FFFFFFFu);
  if ((addr & 3u) || off >= im.words.size() * 4) return false;
  *img = im.base + off;
  return true;
}

// The entry PCs of interpreted runs a run report lists ("execution",
// "interpreted_entries").
std::vector<uint32_t> report_entries(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object()) die(fmt::format("{}: not a run report (no JSON object)", path));
  const auto ex = j.find("execution");
  if (ex == j.end() || !ex->is_object() || !ex->contains("interpreted_entries") ||
      !(*ex)["interpreted_entries"].is_array())
    die(fmt::format("{}: the run report lists no interpreted entries (\"execution\": \"interpreted_entries\")", path));
  std::vector<uint32_t> out;
  for (const nlohmann::json& e : (*ex)["interpreted_entries"]) {
    if (!e.is_object() || !e.contains("pc") || !e["pc"].is_string())
      die(fmt::format("{}: an interpreted entry without a \"pc\" text", path));
    out.push_back(parse_u32(e["pc"].get<std::string>(), "interpreted entry pc"));
  }
  return out;
}

// The seeds file at `out`: `text` (the file at `in`, empty when there was
// none) with `added` appended to its functions (those it does not list yet)
// and, when `keep_seedless`, the discovery and strictness of a seedless
// translation written out, as the file then sets something. Every byte the
// porter wrote stays; the file is replaced whole through a temporary name.
void write_seeds(const std::string& in, const std::string& text, const std::string& out,
                 const std::vector<uint32_t>& added, bool keep_seedless) {
  std::string written;
  try {
    written = seeds_text_with_functions(text, in.empty() ? out : in, added, keep_seedless);
  } catch (const std::exception& e) {
    die(e.what());
  }
  if (in == out && written == text) return;
  const std::filesystem::path path(out);
  user_file_remove_stale_pid_temps(path);
  const std::filesystem::path temp = path.parent_path() / fmt::format("{}.tmp{}", path.filename().string(), getpid());
  if (const std::error_code err = user_file_publish(path, temp, written.data(), written.size()))
    die(fmt::format("cannot write {}: {}", out, err.message()));
}

}  // namespace

int main(int argc, char** argv) {
  std::string exe, bios, raw, seeds_path, out_dir, stem, prefix, flavour, out_exe, out_seeds, game_toml;
  uint32_t base = 0, split = 0, random_n = 0, random_seed = 1, max_file_insns = 0;
  bool has_base = false, list = false, non_strict = false, has_window = false, no_lanes = false, shard = false;
  uint32_t page_lo = 0x10000, page_span = 0x87000;
  std::vector<Region> copies;
  std::string summary_path, write_seeds_path;
  std::vector<std::string> reports;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die(fmt::format("{} needs a value\n{}", a, kUsage));
      return argv[++i];
    };
    if (a == "--exe") exe = next();
    else if (a == "--game-toml") game_toml = next();
    else if (a == "--bios") bios = next();
    else if (a == "--raw") raw = next();
    else if (a == "--base") { base = parse_u32(next(), "--base"); has_base = true; }
    else if (a == "--seeds") seeds_path = next();
    else if (a == "--flavour") flavour = next();
    else if (a == "--out-dir") out_dir = next();
    else if (a == "--stem") stem = next();
    else if (a == "--prefix") prefix = next();
    else if (a == "--split") split = parse_u32(next(), "--split");
    else if (a == "--max-file-insns") max_file_insns = parse_u32(next(), "--max-file-insns");
    else if (a == "--list") list = true;
    else if (a == "--summary") summary_path = next();
    else if (a == "--report") reports.push_back(next());
    else if (a == "--write-seeds") write_seeds_path = next();
    else if (a == "--non-strict") non_strict = true;
    else if (a == "--no-lanes") no_lanes = true;
    else if (a == "--shard") shard = true;
    else if (a == "--random-programs") random_n = parse_u32(next(), "--random-programs");
    else if (a == "--seed") random_seed = parse_u32(next(), "--seed");
    else if (a == "--out-exe") out_exe = next();
    else if (a == "--out-seeds") out_seeds = next();
    else if (a == "--range-window") {
      std::string v = next();
      size_t c = v.find(',');
      if (c == std::string::npos) die("--range-window needs LO,SPAN");
      page_lo = parse_u32(v.substr(0, c), "--range-window");
      page_span = parse_u32(v.substr(c + 1), "--range-window");
      has_window = true;
    } else if (a == "--copy") {
      std::string v = next();
      std::vector<std::string> parts;
      std::stringstream ss(v);
      for (std::string p; std::getline(ss, p, ',');) parts.push_back(p);
      if (parts.size() != 4) die("--copy needs NAME,ROM_LO,ROM_HI,RAM_LO");
      Region r;
      r.name = parts[0];
      r.img_lo = 0xBFC00000u + parse_u32(parts[1], "--copy");
      r.img_hi = 0xBFC00000u + parse_u32(parts[2], "--copy");
      r.run_lo = parse_u32(parts[3], "--copy");
      r.key_lo = (r.run_lo & 0x1FFFFFFFu) < 0x800000u && r.name == "kernel" ? (r.run_lo & 0x1FFFFFFFu) : (r.img_lo & 0x1FFFFFFFu);
      if (r.img_hi <= r.img_lo || r.img_hi > 0xBFC80000u) die("--copy: bad ROM range");
      copies.push_back(r);
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      die(fmt::format("unknown argument '{}'\n{}", a, kUsage));
    }
  }

  if (random_n > 0) {
    if (out_exe.empty()) die("--random-programs needs --out-exe");
    RandomImage ri = random_programs(random_n, random_seed);
    publish(out_exe, std::string(ri.exe.begin(), ri.exe.end()));
    if (!out_seeds.empty()) publish(out_seeds, ri.seeds_toml);
    return 0;
  }

  if ((!exe.empty()) + (!bios.empty()) + (!raw.empty()) + (!game_toml.empty()) != 1)
    die(fmt::format("give exactly one input\n{}", kUsage));
  // A game.toml names the EXE and the translation settings; options given on
  // the command line win over its out_dir and out_stem.
  GameConfig game;
  const bool from_toml = !game_toml.empty();
  if (from_toml) {
    try {
      game = cfg_load_game_toml(game_toml);
    } catch (const std::exception& e) {
      die(e.what());
    }
    exe = game.exe_path.string();
    seeds_path = game.seeds.string();
    if (out_dir.empty()) out_dir = game.out_dir.string();
    if (stem.empty()) stem = game.out_stem;
    if (stem.empty()) die(fmt::format("{}: no file stem (set [recompiler] out_stem)", game_toml));
  }
  Image im;
  Seeds seeds;
  bool has_identity = false;
  uint32_t identity[3] = {0, 0, 0};
  std::string seeds_text;
  if (!seeds_path.empty()) {
    try {
      // --write-seeds may start the file.
      seeds_text = read_seeds_text(seeds_path, !write_seeds_path.empty());
      seeds = parse_seeds(seeds_text, seeds_path);
    } catch (const std::exception& e) {
      die(e.what());
    }
  }
  if (!exe.empty()) {
    std::string msg;
    PsxExeImage img = psxexe_load_file(exe, msg);
    if (!img.valid) die(psxexe_file_fault(exe, msg));
    im.flavour = Flavour::Game;
    im.base = psxexe_header_word(img.header, kPsxExeLoadAddressOffset);
    im.words = to_words(img.payload);
    im.seeds.insert(psxexe_header_word(img.header, kPsxExeEntryOffset));
    // Before any patch: the runtime registers the EXE's bytes as they are.
    has_identity = true;
    identity[0] = im.base & 0x1FFFFFFFu;
    identity[1] = static_cast<uint32_t>(img.payload.size());
    identity[2] = crc32(img.payload.data(), img.payload.size());
  } else if (!bios.empty()) {
    std::vector<uint8_t> b = read_all(bios);
    if (b.size() < 0x80000) die(fmt::format("{}: a BIOS image holds 524288 bytes, this one {}", bios, b.size()));
    b.resize(0x80000);
    im.flavour = Flavour::Bios;
    im.base = 0xBFC00000u;
    im.words = to_words(b);
    im.seeds.insert(0xBFC00000u);
  } else {
    if (!has_base) die("--raw needs --base");
    im.base = base;
    im.words = to_words(read_all(raw));
    im.flavour = Flavour::Game;
  }
  if (seeds.has_flavour) im.flavour = seeds.flavour;
  if (!flavour.empty()) {
    if (flavour != "bios" && flavour != "game") die("--flavour must be bios or game");
    im.flavour = flavour == "bios" ? Flavour::Bios : Flavour::Game;
  }
  // What [recompiler] of the game.toml sets itself wins over the seeds file;
  // what it leaves out the seeds file may set.
  bool toml_sets_strict = false, toml_sets_discovery = false;
  if (from_toml) {
    try {
      // The file passed the checked loader above; read it again the same way.
      const toml::value root = cfg_parse_toml_text(read_seeds_text(game_toml), game_toml);
      const toml::value& rc = toml::find(root, "recompiler");
      toml_sets_strict = rc.contains("strict");
      toml_sets_discovery = rc.contains("discovery");
    } catch (const std::exception& e) {
      die(e.what());
    }
  }
  im.strict = seeds.strict && !non_strict && (!from_toml || game.strict);
  im.whole_image = toml_sets_discovery ? game.discovery == "whole-image" : seeds.whole_image;
  // An EXE that comes without seeds: a game.toml that leaves strict and
  // discovery to their defaults, with a seeds file that sets nothing. Whole-
  // image discovery would decode the data and text after the code as
  // instructions and stop there, so only the code reached from the entries is
  // compiled, and words that do not decode leave to the dispatcher.
  // A patch of the game.toml that does not match the EXE is the porter's own
  // mistake: it stays an error unless the configuration itself is not strict.
  const bool patches_strict = im.strict;
  bool seedless = false;
  if (from_toml && seeds.sets_nothing && !toml_sets_strict && !toml_sets_discovery) {
    seedless = true;
    im.strict = false;
    im.whole_image = false;
  }
  im.text_lo = im.base;
  im.text_hi = im.base + static_cast<uint32_t>(im.words.size() * 4);

  // Regions: copies first (they take precedence), then the image in place.
  for (const Region& r : copies) im.regions.push_back(r);
  {
    Region whole;
    whole.name = "image";
    whole.img_lo = im.base;
    whole.img_hi = im.text_hi;
    whole.run_lo = im.base;
    whole.key_lo = im.base & 0x1FFFFFFFu;
    whole.fetch_every = (im.base & 0x1FFFFFFFu) >= 0x1FC00000u && (im.base & 0x1FFFFFFFu) < 0x1FC80000u;
    if (!copies.empty()) {
      // The ROM part ends where the first copy begins.
      uint32_t lo_copy = im.text_hi;
      for (const Region& r : copies) lo_copy = std::min(lo_copy, r.img_lo);
      whole.img_hi = lo_copy;
    }
    im.regions.push_back(whole);
  }

  for (uint32_t f : seeds.functions) im.seeds.insert(f);
  // Entries that ran interpreted inside the EXE's text in an earlier run
  // (their image address and the PC as the report gives it). One outside it
  // is code the program made at run time, which no seed compiles in.
  std::vector<std::pair<uint32_t, uint32_t>> reported;
  std::vector<uint32_t> made_at_run_time;
  const bool writing_seeds = !write_seeds_path.empty();
  if (writing_seeds && reports.empty()) die("--write-seeds needs --report");
  for (const std::string& path : reports) {
    for (uint32_t pc : report_entries(path)) {
      uint32_t img;
      if (!image_address(im, pc, &img)) {
        made_at_run_time.push_back(pc);
        continue;
      }
      reported.emplace_back(img, pc);
      // Seeds to write are checked against the translation without them.
      if (!writing_seeds) im.seeds.insert(img);
    }
  }
  for (uint32_t l : seeds.labels) im.extra_labels.insert(l);
  for (uint32_t e : seeds.exception_exits) im.exception_exits.insert(e);
  // A miss thunk stands where code would be: the word is never decoded and
  // a function ends before it.
  for (uint32_t m : seeds.miss_thunks) {
    im.miss_thunks.insert(m);
    im.data.insert(m);
  }
  for (uint32_t m : seeds.members) im.forced_members.insert(m);
  for (auto [lo, hi] : seeds.data)
    for (uint32_t a = lo; a < hi; a += 4) im.data.insert(a);
  // The interpreter hands a patched range back to compiled code at its end,
  // so every range end is a resume point of the code that holds it.
  for (auto [lo, hi] : seeds.kernel_patch_ranges) {
    im.patch_ranges.push_back({lo, hi});
    for (const Region& r : im.regions) {
      uint32_t img;
      if (im.image_of(r, hi, &img)) im.extra_labels.insert(img);
    }
  }
  if (from_toml) {
    // Function entries the configuration names for the runtime: the entry PC,
    // mod entry hooks, data-shard and hot functions, and the vsync routine,
    // which the dispatcher must find as compiled entries.
    std::vector<uint32_t> entries{game.entry_pc};
    for (const std::vector<uint32_t>* list : {&game.mod_function_entry_funcs, &game.data_shards_funcs, &game.hot_funcs})
      entries.insert(entries.end(), list->begin(), list->end());
    if (game.vsync_query_func != 0) entries.push_back(game.vsync_query_func);
    for (uint32_t e : entries) {
      uint32_t img;
      if (!image_address(im, e, &img)) {
        std::fprintf(stderr, "recomp: warning: function 0x%08X named by %s lies outside the EXE\n", e, game_toml.c_str());
        continue;
      }
      im.seeds.insert(img);
    }
    // Instruction patches: the compiled code sees the replacement, guest RAM
    // keeps the original word (so the code-unchanged test still compares
    // against the EXE as loaded).
    for (const RecompilerPatch& pt : game.patches) {
      uint32_t img = 0;
      std::string problem;
      if (!image_address(im, pt.address, &img))
        problem = fmt::format("patch '{}' at 0x{:08X} lies outside the EXE", pt.id, pt.address);
      else if (im.word(img) != pt.expected)
        problem = fmt::format("patch '{}' at 0x{:08X} expects 0x{:08X} but the EXE holds 0x{:08X}", pt.id, pt.address,
                              pt.expected, im.word(img));
      if (!problem.empty()) {
        if (patches_strict) die(fmt::format("error: {}", problem));
        std::fprintf(stderr, "recomp: warning: %s; patch skipped\n", problem.c_str());
        continue;
      }
      im.words[(img - im.base) / 4] = pt.replacement;
    }
    // The pages of the image as the configuration gives them.
    if (!has_window) {
      page_lo = game.load_address & 0x1FFFF000u;
      page_span = ((game.load_address & 0xFFFu) + game.text_size + 0xFFFu) & ~0xFFFu;
    }
  }
  for (const SeedJumpTable& t : seeds.jump_tables) {
    JumpTable jt;
    jt.jr = t.jr;
    jt.targets = t.targets;
    for (uint32_t i = 0; i < t.count; ++i) {
      const uint32_t a = t.table + 4 * i;
      if (!im.contains(a)) die(fmt::format("jump table at 0x{:08X}: entry 0x{:08X} lies outside the image", t.jr, a));
      jt.targets.push_back(im.word(a));
    }
    im.jump_tables[t.jr] = jt;
  }

  if (shard) im.keep_segment = true;
  std::set<uint32_t> seeded_tables;
  for (const auto& [jr, t] : im.jump_tables) seeded_tables.insert(jr);
  find_jump_tables(im);
  Program prog = analyse(im);
  if (writing_seeds) {
    // An entry the translation compiles already (a function, a group member
    // or a block of one) ran interpreted because its code in RAM was no
    // longer the EXE's: the program changed it at run time.
    std::set<uint32_t> compiled;
    for (const std::vector<Function>* list : {&prog.functions, &prog.groups})
      for (const Function& f : *list) {
        compiled.insert(f.entry);
        compiled.insert(f.labels.begin(), f.labels.end());
        compiled.insert(f.members.begin(), f.members.end());
      }
    for (uint32_t pc : made_at_run_time)
      std::printf("recomp: 0x%08X: outside the EXE's text: code made at run time\n", pc);
    const std::set<uint32_t> listed(seeds.functions.begin(), seeds.functions.end());
    std::vector<uint32_t> added;
    size_t changed = 0;
    for (auto [img, pc] : reported) {
      if (listed.count(img) || std::find(added.begin(), added.end(), img) != added.end()) continue;
      if (compiled.count(img)) {
        std::printf("recomp: 0x%08X: compiled already, yet it ran interpreted: code the program changed at run time\n",
                    pc);
        ++changed;
        continue;
      }
      added.push_back(img);
    }
    if (changed + made_at_run_time.size() > 0)
      std::printf("recomp: no seed compiles in code made at run time; native overlays run it as native code (README "
                  "\"Native overlays\")\n");
    write_seeds(seeds_path, seeds_text, write_seeds_path, added, seedless);
    std::printf("recomp: %s: %zu function entries from %zu run report(s)\n", write_seeds_path.c_str(), added.size(),
                reports.size());
    return 0;
  }
  // Unknown words of a seedless translation are the expected case, listed in
  // the summary; anything else still warns.
  for (const std::string& w : prog.warnings)
    if (!seedless || w.rfind("unknown instruction", 0) != 0) std::fprintf(stderr, "recomp: warning: %s\n", w.c_str());
  if ((from_toml || !summary_path.empty()) && !list && !shard) {
    std::string mode;
    if (seedless)
      mode = fmt::format(
          "no seeds ({} sets nothing and the game.toml sets neither strict nor discovery): reachable discovery, "
          "words that do not decode leave to the dispatcher",
          seeds_path);
    else
      mode = fmt::format("{} discovery, {}", im.whole_image ? "whole-image" : "reachable",
                         im.strict ? "strict" : "non-strict (words that do not decode leave to the dispatcher)");
    if (!reported.empty()) mode += fmt::format("; {} entries from run reports", reported.size());
    const Summary sum = summarise(prog, seeded_tables);
    const std::string full = summary_text(sum, mode, SIZE_MAX);
    if (!summary_path.empty()) {
      std::error_code ec;
      const std::filesystem::path parent = std::filesystem::path(summary_path).parent_path();
      if (!parent.empty()) std::filesystem::create_directories(parent, ec);
      publish(summary_path, full);
    }
    std::fputs(summary_text(sum, mode, 20).c_str(), stdout);
    if (!summary_path.empty()) std::printf("  (all addresses: %s)\n", summary_path.c_str());
  }
  if (!prog.errors.empty()) {
    for (const std::string& e : prog.errors) std::fprintf(stderr, "recomp: error: %s\n", e.c_str());
    return 1;
  }
  if (list) {
    for (const Function& f : prog.functions) {
      std::printf("function 0x%08X-0x%08X key 0x%08X insns %zu\n", f.entry, f.end, dispatch_key(*f.region, f.entry),
                  f.reachable.size());
      for (uint32_t l : f.labels) std::printf("  label 0x%08X\n", l);
    }
    for (const Function& g : prog.groups) {
      std::printf("group 0x%08X-0x%08X of 0x%08X insns %zu\n", g.entry, g.end, g.unit_entry, g.reachable.size());
      for (uint32_t m : g.members) std::printf("  member 0x%08X\n", m);
      for (uint32_t l : g.labels) std::printf("  label 0x%08X\n", l);
    }
    return 0;
  }
  if (out_dir.empty()) die("--out-dir is required");
  EmitOptions opt;
  opt.prefix = prefix;
  opt.stem = stem.empty() ? (im.flavour == Flavour::Bios ? "bios" : "game") : stem;
  opt.split_files = split;
  opt.lanes = !no_lanes;
  if (max_file_insns > 0) opt.max_insns_per_file = max_file_insns;
  opt.page_lo = page_lo;
  opt.page_span = page_span;
  opt.image_id = seeds.image_id.empty() ? opt.stem : seeds.image_id;
  opt.bundled = seeds.bundled;
  opt.has_identity = has_identity;
  std::copy(identity, identity + 3, opt.identity);
  if (shard) {
    if (im.flavour != Flavour::Game) die("--shard needs game-flavour code");
    opt.shard = true;
    opt.tables = false;
  }
  std::map<std::string, std::string> files;
  try {
    files = emit_program(prog, opt);
  } catch (const std::exception& e) {
    die(e.what());
  }
  {
    // The folder (the configured one, by default "generated" under the
    // project root, or --out-dir) may not exist yet: a build tool need not
    // make the folders of a rule's outputs before it runs the rule.
    std::error_code ec;
    std::filesystem::create_directories(out_dir, ec);
    if (ec) die(fmt::format("cannot create {}: {}", out_dir, ec.message()));
  }
  for (const auto& [name, text] : files) publish(out_dir + "/" + name, text);
  return 0;
}
