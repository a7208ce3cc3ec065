/*
 * Saves presented frames as PNG files, either one per request or a run of consecutive presents.
 * present_shot_capture first feeds a burst that is already running; otherwise it takes a waiting
 * request and reads the window through the callbacks given to present_shot_readback_set. Burst
 * frames stay in memory until the burst ends and are then flipped, written and freed together. A
 * taken request is answered through present_shot_done once its files are written or its frame
 * cannot be read.
 */
#include "gl/present_shot.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gl/hooks/host_shot.h"
#include "core/env.h"
#include "core/png_writer.h"

namespace {

PresentShotReadback g_readback{};
bool g_readback_set = false;

int64_t g_env_burst = INT64_MIN;
int32_t g_env_generated_flag = ENV_UNREAD;
int64_t g_env_generated_set = INT64_MIN;
constexpr int64_t kUnset = -0x5EC0DE;

// Owns the collected frames, still bottom row first. They share one width and height, which
// burst_finish relies on, and the entries from count upward are null.
struct Burst {
  int capacity;  // frames this burst collects, fixed when it starts
  int count;     // frames collected; above 0 while a burst runs
  int width;
  int height;
  char base[kPresentShotPathMax + 1];
  uint8_t* frames[kPresentShotBurstMax];
  char kinds[kPresentShotBurstMax];
  uint64_t numbers[kPresentShotBurstMax];
};
Burst g_burst{};

int burst_capacity() {
  const int64_t n = env_cached_number(&g_env_burst, "PSX_PRESENT_SHOT_BURST", 0, 10);
  if (n < 1) return 0;
  return n > kPresentShotBurstMax ? kPresentShotBurstMax : static_cast<int>(n);
}

bool generated_only() {
  // kUnset is the fallback for the number, so getting it back means the variable supplied none.
  // The flag alone is not enough to turn this mode on.
  return env_cached_flag(&g_env_generated_flag, "PSX_PRESENT_SHOT_GENERATED", ENV_ON_UNLESS_ZERO) &&
         env_cached_number(&g_env_generated_set, "PSX_PRESENT_SHOT_GENERATED", kUnset, 10) != kUnset;
}

bool drawable_size(int* w, int* h) {
  *w = 0;
  *h = 0;
  if (!g_readback_set || !g_readback.drawable_size) return false;
  return g_readback.drawable_size(g_readback.ctx, w, h) && *w > 0 && *h > 0;
}

// Widened before multiplying: 30000 x 30000 x 3 is 2,700,000,000, more than an int holds.
size_t frame_bytes(int w, int h) {
  return static_cast<size_t>(w) * static_cast<size_t>(h) * 3;
}

// A freshly read frame of the drawable, bottom row first; null when memory or
// the read-back failed.
uint8_t* read_frame(int w, int h) {
  if (!g_readback.read_rgb) return nullptr;
  uint8_t* frame = static_cast<uint8_t*>(png_alloc(frame_bytes(w, h)));
  if (!frame) return nullptr;
  if (!g_readback.read_rgb(g_readback.ctx, w, h, frame)) {
    std::free(frame);
    return nullptr;
  }
  return frame;
}

// The window is read bottom row first; PNG rows run top to bottom.
void flip_rows(const uint8_t* in, uint8_t* out, int w, int h) {
  // With h = 3, output row 0 comes from input row 2. The two buffers must not overlap.
  const size_t row = static_cast<size_t>(w) * 3;
  for (int y = 0; y < h; ++y)
    std::memcpy(out + static_cast<size_t>(y) * row, in + static_cast<size_t>(h - 1 - y) * row, row);
}

void burst_store(uint8_t* frame, int generated, uint64_t frame_number) {
  g_burst.frames[g_burst.count] = frame;
  g_burst.kinds[g_burst.count] = generated ? 'g' : 'r';
  g_burst.numbers[g_burst.count] = frame_number;
  ++g_burst.count;
}

void burst_drop() {
  for (int i = 0; i < kPresentShotBurstMax; ++i) {
    std::free(g_burst.frames[i]);
    g_burst.frames[i] = nullptr;
  }
  g_burst.count = 0;
}

// Writes what the burst collected and reports it; a burst cut short by a size
// change or a failed allocation still writes its frames but reports failure.
void burst_finish() {
  const int w = g_burst.width;
  const int h = g_burst.height;
  uint8_t* flip = static_cast<uint8_t*>(png_alloc(frame_bytes(w, h)));
  bool ok = flip != nullptr;
  // Runs to capacity rather than count, so the null entries of a burst cut short turn the result
  // into a failure.
  for (int i = 0; i < g_burst.capacity; ++i) {
    uint8_t* frame = g_burst.frames[i];
    if (!frame) {
      ok = false;
      continue;
    }
    if (flip) {
      flip_rows(frame, flip, w, h);
      char name[kPresentShotPathMax + 64];
      // Base "shot", index 2, a frame that was not generated and number 120 give
      // shot_02_r_f120.png. The suffix is at most 32 characters, within the 64 spare bytes.
      std::snprintf(name, sizeof name, "%s_%02d_%c_f%llu.png", g_burst.base, i, g_burst.kinds[i],
                    static_cast<unsigned long long>(g_burst.numbers[i]));
      if (!png_save_file(name, flip, w, h)) ok = false;
    }
  }
  std::free(flip);
  burst_drop();
  present_shot_done(ok ? 1 : 0);
}

}  // namespace

void present_shot_readback_set(const PresentShotReadback* readback) {
  g_readback_set = readback != nullptr;
  g_readback = readback ? *readback : PresentShotReadback{};
}

void present_shot_capture_reset() {
  burst_drop();
}

void present_shot_capture(int generated, uint64_t frame_number) {
  const int capacity = burst_capacity();
  const bool wait_for_generated = generated_only();

  if (g_burst.count > 0) {
    int w, h;
    // A resized or unreadable drawable ends the burst with the frames it has. This present is not
    // captured.
    if (!drawable_size(&w, &h) || w != g_burst.width || h != g_burst.height) {
      burst_finish();
      return;
    }
    uint8_t* frame = read_frame(w, h);
    if (!frame) {
      burst_finish();
      return;
    }
    burst_store(frame, generated, frame_number);
    if (g_burst.count >= g_burst.capacity) burst_finish();
    return;
  }

  char path[kPresentShotPathMax + 1];
  if (capacity > 0) {
    if (!present_shot_take(path, sizeof path)) return;
    std::memcpy(g_burst.base, path, sizeof path);
    g_burst.capacity = capacity;
    int w, h;
    uint8_t* frame = nullptr;
    if (drawable_size(&w, &h)) frame = read_frame(w, h);
    // A count above 0 is what marks a burst as running, so failing before burst_store leaves none
    // behind and the next present can take a new request.
    if (!frame) {
      present_shot_done(0);
      return;
    }
    g_burst.width = w;
    g_burst.height = h;
    burst_store(frame, generated, frame_number);
    // A burst of one is complete with its first frame.
    if (g_burst.count >= g_burst.capacity) burst_finish();
    return;
  }

  // Tested before present_shot_take, so the request stays waiting for a later generated frame.
  // Burst mode returns above and ignores this setting.
  if (wait_for_generated && !generated) return;
  if (!present_shot_take(path, sizeof path)) return;
  int w, h;
  if (!drawable_size(&w, &h)) {
    present_shot_done(0);
    return;
  }
  int ok = 0;
  uint8_t* frame = read_frame(w, h);
  uint8_t* flipped = frame ? static_cast<uint8_t*>(png_alloc(frame_bytes(w, h))) : nullptr;
  if (flipped) {
    flip_rows(frame, flipped, w, h);
    ok = png_save_file(path, flipped, w, h);
  }
  std::free(flipped);
  std::free(frame);
  present_shot_done(ok);
}
