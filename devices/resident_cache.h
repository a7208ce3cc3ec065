#pragma once
// The resident disc cache's bookkeeping: status records, the event ring and
// their JSON dumps, pruning of old pack files, and the guest range check.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "devices/resident_pack.h"

struct ResidentFileSpec {
  const char* name = nullptr;
  uint32_t expected_size = 0;
  const char* expected_sha256 = nullptr;  // 64 lower-case hex digits of the whole sectors, or null
};

using ResidentDeriveFn = int (*)(ResidentBuilder* builder, uint32_t file, const uint8_t* bytes, uint32_t stored,
                                 uint32_t matches_expected, void* context);

struct ResidentSpec {
  uint32_t struct_size = sizeof(ResidentSpec);
  const char* title = nullptr;
  const char* format = nullptr;
  const ResidentFileSpec* files = nullptr;
  uint32_t file_count = 0;
  uint32_t strict = 0;
  uint32_t max_file_bytes = 0;
  ResidentDeriveFn derive = nullptr;
  void* derive_context = nullptr;
  uint32_t keep_packs = 0;
};

struct ResidentStatus {
  std::string title;
  std::string format;
  std::string state;
  std::string error;
  std::string path;
  std::unique_ptr<ResidentPack> pack;
  double ms = 0;
};

constexpr uint32_t kResidentEventCapacity = 8192;

struct ResidentEvent {
  uint64_t seq = 0;
  uint64_t frame = 0;
  uint64_t cycle = 0;
  const char* op = nullptr;
  int32_t file = 0;
  uint32_t lba = 0;
  uint32_t bytes = 0;
  uint32_t served = 0;
};

// Process-wide, in order of first use.
std::vector<std::unique_ptr<ResidentStatus>>& resident_status_list();

// Prepares the pack of a request: reuses a verified pack file or reads the
// files from the disc (and publishes the pack when a mod plan is active).
// Null for an invalid request or a failed preparation; the pack belongs to the
// status record until the next preparation of the same title and format.
const ResidentPack* resident_prepare(const ResidentSpec* spec);
// The record of a title and format, or null.
const ResidentStatus* resident_status_find(const std::string& title, const std::string& format);

// Removes older packs of the format beside the current one, keeping the newest
// `keep` (0 means 3). Only files this cache writes are candidates.
void resident_prune_packs(const std::filesystem::path& current, const std::string& format, uint32_t keep);

int resident_hash_guest_ranges(const uint32_t* pairs, uint32_t count, const char* expected_hex);
int resident_event_record(const char* op, int32_t file, uint32_t lba, uint32_t bytes, int served);
int resident_status_json(char* out, uint64_t size);
int resident_events_json(char* out, uint64_t size, uint64_t first_frame, uint64_t last_frame, uint32_t max_count);
void json_escape(std::string* out, const char* text);

// Tests only: empties the event ring.
void resident_events_reset();
