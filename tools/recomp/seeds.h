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

}  // namespace recomp
