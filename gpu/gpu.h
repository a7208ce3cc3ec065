#pragma once
// The emulated GPU: its register and command state, the VRAM image, the read
// ports, GP1, the GP0 command port with its VRAM transfers, VBlank, and the
// displayed rectangle. Drawing goes through the backend wrappers (gpu/backend.h).
#include <cstdint>
#include <cstdio>
#include "devices/hooks/gpu_ports.h"

inline constexpr int VRAM_WIDTH = 1024;
inline constexpr int VRAM_HEIGHT = 512;

// The 1024 x 512 VRAM image, row-major, pixel (x, y) at y * 1024 + x.
extern uint16_t gpu_vram[VRAM_WIDTH * VRAM_HEIGHT];

// The GPU's register and command state, in the order of the state dump.
struct GpuState {
  uint32_t texpage_x;
  uint32_t texpage_y;
  uint32_t semi_transparency;
  uint32_t texpage_colors;
  uint32_t dither_enabled;
  uint32_t draw_to_display;
  uint32_t texture_disable;
  uint32_t texture_window_value;
  uint32_t set_mask_bit;
  uint32_t check_mask_bit;
  uint32_t interlace_field;
  uint32_t reverse_flag;
  int32_t draw_area_left, draw_area_top;
  int32_t draw_area_right, draw_area_bottom;
  int32_t draw_offset_x, draw_offset_y;
  uint32_t hres1;
  uint32_t hres2;
  uint32_t vres;
  uint32_t video_mode;
  uint32_t display_depth;
  uint32_t vertical_interlace;
  uint32_t display_disabled;
  uint32_t irq1_flag;
  uint32_t dma_direction;
  uint32_t lcf;
  uint32_t display_area_x;
  uint32_t display_area_y;
  uint32_t h_display_x1, h_display_x2;
  uint32_t v_display_y1, v_display_y2;
  uint32_t gpuread_latch;
  uint32_t gp0_state;
  uint32_t gp0_words_collected, gp0_words_needed;
  uint32_t gp0_cmd_buf[16];
  uint32_t gp0_next_source_addr;
  uint32_t gp0_cmd_source_addr;
  uint16_t polyline_color, polyline_prev_c;
  int32_t polyline_prev_x, polyline_prev_y;
  uint32_t polyline_semi_trans;
  uint32_t polyline_has_prev;
  uint16_t vram_write_x, vram_write_y, vram_write_w, vram_write_h;
  uint16_t vram_write_col, vram_write_row;
  uint32_t vram_write_remaining;
  uint32_t vram_read_active;
  uint16_t vram_read_x, vram_read_y, vram_read_w, vram_read_h, vram_read_col, vram_read_row;
};

// GP0 port states.
enum Gp0State : uint32_t {
  GP0_AWAIT_COMMAND = 0,
  GP0_COLLECTING = 1,
  GP0_CPU_TO_VRAM = 2,
  GP0_FLAT_POLYLINE = 3,
  GP0_SHADED_POLYLINE = 4,
};

extern GpuState g_gpu;

// The displayed rectangle derived from the registers.
struct GpuDisplayInfo {
  uint32_t display_x;
  uint32_t display_y;
  uint32_t width;
  uint32_t height;
  uint32_t frame_height;
  uint32_t crop_top;
  uint32_t crop_offset;
  int32_t screen_offset_y;
  int32_t depth24;
  uint32_t disabled;
};

// ---- registers, GP1, VBlank ----
void gpu_power_on();
void gpu_reset(int clear_vram);
void gpu_set_pal(int flag);
uint32_t gpu_read_status();
// The same word without the effects of a guest read.
uint32_t gpu_status_peek();
uint32_t gpu_read_data();
void gp1_write(uint32_t word);
void set_frame_callback(void (*fn)());
void gpu_run_deferred_frame_callback();
void gpu_frame_callback_reset();
void gpu_frame_callback_clear_busy();
int gpu_display_info(GpuDisplayInfo* out);
int gpu_display_is_24bit();
void gpu_display_ranges(uint32_t* x1, uint32_t* x2, uint32_t* y1, uint32_t* y2, uint32_t* hres1, uint32_t* hres2);
uint16_t* gpu_vram_pointer();
int gpu_display24_row_limit(int x, int n);
void gpu_clear_display24_width();
int gpu_take_display_change();
void gpu_clear_display_change();
void display_set_color_model(int model);

// Bookkeeping beside GpuState, readable by diagnostics and tests.
struct GpuAuxState {
  uint32_t gpustat_poll_count;
  uint64_t pollhack_raise;
  int32_t doff_run_min, doff_run_max, doff_run_cnt;
  int32_t doff_min, doff_max, doff_cnt;
  uint8_t left_age, right_age;
  uint8_t split_left_drawn, split_right_drawn;
  uint16_t split_display_w, split_display_h, split_last_w, split_last_h;
  uint32_t display24_width;
  int32_t display_change_pending;
  uint32_t recent_display_x[4];
  uint32_t recent_display_count;
  uint32_t last_display_height;
  // E1 bits 12 and 13 (bit 0 mirrors rectangles left to right, bit 1 top to
  // bottom). Not in the state blob, whose layout is fixed: a loaded state
  // draws unmirrored until the program's next E1.
  uint32_t rect_flip;
  // GP1(09h) bit 0: whether E1 bit 11 and a textured polygon's page word may
  // set the texture disable (GPUSTAT bit 15); 0 after a reset. Not in the
  // state blob either: a loaded state keeps the permission the run had.
  uint32_t texture_disable_allowed;
};
extern GpuAuxState g_gpu_aux;
// Forgets the cached PSX_POLLHACK_VBLANK answer (tests).
void gpu_pollhack_switch_reset();

// ---- GP0 ----
void gp0_write(uint32_t word);
int gp0_command_length(uint32_t opcode);
void gp0_run_command();
void gp0_execute(uint32_t opcode);
void gp0_fill_rect();
void gp0_set_draw_mode();
// A textured polygon's page word (its bit 11) sets or clears the texture
// disable while GP1(09h) allows it.
void gpu_take_page_texture_disable(uint32_t page_word);
void gp0_set_draw_area_top_left();
void gp0_set_draw_area_bottom_right();
void gp0_set_draw_offset();
void gpu_vram_write_finish();
// The primitive executor (opcodes 20-47, 50-57, 60-7F).
void gp0_execute_primitive(uint32_t opcode);

// ---- switches and accessors ----
void gpu_set_native_wide(int flag);
int gpu_native_wide_status(uint64_t* vertices);
void gpu_set_pgxp_forced(int flag);
uint32_t gpu_pgxp_forced();
void gpu_set_next_source_addr(uint32_t address);
int gpu_census_enable(int flag);
uint64_t gpu_census_count();
uint32_t gpu_census_write_csv(uint32_t first, uint32_t last, const char* path);
// The same rows onto an open stream (nothing without a census); the rows.
uint32_t gpu_census_write_csv_to(uint32_t first, uint32_t last, FILE* f);

struct GpuCapturedQuad {
  int32_t x[4], y[4];
  uint32_t colour[4];
};
void gpu_quad_capture_arm();
uint32_t gpu_quad_capture_take(const GpuCapturedQuad** list);
// Records a shaded quad while the capture is armed (the primitive executor).
void gpu_quad_capture_record(const int32_t* xs, const int32_t* ys, const uint32_t* colours);

uint32_t gpu_opcode_count(uint32_t opcode);
uint64_t gpu_gp0_write_count();
void gpu_command_counters(uint64_t* nop, uint64_t* fill, uint64_t* draw, uint64_t* env, uint64_t* copy);
struct GpuDrawAreaOffset {
  int32_t left, top, right, bottom, offset_x, offset_y;
};
void gpu_draw_area_and_offset(GpuDrawAreaOffset* out);
uint16_t gpu_vram_peek(uint32_t x, uint32_t y);
int backend_opengl_ready();
uint32_t geom_correction_vertex_hits();
void geom_correction_stats(uint64_t* attempts, uint64_t* armed, uint64_t* no_correction, uint64_t* no_source,
                           uint64_t* no_depth);
uint32_t gpu_a0_transfer_count();
int gpu_a0_transfer_entry(int i, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h, uint32_t* word0, uint32_t* word1,
                          int32_t* words);
int gpu_a0_transfer_words(int i, uint32_t* func, uint32_t* sp, uint32_t* ra, uint32_t* s1, uint8_t* stack40);
int gpu_a0_transfer_source(int i, uint32_t* s2, uint32_t* a0, uint32_t* a1, uint32_t* frame);
uint64_t gpu_c0_transfer_total();
uint32_t gpu_c0_transfer_count();
int gpu_c0_transfer_entry(int i, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h, uint32_t* func, uint32_t* sp,
                          uint32_t* s1, uint32_t* word0, uint32_t* word1, int32_t* words);
uint32_t gpu_c0_transfer_word(int i);
uint32_t gpu_ring_stat_a();
uint32_t gpu_ring_stat_b();
uint32_t gpu_ring_record_words();
void gpu_ring_counts(uint64_t* a, uint64_t* b);
uint32_t gpu_frame_dump_fill(uint32_t frame, void* out, uint32_t count);
void gpu_capture_mark(const char* argument);

// Shared by the GP0 port and the executor.
inline uint16_t gpu_colour15(uint32_t w) {
  return static_cast<uint16_t>(((w >> 3) & 0x1F) | ((w >> 6) & 0x3E0) | ((w >> 9) & 0x7C00));
}
inline int32_t gpu_vertex_x(uint32_t w) {
  return static_cast<int32_t>(w << 21) >> 21;
}
inline int32_t gpu_vertex_y(uint32_t w) {
  return static_cast<int32_t>(w << 5) >> 21;
}
