#pragma once
// Model shared by the three layers of the recompiler: the image and its
// settings (inputs), the analysis (functions, blocks, labels, jump tables) and
// the emitter that writes C from the instruction table.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace recomp {

enum class Flavour { Bios, Game };

// A stretch of the image whose code runs at another address (the BIOS shell
// and kernel copies) or in place. Addresses in the image are "image
// addresses"; the code computes with "run addresses".
struct Region {
  std::string name;
  uint32_t img_lo = 0, img_hi = 0;  // [lo, hi) image addresses
  uint32_t run_lo = 0;              // run address of img_lo
  uint32_t key_lo = 0;              // dispatch key of img_lo
  bool fetch_every = false;         // uncached ROM: fetch hook before every instruction
};

struct JumpTable {
  uint32_t jr = 0;               // image address of the jr
  std::vector<uint32_t> targets;  // run addresses
};

struct PatchRange {
  uint32_t lo = 0, hi = 0;  // run addresses, [lo, hi)
};

// Everything the generator reads about one image.
struct Image {
  Flavour flavour = Flavour::Game;
  uint32_t base = 0;             // image address of words[0]
  std::vector<uint32_t> words;   // little-endian words of the image
  uint32_t text_lo = 0, text_hi = 0;  // image addresses of the code to translate
  std::vector<Region> regions;   // BIOS: ROM, shell, kernel; game: one
  std::set<uint32_t> seeds;      // function entries (image addresses)
  std::set<uint32_t> extra_labels;
  std::set<uint32_t> data;       // image addresses never decoded
  std::set<uint32_t> exception_exits;  // image addresses of jr that leave a handler
  std::map<uint32_t, JumpTable> jump_tables;
  std::vector<PatchRange> patch_ranges;
  std::set<uint32_t> miss_thunks;  // image addresses with a thunk and no code
  std::set<uint32_t> forced_members;  // call targets served by a group function (image addresses)
  bool strict = true;
  bool whole_image = true;  // tile the text into functions without gaps
  // Game code's PCs keep their segment (a native overlay shard): the shard runs
  // at its load address, the guest's link registers and the PCs it hands on
  // are those an interpreter of the same code makes, and so are the lines of
  // the instruction cache it tests.
  bool keep_segment = false;

  bool contains(uint32_t a) const { return a >= base && a - base < words.size() * 4; }
  uint32_t word(uint32_t a) const { return words[(a - base) / 4]; }
  const Region* region_of(uint32_t img) const;
  // The image address that runs at `run` inside `r`, when there is one.
  bool image_of(const Region& r, uint32_t run, uint32_t* img) const;
};

struct Function {
  uint32_t entry = 0;  // image address
  uint32_t end = 0;    // image address past the last word of the function
  const Region* region = nullptr;
  std::set<uint32_t> labels;     // block starts other than the entry (image addresses)
  std::set<uint32_t> reachable;  // instructions emitted (image addresses)
  std::map<uint32_t, uint32_t> block_len;  // game: block start -> instructions in the block
  std::set<uint32_t> force_blocks;         // game: blocks holding an mtc0
  // Group function (game): the member entries it serves, ascending; the first
  // is `entry`. Its code is a second copy of [entry, end) of the containing
  // function, whose code unit is [unit_entry, unit_end).
  std::vector<uint32_t> members;
  uint32_t unit_entry = 0, unit_end = 0;
  bool is_group() const { return !members.empty(); }
};

struct Program {
  const Image* image = nullptr;
  std::vector<Function> functions;  // regular functions, ascending by entry
  std::vector<Function> groups;     // group functions, ascending by first member
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
};

// Analysis layer.
Program analyse(const Image& image);
// Game code: adds the jump tables that a bounds-checked word lookup feeding a
// jr shows (sltiu, sll by 2, addu with a lui/addiu base, lw, jr), beside those
// the seeds file names.
void find_jump_tables(Image& image);

// Bytes of guest code a function's host code was compiled from: its extent,
// and a final delay slot that lies past it.
uint32_t code_length(const Image& im, const Function& f);

// Address conventions of generated code.
uint32_t run_addr(const Region& r, uint32_t img);
uint32_t code_pc(const Image& im, const Region& r, uint32_t img);  // PCs written into code
uint32_t label_value(const Image& im, const Region& r, uint32_t img);
uint32_t dispatch_key(const Region& r, uint32_t img);
// A run-address constant as the code stores it (game code: physical).
uint32_t pc_form(const Image& im, uint32_t run);

struct EmitOptions {
  std::string prefix;    // prepended to every global name of the unit
  std::string stem = "game";
  // gcc -O2 spends about 45 ms of CPU and a few hundred KB of memory per guest
  // instruction of generated code (the inline helpers expand it several
  // fold), growing faster than linearly with the file; a thousand keeps one
  // file under a minute and parallel builds within memory.
  uint32_t max_insns_per_file = 1000;
  bool tables = true;    // emit the dispatch unit (rows, ranges, lookups)
  // Game code: entries and return points whose blocks have fast copies also
  // get a fast lane (a small function that runs them without the frame of
  // the whole function and hands every other case to it).
  bool lanes = true;
  uint32_t split_files = 0;  // nonzero: exactly this many code files
  uint32_t page_lo = 0x10000, page_span = 0x87000;  // game_code_range_test window
  std::string image_id;  // BIOS module: the descriptor's image identifier
  bool bundled = false;  // BIOS module: the image ships with the program
  // Native overlay shard: no dispatch unit; a shard unit with the exports and
  // a ".ranges" manifest instead, and a resume PC the function does not know
  // gives the call back to the interpreter instead of running from the start.
  bool shard = false;
  // Game unit: the image it is compiled from, as the EXE holds it (physical
  // start, length, CRC-32), written out for the runtime to compare with the
  // image it registers; none without `has_identity`.
  bool has_identity = false;
  uint32_t identity[3] = {0, 0, 0};
};

// One row of a BIOS module's dispatch table.
struct BiosRow {
  enum Kind { Function, Stub, MissThunk };
  uint32_t key = 0;
  Kind kind = Function;
  std::string fn;               // the generated function (functions and stubs)
  uint32_t value = 0;           // stub: the label value it stores; thunk: the image address
  uint32_t start = 0, end = 0;  // keys bounding the function (or thunk) holding the row
  const Region* region = nullptr;
};

struct BiosRows {
  std::vector<BiosRow> rows;  // ascending by key, keys distinct
};

// The rows of a BIOS program; throws std::runtime_error on two equal keys.
BiosRows bios_rows(const Program& p, const std::string& prefix);
// The BIOS module unit (<stem>_dispatch.c); throws std::runtime_error when the
// program cannot form a module (patch ranges outside the kernel, a range end
// without a row, duplicate keys).
std::string emit_bios_module_unit(const Program& p, const EmitOptions& opt);

// The shard unit (<stem>_shard.c: overlay_abi, overlay_init,
// overlay_flush_cycles and one func_%08X export per function) and the
// manifest (<stem>.ranges) of a shard program.
std::string emit_shard_unit(const Program& p, const EmitOptions& opt);
std::string emit_shard_manifest(const Program& p);

std::string emit_game_dispatch_unit(const Program& p, const EmitOptions& opt, uint32_t page_lo, uint32_t page_span);

// The porter's summary of a translation.
struct UndecodedWord {
  uint32_t pc = 0, word = 0;
};
struct JumpTableNote {
  uint32_t jr = 0;
  size_t targets = 0;
  bool seeded = false;  // named by the seeds file, else found in the code
};
struct Summary {
  size_t functions = 0, groups = 0, instructions = 0;
  size_t text_words = 0, reached_words = 0, data_words = 0;
  std::vector<UndecodedWord> undecoded;  // reached words the runtime does not execute
  std::vector<JumpTableNote> jump_tables;
  std::vector<uint32_t> unknown_jumps;  // jr (not through ra) without known targets
  std::vector<uint32_t> unknown_calls;  // jalr
};
// Addresses in the summary are image addresses, the form the seeds file
// takes; `seeded_tables` are the jr addresses the seeds file named.
Summary summarise(const Program& p, const std::set<uint32_t>& seeded_tables);
// The text: `mode` says how the translation ran, each list shows at most
// `cap` addresses.
std::string summary_text(const Summary& s, const std::string& mode, size_t cap);

// Emitter layer: returns file name -> contents.
std::map<std::string, std::string> emit_program(const Program& p, const EmitOptions& opt);

}  // namespace recomp
