// Debug commands over the renderer and the presentation: the render thread and
// frame generation counters, bloom and interpolation, the presented-image and
// display rings, the GL VRAM surface against the CPU image, the GP0 packet
// ring and the host's on-screen display. Images go into the debug folder.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diag/dbg_paths.h"
#include "diag/dbg_rows.h"
#include "diag/dbg_server.h"
#include "diag/frame_history.h"
#include "diag/latency.h"
#include "gl/gl_renderer.h"
#include "gl/interp_blend.h"
#include "gl/postfx.h"
#include "gl/present.h"
#include "gl/render_thread.h"
#include "gpu/gpu.h"
#include "gpu/vram_display.h"
#include "state/host_ui.h"

using nlohmann::ordered_json;

namespace {

// Expects lo to be no greater than hi; a value already inside the range is returned unchanged.
int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Used where absence has its own error, apart from what the number turns out to be.
bool has(const char* req, const char* name) {
  std::string t;
  return dbg_json_text(req, name, &t);
}

std::string hex4(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%04X", v);
  return b;
}

// A renderer's stats fragment as the reply body; fallback member when it
// writes nothing usable.
void reply_stats(int id, int32_t (*writer)(char*, int32_t), const char* fallback) {
  char buf[4096];
  ordered_json j = dbg_ok(id);
  // The fallback member keeps a known key in the reply: dbg_cmd_render_thread then answers active
  // 0, and dbg_cmd_frame_gen enabled 0.
  if (!dbg_splice_fragment(&j, buf, writer(buf, sizeof buf))) j[fallback] = 0;
  dbg_reply_json(j);
}

// A decimal number after the quoted name and its colon; -1 without one.
double decimal_after(const char* req, const char* name) {
  // Searches the raw request text, quotes included, so that a longer name which merely contains
  // this one does not match. The first occurrence counts.
  const std::string quoted = std::string("\"") + name + "\"";
  const char* at = std::strstr(req, quoted.c_str());
  if (!at) return -1.0;
  const char* colon = std::strchr(at + quoted.size(), ':');
  if (!colon) return -1.0;
  const char* p = colon + 1;
  while (*p == ' ' || *p == '"') ++p;
  char* end = nullptr;
  // Spaces and an opening quote were skipped, so 0.5 and "0.5" both give 0.5; strtod stops by
  // itself at the closing quote or comma. If it consumes nothing, the result is -1, just as for an
  // absent name.
  const double v = std::strtod(p, &end);
  return end == p ? -1.0 : v;
}

const DisplayRingSlot* ring_slot(int32_t frame) {
  if (frame < 0) return nullptr;
  // Frames that lie DISPLAY_RING_SLOTS apart share a slot, so the stored frame number must match
  // too. Otherwise a request for an overwritten frame would return a newer one's picture.
  const DisplayRingSlot& s = g_display_ring[static_cast<uint32_t>(frame) % DISPLAY_RING_SLOTS];
  return s.valid && s.frame == static_cast<uint32_t>(frame) && s.vram ? &s : nullptr;
}

}  // namespace

// ---- renderer statistics and switches ----

void dbg_cmd_render_thread(int id, const char*) { reply_stats(id, render_thread_stats_json, "active"); }

void dbg_cmd_frame_gen(int id, const char*) { reply_stats(id, framegen_stats_json, "enabled"); }

void dbg_cmd_bloom(int id, const char* req) {
  BloomDebugInfo b{};
  // A value left out goes in as -1. The reply is filled from what the call hands back in b, not
  // from the request.
  bloom_debug(static_cast<float>(decimal_after(req, "strength")), static_cast<float>(decimal_after(req, "threshold")),
              0.0, &b);
  ordered_json j = dbg_ok(id);
  j["strength"] = b.strength;
  j["threshold"] = b.threshold;
  j["passes"] = b.runs;
  // No GPU timing is taken.
  j["timed"] = 0;
  j["us_mean"] = 0;
  j["gen_timed"] = 0;
  j["gen_us_mean"] = 0;
  j["reused"] = b.reused;
  dbg_reply_json(j);
}

void dbg_cmd_gl_interp(int id, const char*) {
  int32_t enabled = 0, paused = 0, fill = 0, flip_aware = 0, flip_period = 0;
  double host_hz = 0, target_hz = 0;
  uint64_t swaps = 0, captures = 0, duplicates = 0;
  interpolation_diag(&enabled, &paused, &fill, &host_hz, &target_hz, &swaps);
  interpolation_source_diag(&flip_aware, &flip_period, &captures, &duplicates);
  ordered_json j = dbg_ok(id);
  j["enabled"] = enabled;
  j["suspended"] = paused;
  j["history"] = fill;
  j["host_hz"] = host_hz;
  j["target_hz"] = target_hz;
  j["swaps"] = swaps;
  j["source"] = flip_aware ? "flip" : "vblank";
  j["flip_period"] = flip_period;
  j["captures"] = captures;
  j["duplicates"] = duplicates;
  dbg_reply_json(j);
}

// ---- presented images and the display ring ----

void dbg_cmd_present_image_ring_stats(int id, const char*) {
  gl_sync_named("present_image_ring");
  uint32_t oldest = 0, newest = 0, count = 0, oldest_seq = 0, newest_seq = 0;
  // Frames and sequence numbers are two keys to the same images; dbg_cmd_present_image_ring_get
  // accepts either.
  present_image_ring_frame_span(&oldest, &newest, &count);
  present_image_ring_sequence_span(&oldest_seq, &newest_seq);
  ordered_json j = dbg_ok(id);
  j["oldest"] = oldest;
  j["newest"] = newest;
  j["count"] = count;
  j["oldest_sequence"] = oldest_seq;
  j["newest_sequence"] = newest_seq;
  j["frozen"] = rings_frozen();
  j["capacity"] = PRESENT_IMAGE_SLOTS;
  j["height"] = PRESENT_IMAGE_ROWS;
  dbg_reply_json(j);
}

void dbg_cmd_present_image_ring_get(int id, const char* req) {
  const int32_t frame = dbg_json_int(req, "frame", -1), sequence = dbg_json_int(req, "sequence", -1);
  std::string path;
  // The path has no default here, and at least one of the two keys must be zero or more. All this
  // is settled before the render thread is involved.
  if (!dbg_json_path(req, "path", nullptr, &path) || path.empty() || (frame < 0 && sequence < 0))
    return dbg_reply_error(id, "need frame or sequence and path");
  gl_sync_named("present_image_ring");
  uint8_t* rgb = nullptr;
  int32_t w = 0, h = 0, found_frame = frame;
  // When both keys are given the sequence wins, and that lookup also fills in found_frame. The
  // lookup by frame leaves it at the requested number.
  const int got = sequence >= 0
                      ? present_image_ring_get_by_sequence(static_cast<uint32_t>(sequence), &rgb, &w, &h, &found_frame)
                      : present_image_ring_get(frame, &rgb, &w, &h);
  if (!got || !rgb) return dbg_reply_error(id, "image not in presented-image ring");
  // The image is copied so that the buffer, which this command must free, can be released at once.
  // The failure return below then cannot leak it.
  const std::vector<uint8_t> image(rgb, rgb + static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  std::free(rgb);
  // The call is given the request id, and on failure the command returns without sending a reply
  // of its own.
  if (!dbg_publish_png(id, req, nullptr, image, w, h, &path)) return;
  ordered_json j = dbg_ok(id);
  j["frame"] = found_frame;
  j["sequence"] = sequence >= 0 ? sequence : -1;
  j["width"] = w;
  j["height"] = h;
  dbg_reply_json(j);
}

void dbg_cmd_display_ring_get(int id, const char* req) {
  if (!has(req, "frame") || dbg_json_int(req, "frame", -1) < 0) return dbg_reply_error(id, "missing frame");
  std::string path;
  if (!dbg_json_path(req, "path", nullptr, &path) || path.empty()) return dbg_reply_error(id, "missing path");
  gl_sync_named("display_ring");
  const int32_t frame = dbg_json_int(req, "frame", -1);
  const DisplayRingSlot* s = ring_slot(frame);
  // Slot 0 having a VRAM buffer is the sign that the ring has started. It decides only which error
  // the caller sees.
  if (!s) return dbg_reply_error(id, g_display_ring[0].vram ? "frame not in display ring" : "display ring not started");
  const GpuDisplayInfo& d = s->info;
  // The picture is limited to 640 by 512, so a reported width of 1024 gives an image 640 wide.
  const int w = static_cast<int>(d.width < 640 ? d.width : 640), h = static_cast<int>(d.height < 512 ? d.height : 512);
  if (d.disabled || w <= 0 || h <= 0) return dbg_reply_error(id, "display disabled");
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3];
      // Uses the slot's own VRAM copy together with the display settings stored beside it, so the
      // picture belongs to that frame and not to the current display state.
      display_sample_pixel(s->vram, &d, x, y, &p[0], &p[1], &p[2]);
    }
  if (!dbg_publish_png(id, req, nullptr, rgb, w, h, &path)) return;
  ordered_json j = dbg_ok(id);
  j["frame"] = frame;
  j["path"] = path;
  j["width"] = w;
  j["height"] = h;
  j["depth24"] = d.depth24;
  dbg_reply_json(j);
}

void dbg_cmd_display_ring_aux(int id, const char* req) {
  if (!has(req, "frame") || dbg_json_int(req, "frame", -1) < 0) return dbg_reply_error(id, "missing frame");
  std::string path;
  if (!dbg_json_path(req, "path", nullptr, &path) || path.empty()) return dbg_reply_error(id, "missing path");
  // The name is checked here, ahead of the sync and the copy, because this command writes a raw
  // file itself and does not go through dbg_publish_png.
  if (!dbg_debug_name_ok(path)) return dbg_reply_error(id, DBG_PATH_REFUSED);
  gl_sync_named("display_ring");
  const int32_t frame = dbg_json_int(req, "frame", -1);
  const DisplayRingSlot* s = ring_slot(frame);
  if (!s) return dbg_reply_error(id, g_display_ring[0].vram ? "frame not in display ring" : "display ring not started");
  // Little-endian words, row-major, 1024 a row.
  std::vector<uint8_t> raw(1024u * 512u * 2u);
  for (size_t i = 0; i < 1024u * 512u; ++i) {
    // Split by hand, so the file has the same byte order on any host: 0x1234 is written as 34 12.
    raw[2 * i] = static_cast<uint8_t>(s->vram[i] & 0xFF);
    raw[2 * i + 1] = static_cast<uint8_t>(s->vram[i] >> 8);
  }
  if (const char* failed = dbg_debug_file_write(path, raw.data(), raw.size())) return dbg_reply_error(id, failed);
  ordered_json j = dbg_ok(id);
  j["frame"] = frame;
  j["path"] = path;
  // A count of 16-bit words, 524288; the file has twice as many bytes.
  j["vram_words"] = 1024 * 512;
  dbg_reply_json(j);
}

// ---- the GL VRAM surface ----
// fbo_peek and vram_diff make their own named synchronous call of the render
// thread, so the surface is read under the GL context the renderer holds.

void dbg_cmd_gl_fbo_peek(int id, const char* req) {
  const int32_t x = dbg_json_int(req, "x", 0), y = dbg_json_int(req, "y", 0);
  // The size is limited before the buffer is allocated, since a negative one would turn into a
  // huge count; a w of 500 reads 128. The position is not limited: a rectangle out of range is
  // refused by fbo_peek.
  const int32_t w = clamp(dbg_json_int(req, "w", 8), 1, 128), h = clamp(dbg_json_int(req, "h", 1), 1, 128);
  std::vector<uint16_t> words(static_cast<size_t>(w) * static_cast<size_t>(h));
  if (!fbo_peek(x, y, w, h, words.data())) return dbg_reply_error(id, "GL pipeline inactive or rect out of range");
  dbg_reply_words_hex(id, x, y, w, h, words.data());
}

void dbg_cmd_gl_vram_diff(int id, const char*) {
  // The box starts out empty, with its minimum corner beyond its maximum, so the first mismatch
  // can only shrink one side and grow the other.
  int32_t count = 0, box[4] = {1024, 512, -1, -1}, xy[16] = {};
  uint16_t words[16] = {};
  const int32_t n = vram_diff(&count, box, xy, words);
  if (n <= 0) return dbg_reply_error(id, "GL pipeline inactive");
  ordered_json samples = ordered_json::array();
  // The result is one more than the number of samples, which leaves 0 and below for failure: 1
  // means no samples and 4 means three. Eight pairs are all the arrays can hold.
  for (int32_t i = 0; i + 1 < n && i < 8; ++i)
    samples.push_back({xy[2 * i], xy[2 * i + 1], hex4(words[2 * i]), hex4(words[2 * i + 1])});
  ordered_json j = dbg_ok(id);
  j["mismatches"] = count;
  // Without mismatches the empty box is always reported, so a caller can recognise it by a maximum
  // of -1.
  j["bbox"] = count ? ordered_json{box[0], box[1], box[2], box[3]} : ordered_json{1024, 512, -1, -1};
  j["samples_xy_fbo_cpu"] = std::move(samples);
  dbg_reply_json(j);
}

// ---- the GP0 packet ring (nothing records into it) ----

void dbg_cmd_gpu_ring_stats(int id, const char*) {
  uint64_t a = 0, b = 0;
  gpu_ring_counts(&a, &b);
  ordered_json j = dbg_ok(id);
  j["total"] = a;
  j["capacity"] = gpu_ring_stat_a();
  j["max_words"] = gpu_ring_record_words();
  j["oldest_frame"] = gpu_ring_stat_b();
  j["newest_frame"] = b;
  dbg_reply_json(j);
}

void dbg_cmd_gpu_frame_dump(int id, const char* req) {
  const int32_t frame = dbg_json_int(req, "frame", -1);
  // The sign check must precede the cast to unsigned below, which would turn -1 into the highest
  // frame number.
  if (!has(req, "frame") || frame < 0) return dbg_reply_error(id, "missing frame");
  // The provider keeps no packets: it is asked for none, so no buffer is
  // sized from the request's count.
  const uint32_t got = gpu_frame_dump_fill(static_cast<uint32_t>(frame), nullptr, 0);
  ordered_json j = dbg_ok(id);
  j["frame"] = frame;
  j["count"] = got;
  j["max_words"] = gpu_ring_record_words();
  // Always an empty array, so callers that loop over the entries need no special case.
  j["entries"] = ordered_json::array();
  dbg_reply_json(j);
}

// ---- the host's on-screen display ----

void dbg_cmd_host_osd_shot(int id, const char* req) {
  std::string path;
  if (!dbg_json_path(req, "path", nullptr, &path) || path.empty()) return dbg_reply_error(id, "need path");
  const uint32_t* pixels = nullptr;
  int32_t w = 0, h = 0;
  // A successful call is still checked for a null pointer and an empty size, since both are used
  // for the allocation and the loop below. The pixels are only read and are not freed here, unlike
  // the image in dbg_cmd_present_image_ring_get.
  if (!host_osd_image(&pixels, &w, &h) || !pixels || w <= 0 || h <= 0)
    return dbg_reply_error(id, "no host OSD text image");
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  for (size_t i = 0; i < static_cast<size_t>(w) * static_cast<size_t>(h); ++i) {
    // Red is in bits 16..23, green in 8..15 and blue in 0..7; the casts drop everything above.
    // 0x80FF4020 becomes FF 40 20, so the top byte never reaches the image.
    rgb[3 * i] = static_cast<uint8_t>(pixels[i] >> 16);
    rgb[3 * i + 1] = static_cast<uint8_t>(pixels[i] >> 8);
    rgb[3 * i + 2] = static_cast<uint8_t>(pixels[i]);
  }
  if (!dbg_publish_png(id, req, nullptr, rgb, w, h, &path)) return;
  ordered_json j = dbg_ok(id);
  j["width"] = w;
  j["height"] = h;
  dbg_reply_json(j);
}
