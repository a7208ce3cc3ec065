// Debug commands of the GPU: its state (read without the effects of a guest
// status read), VRAM, screenshots into the debug folder, the GP0 opcode
// counts and the GTE registers.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "content/texpack.h"
#include "diag/dbg_commands.h"
#include "diag/dbg_hooks.h"
#include "diag/dbg_paths.h"
#include "diag/dbg_rows.h"
#include "diag/dbg_server.h"
#include "diag/frame_history.h"
#include "gl/gl_programs.h"
#include "gl/gl_renderer.h"
#include "core/png_writer.h"
#include "gl/present.h"
#include "gl/render_thread.h"
#include "gpu/backend.h"
#include "gpu/gpu.h"
#include "gpu/gte.h"
#include "gpu/vram_display.h"
#include "gpu/widescreen.h"
#include "gpu/ws_engine.h"

using nlohmann::ordered_json;

namespace {

// Expects lo to be no larger than hi. The VRAM peek calls it with 1 and 128, so a requested width
// of 0 becomes 1 and 500 becomes 128.
int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// On false the callers return at once and send nothing themselves, so an error reply is left to
// dbg_publish_png, which gets the request id for it. On true, path holds the name that the caller
// puts in its own reply.
bool publish_png(int id, const char* req, const char* def, const std::vector<uint8_t>& rgb, int w, int h,
                 std::string& path) {
  return dbg_publish_png(id, req, def, rgb, w, h, &path);
}

// Fills rgb with tightly packed rows of three bytes per pixel, the layout publish_png is given.
// The size comes from the caller's capped w and h, not from info. With w = 320, pixel (5, 2)
// starts at byte (2 * 320 + 5) * 3 = 1935.
void sample(const GpuDisplayInfo& info, int w, int h, std::vector<uint8_t>& rgb) {
  rgb.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 3, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3];
      display_sample_pixel_bytes(&info, x, y, &p[0], &p[1], &p[2]);
    }
}

}  // namespace

// Takes no arguments. Each group of values comes from its own getter into locals set to zero
// first, and the reply is sent once, after every group has been added.
void dbg_cmd_gpu_state(int id, const char*) {
  GpuDisplayInfo d{};
  gpu_display_info(&d);
  uint32_t x1 = 0, x2 = 0, y1 = 0, y2 = 0, hres1 = 0, hres2 = 0;
  gpu_display_ranges(&x1, &x2, &y1, &y2, &hres1, &hres2);
  uint64_t nop = 0, fill = 0, draw = 0, env = 0, copy = 0;
  gpu_command_counters(&nop, &fill, &draw, &env, &copy);
  GpuDrawAreaOffset a{};
  gpu_draw_area_and_offset(&a);
  ordered_json j = dbg_ok(id);
  j["display_x"] = d.display_x;
  j["display_y"] = d.display_y;
  j["width"] = d.width;
  j["height"] = d.height;
  j["screen_offset_y"] = d.screen_offset_y;
  j["depth"] = d.depth24 ? 24 : 15;
  j["depth24"] = d.depth24;
  j["disabled"] = d.disabled;
  j["h_display"] = {x1, x2};
  j["v_display"] = {y1, y2};
  j["hres1"] = hres1;
  j["hres2"] = hres2;
  // A peek: a debug read must not flip the interlace bit or raise VBlank.
  j["gpustat"] = dbg_hex32(gpu_status_peek());
  j["gp0_writes"] = gpu_gp0_write_count();
  j["gp0_nop"] = nop;
  j["gp0_fill"] = fill;
  j["gp0_draw"] = draw;
  j["gp0_env"] = env;
  j["gp0_copy"] = copy;
  j["draw_area"] = {a.left, a.top, a.right, a.bottom};
  j["draw_offset"] = {a.offset_x, a.offset_y};
  int32_t split = 0, left_age = 0, right_age = 0;
  ws_vertical_split_status(&split, &left_age, &right_age);
  j["vertical_split"] = {{"active", split}, {"left_age", left_age}, {"right_age", right_age}};
  WidescreenStatus w{};
  ws_get_status(&w);
  // The JSON library turns a braced list into an object only when each element is a pair that
  // starts with a string. Lists of plain numbers such as squash or view_padding therefore become
  // arrays, while auto_ui or backdrop become nested objects.
  j["ws"] = {
      {"configured", w.configured},
      {"active", w.active},
      {"game_mode", w.game_mode},
      {"present_native_43", w.present_native_43},
      {"x_margin", w.x_margin},
      {"activation_margin", w.activation_margin},
      {"squash", {w.squash[0], w.squash[1]}},
      {"mode", w.mode},
      {"nw_extra", w.nw_extra},
      {"view_anchor", w.view_anchor},
      {"view_left", w.view_left},
      {"view_right", w.view_right},
      {"view_shift", w.view_shift},
      {"view_padding", {w.view_padding[0], w.view_padding[1]}},
      {"bg2d_generations", w.bg2d_generations},
      {"cur_frame", w.cur_frame},
      {"last_tag_frame", w.last_tag_frame},
      {"last_3d_frame", w.last_3d_frame},
      {"gte_verts", w.gte_verts},
      {"last_world3d_frame", w.last_world3d_frame},
      {"ovh_prims", w.ovh_prims},
      {"last_ovh_frame", w.last_ovh_frame},
      {"auto_ui",
       {{"configured", w.auto_ui.configured},
        {"in_place", w.auto_ui.in_place},
        {"dense", w.auto_ui.dense},
        {"ot_rank", w.auto_ui.ot_rank},
        {"candidates", w.auto_ui.candidates},
        {"transforms", w.auto_ui.transforms}}},
      {"aspect_cone",
       {{"calls", w.aspect_cone.calls},
        {"identity_43", w.aspect_cone.identity_43},
        {"vanilla_keep", w.aspect_cone.vanilla_keep},
        {"visible_keep", w.aspect_cone.visible_keep},
        {"guard_keep", w.aspect_cone.guard_keep},
        {"hysteresis_keep", w.aspect_cone.hysteresis_keep},
        {"outside_reject", w.aspect_cone.outside_reject},
        {"queue_reject", w.aspect_cone.queue_reject},
        {"queue_highwater",
         {w.aspect_cone.queue_highwater[0], w.aspect_cone.queue_highwater[1], w.aspect_cone.queue_highwater[2]}}}},
      {"terrain_angle",
       {{"calls", w.terrain_angle.calls},
        {"identity_43", w.terrain_angle.identity_43},
        {"max_vanilla", w.terrain_angle.max_vanilla},
        {"max_widened", w.terrain_angle.max_widened}}},
      {"backdrop",
       {{"veto", w.backdrop.veto},
        {"eval_frame", w.backdrop.eval_frame},
        {"rects", w.backdrop.rects},
        {"full", w.backdrop.full},
        {"short", w.backdrop.short_},
        {"x", {w.backdrop.x[0], w.backdrop.x[1]}},
        {"reveal", w.backdrop.reveal},
        {"canon_pct", w.backdrop.canon_pct},
        {"left_pct", w.backdrop.left_pct},
        {"right_pct", w.backdrop.right_pct},
        {"last_short", w.backdrop.last_short},
        {"evaluations", w.backdrop.evaluations},
        {"short_frames", w.backdrop.short_frames}}}};
  dbg_reply_json(j);
}

// Replies with a w by h block of raw 16-bit VRAM words, row by row. Only the size is clamped. The
// origin may lie anywhere, and cells outside the 1024 by 512 area read as 0 instead of wrapping,
// so the reply has w * h words in every case. With x = 1020 and w = 8, columns 0 to 3 come from
// VRAM and 4 to 7 are 0.
void dbg_cmd_vram_peek(int id, const char* req) {
  const int32_t x = dbg_json_int(req, "x", 0), y = dbg_json_int(req, "y", 0);
  const int32_t w = clamp(dbg_json_int(req, "w", 8), 1, 128), h = clamp(dbg_json_int(req, "h", 1), 1, 128);
  std::vector<uint16_t> words(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (int32_t r = 0; r < h; ++r)
    for (int32_t c = 0; c < w; ++c) {
      // The sums are made in 64 bits because x and y come straight from the request, and one near
      // the 32-bit limit would overflow when c or r is added. The range test has to come before
      // the casts to unsigned, which would turn a negative coordinate into a huge one.
      const int64_t vx = static_cast<int64_t>(x) + c, vy = static_cast<int64_t>(y) + r;
      words[static_cast<size_t>(r) * static_cast<size_t>(w) + static_cast<size_t>(c)] =
          vx >= 0 && vx < 1024 && vy >= 0 && vy < 512
              ? gpu_vram_peek(static_cast<uint32_t>(vx), static_cast<uint32_t>(vy))
              : 0;
    }
  dbg_reply_words_hex(id, x, y, w, h, words.data());
}

void dbg_cmd_nclip_stats(int id, const char* req) {
  // The reply shows the statistics as they were before this command's own changes.
  uint64_t hits = 0, fallbacks = 0, disagreements = 0;
  nclip_stats_counts(&hits, &fallbacks, &disagreements);
  std::vector<NclipStat> funcs, sites;
  // A failed allocation is answered as an error, so that a debug request does not let the
  // exception leave the command.
  try {
    funcs.resize(256);
    sites.resize(256);
  } catch (const std::bad_alloc&) {
    return dbg_reply_error(id, "alloc failed");
  }
  // The tables are allocated at the 256 entries offered to the getters, then cut to the number
  // returned, so listing does not show unused entries.
  funcs.resize(static_cast<size_t>(nclip_stats_funcs(funcs.data(), 256)));
  sites.resize(static_cast<size_t>(nclip_stats_sites(sites.data(), 256)));
  // Each entry becomes an array of five values without names. Clients read them by position, so
  // changing the order changes the protocol.
  auto listing = [](const std::vector<NclipStat>& table) {
    ordered_json a = ordered_json::array();
    for (const NclipStat& e : table) a.push_back({dbg_hex32(e.key), e.count, e.changed, e.other, e.frame});
    return a;
  };
  ordered_json j = dbg_ok(id);
  j["enabled"] = ws_precise_nclip_active();
  j["exact"] = nclip_exact();
  j["hits"] = hits;
  j["fallbacks"] = fallbacks;
  j["disagreements"] = disagreements;
  j["funcs"] = listing(funcs);
  j["sites"] = listing(sites);
  if (dbg_json_int(req, "reset", 0) != 0) nclip_stats_reset();
  // Zero is a real setting here, so a missing argument is marked by -1, and any negative value
  // leaves the mode as it is.
  const int32_t exact = dbg_json_int(req, "exact", -1);
  if (exact >= 0) nclip_set_exact(exact);
  dbg_reply_json(j);
}

// Takes the shot at native resolution through display_sample_pixel_bytes, for 15-bit and 24-bit
// displays alike. The checks for a disabled or empty display come first, so a refused request
// neither syncs nor allocates.
void dbg_cmd_screenshot_file(int id, const char* req) {
  GpuDisplayInfo d{};
  gpu_display_info(&d);
  if (d.disabled) return dbg_reply_error(id, "display disabled");
  // The cap of 640 by 512 also bounds the buffer that sample fills: at most 640 * 512 * 3 = 983040
  // bytes.
  const int w = static_cast<int>(d.width < 640 ? d.width : 640), h = static_cast<int>(d.height < 512 ? d.height : 512);
  if (w <= 0 || h <= 0) return dbg_reply_error(id, "no display surface");
  // The OpenGL renderer draws into its own surface: a 15-bit display is read
  // back into the CPU copy first (the renderer keeps 24-bit scanout there).
  if (!d.depth24) sync_cpu();
  std::vector<uint8_t> rgb;
  sample(d, w, h, rgb);
  std::string path;
  if (!publish_png(id, req, "psx_screenshot.png", rgb, w, h, path)) return;
  ordered_json j = dbg_ok(id);
  j["path"] = path;
  j["width"] = w;
  j["height"] = h;
  dbg_reply_json(j);
}

// With a native-wide frame shown, the screenshot keeps its margins.
void dbg_cmd_screenshot(int id, const char* req) {
  // Both conditions must hold, otherwise the native-size path is used. The two handlers have
  // different default names, so a request without a path can end up as psx_wide.png or as
  // psx_screenshot.png, depending on the widescreen state.
  if (backend_has_wide_display() && ws_nw_extra_total() > 0) return dbg_cmd_wide_shot(id, req);
  dbg_cmd_screenshot_file(id, req);
}

namespace {

// 0x00RRGGBB pixels to RGB bytes.
std::vector<uint8_t> rgb_of(const uint32_t* px, size_t count) {
  // The top byte of a pixel is dropped, since each cast keeps the low eight bits only: 0xFF112233
  // gives the bytes 11, 22, 33 in hex.
  std::vector<uint8_t> rgb(count * 3);
  for (size_t i = 0; i < count; ++i) {
    rgb[3 * i] = static_cast<uint8_t>(px[i] >> 16);
    rgb[3 * i + 1] = static_cast<uint8_t>(px[i] >> 8);
    rgb[3 * i + 2] = static_cast<uint8_t>(px[i]);
  }
  return rgb;
}

// A scale of 0 leaves the field out of the reply. The wide commands that do not work out a scale
// pass 0.
void reply_image(int id, const std::string& path, int w, int h, int scale) {
  ordered_json j = dbg_ok(id);
  j["path"] = path;
  j["width"] = w;
  j["height"] = h;
  if (scale > 0) j["scale"] = scale;
  dbg_reply_json(j);
}

}  // namespace

// The displayed area at the internal scale: the GL renderer's scaled surface
// first (read under its context), then the backend's own renderings.
void dbg_cmd_screenshot_hires(int id, const char* req) {
  GpuDisplayInfo d{};
  gpu_display_info(&d);
  if (d.disabled || d.width == 0 || d.height == 0) return dbg_reply_error(id, "display disabled");
  if (d.depth24) return dbg_reply_error(id, "24bpp scanout (unsupported)");
  // A reported scale below 1 is taken as 1, because the buffer size and the row lengths below are
  // multiplied by it.
  int scale = backend_get_scale() < 1 ? 1 : backend_get_scale();
  const int w0 = static_cast<int>(d.width < 640 ? d.width : 640), h0 = static_cast<int>(d.height < 512 ? d.height : 512);
  // Sized for the scaled picture: 320 by 240 at scale 4 needs 1280 * 960 = 1228800 pixels.
  std::vector<uint32_t> px(static_cast<size_t>(scale * w0) * static_cast<size_t>(scale * h0));
  int got_w = 0, got_h = 0;
  // Kind 1 is the OpenGL backend. The read counts only if the returned size matches exactly,
  // because the PNG step assumes rows of scale * w0 pixels, and rows of another width would come
  // out skewed.
  bool ok = backend_kind() == 1 && scale > 1 &&
            read_display_hires(static_cast<int>(d.display_x), static_cast<int>(d.display_y), w0, h0, px.data(),
                               static_cast<int>(px.size()), &got_w, &got_h) > 0 &&
            got_w == scale * w0 && got_h == scale * h0;
  // Second attempt, into the same buffer. The pitch is in bytes, hence the factor 4, and the
  // result is compared with the full pixel count, so a partly rendered picture is treated as a
  // failure.
  if (!ok)
    ok = backend_render_display_hires(px.data(), scale * w0 * 4, static_cast<int>(d.display_x),
                                      static_cast<int>(d.display_y), w0, h0) >= scale * w0 * scale * h0;
  // Last attempt, at native size. Both scale and px must be reset here: the PNG size, the pixel
  // count given to rgb_of and the reply are all derived from them.
  if (!ok) {
    scale = 1;
    px.assign(static_cast<size_t>(w0) * static_cast<size_t>(h0), 0);
    ok = backend_render_display(px.data(), w0 * 4, static_cast<int>(d.display_x), static_cast<int>(d.display_y), w0,
                                h0) >= w0 * h0;
  }
  if (!ok) return dbg_reply_error(id, "no display surface");
  std::string path;
  if (!publish_png(id, req, "psx_screenshot_hires.png", rgb_of(px.data(), px.size()), scale * w0, scale * h0, path))
    return;
  reply_image(id, path, scale * w0, scale * h0, scale);
}

// Writes the entire wide surface, not just the displayed band that dbg_cmd_screenshot_wide_hires
// cuts out. The optional base_x is handed to the backend and defaults to 0.
void dbg_cmd_wide_full(int id, const char* req) {
  sync_cpu();
  // Room for 4194304 pixels of four bytes, which is 16 MiB.
  std::vector<uint32_t> px(4194304);
  int w = 0, h = 0;
  // The reported size is checked against the buffer as well as the return value, since rgb_of
  // reads w * h pixels from it. The product is made in size_t so that it cannot wrap as an int.
  if (backend_wide_dump_full(px.data(), static_cast<int>(px.size()), &w, &h, dbg_json_int(req, "base_x", 0)) < 1 ||
      w <= 0 || h <= 0 || static_cast<size_t>(w) * static_cast<size_t>(h) > px.size())
    return dbg_reply_error(id, "no wide surface (SW backend? native-wide engaged?)");
  std::string path;
  if (!publish_png(id, req, "psx_wide_full.png", rgb_of(px.data(), static_cast<size_t>(w) * static_cast<size_t>(h)),
                   w, h, path))
    return;
  reply_image(id, path, w, h, 0);
}

// Dumps the wide surface from its top row, then publishes only the rows of the displayed band. The
// display's height and position come from the GPU, the width from the dump itself.
void dbg_cmd_screenshot_wide_hires(int id, const char* req) {
  GpuDisplayInfo d{};
  gpu_display_info(&d);
  if (d.disabled || d.height == 0) return dbg_reply_error(id, "display disabled");
  const int scale = backend_get_scale() < 1 ? 1 : backend_get_scale();
  // Pixels needed from row 0 down to the end of the displayed band, with both directions scaled.
  // At scale 4, a target width of 640, display_y 240 and height 240 this is 16 * 640 * 480 =
  // 4915200. The factors are widened first so that the product is made in 64 bits.
  const uint64_t want = static_cast<uint64_t>(scale) * static_cast<uint64_t>(scale) *
                        static_cast<uint64_t>(ws_nw_target_width() > 0 ? ws_nw_target_width() : 0) *
                        (static_cast<uint64_t>(d.display_y) + d.height);
  // The buffer has at least 67108864 pixels, or 256 MiB. A larger need is followed only below
  // 268435456 pixels; from there on the base size is used again. Either value fits the int that
  // the dump call takes.
  const uint64_t capacity = want > 67108864ull && want < 268435456ull ? want : 67108864ull;
  std::vector<uint32_t> px;
  try {
    px.resize(static_cast<size_t>(capacity));
  } catch (const std::bad_alloc&) {
    return dbg_reply_error(id, "alloc failed");
  }
  int w = 0, h = 0;
  // Without a base_x the dump is based on the displayed column, unlike dbg_cmd_wide_full, which
  // starts from 0.
  const int base_x = dbg_json_int(req, "base_x", static_cast<int>(d.display_x));
  if (backend_wide_dump_full(px.data(), static_cast<int>(capacity), &w, &h, base_x) < 1 || w <= 0 || h <= 0)
    return dbg_reply_error(id, "no wide surface (native-wide not engaged?)");
  // Turns the band into surface rows. At scale 2 with display_y 240 and height 240 it covers rows
  // 480 to 959.
  const int top = d.display_y > 0 ? scale * static_cast<int>(d.display_y) : 0;
  int rows = scale * static_cast<int>(d.height);
  if (top >= h) return dbg_reply_error(id, "display band outside the surface");
  // Shortens a band that runs past the bottom, so that rgb_of stays within the dumped rows: with
  // top = 480, rows = 480 and h = 900, 420 rows remain. The test above has already ruled out a
  // band with no rows left.
  if (top + rows > h) rows = h - top;
  std::string path;
  // The dump is packed with w pixels per row, so skipping top rows means skipping top * w pixels.
  if (!publish_png(id, req, "psx_screenshot_wide_hires.png",
                   rgb_of(px.data() + static_cast<size_t>(top) * static_cast<size_t>(w),
                          static_cast<size_t>(w) * static_cast<size_t>(rows)),
                   w, rows, path))
    return;
  reply_image(id, path, w, rows, scale);
}

// Does not go through publish_png: wide_frame_png_write writes the file itself and fills in the
// size. It returns null on success and otherwise the text that is sent as the error.
void dbg_cmd_wide_shot(int id, const char* req) {
  std::string path;
  dbg_json_path(req, "path", "psx_wide.png", &path);
  int32_t w = 0, h = 0;
  if (const char* failed = wide_frame_png_write(path.c_str(), &w, &h)) return dbg_reply_error(id, failed);
  reply_image(id, path, w, h, 0);
}

// Shows a fixed block of VRAM, 512 by 240 from column 0, whatever area is on display. The words
// are decoded as 15-bit colour even if the display is in 24-bit mode.
void dbg_cmd_dump_buffer(int id, const char* req) {
  const int32_t y = dbg_json_int(req, "y", 0);
  std::vector<uint8_t> rgb(512u * 240u * 3u);
  for (int r = 0; r < 240; ++r)
    for (int c = 0; c < 512; ++c) {
      // The mask wraps rows at the bottom of VRAM. With y = 400, row 112 of the picture is VRAM
      // row 0, and y = -1 starts at row 511.
      const uint16_t v = gpu_vram_peek(static_cast<uint32_t>(c), static_cast<uint32_t>((y + r) & 511));
      uint8_t* p = &rgb[(static_cast<size_t>(r) * 512 + static_cast<size_t>(c)) * 3];
      // Red is in the lowest five bits, then green, then blue; bit 15 is ignored. Multiplying by 8
      // maps 31 to 248, so full white (0x7FFF) comes out as 248, 248, 248 and not 255.
      p[0] = static_cast<uint8_t>((v & 0x1F) * 8);
      p[1] = static_cast<uint8_t>(((v >> 5) & 0x1F) * 8);
      p[2] = static_cast<uint8_t>(((v >> 10) & 0x1F) * 8);
    }
  std::string path;
  if (!publish_png(id, req, "psx_buffer.png", rgb, 512, 240, path)) return;
  ordered_json j = dbg_ok(id);
  j["path"] = path;
  j["y"] = y;
  dbg_reply_json(j);
}

void dbg_cmd_gpu_opcodes(int id, const char*) {
  // Created as an object explicitly, so that the reply carries {} and not null when no opcode has
  // been counted. Opcodes with a count of zero are left out.
  ordered_json ops = ordered_json::object();
  char name[8];
  for (uint32_t op = 0; op < 256; ++op) {
    const uint32_t n = gpu_opcode_count(op);
    if (!n) continue;
    std::snprintf(name, sizeof name, "0x%02X", op);
    ops[name] = n;
  }
  ordered_json j = dbg_ok(id);
  j["opcodes"] = ops;
  dbg_reply_json(j);
}

// Reads the registers directly from the CPU context and answers with an error while that pointer
// is null. The position in each array is the register number, from 0 to 31.
void dbg_cmd_gte_state(int id, const char*) {
  const CpuContext* c = g_dbg_cpu_context;
  if (!c) return dbg_reply_error(id, "no cpu");
  ordered_json ctrl = ordered_json::array(), data = ordered_json::array();
  for (int i = 0; i < 32; ++i) {
    ctrl.push_back(dbg_hex32(c->gte_ctrl[i]));
    data.push_back(dbg_hex32(c->gte_data[i]));
  }
  ordered_json j = dbg_ok(id);
  j["gte_exec"] = 0;
  j["gte_ctrl"] = ctrl;
  j["gte_data"] = data;
  dbg_reply_json(j);
}

// ---- renderer switches ----
// One row per switch: an argument applied when it is 0 or more (values above
// the row's largest become 0), the renderer's setter, and its getter read back.
namespace {

// The function pointers need exactly these signatures, which is why some renderer functions are
// reached through the small wrappers below.
struct SwitchRow {
  const char* name;
  const char* arg;
  const char* key;
  int32_t largest;  // values above it become 0; -1: any value
  void (*set)(int32_t);
  int32_t (*get)();
};

void set_post_aa(int32_t v) { post_aa(v); }
void set_fmv_chroma(int32_t v) { fmv_chroma(v); }
void set_accurate(int32_t v) { accurate_blending(v); }
void set_filter(int32_t v) { backend_set_texture_filter(v); }
int32_t get_filter() { return backend_get_texture_filter(); }
// Only 1 and 2 pass through; any other value switches to 0. The limit is applied here, so the
// table row for dithering has -1 as its largest value.
void set_dither(int32_t v) { dithering(v == 1 || v == 2 ? v : 0); }
void set_ablate(int32_t v) { set_ws_ablate(v); }

// The name must match the command name exactly, because it is the only link between a command and
// its row. A command routed to dbg_cmd_gl_switch without a row here gets the "internal error"
// reply.
const SwitchRow kSwitches[] = {
    {"post_aa", "mode", "mode", 2, set_post_aa, post_aa_get},
    {"fmv_chroma", "on", "on", -1, set_fmv_chroma, fmv_chroma_enabled},
    {"accurate_blending", "on", "on", -1, set_accurate, accurate_blending_enabled},
    {"texture_filter", "mode", "mode", -1, set_filter, get_filter},
    {"dithering", "mode", "mode", -1, set_dither, dithering_enabled},
    {"gl_ws_ablate", "mode", "mode", 3, set_ablate, get_ws_ablate},
    {"gl_wide_fast", "on", "on", -1, set_wide_fast, wide_fast_enabled},
    {"gl_texwin_batch", "on", "on", -1, set_texture_window_batching, texture_window_batching_enabled},
};

}  // namespace

// One handler serves all the commands in kSwitches and finds its row by the name of the command
// being run.
void dbg_cmd_gl_switch(int id, const char* req) {
  const char* name = dbg_current_command();
  for (const SwitchRow& r : kSwitches) {
    if (std::strcmp(r.name, name) != 0) continue;
    // A missing or negative argument makes the command a plain query: the setter is skipped and
    // the current value is still reported.
    int32_t v = dbg_json_int(req, r.arg, -1);
    if (v >= 0) {
      // An excessive value falls back to 0 and not to the largest one: post_aa with mode 3 sets
      // mode 0. Rows with -1 skip this test.
      if (r.largest >= 0 && v > r.largest) v = 0;
      r.set(v);
    }
    ordered_json j = dbg_ok(id);
    // Read back after the setter, so the reply shows the value the renderer reports and not the
    // one that was asked for.
    j[r.key] = r.get();
    if (std::strcmp(name, "fmv_chroma") == 0) j["frames"] = fmv_chroma_stats();
    return dbg_reply_json(j);
  }
  dbg_reply_error(id, "internal error");
}

void dbg_cmd_texture_lod(int id, const char* req) {
  // Each argument is optional, and a negative one means it was not given.
  const int32_t mode = dbg_json_int(req, "mode", -1), aniso = dbg_json_int(req, "aniso", -1);
  // The setter takes both values at once, so the one not given is filled in from the current
  // state. Anisotropy is held to 1 to 16: 0 becomes 1 and 64 becomes 16. The mode is passed on as
  // received.
  if (mode >= 0 || aniso >= 0)
    texture_lod(mode >= 0 ? mode : texture_lod_value(), std::clamp(aniso >= 0 ? aniso : texture_lod_max(), 1, 16));
  ordered_json j = dbg_ok(id);
  j["mode"] = texture_lod_value();
  j["aniso"] = texture_lod_max();
  dbg_reply_json(j);
}

// First half of a pair: this arms the capture, and a later dbg_cmd_get_quads fetches what was
// recorded. The reply only confirms the arming.
void dbg_cmd_capture_quads(int id, const char*) {
  gpu_quad_capture_arm();
  dbg_reply_ok(id);
}

void dbg_cmd_get_quads(int id, const char*) {
  const GpuCapturedQuad* list = nullptr;
  const uint32_t n = gpu_quad_capture_take(&list);
  ordered_json quads = ordered_json::array();
  char c[16];
  // A null list skips the loop, and the reply then has an empty quads array with the count as
  // returned.
  for (uint32_t i = 0; list && i < n; ++i) {
    const GpuCapturedQuad& q = list[i];
    ordered_json colours = ordered_json::array();
    for (uint32_t col : q.colour) {
      std::snprintf(c, sizeof c, "0x%06X", col & 0xFFFFFFu);
      colours.push_back(c);
    }
    // The corners are flattened as x0, y0, x1, y1 and so on, eight numbers per quad, with the
    // colours in a separate array.
    quads.push_back({{"v", {q.x[0], q.y[0], q.x[1], q.y[1], q.x[2], q.y[2], q.x[3], q.y[3]}}, {"c", colours}});
  }
  ordered_json j = dbg_ok(id);
  j["count"] = n;
  j["quads"] = quads;
  dbg_reply_json(j);
}

// ---- HD texture packs ----

void dbg_cmd_hd_textures(int id, const char* req) {
  // Without arguments this only reports. With them, the changes are made first and the status is
  // read again for the reply.
  HdDiag d{};
  hd_diag(&d);
  const int32_t repl = dbg_json_int(req, "replacements", -1), dump = dbg_json_int(req, "dump", -1),
                reload = dbg_json_int(req, "reload", 0);
  // Both values are checked before anything is changed, so a bad dump value cannot leave a new
  // replacements setting behind.
  if ((repl != -1 && repl != 0 && repl != 1) || (dump != -1 && dump != 0 && dump != 1))
    return dbg_reply_error(id, "replacements and dump must be 0 or 1");
  if (repl != -1 || dump != -1 || reload != 0) {
    // Copied into a string of its own, so the path given to texpack_session_open does not depend
    // on the memory behind d.root while the session is being reopened.
    const std::string root = d.root ? d.root : "";
    if (root.empty()) return dbg_reply_error(id, "no texture pack is configured; enable the mod and click Play");
    char error[512] = {};
    // Changing replacements reopens the session with the dump setting from the request, or the
    // current one if none was given. A reload in the same request is not run separately.
    if (repl != -1) {
      if (!texpack_session_open(root.c_str(), repl, dump != -1 ? dump : d.dump, error, sizeof error))
        return dbg_reply_error(id, error);
    } else {
      // The dump setting is applied before the reload and stays applied if the reload then reports
      // an error.
      if (dump != -1) hd_set_dump(dump);
      if (reload != 0 && !texpack_session_reload(error, sizeof error)) return dbg_reply_error(id, error);
    }
    // Without this second read the reply would show the state from before the change.
    hd_diag(&d);
  }
  const int kind = backend_kind();
  std::string root = d.root ? d.root : "", diagnostic = d.diagnostic ? d.diagnostic : "";
  // Limits how much text the two strings can add to the reply.
  if (root.size() > 8191) root.resize(8191);
  if (diagnostic.size() > 4095) diagnostic.resize(4095);
  ordered_json j = dbg_ok(id);
  j["root"] = root;
  j["active"] = d.active != 0;
  j["replacements"] = d.replacements != 0;
  j["dump"] = d.dump != 0;
  j["format"] = d.format;
  j["backend"] = kind == 1 ? "opengl" : kind == 2 ? "vulkan" : "software";
  j["replacement_backend_supported"] = kind == 1;
  j["replacement_count"] = d.replacement_count;
  j["draw_queries"] = d.draw_queries;
  j["matched_draws"] = d.matched_draws;
  j["ready_draws"] = d.ready_draws;
  j["applied_draws"] = d.applied_draws;
  j["dumped_textures"] = d.dumped_textures;
  j["pending_dump_sources"] = d.pending_dump_sources;
  j["composition_hits"] = d.composition_hits;
  j["composition_builds"] = d.composition_builds;
  j["composition_pixels"] = d.composition_pixels;
  j["gl_uploads"] = d.gl_uploads;
  j["gl_evictions"] = d.gl_evictions;
  j["decoded_images"] = d.decoded_images;
  j["decode_evictions"] = d.decode_evictions;
  j["decoded_bytes"] = d.decoded_bytes;
  j["diagnostic"] = diagnostic;
  dbg_reply_json(j);
}

void dbg_cmd_display_ring_stats(int id, const char*) {
  // Comes before the loop because g_display_ring is read directly below.
  gl_sync_named("display_ring");
  uint32_t valid = 0, lo = 0, hi = 0;
  for (const DisplayRingSlot& s : g_display_ring) {
    if (!s.valid) continue;
    // While valid is still 0, the first valid slot sets both bounds. Starting the minimum from the
    // initial 0 would make the oldest frame 0 every time. If no slot is valid both bounds stay 0,
    // and only the valid count tells this from a real frame 0.
    lo = valid ? std::min(lo, s.frame) : s.frame;
    hi = valid ? std::max(hi, s.frame) : s.frame;
    ++valid;
  }
  ordered_json j = dbg_ok(id);
  j["capacity"] = DISPLAY_RING_SLOTS;
  j["valid"] = valid;
  j["oldest_frame"] = lo;
  j["newest_frame"] = hi;
  dbg_reply_json(j);
}

