#pragma once
// The per-image seeds file: what the generator cannot find on its own.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/recomp/recomp.h"

namespace recomp {

struct SeedJumpTable {
  uint32_t jr = 0;
  std::vector<uint32_t> targets;
  uint32_t table = 0, count = 0;  // targets read from the image
};

struct Seeds {
  bool has_flavour = false;
  Flavour flavour = Flavour::Game;
  bool strict = true;
  bool whole_image = true;
  std::vector<uint32_t> functions, labels, exception_exits, miss_thunks, members;
  std::vector<std::pair<uint32_t, uint32_t>> data, kernel_patch_ranges;
  std::vector<SeedJumpTable> jump_tables;
  std::string image_id;  // BIOS module descriptor
  bool bundled = false;
  // The file names nothing the analysis uses: no key but flavour "game" and
  // empty lists (an EXE's first seeds file).
  bool sets_nothing = true;
};

// The seeds file's text, read as the configuration files are: a regular file
// of at most the text-file bound; with missing_is_empty, nothing at the path
// reads as an empty file. Throws std::runtime_error ("cannot read <path>:
// <reason>") otherwise.
std::string read_seeds_text(const std::string& path, bool missing_is_empty = false);

// The seeds named by text (the file at path, named in messages). The text is
// checked as configuration text is (UTF-8, nesting depth) before the TOML
// library sees it, and long one-line lists are parsed in linear time. Throws
// std::runtime_error with "<path>: <what>" on any error.
Seeds parse_seeds(const std::string& text, const std::string& path);

// read_seeds_text, then parse_seeds.
Seeds load_seeds(const std::string& path);

// The seeds file text with `added` appended to its `functions` (those it does
// not list yet, once each) and, when `seedless`, `discovery = "reachable"` and
// `strict = false` for the keys it leaves out. Every byte of text stays as the
// porter wrote it: the new entries are written in the list's own form (the
// number or string form and base of its last entry, its separator, one entry
// a line when it has one entry a line) and new keys go after the last key of
// the top-level table. Throws std::runtime_error when text is no seeds file,
// or when the entries cannot be placed so that the result reads back as text
// plus them (nothing is then to be written).
std::string seeds_text_with_functions(const std::string& text, const std::string& path,
                                      const std::vector<uint32_t>& added, bool seedless);

}  // namespace recomp
