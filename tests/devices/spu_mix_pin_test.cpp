// A long, busy mix pinned to checksums taken from the straightforward
// frame-by-frame mixer: every speed-up of the voice engine, envelope, reverb or
// batch order must leave every output sample, every byte of sound RAM and every
// event record exactly as they were.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "spu_fixture.h"

namespace {

using spu_test::put_ram;
using spu_test::rd;
using spu_test::wr;

struct Hash {
  uint64_t h = 1469598103934665603ull;
  void add(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  }
  template <typename T>
  void add(const T& v) {
    add(&v, sizeof v);
  }
};

// 96 blocks: a looping run (loop start at block 0, end-with-repeat at 63) with
// every filter and shift, filters 5-15 and shifts 13-15 among them, then a
// one-shot run of 32 blocks that ends without repeat.
std::vector<uint8_t> samples() {
  std::vector<uint8_t> s(96 * 16);
  uint32_t x = 7;
  for (int b = 0; b < 96; ++b) {
    uint8_t* blk = s.data() + 16 * b;
    blk[0] = uint8_t(((b * 7) % 16) << 4 | (b * 5) % 16);
    if (b % 3) blk[0] = uint8_t((b % 5) << 4 | (2 + b % 10));
    blk[1] = b == 0 || b == 64 ? 0x04 : b == 63 ? 0x03 : b == 95 ? 0x01 : 0x00;
    for (int i = 2; i < 16; ++i) {
      x = x * 1103515245u + 12345u;
      blk[i] = uint8_t(x >> 16);
    }
  }
  return s;
}

constexpr uint32_t kSampleAt = 0x11000;
constexpr uint16_t kReverb[32] = {0x7D,  0x5B,  0x6D80, 0x54B8, 0xBED0, 0,     0,     0xBA80, 0x5800, 0x5300, 0x4D6,
                                  0x333, 0x3F0, 0x227,  0x374,  0x1EF,  0x334, 0x1B5, 0,      0,      0,      0,
                                  0,     0,     0,      0,      0x1B4,  0x136, 0xB8,  0x5C,   0x8000, 0x8000};

void voice(int v, uint32_t start, uint16_t pitch, uint16_t lo, uint16_t hi, uint16_t vol_l, uint16_t vol_r) {
  wr(v * 16 + 0x0, vol_l);
  wr(v * 16 + 0x2, vol_r);
  wr(v * 16 + 0x4, pitch);
  wr(v * 16 + 0x6, uint16_t(start / 8));
  wr(v * 16 + 0x8, lo);
  wr(v * 16 + 0xA, hi);
}

class SpuMixPin : public spu_test::SpuTest {
 public:
  Hash out, ram, events;
  // Renders `n` frames in uneven steps and hashes what came out.
  void run(uint64_t n) {
    static const uint32_t steps[] = {1, 735, 2048, 37, 3000, 5000, 2};
    for (size_t k = 0; n > 0; ++k) {
      const uint64_t s = std::min<uint64_t>(n, steps[k % 7]);
      frames(s);
      n -= s;
      const std::vector<uint32_t> o = take_output();
      out.add(o.data(), o.size() * 4);
    }
  }
  void setup_voices(bool wide) {
    const std::vector<uint8_t> s = samples();
    put_ram(kSampleAt, s);
    wr(0x1AA, 0x8000 | 0x4000 | 0x80 | 0x04 | 0x01 | (2 << 8) | (9 << 10));
    wr(0x180, 0x3FFF);
    wr(0x182, 0x9000 | 0x20);  // right main volume sweeps
    wr(0x184, 0x3000);
    wr(0x186, 0xD000);
    wr(0x1B0, 0x5000);
    wr(0x1B2, 0x6000);
    wr(0x1A2, 0xE000);
    for (int i = 0; i < 32; ++i) wr(0x1C0 + 2 * i, kReverb[i]);
    for (int v = 0; v < 24; ++v) {
      const uint32_t start = kSampleAt + (v % 4 == 3 ? 64 * 16 : 16 * uint32_t(v % 5));
      const uint16_t pitch = v == 5 ? 0x3FFF : v == 6 ? 0x4000 : v == 7 ? 0x0123 : uint16_t(0x0400 + v * 0x2A1);
      const uint16_t lo = uint16_t((v % 2 ? 0x8000 : 0) | ((v * 5 % 0x80) << 8) | ((v % 16) << 4) | (v * 3 % 16));
      const uint16_t hi = uint16_t((v % 4) << 14 | ((v * 11) % 0x80) << 6 | (v % 2) << 5 | (v * 7 % 32));
      const uint16_t vl = v % 6 == 0 ? uint16_t(0x8000 | (v % 8) << 12 | (v * 3 % 0x80)) : uint16_t(0x1000 + v * 0x155);
      const uint16_t vr = v % 7 == 1 ? uint16_t(0xC000 | (v * 9 % 0x80)) : uint16_t(0x7000 - v * 0x201);
      voice(v, start, pitch, lo, hi, vl, vr);
    }
    wr(0x194, 0x0402);  // noise on voices 1 and 10
    wr(0x198, 0xF5FF);
    wr(0x19A, 0x00AB);
    if (wide) {
      spu_register_sample_bank(2, s.data(), uint32_t(s.size()));
      for (uint32_t v = 0; v < 24; ++v) {
        const int16_t p[8] = {int16_t(0x1000 + v * 0x100),
                              int16_t(0x2800 - v * 0x40),
                              int16_t(0x0500 + v * 0x190),
                              int16_t(v % 3 == 0 ? 0 : 2 * v),
                              int16_t(v << 8 | 0x0F),
                              int16_t(v * 0x47),
                              0,
                              0};
        spu_replacement_key_on(v, 2, p, v % 4);
      }
    }
    std::vector<int16_t> cd(2 * 30000);
    for (size_t i = 0; i < 30000; ++i) {
      cd[2 * i] = int16_t(9000 * std::sin(double(i) * 0.05));
      cd[2 * i + 1] = int16_t(-7000 * std::sin(double(i) * 0.031));
    }
    cdda_ring_push(cd.data(), 30000);
  }
  // The whole scenario: keys on, off and on again, interrupts armed and
  // acknowledged, pitch and register changes between batches.
  void scenario(bool wide) {
    setup_voices(wide);
    wr(0x188, 0xFFFF);
    wr(0x18A, 0x00FF);
    run(20000);
    wr(0x18C, 0x0F0F);  // key off some
    wr(0x14, 0x3210);
    run(9000);
    wr(0x1A4, uint16_t((kSampleAt + 0x200) / 8));  // interrupt on a block the voices read
    wr(0x1AA, uint16_t(rd(0x1AA) | 0x40));
    run(4000);
    for (int k = 0; k < 5; ++k) {
      wr(0x1AA, uint16_t(rd(0x1AA) & ~0x40));
      wr(0x1AA, uint16_t(rd(0x1AA) | 0x40));
      run(1500 + 700 * k);
    }
    wr(0x1A4, 0x0010);  // then on the capture area
    wr(0x1AA, uint16_t(rd(0x1AA) & ~0x40));
    wr(0x1AA, uint16_t(rd(0x1AA) | 0x40));
    run(3000);
    wr(0x1AA, uint16_t(rd(0x1AA) & ~0x40 & ~0x80));  // interrupt off, reverb writes off
    wr(0x188, 0x00F0);
    run(12000);
    wr(0x1AA, uint16_t(rd(0x1AA) | 0x80));
    wr(0x1A2, 0xFFFF);  // the smallest work area
    run(5000);
    wr(0x1A2, 0xC000);
    wr(0x18A, 0x0003);
    for (int v = 0; v < 24; ++v) wr(v * 16 + 0x4, uint16_t(0x0800 + 0x1D3 * v));
    run(40000);

    ram.add(spu_ram(), spu_ram_size());
    std::vector<SpuEventRecord> ev(static_cast<size_t>(spu_event_ring_get()));
    ev.resize(spu_event_ring_copy(ev.data(), uint32_t(ev.size())));
    for (const SpuEventRecord& e : ev) {
      events.add(e.kind);
      events.add(e.v);
      events.add(e.addr);
    }
    for (int v = 0; v < 24; ++v) events.add(rd(uint32_t(v * 16 + 0xC)));
    events.add(rd(0x19C));
    events.add(rd(0x19E));
  }
  void expect(uint64_t o, uint64_t r, uint64_t e) {
    EXPECT_EQ(out.h, o);
    EXPECT_EQ(ram.h, r);
    EXPECT_EQ(events.h, e);
  }
};

TEST_F(SpuMixPin, ConsoleVoicesReverbCdAndInterrupts) {
  scenario(false);
  expect(0x5d55476273a536f5ull, 0xdbb7dab58cfab816ull, 0x1da9080106cc5ea5ull);
}

TEST_F(SpuMixPin, FortyEightVoicesWithReplacementBanks) {
  scenario(true);
  // Loud enough that the reverb's reflection term passes 16 bits: its product
  // must not wrap at 32.
  expect(0x214d4e8747dae4aaull, 0x131d2e7026dea03aull, 0x2436ea0394b9bd55ull);
}

TEST_F(SpuMixPin, ShadowMixerSeesTheSameVoices) {
  spu_set_shadow_enabled(1);
  scenario(false);
  const SpuShadowStats s = spu_shadow_stats();
  Hash h;
  h.add(s.calibrated);
  h.add(s.gain);
  h.add(s.needed);
  h.add(s.degradations);
  h.add(s.last_w);
  h.add(s.last_v);
  EXPECT_EQ(h.h, 0x5204a58f265004b6ull);
  spu_set_shadow_enabled(0);
}

}  // namespace

// The mixer renders voice by voice while no interrupt can be raised, and frame
// by frame while one can. Voices that read sound RAM that capture (the first
// 4 KiB) and reverb (the work area) write during a batch must come out as the
// frame-by-frame order gives them: an armed interrupt on an address nothing
// touches forces that order for the second run, which must match the first.
class SpuMixOrder : public SpuMixPin {
 public:
  // `reader` 2 plays the capture buffers, 4 the reverb work area, 9 runs off the end of sound RAM.
  void scenario_reading_written_ram(bool armed, int reader) {
    setup_voices(false);
    const uint16_t ctrl = uint16_t(rd(0x1AA) | (armed ? 0x40 : 0));
    wr(0x1A4, 0xA000);  // 0x50000: no voice, capture or reverb access goes there
    wr(0x1AA, ctrl);
    // CD audio whose captured words read as blocks that never end (flags 0x02)
    // and change from frame to frame.
    cdda_ring_reset();
    std::vector<int16_t> cd(2 * 30000);
    for (size_t i = 0; i < cd.size(); ++i) cd[i] = int16_t(0x0280 | ((i * 37) & 0x7F));
    cdda_ring_push(cd.data(), 30000);
    // A reverb that writes its (CD) input at four places just ahead of the
    // current address, which a slower voice reads later,
    // and zeros (its all-pass output) 32 KiB ahead; zeros read as blocks that
    // never end either.
    for (int i = 0; i < 32; ++i) wr(0x1C0 + 2 * i, 0);
    const uint16_t gains[][2] = {{0x1C4, 0x7FFF}, {0x1FC, 0x7FFF}, {0x1FE, 0x7FFF}, {0x1D4, 0x10},
                                 {0x1D6, 0x20},   {0x1E4, 0x30},   {0x1E6, 0x40},   {0x1F4, 0x1000},
                                 {0x1F6, 0x1000}, {0x1F8, 0x1000}, {0x1FA, 0x1000}};
    for (const auto& g : gains) wr(g[0], g[1]);
    wr(0x198, 0);
    wr(0x19A, 0);
    wr(0x1A2, 0xE000);
    wr(0x1B0, 0x7FFF);
    wr(0x1B2, 0x7FFF);
    const uint32_t start = reader == 2 ? 0x0000 : reader == 4 ? 0x70000 : 0x7FFF0;
    voice(reader, start, 0x1000, 0x000F, 0x0000, 0x3FFF, 0x3FFF);
    // It plays alone: any voice that reads written RAM decides the order of a whole batch.
    wr(0x188, uint16_t(1u << reader));
    run(30000);
    ram.add(spu_ram(), spu_ram_size());
    std::vector<SpuEventRecord> ev(static_cast<size_t>(spu_event_ring_get()));
    ev.resize(spu_event_ring_copy(ev.data(), uint32_t(ev.size())));
    for (const SpuEventRecord& e : ev) {
      events.add(e.kind);
      events.add(e.v);
      events.add(e.addr);
    }
    EXPECT_EQ(rd(0x1AE) & 0x40, 0) << "the interrupt fired";
  }
};

TEST_F(SpuMixOrder, VoicesReadingCapturedAndReverbRamMatchTheFrameByFrameOrder) {
  for (int reader : {2, 4, 9}) {
    out = ram = events = Hash{};
    scenario_reading_written_ram(false, reader);
    const Hash out_free = out, ram_free = ram, events_free = events;
    spu_reset();
    g_guest_cycles += 768;
    spu_tick();
    out = ram = events = Hash{};
    scenario_reading_written_ram(true, reader);
    EXPECT_EQ(out.h, out_free.h) << "voice " << reader;
    EXPECT_EQ(ram.h, ram_free.h) << "voice " << reader;
    EXPECT_EQ(events.h, events_free.h) << "voice " << reader;
    spu_reset();
    g_guest_cycles += 768;
    spu_tick();
  }
}

// The busy mix (sweeping volumes, envelopes in every phase, capture, CD audio
// that runs dry, reverb at several work areas and with its writes off) comes
// out the same whole-batch at a time as frame by frame.
TEST_F(SpuMixOrder, BusyMixMatchesTheFrameByFrameOrder) {
  struct Result {
    uint64_t out, ram, events, underflow;
    std::vector<uint16_t> regs;
  };
  auto play = [this](bool armed) {
    out = ram = events = Hash{};
    setup_voices(false);
    wr(0x1A4, 0xA000);  // 0x50000: nothing below goes there
    if (armed) wr(0x1AA, uint16_t(rd(0x1AA) | 0x40));
    wr(0x188, 0xFFFF);
    wr(0x18A, 0x00FF);
    run(12000);
    wr(0x180, 0xC000 | 0x2A);  // both main volumes sweep now
    run(9001);
    wr(0x1A2, 0xFFFF);
    run(5000);
    wr(0x1A2, 0xB000);
    run(8003);  // past the end of the CD audio: underflows counted
    wr(0x1AA, uint16_t(rd(0x1AA) & ~0x84));
    wr(0x18C, 0x3C3C);
    run(4000);
    wr(0x1AA, uint16_t(rd(0x1AA) | 0x80));
    wr(0x188, 0x0C0C);
    run(7000);
    ram.add(spu_ram(), spu_ram_size());
    std::vector<SpuEventRecord> ev(static_cast<size_t>(spu_event_ring_get()));
    ev.resize(spu_event_ring_copy(ev.data(), uint32_t(ev.size())));
    for (const SpuEventRecord& e : ev) {
      events.add(e.kind);
      events.add(e.v);
      events.add(e.addr);
    }
    Result r{out.h, ram.h, events.h, cdda_ring_figures().underflow_frames, {}};
    for (uint32_t off = 0; off < 0x180; off += 2) r.regs.push_back(rd(off));
    for (uint32_t off = 0x180; off < 0x1C0; off += 2)
      if (off != 0x1AA && off != 0x1AE) r.regs.push_back(rd(off));
    for (uint32_t off = 0x200; off < 0x260; off += 2) r.regs.push_back(rd(off));
    EXPECT_EQ(rd(0x1AE) & 0x40, 0) << "the interrupt fired";
    spu_reset();
    g_guest_cycles += 768;
    spu_tick();
    return r;
  };
  const Result free = play(false), armed = play(true);
  EXPECT_EQ(free.out, armed.out);
  EXPECT_EQ(free.ram, armed.ram);
  EXPECT_EQ(free.events, armed.events);
  EXPECT_GT(free.underflow, 0u);
  EXPECT_EQ(free.underflow, armed.underflow);
  EXPECT_EQ(free.regs, armed.regs);
}
