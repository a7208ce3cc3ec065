// [widescreen] with its sub-tables and [draw_distance]: the patch-site tables of
// game.toml. Each expected instruction word is checked against the shape the
// widescreen engine or the interpreter can adjust, so a wrong game.toml fails at
// start-up instead of patching the wrong instruction.
#include "config/widescreen_config.h"

#include <set>

#include "config/cfg_readers.h"
#include "config/game_config.h"

namespace {

// Clears the top three address bits, so the MIPS cached and uncached views of one word compare
// equal: 0x80012340 and 0xA0012340 both become 0x00012340. The duplicate checks use it as the set
// key; the stored address keeps the form the file gave.
constexpr uint32_t kPhys = 0x1FFFFFFFu;
// The same mask with the two low bits cleared as well. The lists that use it reject unaligned
// addresses before the lookup, so those bits are already zero by then.
constexpr uint32_t kPhysAligned = 0x1FFFFFFCu;

// The top six bits of a MIPS instruction word. Value 0 means a register-form instruction, and the
// low six bits (funct_of) then say which one.
uint32_t opcode(uint32_t w) {
  return w >> 26;
}
uint32_t rs_of(uint32_t w) {
  return (w >> 21) & 31;
}
uint32_t rt_of(uint32_t w) {
  return (w >> 16) & 31;
}
uint32_t shamt_of(uint32_t w) {
  return (w >> 6) & 31;
}
uint32_t funct_of(uint32_t w) {
  return w & 63;
}
// Sign-extends the low half, so 0x0155 gives 341 and 0xFFFF gives -1. read_angle depends on this
// to see a negative immediate as less than 1.
int32_t simm_of(uint32_t w) {
  return static_cast<int16_t>(w & 0xFFFF);
}

// Keeps the low 32 bits and does not check the range: 4294967295 becomes -1. Going through
// unsigned types makes the truncation explicit. Limits are the business of the callers.
int32_t low32(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

bool get_bool(const toml::value& t, const char* key, bool fallback) {
  const toml::value* v = cfg_find(t, key);
  return v ? cfg_as_bool(*v) : fallback;
}

// A required integer, as its low 32 bits.
int32_t req_int32(const toml::value& t, const char* key) {
  // toml::find throws when the key is missing, and that is what makes the key required.
  return low32(cfg_as_int(toml::find(t, key)));
}

// An optional integer whose wrong type counts as absent.
int32_t lenient_int32(const toml::value& t, const char* key, int32_t fallback) {
  const toml::value* v = cfg_find(t, key);
  // The type is tested before as_integer, so a string or a float here yields the fallback and not
  // an error.
  return (v && v->is_integer()) ? low32(v->as_integer()) : fallback;
}

// For keys that must be present: a missing key throws from toml::find before the value is
// converted. The field text is the dotted setting name handed to the converter.
uint32_t req_hex(const toml::value& t, const char* key, const std::string& field) {
  return cfg_hex_value(toml::find(t, key), field);
}

// Reads the branch sites, each with a mask that must not be zero. Entries are appended in file
// order.
void read_masked_reject(WidescreenConfig& ws, const toml::value& list) {
  std::set<uint32_t> seen;
  for (const toml::value& e : cfg_as_array(list)) {
    MaskedRejectSite s;
    s.address = req_hex(e, "address", "widescreen.cull.masked_reject.address");
    s.expected = req_hex(e, "expected", "widescreen.cull.masked_reject.expected");
    s.reject_mask = req_hex(e, "reject_mask", "widescreen.cull.masked_reject.reject_mask");
    // The mask keeps the opcode and rt, so the compare accepts only BNE with rt = $zero. For
    // example 0x14400005 masks to 0x14000000 and has rs = 2, so it passes. With rs = 0 the branch
    // would compare $zero with itself and never be taken, so that word is refused.
    if ((s.address & 3) != 0 || (s.expected & 0xFC1F0000u) != 0x14000000u || rs_of(s.expected) == 0 ||
        s.reject_mask == 0) {
      cfg_fail("masked_reject needs aligned BNE reg,zero and nonzero reject_mask");
    }
    if (!seen.insert(s.address & kPhysAligned).second) cfg_fail("duplicate masked_reject address");
    ws.masked_reject.push_back(s);
    // Tested after the push, so 256 entries load and the 257th fails.
    if (ws.masked_reject.size() > 256) cfg_fail("masked_reject supports at most 256 sites");
  }
}

// Reads comparison sites that are given a fixed outcome. The set-on-less-than instructions
// accepted here produce 0 or 1, which is why result is held to those two values.
void read_keep(WidescreenConfig& ws, const toml::value& list, const std::string& path) {
  std::set<uint32_t> seen;
  for (const toml::value& e : cfg_as_array(list)) {
    CullKeepSite s;
    s.address = req_hex(e, "address", "widescreen.cull.keep.address");
    s.expected = req_hex(e, "expected", "widescreen.cull.keep.expected");
    // Held as unsigned so that one test covers both ends: a result of -1 becomes 0xFFFFFFFF and
    // fails the "greater than 1" check below.
    const uint32_t result = static_cast<uint32_t>(req_int32(e, "result"));
    const uint32_t op = opcode(s.expected);
    // The register forms share opcode 0 and are told apart by funct 0x2A (SLT) and 0x2B (SLTU);
    // the immediate forms have opcodes of their own, 0x0A and 0x0B.
    const bool slt = op == 0 && (funct_of(s.expected) == 0x2A || funct_of(s.expected) == 0x2B);
    if (op != 0x0A && op != 0x0B && !slt)
      cfg_fail("{}: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU", path);
    if (result > 1) cfg_fail("{}: [[widescreen.cull.keep]] result must be 0 or 1", path);
    s.result = static_cast<int32_t>(result);
    // insert reports false when the key is already there, so an address repeated through another
    // segment is caught too: 0x80010000 and 0xA0010000 share one key.
    if (!seen.insert(s.address & kPhys).second) {
      cfg_fail("{}: duplicate [[widescreen.cull.keep]] address 0x{:08X}", path, s.address);
    }
    ws.keep.push_back(s);
  }
}

// Reads register comparisons together with the choice of operand, stored as 0 for rs and 1 for rt,
// and a half extent.
void read_scale(WidescreenConfig& ws, const toml::value& list, const std::string& path) {
  std::set<uint32_t> seen;
  for (const toml::value& e : cfg_as_array(list)) {
    CullScaleSite s;
    s.address = req_hex(e, "address", "widescreen.cull.scale.address");
    s.expected = req_hex(e, "expected", "widescreen.cull.scale.expected");
    const std::string operand = cfg_as_string(toml::find(e, "operand"));
    if (operand == "rs") {
      s.operand = 0;
    } else if (operand == "rt") {
      s.operand = 1;
    } else {
      cfg_fail("{}: [[widescreen.cull.scale]] operand must be rs or rt", path);
    }
    s.half_extent = req_int32(e, "half_extent");
    if (s.half_extent < 1 || s.half_extent > 1024)
      cfg_fail("{}: [[widescreen.cull.scale]] half_extent must be 1..1024", path);
    // The mask leaves out the lowest funct bit, so 0x2A and 0x2B both match. 0x0085102A (SLT)
    // masks to 0x2A and passes; an SLTI word keeps its opcode bits and fails. The immediate forms
    // have no second source register for operand to name.
    if ((s.expected & 0xFC00003Eu) != 0x2Au) cfg_fail("{}: [[widescreen.cull.scale]] expected must be SLT/SLTU", path);
    if (!seen.insert(s.address & kPhys).second) {
      cfg_fail("{}: duplicate [[widescreen.cull.scale]] address 0x{:08X}", path, s.address);
    }
    ws.scale.push_back(s);
  }
}

// Reads sites that load a small constant into a register.
void read_angle(WidescreenConfig& ws, const toml::value& list, const std::string& path) {
  std::set<uint32_t> seen;
  for (const toml::value& e : cfg_as_array(list)) {
    CullAngleSite s;
    s.address = req_hex(e, "address", "widescreen.cull.angle.address");
    s.expected = req_hex(e, "expected", "widescreen.cull.angle.expected");
    const uint32_t op = opcode(s.expected);
    const int32_t imm = simm_of(s.expected);
    // With rs = $zero the add is a plain constant load, so the immediate is the whole value.
    // 0x24020155 loads 341 and passes; 0x2402FFFF loads -1 and fails, as does any value above
    // 1023.
    if (rs_of(s.expected) != 0 || (op != 0x08 && op != 0x09) || imm < 1 || imm > 1023) {
      cfg_fail("{}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]", path);
    }
    if ((s.address & 3) != 0) cfg_fail("{}: cull-angle address 0x{:08X} is not instruction-aligned", path, s.address);
    if (!seen.insert(s.address & kPhysAligned).second) {
      cfg_fail("{}: duplicate cull-angle address 0x{:08X}", path, s.address);
    }
    ws.angle.push_back(s);
  }
}

// Reads the cone parameters first and the site list last, because each site takes its registers
// from the table-wide values unless it names its own. Those values must therefore be read and
// checked before the loop over the sites.
void read_aspect_cone(WidescreenConfig& ws, const toml::value& cone, const std::string& path) {
  cfg_as_table(cone);
  AspectConeParams& p = ws.aspect_cone;
  p.forward_addr = req_hex(cone, "forward_addr", "widescreen.cull.aspect_cone.forward_addr");
  p.object_type_offset = req_int32(cone, "object_type_offset");
  p.object_reg = req_int32(cone, "object_reg");
  p.x_reg = req_int32(cone, "x_reg");
  p.z_reg = req_int32(cone, "z_reg");
  p.y_reg = req_int32(cone, "y_reg");
  // These two are optional, and a value that is not an integer counts as 0, whereas the keys above
  // must be present.
  p.hysteresis_pixels = lenient_int32(cone, "hysteresis_pixels", 0);
  p.queue_reserve = lenient_int32(cone, "queue_reserve", 0);

  auto reg_ok = [](int32_t r) { return r >= 0 && r <= 31; };
  if (p.object_type_offset < 0 || p.object_type_offset > 65535) {
    cfg_fail("{}: [widescreen.cull.aspect_cone] object_type_offset must be in [0, 65535]", path);
  }
  if (!reg_ok(p.object_reg) || !reg_ok(p.x_reg) || !reg_ok(p.z_reg) || !reg_ok(p.y_reg)) {
    cfg_fail("{}: [widescreen.cull.aspect_cone] register indices must be in [0, 31]", path);
  }
  if (p.hysteresis_pixels < 0 || p.hysteresis_pixels > 256 || p.queue_reserve < 0 || p.queue_reserve > 256) {
    cfg_fail("{}: [widescreen.cull.aspect_cone] hysteresis_pixels and queue_reserve must be in [0, 256]", path);
  }
  // Only the low bit is tested: an address ending in 2 is accepted, one ending in 3 is not.
  if ((p.forward_addr & 1) != 0)
    cfg_fail("{}: [widescreen.cull.aspect_cone] forward_addr must be halfword-aligned", path);

  // The three queue arrays run in parallel: index q in the addresses, the capacities and the type
  // masks refers to the same queue, so their order in the file must agree.
  cfg_read_aspect_cone(cone, path, "queue_count_addrs", p.queue_count_addrs);
  const toml::array& caps = cfg_as_array(toml::find(cone, "queue_capacities"));
  // The count is settled before the loop indexes caps[0] to caps[2], which relies on cfg_fail not
  // returning.
  if (caps.size() != 3)
    cfg_fail("{}: [widescreen.cull.aspect_cone] {} must contain exactly three values", path, "queue_capacities");
  for (size_t i = 0; i < 3; ++i) p.queue_capacities[i] = low32(cfg_as_int(caps[i]));
  // Negative capacities get their own message here; a zero passes this loop and is stopped by the
  // 1 to 32767 check below.
  for (int32_t c : p.queue_capacities) {
    if (c < 0) cfg_fail("{}: [widescreen.cull.aspect_cone] {} values must be non-negative", path, "queue_capacities");
  }
  cfg_read_aspect_cone(cone, path, "queue_type_masks", p.queue_type_masks);
  uint32_t masks_before = 0;
  for (size_t q = 0; q < 3; ++q) {
    if ((p.queue_count_addrs[q] & 1) != 0) {
      cfg_fail("{}: [widescreen.cull.aspect_cone] queue_count_addrs values must be halfword-aligned", path);
    }
    if (p.queue_capacities[q] < 1 || p.queue_capacities[q] > 32767) {
      cfg_fail("{}: [widescreen.cull.aspect_cone] queue_capacities values must be in [1, 32767]", path);
    }
    // The reserve must leave at least one entry in each queue: with queue_reserve = 16, a capacity
    // of 16 fails and 17 passes.
    if (p.queue_reserve >= p.queue_capacities[q]) {
      cfg_fail("{}: [widescreen.cull.aspect_cone] queue_reserve must be smaller than every queue capacity", path);
    }
    // masks_before gathers the bits of the earlier queues, so a type bit can belong to one queue
    // at most. Masks 0x1, 0x6, 0x4 fail at the third, since 0x7 and 0x4 share a bit. A zero mask
    // overlaps nothing and is accepted.
    if (q > 0 && (p.queue_type_masks[q] & masks_before) != 0) {
      cfg_fail("{}: [widescreen.cull.aspect_cone] queue_type_masks must not overlap", path);
    }
    masks_before |= p.queue_type_masks[q];
  }

  const toml::value* sites = cfg_find(cone, "sites");
  // An absent list and an empty one are treated alike: a cone table without sites is an error.
  if (!sites || cfg_as_array(*sites).empty()) {
    cfg_fail("{}: [widescreen.cull.aspect_cone] requires at least one [[...sites]] entry", path);
  }
  std::set<uint32_t> seen;
  for (const toml::value& e : cfg_as_array(*sites)) {
    AspectConeSite s;
    s.address = req_hex(e, "address", "widescreen.cull.aspect_cone.sites.address");
    s.expected = req_hex(e, "expected", "widescreen.cull.aspect_cone.sites.expected");
    // Only signed compares are accepted, so SLTU (funct 0x2B) and SLTIU (opcode 0x0B) are refused.
    // For SLT the unused shift field must be zero as well.
    const bool slt = opcode(s.expected) == 0 && shamt_of(s.expected) == 0 && funct_of(s.expected) == 0x2A;
    const bool slti = opcode(s.expected) == 0x0A;
    if (!slt && !slti) cfg_fail("{}: [[widescreen.cull.aspect_cone.sites]] expected must be signed SLTI or SLT", path);
    // SLT carries no immediate, so without a threshold it fails the range test.
    s.cosine_threshold = lenient_int32(e, "cosine_threshold", slti ? static_cast<int32_t>(s.expected & 0xFFFF) : 0);
    // When the file gives no threshold, an SLTI supplies its own immediate: 0x284202D4 yields 724.
    // The immediate is taken without sign extension, so a negative one such as 0xFFF0 counts as
    // 65520 and fails here.
    if (s.cosine_threshold < 1 || s.cosine_threshold > 1023) {
      cfg_fail(
          "{}: [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and is required for SLT)",
          path);
    }
    // A register the site does not name comes from the table-wide setting already checked above.
    s.object_reg = cfg_read_aspect_cone_sites(e, path, "object_reg", p.object_reg);
    s.x_reg = cfg_read_aspect_cone_sites(e, path, "x_reg", p.x_reg);
    s.z_reg = cfg_read_aspect_cone_sites(e, path, "z_reg", p.z_reg);
    s.y_reg = cfg_read_aspect_cone_sites(e, path, "y_reg", p.y_reg);
    const toml::value* guard = cfg_find(e, "queue_guard");
    // The guard is on unless the file says false; a value that is not a boolean also leaves it on.
    s.queue_guard = (guard && guard->is_boolean()) ? guard->as_boolean() : true;
    if ((s.address & 3) != 0) cfg_fail("{}: aspect-cone address 0x{:08X} is not instruction-aligned", path, s.address);
    if (!seen.insert(s.address & kPhysAligned).second) {
      cfg_fail("{}: duplicate aspect-cone address 0x{:08X}", path, s.address);
    }
    ws.aspect_cone_sites.push_back(s);
  }
}

// Fills the culling part of the record: first the plain address lists, then the sub-tables whose
// entries carry an expected word, then the pixel guards and switches. Any of the keys may be left
// out.
void read_cull(WidescreenConfig& ws, const toml::value& cull, const std::string& path) {
  cfg_as_table(cull);
  const std::pair<const char*, std::vector<uint32_t>*> families[] = {
      {"bias_sites", &ws.bias_sites},
      {"bias_lower_sites", &ws.bias_lower_sites},
      {"range_sites", &ws.range_sites},
      {"a1_sites", &ws.a1_sites},
      {"screen_x_sites", &ws.screen_x_sites},
      {"slti_sites", &ws.slti_sites},
      {"slti_lower_sites", &ws.slti_lower_sites},
      {"bltz_sites", &ws.bltz_sites},
      {"negsub_sites", &ws.negsub_sites},
      {"vxrange_sites", &ws.vxrange_sites},
      {"depth_sites", &ws.depth_sites},
      {"plane_nx_sites", &ws.plane_nx_sites},
      {"xclip_load_sites", &ws.xclip_load_sites},
      {"nclip_keep_sites", &ws.nclip_keep_sites},
      {"nclip_exact_sites", &ws.nclip_exact_sites},
      {"branch_keep_sites", &ws.branch_keep_sites},
      {"bgez_sites", &ws.bgez_sites},
      {"clip_edge_x_load_sites", &ws.clip_edge_x_load_sites},
  };
  // Each key is paired with the vector it fills, so a new plain list needs only another row in the
  // table above. Missing keys leave their vector as it was.
  for (const auto& [key, list] : families) cfg_read_cull_family(cull, key, *list);

  if (const toml::value* v = cfg_find(cull, "clip_edge_width")) {
    const int64_t width = cfg_as_int(*v);
    // Checked while still 64 bits wide, so the narrowing below cannot change the value.
    if (width < 1 || width > 1024) cfg_fail("{}: [widescreen.cull] clip_edge_width must be 1..1024", path);
    ws.clip_edge_width = static_cast<int32_t>(width);
  }
  if (const toml::value* v = cfg_find(cull, "masked_reject")) read_masked_reject(ws, *v);
  if (const toml::value* v = cfg_find(cull, "keep")) read_keep(ws, *v, path);
  if (const toml::value* v = cfg_find(cull, "scale")) read_scale(ws, *v, path);
  if (const toml::value* v = cfg_find(cull, "angle")) read_angle(ws, *v, path);
  if (const toml::value* v = cfg_find(cull, "aspect_cone")) read_aspect_cone(ws, *v, path);

  if (const toml::value* v = cfg_find(cull, "guard_pixels")) {
    const int32_t g = low32(cfg_as_int(*v));
    // The unsigned cast folds the lower limit into the upper one: -1 becomes 4294967295 and is
    // rejected along with 257.
    if (static_cast<uint32_t>(g) > 256) cfg_fail("{}: [widescreen.cull] guard_pixels must be in [0, 256]", path);
    ws.guard_pixels = g;
  }
  if (const toml::value* v = cfg_find(cull, "activation_guard_pixels")) {
    const int32_t g = low32(cfg_as_int(*v));
    if (static_cast<uint32_t>(g) > 256) {
      cfg_fail("{}: [widescreen.cull] activation_guard_pixels must be in [0, 256]", path);
    }
    ws.activation_guard_pixels = g;
  }
  if (cfg_find(cull, "screen_w_imms")) {
    // The family reader appends, so the list is emptied first and the file's values replace the
    // initial ones. This happens only when the key is present; an empty list in the file leaves
    // the record's list empty.
    ws.screen_w_imms.clear();
    cfg_read_cull_family(cull, "screen_w_imms", ws.screen_w_imms);
  }
  if (cfg_find(cull, "screen_h_imms")) {
    ws.screen_h_imms.clear();
    cfg_read_cull_family(cull, "screen_h_imms", ws.screen_h_imms);
  }
  ws.auto_screen_x = get_bool(cull, "auto_screen_x", false);
  ws.auto_backdrop = get_bool(cull, "auto_backdrop", false);
}

// Reads sites that build a screen-edge constant, either with a LUI or with a single ADDIU or ORI
// from $zero.
void read_signed_x_bounds(WidescreenConfig& ws, const toml::value& list, const std::string& path) {
  std::set<uint32_t> seen;
  for (const toml::value& e : cfg_as_array(list)) {
    SignedXBoundSite s;
    s.address = req_hex(e, "address", "widescreen.signed_x_bound.address");
    s.expected = req_hex(e, "expected", "widescreen.signed_x_bound.expected");
    const uint32_t op = opcode(s.expected);
    if (op != 0x09 && op != 0x0D && op != 0x0F) {
      cfg_fail("{}: [[widescreen.signed_x_bound]] expected must be LUI or ADDIU/ORI", path);
    }
    // LUI holds just the upper half of a constant, so the tests on the source, the target and the
    // low half apply to the other two forms only. 0x24030140 (ADDIU, rt = 3, value 320) passes
    // them.
    if (op != 0x0F) {
      if (rs_of(s.expected) != 0)
        cfg_fail("{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must use rs=$zero", path);
      if (rt_of(s.expected) == 0)
        cfg_fail("{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must not write $zero", path);
      if ((s.expected & 0xFFFF) == 0) {
        cfg_fail("{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must have a non-zero signed screen edge", path);
      }
    }
    if (!seen.insert(s.address & kPhys).second) {
      cfg_fail("{}: duplicate [[widescreen.signed_x_bound]] address 0x{:08X}", path, s.address);
    }
    ws.signed_x_bounds.push_back(s);
  }
}

// Fills the 2D background parameters. The site addresses and init_func become 0 when their key is
// absent.
void read_bg2d(Bg2dParams& b, const toml::value& t) {
  cfg_as_table(t);
  b.count_site = cfg_read_bg2d(t, "count_site");
  b.startcol_site = cfg_read_bg2d(t, "startcol_site");
  b.startx_site = cfg_read_bg2d(t, "startx_site");
  b.stream_left_site = cfg_read_bg2d(t, "stream_left_site");
  b.stream_right_site = cfg_read_bg2d(t, "stream_right_site");
  b.bufbase_site = cfg_read_bg2d(t, "bufbase_site");
  b.cap_site = cfg_read_bg2d(t, "cap_site");
  // cfg_read_bg2d returns 0 for a missing key, so these four are assigned only when present;
  // without the test an omitted key would wipe the value the record started with.
  if (cfg_find(t, "layer_base")) b.layer_base = cfg_read_bg2d(t, "layer_base");
  if (cfg_find(t, "ring_base")) b.ring_base = cfg_read_bg2d(t, "ring_base");
  if (cfg_find(t, "map_size_addr")) b.map_size_addr = cfg_read_bg2d(t, "map_size_addr");
  if (cfg_find(t, "layer_stride_addr")) b.layer_stride_addr = cfg_read_bg2d(t, "layer_stride_addr");
  b.ring_cols = cfg_read_bg2d_int(t, "ring_cols", 64);
  b.layer_count = cfg_read_bg2d_int(t, "layer_count", 3);
  b.layer_struct_stride = cfg_read_bg2d_int(t, "layer_struct_stride", 84);
  b.packet_cap = cfg_read_bg2d_int(t, "packet_cap", 1000);
  // A power of two shares no bits with the number below it: 64 & 63 is 0, while 48 & 47 is 32 and
  // fails. Zero would slip through this test, but the integer reader has already refused it.
  if ((b.ring_cols & (b.ring_cols - 1)) != 0) cfg_fail("widescreen.bg2d.ring_cols must be a power of two");
  b.init_func = cfg_read_bg2d(t, "init_func");
}

// Reads the keys that stand directly in [widescreen]. Settings that depend on each other are
// checked here, once both have been looked up.
void read_widescreen_table(WidescreenConfig& ws, const toml::value& w, const std::string& path) {
  if (const toml::value* v = cfg_find(w, "sprite_tag_funcs"))
    ws.sprite_tag_funcs = cfg_hex_list(*v, "widescreen.sprite_tag_funcs");
  if (const toml::value* v = cfg_find(w, "sprite_anchor_addr")) {
    ws.sprite_anchor_addr = cfg_hex_value(*v, "widescreen.sprite_anchor_addr");
  }
  // An address of 0 counts as not set, so writing it as zero fails just like leaving it out. An
  // empty function list needs no anchor.
  if (!ws.sprite_tag_funcs.empty() && ws.sprite_anchor_addr == 0) {
    cfg_fail("{}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr", path);
  }
  ws.hud_sprt_squash = get_bool(w, "hud_sprt_squash", false);
  ws.auto_ui_squash = get_bool(w, "auto_ui_squash", false);
  // The word is stored as a number, 0 for edges and 1 for in_place. Without the key the record
  // keeps its initial choice, and an unknown word is an error.
  if (const toml::value* v = cfg_find(w, "auto_ui_anchor")) {
    const std::string word = cfg_as_string(*v);
    if (word == "edges") {
      ws.auto_ui_anchor = 0;
    } else if (word == "in_place") {
      ws.auto_ui_anchor = 1;
    } else {
      cfg_fail("{}: [widescreen] auto_ui_anchor must be \"edges\" or \"in_place\", got \"{}\"", path, word);
    }
  }
  if (const toml::value* v = cfg_find(w, "auto_ui_size")) {
    const std::string word = cfg_as_string(*v);
    if (word == "original") {
      ws.auto_ui_size = 0;
    } else if (word == "proportional") {
      ws.auto_ui_size = 1;
    } else {
      cfg_fail("{}: [widescreen] auto_ui_size must be \"original\" or \"proportional\", got \"{}\"", path, word);
    }
  }
  ws.full_2d = get_bool(w, "full_2d", false);
  ws.gte_game_mode = get_bool(w, "gte_game_mode", false);
  ws.precise_nclip = get_bool(w, "precise_nclip", false);

  const toml::value* gs_addr = cfg_find(w, "gameplay_state_addr");
  const toml::value* gs_values = cfg_find(w, "gameplay_state_values");
  // True when exactly one of the pair is present. After this check, testing gs_addr alone is
  // enough before both pointers are used.
  if ((gs_addr != nullptr) != (gs_values != nullptr)) {
    cfg_fail("{}: [widescreen] gameplay_state_addr and gameplay_state_values must be set together", path);
  }
  if (gs_addr) {
    ws.gameplay_state_addr = cfg_hex_value(*gs_addr, "widescreen.gameplay_state_addr");
    ws.gameplay_state_values = cfg_hex_list(*gs_values, "widescreen.gameplay_state_values");
    if (ws.gameplay_state_values.empty()) cfg_fail("{}: [widescreen] gameplay_state_values must not be empty", path);
  }

  ws.native_wide = get_bool(w, "native_wide", true);
  ws.nw_hud_corners = get_bool(w, "nw_hud_corners", false);
  const toml::value* lo = cfg_find(w, "nw_left_hud_packet_lo");
  const toml::value* hi = cfg_find(w, "nw_left_hud_packet_hi");
  if ((lo != nullptr) != (hi != nullptr)) {
    cfg_fail("{}: [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together", path);
  }
  if (lo) {
    ws.nw_left_hud_packet_lo = cfg_hex_value(*lo, "widescreen.nw_left_hud_packet_lo");
    ws.nw_left_hud_packet_hi = cfg_hex_value(*hi, "widescreen.nw_left_hud_packet_hi");
    // Equal ends are refused as well, so a stored range has lo below hi.
    if (ws.nw_left_hud_packet_lo >= ws.nw_left_hud_packet_hi) {
      cfg_fail("{}: [widescreen] nw_left_hud_packet range is empty or reversed", path);
    }
  }
  ws.nw_backdrop = get_bool(w, "nw_backdrop", false);
  ws.clear_reveal = get_bool(w, "clear_reveal", false);
  ws.nw_flat_backdrop = get_bool(w, "nw_flat_backdrop", false);
  ws.nw_phase_backdrop = get_bool(w, "nw_phase_backdrop", false);
  ws.nw_textured_edges = get_bool(w, "nw_textured_edges", false);
  if (const toml::value* v = cfg_find(w, "nw_textured_edge_scale")) {
    const int32_t scale = low32(cfg_as_int(*v));
    // Zero is accepted apart from the range: 0, 100 and 400 pass, 50 and 401 fail.
    if (scale != 0 && (scale < 100 || scale > 400)) {
      cfg_fail("{}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]", path);
    }
    ws.nw_textured_edge_scale = scale;
  }
  ws.nw_full_mirror = get_bool(w, "nw_full_mirror", false);
  if (const toml::value* v = cfg_find(w, "signed_x_bound")) read_signed_x_bounds(ws, *v, path);
  ws.offer = get_bool(w, "offer", true);
  ws.offer_ultrawide = get_bool(w, "offer_ultrawide", false);
  ws.adaptive_view = get_bool(w, "adaptive_view", false);
}

}  // namespace

void cfg_read_cull_family(const toml::value& table, const char* key, std::vector<uint32_t>& list) {
  const toml::value* v = cfg_find(table, key);
  if (!v) return;
  // The values are converted into a separate list first, so the caller's list is touched only
  // after the whole array has been read.
  const std::vector<uint32_t> values = cfg_hex_list(*v, fmt::format("widescreen.cull.{}", key));
  list.insert(list.end(), values.begin(), values.end());
}

// Reads one of the cone's three-element arrays. The key is required, and the size is checked
// before any element is written to out.
void cfg_read_aspect_cone(const toml::value& table, const std::string& config_path, const char* key,
                          std::array<uint32_t, 3>& out) {
  const toml::array& values = cfg_as_array(toml::find(table, key));
  if (values.size() != 3) {
    cfg_fail("{}: [widescreen.cull.aspect_cone] {} must contain exactly three values", config_path, key);
  }
  const std::string field = fmt::format("widescreen.cull.aspect_cone.{}", key);
  for (size_t i = 0; i < 3; ++i) out[i] = cfg_hex_value(values[i], field);
}

int32_t cfg_read_aspect_cone_sites(const toml::value& site, const std::string& config_path, const char* key,
                                   int32_t fallback) {
  const toml::value* v = cfg_find(site, key);
  const int32_t reg = v ? low32(cfg_as_int(*v)) : fallback;
  // Applies to the fallback too, and the unsigned cast makes a negative index fail as a large
  // number.
  if (static_cast<uint32_t>(reg) > 31) {
    cfg_fail("{}: [[widescreen.cull.aspect_cone.sites]] {} must be in [0, 31]", config_path, key);
  }
  return reg;
}

// Returns 0 for a missing key, so a caller that must tell absent from zero has to look the key up
// itself, as read_bg2d does for the optional bases.
uint32_t cfg_read_bg2d(const toml::value& table, const char* key) {
  const toml::value* v = cfg_find(table, key);
  return v ? cfg_hex_value(*v, fmt::format("widescreen.bg2d.{}", key)) : 0;
}

uint32_t cfg_read_bg2d_int(const toml::value& table, const char* key, uint32_t fallback) {
  const toml::value* v = cfg_find(table, key);
  if (!v) return fallback;
  const int64_t n = cfg_as_int(*v);
  // The range is tested in 64 bits because the upper limit, 4294967295, does not fit a signed
  // 32-bit integer. An explicit 0 is an error; only a missing key gives the fallback.
  if (n < 1 || n > 4294967295LL) cfg_fail("widescreen.bg2d.{} must be a positive 32-bit integer", key);
  return static_cast<uint32_t>(n);
}

void cfg_read_widescreen_tables(GameConfig& cfg, const toml::value& root, const std::string& config_path) {
  WidescreenConfig& ws = cfg.widescreen;
  // Resets the whole record so that nothing from an earlier load remains. This also empties
  // draw_distance_clamps, which lives in the same record, so cfg_read_draw_distance has to run
  // after this function or its sites are lost.
  ws = WidescreenConfig{};
  const toml::value* w = cfg_find(root, "widescreen");
  if (!w) return;
  cfg_as_table(*w);
  read_widescreen_table(ws, *w, config_path);
  if (const toml::value* cull = cfg_find(*w, "cull")) read_cull(ws, *cull, config_path);
  if (const toml::value* t = cfg_find(*w, "bg2d")) read_bg2d(ws.bg2d, *t);
  if (const toml::value* t = cfg_find(*w, "backdrop")) {
    cfg_as_table(*t);
    if (const toml::value* v = cfg_find(*t, "x_sites"))
      ws.backdrop_x_sites = cfg_hex_list(*v, "widescreen.backdrop.x_sites");
    if (const toml::value* v = cfg_find(*t, "unsquash_funcs")) {
      ws.backdrop_unsquash_funcs = cfg_hex_list(*v, "widescreen.backdrop.unsquash_funcs");
    }
  }
  if (const toml::value* t = cfg_find(*w, "dome")) {
    cfg_as_table(*t);
    if (const toml::value* v = cfg_find(*t, "call_sites"))
      ws.dome_call_sites = cfg_hex_list(*v, "widescreen.dome.call_sites");
  }
}

// Reads [[draw_distance.clamp]]. It replaces only its own list inside the widescreen record and
// leaves the other fields alone. Without the table or the clamp key the list ends up empty.
void cfg_read_draw_distance(GameConfig& cfg, const toml::value& root, const std::string& config_path) {
  std::vector<DrawDistanceClampSite>& out = cfg.widescreen.draw_distance_clamps;
  out.clear();
  const toml::value* dd = cfg_find(root, "draw_distance");
  if (!dd) return;
  const toml::value* clamps = cfg_find(*dd, "clamp");
  if (!clamps) return;
  std::set<uint32_t> seen;
  for (const toml::value& e : cfg_as_array(*clamps)) {
    DrawDistanceClampSite s;
    s.address = req_hex(e, "address", "draw_distance.clamp.address");
    s.expected = req_hex(e, "expected", "draw_distance.clamp.expected");
    // Both numbers stay 64 bits wide until their range checks have passed, so an oversized value
    // is seen as written and not after wrapping.
    const int64_t reg = cfg_as_int(toml::find(e, "reg"));
    const int64_t max = cfg_as_int(toml::find(e, "max"));
    if ((s.address & 3) != 0) {
      cfg_fail("{}: draw-distance clamp address 0x{:08X} is not instruction-aligned", config_path, s.address);
    }
    if (!seen.insert(s.address & kPhysAligned).second) {
      cfg_fail("{}: duplicate draw-distance clamp address 0x{:08X}", config_path, s.address);
    }
    // Register 0 is left out because $zero is hardwired and cannot hold a clamped value.
    if (reg < 1 || reg > 31) cfg_fail("{}: draw-distance clamp at 0x{:08X}: reg must be 1..31", config_path, s.address);
    // A value survives the round trip through 32 bits only if it fits: 2147483647 passes, while
    // 2147483648 comes back negative and fails.
    if (max != static_cast<int64_t>(static_cast<int32_t>(max))) {
      cfg_fail("{}: draw-distance clamp at 0x{:08X}: max is not a signed 32-bit value", config_path, s.address);
    }
    const uint32_t r = static_cast<uint32_t>(reg);
    const uint32_t op = opcode(s.expected);
    const uint32_t f = funct_of(s.expected);
    bool reads = false;
    // The range runs from ADDI to XORI, whose one source is rs; rt is their target and does not
    // count as a read. LUI, at 0x0F, reads no register and is left out.
    if (op >= 0x08 && op <= 0x0E) {
      reads = rs_of(s.expected) == r;
    } else if (op == 0 && (f == 0x00 || f == 0x02 || f == 0x03)) {
      // Shifts by a constant (SLL, SRL, SRA) take their input from rt.
      reads = rt_of(s.expected) == r;
    } else if (op == 0 && (f == 0x04 || f == 0x06 || f == 0x07 || (f >= 0x20 && f <= 0x27) || f == 0x2A || f == 0x2B)) {
      // Variable shifts, the add-to-NOR group and SLT/SLTU read both registers, so a match on
      // either one will do.
      reads = rs_of(s.expected) == r || rt_of(s.expected) == r;
    }
    // 0x28420800 (SLTI with rs = 2) passes for reg 2 and fails for reg 3. Loads, stores and
    // branches fail for any register. So does a zero word: it decodes as a shift of register 0,
    // and reg starts at 1.
    if (!reads) {
      cfg_fail("{}: draw-distance clamp at 0x{:08X}: expected 0x{:08X} must be an ALU instruction that reads reg {}",
               config_path, s.address, s.expected, reg);
    }
    s.reg = static_cast<int32_t>(reg);
    s.max = static_cast<int32_t>(max);
    out.push_back(s);
  }
}
