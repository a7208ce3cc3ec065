// Presentation of a host frame when no OpenGL target takes it: the displayed
// image is built on the CPU and handed to the SDL 2D renderer, letterboxed
// into the window.
#include "app/present_pixels.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/frame_hook.h"
#include "app/host_access.h"
#include "app/host_pacing.h"
#include "app/host_services.h"
#include "app/host_shot.h"
#include "app/host_window.h"
#include "core/hooks/diagnostics.h"
#include "app/startup_settings.h"
#include "devices/mdec.h"
#include "diag/latency.h"
#include "diag/trace.h"
#include "gl/gl_renderer.h"
#include "core/png_writer.h"
#include "gl/present.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"
#include "gpu/vram_display.h"
#include "gpu/widescreen.h"
#include "mods/mod_startup.h"
#include "platform/sdl_layer.h"
#include "state/host_ui.h"

namespace {

// One row of opaque black pixels that strip_row allocates on first use and only ever lengthens.
// Nothing writes to it after the fill, so any leading part of it can be uploaded as it is.
std::vector<uint32_t>* g_strip = nullptr;
// The scale mode last set on the present texture, where -1 stands for unknown and makes the next
// software_route set it again.
int g_texture_scale_mode = -1;
// The rectangles of the last software present, which mean something only while g_soft_presented is
// true. present_redraw_last draws with them.
int32_t g_last_src[4] = {0, 0, 0, 0}, g_last_dst[4] = {0, 0, 0, 0};
bool g_soft_presented = false;

// Holds -1 until PSX_FRAME_BLEND has been read, then 0 or 1, so the environment is looked up once
// per run or reset.
int32_t g_frame_blend = -1;
std::vector<uint32_t> g_blend_prev;
// The pixel count of the frame held in g_blend_prev. Zero means there is no history, so the next
// non-empty frame only seeds it.
uint32_t g_blend_count = 0;

uint32_t g_vsync_stall_count = 0;

int32_t clamp_scale(int32_t s) {
  return s < 1 ? 1 : s > 4 ? 4 : s;
}

// Fills the strip row below the image with opaque black so that filtering
// never reads stale texture rows.
void strip_row(SDL_Texture* texture, int32_t w, int32_t y) {
  if (!g_strip) {
    g_strip = new std::vector<uint32_t>();
    std::atexit(present_strip_free);
  }
  // resize writes the fill value only into the added elements, which is enough because the older
  // ones are already black.
  if (g_strip->size() < static_cast<size_t>(w)) g_strip->resize(static_cast<size_t>(w), 0xFF000000u);
  const sdl::Rect r{0, y, w, 1};
  sdl::UpdateTexture(texture, &r, g_strip->data(), w * 4);
}

bool frame_blend_on() {
  if (g_frame_blend < 0) {
    const char* v = std::getenv("PSX_FRAME_BLEND");
    g_frame_blend = v && v[0] == '1' ? 1 : 0;
  }
  return g_frame_blend == 1;
}

// Averages the frame in place with the one before it. The history takes the unblended pixel, so an
// image lingers for one frame only instead of trailing on through later averages.
void frame_blend(uint32_t* px, uint32_t count) {
  // The limit is 327680 pixels: 640x480 with 307200 is blended, while a larger frame passes
  // through unchanged and leaves the history alone.
  if (count > 0x50000u) return;
  if (g_blend_prev.size() < 0x50000u) g_blend_prev.resize(0x50000u);
  if (count == g_blend_count) {
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t cur = px[i];
      // Halving before adding, with the mask dropping the bit that slides in from the neighbouring
      // channel, keeps each 8-bit sum from carrying over. 0xFF with 0x01 gives 0x7F + 0x00 = 0x7F,
      // and two 0xFF give 0xFE. Alpha is forced to opaque.
      px[i] = (((cur >> 1) & 0x7F7F7Fu) + ((g_blend_prev[i] >> 1) & 0x7F7F7Fu)) | 0xFF000000u;
      g_blend_prev[i] = cur;
    }
  } else {
    // The first frame, or one of another pixel count, is shown as it is and becomes the history
    // for the next.
    std::memcpy(g_blend_prev.data(), px, count * sizeof(uint32_t));
    g_blend_count = count;
  }
}

// Reads the presented target and writes it as a PNG; 1 written, 0 failed.
int32_t software_screenshot(SDL_Renderer* renderer, const char* path) {
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  if (!sdl::RenderReadPixelsRGB(renderer, rgb, &w, &h)) return 0;
  return png_save_file(path, rgb.data(), w, h) ? 1 : 0;
}

// Uploads the finished image, draws it with the overlays, serves a pending screenshot and
// presents. Here s is the scale at which px was built, which can be lower than the user's scale S
// used for placement.
void software_route(SDL_Renderer* renderer, const uint32_t* px, int32_t w, int32_t h, int32_t s, bool fit_43,
                    bool depth24, const GpuDisplayInfo& info) {
  const int32_t W = std::max(1, w * s), H = std::max(1, h * s);
  if (present_texture_ensure(W, H) != 0) return;
  SDL_Texture* texture = host_present_texture();
  const sdl::Rect area{0, 0, W, H};
  sdl::UpdateTexture(texture, &area, px, W * 4);
  gpu_timeline_record(6, 3, info.display_y << 16 | info.display_x);
  // Placement follows the user's scale even when the image was built at 1x: a 24-bit frame at
  // scale 2 is uploaded small and stretched into a box 960 rows tall.
  const int32_t S = clamp_scale(g_internal_scale);
  if (W > 0 && H > 0 && H < S * 576) strip_row(texture, W, H);

  int ow = 0, oh = 0;
  // An unknown output size is passed on as zeros, which makes soft_present_place leave fitted
  // false, and the logical rectangle is used.
  const bool known = sdl::GetCurrentRenderOutputSize(renderer, &ow, &oh) && ow > 0 && oh > 0;
  const SoftPresentRects place = soft_present_place(h, S, fit_43, g_present_logical_width, g_present_aspect_w,
                                                    g_present_aspect_h, known ? ow : 0, known ? oh : 0);
  const int32_t* dst = place.logical;
  // The output rectangle is in real output pixels, so SDL's logical presentation has to be off, or
  // it would scale and offset the rectangle a second time.
  if (place.fitted) {
    sdl::SetRenderLogicalPresentation(renderer, 0, 0, sdl::LOGICAL_PRESENTATION_DISABLED);
    dst = place.output;
  }
  const int mode = g_video_antialiasing && !depth24 ? sdl::SCALEMODE_LINEAR : sdl::SCALEMODE_NEAREST;
  // The cached mode spares a call per frame. It holds only for the current texture, so whoever
  // replaces that must call present_texture_changed.
  if (mode != g_texture_scale_mode) {
    sdl::SetTextureScaleMode(texture, mode);
    g_texture_scale_mode = mode;
  }
  // The clear paints the bars around the image, since the draw below covers only dst.
  sdl::SetRenderDrawColor(renderer, 0, 0, 0, 255);
  sdl::RenderClear(renderer);
  const int32_t src[4] = {0, 0, W, H};
  present_render_texture(renderer, texture, src, dst);
  host_overlays_present_sdl(renderer);

  char path[512];
  // The screenshot has to be read before RenderPresent, because SDL does not keep the back
  // buffer's contents after it. Coming after the overlays, it includes them.
  if (present_shot_take(path, sizeof path)) {
    present_shot_done(software_screenshot(renderer, path));
  }
  std::memcpy(g_last_src, src, sizeof g_last_src);
  std::memcpy(g_last_dst, dst, sizeof g_last_dst);
  g_soft_presented = true;

  latency_mark_phase(2);
  // Only the present call is timed, as that is where a wait for vsync blocks. At 10000000 ticks
  // per second a present of 3000000 ticks counts as 300 ms.
  const uint64_t before = sdl::GetPerformanceCounter();
  sdl::RenderPresent(renderer);
  const uint64_t after = sdl::GetPerformanceCounter();
  latency_mark_phase(3);
  netplay_present_gap_sample();
  const uint64_t f = sdl::GetPerformanceFrequency();
  // The checks keep a zero frequency from dividing and a counter that stepped back from wrapping
  // to a huge unsigned time.
  if (f != 0 && after >= before) present_vsync_stall_note((after - before) * 1000 / f, renderer);
}

// The pixel path of one frame; route 2 may be rewritten to 3 on failure.
bool pixel_path(const GpuDisplayInfo& info, int32_t route, int32_t w, int32_t h, bool fit_43,
                PresentRingEntry& ring) {
  const bool depth24 = info.depth24 != 0;
  const bool software = !g_gl_ready;
  int32_t s = 1;
  uint32_t* px = present_pixels();
  const size_t capacity = present_pixels_capacity();
  if (software) {
    // Only the software path upscales here, and only for displays that are not 24-bit. With OpenGL
    // ready s stays 1 unless the wide path below raises it.
    s = g_internal_scale;
    if (depth24 || s < 2) s = 1;
    // The texture follows the user scale, the staging buffer stops at 4x: a
    // frame that does not fit is shown at 1x rather than written past it.
    if (static_cast<size_t>(s) * s * static_cast<size_t>(w) * static_cast<size_t>(h) > capacity) s = 1;
  }
  bool wide_done = false;
  if (route == 2) {
    // The capacity is tested before the backend writes: k 2 with a 426x240 frame needs 852 * 480 =
    // 408960 pixels. On success the image already has its wide shape, so the 4:3 fit is dropped.
    const int32_t k = clamp_scale(backend_get_scale());
    if (static_cast<size_t>(k) * h * k * w <= capacity &&
        backend_render_wide_display(px, k * w * 4, static_cast<int>(info.display_x), static_cast<int>(info.display_y),
                                    h) > 0) {
      wide_done = true;
      s = k;
      fit_43 = false;
    } else {
      // present_frame has already recorded this frame as route 2, so that entry is rewritten
      // instead of a second one being added. The width returns to the display's own, without the
      // extra columns.
      ring.route = 3;
      ring.fallback = 1;
      ring.presented_w = static_cast<uint16_t>(info.width);
      w = static_cast<int32_t>(info.width);
      present_ring_rewrite_last(ring);
    }
  }
  if (!wide_done) {
    if (s == 1) {
      if (!depth24) {
        for (int32_t y = 0; y < h; ++y) display_read_row_rgba(&info, y, px + static_cast<size_t>(y) * w, w);
      } else {
        present_rows_24bit(&info, px, w);
      }
    } else {
      backend_render_display_hires(px, w * s * 4, static_cast<int>(info.display_x), static_cast<int>(info.display_y),
                                   w, h);
    }
  }
  // This runs for each frame that reaches the pixel path, even when smoothing does not apply: an
  // active value of 0 drops the cached image, so no later frame is blended with one from before
  // the gap.
  smooth60_step(px, w * s, h * s, software && !depth24 && !wide_done ? 1 : 0);
  // The two blends exclude each other, because running both would average the same frame twice.
  if (software && !depth24 && s == 1 && !g_video_smooth_60fps && frame_blend_on())
    frame_blend(px, static_cast<uint32_t>(w * h));
  if (g_gl_ready) {
    set_fmv_filter(g_video_fmv_filter);
    present_d24(depth24 ? 1 : 0);
    present(px, w * s, h * s, g_video_antialiasing, fit_43 ? 1 : 0, 0);
    netplay_present_gap_sample();
    return true;
  }
  SDL_Renderer* renderer = host_sdl_renderer();
  if (renderer && host_present_texture()) {
    software_route(renderer, px, w, h, s, fit_43, depth24, info);
    return true;
  }
  return false;
}

}  // namespace

// Computes the logical rectangle in a space logical_width wide and scale * 480 tall, then, if the
// output size is known, a second one in output pixels. Apart from its arguments it depends on two
// environment variables, read on every call.
SoftPresentRects soft_present_place(int32_t display_h, int32_t scale, bool fit_43, int32_t logical_width,
                                    uint32_t aspect_w, uint32_t aspect_h, int32_t output_w, int32_t output_h) {
  SoftPresentRects r{};
  const int32_t S = scale;
  int32_t dh = S * 480;
  int32_t dw = fit_43 ? S * 640 : logical_width;
  int32_t dx = (logical_width - dw) / 2, dy = 0;
  // A 4:3 image of fewer than 240 lines keeps its share of the height and is centred: 224 lines at
  // scale 1 give dh 448 and dy 16.
  if (fit_43 && display_h - 1 < 239) {
    dh = std::max(1, S * 480 * display_h / 240);
    dy = (S * 480 - dh) / 2;
  }
  r.logical[0] = dx;
  r.logical[1] = dy;
  r.logical[2] = dw;
  r.logical[3] = dh;
  if (output_w <= 0 || output_h <= 0) return r;
  r.fitted = true;
  int32_t a = fit_43 ? 4 : static_cast<int32_t>(aspect_w);
  int32_t b = fit_43 ? 3 : static_cast<int32_t>(aspect_h);
  if (const char* v = std::getenv("PS1_TOLVANE_OUTPUT_ASPECT")) {
    if (std::strcmp(v, "16:9") == 0) {
      a = 16;
      b = 9;
    } else if (std::strcmp(v, "21:9") == 0) {
      a = 21;
      b = 9;
    }
  }
  const char* fill = std::getenv("PS1_TOLVANE_FILL_SCREEN");
  int32_t ow = output_w, oh = output_h;
  // Fits to the width first and, if that is too tall, to the height. For 4:3 on 1920x1080 the
  // height would be 1440, so ow becomes 1440 and ox 240. The 64-bit products cannot overflow, and
  // a zero aspect fills the output instead of dividing by zero.
  if (!(fill && fill[0] == '1') && a > 0 && b > 0) {
    oh = static_cast<int32_t>(static_cast<int64_t>(output_w) * b / a);
    if (oh > output_h) {
      ow = static_cast<int32_t>(static_cast<int64_t>(output_h) * a / b);
      oh = output_h;
    }
  }
  int32_t ox = (output_w - ow) / 2, oy = (output_h - oh) / 2;
  // On the output only images below 192 lines shrink: 160 lines in a 1080-row box give h2 720 and
  // move oy down by 180, while 224 lines fill the box.
  if (fit_43 && display_h - 1 < 191) {
    const int32_t h2 = std::max(1, display_h * oh / 240);
    oy += (oh - h2) / 2;
    oh = h2;
  }
  r.output[0] = ox;
  r.output[1] = oy;
  r.output[2] = ow;
  r.output[3] = oh;
  return r;
}

bool present_frame() {
  if (g_present_invalidated && g_gl_ready) flush_cpu_uploads();
  GpuDisplayInfo info{};
  gpu_display_info(&info);
  // Must come before the pixel path, since it sets the countdown that present_rows_24bit uses up.
  fmv_blank_step(info.depth24);
  const bool depth24 = info.depth24 != 0;
  PresentRingEntry ring{};
  ring.frame = static_cast<uint32_t>(g_frame_counter);
  ring.display_w = static_cast<uint16_t>(info.width);
  ring.display_h = static_cast<uint16_t>(info.height);
  ring.game_mode = static_cast<uint8_t>(ws_mode());
  ring.present_native_43 = ws_is_suspended() ? 1 : 0;

  if (info.width == 0 || info.height == 0 || info.disabled) {
    smooth60_step(nullptr, 0, 0, 0);
    ring.route = 0;
    present_ring_record(ring);
    // A blank screen is presented once. Further blank frames report nothing presented until a
    // picture comes between or the window content is invalidated.
    if (g_present_blanked && !g_present_invalidated) return false;
    g_present_blanked = 1;
    g_present_invalidated = 0;
    if (g_gl_ready) {
      present_blank();
      return true;
    }
    SDL_Renderer* renderer = host_sdl_renderer();
    if (!renderer) return false;
    sdl::SetRenderDrawColor(renderer, 0, 0, 0, 255);
    sdl::RenderClear(renderer);
    host_overlays_present_sdl(renderer);
    sdl::RenderPresent(renderer);
    return true;
  }
  g_present_blanked = 0;
  g_present_invalidated = 0;
  const bool boot_hold = display_aspect_boot_hold();
  const bool suspended = ws_is_suspended() != 0;
  if (g_gl_ready) {
    if (depth24 || boot_hold)
      set_interpolation_paused(1);
    else
      set_interpolation_paused(suspended || mdec_active_within(2) ? 1 : 0);
  }
  int32_t w = static_cast<int32_t>(info.width);
  const int32_t h = static_cast<int32_t>(info.height);
  // Route 0 is blank, 1 is a picture held to 4:3, 2 is the native wide image and 3 is the plain
  // one, which also serves as fallback for 2.
  int32_t route = 3;
  if (!depth24 && !suspended && !boot_hold && ws_native_wide_active() && backend_has_wide_display()) {
    route = 2;
    w += ws_nw_extra_total();
  } else if (suspended || depth24 || boot_hold) {
    route = 1;
  }
  // Reserves for the larger of the two scales, because the later steps choose between them. The
  // row count includes frame_height, since present_rows_24bit fills that many rows even when the
  // visible height is smaller.
  const int32_t scale = clamp_scale(std::max(backend_get_scale(), g_internal_scale));
  const int32_t rows = std::max(h, static_cast<int32_t>(info.frame_height));
  if (!present_pixels_reserve(static_cast<size_t>(scale) * scale * static_cast<size_t>(w) * rows)) return false;
  ring.presented_w = static_cast<uint16_t>(w);
  ring.nw_extra = static_cast<uint16_t>(std::max(0, route == 2 ? ws_nw_extra_total() : 0));
  ring.route = static_cast<uint8_t>(route);
  present_ring_record(ring);
  bool fit_43 = suspended || depth24 || boot_hold;
  // The 4:3 fit set here also holds for route 2, until pixel_path has built the wide image and
  // clears it.
  if (!fit_43 && !boot_hold && g_nw_native_wide) fit_43 = true;
  // A frame presented straight from OpenGL returns here without building a CPU image. When that
  // declines, control falls through to the pixel path.
  if (g_gl_ready && !g_gl_force_cpu_present && !depth24) {
    const int bilinear = g_video_antialiasing;
    if (route == 2) {
      if (present_oversize_wide(static_cast<int32_t>(info.display_x), static_cast<int32_t>(info.display_y), h,
                                bilinear))
        return true;
    } else if (present_oversize(static_cast<int32_t>(info.display_x), static_cast<int32_t>(info.display_y), w, h,
                                bilinear, fit_43 ? 1 : 0)) {
      return true;
    }
  }
  if (g_gl_ready && !depth24) sync_cpu();
  return pixel_path(info, route, w, h, fit_43, ring);
}

int32_t present_rows_24bit(const GpuDisplayInfo* info, uint32_t* buffer, int32_t stride) {
  if (!buffer || stride == 0 || info->frame_height == 0) return 0;
  const size_t total = static_cast<size_t>(stride) * info->frame_height;
  // Blackening the whole buffer first covers the cropped rows above and below the picture, which
  // the loop does not write.
  std::fill(buffer, buffer + total, 0xFF000000u);
  // Keeps crop_top + rows within frame_height: a 240-row frame with crop_top 16 takes at most 224
  // rows.
  const int32_t rows =
      std::min(static_cast<int32_t>(info->height), static_cast<int32_t>(info->frame_height - info->crop_top));
  for (int32_t j = 0; j < rows; ++j)
    display_read_row24(info, static_cast<int>(info->crop_offset) + j,
                       buffer + static_cast<size_t>(info->crop_top + j) * stride, stride);
  if (stride >= 8) {
    // The countdown drops by one per converted frame, so a value of 2 from fmv_blank_update
    // blackens two frames.
    if (g_fmv_blank_countdown > 0) {
      --g_fmv_blank_countdown;
      for (int32_t j = 0; j < rows; ++j)
        std::fill_n(buffer + static_cast<size_t>(info->crop_top + j) * stride, stride, 0xFF000000u);
    } else {
      const int32_t t = g_video_depth24_trailing_margin;
      if (t != 0 && t < stride) {
        const int limit = gpu_display24_row_limit(static_cast<int>(info->display_x), stride);
        // Keeps the columns up to the nearer of the row limit and the margin. With stride 320 and
        // margin 8, a limit of 300 keeps 300, while 316 or 0 keeps 312.
        const int32_t keep = limit != 0 && limit < stride && limit < stride - t ? limit : stride - t;
        for (int32_t j = 0; j < rows; ++j)
          std::fill(buffer + static_cast<size_t>(info->crop_top + j) * stride + keep,
                    buffer + static_cast<size_t>(info->crop_top + j) * stride + stride, 0xFF000000u);
      }
    }
  }
  return static_cast<int32_t>(total);
}

int present_split_halve(uint32_t*, int32_t*, int32_t) {
  // The split view exists only in a netplay session, which this build never runs.
  return 0;
}

// Draws only: the caller clears before and presents after, as netplay_timing_step does. The
// texture still holds the image that software_route uploaded.
bool present_redraw_last(SDL_Renderer* renderer) {
  if (!g_soft_presented) return false;
  return present_render_texture(renderer, host_present_texture(), g_last_src, g_last_dst);
}

// A null src means the whole texture and a null dst the whole target, as in SDL.
bool present_render_texture(SDL_Renderer* renderer, SDL_Texture* texture, const int32_t* src, const int32_t* dst) {
  sdl::FRect s, d;
  if (src) s = sdl::FRect{float(src[0]), float(src[1]), float(src[2]), float(src[3])};
  if (dst) d = sdl::FRect{float(dst[0]), float(dst[1]), float(dst[2]), float(dst[3])};
  return sdl::RenderTexture(renderer, texture, src ? &s : nullptr, dst ? &d : nullptr);
}

void present_strip_free() {
  delete g_strip;
  g_strip = nullptr;
}

void present_texture_changed() {
  g_texture_scale_mode = -1;
}

// Counts presents longer than 250 ms over the whole run, as quick ones in between do not reset the
// count. From the third on it tries to turn vsync off. Should SDL refuse, the next slow present
// tries again.
void present_vsync_stall_note(uint64_t ms, SDL_Renderer* renderer) {
  if (g_vsync_stall_fallback || ms <= 250) return;
  ++g_vsync_stall_count;
  if (g_vsync_stall_count >= 3 && sdl::SetRenderVSync(renderer, 0)) g_vsync_stall_fallback = 1;
}

uint32_t present_vsync_stall_count() {
  return g_vsync_stall_count;
}

void present_pixels_state_reset() {
  g_texture_scale_mode = -1;
  g_soft_presented = false;
  g_frame_blend = -1;
  // Zeroing the count is enough to forget the blend history, since the old pixels are not read
  // before a new frame has replaced them.
  g_blend_count = 0;
  g_vsync_stall_count = 0;
  g_vsync_stall_fallback = 0;
}
