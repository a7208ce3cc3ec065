#pragma once
// The CD-ROM controller: four banked byte registers at 0x1F801800-0x1F801803,
// the drive's command set with first and second responses, the timed read
// engine with its eight-slot sector ring, XA-ADPCM and CD-DA into the SPU's
// CD-audio ring, load acceleration, the state blob, the lid and disc roster.
// Everything runs on the emulation thread.
#include <cstddef>
#include <cstdint>

// ---- DMA channel 3 ----
// True when the host wants data and the current sector holds 4 unread bytes.
bool cdrom_dma_ready();
// Next little-endian word of the current sector (0 when none).
uint32_t cdrom_dma_read_word();
// The current sector's size in words, rounded up.
uint32_t cdrom_dma_words();
// The LBA of the last Setloc (-1 when none).
int32_t cdrom_target_lba();

// ---- registers and commands ----
uint32_t cdrom_read(uint32_t physical);
void cdrom_write(uint32_t physical, uint32_t value);
void cdrom_issue_command(uint8_t command);
void cdrom_second_response();
void cdrom_raise_int(int type);
void cdrom_deliver_irq();
// CD-ROM interrupts delivered since start.
uint64_t cdrom_irq_delivered_count();
// For tests only: after `answers` more interrupts the drive delivers none, as
// a drive that has gone silent would; a negative count ends the silence.
// cdrom_init ends it too.
void cdrom_test_silence_after(int answers);
void cdrom_report_lid_open();
void cdrom_report_data_end();
// Resets the controller; with a path, closes the previous disc and opens this one.
void cdrom_init(const char* image_path);
bool cdrom_has_disc();

// ---- timing and sectors ----
uint32_t cdrom_cycles_to_next_event(uint32_t mask);
uint32_t cdrom_cycles_to_next_change();
int32_t cdrom_irq_held();
void cdrom_event_service(uint32_t elapsed);
void cdrom_event_service_default();  // 33,868 elapsed cycles
void cdrom_start_read(uint8_t command);
bool cdrom_read_sector(int minute, int second, int frame);
int cdrom_xa_playing();

// ---- acceleration and queries ----
void cdrom_set_speed_divisor(int divisor);
uint32_t cdrom_apply_speed_divisor();
void cdrom_set_active_divisor(int divisor);
int cdrom_active_divisor();
void cdrom_set_instant_budget(int n);
int cdrom_instant_budget();
void cdrom_add_warm_route(int32_t arm_lba, const int32_t* lbas, int count, int rate);
void cdrom_warm_route_enabled(int flag);
void cdrom_get_warm_route_stats(char* buffer, int length);
void cdrom_post_load_boost();
void cdrom_clamp_pending(int verbose);
void cdrom_boost_frames_tick();
int cdrom_boost_active();
int cdrom_boost_frames();
int cdrom_loading();
int cdrom_reading();
int cdrom_streaming();
int32_t cdrom_last_lba();
uint64_t cdrom_get_fmv_sectors();

// ---- diagnostics ----
struct CdromTraceRecord {
  uint64_t seq;
  uint32_t value, value2, func, store_pc, frame, i_stat;
  uint8_t kind, small, index, stat, irq_enable, irq_flag, param_count, response_read, response_count, data_avail,
      request, mode, pending_cmd, pending_active, reading, read_cmd;
  int32_t sector_pos, sector_size, pending_cycles, read_delay;
};
static_assert(sizeof(CdromTraceRecord) == 64);

#pragma pack(push, 1)
struct CdromCommandRecord {
  uint64_t seq, cycle;
  uint32_t frame, func, store_pc, i_stat;
  uint8_t kind, command, param_count, params[16];
  uint8_t stat, request, irq_enable, irq_flag, mode;
  uint8_t seek_msf[3], read_msf[3];
  uint8_t read_cmd, reading, pending_cmd, pending_active, queued_cmd, queued, response_count, response[16];
  uint8_t zero[3];
};
struct CdromBurstRecord {
  uint32_t start_frame, last_frame;
  uint64_t start_tick, last_tick;
  int32_t sectors, rate, divisor;
  uint32_t pad;
};
struct CdromTimingRecord {
  uint64_t seq, scheduled, actual, int1_posted, int1_raised;
  uint32_t frame;
  int32_t lba;
  uint8_t flags, zero[7];
};
struct CdromSectorRecord {
  uint64_t seq;
  int32_t lba, size;
  uint32_t frame;
  uint8_t mode, have_raw, header_mode, subheader[4], as_data, as_xa, rt_filtered;
  uint16_t prefix_len;
  uint8_t prefix[128];
};
struct CdromLastSectorInfo {
  int32_t avail, pos, size, last_lba, last_size;
  uint32_t last_frame;
  uint8_t last_mode, have_raw, pad[2];
};
#pragma pack(pop)
static_assert(sizeof(CdromCommandRecord) == 88);
static_assert(sizeof(CdromBurstRecord) == 40);
static_assert(sizeof(CdromTimingRecord) == 56);
static_assert(sizeof(CdromSectorRecord) == 160);
static_assert(sizeof(CdromLastSectorInfo) == 28);

// Ring capacities: record n sits in slot n mod capacity while its seq is n.
inline constexpr uint32_t CDROM_TRACE_SIZE = 65536;
inline constexpr uint32_t CDROM_COMMAND_HISTORY_SIZE = 8192;
inline constexpr uint32_t CDROM_SECTOR_HISTORY_SIZE = 8192;

void cdrom_trace_record(uint8_t kind, uint32_t value, uint32_t value2, uint8_t small);
void cdrom_history_record(uint8_t kind, uint8_t command, const uint8_t* params, int count);
void cdrom_trace_command(const char* label, uint8_t command, const uint8_t* params, int count);
const CdromTraceRecord* cdrom_get_trace(uint64_t* count);
const CdromCommandRecord* cdrom_get_command_history(uint64_t* count);
void cdrom_clear_trace();
void cdrom_clear_command_history();
int cdrom_get_burst_stats(CdromBurstRecord* out, int n);
uint32_t cdrom_get_burst_count();
void cdrom_reset_timing_stats();
uint64_t cdrom_get_sector_seq();
int cdrom_get_timing_ring(uint64_t seq, CdromTimingRecord* out);
void cdrom_get_timing_stats(char* buffer, int length);
const CdromSectorRecord* cdrom_get_sector_history(uint64_t* count);
void cdrom_clear_sector_history();
int cdrom_get_last_sector(int pos, int length, uint8_t* dest, CdromLastSectorInfo* info);

// ---- state, snapshot, lid and discs ----
constexpr size_t CDROM_STATE_SIZE = 4935;
size_t cdrom_state_size();
void cdrom_state_save(uint8_t* buffer);
// 1 on success; 0 (nothing changed) for a missing, wrongly sized or damaged blob.
int cdrom_state_load(const uint8_t* blob, size_t size);

struct CdromStateSnapshot {
  uint64_t trace_seq;
  uint8_t index, stat, request, irq_enable, irq_flag, mode;
  uint8_t seek_msf[3];
  uint8_t pending_cmd, queued_cmd, queued, queued_count;
  uint8_t has_disc;
  int32_t param_count, response_read, response_count, sector_pos, sector_avail, sector_size, reading;
  int32_t read_msf[3];
  uint8_t read_cmd, filter_file, filter_channel, muted;
  int32_t read_delay, irq_due_cycles, pending_active, pending_cycles, pending_phase, divisor;
  uint32_t i_stat;
  int32_t last_lba, last_sector_size;
  uint32_t last_sector_frame;
  uint8_t last_sector_mode, last_sector_have_raw;
  uint64_t int1_pended, int1_lost, ring_starved, ring_dropped, read_hold_events, read_hold_cycles;
  uint8_t int1_pending_now;
};
void cdrom_get_state(CdromStateSnapshot* out);
void cdrom_reinsert();
void cdrom_set_disc_roster(const char* const* paths, int count, int initial);
int cdrom_disc_count();
int cdrom_current_disc();
const char* cdrom_roster_path(int n);
// The image file of the disc in the drive, or null with none.
const char* cdrom_disc_path();
// A resident pack whose cached user bytes the drive's data reads take (null:
// none). Dropped when the lid opens or another disc goes in.
struct ResidentPack;
void cdrom_set_resident_pack(const ResidentPack* pack);
// Data sectors served from the resident pack since it was set.
uint64_t cdrom_resident_served();
uint32_t disc_select_leadout();
uint32_t disc_select_track_count();
int cdrom_disc_select(int n);
void cdrom_rearm_read_deadline();

// ---- neighbours ----
// What the controller calls outside its subsystem. Tests install recording
// versions; the default table holds the real services.
struct CdromLinks {
  void (*cdda_ring_push)(const int16_t* frames, uint32_t count);  // interleaved stereo
  void (*cdda_ring_reset)();
  void (*savestate_set_disc_token)(int disc);
  void (*audio_event_record)(uint32_t kind, uint32_t a, uint32_t b);
  int (*dma_cd_transfer_active)();
};
CdromLinks& cdrom_links();
const CdromLinks& cdrom_links_default();
