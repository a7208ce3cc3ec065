// Frame timing, GPU timeline, presented-image and launch-span recorders.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "core/hooks/diagnostics.h"
#include "diag/latency.h"
#include "core/safe_fmt.h"
#include "include/psx_runtime.h"

namespace {

// ---- latency ----
constexpr uint32_t kLatencyRing = 4096;
// The frame begins on the emulation thread and its swap is marked on the
// thread that presents (the render or present thread), so every word of the
// ring is read and written as a relaxed atomic: a report may pair a mark with
// its neighbour frame's, never read a torn word.
LatencyFrame g_lat[kLatencyRing];
// Counts frames begun since the last reset, so the newest frame has sequence count - 1 and sits in
// slot (count - 1) % kLatencyRing.
uint64_t g_lat_count;
// atomic_ref takes no const object here, so the const is cast away just for the load; nothing is
// written.
uint64_t ld(const uint64_t& v) {
  return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(v)).load(std::memory_order_relaxed);
}
void st(uint64_t& v, uint64_t x) {
  std::atomic_ref<uint64_t>(v).store(x, std::memory_order_relaxed);
}
uint64_t lat_count() {
  return ld(g_lat_count);
}
char g_lat_backend[16] = "?";
int32_t g_lat_mode = 1;

uint64_t steady_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}
// The clock and its ticks per second belong together: latency_set_clock changes both, and to_us
// converts with the frequency.
uint64_t (*g_lat_now)() = steady_ns;
uint64_t g_lat_freq = 1000000000ull;

// At 1000000000 ticks a second, 16683000 ticks are 16683 us. A frequency of 0 is treated as one
// tick a second to avoid a division by zero.
double to_us(uint64_t ticks) {
  const double factor = g_lat_freq ? 1000000.0 / static_cast<double>(g_lat_freq) : 1000000.0;
  return static_cast<double>(ticks) * factor;
}

// Sequences 5 and 4101 share slot 5, so the stored sequence tells which of them is there. The test
// against the count is needed as well: cleared slots carry sequence 0 and would pass for frame 0
// before any frame had begun.
bool held(uint64_t seq) {
  return ld(g_lat[seq % kLatencyRing].seq) == seq && seq < lat_count();
}

// Small fixed-point text for a non-negative-or-negative double with one decimal.
size_t append_fixed1(char* buf, size_t cap, size_t* pos, double v) {
  const bool neg = v < 0;
  if (neg) v = -v;
  // Rounds to the nearest tenth in whole numbers: 16.68 becomes 167 tenths and prints as 16.7. The
  // sign was taken off before, so adding a half rounds both signs alike.
  const uint64_t tenths = static_cast<uint64_t>(v * 10.0 + 0.5);
  return safe_append(buf, cap, pos, "%s%llu.%u", neg ? "-" : "", (unsigned long long)(tenths / 10),
                     static_cast<unsigned>(tenths % 10));
}

// ---- GPU timeline ----
// Written by the emulation thread and, with the threaded renderer, by the
// render thread's presents: one lock keeps each entry whole and every event
// counted.
std::mutex g_tl_lock;
GpuTimelineEvent g_tl[GPU_TIMELINE_RING];
// The number of events recorded since the last reset, not the number held; the next event's slot
// comes from its low bits.
uint64_t g_tl_count;
std::atomic<int> g_tl_frozen{0};

// ---- presented images ----
struct PresentImageSlot {
  int32_t frame;
  uint32_t seq;
  uint16_t width;
  uint8_t valid;
  // Points into the shared g_pi_store block, so a slot owns no memory of its own. Rows are packed
  // at the slot's current width, not at the maximum.
  uint16_t* pixels;
};
constexpr size_t kSlotBytes = PRESENT_IMAGE_ROWS * PRESENT_IMAGE_MAX_WIDTH * 2;
PresentImageSlot g_pi[PRESENT_IMAGE_SLOTS];
uint16_t* g_pi_store;
uint32_t g_pi_next, g_pi_seq;
int g_pi_frozen;
// -1 until the environment has been read, then 0 for off or 1 for on.
int g_pi_switch = -1;

// Decides whether an image may be stored and sets the ring up on first use. The frozen test comes
// first, so a frozen ring neither reads the environment nor allocates.
bool pi_ready() {
  if (g_pi_frozen) return false;
  if (g_pi_switch < 0) {
    const char* v = std::getenv("PSX_PRESENT_IMAGE_RING");
    // Only a value that starts with 0 turns the ring off; an unset variable leaves it on.
    g_pi_switch = v && v[0] == '0' ? 0 : 1;
  }
  if (!g_pi_switch) return false;
  if (!g_pi_store) {
    g_pi_store = static_cast<uint16_t*>(std::calloc(PRESENT_IMAGE_SLOTS, kSlotBytes));
    if (!g_pi_store) {
      // A failed allocation switches the ring off, so later presents do not try it again each
      // time.
      g_pi_switch = 0;
      return false;
    }
    // The offset counts 16-bit pixels, hence half the slot's bytes.
    for (uint32_t i = 0; i < PRESENT_IMAGE_SLOTS; ++i) g_pi[i].pixels = g_pi_store + i * (kSlotBytes / 2);
  }
  return true;
}

// Hands out the next slot in turn, which replaces the oldest image once the ring is full. The slot
// is marked valid before its pixels are written, so the caller must have checked the width and
// pi_ready and must then fill all rows.
PresentImageSlot& pi_take(int32_t frame, uint32_t width) {
  PresentImageSlot& s = g_pi[g_pi_next];
  g_pi_next = (g_pi_next + 1) % PRESENT_IMAGE_SLOTS;
  s.frame = frame;
  s.seq = ++g_pi_seq;
  s.width = static_cast<uint16_t>(width);
  s.valid = 1;
  return s;
}

// Returns a malloc block of three bytes a pixel that the caller must free, or 0 with the outputs
// untouched when the allocation fails. The bits lost in 5-6-5 storage come back as zeros, so
// white, 0xFFFF, is returned as 248, 252, 248.
int pi_copy_out(const PresentImageSlot& s, uint8_t** rgb, int32_t* width, int32_t* height) {
  const size_t n = static_cast<size_t>(s.width) * PRESENT_IMAGE_ROWS;
  uint8_t* out = static_cast<uint8_t*>(std::malloc(n * 3));
  if (!out) return 0;
  for (size_t i = 0; i < n; ++i) {
    const uint16_t v = s.pixels[i];
    out[3 * i] = static_cast<uint8_t>((v >> 8) & 0xF8);
    out[3 * i + 1] = static_cast<uint8_t>((v >> 3) & 0xFC);
    out[3 * i + 2] = static_cast<uint8_t>((v << 3) & 0xF8);
  }
  *rgb = out;
  if (width) *width = s.width;
  if (height) *height = PRESENT_IMAGE_ROWS;
  return 1;
}

}  // namespace

// ---- latency ----

void latency_frame_begin() {
  const uint64_t n = lat_count();
  LatencyFrame& f = g_lat[n % kLatencyRing];
  // Old marks from the frame that used this slot before are cleared, because 0 is how the reports
  // know a mark was not made.
  st(f.paced, 0);
  st(f.swap_begin, 0);
  st(f.swap_end, 0);
  st(f.seq, n);
  // The start of the frame serves as its input time until latency_mark_input moves it.
  st(f.input, g_lat_now());
  // Until the count goes up, marks still go to the previous frame and held refuses this one.
  st(g_lat_count, n + 1);
}

// Phase 1 is the end of pacing, 2 the start of the swap and 3 its end; other values are ignored.
// The mark goes to the newest frame begun, and a repeated phase overwrites the earlier time.
// Without a frame, n - 1 would wrap, so nothing is stored.
void latency_mark_phase(int32_t phase) {
  const uint64_t n = lat_count();
  if (phase < 1 || phase > 3 || n == 0) return;
  LatencyFrame& f = g_lat[(n - 1) % kLatencyRing];
  const uint64_t now = g_lat_now();
  st(phase == 1 ? f.paced : phase == 2 ? f.swap_begin : f.swap_end, now);
}

void latency_mark_input() {
  const uint64_t n = lat_count();
  if (n == 0) return;
  st(g_lat[(n - 1) % kLatencyRing].input, g_lat_now());
}

void latency_set_present_mode(int32_t swap_interval) {
  g_lat_mode = swap_interval;
}

void latency_set_backend_name(const char* name) {
  if (!name) return;
  std::strncpy(g_lat_backend, name, 15);
  g_lat_backend[15] = '\0';
}

// A null clock restores the monotonic one with its own frequency and ignores the one passed in.
// Stamps already in the ring are not converted, so change the clock before frames are recorded.
void latency_set_clock(uint64_t (*now)(), uint64_t frequency) {
  g_lat_now = now ? now : steady_ns;
  g_lat_freq = now ? frequency : 1000000000ull;
}

void latency_reset_for_test() {
  for (LatencyFrame& f : g_lat)
    for (uint64_t* w : {&f.input, &f.paced, &f.swap_begin, &f.swap_end, &f.seq}) st(*w, 0);
  st(g_lat_count, 0);
  std::strcpy(g_lat_backend, "?");
  g_lat_mode = 1;
}

// Goes over the window once for each of the four measures, sorts the samples and prints their
// statistics; a measure without samples prints zeros and n 0. The sample array is static, so two
// threads must not call this at once. Returns the length written.
int latency_summary_json(char* buf, int len, int window) {
  if (!buf || len <= 0) return 0;
  if (window <= 0) window = 240;
  const size_t cap = static_cast<size_t>(len);
  size_t pos = 0;
  buf[0] = '\0';
  safe_append(buf, cap, &pos, "{\"backend\":\"%s\",\"present_mode\":%d,\"frames\":%llu,", g_lat_backend, g_lat_mode,
              (unsigned long long)lat_count());
  const uint64_t count = lat_count();
  const uint64_t from = count > static_cast<uint64_t>(window) ? count - static_cast<uint64_t>(window) : 0;
  static double samples[kLatencyRing];
  static const char* const kNames[] = {"frame_period", "input_to_swap", "swap_block", "input_to_paced"};
  for (int m = 0; m < 4; ++m) {
    int n = 0;
    for (uint64_t s = from; s < count && n < static_cast<int>(kLatencyRing); ++s) {
      // A window wider than the ring asks for frames that have been overwritten; they are passed
      // over, so n can be smaller than the window.
      if (!held(s)) continue;
      const LatencyFrame& f = g_lat[s % kLatencyRing];
      uint64_t a = 0, b = 0;
      if (m == 0) {
        // A period needs the frame before it, which frame 0 does not have and the oldest frame
        // held has lost.
        if (s < 1 || !held(s - 1)) continue;
        a = ld(g_lat[(s - 1) % kLatencyRing].input);
        b = ld(f.input);
      } else if (m == 1) {
        a = ld(f.input), b = ld(f.swap_begin);
      } else if (m == 2) {
        a = ld(f.swap_begin), b = ld(f.swap_end);
      } else {
        a = ld(f.input), b = ld(f.paced);
      }
      // A time of 0 is a mark not made. An end before its start can come from marks landing on a
      // neighbour frame, and the unsigned difference would wrap to a huge sample.
      if (!a || !b || b < a) continue;
      samples[n++] = to_us(b - a);
    }
    std::sort(samples, samples + n);
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += samples[i];
    const double mean = n ? sum / n : 0, mn = n ? samples[0] : 0, mx = n ? samples[n - 1] : 0;
    // Percentiles are picked by rank without interpolation: with 240 samples they are entries 120
    // and 228 of the sorted list. The factors are below 1, so the index stays inside it.
    const double p50 = n ? samples[static_cast<int>(n * 0.5)] : 0;
    const double p95 = n ? samples[static_cast<int>(n * 0.95)] : 0;
    safe_append(buf, cap, &pos, "%s\"%s\":{\"mean_us\":", m ? "," : "", kNames[m]);
    append_fixed1(buf, cap, &pos, mean);
    safe_append(buf, cap, &pos, ",\"min_us\":");
    append_fixed1(buf, cap, &pos, mn);
    safe_append(buf, cap, &pos, ",\"max_us\":");
    append_fixed1(buf, cap, &pos, mx);
    safe_append(buf, cap, &pos, ",\"p50_us\":");
    append_fixed1(buf, cap, &pos, p50);
    safe_append(buf, cap, &pos, ",\"p95_us\":");
    append_fixed1(buf, cap, &pos, p95);
    safe_append(buf, cap, &pos, ",\"n\":%d}", n);
  }
  safe_append(buf, cap, &pos, "}");
  return static_cast<int>(pos);
}

int latency_frames_json(char* buf, int len, int count) {
  if (!buf || len <= 0) return 0;
  if (count <= 0) count = 120;
  const size_t cap = static_cast<size_t>(len);
  size_t pos = 0;
  buf[0] = '\0';
  safe_append(buf, cap, &pos, "[");
  const uint64_t total = lat_count();
  const uint64_t from = total > static_cast<uint64_t>(count) ? total - static_cast<uint64_t>(count) : 0;
  bool first = true;
  uint64_t origin = 0;
  for (uint64_t s = from; s < total; ++s) {
    if (!held(s)) continue;
    // Ends the list between two frames while there is still room to close it, so a small buffer
    // loses the newest frames of the range.
    if (cap - pos < 128) break;
    const LatencyFrame& f = g_lat[s % kLatencyRing];
    const uint64_t stamps[4] = {ld(f.input), ld(f.paced), ld(f.swap_begin), ld(f.swap_end)};
    // Times are given relative to the input of the first frame listed, which itself prints as 0.0.
    // A mark made before that input comes out negative.
    if (first) origin = stamps[0];
    static const char* const kKeys[4] = {"input", "paced", "swap_begin", "swap_end"};
    safe_append(buf, cap, &pos, "%s{\"f\":%llu", first ? "" : ",", (unsigned long long)s);
    for (int k = 0; k < 4; ++k) {
      safe_append(buf, cap, &pos, ",\"%s\":", kKeys[k]);
      if (!stamps[k])
        safe_append(buf, cap, &pos, "-1.0");
      else
        append_fixed1(buf, cap, &pos, stamps[k] >= origin ? to_us(stamps[k] - origin) : -to_us(origin - stamps[k]));
    }
    safe_append(buf, cap, &pos, "}");
    first = false;
  }
  safe_append(buf, cap, &pos, "]");
  return static_cast<int>(pos);
}

// ---- GPU timeline ----

void gpu_timeline_record(uint32_t kind, uint32_t a, uint32_t b) {
  // Tested before the lock, so a frozen timeline costs a recorder one load. Dropped events do not
  // advance the count.
  if (g_tl_frozen.load(std::memory_order_relaxed)) return;
  // The clock and the frame are the emulation thread's; a present on the
  // render thread stamps them as they stand.
  const GpuTimelineEvent e{ld(g_guest_cycles), static_cast<uint32_t>(ld(g_frame_counter)), static_cast<int32_t>(a),
                           static_cast<int32_t>(b), static_cast<uint8_t>(kind)};
  std::lock_guard<std::mutex> g(g_tl_lock);
  // The mask stands for a remainder, which holds only while GPU_TIMELINE_RING is a power of two.
  g_tl[g_tl_count & (GPU_TIMELINE_RING - 1)] = e;
  ++g_tl_count;
}
void gpu_timeline_freeze(int on) {
  g_tl_frozen.store(on != 0, std::memory_order_relaxed);
}
uint64_t gpu_timeline_total() {
  std::lock_guard<std::mutex> g(g_tl_lock);
  return g_tl_count;
}
int gpu_timeline_get(uint64_t seq, GpuTimelineEvent* out) {
  std::lock_guard<std::mutex> g(g_tl_lock);
  // The sequence is compared with the count first so that the subtraction cannot wrap. With a ring
  // of 4 and 10 events, 6 to 9 can be read: 10 - 6 is 4 and passes, 10 - 5 is 5 and is refused.
  if (!out || seq >= g_tl_count || g_tl_count - seq > GPU_TIMELINE_RING) return 0;
  *out = g_tl[seq & (GPU_TIMELINE_RING - 1)];
  return 1;
}
const char* gpu_timeline_kind_name(uint8_t kind) {
  static const char* const kNames[] = {"?",      "vblank",  "disp_start",   "draw_area",    "ll_start",
                                       "ll_end", "present", "present_skip", "disp_capture", "fill"};
  // The range test guards the table; a new kind needs both a name at its own index and a higher
  // limit here.
  return kind >= 1 && kind <= 9 ? kNames[kind] : "?";
}
void gpu_timeline_reset_for_test() {
  std::lock_guard<std::mutex> g(g_tl_lock);
  g_tl_count = 0;
  g_tl_frozen.store(0);
}

// ---- presented images ----

int present_image_ring_alloc() {
  // Makes the allocation ahead of the first present if it is not there yet. It returns 0 for a
  // frozen ring too, even when the memory exists.
  return pi_ready() ? 1 : 0;
}

uint32_t present_image_width(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return 0;
  const uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
  // Scales the width to 120 rows, rounded to nearest: 640 by 480 gives 160, and 854 by 480 comes
  // to 213.5 and gives 214. The result is then held between 1 and PRESENT_IMAGE_MAX_WIDTH, the
  // widest row a slot can take.
  const uint32_t v = (w * 120u + h / 2) / h;
  return v < 1 ? 1 : v > PRESENT_IMAGE_MAX_WIDTH ? PRESENT_IMAGE_MAX_WIDTH : v;
}

// Takes an image already reduced to PRESENT_IMAGE_ROWS rows. Bad input is turned away before
// pi_take, so it neither uses up a slot nor overwrites an older image.
void present_image_ring_push(int32_t frame, const uint8_t* rgba, uint32_t width, int32_t stride_bytes, int flip) {
  if (!rgba || width < 1 || width > PRESENT_IMAGE_MAX_WIDTH || !pi_ready()) return;
  PresentImageSlot& s = pi_take(frame, width);
  for (uint32_t r = 0; r < PRESENT_IMAGE_ROWS; ++r) {
    // With flip set the last row is read first. The 119 here and the 120s elsewhere go with a
    // PRESENT_IMAGE_ROWS of 120 and must change with it.
    const uint8_t* row = rgba + static_cast<ptrdiff_t>(flip ? 119 - r : r) * stride_bytes;
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = row + 4 * x;
      // Packs red into the top 5 bits, green into 6 and blue into the low 5: 255, 128, 64 becomes
      // 0xF800 | 0x0400 | 0x0008 = 0xFC08.
      s.pixels[r * width + x] = static_cast<uint16_t>((p[0] & 0xF8) << 8 | (p[1] & 0xFC) << 3 | p[2] >> 3);
    }
  }
}

// Shrinks a full-size image by averaging the block of source pixels behind each stored one. The
// source is in B, G, R order, and its stride counts pixels rather than bytes as in the function
// above.
void present_image_ring_push_scaled(int32_t frame, const uint8_t* bgra, int32_t width, int32_t height,
                                    int32_t stride_pixels) {
  if (!bgra || width <= 0 || height <= 0 || !pi_ready()) return;
  const uint32_t cols = present_image_width(width, height);
  PresentImageSlot& s = pi_take(frame, cols);
  const uint64_t W = static_cast<uint64_t>(width), H = static_cast<uint64_t>(height);
  for (uint32_t i = 0; i < PRESENT_IMAGE_ROWS; ++i) {
    // At 480 source rows, stored row 1 averages rows 4 to 7. At 60 rows a block would be empty for
    // every other stored row, so r1 is kept at least one past r0 and source rows repeat instead;
    // the columns work the same way.
    const uint64_t r0 = H * i / 120;
    const uint64_t r1 = std::min<uint64_t>(H, std::max<uint64_t>(r0 + 1, H * (i + 1) / 120));
    for (uint32_t j = 0; j < cols; ++j) {
      const uint64_t c0 = W * j / cols;
      const uint64_t c1 = std::min<uint64_t>(W, std::max<uint64_t>(c0 + 1, W * (j + 1) / cols));
      uint64_t sr = 0, sg = 0, sb = 0, n = 0;
      for (uint64_t y = r0; y < r1; ++y)
        for (uint64_t x = c0; x < c1; ++x) {
          const uint8_t* p = bgra + 4 * (y * static_cast<uint64_t>(stride_pixels) + x);
          sb += p[0];
          sg += p[1];
          sr += p[2];
          ++n;
        }
      uint16_t v = 0;
      if (n) {
        const uint32_t R = static_cast<uint32_t>(sr / n), G = static_cast<uint32_t>(sg / n),
                       B = static_cast<uint32_t>(sb / n);
        v = static_cast<uint16_t>(((R << 8) & 0xF800) | ((G << 3) & 0x07E0) | (B >> 3));
      }
      s.pixels[i * cols + j] = v;
    }
  }
}

// Returns the first match in slot order, so a frame presented more than once needs the lookup by
// sequence to reach a particular image. It does not go through pi_ready and so works on a frozen
// ring.
int present_image_ring_get(int32_t frame, uint8_t** rgb, int32_t* width, int32_t* height) {
  if (!rgb || !g_pi_store) return 0;
  for (const PresentImageSlot& s : g_pi)
    if (s.valid && s.frame == frame) return pi_copy_out(s, rgb, width, height);
  return 0;
}

int present_image_ring_get_by_sequence(uint32_t seq, uint8_t** rgb, int32_t* width, int32_t* height, int32_t* frame) {
  if (!rgb || !g_pi_store) return 0;
  for (const PresentImageSlot& s : g_pi)
    if (s.valid && s.seq == seq) {
      if (frame) *frame = s.frame;
      return pi_copy_out(s, rgb, width, height);
    }
  return 0;
}

// Frames are compared as unsigned numbers. The first valid slot sets both ends, because the
// starting 0 would otherwise stay the lowest; an empty ring gives 0 for all three outputs.
void present_image_ring_frame_span(uint32_t* oldest_frame, uint32_t* newest_frame, uint32_t* count) {
  uint32_t n = 0, lo = 0, hi = 0;
  for (const PresentImageSlot& s : g_pi) {
    if (!s.valid) continue;
    const uint32_t f = static_cast<uint32_t>(s.frame);
    if (!n || f < lo) lo = f;
    if (!n || f > hi) hi = f;
    ++n;
  }
  if (oldest_frame) *oldest_frame = lo;
  if (newest_frame) *newest_frame = hi;
  if (count) *count = n;
}

// Sequences start at 1, so a result of 0 means the ring holds no image.
uint32_t present_image_ring_sequence_span(uint32_t* oldest_seq, uint32_t* newest_seq) {
  uint32_t lo = 0, hi = 0;
  bool any = false;
  for (const PresentImageSlot& s : g_pi) {
    if (!s.valid) continue;
    if (!any || s.seq < lo) lo = s.seq;
    if (!any || s.seq > hi) hi = s.seq;
    any = true;
  }
  if (oldest_seq) *oldest_seq = lo;
  if (newest_seq) *newest_seq = hi;
  return hi;
}

// Stops new images through pi_ready and leaves the stored ones readable. The GPU timeline has a
// freeze of its own.
void rings_freeze_set(int on) {
  g_pi_frozen = on != 0;
}
int rings_frozen() {
  return g_pi_frozen;
}
// Keeps the pixel block and the slots' pointers into it for reuse. Setting the switch to -1 has
// the environment read again at the next use.
void present_image_ring_reset_for_test() {
  for (PresentImageSlot& s : g_pi) s.valid = 0, s.frame = 0, s.seq = 0, s.width = 0;
  g_pi_next = 0;
  g_pi_seq = 0;
  g_pi_frozen = 0;
  g_pi_switch = -1;
}

// ---- launch spans ----

struct TraceSpanRing {
  std::mutex lock;
  TraceSpanEntry entries[256];
  // scope_counter numbers spans as they begin and stored counts them as they end, so the two
  // differ while spans are open.
  uint64_t scope_counter = 0;
  uint64_t stored = 0;
};

namespace {
TraceSpanRing g_span_ring;
// The innermost open span is kept per thread, so spans on different threads do not become each
// other's parents.
thread_local TraceSpanRing* t_scope_ring = nullptr;
thread_local uint64_t t_scope_id = 0;

uint64_t steady_us() {
  return steady_ns() / 1000;
}

uint32_t copy_label(char out[64], const char* in) {
  out[0] = '\0';
  if (!in) return 0;
  const size_t n = std::strlen(in);
  const size_t take = n < 63 ? n : 63;
  std::memcpy(out, in, take);
  out[take] = '\0';
  // 63 characters fit with the terminator; a label of 64 loses its last one and is reported as
  // truncated.
  return n >= 64 ? 1 : 0;
}
}  // namespace

// Opens a span inside the thread's current one and makes it the current one. The previous scope is
// saved in the span itself, so the caller's TraceSpan must stay intact until trace_span_end.
void trace_span_begin(TraceSpan* span, uint32_t stage, const char* package, const char* feature) {
  if (!span) return;
  std::memset(span, 0, sizeof *span);
  span->ring = &g_span_ring;
  span->prev_ring = t_scope_ring;
  span->prev_scope = t_scope_id;
  {
    std::lock_guard<std::mutex> lock(g_span_ring.lock);
    // Counted up before use, so ids start at 1 and a parent_id of 0 means an outermost span.
    span->scope_id = ++g_span_ring.scope_counter;
  }
  span->parent_id = span->prev_ring == &g_span_ring ? span->prev_scope : 0;
  span->stage = stage;
  const uint32_t a = copy_label(span->package, package);
  const uint32_t b = copy_label(span->feature, feature);
  span->labels_truncated = a | b;
  // Read after the lock and the label copies, so their time is not part of the span.
  span->start_us = steady_us();
  t_scope_ring = &g_span_ring;
  t_scope_id = span->scope_id;
}

// Restores the scope that was current at the begin, so spans must end on the thread that began
// them and in reverse order. Every call stores an entry, so end a span once.
void trace_span_end(TraceSpan* span) {
  if (!span || !span->ring) return;
  // Taken before the lock, so waiting for other threads does not lengthen the span.
  span->duration_us = steady_us() - span->start_us;
  t_scope_ring = span->prev_ring;
  t_scope_id = span->prev_scope;
  TraceSpanRing& r = *span->ring;
  std::lock_guard<std::mutex> lock(r.lock);
  const uint64_t n = r.stored++;
  // Entries are numbered from 1 in the order spans end, which puts an inner span ahead of the one
  // around it.
  r.entries[n % 256] = {n + 1, *span};
}

uint32_t launch_timing_snapshot(TraceSpanEntry* out, uint32_t max, uint64_t* stored) {
  std::lock_guard<std::mutex> lock(g_span_ring.lock);
  const uint64_t total = g_span_ring.stored;
  if (stored) *stored = total;
  if (!out) return 0;
  uint64_t take = std::min<uint64_t>({static_cast<uint64_t>(max), total, 256});
  // Copies the newest entries, oldest of them first. With 300 stored and room for 10, it takes
  // entries 290 to 299 from slots 34 to 43.
  for (uint64_t i = 0; i < take; ++i) out[i] = g_span_ring.entries[(total - take + i) % 256];
  return static_cast<uint32_t>(take);
}

const char* launch_stage_name(uint32_t stage) {
  static const char* const kNames[] = {
      "provider_commit",   "runtime_commit",    "commit",           "disc_hash",
      "prepare_resources", "media_provider",    "resolve",          "overlay_verify",
      "derived_disc",      "save_state",        "build_disc_index", "overlay_worker",
      "overlay_join",      "plugin_activation", "plugin_callback",  "provider_netplay_commit"};
  // The table is indexed by the stage number, so its 16 names must keep their order; larger
  // numbers give "unknown".
  return stage <= 15 ? kNames[stage] : "unknown";
}
