#pragma once
// BIOS profiles: a TOML file that describes one BIOS image to the recompiler
// (which file, where it loads, the seeds and output of its translation) and the
// kernel facts the runtime needs (vector tables, aliases, ROM-to-RAM copies,
// install slots, the exports that gate boot-skip and kernel-call emulation).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct BiosVectorTable {
  uint32_t ram_addr = 0;
  int32_t index_reg = 0;
  uint32_t table_rom_addr = 0;
  int32_t table_count = 0;
  uint32_t table_ram_addr = 0;
};

struct BiosAlias {
  uint32_t ram_addr = 0;
  uint32_t target_key = 0;
};

struct BiosCopyRegion {
  std::string name;
  uint32_t rom_lo = 0;
  uint32_t rom_hi = 0;
  uint32_t ram_lo = 0;
  uint32_t runtime_base = 0;
  bool dispatch_ram = false;  // dispatch_key "ram" (else "rom")
  bool kernel_bless = false;
};

enum BiosSlotResume : int32_t { kBiosResumeJalr = 0, kBiosResumeFallthrough = 1, kBiosResumeNone = 2 };

struct BiosInstallSlot {
  uint32_t ram_addr = 0;
  uint32_t len = 16;
  int32_t resume = kBiosResumeJalr;
};

struct BiosProfile {
  std::filesystem::path config_path;
  std::filesystem::path project_root;
  std::string name;
  std::string id;
  std::filesystem::path image_path;
  uint32_t load_address = 0;
  uint32_t entry_pc = 0;
  uint32_t text_size = 0;
  std::string image_sha256;
  bool redistributable = false;
  std::filesystem::path seeds_path;
  std::filesystem::path out_dir;
  bool strict = true;
  std::string out_stem;
  std::vector<BiosVectorTable> bios_vectors;
  std::vector<BiosAlias> bios_aliases;
  std::vector<BiosCopyRegion> copies;
  std::vector<BiosInstallSlot> install_slots;
  uint32_t shell_entry_phys = 0;
  uint32_t deliver_event_ret = 0;
};

// Reads a BIOS profile. Refusals raise ConfigError (config/cfg_error.h) with the
// message; the TOML library's own type and key-not-found errors pass through.
BiosProfile cfg_load_bios_profile(const std::filesystem::path& path);

// The path itself when it names an existing non-folder entry; else a file in its
// folder, then in that folder's "bios" subfolder, whose name matches loosely
// (extension .bin or .rom in any case; stems compared upper-cased after cutting
// everything up to the last '-'); else the path unchanged.
std::filesystem::path bios_find_image(const std::filesystem::path& path);
