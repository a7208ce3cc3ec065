/*
 * Builds raw disc images and drives the CD-ROM controller through its registers while moving
 * g_guest_cycles by hand. SetUp replaces some of the controller's outgoing links with recorders
 * that write to g_rec, where tests look for its effects. A command goes in through command(),
 * run_until_irq() steps the clock until the interrupt line rises, and next_irq() collects the type
 * and response before acknowledging. The state is process-wide, so SetUp rebuilds it and TearDown
 * restores the default links.
 */
#include "cdrom_fixture.h"

#include <array>
#include <cstring>
#include <fstream>

#include "core/bus.h"
#include "core/env.h"
#include "psx_runtime.h"

namespace cdtest {

Recorded g_rec;

namespace {

uint8_t bcd(uint32_t v) {
  return uint8_t((v / 10) << 4 | v % 10);
}

void rec_push(const int16_t* frames, uint32_t count) {
  g_rec.pushes.push_back(count);
  // count is in stereo frames, so twice as many samples are copied.
  g_rec.frames.insert(g_rec.frames.end(), frames, frames + 2 * count);
}
void rec_reset() {
  ++g_rec.resets;
}
void rec_token(int disc) {
  g_rec.tokens.push_back(disc);
}
void rec_audio_event(uint32_t kind, uint32_t a, uint32_t b) {
  g_rec.audio_events.push_back({kind, a, b});
}
int rec_dma_active() {
  return g_rec.dma_active;
}

}  // namespace

void write_mode2_image(const fs::path& path, uint32_t sectors, const SectorFn& fn) {
  std::vector<uint8_t> img(size_t(sectors) * 2352);
  for (uint32_t lba = 0; lba < sectors; ++lba) {
    uint8_t* s = img.data() + size_t(lba) * 2352;
    s[0] = 0;
    std::memset(s + 1, 0xFF, 10);
    s[11] = 0;
    // Sector addresses count from two seconds, or 150 sectors, before LBA 0. LBA 16 becomes 166
    // and is stored as the BCD bytes 00 02 16.
    const uint32_t a = lba + 150;
    s[12] = bcd(a / 4500);
    s[13] = bcd(a / 75 % 60);
    s[14] = bcd(a % 75);
    s[15] = 2;
    SectorSpec spec = fn ? fn(lba) : SectorSpec{};
    const uint8_t sub[4] = {spec.file, spec.channel, spec.submode, spec.coding};
    std::memcpy(s + 16, sub, 4);
    std::memcpy(s + 20, sub, 4);
    // The pattern runs from byte 24 to the end of the sector, so spec.byte is called with i from 0
    // to 2327 and no checksum is computed over the payload.
    for (uint32_t i = 0; i < 2328; ++i) s[24 + i] = spec.byte ? spec.byte(lba, i) : data_byte(lba, i);
  }
  qrtest::write_file(path, img.data(), img.size());
}

void write_audio_image(const fs::path& path, uint32_t sectors,
                       const std::function<int16_t(uint32_t, uint32_t, int)>& f) {
  std::vector<uint8_t> img(size_t(sectors) * 2352);
  for (uint32_t s = 0; s < sectors; ++s)
    for (uint32_t fr = 0; fr < 588; ++fr)
      for (int c = 0; c < 2; ++c) {
        const uint16_t v = uint16_t(f(s, fr, c));
        // 588 frames of 4 bytes fill a sector of 2,352. Samples are stored low byte first: sector
        // 1, frame 2, right channel starts at 2352 + 8 + 2 = 2362.
        uint8_t* p = img.data() + size_t(s) * 2352 + fr * 4 + c * 2;
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
      }
  qrtest::write_file(path, img.data(), img.size());
}

void CdromTest::SetUp() {
  g_rec = Recorded{};
  CdromLinks& l = cdrom_links();
  l = cdrom_links_default();
  l.cdda_ring_push = rec_push;
  l.cdda_ring_reset = rec_reset;
  l.savestate_set_disc_token = rec_token;
  l.audio_event_record = rec_audio_event;
  l.dma_cd_transfer_active = rec_dma_active;
  g_guest_cycles = 1000;
  g_i_stat = 0;
  env_cache_reset();
  cdrom_set_speed_divisor(1);
  cdrom_set_instant_budget(32);
  cdrom_set_disc_roster(nullptr, 0, 0);
  insert(data_disc());
}

void CdromTest::TearDown() {
  cdrom_init(nullptr);
  // Close the disc so the temporary directory can go.
  cdrom_set_disc_roster(nullptr, 0, 0);
  // Opening a path that does not exist makes the controller let go of the last image. The links
  // are restored afterwards, so callbacks made on the way still reach the recorders.
  cdrom_init("/nonexistent/none.bin");
  cdrom_links() = cdrom_links_default();
}

fs::path CdromTest::data_disc(uint32_t sectors, const SectorFn& fn) {
  // The counter gives each disc its own name, so making a second one does not overwrite an image
  // that is still open.
  static int n = 0;
  const fs::path p = dir_ / ("disc" + std::to_string(++n) + ".bin");
  write_mode2_image(p, sectors, fn);
  return p;
}

void CdromTest::insert(const fs::path& image) {
  cdrom_init(image.c_str());
  cdrom_set_active_divisor(1);
  // Only ring resets after the insertion count for a test, not those that opening the disc causes.
  g_rec.resets = 0;
}

void CdromTest::write_reg(uint32_t reg, uint32_t index, uint8_t value) {
  cdrom_write(0x1F801800, index);
  cdrom_write(0x1F801800 + reg, value);
}

uint8_t CdromTest::read_reg(uint32_t reg, uint32_t index) {
  cdrom_write(0x1F801800, index);
  return uint8_t(cdrom_read(0x1F801800 + reg));
}

void CdromTest::command(uint8_t cmd, std::vector<uint8_t> params) {
  // Parameters are queued before the command byte, because writing the command is what makes the
  // controller take them.
  for (uint8_t p : params) write_reg(2, 0, p);
  write_reg(1, 0, cmd);
}

std::vector<uint8_t> CdromTest::response() {
  std::vector<uint8_t> out;
  while (cdrom_read(0x1F801800) & 0x20) out.push_back(uint8_t(cdrom_read(0x1F801801)));
  return out;
}

int CdromTest::irq_type() {
  return read_reg(3, 1) & 7;
}

void CdromTest::ack(uint8_t bits) {
  // The line is lowered before the flags are acknowledged. In the other order, an interrupt raised
  // by the acknowledgement itself would be wiped out.
  clear_line();
  write_reg(3, 1, bits);
}

bool CdromTest::line_raised() {
  return g_i_stat & 4;
}

void CdromTest::clear_line() {
  g_i_stat &= ~4u;
}

uint64_t CdromTest::now() {
  return g_guest_cycles;
}

void CdromTest::run(uint64_t n) {
  while (n > 0) {
    uint64_t d = cdrom_cycles_to_next_event(0xFFFFFFFFu);
    // At least one cycle per step, or an event due now would stall the loop, and at most 0x4000:
    // 20,000 cycles without an event run as 16,384 and 3,616.
    d = std::min<uint64_t>(std::max<uint64_t>(d, 1), 0x4000);
    d = std::min(d, n);
    g_guest_cycles += d;
    cdrom_event_service(uint32_t(d));
    n -= d;
  }
}

bool CdromTest::run_until_irq(uint64_t limit) {
  const uint64_t end = now() + limit;
  while (!line_raised()) {
    if (now() >= end) return false;
    uint64_t d = cdrom_cycles_to_next_event(0xFFFFFFFFu);
    d = std::min<uint64_t>(std::max<uint64_t>(d, 1), 0x4000);
    d = std::min(d, end - now());
    g_guest_cycles += d;
    cdrom_event_service(uint32_t(d));
  }
  return true;
}

std::pair<int, std::vector<uint8_t>> CdromTest::exec(uint8_t cmd, std::vector<uint8_t> params) {
  command(cmd, params);
  return next_irq();
}

std::pair<int, std::vector<uint8_t>> CdromTest::next_irq(uint64_t limit) {
  // A timeout is reported as type 0 with no bytes.
  if (!run_until_irq(limit)) return {0, {}};
  const int type = irq_type();
  std::vector<uint8_t> bytes = response();
  ack();
  return {type, bytes};
}

}  // namespace cdtest
