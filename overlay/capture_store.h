#pragma once
// The capture store: what the interpreter ran, written as capture files the
// overlay compiler reads. The latest file shows the newest snapshot; the
// additive history beside it (".d") keeps every distinct capture once, and the
// durable addendum (a JSONL file) records each new one with its session.
//
// Also the automatic capture (a periodic snapshot per host frame) and the
// preservation of code that a DMA transfer is about to overwrite.
#include <cstdint>

#include "overlay/capture.h"

enum : uint32_t { CAPTURE_PATH_MAX = 768, CAPTURE_LOAD_CAP = 4096 };

// ---- store ----------------------------------------------------------------------
// 1 when accepted; 0 (with a message) for a path of 768 bytes or more. An
// empty or null path means "overlay_captures.json".
int32_t capture_path_set_checked(const char* path);
const char* capture_path();
void capture_store_set_ready(int32_t flag);
bool capture_store_ready();
// Durable history on or off, the folder of immutable copies (or null) and the
// game id (made safe as a file-name element).
void capture_store_open(int32_t durable, const char* immutable_dir, const char* game_id);
bool capture_armed();

// Writes one capture file from the given planes (a snapshot's copies or the
// live ones): the digest of the file, or 0 on failure.
uint64_t capture_persist(uint32_t page_words, const uint32_t* page_bitmap, const uint32_t* dispatch,
                         const uint32_t (*segments)[65536], const uint32_t* executed, const uint8_t* ram,
                         const char* reason, uint64_t sequence);
void capture_page_bitmap_build(uint32_t* out, uint32_t words, const uint32_t* executed, uint32_t start, uint32_t end,
                               int32_t widen);
uint64_t capture_persist_live(const char* reason, uint32_t start, uint32_t end, int32_t widen);
uint64_t capture_next_sequence();
// The digest a capture file is named and compared by (the one capture_persist
// returns for it); false when the file cannot be read.
bool capture_file_digest(const char* path, uint64_t* out);
uint64_t capture_entry_count();
uint32_t capture_loaded_range_crc(uint32_t address, uint32_t length);

// ---- automatic capture and preservation ----------------------------------------------
struct CaptureSnapshot {
  uint8_t* ram;
  uint32_t* dispatch;
  uint32_t (*segments)[65536];
  uint32_t* executed;
  uint32_t page_bitmap[64];
  uint32_t page_words;
  uint64_t result;
  uint64_t sequence;
  uint64_t next_attempt_frame;
  uint32_t attempts;
  CaptureSnapshot* next;
  uint32_t queue_retries;
};
CaptureSnapshot* capture_snapshot_take(uint32_t start, uint32_t end);
void capture_snapshot_free(CaptureSnapshot* s);
int32_t capture_preserve_start();
int32_t capture_writer_start();
void capture_autocap_tick();
void autocapture_set_enabled(int32_t flag);

// Status readers.
void capture_frame_stats(int32_t* enabled, uint64_t* triggers, uint64_t* dispatch_pressure);
uint64_t autocapture_insns_pressure();
void capture_autocap_counts(uint32_t* multiplier, uint64_t* futile_skips);
const char* capture_gate_name(int32_t gate);
int32_t capture_gate();
uint64_t autocapture_ms_since_sample();
void autocapture_state_get(int32_t* armed, int32_t* writer_state, int32_t* job_pending, uint32_t* job_attempts,
                           int32_t* compile_pending, uint32_t* compile_attempts);
// Snapshots waiting in the preservation queue, and those refused because it
// was full.
uint32_t capture_preserve_queued();
uint64_t capture_preserve_dropped();

// Back to the state before any path was accepted (tests): stops the threads,
// frees the load entries and snapshots.
void capture_store_reset();
