// What guest code re-run by a render pass may touch: RAM and scratchpad
// stores go through (the checkpoint undoes them), the GPU and the DMA
// registers the GPU needs go through with limits, other device stores are
// dropped and counted, device reads that cannot be checkpointed abort the
// pass, and VRAM writes outside the pass rectangle are journaled.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/dispatch.h"
#include "gl/pass.h"

namespace {

bool in(uint32_t p, uint32_t lo, uint32_t hi) {
  return p >= lo && p <= hi;
}

void store_le(uint8_t* dst, uint32_t value, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i) dst[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The allowed I/O stores: -1, else the refusing device's code.
int32_t io_class(uint32_t p, uint32_t value, uint32_t width) {
  if (p == 0x1F801810u) return width == 4 ? -1 : 4;
  if (p == 0x1F801814u) {
    // Of the GP1 commands just DMA direction (0x04) and GPU info (0x10) pass; display control and
    // reset are refused with the GPU's code.
    const uint32_t cmd = value >> 24;
    return width == 4 && (cmd == 0x04u || cmd == 0x10u) ? -1 : 4;
  }
  // Interrupt status and mask, DMA channels 2 (GPU) and 6 (ordering table), and the DMA control
  // registers. This test must come before the next one, whose range contains the DMA registers
  // allowed here.
  if (in(p, 0x1F801070u, 0x1F801077u) || in(p, 0x1F8010A0u, 0x1F8010AFu) || in(p, 0x1F8010E0u, 0x1F8010EFu) ||
      in(p, 0x1F8010F0u, 0x1F8010F7u))
    return -1;
  if (in(p, 0x1F801080u, 0x1F8010FFu)) return 3;
  if (in(p, 0x1F801C00u, 0x1F801FFFu)) return 0;
  if (in(p, 0x1F801800u, 0x1F801803u)) return 1;
  if (in(p, 0x1F801100u, 0x1F80112Fu)) return 2;
  if (in(p, 0x1F801811u, 0x1F801817u)) return 4;
  return 5;
}

}  // namespace

int32_t g_pass_device_read = 0;

int32_t pass_store_class(uint32_t address, uint32_t value, uint32_t width) {
  return io_class(address & 0x1FFFFFFFu, value, width);
}

int32_t pass_store_guard(PassStoreVetting* vet, uint32_t address, uint32_t value, uint32_t width) {
  if (address > 0xBFFFFFFFu) return 5;
  if (!vet) return 5;
  // Once done is set, stores are reported as accepted but nothing is written.
  if (vet->done) return -1;
  if (width != 1 && width != 2 && width != 4) return 5;
  uint32_t p = address & 0x1FFFFFFFu;
  // Folds the RAM mirrors in the first 8 MB onto real RAM; the mask needs ram_size to be a power
  // of two. With 2 MB, 0x200010 becomes 0x10.
  if (p < 0x800000u && vet->ram_size) p &= vet->ram_size - 1u;
  // A store is made only where all its bytes fit: one at the very end of RAM
  // or scratchpad that would run past it is refused as an unmapped address.
  if (vet->ram && static_cast<uint64_t>(p) + width <= vet->ram_size) {
    store_le(vet->ram + p, value, width);
    return -1;
  }
  if (p < 0x1F800000u) return 5;
  if (vet->scratchpad && static_cast<uint64_t>(p) + width <= 0x1F800000ull + vet->scratchpad_size) {
    store_le(vet->scratchpad + (p - 0x1F800000u), value, width);
    return -1;
  }
  if (p < 0x1F801000u || p > 0x1F803FFFu) return 5;
  // The class is returned even without an io_writer, so an allowed store is then accepted and has
  // no effect.
  const int32_t c = io_class(p, value, width);
  if (c < 0 && vet->io_writer) vet->io_writer(p, value, width);
  return c;
}

int pass_device_read_guard(uint32_t physical, uint32_t width) {
  const uint32_t p = physical & 0x1FFFFFFFu;
  // Controller and serial ports, CD-ROM, MDEC and SPU.
  const bool aborting = in(p, 0x1F801040u, 0x1F80105Fu) || in(p, 0x1F801800u, 0x1F801803u) ||
                        in(p, 0x1F801820u, 0x1F801827u) || in(p, 0x1F801C00u, 0x1F801FFFu);
  if (!aborting) return 1;
  g_pass_device_read = 1;
  ++g_pass_stats.device_reads;
  g_pass_stats.last_device_read = physical;
  g_pass_stats.last_device_read_width = width;
  if (g_pass_ctx && g_pass_stats.device_reads <= 4)
    std::fprintf(stderr,
                 "quillrune: render pass device read=0x%08X pc=0x%08X function=0x%08X ra=0x%08X last_store=0x%08X\n",
                 physical, g_pass_ctx->pc, g_current_func, g_pass_ctx->gpr[31], g_last_store_pc);
  pass_note_failure_reason("device_read");
  // The flag, the counters and the reason are all recorded before the jump, since control may not
  // come back here. Without an armed abort the caller gets 0.
  if (pass_abort_armed()) pass_abort_jump();
  return 0;
}

// ---- VRAM clipping and the journal ----

int32_t pass_sandbox_clip(int32_t px, int32_t py, int32_t pw, int32_t ph, int32_t vram_w, int32_t vram_h,
                          int32_t journal_allowed, int32_t* x, int32_t* y, int32_t* w, int32_t* h) {
  // Results: 0 means no journal entry is needed, 1 means the rectangle now in x, y, w, h must be
  // journaled before the write, 2 means refused.
  if (!x || !y || !w || !h) return 2;
  // The 64-bit sums keep x + w from overflowing. A rectangle at x = -10 with w = 30 is clipped to
  // x = 0, w = 20.
  int64_t x0 = *x, y0 = *y, x1 = static_cast<int64_t>(*x) + *w, y1 = static_cast<int64_t>(*y) + *h;
  if (x0 < 0) x0 = 0;
  if (y0 < 0) y0 = 0;
  if (x1 > vram_w) x1 = vram_w;
  if (y1 > vram_h) y1 = vram_h;
  if (x1 <= x0 || y1 <= y0) return 0;
  *x = static_cast<int32_t>(x0);
  *y = static_cast<int32_t>(y0);
  *w = static_cast<int32_t>(x1 - x0);
  *h = static_cast<int32_t>(y1 - y0);
  auto inside = [&](int64_t rx, int64_t ry, int64_t rw, int64_t rh) {
    return x0 >= rx && y0 >= ry && x1 <= rx + rw && y1 <= ry + rh;
  };
  if (inside(px, py, pw, ph)) return 0;
  if (!journal_allowed) return 2;
  // An entry that covers the rectangle already holds its earlier pixels. Coverage by several
  // entries together is not recognised and leads to a new entry.
  for (int32_t i = 0; i < g_pass_journal.count; ++i) {
    const VramJournalEntry& e = g_pass_journal.entries[i];
    if (inside(e.x, e.y, e.w, e.h)) return 0;
  }
  if (g_pass_journal.count >= 64) return 2;
  if (g_pass_journal.count == 63) {
    // The last entry saves everything, so no later write needs one.
    *x = 0;
    *y = 0;
    *w = vram_w;
    *h = vram_h;
  }
  return 1;
}

int32_t pass_sandbox_journal(VramJournal* j, const uint16_t* vram, int32_t stride, int32_t x, int32_t y, int32_t w,
                             int32_t h) {
  // Only rectangles inside VRAM are copied: anything else would read past
  // the image.
  if (!j || !vram || j->count >= 64 || w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > 1024 || y + h > 512 ||
      stride < x + w)
    return -1;
  VramJournalEntry& e = j->entries[j->count];
  const uint32_t need = static_cast<uint32_t>(w) * static_cast<uint32_t>(h);
  // Buffers stay with their entry across passes and grow only when too small. If realloc fails,
  // the old buffer and capacity remain valid and count is unchanged.
  if (e.capacity < need) {
    auto* grown = static_cast<uint16_t*>(std::realloc(e.pixels, need * sizeof(uint16_t)));
    if (!grown) return -1;
    e.pixels = grown;
    e.capacity = need;
  }
  for (int32_t r = 0; r < h; ++r)
    std::memcpy(e.pixels + static_cast<size_t>(r) * w, vram + static_cast<size_t>(y + r) * stride + x,
                static_cast<size_t>(w) * sizeof(uint16_t));
  e.x = x;
  e.y = y;
  e.w = w;
  e.h = h;
  // Count rises last, so restore sees an entry only once its pixels and rectangle are complete.
  return j->count++;
}

void pass_sandbox_restore(VramJournal* j, uint16_t* vram, int32_t stride) {
  if (!j) return;
  // Newest first: where entries overlap, a later one may hold pixels the pass had already changed,
  // so the oldest copy must land last. With a null vram the entries are dropped without being
  // written back.
  for (int32_t i = j->count - 1; i >= 0 && vram; --i) {
    const VramJournalEntry& e = j->entries[i];
    for (int32_t r = 0; r < e.h; ++r)
      std::memcpy(vram + static_cast<size_t>(e.y + r) * stride + e.x, e.pixels + static_cast<size_t>(r) * e.w,
                  static_cast<size_t>(e.w) * sizeof(uint16_t));
  }
  j->count = 0;
}

void pass_sandbox_free(VramJournal* j) {
  if (!j) return;
  // Goes through the whole array, not just count entries, because buffers from earlier, longer
  // journals outlive the count reset.
  for (VramJournalEntry& e : j->entries) {
    std::free(e.pixels);
    e = VramJournalEntry{};
  }
  j->count = 0;
}

// ---- planning ----

int32_t pass_plan_phases(const PassPlanInput* in, uint32_t* alphas, uint32_t* wanted) {
  if (wanted) *wanted = 0;
  if (!in || !alphas || in->c == 0 || !std::isfinite(in->e) || !(in->e > 0.0) || !std::isfinite(in->m) ||
      !(in->m > 0.0) || !std::isfinite(in->A) || !std::isfinite(in->G))
    return 0;
  double A = in->A;
  const double G = in->G, e = in->e, m = in->m;
  // Moves A by whole steps of m to the first time strictly after G: G = 10, A = 3, m = 4 gives 3 +
  // 2 * 4 = 11.
  if (A <= G) A += (std::floor((G - A) / m) + 1.0) * m;
  if (!(A < G + e)) return 0;
  double cand[64];
  uint32_t k = 0;
  for (double t = A; t < G + e && k < 64; t += m) {
    const double phase = (t - G) / e;
    if (phase >= 1.0) break;
    if (phase < 1.0 / 64.0) continue;
    cand[k++] = phase;
  }
  if (k == 0) return 0;
  // Reported before the limits below, so the caller can compare wanted phases with planned ones.
  if (wanted) *wanted = k;
  uint32_t n = k < in->c ? k : in->c;
  // Sixteen phases plus image 0 fill the PASS_SET_IMAGES slots of a frame set.
  if (n > 16) n = 16;
  // A negative N sets no limit. Otherwise N = 5 and O = 2 allow two phases; if O is not positive,
  // a positive N allows one and zero allows none.
  if (in->N >= 0.0) {
    if (in->O > 0.0) {
      const double fit = std::floor(in->N / in->O);
      if (fit < n) n = fit > 0.0 ? static_cast<uint32_t>(fit) : 0;
    } else {
      n = in->N > 0.0 ? (n < 1 ? n : 1) : 0;
    }
  }
  if (n == 0) return 0;
  uint32_t out = 0;
  int64_t prev = -1;
  for (uint32_t i = 0; i < n; ++i) {
    int64_t idx = i;
    if (n < k) {
      // Spreads the reduced choice over all candidates by taking the middle of each share: k = 4
      // and n = 2 pick indices 1 and 3.
      idx = static_cast<int64_t>(std::floor((i + 0.5) * k / n));
      if (idx > static_cast<int64_t>(k) - 1) idx = k - 1;
      if (idx == prev) continue;
    }
    prev = idx;
    double a = std::floor(cand[idx] * 65536.0 + 0.5);
    if (a < 1.0) a = 1.0;
    // A phase just below 1 can round up to 65536, which would be the next guest frame.
    if (a > 65535.0) a = 65535.0;
    alphas[out++] = static_cast<uint32_t>(a);
  }
  return static_cast<int32_t>(out);
}

double pass_budget(double spare, double prior, double frame_length, double fraction) {
  if (!(frame_length > 0.0) || !(fraction > 0.0)) return 0.0;
  const double f = fraction < 1.0 ? fraction : 1.0;
  // Negative or NaN times count as zero. Spare 4, prior 2 and fraction 0.5 give 3, unless
  // frame_length is shorter.
  const double b = ((prior > 0.0 ? prior : 0.0) + (spare > 0.0 ? spare : 0.0)) * f;
  return b < frame_length ? b : frame_length;
}

void cost_tracker_push(PassCostTracker* t, double sample, int32_t polluted) {
  if (!t || !std::isfinite(sample) || sample < 0.0) return;
  // At most eight polluted samples in a row are skipped; the ninth is accepted, so the estimate
  // cannot starve.
  if (polluted && t->skipped < 8) {
    ++t->skipped;
    return;
  }
  t->skipped = 0;
  t->plans_since = 0;
  if (t->samples < 3) {
    t->first[t->samples++] = sample;
    if (t->samples == 3) {
      double a = t->first[0], b = t->first[1], c = t->first[2];
      // Median of three, so one outlier does not set the estimate: 5, 1, 3 gives max(1, 3) = 3.
      const double median = std::fmax(std::fmin(a, b), std::fmin(std::fmax(a, b), c));
      t->estimate = median;
      if (t->reference > 0.0) {
        // The reference is the estimate from before the re-warm. A drop of at least a quarter
        // restores the default interval; otherwise the wait grows to 60, then doubles up to 960
        // plans.
        if (median <= 0.75 * t->reference) {
          t->rewarm_interval = 0;
        } else {
          const uint32_t prev = t->rewarm_interval > 480 ? 480 : t->rewarm_interval;
          t->rewarm_interval = prev == 0 ? 60 : prev * 2;
        }
        t->reference = 0.0;
      }
    }
    return;
  }
  t->estimate = t->estimate > 0.0 ? 0.25 * sample + 0.75 * t->estimate : sample;
}

double cost_tracker_estimate(const PassCostTracker* t) {
  // Reads 0 until three samples are in, including after each re-warm.
  return t && t->samples >= 3 ? t->estimate : 0.0;
}

int32_t cost_tracker_tick(PassCostTracker* t) {
  if (!t || t->samples < 3) return 0;
  // Each accepted sample clears this counter, so it measures plans in a row without a new cost.
  ++t->plans_since;
  const uint32_t interval = t->rewarm_interval ? t->rewarm_interval : 30;
  if (t->plans_since < interval) return 0;
  // The estimate must be kept as reference before sampling restarts, since the third new sample
  // overwrites it.
  t->reference = t->estimate;
  t->samples = t->skipped = t->plans_since = 0;
  return 1;
}
