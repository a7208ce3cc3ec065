/*
 * Keeps the emulated drive's whole state in one global, g_cd, which the functions declared here
 * read and change directly. Sectors wait in a small ring of slots picked by read_slot and
 * write_slot, while interrupts, second responses, sector reads and the lid each run on a deadline.
 * Those deadlines are absolute values of the cd_now() clock, with zero meaning nothing is
 * scheduled. They mean nothing in another session, so a save stores the cycles left and a load
 * adds them to the current time.
 */
#pragma once
// The controller record shared by the CD-ROM source files (registers and
// commands, read engine and audio, acceleration and diagnostics, state and lid).
#include <cstdint>

#include "devices/cdrom.h"

struct DiscImage;

// Sizes the slot and last-sector buffers and both sector copies in the save blob, so changing it
// changes the blob size and makes existing saves unloadable.
constexpr uint32_t CD_SECTOR_BYTES = 2340;
constexpr uint32_t CD_IRQ_DELAY = 5000;
constexpr uint32_t CD_FRAME_CYCLES = 564480;       // one NTSC frame of guest cycles
// Sixty frames of 564480 cycles give 33868800 cycles a second; 150 sectors a second then take
// 225792 cycles each, or 2.5 sectors a frame.
constexpr uint32_t CD_PERIOD_DOUBLE = 225792;      // one sector at double speed
constexpr uint32_t CD_PERIOD_SINGLE = 451584;      // one sector at single speed
constexpr uint32_t CD_LID_CLOSE_DELAY = 67737600;  // 2 s
constexpr uint32_t CD_BOOST_CAP = 4096;
constexpr int CD_BOOST_FRAMES = 180;

// A load keeps pos between 0 and size, and size within data; a size of 0 marks the slot empty.
struct CdromSlot {
  uint8_t data[CD_SECTOR_BYTES];
  int32_t size;
  int32_t pos;
};

struct WarmCdRoute {
  int32_t arm_lba;
  int32_t lbas[64];
  int32_t count;
  int32_t rate;
};

// A new field survives a save only if CdBlob, blob_fields, capture and cdrom_state_load all learn
// about it, and that changes the blob size.
struct CdromController {
  // Registers and FIFOs.
  uint8_t index, request, irq_enable, irq_flag;
  uint8_t params[16];
  int32_t param_count;
  uint8_t response[16];
  int32_t response_count, response_read;
  int32_t response_serial, delivered_serial;
  uint32_t irq_delivered;
  uint64_t irq_due_cycle;
  uint8_t stat, mode;
  // Positioning.
  uint8_t seek_msf[3];
  // Set to -1 after a disc change, since 0 is a real position.
  int32_t setloc_lba;
  uint32_t far_seek;
  uint8_t setloc_pending;
  // Wider than seek_msf because the minute may pass 255 while reading.
  int32_t read_msf[3];
  uint8_t filter_file, filter_channel, muted;
  // Second response and queue.
  struct {
    uint8_t cmd;
    uint32_t active;
    int32_t phase;
  } pending;
  uint64_t pending_due_cycle;
  uint8_t queued_cmd;
  uint8_t queued_params[16];
  int32_t queued_count;
  uint32_t queued;
  // Null when no disc is loaded; cdrom_disc_select closes and replaces it.
  DiscImage* disc;
  // Last sector read.
  int32_t last_lba;
  uint8_t last_header_mode, last_file, last_channel, last_submode, last_coding;
  struct {
    uint8_t data[CD_SECTOR_BYTES];
    int32_t size;
    uint32_t frame;
    uint8_t mode, have_raw;
  } last_sector;
  // Lid.
  uint8_t lid_open;
  uint64_t lid_close_cycle;
  // While lid_report is set, cd_lid_service does not close the lid, even after lid_close_cycle has
  // passed.
  uint8_t shell_latch, lid_report;
  // Read engine.
  uint32_t reading;
  uint8_t read_cmd;
  int32_t read_delay;
  uint64_t next_sector_cycle;
  int32_t read_hold;
  CdromSlot slots[8];
  uint32_t read_slot, write_slot;
  // Deferred INT1.
  uint8_t int1_pending_now, int1_stat;
  uint32_t int1_slot;
  uint64_t int1_due_cycle;
  uint64_t int1_timing_seq;
  // XA decoder and CD-DA play.
  int32_t xa_hist[4];
  uint8_t xa_file, xa_channel, xa_coding;
  int32_t xa_playing;
  int32_t data_end;
  uint32_t playing;
  int32_t play_track, play_lba, play_countdown;
  uint32_t play_end;
  uint64_t play_sectors;
  // Counters.
  uint64_t int1_pended, int1_lost, ring_starved, ring_dropped, read_hold_events, read_hold_cycles, streamed;
  // Acceleration.
  int32_t divisor_config, divisor;
  int32_t instant_max_per_frame;
  WarmCdRoute routes[16];
  int32_t route_count;
  uint8_t route_configured;
  uint32_t route_enabled;
  uint8_t route_armed;
  int32_t route_armed_lba;
  uint8_t route_active;
  int32_t route_index, route_next, route_last_lba;
  uint64_t route_matches, route_mismatches, route_sectors, consumer_waits, consumer_wait_cycles;
  int32_t boost_frames;
  // CD volume matrix {LL, LR, RL, RR}: written pending, used applied.
  uint8_t vol_pending[4], vol_applied[4];
};

extern CdromController g_cd;

uint64_t cd_now();
CdromSlot& cd_current_slot();
bool cd_slot_unread(const CdromSlot& s);
uint8_t cd_bcd(int v);
int cd_from_bcd(uint8_t v);
void cd_set_response(std::initializer_list<uint8_t> bytes);
void cd_post_int(int type);
void cd_check_deliver();
void cd_stop_reading();
void cd_stop_play();
void cd_xa_reset();
void cd_lid_service();
int32_t cd_read_period_real();
int32_t cd_accelerated(int32_t base);
int32_t cd_scaled_delay(int32_t base);
void cd_matcher_setloc(int32_t lba);
void cd_matcher_disarm();
void cd_count_delay(int kind, uint32_t cycles);
enum { CD_DELAY_READ, CD_DELAY_PAUSE, CD_DELAY_SEEK, CD_DELAY_MOTOR, CD_DELAY_STOP };
// Timing records.
uint64_t cd_timing_open(int32_t lba);
void cd_timing_flag(uint64_t seq, uint8_t flags, uint64_t int1_posted, uint64_t int1_raised);
extern uint64_t g_cd_last_int1_timing;
void cd_burst_record();
void cd_sector_history(int32_t lba, int32_t size, uint8_t header_mode, const uint8_t sub[4], bool as_data, bool as_xa,
                       bool rt_filtered, const uint8_t* data);
void cd_diag_reset();
void cd_routes_reset();
