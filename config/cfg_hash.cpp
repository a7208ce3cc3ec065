// The game configuration hash: FNV-1a over one byte stream made from the site
// lists and records of game.toml. The external overlay compiler computes the
// same stream, so its layout (labels, order, masking, counts) must not drift.
#include <algorithm>
#include <cstring>
#include <tuple>

#include "config/game_config.h"

namespace {

// Boils a GameConfig down to one 32-bit value by pushing labels, counts and words through a single
// running hash. cfg_game_config_hash walks the configuration in a fixed sequence: address lists go
// through plain to cfg_site_table_sort_hash, and lists of structures go through records. Both sort
// a copy, so the const configuration keeps its file order. Each step starts from the value the
// step before it left, so adding, dropping or moving one call changes the stream from there on.
constexpr uint32_t kHashStart = 0x8FA669A6u;
constexpr uint32_t kFnvPrime = 16777619u;

void mix_byte(uint32_t& h, uint8_t b) {
  h = (h ^ b) * kFnvPrime;
}

// Shifts fix the byte order as lowest first on any host: 0x80010000 enters as 00 00 01 80.
void mix_word(uint32_t& h, uint32_t w) {
  for (int i = 0; i < 4; ++i) mix_byte(h, static_cast<uint8_t>(w >> (8 * i)));
}

// The closing zero byte marks where the label ends, so a label that is a prefix of another, such
// as cull_slti and cull_slti_lower, cannot run into the data after it.
void mix_label(uint32_t& h, const char* label) {
  for (const char* p = label; *p != '\0'; ++p) mix_byte(h, static_cast<uint8_t>(*p));
  mix_byte(h, 0);
}

// The count is cut to 32 bits so that the width of size_t on the host does not alter the stream.
void mix_count(uint32_t& h, size_t n) {
  mix_word(h, static_cast<uint32_t>(n));
}

// Works on a copy because cfg_site_table_sort_hash sorts and shrinks the vector it is given.
void plain(uint32_t& h, const char* label, const std::vector<uint32_t>& sites) {
  std::vector<uint32_t> copy = sites;
  cfg_site_table_sort_hash(h, label, copy);
}

// An empty list adds nothing here, while plain still adds the label and a zero count. Swapping one
// helper for the other changes the hash of every configuration whose list is empty.
void plain_if_any(uint32_t& h, const char* label, const std::vector<uint32_t>& sites) {
  if (!sites.empty()) plain(h, label, sites);
}

// A record list: label, count, then each record's words, sorted by key.
template <typename Record, typename Key, typename Words>
void records(uint32_t& h, const char* label, const std::vector<Record>& list, Key key, Words words) {
  std::vector<Record> copy = list;
  // The sort is stable, so records with equal keys stay in file order. Duplicates are kept and
  // counted, unlike in the address lists.
  std::stable_sort(copy.begin(), copy.end(), [&](const Record& a, const Record& b) { return key(a) < key(b); });
  mix_label(h, label);
  mix_count(h, copy.size());
  for (const Record& r : copy) words(r);
}

// Keeps the low 29 bits, so 0x80010000 and 0xA0010000 both hash as 0x00010000.
constexpr uint32_t kPhysMask = 0x1FFFFFFFu;

}  // namespace

// Changes the caller's vector. The count is taken after duplicates go: {0x20, 0x10, 0x20} adds the
// label, 2, 0x10, 0x20.
void cfg_site_table_sort_hash(uint32_t& hash, const char* label, std::vector<uint32_t>& sites) {
  mix_label(hash, label);
  std::sort(sites.begin(), sites.end());
  sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
  mix_count(hash, sites.size());
  for (uint32_t v : sites) mix_word(hash, v);
}

uint32_t cfg_game_config_hash(const GameConfig& cfg) {
  const WidescreenConfig& ws = cfg.widescreen;
  uint32_t h = kHashStart;
  auto word = [&h](uint32_t w) { mix_word(h, w); };

  plain(h, "sprite_tag_funcs", ws.sprite_tag_funcs);
  plain(h, "mod_function_entry_funcs", cfg.mod_function_entry_funcs);
  if (!ws.masked_reject.empty()) {
    records(
        h, "cull_masked_reject", ws.masked_reject, [](const MaskedRejectSite& r) { return r.address & kPhysMask; },
        [&](const MaskedRejectSite& r) {
          word(r.address & kPhysMask);
          word(r.expected);
          word(r.reject_mask);
        });
  }
  plain_if_any(h, "mod_instruction_sites", cfg.mod_instruction_sites);
  plain(h, "cull_bias", ws.bias_sites);
  plain_if_any(h, "cull_bias_lower", ws.bias_lower_sites);
  plain(h, "cull_range", ws.range_sites);
  plain(h, "cull_a1", ws.a1_sites);
  plain(h, "cull_screen_x", ws.screen_x_sites);
  plain(h, "cull_slti", ws.slti_sites);
  plain(h, "cull_slti_lower", ws.slti_lower_sites);
  plain(h, "cull_bltz", ws.bltz_sites);
  plain(h, "cull_negsub", ws.negsub_sites);
  plain(h, "cull_vxrange", ws.vxrange_sites);
  plain(h, "cull_depth", ws.depth_sites);
  plain(h, "cull_plane_nx", ws.plane_nx_sites);
  plain(h, "cull_xclip_load", ws.xclip_load_sites);
  plain(h, "cull_nclip_keep", ws.nclip_keep_sites);
  plain(h, "cull_nclip_exact", ws.nclip_exact_sites);
  plain(h, "cull_branch_keep", ws.branch_keep_sites);
  plain(h, "cull_w_imms", ws.screen_w_imms);
  plain(h, "cull_h_imms", ws.screen_h_imms);
  plain(h, "backdrop_x", ws.backdrop_x_sites);
  plain(h, "backdrop_unsquash", ws.backdrop_unsquash_funcs);
  plain_if_any(h, "cull_bgez", ws.bgez_sites);
  // The width enters only together with these sites. An explicit clip_edge_width wins, then the
  // first screen_w_imms entry as stored, then 320: with no explicit width and {384, 320} the word
  // is 384, because plain sorted only a copy.
  if (!ws.clip_edge_x_load_sites.empty()) {
    plain(h, "cull_clip_edge_x_load", ws.clip_edge_x_load_sites);
    uint32_t width = 320;
    if (ws.clip_edge_width != 0) {
      width = static_cast<uint32_t>(ws.clip_edge_width);
    } else if (!ws.screen_w_imms.empty()) {
      width = ws.screen_w_imms.front();
    }
    word(width);
  }
  plain_if_any(h, "local_viewport_width", cfg.local_viewport_width_sites);

  mix_label(h, "flags");
  word(ws.auto_screen_x ? 1 : 0);
  word(ws.auto_backdrop ? 1 : 0);
  word(ws.bg2d.init_func);
  word(static_cast<uint32_t>(ws.guard_pixels));
  word(static_cast<uint32_t>(ws.activation_guard_pixels));

  records(
      h, "signed_x_bounds", ws.signed_x_bounds,
      [](const SignedXBoundSite& r) { return std::make_tuple(r.address, r.expected); },
      [&](const SignedXBoundSite& r) {
        word(r.address);
        word(r.expected);
      });
  records(
      h, "cull_keep", ws.keep,
      [](const CullKeepSite& r) { return std::make_tuple(r.address, r.expected, static_cast<uint32_t>(r.result)); },
      [&](const CullKeepSite& r) {
        word(r.address);
        word(r.expected);
        word(static_cast<uint32_t>(r.result));
      });
  if (!ws.scale.empty()) {
    // The address alone is the key, so two entries for one address hash in file order.
    records(
        h, "cull_scale", ws.scale, [](const CullScaleSite& r) { return r.address; },
        [&](const CullScaleSite& r) {
          word(r.address);
          word(r.expected);
          word(static_cast<uint32_t>(r.operand));
          word(static_cast<uint32_t>(r.half_extent));
        });
  }
  records(
      h, "cull_angle", ws.angle, [](const CullAngleSite& r) { return std::make_tuple(r.address, r.expected); },
      [&](const CullAngleSite& r) {
        word(r.address);
        word(r.expected);
      });
  records(
      h, "aspect_cone", ws.aspect_cone_sites,
      [](const AspectConeSite& r) { return std::make_tuple(r.address, r.expected); },
      [&](const AspectConeSite& r) {
        word(r.address);
        word(r.expected);
        word(static_cast<uint32_t>(r.cosine_threshold));
        word(static_cast<uint32_t>(r.object_reg));
        word(static_cast<uint32_t>(r.x_reg));
        word(static_cast<uint32_t>(r.z_reg));
        word(static_cast<uint32_t>(r.y_reg));
        word(r.queue_guard ? 1 : 0);
      });

  // These parameters have no label and are hashed even when there are no cone sites; the record
  // count above tells where they begin.
  const AspectConeParams& ac = ws.aspect_cone;
  word(ac.forward_addr);
  word(static_cast<uint32_t>(ac.object_type_offset));
  word(static_cast<uint32_t>(ac.object_reg));
  word(static_cast<uint32_t>(ac.x_reg));
  word(static_cast<uint32_t>(ac.z_reg));
  word(static_cast<uint32_t>(ac.y_reg));
  word(static_cast<uint32_t>(ac.hysteresis_pixels));
  word(static_cast<uint32_t>(ac.queue_reserve));
  // The queue arrays are neither sorted nor counted, so swapping two entries changes the hash.
  for (uint32_t v : ac.queue_count_addrs) word(v);
  for (int32_t v : ac.queue_capacities) word(static_cast<uint32_t>(v));
  for (uint32_t v : ac.queue_type_masks) word(v);

  // The key covers each word that is hashed, so the order of patches in the file has no effect.
  records(
      h, "instruction_patches", cfg.patches,
      [](const RecompilerPatch& r) { return std::make_tuple(r.address & kPhysMask, r.expected, r.replacement); },
      [&](const RecompilerPatch& r) {
        word(r.address & kPhysMask);
        word(r.expected);
        word(r.replacement);
      });

  mix_label(h, "load_charge_batch");
  word(cfg.load_charge_batch ? 1 : 0);
  // Sorted by hand because repeated addresses must stay: {0x10, 0x10} counts as 2 here but would
  // count as 1 through plain.
  std::vector<uint32_t> batch = cfg.load_charge_batch_funcs;
  std::sort(batch.begin(), batch.end());
  mix_count(h, batch.size());
  for (uint32_t v : batch) word(v);
  return h;
}
