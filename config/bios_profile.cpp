/*
 * Turns a TOML description of a BIOS image into one BiosProfile and finds the image on disk even
 * if its file name differs in prefix or letter case. The loader parses the file, requires the
 * program and recompiler tables, and then copies in the optional lists of vectors, aliases, copy
 * regions and install slots. Relative paths are resolved against the project root, so that root is
 * worked out before any of them is read. Required keys go through toml::find, which throws when
 * they are absent, while optional ones leave a default in place. The image bytes themselves are
 * not read here.
 */
#include "config/bios_profile.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "config/cfg_readers.h"
#include "config/game_config.h"

namespace fs = std::filesystem;

namespace {

// Reduces a file stem to what follows its last dash, in upper case, so "abc-12x" and "12X" both
// become "12X". Only ASCII letters change, whatever the locale.
std::string loose_stem(std::string stem) {
  const size_t dash = stem.rfind('-');
  if (dash != std::string::npos) stem = stem.substr(dash + 1);
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return stem;
}

// First regular file in dir whose name matches the wanted stem loosely.
bool find_loose(const fs::path& dir, const std::string& wanted, fs::path& found) {
  std::error_code ec;
  // With an error code, a folder that is absent or unreadable counts as no match instead of
  // throwing, which lets the caller go on to its next folder.
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const fs::path& p = it->path();
    const std::string ext = cfg_lower(p.extension().string());
    if (ext != ".bin" && ext != ".rom") continue;
    // A separate error code, so an entry that cannot be examined is skipped without ending the
    // walk, which ec controls.
    std::error_code ec2;
    if (!fs::is_regular_file(p, ec2)) continue;
    // The wanted stem must already have gone through loose_stem. Directory order is unspecified,
    // so among several matching files the first one met is taken.
    if (loose_stem(p.stem().string()) == wanted) {
      found = p;
      return true;
    }
  }
  return false;
}

// The file name as written, whichever separator the file uses.
std::string file_name_part(const std::string& text) {
  // Both separators are searched for because std::filesystem treats a backslash as an ordinary
  // character outside Windows. "roms\a.bin" gives "a.bin" on any host.
  const size_t slash = text.find_last_of("/\\");
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// TOML integers have 64 bits. Going through unsigned types keeps the low 32 bits: 0x100000005
// becomes 5 and 0xFFFFFFFF becomes -1.
int32_t low32(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

uint32_t hex_key(const toml::value& table, const char* key, const std::string& field) {
  return cfg_hex_value(toml::find(table, key), field);
}

// The fallback stands in only for an absent key. A value that is present is always handed to
// cfg_hex_value.
uint32_t hex_key_or(const toml::value& table, const char* key, const std::string& field, uint32_t fallback) {
  const toml::value* v = cfg_find(table, key);
  return v ? cfg_hex_value(*v, field) : fallback;
}

}  // namespace

// An existing path wins unchanged, whatever its extension. Otherwise the path's folder and then
// its "bios" subfolder are searched by loose stem. If that fails too, the path comes back as
// given, so a returned path does not prove that the file exists.
fs::path bios_find_image(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (!ec && fs::exists(st) && !fs::is_directory(st)) return path;
  const std::string wanted = loose_stem(path.stem().string());
  // A bare file name has an empty parent, which cannot be iterated, so the current folder is named
  // explicitly.
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  fs::path found;
  if (find_loose(folder, wanted, found) || find_loose(folder / "bios", wanted, found)) {
    // Takes off the "." that was put in for a bare name, so "./bios/x.bin" is returned as
    // "bios/x.bin".
    return path.parent_path().empty() ? found.lexically_relative(".") : found;
  }
  return path;
}

// The code after each cfg_fail relies on that call not returning: the pointers tested there are
// dereferenced straight afterwards.
BiosProfile cfg_load_bios_profile(const fs::path& path_in) {
  BiosProfile p;
  // Made absolute first, because the project root is derived from it and the messages quote it.
  p.config_path = fs::absolute(path_in);
  const std::string path = p.config_path.string();
  std::error_code ec;
  if (!fs::exists(p.config_path, ec)) cfg_fail("config file not found: {}", path);
  p.project_root = cfg_project_root(p.config_path);

  toml::value root;
  try {
    root = cfg_parse_toml_file(p.config_path);
  } catch (const toml::syntax_error& e) {
    cfg_fail("TOML syntax error in {}: {}", path, e.what());
  } catch (const TomlEncodingError& e) {
    cfg_fail("TOML syntax error in {}: {}", path, e.what());
  }

  // Only a table is refused; a plain key called runtime passes.
  if (const toml::value* rt = cfg_find(root, "runtime"); rt && rt->is_table()) {
    cfg_fail(
        "{}: a BIOS profile has no [runtime] block \xE2\x80\x94 it describes an image, not a preference. Runtime "
        "options belong in game.toml / settings.toml. (The BIOS-dependent HLE gating is expressed by "
        "[recompiler.runtime_exports]: shell_entry_phys enables the boot-skip, deliver_event_ret enables the "
        "kernel-call HLE tier.)",
        path);
  }

  // [program] takes precedence, and [game] is looked at only when it is absent. The keys "rom" and
  // "exe" follow the same rule below.
  const toml::value* program = cfg_find(root, "program");
  if (!program) program = cfg_find(root, "game");
  if (!program) cfg_fail("{}: missing [program] (or [game]) block", path);
  cfg_as_table(*program);

  p.name = cfg_as_string(toml::find(*program, "name"));
  if (const toml::value* v = cfg_find(*program, "id")) p.id = cfg_as_string(*v);
  const toml::value* image = cfg_find(*program, "rom");
  if (!image) image = cfg_find(*program, "exe");
  if (!image) cfg_fail("{}: [program] missing 'rom' or 'exe' field", path);
  const std::string image_text = cfg_as_string(*image);
  // The loose search changes only image_path. image_text stays as written in the file, and the
  // default output stem is later made from it, so that stem does not depend on which file was
  // found.
  p.image_path = bios_find_image(cfg_resolve_path(image_text, p.project_root));
  p.load_address = hex_key(*program, "load_address", "program.load_address");
  // load_address must be read before this, since it is the entry point when none is given.
  p.entry_pc = hex_key_or(*program, "entry_pc", "program.entry_pc", p.load_address);
  p.text_size = hex_key(*program, "text_size", "program.text_size");
  if (const toml::value* img = cfg_find(*program, "image")) {
    cfg_as_table(*img);
    // The hash is only stored here; it is not compared with the image.
    if (const toml::value* v = cfg_find(*img, "sha256")) p.image_sha256 = cfg_as_string(*v);
    if (const toml::value* v = cfg_find(*img, "redistributable")) p.redistributable = cfg_as_bool(*v);
  }

  const toml::value* rec = cfg_find(root, "recompiler");
  if (!rec) cfg_fail("{}: missing [recompiler] block", path);
  cfg_as_table(*rec);
  const toml::value* seeds = cfg_find(*rec, "seeds");
  if (!seeds) cfg_fail("{}: [recompiler] missing 'seeds' field", path);
  p.seeds_path = cfg_resolve_path(cfg_as_string(*seeds), p.project_root);
  const toml::value* out_dir = cfg_find(*rec, "out_dir");
  // Without out_dir the output goes to "generated" under the project root.
  p.out_dir = cfg_resolve_path(out_dir ? cfg_as_string(*out_dir) : std::string("generated"), p.project_root);
  if (const toml::value* v = cfg_find(*rec, "strict")) p.strict = cfg_as_bool(*v);
  if (const toml::value* v = cfg_find(*rec, "out_stem")) {
    p.out_stem = cfg_as_string(*v);
  } else {
    p.out_stem = cfg_strip_exe_suffix(file_name_part(image_text));
  }

  if (const toml::value* list = cfg_find(*rec, "bios_vectors")) {
    for (const toml::value& e : cfg_as_array(*list)) {
      BiosVectorTable t;
      t.ram_addr = hex_key(e, "ram_addr", "bios_vectors.ram_addr");
      t.index_reg = low32(cfg_as_int(toml::find(e, "index_reg")));
      t.table_rom_addr = hex_key(e, "table_rom_addr", "bios_vectors.table_rom_addr");
      t.table_count = low32(cfg_as_int(toml::find(e, "table_count")));
      // Zero stands for a table without a RAM address.
      t.table_ram_addr = hex_key_or(e, "table_ram_addr", "bios_vectors.table_ram_addr", 0);
      p.bios_vectors.push_back(t);
    }
  }
  if (const toml::value* list = cfg_find(*rec, "bios_aliases")) {
    for (const toml::value& e : cfg_as_array(*list)) {
      BiosAlias a;
      a.ram_addr = hex_key(e, "ram_addr", "bios_aliases.ram_addr");
      a.target_key = hex_key(e, "target_key", "bios_aliases.target_key");
      p.bios_aliases.push_back(a);
    }
  }
  if (const toml::value* model = cfg_find(*rec, "address_model")) {
    cfg_as_table(*model);
    // The mask may be left out, but if present it can have only this value, and it is not stored.
    // It clears the top three address bits, so 0x80010000 and 0xA0010000 both become 0x00010000.
    if (const toml::value* v = cfg_find(*model, "normalize_mask")) {
      if (cfg_hex_value(*v, "address_model.normalize_mask") != 0x1FFFFFFFu) {
        cfg_fail("{}: address_model.normalize_mask must be 0x1FFFFFFF", path);
      }
    }
    if (const toml::value* list = cfg_find(*model, "copy")) {
      for (const toml::value& e : cfg_as_array(*list)) {
        BiosCopyRegion c;
        c.name = cfg_as_string(toml::find(e, "name"));
        c.rom_lo = hex_key(e, "rom_lo", "address_model.copy.rom_lo");
        c.rom_hi = hex_key(e, "rom_hi", "address_model.copy.rom_hi");
        c.ram_lo = hex_key(e, "ram_lo", "address_model.copy.ram_lo");
        c.runtime_base = hex_key(e, "runtime_base", "address_model.copy.runtime_base");
        const std::string key = cfg_as_string(toml::find(e, "dispatch_key"));
        // The key is required and case sensitive. "rom" is accepted without an assignment, leaving
        // dispatch_ram at its initial value, and any other word stops the load.
        if (key == "ram") {
          c.dispatch_ram = true;
        } else if (key != "rom") {
          cfg_fail("{}: address_model.copy '{}': dispatch_key must be \"ram\" or \"rom\", got '{}'", path, c.name, key);
        }
        if (const toml::value* v = cfg_find(e, "kernel_bless")) c.kernel_bless = cfg_as_bool(*v);
        p.copies.push_back(c);
      }
    }
  }
  if (const toml::value* list = cfg_find(*rec, "install_slots")) {
    for (const toml::value& e : cfg_as_array(*list)) {
      BiosInstallSlot s;
      s.ram_addr = hex_key(e, "ram_addr", "install_slots.ram_addr");
      // The default length is 16 in decimal, that is 0x10 bytes.
      s.len = hex_key_or(e, "len", "install_slots.len", 16);
      // Without this key the slot keeps the initial resume value of its type. An unknown word is
      // an error, so a misspelling cannot silently pass as the default.
      if (const toml::value* v = cfg_find(e, "resume")) {
        const std::string resume = cfg_as_string(*v);
        if (resume == "jalr") {
          s.resume = kBiosResumeJalr;
        } else if (resume == "fallthrough") {
          s.resume = kBiosResumeFallthrough;
        } else if (resume == "none") {
          s.resume = kBiosResumeNone;
        } else {
          cfg_fail("{}: install_slots 0x{:08X}: resume must be \"jalr\", \"fallthrough\" or \"none\", got '{}'", path,
                   s.ram_addr, resume);
        }
      }
      p.install_slots.push_back(s);
    }
  }
  if (const toml::value* ex = cfg_find(*rec, "runtime_exports")) {
    cfg_as_table(*ex);
    // An absent export is recorded as 0.
    p.shell_entry_phys = hex_key_or(*ex, "shell_entry_phys", "runtime_exports.shell_entry_phys", 0);
    p.deliver_event_ret = hex_key_or(*ex, "deliver_event_ret", "runtime_exports.deliver_event_ret", 0);
  }
  return p;
}
