// What the debug commands ask of the host front end above them: the
// presentation switches, the window, dynamic resolution, the presenter's
// screenshot slot and the debug-key service. The host implements them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

int scanlines_set(int32_t on, float strength);
// The on flag; the strength when asked for.
int scanlines_get(float* strength);
// A fixed aspect (adaptive 0) or the adaptive limits; 0 when refused.
int display_aspect_set(uint32_t w, uint32_t h, int32_t adaptive);
// 0 without a window or for a side outside 64..16384.
int window_size_set(int32_t w, int32_t h);
// The forced level in force, -1 while dynamic resolution is off.
int32_t dynres_force_set(int32_t level);
// The controller's status as JSON members without braces; their length.
int dynres_status_json(char* buffer, size_t size);
// Leaves a request the presenter serves once with its next window image.
int present_shot_request(const char* path);
uint32_t present_shot_seq_get();
int present_shot_result_get();
// Writes the key's state text; non-zero when the key did something.
int debug_key_unavailable(void* context, char* buffer, int32_t length);

// The native-wide presentation switch; setting it applies the display aspect again.
void ws_nw_set(int32_t on);
int ws_nw_get();

// The video settings in force: the resolution preset in lines (an explicit
// one, else a mod's, else the configured one), the reference lines, the
// requested scale, whether the window has high pixel density, and the
// window and drawable sizes (zeros without a window).
void video_info_get(int32_t* preset, int32_t* reference_lines, int32_t* scale_requested, int32_t* hidpi,
                    int32_t* window_w, int32_t* window_h, int32_t* drawable_w, int32_t* drawable_h);
// Dynamic resolution: the switch, the current level, the floor (0 while it is
// off) and the ceiling.
void video_info_render(int32_t* dynamic, int32_t* level, int32_t* floor, int32_t* ceiling);

// The movie-skip configuration: automatic skip, no-XA-hold, the skip table's
// guest address, the movie id, and the configuration path ("(null)" without one).
void fmv_state_text(int32_t* auto_skip, int32_t* no_xa_hold, int32_t* total_table, int32_t* movie_id,
                    std::string* config_path);

// Non-zero when player 0 or 1 takes its pad from a mod controller source.
bool mod_controller_source_active(uint32_t player);

// Load acceleration: turbo loads and the audio sink used while loading. A
// value of 0 or 1 sets the switch, any other only reads; each returns the
// switch in force.
int32_t host_turbo_loads_switch(int32_t value);
int32_t host_turbo_audio_sink_switch(int32_t value);
// Host frames run with load acceleration on.
uint64_t host_turbo_frames();
// The load acceleration a mod selected: the pace factor of a turbo frame and
// the frames turbo runs on after loading stops.
int32_t host_load_accel_multiplier();
int32_t host_load_accel_release_frames();
// The load-transition ring: each edge of (reading, loading, turbo).
struct HostLoadEdge {
  uint32_t frame, host_ms;
  uint16_t load_run;
  uint8_t reading, loading, turbo;
};
uint64_t host_load_edge_count();
// 0 when the edge is no longer (or not yet) held.
int host_load_edge_get(uint64_t seq, HostLoadEdge* out);

// The host's present ring: one entry per present decision.
struct HostPresentEvent {
  uint32_t frame;
  uint16_t a, b, c, nw_extra;  // display width and height, presented width
  uint8_t kind, fallback, game_mode, present_native_43;
  int32_t since_tag;
  uint16_t gte_verts, ovh_prims;
  uint8_t backdrop;
};
uint64_t host_present_event_count();
// 0 when the entry is no longer (or not yet) held.
int host_present_event_get(uint64_t seq, HostPresentEvent* out);
