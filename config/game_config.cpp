/*
 * Loads game.toml into one GameConfig that the table readers fill in turn. cfg_load_game_toml
 * fixes the project root first, since relative paths are resolved against it, then parses the file
 * and passes the root value to each reader. Order matters: the [game] reader returns the
 * executable's text for the output stem, and the [recompiler] reader proves that its table exists
 * before the site lists use it. Absent optional keys leave members as they were, while a bad value
 * ends the load by exception. Three small helpers for paths, names and MIPS instructions sit
 * alongside the loader.
 */
#include "config/game_config.h"

#include <optional>
#include <set>
#include <system_error>

#include "core/psxexe.h"
#include "config/cfg_readers.h"

namespace fs = std::filesystem;

namespace {

// symlink_status looks at the link itself, so a dangling link still counts as an entry. The
// error_code overload keeps filesystem errors from throwing.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The values a PS-X EXE header offers for the [game] keys that were left out.
struct DetectedExe {
  uint32_t load_address = 0;
  uint32_t entry_pc = 0;
  uint32_t text_size = 0;
  uint32_t stack_word = 0;
};

// The values, or nothing and in `why` what is wrong with the file: a
// missing-key message carries it, so that a porter sees why the header gave
// nothing.
std::optional<DetectedExe> detect_from_exe(const fs::path& exe_path, std::string& why) {
  std::string message;
  const PsxExeImage image = psxexe_load_file(exe_path.string(), message);
  if (!image.valid) {
    // The loader's message is turned into text about this file, which read_game_table adds to its
    // missing-key errors.
    why = psxexe_file_fault(exe_path.string(), message);
    return std::nullopt;
  }
  // Assembles a little-endian word byte by byte, so the result does not depend on the host: bytes
  // 00 00 01 80 give 0x80010000. Each byte is widened to uint32_t before its shift, which keeps a
  // top byte of 0x80 out of the sign bit of an int.
  auto word = [&](size_t offset) {
    return static_cast<uint32_t>(image.header[offset]) | static_cast<uint32_t>(image.header[offset + 1]) << 8 |
           static_cast<uint32_t>(image.header[offset + 2]) << 16 |
           static_cast<uint32_t>(image.header[offset + 3]) << 24;
  };
  DetectedExe d;
  d.load_address = word(0x18);
  d.entry_pc = word(0x10);
  // Rounds the size up to a multiple of 4096: 0x1234 becomes 0x2000, and 0x2000 stays 0x2000.
  d.text_size = (word(0x1C) + 4095u) & ~4095u;
  d.stack_word = word(0x38);
  return d;
}

// The file-name part of a path as written, after the last '/' or '\'.
std::string file_name_part(const std::string& text) {
  // Both separators are searched on every host, so "disc\GAME.EXE" gives "GAME.EXE" on Linux too.
  // A path that ends in a separator gives an empty name.
  const size_t sep = text.find_last_of("/\\");
  return sep == std::string::npos ? text : text.substr(sep + 1);
}

// Carries the path text out of the [game] reader, because cfg.exe_path holds only the resolved
// form.
struct GameTableResult {
  std::string exe_text;  // the exe (or rom) string as written, for out_stem
};

// cfg.project_root must be set before this runs, because the exe and disc paths are resolved
// against it. "name" is read with toml::find, which throws when the key is missing.
GameTableResult read_game_table(GameConfig& cfg, const toml::value& game, const std::string& path) {
  GameTableResult result;
  cfg.name = cfg_as_string(toml::find(game, "name"));
  if (const toml::value* v = cfg_find(game, "id")) cfg.id = cfg_as_string(*v);
  if (const toml::value* v = cfg_find(game, "region")) cfg.region = cfg_as_string(*v);
  if (const toml::value* v = cfg_find(game, "players")) cfg.players = static_cast<int32_t>(cfg_as_int(*v));

  // "exe" wins when both keys are present; "rom" is only looked up without it.
  if (const toml::value* v = cfg_find(game, "exe")) {
    result.exe_text = cfg_as_string(*v);
  } else if (const toml::value* r = cfg_find(game, "rom")) {
    result.exe_text = cfg_as_string(*r);
  } else {
    cfg_fail("{}: [game] missing 'exe' or 'rom' field", path);
  }
  cfg.exe_path = cfg_resolve_path(result.exe_text, cfg.project_root);

  const toml::value* load_address = cfg_find(game, "load_address");
  const toml::value* entry_pc = cfg_find(game, "entry_pc");
  const toml::value* text_size = cfg_find(game, "text_size");
  const toml::value* stack_base = cfg_find(game, "stack_base");
  std::optional<DetectedExe> detected;
  std::string why;
  // The executable is opened only if at least one of the four keys is missing. A config that gives
  // all four therefore loads even when the file is not there yet.
  if (!load_address || !entry_pc || !text_size || !stack_base) detected = detect_from_exe(cfg.exe_path, why);

  if (load_address) {
    cfg.load_address = cfg_hex_value(*load_address, "game.load_address");
  } else if (detected) {
    cfg.load_address = detected->load_address;
  } else {
    // why was filled by the failed detection above, so the message says what was wrong with the
    // executable.
    cfg_fail("game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header: {}", why);
  }
  if (entry_pc) {
    cfg.entry_pc = cfg_hex_value(*entry_pc, "game.entry_pc");
  } else {
    // This key cannot fail: without a header the entry falls back to the load address. That is why
    // load_address has to be settled first.
    cfg.entry_pc = detected ? detected->entry_pc : cfg.load_address;
  }
  if (text_size) {
    cfg.text_size = cfg_hex_value(*text_size, "game.text_size");
  } else if (detected) {
    cfg.text_size = detected->text_size;
  } else {
    cfg_fail("game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header: {}", why);
  }
  if (stack_base) {
    cfg.stack_base = cfg_hex_value(*stack_base, "game.stack_base");
  } else {
    cfg.stack_base = detected && detected->stack_word != 0 ? detected->stack_word : 0x801FFFF0u;
  }

  // "discs" takes precedence, and a lone "disc" becomes a list of one, so later code has one form
  // to handle.
  if (const toml::value* v = cfg_find(game, "discs")) {
    for (const std::string& d : cfg_string_list(*v)) cfg.discs.push_back(cfg_resolve_path(d, cfg.project_root));
  } else if (const toml::value* d = cfg_find(game, "disc")) {
    cfg.discs.push_back(cfg_resolve_path(cfg_as_string(*d), cfg.project_root));
  }
  if (const toml::value* v = cfg_find(game, "disc_serials")) cfg.disc_serials = cfg_string_list(*v);
  if (const toml::value* v = cfg_find(game, "disc_crc")) {
    cfg.disc_crc = cfg_hex_value(*v, "game.disc_crc");
    // Any 32-bit number, 0 included, can be a real CRC, so presence needs its own flag.
    cfg.has_disc_crc = true;
  }
  if (const toml::value* v = cfg_find(game, "disc_sha1")) cfg.disc_sha1 = cfg_lower(cfg_as_string(*v));
  return result;
}

// The whole table is optional. The viewport keys depend on one another, so local_viewport is read
// before the keys that require it, and the renderer before the site checks.
void read_netplay(GameConfig& cfg, const toml::value& root) {
  const toml::value* np = cfg_find(root, "netplay");
  if (!np) return;
  const toml::value& t = *np;
  cfg_as_table(t);
  if (const toml::value* v = cfg_find(t, "content_negotiation")) cfg.content_negotiation = cfg_as_bool(*v);
  if (const toml::value* v = cfg_find(t, "require_cue")) cfg.require_cue = cfg_as_bool(*v);
  if (const toml::value* v = cfg_find(t, "required_tracks")) cfg.required_tracks = static_cast<int32_t>(cfg_as_int(*v));
  if (const toml::value* v = cfg_find(t, "required_leadout_lba")) {
    cfg.required_leadout_lba = static_cast<int32_t>(cfg_as_int(*v));
    cfg.has_required_leadout_lba = true;
  }
  if (const toml::value* v = cfg_find(t, "required_disc_fp")) cfg.required_disc_fp = cfg_lower(cfg_as_string(*v));
  if (const toml::value* v = cfg_find(t, "required_disc_fps")) {
    for (const std::string& s : cfg_string_list(*v)) cfg.required_disc_fps.push_back(cfg_lower(s));
  }
  if (const toml::value* v = cfg_find(t, "local_viewport")) {
    cfg.local_viewport = cfg_lower(cfg_as_string(*v));
    // The value is lowercased first, so "Vertical_Split" is accepted. An empty string is allowed
    // and counts as unset in the checks below.
    if (!cfg.local_viewport.empty() && cfg.local_viewport != "vertical_split")
      cfg_fail("[netplay] local_viewport must be \"vertical_split\", got '{}'", cfg.local_viewport);
  }
  if (const toml::value* v = cfg_find(t, "local_viewport_aspect")) {
    cfg.local_viewport_aspect = cfg_lower(cfg_as_string(*v));
    const std::string& a = cfg.local_viewport_aspect;
    if (!a.empty()) {
      if (a != "16:9" && a != "21:9" && a != "fixed" && a != "adaptive")
        cfg_fail("[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", \"fixed\", or \"adaptive\", got '{}'", a);
      // Reached only for a non-empty aspect, so an empty one may stand without local_viewport.
      if (cfg.local_viewport.empty()) cfg_fail("[netplay] local_viewport_aspect requires local_viewport");
    }
  }
  if (const toml::value* v = cfg_find(t, "local_viewport_width_sites"))
    cfg.local_viewport_width_sites = cfg_hex_list(*v, "netplay.local_viewport_width_sites");
  if (const toml::value* v = cfg_find(t, "local_viewport_renderer")) {
    cfg.local_viewport_renderer = cfg_lower(cfg_as_string(*v));
    // Unlike the two keys above, an empty string is refused here: the key must name one of the two
    // renderers.
    if (cfg.local_viewport_renderer != "projection" && cfg.local_viewport_renderer != "native_wide")
      cfg_fail("[netplay] local_viewport_renderer must be \"native_wide\" or \"projection\", got '{}'",
               cfg.local_viewport_renderer);
    if (cfg.local_viewport.empty()) cfg_fail("[netplay] local_viewport_renderer requires local_viewport");
  }
  const std::vector<uint32_t>& sites = cfg.local_viewport_width_sites;
  if (!sites.empty()) {
    // Tests the member, not the key, so a renderer left out of the file is judged by its default
    // in GameConfig.
    if (cfg.local_viewport_renderer != "projection")
      cfg_fail("[netplay] local_viewport_width_sites requires projection renderer");
    if (sites.size() > 16) cfg_fail("[netplay] local_viewport_width_sites supports at most 16 sites");
    std::set<uint32_t> seen;
    for (uint32_t s : sites) {
      // The mask drops the three segment bits and the two alignment bits, and what remains must
      // lie below 8 MiB. 0x80100000 reduces to 0x100000 and passes, 0x80800000 reduces to 0x800000
      // and fails, and 0x80100002 fails on alignment.
      if ((s & 3) != 0 || (s & 0x1FFFFFFCu) >= 0x800000u)
        cfg_fail("[netplay] local_viewport_width_sites requires aligned main RAM addresses");
      // Duplicates are compared with the segment bits removed, so 0x80010000 and 0xA0010000 count
      // as the same site.
      if (!seen.insert(s & 0x1FFFFFFCu).second) cfg_fail("[netplay] duplicate local_viewport_width_sites address");
    }
  }
  const toml::value* state_addr = cfg_find(t, "local_viewport_state_addr");
  const toml::value* state_values = cfg_find(t, "local_viewport_state_values");
  // True when exactly one of the two keys is present. After this check, testing state_addr alone
  // is enough before state_values is dereferenced.
  if ((state_addr == nullptr) != (state_values == nullptr))
    cfg_fail("[netplay] local_viewport_state_addr and local_viewport_state_values must be set together");
  if (state_addr) {
    if (cfg.local_viewport.empty()) cfg_fail("[netplay] local_viewport_state_addr requires local_viewport");
    cfg.local_viewport_state_addr = cfg_hex_value(*state_addr, "netplay.local_viewport_state_addr");
    cfg.local_viewport_state_values = cfg_hex_list(*state_values, "netplay.local_viewport_state_values");
    if (cfg.local_viewport_state_values.empty()) cfg_fail("[netplay] local_viewport_state_values must not be empty");
  }
}

// Unlike [netplay], this table and its "seeds" key are required. The code relies on cfg_fail not
// returning, since rc and seeds are dereferenced right after their checks.
void read_recompiler(GameConfig& cfg, const toml::value& root, const std::string& path, const std::string& exe_text) {
  const toml::value* rc = cfg_find(root, "recompiler");
  if (!rc) cfg_fail("{}: missing [recompiler] block", path);
  const toml::value& t = *rc;
  cfg_as_table(t);
  const toml::value* seeds = cfg_find(t, "seeds");
  if (!seeds) cfg_fail("{}: [recompiler] missing 'seeds' field", path);
  cfg.seeds = cfg_resolve_path(cfg_as_string(*seeds), cfg.project_root);
  if (const toml::value* v = cfg_find(t, "bios_thunks"))
    cfg.bios_thunks = cfg_resolve_path(cfg_as_string(*v), cfg.project_root);
  if (const toml::value* v = cfg_find(t, "bios_config"))
    cfg.bios_config = cfg_resolve_path(cfg_as_string(*v), cfg.project_root);
  const toml::value* out_dir = cfg_find(t, "out_dir");
  // The default "generated" is resolved like a written value, so it lands under the project root
  // and not the working directory.
  cfg.out_dir = cfg_resolve_path(out_dir ? cfg_as_string(*out_dir) : std::string("generated"), cfg.project_root);
  if (const toml::value* v = cfg_find(t, "strict")) cfg.strict = cfg_as_bool(*v);
  if (const toml::value* v = cfg_find(t, "discovery")) {
    cfg.discovery = cfg_as_string(*v);
    if (cfg.discovery != "whole-image" && cfg.discovery != "reachable")
      cfg_fail("{}: [recompiler].discovery must be 'whole-image' or 'reachable'", path);
  }
  if (const toml::value* v = cfg_find(t, "out_stem")) {
    cfg.out_stem = cfg_as_string(*v);
  } else {
    // Built from the text as written: "iso/GAME.EXE" gives "GAME", while "SLUS_012.34" stays whole
    // because only .bin and .exe are stripped. An explicit out_stem is taken unchanged.
    cfg.out_stem = cfg_strip_exe_suffix(file_name_part(exe_text));
  }
  if (const toml::value* v = cfg_find(t, "patch")) {
    // Two sets, because an id and an address must each be unique across all patches.
    std::set<std::string> ids;
    std::set<uint32_t> physical;
    for (const toml::value& e : cfg_as_array(*v)) {
      cfg_as_table(e);
      RecompilerPatch p;
      // toml::find throws on a missing key, so id, address, expected and replacement are
      // mandatory; only note is optional.
      p.id = cfg_as_string(toml::find(e, "id"));
      p.address = cfg_hex_value(toml::find(e, "address"), "recompiler.patch.address");
      p.expected = cfg_hex_value(toml::find(e, "expected"), "recompiler.patch.expected");
      p.replacement = cfg_hex_value(toml::find(e, "replacement"), "recompiler.patch.replacement");
      if (const toml::value* n = cfg_find(e, "note")) p.note = cfg_as_string(*n);
      if (p.id.empty()) cfg_fail("recompiler.patch.id must not be empty");
      // MIPS instructions are four bytes long, so the low two address bits must be zero.
      if ((p.address & 3) != 0)
        cfg_fail("{}: recompiler patch '{}' address 0x{:08X} is not instruction-aligned", path, p.id, p.address);
      if (!ids.insert(p.id).second) cfg_fail("{}: duplicate [[recompiler.patch]] id '{}'", path, p.id);
      // Dropping the top three bits maps the segment aliases to one number: 0x80010000 and
      // 0xA0010000 both become 0x00010000, so the second is refused as a duplicate.
      const uint32_t phys = p.address & 0x1FFFFFFFu;
      if (!physical.insert(phys).second)
        cfg_fail("{}: duplicate [[recompiler.patch]] physical address 0x{:08X} (KUSEG/KSEG aliases are one site)", path,
                 phys);
      // p is moved from here, so it must not be read afterwards; ids holds its own copy of the
      // string.
      cfg.patches.push_back(std::move(p));
    }
  }
}

void read_offer_vulkan(GameConfig& cfg, const toml::value& root) {
  if (const toml::value* video = cfg_find(root, "video")) {
    if (const toml::value* v = cfg_find(*video, "offer_vulkan")) cfg.offer_vulkan = cfg_as_bool(*v);
  }
}

void read_site_lists(GameConfig& cfg, const toml::value& root) {
  if (const toml::value* ds = cfg_find(root, "data_shards")) {
    if (const toml::value* v = cfg_find(*ds, "funcs")) cfg.data_shards_funcs = cfg_hex_list(*v, "data_shards.funcs");
  }
  // Throws if [recompiler] is absent, so this runs after read_recompiler, which reports that case
  // with a clearer message.
  const toml::value& t = toml::find(root, "recompiler");
  if (const toml::value* v = cfg_find(t, "mod_instruction_sites")) {
    for (const toml::value& e : cfg_as_array(*v)) {
      const uint32_t site = cfg_hex_value(e, "recompiler.mod_instruction_sites");
      // The mask requires bits 0-1 and 23-28 to be clear, meaning aligned and within the first 8
      // MiB of a segment, and the first test refuses everything from 0xC0000000 up. 0x80010004
      // passes, while the scratchpad address 0x1F800000 does not.
      if (site > 0xBFFFFFFFu || (site & 0x1F800003u) != 0) cfg_fail("mod instruction site must be aligned main RAM");
      cfg.mod_instruction_sites.push_back(site);
    }
  }
  if (const toml::value* v = cfg_find(t, "mod_function_entry_funcs"))
    cfg.mod_function_entry_funcs = cfg_hex_list(*v, "recompiler.mod_function_entry_funcs");
  if (const toml::value* v = cfg_find(t, "hot_funcs")) cfg.hot_funcs = cfg_hex_list(*v, "recompiler.hot_funcs");
  if (const toml::value* v = cfg_find(t, "load_charge_batch")) cfg.load_charge_batch = cfg_as_bool(*v);
  if (const toml::value* v = cfg_find(t, "load_charge_batch_funcs"))
    cfg.load_charge_batch_funcs = cfg_hex_list(*v, "recompiler.load_charge_batch_funcs");
  // Batching switched on without its own list falls back to hot_funcs, so both lists have to be
  // read before this line.
  if (cfg.load_charge_batch && cfg.load_charge_batch_funcs.empty()) cfg.load_charge_batch_funcs = cfg.hot_funcs;
}

// The five addresses are all or nothing: they are counted first and converted only when complete,
// so a partial set never reaches cfg.
void read_vsync_query(GameConfig& cfg, const toml::value& root, const std::string& path) {
  const toml::value* la = cfg_find(root, "load_accel");
  if (!la) return;
  const toml::value* vq = cfg_find(*la, "vsync_query");
  if (!vq) return;
  static const char* const kKeys[] = {"func", "counter_addr", "gpustat_ptr_addr", "timer1_ptr_addr",
                                      "timer1_cache_addr"};
  const toml::value* found[5];
  int present = 0;
  for (int i = 0; i < 5; ++i) {
    found[i] = cfg_find(*vq, kKeys[i]);
    if (found[i]) ++present;
  }
  // With none of the five present, the event_horizon keys below are not read either.
  if (present == 0) return;
  if (present != 5)
    cfg_fail(
        "{}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and timer1_cache_addr "
        "must be set together",
        path);
  // Same order as kKeys, since the loop pairs the two arrays by index. A new key must go at the
  // same position in both, and the count of 5 must change with them.
  uint32_t* const targets[] = {&cfg.vsync_query_func, &cfg.vsync_query_counter_addr, &cfg.vsync_query_gpustat_ptr_addr,
                               &cfg.vsync_query_timer1_ptr_addr, &cfg.vsync_query_timer1_cache_addr};
  for (int i = 0; i < 5; ++i)
    *targets[i] = cfg_hex_value(*found[i], fmt::format("load_accel.vsync_query.{}", kKeys[i]));
  if (const toml::value* v = cfg_find(*vq, "event_horizon_sites"))
    cfg.event_horizon_sites = cfg_hex_list(*v, "load_accel.vsync_query.event_horizon_sites");
  if (const toml::value* v = cfg_find(*vq, "event_horizon_extra_sites"))
    cfg.event_horizon_extra_sites = cfg_hex_list(*v, "load_accel.vsync_query.event_horizon_extra_sites");
  if (const toml::value* v = cfg_find(*vq, "event_horizon_any")) cfg.event_horizon_any = cfg_as_bool(*v);
}

}  // namespace

// Climbs from the config's directory to the nearest one that looks like a project root. If none is
// found, the config's own directory is the answer, so the result is never empty-handed.
fs::path cfg_project_root(const fs::path& config_path) {
  const fs::path start = fs::absolute(config_path).parent_path();
  // Tested only in the starting directory and before the climb, so a directory with this file is
  // the root even when a parent holds a .git.
  if (entry_exists(start / "licenses" / "quillrune-LICENSE")) return start;
  fs::path dir = start;
  // Looks at no more than eight directories: the start and seven ancestors.
  for (int i = 0; i < 8; ++i) {
    if (entry_exists(dir / ".gitignore") || entry_exists(dir / ".git") || entry_exists(dir / "CMakeLists.txt"))
      return dir;
    const fs::path parent = dir.parent_path();
    // The parent of a filesystem root is the root itself, which ends the climb early.
    if (parent == dir) break;
    dir = parent;
  }
  return start;
}

std::string cfg_strip_exe_suffix(const std::string& name) {
  // Guards the subtraction below, which would wrap around for names shorter than four characters.
  if (name.size() <= 3) return name;
  const std::string tail = cfg_lower(name.substr(name.size() - 4));
  // The comparison uses a lowercased copy, but the result is cut from the original, so "Game.EXE"
  // gives "Game" with its case kept.
  if (tail == ".bin" || tail == ".exe") return name.substr(0, name.size() - 4);
  return name;
}

// Tells whether an ALU instruction reads register r as a source; a register that is only written
// does not count. Register 0 gives false because it is hard-wired to zero. Loads, stores, branches
// and multiplies match no case below and also give false.
bool mips_insn_uses_reg(uint32_t w, uint32_t r) {
  if (r < 1 || r > 31) return false;
  const uint32_t rs = (w >> 21) & 31;
  const uint32_t rt = (w >> 16) & 31;
  // Opcodes 0x08 to 0x0E, ADDI through XORI, read only rs; LUI starts at 0x3C000000 and has no
  // source. For 0x24A20001, addiu $2,$5,1, register 5 gives true and register 2 gives false.
  if (w >= 0x20000000u && w <= 0x3BFFFFFFu) return r == rs;
  // Above this bound the opcode field is not 0, so the low six bits are not a function code.
  if (w > 0x03FFFFFFu) return false;
  const uint32_t f = w & 63;
  // SLL, SRL and SRA shift rt by a constant, so rt is their only source.
  if (f == 0 || f == 2 || f == 3) return r == rt;
  // Variable shifts, ADD through NOR, SLT and SLTU read both registers.
  if (f == 4 || f == 6 || f == 7 || (f >= 0x20 && f <= 0x27) || f == 0x2A || f == 0x2B) return r == rs || r == rt;
  return false;
}

GameConfig cfg_load_game_toml(const fs::path& path_in) {
  GameConfig cfg;
  cfg.config_path = fs::absolute(path_in);
  const std::string path = cfg.config_path.string();
  std::error_code ec;
  // With the error_code overload, a path that cannot be examined is also reported as not found
  // instead of throwing a filesystem error.
  if (!fs::exists(cfg.config_path, ec)) cfg_fail("game config not found: {}", path);
  cfg.project_root = cfg_project_root(cfg.config_path);

  toml::value root;
  try {
    root = cfg_parse_toml_file(cfg.config_path);
  } catch (const toml::syntax_error& e) {
    cfg_fail("TOML syntax error in {}: {}", path, e.what());
  } catch (const TomlEncodingError& e) {
    cfg_fail("TOML syntax error in {}: {}", path, e.what());
  }

  const toml::value* game = cfg_find(root, "game");
  // [program] is consulted only when [game] is absent; with both present it is ignored.
  if (!game) game = cfg_find(root, "program");
  if (!game) cfg_fail("{}: missing [game] (or [program]) block", path);
  cfg_as_table(*game);

  const GameTableResult game_result = read_game_table(cfg, *game, path);
  read_netplay(cfg, root);
  // Needs the raw executable text from read_game_table, because the default out_stem is cut from
  // it.
  read_recompiler(cfg, root, path, game_result.exe_text);
  read_offer_vulkan(cfg, root);
  read_site_lists(cfg, root);
  read_vsync_query(cfg, root, path);
  cfg_read_widescreen_tables(cfg, root, path);
  cfg_read_runtime_tables(cfg, root, cfg.project_root);
  cfg_read_draw_distance(cfg, root, path);
  return cfg;
}
