#pragma once
// Persistent game options: chosen guest-memory fields of the game (named in
// game_options.toml) whose values are carried from one run to the next through a
// small values file in the writable-state folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct GameOptionDef {
  std::string name;
  uint32_t addr = 0;
  int32_t size = 1;  // bytes, 1 or 2
  uint32_t init_store_pc = 0;
  bool has_range = false;  // "max" was given
  int64_t min = 0;
  int64_t max = 0;
};
using GameOptionDefs = std::vector<GameOptionDef>;

// Reads the definitions; an absent file gives an empty list. A bad entry raises
// ConfigError (or the TOML library's own error) and no definition is used.
GameOptionDefs cfg_load_game_options_toml(const std::filesystem::path& path);

// Builds the process-wide option table (the first 32 definitions) and reads the
// values saved by the previous run into it. mins and maxs may be null (no range).
void game_options_load(const char* path, const uint32_t* addrs, const uint8_t* sizes, const char* const* names,
                       const int32_t* mins, const int32_t* maxs, int count);

// The loaded value of the field at this guest address (any segment), else the
// fallback. Handing a value out marks it as applied to the guest.
int32_t game_option_loaded_value(uint32_t address, int32_t fallback);

// Puts every saved value that has not reached the guest yet into its field
// (through game_option_loaded_value). Called from the frame hook once the
// game's own code runs, so the game's start-up does not overwrite the value
// with its default afterwards. Returns the number of fields written.
int game_options_apply_loaded();

// Exit handler: writes the values file from guest memory.
void game_options_save();

// The status object of the "game_options" diagnostics command; returns the
// number of characters the whole text needs.
int game_options_json(char* buffer, size_t size);

// Guest 8-bit read used for the fields; null restores the bus read. Lets tests
// stand in for guest memory.
using GameOptionsRead8 = uint8_t (*)(uint32_t address);
void game_options_set_read8(GameOptionsRead8 read8);
// Guest 8-bit write used to apply loaded values; null restores the bus write.
using GameOptionsWrite8 = void (*)(uint32_t address, uint8_t value);
void game_options_set_write8(GameOptionsWrite8 write8);
