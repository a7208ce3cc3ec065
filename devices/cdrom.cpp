// CD-ROM controller: the banked register file, the FIFOs, interrupt posting
// and delivery, the command queue and the command set.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/bus.h"
#include "core/exec_links.h"
#include "devices/audio_out.h"
#include "devices/cdrom_internal.h"
#include "devices/disc_access.h"
#include "devices/dma.h"
#include "devices/irq.h"
#include "devices/spu.h"
#include "core/hooks/diagnostics.h"
#include "core/hooks/overlay_runtime.h"
#include "psx_runtime.h"
#include "core/hooks/safepoint_services.h"

// Emulates the drive as the guest sees it: byte registers go in, answers and interrupts come out.
// A write to the command register reaches cdrom_issue_command, whose run_command fills the
// response FIFO and posts an interrupt with cd_post_int. Slow commands also arm one second answer,
// which cdrom_second_response gives once it is due and the interrupt flag is clear. The flag gates
// the flow: while it is set, a new command waits in a one-entry queue, and the guest's acknowledge
// write releases whatever comes next. All drive state lives in g_cd, and cdrom_deliver_irq is the
// step that tells the interrupt controller.
CdromController g_cd = [] {
  CdromController c{};
  c.irq_enable = 0x1F;
  // -1 stands for "no sector yet", because LBA 0 is a real address.
  c.setloc_lba = -1;
  c.last_lba = -1;
  c.stat = 0x10;
  c.divisor_config = c.divisor = 1;
  c.instant_max_per_frame = 32;
  c.route_armed_lba = c.route_index = c.route_last_lba = -1;
  c.xa_file = c.xa_channel = c.xa_coding = 0xFF;
  c.int1_timing_seq = ~0ull;
  // Entries 0 and 3 are the straight left and right paths and 1 and 2 the crossed ones, so this
  // starts as plain stereo.
  c.vol_pending[0] = c.vol_pending[3] = c.vol_applied[0] = c.vol_applied[3] = 0x80;
  return c;
}();

namespace {

CdromTraceRecord* g_trace = nullptr;  // 65,536 records, allocated on first use
uint64_t g_trace_seq = 0;
CdromCommandRecord* g_history = nullptr;  // 8,192 records
uint64_t g_history_seq = 0;
constexpr uint32_t kTraceSize = CDROM_TRACE_SIZE;
constexpr uint32_t kHistorySize = CDROM_COMMAND_HISTORY_SIZE;

// Counts register reads made while the current slot is used up although the newest slot holds an
// unread sector. It runs on each status and data read, so the total counts polls, not sectors.
void ring_starved_check() {
  const CdromSlot& cur = cd_current_slot();
  if (cd_slot_unread(cur) || g_cd.write_slot == g_cd.read_slot) return;
  if (cd_slot_unread(g_cd.slots[g_cd.write_slot & 7])) ++g_cd.ring_starved;
}

int32_t cycles_until(uint64_t due) {
  const uint64_t now = cd_now();
  // A due cycle of 0 means no deadline. Past deadlines also give 0, which keeps the unsigned
  // subtraction below from wrapping.
  if (!due || due <= now) return 0;
  return int32_t(std::min<uint64_t>(due - now, 0x7FFFFFFF));
}

int pending_cycles() {
  return g_cd.pending.active ? cycles_until(g_cd.pending_due_cycle) : 0;
}

// There is one pending slot, so arming replaces any second answer still waiting. The delay must
// not be negative, since it is added as unsigned.
void arm_second(uint8_t cmd, int32_t delay) {
  g_cd.pending.cmd = cmd;
  g_cd.pending.active = 1;
  g_cd.pending.phase = 1;
  g_cd.pending_due_cycle = cd_now() + uint32_t(delay);
}

// Ends data reading as well as CD-DA and XA. It clears the reading flag and the 0x20 and 0x80
// status bits, so anything that depends on them must be worked out before the call.
void stop_all_audio() {
  cd_stop_reading();
  cd_stop_play();
  cd_xa_reset();
  g_cd.xa_playing = 0;
  cdrom_links().cdda_ring_reset();
}

// The delay grows with the position on the disc and doubles at single speed. Reading at LBA 4500
// in double speed gives 42596 + 1124584 = 1167180 cycles, and 2334360 in single speed. A drive
// that neither reads nor plays answers after 5000.
int32_t pause_delay() {
  int32_t l;
  if (g_cd.reading) {
    l = g_cd.read_msf[0] * 4500 + g_cd.read_msf[1] * 75 + g_cd.read_msf[2] - 150;
  } else if (g_cd.stat & 0xA0) {
    l = g_cd.last_lba;
  } else {
    return 5000;
  }
  // The product passes 32 bits from about LBA 50,400, hence the 64-bit arithmetic and the cap.
  int64_t p = int64_t(std::max(l, 0)) * 42596 / 4500 + 1124584;
  if (!(g_cd.mode & 0x80)) p *= 2;
  return int32_t(std::min<int64_t>(p, 0x7FFFFFFF));
}

// Turns an LBA into BCD minute, second and frame, adding the 150-frame lead. LBA 16 becomes 166
// frames and is sent as 00 02 16; anything below LBA -150 is sent as 00 00 00.
void reply_msf(int32_t lba, uint8_t* out) {
  const int32_t a = std::max(lba + 150, 0);
  out[0] = cd_bcd(a / 4500);
  out[1] = cd_bcd(a / 75 % 60);
  out[2] = cd_bcd(a % 75);
}

// Has three outcomes. An audio track starts playing, a track asked for by number that is not audio
// gives error 5, and a plain Play on a non-audio position is acknowledged without setting the
// playing flag. A track parameter of 0 counts as none.
void cmd_play() {
  DiscImage* disc = g_cd.disc;
  if (!cdrom_has_disc()) {
    cd_set_response({uint8_t(g_cd.stat | 0x01)});
    cd_post_int(5);
    return;
  }
  const int track_param = g_cd.param_count >= 1 ? cd_from_bcd(g_cd.params[0]) : 0;
  int32_t start;
  int track = 0;
  if (track_param) {
    track = track_param;
    start = int32_t(disc_track_start_ex(disc, track));
  } else {
    start = g_cd.setloc_lba != -1
                ? g_cd.setloc_lba
                : std::max(g_cd.seek_msf[0] * 4500 + g_cd.seek_msf[1] * 75 + g_cd.seek_msf[2] - 150, 0);
    const int count = int(disc_track_count_ex(disc));
    // The last track that starts at or before the position wins. If none does, track stays 0 and
    // the audio test below turns it down.
    for (int t = 1; t <= count; ++t)
      if (int32_t(disc_track_first_lba_ex(disc, t)) <= start) track = t;
  }
  // The range test comes first, so disc_track_is_audio_ex is asked only about tracks 1 to the
  // track count.
  const bool audio = track >= 1 && track <= int(disc_track_count_ex(disc)) && disc_track_is_audio_ex(disc, track);
  if (audio) {
    cd_stop_reading();
    cdrom_links().cdda_ring_reset();
    g_cd.data_end = 0;
    g_cd.playing = 1;
    g_cd.play_end = 0;
    g_cd.play_track = track;
    g_cd.play_lba = start;
    g_cd.play_countdown = int32_t(CD_PERIOD_SINGLE);
  } else if (track_param) {
    cd_set_response({uint8_t(g_cd.stat | 0x01), 0x10});
    cd_post_int(5);
    return;
  } else {
    cd_stop_reading();
    g_cd.data_end = 0;
  }
  // Drops the read (0x20) and seek (0x40) bits and sets play (0x80) and motor (0x02).
  g_cd.stat = uint8_t((g_cd.stat & 0x1D) | 0x82);
  cd_set_response({g_cd.stat});
  cd_post_int(3);
}

// Reports the position twice, from the track's start and from the disc's start. Playing LBA 1080
// in a track that starts at 1000 gives 80 frames, 00:01:05, and 1230 frames, 00:16:30. When
// nothing plays, it uses the read position and treats it as track 1 starting at LBA 0.
void cmd_getlocp() {
  int32_t l, start = 0;
  int track = 1;
  if (g_cd.playing) {
    l = g_cd.play_lba;
    track = g_cd.play_track;
    start = int32_t(disc_track_start_ex(g_cd.disc, track));
  } else {
    l = g_cd.read_msf[0] * 4500 + g_cd.read_msf[1] * 75 + g_cd.read_msf[2] - 150;
  }
  const int32_t rel = std::max(l - start, 0);
  const int32_t abs = std::max(l + 150, 0);
  cd_set_response({cd_bcd(track), 0x01, cd_bcd(rel / 4500), cd_bcd(rel / 75 % 60), cd_bcd(rel % 75), cd_bcd(abs / 4500),
                   cd_bcd(abs / 75 % 60), cd_bcd(abs % 75)});
  cd_post_int(3);
}

void cmd_seek(uint8_t cmd) {
  if (!cdrom_has_disc()) {
    cd_set_response({uint8_t(g_cd.stat | 0x05)});
    cd_post_int(5);
    return;
  }
  stop_all_audio();
  // Moves the read position to the target now, so a later ReadN finds the two equal and sees no
  // move.
  for (int i = 0; i < 3; ++i) g_cd.read_msf[i] = g_cd.seek_msf[i];
  g_cd.stat = uint8_t((g_cd.stat & 0x3F) | 0x40);
  cd_set_response({g_cd.stat});
  cd_post_int(3);
  // stop_all_audio has already cleared xa_playing, so the speed divisor applies to this delay.
  const int32_t delay = cd_scaled_delay(g_cd.far_seek ? 1806336 : 2048);
  arm_second(cmd, delay);
  cd_count_delay(CD_DELAY_SEEK, uint32_t(delay));
}

// Each branch must fill the response and post an interrupt, 3 for accepted or 5 for an error,
// because the guest waits for one. Parameters are read straight from g_cd.params, so the caller
// clears them only afterwards.
void run_command(uint8_t cmd) {
  switch (cmd) {
    case 0x01: {  // Getstat
      g_cd.stat |= cdrom_has_disc() ? 0x02 : 0x10;
      cd_set_response({g_cd.stat});
      cd_post_int(3);
      // The reply above was built first, so the first Getstat after the lid closes still shows the
      // shell bit 0x10 and the next one does not.
      if (!g_cd.lid_open && g_cd.shell_latch) {
        g_cd.shell_latch = 0;
        g_cd.stat &= uint8_t(~0x10);
      }
      break;
    }
    case 0x02: {  // Setloc
      // With fewer than three parameters the target stays as it was, yet the command is still
      // acknowledged.
      if (g_cd.param_count >= 3) {
        const int m = cd_from_bcd(g_cd.params[0]), s = cd_from_bcd(g_cd.params[1]), f = cd_from_bcd(g_cd.params[2]);
        // BCD 00 02 16 gives 0 + 150 + 16 - 150 = LBA 16.
        const int32_t lba = m * 4500 + s * 75 + f - 150;
        // The distance is measured from the last sector read or, failing that, from the previous
        // Setloc. It must be taken before setloc_lba is overwritten below.
        const int32_t prev = g_cd.last_lba != -1 ? g_cd.last_lba : g_cd.setloc_lba;
        g_cd.seek_msf[0] = uint8_t(m);
        g_cd.seek_msf[1] = uint8_t(s);
        g_cd.seek_msf[2] = uint8_t(f);
        g_cd.far_seek = std::abs(int64_t(lba) - prev) > 16;
        g_cd.setloc_lba = lba;
        g_cd.setloc_pending = 1;
        cd_matcher_setloc(lba);
      }
      cd_set_response({g_cd.stat});
      cd_post_int(3);
      break;
    }
    case 0x03:
      cmd_play();
      break;
    case 0x06:
    case 0x1B: {  // ReadN, ReadS
      if (!cdrom_has_disc()) {
        cd_set_response({uint8_t(g_cd.stat | 0x01)});
        cd_post_int(5);
        break;
      }
      const bool moved = g_cd.read_msf[0] != g_cd.seek_msf[0] || g_cd.read_msf[1] != g_cd.seek_msf[1] ||
                         g_cd.read_msf[2] != g_cd.seek_msf[2];
      // A read already running goes on undisturbed unless a new Setloc names another position.
      // Repeating ReadN therefore does not restart the stream; it just drops the pending Setloc.
      if (!g_cd.reading || (g_cd.setloc_pending && moved))
        cdrom_start_read(cmd);
      else
        g_cd.setloc_pending = 0;
      cd_set_response({g_cd.stat});
      cd_post_int(3);
      break;
    }
    case 0x07: {  // MotorOn
      if (g_cd.stat & 0x02) {
        cd_set_response({uint8_t(g_cd.stat | 0x01), 0x20});
        cd_post_int(5);
        break;
      }
      cd_set_response({g_cd.stat});
      cd_post_int(3);
      const int32_t delay = cd_scaled_delay(30000);
      arm_second(cmd, delay);
      cd_count_delay(CD_DELAY_MOTOR, uint32_t(delay));
      break;
    }
    case 0x08: {  // Stop
      stop_all_audio();
      // Clears the play, seek and read bits but leaves the motor bit 0x02, which goes off with the
      // second answer.
      g_cd.stat &= 0x1F;
      cd_set_response({g_cd.stat});
      cd_post_int(3);
      const int32_t delay = cd_scaled_delay(30000);
      arm_second(cmd, delay);
      cd_count_delay(CD_DELAY_STOP, uint32_t(delay));
      break;
    }
    case 0x09: {  // Pause
      // Must come before stop_all_audio, which clears the reading flag and the status bits that
      // pause_delay looks at.
      const int32_t delay = pause_delay();
      stop_all_audio();
      g_cd.stat &= 0x5F;
      cd_set_response({g_cd.stat});
      cd_post_int(3);
      arm_second(cmd, delay);
      cd_count_delay(CD_DELAY_PAUSE, uint32_t(delay));
      break;
    }
    case 0x0A:  // Init
      stop_all_audio();
      g_cd.stat = cdrom_has_disc() ? 0x02 : 0x10;
      cd_set_response({g_cd.stat});
      cd_post_int(3);
      arm_second(cmd, 131072);
      break;
    case 0x0B:
    case 0x0C:  // Mute, Demute
      g_cd.muted = cmd == 0x0B;
      cd_set_response({g_cd.stat});
      cd_post_int(3);
      break;
    case 0x0D:  // Setfilter
      if (g_cd.param_count >= 2) {
        g_cd.filter_file = g_cd.params[0];
        g_cd.filter_channel = g_cd.params[1];
        // The decoder's history belongs to the old channel, so it is dropped before sectors of the
        // new one are decoded.
        cd_xa_reset();
        g_cd.xa_playing = 0;
      }
      cd_set_response({g_cd.stat});
      cd_post_int(3);
      break;
    case 0x0E:  // Setmode
      if (g_cd.param_count >= 1) {
        g_cd.mode = g_cd.params[0];
        if (!(g_cd.mode & 0x40)) {
          cd_xa_reset();
          g_cd.xa_playing = 0;
          cdrom_links().cdda_ring_reset();
        }
      }
      cd_set_response({g_cd.stat});
      cd_post_int(3);
      break;
    case 0x0F:  // Getparam
      cd_set_response({g_cd.stat, g_cd.mode, 0x00, g_cd.filter_file, g_cd.filter_channel});
      cd_post_int(3);
      break;
    case 0x10: {  // GetlocL
      uint8_t msf[3];
      // Answers with the address and header bytes of the last sector read. Before the first
      // sector, it gives the read position, which is held in binary and so needs converting.
      if (g_cd.last_lba != -1) {
        reply_msf(g_cd.last_lba, msf);
      } else {
        for (int i = 0; i < 3; ++i) msf[i] = cd_bcd(g_cd.read_msf[i]);
      }
      cd_set_response({msf[0], msf[1], msf[2], uint8_t(g_cd.last_header_mode ? g_cd.last_header_mode : 2),
                       g_cd.last_file, g_cd.last_channel, g_cd.last_submode, g_cd.last_coding});
      cd_post_int(3);
      break;
    }
    case 0x11:
      cmd_getlocp();
      break;
    case 0x13: {  // GetTN
      // Reports at least one track, even with no disc image.
      const int count = g_cd.disc ? std::max(int(disc_track_count_ex(g_cd.disc)), 1) : 1;
      cd_set_response({g_cd.stat, 0x01, cd_bcd(count)});
      cd_post_int(3);
      break;
    }
    case 0x14: {  // GetTD
      if (!cdrom_has_disc()) {
        cd_set_response({uint8_t(g_cd.stat | 0x01), 0x80});
        cd_post_int(5);
        break;
      }
      const uint8_t raw = g_cd.param_count >= 1 ? g_cd.params[0] : 0;
      // 0xAA asks for the lead-out, as track 0 does. It is caught here because the BCD conversion
      // would turn it into 110.
      const int track = raw == 0xAA ? 0 : cd_from_bcd(raw);
      const int32_t lba = int32_t(track == 0 ? disc_leadout_ex(g_cd.disc) : disc_track_start_ex(g_cd.disc, track));
      uint8_t msf[3];
      reply_msf(lba, msf);
      cd_set_response({g_cd.stat, msf[0], msf[1]});
      cd_post_int(3);
      break;
    }
    case 0x15:
    case 0x16:
      cmd_seek(cmd);
      break;
    case 0x19:  // Test
      if (g_cd.param_count >= 1 && g_cd.params[0] == 0x20)
        cd_set_response({0x94, 0x09, 0x19, 0xC0});
      else
        cd_set_response({g_cd.stat});
      cd_post_int(3);
      break;
    case 0x1A:  // GetID
      cd_set_response({g_cd.stat});
      cd_post_int(3);
      arm_second(cmd, 33868);
      break;
    case 0x1E:  // ReadTOC
      cd_set_response({g_cd.stat});
      cd_post_int(3);
      arm_second(cmd, 30000000);
      break;
    // An unknown command gets error 5 and no second answer.
    default:
      cd_set_response({uint8_t(g_cd.stat | 0x01)});
      cd_post_int(5);
      break;
  }
}

}  // namespace

// ---- shared helpers ----

uint64_t cd_now() {
  return g_guest_cycles;
}

CdromSlot& cd_current_slot() {
  // The mask keeps the index inside the eight slots whatever read_slot holds.
  return g_cd.slots[g_cd.read_slot & 7];
}

bool cd_slot_unread(const CdromSlot& s) {
  return s.size > 0 && s.pos < s.size;
}

// 37 becomes 0x37. Values over 99 do not fit two digits and are sent as 0x99.
uint8_t cd_bcd(int v) {
  v = std::clamp(v, 0, 99);
  return uint8_t((v / 10) << 4 | v % 10);
}

// Takes off 6 for each ten: 0x37 is 55, and 55 - 18 = 37. Digits are not checked, so 0x1F gives
// 25.
int cd_from_bcd(uint8_t v) {
  return v - (v >> 4) * 6;
}

// Replaces the whole response, dropping unread bytes, and keeps at most 16.
void cd_set_response(std::initializer_list<uint8_t> bytes) {
  int n = 0;
  for (uint8_t b : bytes) {
    if (n >= 16) break;
    g_cd.response[n++] = b;
  }
  g_cd.response_count = n;
  g_cd.response_read = 0;
}

// Overwrites irq_flag without looking at it, so callers that must not lose an unacknowledged
// interrupt check for 0 first. The response is set before the call, and delivery waits until
// CD_IRQ_DELAY has passed.
void cd_post_int(int type) {
  ++g_cd.response_serial;
  g_cd.irq_flag = uint8_t(type);
  g_cd.irq_delivered = 0;
  g_cd.irq_due_cycle = cd_now() + CD_IRQ_DELAY;
  cdrom_trace_record('I', 0, uint32_t(type), 0);
  event_ring_push_value(10, 19, uint32_t(type));
}

// Records an 'f' when the guest has the posted type disabled. While the posting delay still runs,
// nothing is raised here and a later cdrom_deliver_irq call has to do it.
void cd_check_deliver() {
  if (g_cd.irq_flag && !(g_cd.irq_flag & g_cd.irq_enable & 7)) cdrom_trace_record('f', 0, g_cd.irq_flag, 0);
  cdrom_deliver_irq();
}

void cd_xa_reset() {
  for (int32_t& h : g_cd.xa_hist) h = 0;
  g_cd.xa_file = g_cd.xa_channel = g_cd.xa_coding = 0xFF;
}

// Also cancels a sector interrupt that is being held back, so it cannot arrive after the stop.
// Sectors already in the ring stay readable.
void cd_stop_reading() {
  g_cd.reading = 0;
  g_cd.read_cmd = 0;
  g_cd.read_delay = 0;
  g_cd.next_sector_cycle = 0;
  g_cd.int1_pending_now = 0;
  g_cd.int1_due_cycle = 0;
  g_cd.int1_timing_seq = ~0ull;
  g_cd.stat &= uint8_t(~0x20);
}

void cd_stop_play() {
  g_cd.playing = 0;
  g_cd.play_track = 0;
  g_cd.play_lba = 0;
  g_cd.play_countdown = 0;
  g_cd.stat &= uint8_t(~0x80);
}

// Shortens a delay by the speed divisor, but not below 500 cycles, and leaves it whole while XA
// plays. With divisor 4, 1806336 becomes 451584; with divisor 8, 2048 gives 256 and is raised to
// 500. Divisor 0 uses a fixed share of a frame instead, so instant_max_per_frame must then not be
// 0.
int32_t cd_scaled_delay(int32_t base) {
  if (g_cd.xa_playing) return base;
  int32_t d = g_cd.divisor != 0 ? base / g_cd.divisor : int32_t(CD_FRAME_CYCLES) / g_cd.instant_max_per_frame;
  return std::max(d, 500);
}

// ---- interfaces ----

bool cdrom_has_disc() {
  // An open lid counts as no disc even though the image stays loaded.
  return g_cd.disc != nullptr && !g_cd.lid_open;
}

// Reading registers 1 and 2 takes a byte from the response or the sector, so a read made just to
// look changes what the guest gets next.
uint32_t cdrom_read(uint32_t physical) {
  const uint32_t reg = physical & 3;
  uint8_t v = 0;
  switch (reg) {
    case 0: {
      // Builds the status byte. Index 1 with no parameters and one unread response byte gives 0x01
      // + 0x08 + 0x10 + 0x20 = 0x39, and 0x40 and 0x80 add data ready and command waiting.
      v = g_cd.index & 3;
      if (g_cd.param_count == 0) v |= 0x08;
      if (g_cd.param_count < 16) v |= 0x10;
      if (g_cd.response_read < g_cd.response_count) v |= 0x20;
      if ((g_cd.request & 0x80) && cd_slot_unread(cd_current_slot())) v |= 0x40;
      if (g_cd.queued) v |= 0x80;
      ring_starved_check();
      break;
    }
    case 1:
      // Reading past the end of the response gives 0 and moves nothing.
      if (g_cd.response_read >= 0 && g_cd.response_read < g_cd.response_count && g_cd.response_read < 16)
        v = g_cd.response[g_cd.response_read++];
      break;
    case 2: {
      CdromSlot& s = cd_current_slot();
      if ((g_cd.request & 0x80) && cd_slot_unread(s)) v = s.data[s.pos++];
      ring_starved_check();
      break;
    }
    case 3:
      // The top three bits of the flag read as ones, so interrupt 3 shows as 0xE3. Indexes 2 and 3
      // mirror 0 and 1.
      v = (g_cd.index & 1) ? uint8_t(g_cd.irq_flag | 0xE0) : g_cd.irq_enable;
      break;
  }
  cdrom_trace_record('R', physical, v, 1);
  return v;
}

void cdrom_write(uint32_t physical, uint32_t value) {
  const uint8_t b = uint8_t(value);
  cdrom_trace_record('W', physical, b, 1);
  const uint32_t reg = physical & 3;
  if (reg == 0) {
    g_cd.index = b & 3;
    return;
  }
  // Register and index form one number, so register 3 with index 1 is case 13.
  switch (reg << 2 | g_cd.index) {
    case 1 << 2 | 0:  // command
      if (g_cd.irq_flag == 0) {
        cdrom_issue_command(b);
      } else {
        // Holds one command: a second write before the acknowledge replaces the first. The
        // parameters move along with it, which frees the FIFO for the guest.
        g_cd.queued_cmd = b;
        g_cd.queued_count = std::clamp(g_cd.param_count, 0, 16);
        std::memset(g_cd.queued_params, 0, 16);
        std::memcpy(g_cd.queued_params, g_cd.params, size_t(g_cd.queued_count));
        g_cd.queued = 1;
        g_cd.param_count = 0;
        cdrom_trace_record('Q', 0, b, 0);
        cdrom_history_record('Q', b, g_cd.queued_params, g_cd.queued_count);
        cdrom_trace_command("QUEUE", b, g_cd.queued_params, g_cd.queued_count);
      }
      break;
    case 1 << 2 | 3:
      g_cd.vol_pending[3] = b;
      break;
    case 2 << 2 | 0:
      // Bytes after the sixteenth are dropped.
      if (g_cd.param_count < 16) g_cd.params[g_cd.param_count++] = b;
      break;
    case 2 << 2 | 1:
      g_cd.irq_enable = b & 0x1F;
      break;
    case 2 << 2 | 2:
      g_cd.vol_pending[0] = b;
      break;
    case 2 << 2 | 3:
      g_cd.vol_pending[2] = b;
      break;
    case 3 << 2 | 0:
      g_cd.request = b;
      // Clearing the request bit rewinds the current sector, so the next request reads it from its
      // start.
      if (!(b & 0x80)) cd_current_slot().pos = 0;
      break;
    case 3 << 2 | 1: {  // interrupt acknowledge
      const uint8_t old = g_cd.irq_flag;
      // Bits written as 1 are cleared, while the top three are kept out of it. Flag 3 acknowledged
      // with 0x1F becomes 0; with 0x01 it becomes 2.
      g_cd.irq_flag = uint8_t(old & (~b | 0xE0));
      if ((old & 0x1F) && !(g_cd.irq_flag & 0x1F)) {
        g_cd.irq_delivered = 0;
        // The lid report comes first. If it posts, the flag is set again, and the second answer
        // and the queued command wait for the next acknowledge.
        cdrom_report_lid_open();
      }
      // Must run before the queued parameters are copied back below, or it would wipe them.
      if (b & 0x40) g_cd.param_count = 0;
      if (g_cd.int1_pending_now && g_cd.int1_due_cycle == 0) g_cd.int1_due_cycle = cd_now() + 500;
      // Goes ahead of the queued command, because issuing a command cancels a pending second
      // answer. One that is due is posted here and keeps the queue waiting; one that is not yet
      // due is lost to the queued command.
      cdrom_second_response();
      if (g_cd.queued && g_cd.irq_flag == 0) {
        g_cd.param_count = std::clamp(g_cd.queued_count, 0, 16);
        std::memcpy(g_cd.params, g_cd.queued_params, size_t(g_cd.param_count));
        const uint8_t cmd = g_cd.queued_cmd;
        g_cd.queued = 0;
        g_cd.queued_count = 0;
        std::memset(g_cd.queued_params, 0, 16);
        cdrom_issue_command(cmd);
      }
      break;
    }
    case 3 << 2 | 2:
      g_cd.vol_pending[1] = b;
      break;
    case 3 << 2 | 3:
      // The volumes take effect together, so the mix does not run on a half-written set.
      if (b & 0x20) std::memcpy(g_cd.vol_applied, g_cd.vol_pending, 4);
      break;
    default:
      break;
  }
}

void cdrom_issue_command(uint8_t command) {
  cdrom_trace_record('C', 0, command, 0);
  event_ring_push_value(9, 17, command);
  // A new command cancels the second answer of the one before. This has to precede run_command,
  // which may arm an answer of its own.
  if (g_cd.pending.active) {
    cdrom_trace_record('X', 0, g_cd.pending.cmd, 0);
    g_cd.pending.active = 0;
  }
  uint8_t params[16] = {};
  const int count = std::clamp(g_cd.param_count, 0, 16);
  // Copied for the history record, since param_count is back to 0 by the time it is written.
  std::memcpy(params, g_cd.params, size_t(count));
  g_cd.response_read = g_cd.response_count = 0;
  run_command(command);
  g_cd.param_count = 0;
  cd_check_deliver();
  cdrom_history_record('C', command, params, count);
  cdrom_trace_command("ISSUE", command, params, count);
}

// Can be called at any time: it does nothing until the answer is due and the previous interrupt
// has been acknowledged.
void cdrom_second_response() {
  if (!g_cd.pending.active || cd_now() < g_cd.pending_due_cycle || g_cd.irq_flag != 0) return;
  g_cd.pending.active = 0;
  g_cd.pending_due_cycle = 0;
  g_cd.response_read = g_cd.response_count = 0;
  const uint8_t cmd = g_cd.pending.cmd;
  switch (cmd) {
    case 0x07:
      g_cd.stat |= 0x02;
      cd_set_response({g_cd.stat});
      cd_post_int(2);
      break;
    case 0x08:
      g_cd.stat &= 0x1D;
      cd_set_response({g_cd.stat});
      cd_post_int(2);
      break;
    case 0x09:
      g_cd.stat &= 0xDF;
      cd_set_response({g_cd.stat});
      cd_post_int(2);
      break;
    case 0x0A:
    case 0x1E:
      cd_set_response({g_cd.stat});
      cd_post_int(2);
      break;
    case 0x15:
    case 0x16:
      g_cd.stat = uint8_t((g_cd.stat & 0x9F) | 0x20);
      g_cd.far_seek = 0;
      g_cd.setloc_pending = 0;
      cd_set_response({g_cd.stat});
      cd_post_int(2);
      break;
    case 0x1A:
      // The disc is checked again here, so opening the lid between the two answers turns GetID
      // into an error.
      if (!cdrom_has_disc()) {
        cd_set_response({uint8_t(g_cd.stat | 0x08), 0x80});
        cd_post_int(5);
      } else {
        cd_set_response({g_cd.stat, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'E'});
        cd_post_int(2);
      }
      break;
    case 0x06:
    case 0x1B:
      if (g_cd.reading) {
        // Comparing write_slot before and after shows whether the read put a sector into the ring.
        // If it did not, no interrupt is posted.
        const uint32_t before = g_cd.write_slot;
        const bool data = cdrom_read_sector(g_cd.read_msf[0], g_cd.read_msf[1], g_cd.read_msf[2]);
        // Steps one frame with carry: 00:02:74 is followed by 00:03:00.
        if (++g_cd.read_msf[2] >= 75) {
          g_cd.read_msf[2] = 0;
          if (++g_cd.read_msf[1] >= 60) {
            g_cd.read_msf[1] = 0;
            ++g_cd.read_msf[0];
          }
        }
        if (data && g_cd.write_slot != before) {
          // Jumps to the newest sector, so older unread ones are skipped.
          g_cd.read_slot = g_cd.write_slot;
          cd_set_response({g_cd.stat});
          cd_post_int(1);
        }
      }
      break;
    default:
      break;
  }
  cd_check_deliver();
  cdrom_trace_command("DONE", cmd, nullptr, 0);
}

void cdrom_raise_int(int type) {
  cd_post_int(type);
}

// Interrupts left before a test's silent drive stops answering (-1: no limit).
static int g_test_answers_left = -1;
// CD-ROM interrupts handed to the interrupt controller since start.
static uint64_t g_cd_irq_deliveries = 0;

uint64_t cdrom_irq_delivered_count() {
  return g_cd_irq_deliveries;
}

void cdrom_test_silence_after(int answers) {
  // Every negative count becomes -1, since 0 already means silent.
  g_test_answers_left = answers < 0 ? -1 : answers;
}

// Raises each posted interrupt at most once; irq_delivered blocks repeats until an acknowledge or
// a new post clears it. A flag the guest has masked stays set, so it can still be delivered after
// irq_enable changes.
void cdrom_deliver_irq() {
  if (g_cd.irq_due_cycle && cd_now() < g_cd.irq_due_cycle) return;
  if (!(g_cd.irq_flag & g_cd.irq_enable & 7)) return;
  if (g_cd.irq_delivered) return;
  // The flag stays set in a silent drive, so a guest that polls the register still sees it.
  if (g_test_answers_left == 0) return;
  if (g_test_answers_left > 0) --g_test_answers_left;
  irq_raise(IRQ_CDROM, g_cd.irq_flag);
  ++g_cd_irq_deliveries;
  g_cd.irq_delivered = 1;
  g_cd.delivered_serial = g_cd.response_serial;
  event_ring_push(3, 2);
  cdrom_trace_record('F', 0, g_cd.irq_flag, 0);
  if ((g_cd.irq_flag & 7) == 1 && g_cd_last_int1_timing != ~0ull)
    cd_timing_flag(g_cd_last_int1_timing, 0x20, 0, cd_now());
}

void cdrom_report_lid_open() {
  // Waits for a clear flag, and lid_report stays set until then, so the report is delayed rather
  // than lost.
  if (!g_cd.lid_report || g_cd.irq_flag != 0) return;
  g_cd.stat = 0x11;
  cd_set_response({0x11, 0x08});
  cd_post_int(5);
  cd_check_deliver();
  g_cd.lid_report = 0;
}

void cdrom_report_data_end() {
  if (!g_cd.play_end || g_cd.irq_flag != 0) return;
  // Cleared before posting, so each end is reported once.
  g_cd.play_end = 0;
  cd_set_response({g_cd.stat});
  cd_post_int(4);
  cd_check_deliver();
}

// The volumes, speed settings, counters and disc are saved around the wipe, because a reset must
// not lose them. A null path keeps the current disc.
void cdrom_init(const char* image_path) {
  g_test_answers_left = -1;
  const uint8_t vol_pending[4] = {g_cd.vol_pending[0], g_cd.vol_pending[1], g_cd.vol_pending[2], g_cd.vol_pending[3]};
  const uint8_t vol_applied[4] = {g_cd.vol_applied[0], g_cd.vol_applied[1], g_cd.vol_applied[2], g_cd.vol_applied[3]};
  DiscImage* disc = g_cd.disc;
  const int32_t divisor_config = g_cd.divisor_config;
  const int32_t instant = g_cd.instant_max_per_frame;
  const uint64_t counters[7] = {g_cd.int1_pended,      g_cd.int1_lost,        g_cd.ring_starved, g_cd.ring_dropped,
                                g_cd.read_hold_events, g_cd.read_hold_cycles, g_cd.streamed};
  g_cd = CdromController{};
  g_cd.int1_pended = counters[0];
  g_cd.int1_lost = counters[1];
  g_cd.ring_starved = counters[2];
  g_cd.ring_dropped = counters[3];
  g_cd.read_hold_events = counters[4];
  g_cd.read_hold_cycles = counters[5];
  g_cd.streamed = counters[6];
  std::memcpy(g_cd.vol_pending, vol_pending, 4);
  std::memcpy(g_cd.vol_applied, vol_applied, 4);
  g_cd.divisor_config = divisor_config;
  // The active divisor returns to 1 while the configured one is kept.
  g_cd.divisor = 1;
  g_cd.instant_max_per_frame = instant;
  g_cd.irq_enable = 0x1F;
  g_cd.last_lba = -1;
  g_cd.setloc_lba = -1;
  g_cd.xa_file = g_cd.xa_channel = g_cd.xa_coding = 0xFF;
  g_cd.int1_timing_seq = ~0ull;
  g_cd.disc = disc;
  cd_routes_reset();
  cdrom_links().cdda_ring_reset();
  if (image_path) {
    if (g_cd.disc) disc_close(g_cd.disc);
    cdrom_set_resident_pack(nullptr);
    g_cd.disc = disc_open(image_path);
  }
  // If disc_open gives null, the drive starts up as one without a disc.
  g_cd.stat = g_cd.disc ? 0x02 : 0x10;
  cd_diag_reset();
  cdrom_clear_trace();
  cdrom_clear_command_history();
  // Written after the clear, so it becomes record 0 of the new trace.
  cdrom_trace_record('N', 0, g_cd.disc ? 1 : 0, 0);
}

// ---- trace ring and command history ----

void cdrom_trace_record(uint8_t kind, uint32_t value, uint32_t value2, uint8_t small) {
  if (!g_trace) g_trace = static_cast<CdromTraceRecord*>(std::calloc(kTraceSize, sizeof(CdromTraceRecord)));
  // Without memory the record is skipped and emulation carries on.
  if (!g_trace) return;
  // Record 65537 lands in slot 1, over record 1. The drive state is copied as it stands at the
  // call, so 'W' records show it before the write and 'R' records after the read.
  CdromTraceRecord& r = g_trace[g_trace_seq % kTraceSize];
  const CdromSlot& s = cd_current_slot();
  r.seq = g_trace_seq++;
  r.value = value;
  r.value2 = value2;
  r.func = g_current_func;
  r.store_pc = g_last_store_pc;
  r.frame = uint32_t(g_frame_counter);
  r.i_stat = g_i_stat;
  r.kind = kind;
  r.small = small;
  r.index = g_cd.index;
  r.stat = g_cd.stat;
  r.irq_enable = g_cd.irq_enable;
  r.irq_flag = g_cd.irq_flag;
  r.param_count = uint8_t(g_cd.param_count);
  r.response_read = uint8_t(g_cd.response_read);
  r.response_count = uint8_t(g_cd.response_count);
  r.data_avail = cd_slot_unread(s);
  r.request = g_cd.request;
  r.mode = g_cd.mode;
  r.pending_cmd = g_cd.pending.cmd;
  r.pending_active = uint8_t(g_cd.pending.active);
  r.reading = uint8_t(g_cd.reading);
  r.read_cmd = g_cd.read_cmd;
  r.sector_pos = s.pos;
  r.sector_size = s.size;
  r.pending_cycles = pending_cycles();
  r.read_delay = g_cd.read_delay;
}

// cdrom_issue_command calls this after the command has run, so the stored status and response are
// its result. 'Q' records are made while the command still waits.
void cdrom_history_record(uint8_t kind, uint8_t command, const uint8_t* params, int count) {
  if (!g_history) g_history = static_cast<CdromCommandRecord*>(std::calloc(kHistorySize, sizeof(CdromCommandRecord)));
  if (!g_history) return;
  CdromCommandRecord& r = g_history[g_history_seq % kHistorySize];
  r = CdromCommandRecord{};
  r.seq = g_history_seq++;
  r.cycle = cd_now();
  r.frame = uint32_t(g_frame_counter);
  r.func = g_current_func;
  r.store_pc = g_last_store_pc;
  r.i_stat = g_i_stat;
  r.kind = kind;
  r.command = command;
  count = std::clamp(count, 0, 16);
  r.param_count = uint8_t(count);
  // With null parameters, the bytes stay zero from the reset above.
  if (params) std::memcpy(r.params, params, size_t(count));
  r.stat = g_cd.stat;
  r.request = g_cd.request;
  r.irq_enable = g_cd.irq_enable;
  r.irq_flag = g_cd.irq_flag;
  r.mode = g_cd.mode;
  std::memcpy(r.seek_msf, g_cd.seek_msf, 3);
  for (int i = 0; i < 3; ++i) r.read_msf[i] = uint8_t(g_cd.read_msf[i]);
  r.read_cmd = g_cd.read_cmd;
  r.reading = uint8_t(g_cd.reading);
  r.pending_cmd = g_cd.pending.cmd;
  r.pending_active = uint8_t(g_cd.pending.active);
  r.queued_cmd = g_cd.queued_cmd;
  r.queued = uint8_t(g_cd.queued);
  const int rc = std::clamp(g_cd.response_count, 0, 16);
  r.response_count = uint8_t(rc);
  std::memcpy(r.response, g_cd.response, size_t(rc));
}

// The command trace line belongs to the rollback trace, whose switch is off in
// this build; the call sites stay so that the three labels mark where it fires.
void cdrom_trace_command(const char*, uint8_t, const uint8_t*, int) {}

// The count is the total written since the last clear, not the number held. At 70000, the ring
// holds records 4464 to 69999. The pointer is null until the first record.
const CdromTraceRecord* cdrom_get_trace(uint64_t* count) {
  if (count) *count = g_trace_seq;
  return g_trace;
}

const CdromCommandRecord* cdrom_get_command_history(uint64_t* count) {
  if (count) *count = g_history_seq;
  return g_history;
}

void cdrom_clear_trace() {
  // The memory is kept, so a pointer handed out earlier stays valid.
  if (g_trace) std::memset(static_cast<void*>(g_trace), 0, kTraceSize * sizeof(CdromTraceRecord));
  g_trace_seq = 0;
}

void cdrom_clear_command_history() {
  if (g_history) std::memset(static_cast<void*>(g_history), 0, kHistorySize * sizeof(CdromCommandRecord));
  g_history_seq = 0;
}

// ---- neighbours ----

namespace {
int real_dma_cd_transfer_active() {
  return dma_cd_transfer_active();
}
// The entries must follow the field order of CdromLinks.
const CdromLinks kDefaultLinks = {cdda_ring_push, cdda_ring_reset, savestate_set_disc_token, audio_event_record,
                                  real_dma_cd_transfer_active};
// A changeable copy, so the defaults stay intact for putting the real services back.
CdromLinks g_links = kDefaultLinks;
}  // namespace

CdromLinks& cdrom_links() {
  return g_links;
}

const CdromLinks& cdrom_links_default() {
  return kDefaultLinks;
}
