// CD-ROM controller: the save-state blob, the debug snapshot, the lid and the
// disc roster of a multi-disc game.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/bus.h"
#include "devices/cdrom_internal.h"
#include "devices/disc_access.h"
#include "devices/disc_image.h"
#include "devices/state_blob.h"
#include "psx_runtime.h"

namespace {

// The blob's fields as plain values, in blob order.
struct CdBlob {
  uint8_t index, stat, request, irq_enable, irq_flag;
  uint32_t irq_delivered;
  // irq_due, like pending_cycles below, is a count of cycles left at the time of the save, not an
  // absolute deadline.
  int32_t response_serial, delivered_serial, irq_due;
  uint8_t params[16];
  int32_t param_count;
  uint8_t response[16];
  int32_t response_read, response_count;
  uint8_t slot_data[CD_SECTOR_BYTES];
  int32_t slot_pos, slot_unread, slot_size;
  uint8_t last_data[CD_SECTOR_BYTES];
  int32_t last_lba, last_size;
  // zero12 and zero4 hold a place in the layout: capture leaves them zero and a load ignores them,
  // but removing them would shift every later field.
  uint8_t zero12[12];
  uint32_t zero4, last_frame;
  uint8_t last_mode, have_raw, header_mode, file, channel, submode, coding;
  uint8_t seek_msf[3];
  int32_t setloc_lba;
  uint32_t far_seek, reading;
  int32_t read_msf[3];
  uint8_t mode, read_cmd;
  int32_t read_delay;
  uint8_t filter_file, filter_channel, muted;
  uint32_t playing;
  int32_t play_track, play_lba, play_countdown;
  uint32_t play_end;
  int32_t data_end;
  uint64_t play_sectors;
  int32_t xa_hist[4];
  uint8_t xa_file, xa_channel, xa_coding;
  int32_t xa_playing, divisor, divisor_config, instant;
  uint8_t pending_cmd;
  uint32_t pending_active;
  int32_t pending_cycles, pending_phase;
  uint8_t queued_cmd, queued_params[16];
  int32_t queued_count;
  uint32_t queued;
  uint8_t int1_pending_now, int1_stat;
};

// Visits every field in blob order with f(pointer, size).
template <typename F>
void blob_fields(CdBlob& b, F&& f) {
  // Passes each field's own address and size, so arrays go as one block (params as 16 bytes) and
  // struct padding never enters the blob. Sizing, saving and loading all use this one walk, which
  // keeps their order identical. Reordering these calls changes the format without changing its
  // size, so the size check in cdrom_state_load would not notice.
  auto v = [&](auto& x) { f(static_cast<void*>(&x), sizeof x); };
  v(b.index), v(b.stat), v(b.request), v(b.irq_enable), v(b.irq_flag), v(b.irq_delivered);
  v(b.response_serial), v(b.delivered_serial), v(b.irq_due), v(b.params), v(b.param_count);
  v(b.response), v(b.response_read), v(b.response_count);
  v(b.slot_data), v(b.slot_pos), v(b.slot_unread), v(b.slot_size);
  v(b.last_data), v(b.last_lba), v(b.last_size), v(b.zero12), v(b.zero4), v(b.last_frame);
  v(b.last_mode), v(b.have_raw), v(b.header_mode), v(b.file), v(b.channel), v(b.submode), v(b.coding);
  v(b.seek_msf), v(b.setloc_lba), v(b.far_seek), v(b.reading), v(b.read_msf), v(b.mode), v(b.read_cmd);
  v(b.read_delay), v(b.filter_file), v(b.filter_channel), v(b.muted);
  v(b.playing), v(b.play_track), v(b.play_lba), v(b.play_countdown), v(b.play_end), v(b.data_end);
  v(b.play_sectors), v(b.xa_hist), v(b.xa_file), v(b.xa_channel), v(b.xa_coding), v(b.xa_playing);
  v(b.divisor), v(b.divisor_config), v(b.instant);
  v(b.pending_cmd), v(b.pending_active), v(b.pending_cycles), v(b.pending_phase);
  v(b.queued_cmd), v(b.queued_params), v(b.queued_count), v(b.queued), v(b.int1_pending_now), v(b.int1_stat);
}

// Turns an absolute deadline into cycles left: with the clock at 1000000, a deadline of 1005000
// gives 5000. An unset deadline and one already reached both give 0. Distant ones are capped so
// that the result fits a signed 32-bit value.
int32_t cycles_until(uint64_t due) {
  const uint64_t now = cd_now();
  if (!due || due <= now) return 0;
  return int32_t(std::min<uint64_t>(due - now, 0x7FFFFFFF));
}

// Copies the live controller into a blob without changing it. Of the sector slots, just the
// current one is kept, and a load puts it back as slot 0.
void capture(CdBlob& b) {
  // Clearing first gives every field not assigned below a fixed value of zero instead of stack
  // contents.
  b = CdBlob{};
  const CdromSlot& s = cd_current_slot();
  b.index = g_cd.index, b.stat = g_cd.stat, b.request = g_cd.request, b.irq_enable = g_cd.irq_enable;
  b.irq_flag = g_cd.irq_flag, b.irq_delivered = g_cd.irq_delivered;
  b.response_serial = g_cd.response_serial, b.delivered_serial = g_cd.delivered_serial;
  b.irq_due = cycles_until(g_cd.irq_due_cycle);
  std::memcpy(b.params, g_cd.params, 16);
  b.param_count = g_cd.param_count;
  std::memcpy(b.response, g_cd.response, 16);
  b.response_read = g_cd.response_read, b.response_count = g_cd.response_count;
  std::memcpy(b.slot_data, s.data, CD_SECTOR_BYTES);
  b.slot_pos = s.pos, b.slot_unread = cd_slot_unread(s), b.slot_size = s.size;
  std::memcpy(b.last_data, g_cd.last_sector.data, CD_SECTOR_BYTES);
  b.last_lba = g_cd.last_lba, b.last_size = g_cd.last_sector.size;
  b.last_mode = g_cd.last_sector.mode, b.have_raw = g_cd.last_sector.have_raw;
  b.header_mode = g_cd.last_header_mode, b.file = g_cd.last_file, b.channel = g_cd.last_channel;
  b.submode = g_cd.last_submode, b.coding = g_cd.last_coding;
  std::memcpy(b.seek_msf, g_cd.seek_msf, 3);
  b.setloc_lba = g_cd.setloc_lba, b.far_seek = g_cd.far_seek, b.reading = g_cd.reading;
  std::memcpy(b.read_msf, g_cd.read_msf, sizeof b.read_msf);
  b.mode = g_cd.mode, b.read_cmd = g_cd.read_cmd, b.read_delay = g_cd.read_delay;
  b.filter_file = g_cd.filter_file, b.filter_channel = g_cd.filter_channel, b.muted = g_cd.muted;
  b.playing = g_cd.playing, b.play_track = g_cd.play_track, b.play_lba = g_cd.play_lba;
  b.play_countdown = g_cd.play_countdown, b.play_end = g_cd.play_end, b.data_end = g_cd.data_end;
  b.play_sectors = g_cd.play_sectors;
  std::memcpy(b.xa_hist, g_cd.xa_hist, sizeof b.xa_hist);
  b.xa_file = g_cd.xa_file, b.xa_channel = g_cd.xa_channel, b.xa_coding = g_cd.xa_coding;
  b.xa_playing = g_cd.xa_playing, b.divisor = g_cd.divisor, b.divisor_config = g_cd.divisor_config;
  b.instant = g_cd.instant_max_per_frame;
  b.pending_cmd = g_cd.pending.cmd, b.pending_active = g_cd.pending.active;
  // pending_due_cycle counts only while a second response is active, so a stale deadline is not
  // saved.
  b.pending_cycles = g_cd.pending.active ? cycles_until(g_cd.pending_due_cycle) : 0;
  b.pending_phase = g_cd.pending.phase;
  b.queued_cmd = g_cd.queued_cmd;
  std::memcpy(b.queued_params, g_cd.queued_params, 16);
  b.queued_count = g_cd.queued_count, b.queued = g_cd.queued;
  b.int1_pending_now = g_cd.int1_pending_now, b.int1_stat = g_cd.int1_stat;
}

// Sends every field to the writer and returns its byte count. cdrom_state_size calls it with a
// writer that has no buffer, just to get that count.
size_t cdrom_state_write(StateBlobWriter& w, CdBlob& b) {
  blob_fields(b, [&](void* p, size_t n) { w.put(p, n); });
  return w.count;
}

// Every count and position that indexes a fixed buffer must fit it; a blob
// that breaks one is damaged or foreign and is refused as a whole.
bool blob_sane(const CdBlob& b) {
  auto in = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
  // Disc positions: minute, second and frame come from a byte each (seconds
  // and frames wrap, minutes only grow while reading), LBAs from them.
  auto lba = [&](int32_t v) { return in(v, -150, 0x7FF00000); };
  // The minute has a wider range than the second and frame because it does not wrap: 300 is
  // accepted as a minute but refused as a second.
  if (!in(b.read_msf[0], 0, 0xFFFF) || !in(b.read_msf[1], 0, 255) || !in(b.read_msf[2], 0, 255)) return false;
  // The lower bound of -150 is the two-second lead-in before sector 0, so the -1 that
  // cdrom_disc_select stores as no position also passes.
  if (!lba(b.last_lba) || !lba(b.setloc_lba) || !lba(b.play_lba)) return false;
  // slot_size and slot_pos are left out on purpose of this check: cdrom_state_load corrects them
  // itself, so a bad slot costs the buffered sector and not the whole state.
  return b.index <= 3 && in(b.param_count, 0, 16) && in(b.response_count, 0, 16) && in(b.response_read, 0, 16) &&
         in(b.queued_count, 0, 16) && in(b.last_size, 0, int32_t(CD_SECTOR_BYTES)) && in(b.instant, 1, 4096) &&
         b.divisor >= 0 && b.divisor_config >= 0;
}

// Puts the drive into the lid-open state shared by cdrom_reinsert and cdrom_disc_select. Reading
// and playing stop first, so the audio resets that follow are not refilled by an active stream.
// The disc handle stays as it is; cd_lid_service closes the lid once the delay has passed.
void lid_open_now() {
  cd_stop_reading();
  cd_stop_play();
  g_cd.play_end = 0;
  cd_xa_reset();
  g_cd.xa_playing = 0;
  cdrom_links().cdda_ring_reset();
  // Both bits of 0x11 together are what cdrom_state_load recognises as an open lid, since the lid
  // fields themselves are not in the blob.
  g_cd.stat = 0x11;
  g_cd.lid_close_cycle = cd_now() + CD_LID_CLOSE_DELAY;
  g_cd.lid_open = 1;
  g_cd.shell_latch = 1;
  g_cd.lid_report = 1;
  cdrom_set_resident_pack(nullptr);
  cdrom_report_lid_open();
  cdrom_trace_record('O', CD_LID_CLOSE_DELAY, 0, 0);
}

// Each entry holds a path of up to 1023 characters and its terminator.
char g_roster[8][1024];
int g_roster_count = 0;
// Counts from 1, so disc n is g_roster[n - 1]; 0 means no roster disc is selected.
int g_current_disc = 0;

}  // namespace

// Walks an empty blob through the same field list as a real save, so the size follows any change
// to that list.
size_t cdrom_state_size() {
  StateBlobWriter w;
  CdBlob b{};
  return cdrom_state_write(w, b);
}

// The buffer must have room for cdrom_state_size() bytes; a null buffer is ignored.
void cdrom_state_save(uint8_t* buffer) {
  if (!buffer) return;
  CdBlob b;
  capture(b);
  StateBlobWriter w;
  w.cursor = buffer;
  w.limit = buffer + cdrom_state_size();
  cdrom_state_write(w, b);
}

// Returns 1 when the state was restored and 0 when it was refused. The blob is unpacked into a
// local copy and checked before g_cd is touched, so a refused blob leaves the running controller
// as it was.
int cdrom_state_load(const uint8_t* blob, size_t size) {
  // The size must match exactly, which also keeps the unpacking below inside the blob, because it
  // reads the same fields that were counted.
  if (!blob || size == 0 || size != cdrom_state_size()) return 0;
  CdBlob b{};
  size_t off = 0;
  blob_fields(b, [&](void* p, size_t n) {
    std::memcpy(p, blob + off, n);
    off += n;
  });
  if (!blob_sane(b)) return 0;

  const uint64_t now = cd_now();
  g_cd.index = b.index, g_cd.stat = b.stat, g_cd.request = b.request, g_cd.irq_enable = b.irq_enable;
  g_cd.irq_flag = b.irq_flag, g_cd.irq_delivered = b.irq_delivered;
  g_cd.response_serial = b.response_serial, g_cd.delivered_serial = b.delivered_serial;
  // Restarts the countdown from the current clock: 5000 cycles left at a clock of 2000000 become a
  // deadline of 2005000. Zero stays zero, meaning none.
  g_cd.irq_due_cycle = b.irq_due >= 1 ? now + uint32_t(b.irq_due) : 0;
  std::memcpy(g_cd.params, b.params, 16);
  g_cd.param_count = b.param_count;
  std::memcpy(g_cd.response, b.response, 16);
  g_cd.response_read = b.response_read, g_cd.response_count = b.response_count;
  // All slots are emptied because the blob carries one sector; it goes into slot 0, and both ring
  // indexes are set to point there.
  for (CdromSlot& s : g_cd.slots) s.size = s.pos = 0;
  CdromSlot& s0 = g_cd.slots[0];
  std::memcpy(s0.data, b.slot_data, CD_SECTOR_BYTES);
  // A size outside the buffer empties the slot, and a position past the size goes back to 0, so
  // later reads cannot run beyond data.
  s0.size = (b.slot_size >= 0 && b.slot_size <= int32_t(CD_SECTOR_BYTES)) ? b.slot_size : 0;
  s0.pos = (s0.size > 0 && b.slot_pos >= 0 && b.slot_pos <= s0.size) ? b.slot_pos : 0;
  g_cd.read_slot = g_cd.write_slot = 0;
  std::memcpy(g_cd.last_sector.data, b.last_data, CD_SECTOR_BYTES);
  g_cd.last_lba = b.last_lba, g_cd.last_sector.size = b.last_size, g_cd.last_sector.frame = b.last_frame;
  g_cd.last_sector.mode = b.last_mode, g_cd.last_sector.have_raw = b.have_raw;
  g_cd.last_header_mode = b.header_mode, g_cd.last_file = b.file, g_cd.last_channel = b.channel;
  g_cd.last_submode = b.submode, g_cd.last_coding = b.coding;
  std::memcpy(g_cd.seek_msf, b.seek_msf, 3);
  g_cd.setloc_lba = b.setloc_lba, g_cd.far_seek = b.far_seek, g_cd.reading = b.reading;
  std::memcpy(g_cd.read_msf, b.read_msf, sizeof b.read_msf);
  g_cd.mode = b.mode, g_cd.read_cmd = b.read_cmd, g_cd.read_delay = b.read_delay;
  g_cd.filter_file = b.filter_file, g_cd.filter_channel = b.filter_channel, g_cd.muted = b.muted;
  g_cd.playing = b.playing, g_cd.play_track = b.play_track, g_cd.play_lba = b.play_lba;
  g_cd.play_countdown = b.play_countdown, g_cd.play_end = b.play_end, g_cd.data_end = b.data_end;
  g_cd.play_sectors = b.play_sectors;
  std::memcpy(g_cd.xa_hist, b.xa_hist, sizeof b.xa_hist);
  g_cd.xa_file = b.xa_file, g_cd.xa_channel = b.xa_channel, g_cd.xa_coding = b.xa_coding;
  g_cd.xa_playing = b.xa_playing, g_cd.divisor = b.divisor, g_cd.divisor_config = b.divisor_config;
  g_cd.instant_max_per_frame = b.instant;
  g_cd.pending.cmd = b.pending_cmd, g_cd.pending.active = b.pending_active, g_cd.pending.phase = b.pending_phase;
  // An active response with 0 cycles left becomes due right now; storing 0 instead would read as
  // no deadline. The max keeps a negative count from turning into a huge unsigned delay.
  g_cd.pending_due_cycle = b.pending_active ? now + uint32_t(std::max(b.pending_cycles, 0)) : 0;
  g_cd.queued_cmd = b.queued_cmd;
  std::memcpy(g_cd.queued_params, b.queued_params, 16);
  g_cd.queued_count = b.queued_count, g_cd.queued = b.queued;
  g_cd.int1_pending_now = b.int1_pending_now, g_cd.int1_stat = b.int1_stat;
  // Slot 0 is the one slot filled above, so a deferred INT1 has to refer to it.
  g_cd.int1_slot = 0;
  g_cd.int1_due_cycle = 0;
  // All ones stands in for a sequence number, so that a timing record opened before the load is
  // not credited with an interrupt raised after it.
  g_cd.int1_timing_seq = ~0ull;
  g_cd.setloc_pending = 0;
  g_cd.read_hold = 0;
  // The sector deadline is not in the blob; it is rebuilt from read_delay, counted from now, and
  // cleared when no read is running.
  if (!g_cd.reading)
    g_cd.next_sector_cycle = 0;
  else if (g_cd.read_delay > 0)
    g_cd.next_sector_cycle = now + uint32_t(g_cd.read_delay);
  // The lid fields are not saved either. They start out closed and are then worked out from stat,
  // provided a disc is present.
  g_cd.lid_open = 0;
  g_cd.lid_close_cycle = 0;
  g_cd.shell_latch = 0;
  g_cd.lid_report = 0;
  if (g_cd.disc) {
    // A stat of 0x11 was saved with the lid open, so the lid opens again with the full two-second
    // delay, whatever was left of it at the save. A stat of 0x12 was saved after closing and
    // restores just the latch.
    if ((g_cd.stat & 0x11) == 0x11) {
      g_cd.lid_open = 1;
      g_cd.lid_close_cycle = now + CD_LID_CLOSE_DELAY;
      g_cd.shell_latch = 1;
    } else if (g_cd.stat & 0x10) {
      g_cd.shell_latch = 1;
    }
  }
  return 1;
}

// Fills a read-only view for debugging; a null pointer is ignored. Fields not assigned below stay
// zero.
void cdrom_get_state(CdromStateSnapshot* out) {
  if (!out) return;
  *out = CdromStateSnapshot{};
  const CdromSlot& s = cd_current_slot();
  cdrom_get_trace(&out->trace_seq);
  out->index = g_cd.index, out->stat = g_cd.stat, out->request = g_cd.request, out->irq_enable = g_cd.irq_enable;
  out->irq_flag = g_cd.irq_flag, out->mode = g_cd.mode;
  std::memcpy(out->seek_msf, g_cd.seek_msf, 3);
  out->pending_cmd = g_cd.pending.cmd, out->queued_cmd = g_cd.queued_cmd, out->queued = uint8_t(g_cd.queued);
  out->queued_count = uint8_t(g_cd.queued_count);
  out->has_disc = cdrom_has_disc();
  out->param_count = g_cd.param_count, out->response_read = g_cd.response_read;
  out->response_count = g_cd.response_count, out->sector_pos = s.pos, out->sector_avail = cd_slot_unread(s);
  out->sector_size = s.size, out->reading = int32_t(g_cd.reading);
  std::memcpy(out->read_msf, g_cd.read_msf, sizeof out->read_msf);
  out->read_cmd = g_cd.read_cmd, out->filter_file = g_cd.filter_file, out->filter_channel = g_cd.filter_channel;
  // Deadlines are shown as cycles left, by the same rule as in the save blob, so 0 means either
  // unset or already due.
  out->muted = g_cd.muted, out->read_delay = g_cd.read_delay, out->irq_due_cycles = cycles_until(g_cd.irq_due_cycle);
  out->pending_active = int32_t(g_cd.pending.active);
  out->pending_cycles = g_cd.pending.active ? cycles_until(g_cd.pending_due_cycle) : 0;
  out->pending_phase = g_cd.pending.phase, out->divisor = g_cd.divisor, out->i_stat = g_i_stat;
  out->last_lba = g_cd.last_lba, out->last_sector_size = g_cd.last_sector.size;
  out->last_sector_frame = g_cd.last_sector.frame, out->last_sector_mode = g_cd.last_sector.mode;
  out->last_sector_have_raw = g_cd.last_sector.have_raw;
  out->int1_pended = g_cd.int1_pended, out->int1_lost = g_cd.int1_lost, out->ring_starved = g_cd.ring_starved;
  out->ring_dropped = g_cd.ring_dropped, out->read_hold_events = g_cd.read_hold_events;
  out->read_hold_cycles = g_cd.read_hold_cycles, out->int1_pending_now = g_cd.int1_pending_now;
}

// ---- lid ----

void cd_lid_service() {
  cdrom_report_lid_open();
  // Closing needs an open lid, no outstanding report and a deadline that is set and reached. The
  // report condition holds the lid open past its two seconds if necessary.
  if (g_cd.lid_open == 1 && !g_cd.lid_report && g_cd.lid_close_cycle && cd_now() >= g_cd.lid_close_cycle) {
    g_cd.lid_open = 0;
    g_cd.lid_close_cycle = 0;
    // Keeps bits 1 to 3, drops bit 0, sets 0x10 and adds 0x02 when a disc is in: 0x11 becomes 0x12
    // with a disc and 0x10 without one.
    g_cd.stat = uint8_t((g_cd.stat & 0x0E) | 0x10 | (g_cd.disc ? 0x02 : 0));
    cdrom_trace_record('w', g_cd.disc ? 1 : 0, 0, 0);
  }
}

// Opens the lid but keeps the same disc, which is found again when cd_lid_service closes it.
void cdrom_reinsert() {
  lid_open_now();
}

// Recomputes the sector deadline from read_delay against the current clock, as a load does, but
// forces the lid closed without consulting stat.
void cdrom_rearm_read_deadline() {
  if (!g_cd.reading)
    g_cd.next_sector_cycle = 0;
  else if (g_cd.read_delay > 0)
    g_cd.next_sector_cycle = cd_now() + uint32_t(g_cd.read_delay);
  g_cd.lid_open = 0;
  g_cd.lid_close_cycle = 0;
  g_cd.shell_latch = 0;
  g_cd.lid_report = 0;
}

// ---- disc roster ----

void cdrom_set_disc_roster(const char* const* paths, int count, int initial) {
  // The old roster is dropped before the arguments are checked, so a null list or a count of 0
  // simply clears it.
  std::memset(g_roster, 0, sizeof g_roster);
  g_roster_count = 0;
  g_current_disc = 0;
  if (!paths || count <= 0) return;
  for (int i = 0; i < std::min(count, 8); ++i) {
    // Skipped entries leave no gap, so numbers follow the accepted paths: from A, null, B the
    // roster holds A as disc 1 and B as disc 2. The length limit leaves room for the terminator
    // that strcpy writes.
    if (!paths[i] || std::strlen(paths[i]) > 1023) continue;
    std::strcpy(g_roster[g_roster_count++], paths[i]);
  }
  // Checked against the number of accepted paths, not against count; outside that range the
  // current disc stays 0.
  if (initial >= 1 && initial <= g_roster_count) g_current_disc = initial;
}

int cdrom_disc_count() {
  return g_roster_count;
}

int cdrom_current_disc() {
  return g_current_disc;
}

// Takes a number from 1 and returns null outside the roster. The pointer refers to the roster
// itself, so the next cdrom_set_disc_roster overwrites its text.
const char* cdrom_roster_path(int n) {
  return (n >= 1 && n <= g_roster_count) ? g_roster[n - 1] : nullptr;
}

// The text belongs to the open disc, so the pointer must not be kept across cdrom_disc_select,
// which closes that disc.
const char* cdrom_disc_path() {
  return g_cd.disc && g_cd.disc->open ? g_cd.disc->path.c_str() : nullptr;
}

uint32_t disc_select_leadout() {
  return g_cd.disc ? disc_leadout_mod(g_cd.disc) : 0;
}

uint32_t disc_select_track_count() {
  return g_cd.disc ? disc_track_count_mod(g_cd.disc) : 0;
}

// Swaps in roster disc n and returns 1, or 0 on failure. A bad number or empty path is refused
// before anything changes. Past that point the lid is open and the old disc gone, so a failed open
// leaves the drive without a disc. On success the lid is still open on return, and the guest sees
// it close later through cd_lid_service.
int cdrom_disc_select(int n) {
  if (n < 1 || n > g_roster_count || g_roster[n - 1][0] == 0) return 0;
  lid_open_now();
  if (g_cd.disc) disc_close(g_cd.disc);
  cdrom_set_resident_pack(nullptr);
  g_cd.disc = disc_open(g_roster[n - 1]);
  if (!g_cd.disc) {
    g_current_disc = 0;
    return 0;
  }
  // Sectors buffered from the old disc must not be handed out as data of the new one.
  for (CdromSlot& s : g_cd.slots) s.size = s.pos = 0;
  g_cd.read_slot = g_cd.write_slot = 0;
  g_cd.request &= 0x7F;
  // The last sector and the seek target refer to the old disc; -1 marks them as unset, because 0
  // would name a real sector.
  g_cd.last_lba = -1;
  g_cd.last_sector.size = 0;
  g_cd.setloc_lba = -1;
  // An armed route was matched against positions on the old disc.
  cd_matcher_disarm();
  g_current_disc = n;
  // The disc number is passed on only when there are at least two discs to tell apart; a
  // single-disc roster passes 0.
  cdrom_links().savestate_set_disc_token(g_roster_count >= 2 ? n : 0);
  cdrom_trace_record('M', uint32_t(n), 1, 0);
  return 1;
}
