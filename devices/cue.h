#pragma once
// Cue sheet parser: FILE entries resolved next to the sheet, and the tracks with
// their sector sizes, index points and gaps.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct CueFile {
  std::string name;            // as the sheet writes it, without quotes
  std::filesystem::path path;  // resolved next to the sheet
  bool binary = false;         // type word is BINARY
  bool usable = false;         // path is an existing regular file
};

struct CueTrack {
  int32_t number = 0;
  bool audio = false;
  int64_t file = 0;  // FILE entry in effect at the track's INDEX 01
  int32_t index01 = 0;
  int32_t index00 = 0;
  bool has_index00 = false;
  int32_t pregap = 0;
  int32_t postgap = 0;
  int32_t sector_size = 0;  // 2048, 2336, 2352 or 0 (not given)
  bool mode1 = false;       // a MODE1 track: user data at byte 16 of a raw sector
};

struct CueSheet {
  bool ok = false;
  std::vector<CueFile> files;
  std::vector<CueTrack> tracks;
};

CueSheet cue_parse(const std::filesystem::path& path);
std::filesystem::path cue_resolve_path(const std::filesystem::path& sheet_dir, const std::string& name);
void cue_sheet_free(CueSheet* sheet);
bool cue_all_files_usable(const CueSheet& sheet);
bool cue_has_non_binary_file(const CueSheet& sheet);
uint64_t cue_first_data_file(const CueSheet& sheet);

// Parses sheet text already in memory (the fuzz entry point uses it); FILE
// names resolve against sheet_dir.
CueSheet cue_parse_text(const std::string& text, const std::filesystem::path& sheet_dir);
