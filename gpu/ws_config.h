/*
 * Passes settings across as plain values and lists as a pointer with a count. Where one count
 * follows several arrays, entry i of each describes the same site. The aspect cone has enough of
 * these arrays to bundle them in WsAspectConeSites, and each call of its loader replaces the
 * previous table, clears the counters and forgets which objects were kept.
 */
#pragma once
// Widescreen engine and GTE settings that start-up hands over from the game
// configuration. Addresses are guest addresses; the engine keeps their
// physical part.
#include <cstdint>

void ws_set_local_viewport_width_sites(const uint32_t* sites, int count);
void ws_set_local_viewport_native_wide(int32_t on);
void ws_set_local_viewport_state(uint32_t address, const uint32_t* values, int count);
void ws_set_auto_ui_squash(int32_t on);
void ws_set_auto_ui_in_place(int32_t on);
void ws_set_auto_ui_proportional(int32_t on);
void ws_set_full_2d(int32_t on);
void ws_set_freshfix_params(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr, uint32_t layer_stride_addr,
                            uint32_t ring_cols, uint32_t layer_count, uint32_t layer_struct_stride,
                            uint32_t packet_cap);
void ws_set_gte_game_mode(int32_t on);
void ws_set_precise_nclip(int32_t on);
void ws_set_gameplay_state(uint32_t address, const uint32_t* values, int count);
void ws_set_nw_hud_corners(int32_t on);
void ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t hi);
void ws_set_nw_backdrop(int32_t on);
void ws_set_nw_flat_backdrop(int32_t on);
void ws_set_nw_phase_backdrop(int32_t on);
void ws_set_nw_textured_edges(int32_t on, int32_t scale);
void ws_load_signed_x_bound_pairs(const uint32_t* addresses, const uint32_t* expected, int count);
void ws_set_nw_clear_reveal(int32_t on);
void ws_set_x_margin_pad(int32_t pixels);
void ws_set_site_margin_pad(int32_t pixels);

int ws_load_bias_slti_range_sites(const uint32_t* bias, int bias_count, const uint32_t* slti, int slti_count,
                                  const uint32_t* range, int range_count);
int ws_load_slti_lower_sites(const uint32_t* sites, int count);
int ws_load_address_sites(const uint32_t* sites, int count);
int ws_load_negsub_sites(const uint32_t* sites, int count);
int ws_load_vxrange_sites(const uint32_t* sites, int count);
int ws_load_depth_sites(const uint32_t* sites, int count);
int ws_load_plane_nx_sites(const uint32_t* sites, int count);
int ws_load_xclip_load_sites(const uint32_t* sites, int count);
void ws_load_branch_sites(const uint32_t* bltz, int bltz_count, const uint32_t* bgez, int bgez_count,
                          const uint32_t* keep, int keep_count);
int ws_load_clip_edge_sites(const uint32_t* sites, int count, int32_t width);

void ws_load_cull_keep_sites(const uint32_t* addresses, const uint32_t* expected, const int32_t* results, int count);
void ws_load_masked_reject_sites(const uint32_t* addresses, const uint32_t* expected, const uint32_t* masks, int count);
void ws_load_cull_scale_sites(const uint32_t* addresses, const uint32_t* expected, const int32_t* operands,
                              const int32_t* half_extents, int count);
void ws_load_cull_angle_sites(const uint32_t* addresses, const uint32_t* expected, int count);

// The aspect cone: its sites as parallel arrays, then its parameters.
struct WsAspectConeSites {
  // Required together with expected; if either is null the table stays empty.
  const uint32_t* addresses;
  // The instruction word that should stand at the address. A site whose word differs is not
  // applied, unless the check is called with word 0.
  const uint32_t* expected;
  // Scaled so that 1024 is 1.0, with 1 to 1023 usable. A null array gives 0, for which the cone
  // test sees nothing and no object is rescued.
  const int32_t* cosine_thresholds;
  const int32_t* object_regs;
  // Registers holding the position relative to the cone's apex. x and z span the horizontal plane
  // and y is the height, which is why y comes last.
  const int32_t* x_regs;
  const int32_t* z_regs;
  const int32_t* y_regs;
  // A null array switches the guard on for all sites; otherwise nonzero enables it.
  const int32_t* queue_guards;
  // Clamped to 0 to 256 by the loader.
  int count;
};
// forward_addr points at three consecutive signed halfwords with 4096 as 1.0. The three queue
// arrays hold three entries each; a null array reads as zeros, which leaves the queues unlimited.
// object_type_offset is the distance from the object's address to its type byte.
void ws_load_aspect_cone(const WsAspectConeSites* sites, uint32_t forward_addr, int32_t object_type_offset,
                         int32_t hysteresis_pixels, int32_t queue_reserve, const uint32_t* queue_count_addrs,
                         const int32_t* queue_capacities, const uint32_t* queue_type_masks);

void gte_load_rtp_site_list(const uint32_t* sites, int count);
void ws_set_pair_flags(int32_t auto_screen_x, int32_t auto_backdrop);
void ws_load_xy_site_pairs(const uint32_t* widths, int width_count, const uint32_t* heights, int height_count);
void ws_load_backdrop_x_sites(const uint32_t* sites, int count);
