#pragma once
// The resident disc cache's pack: chosen disc files (and files derived from
// them) held in one buffer as content-addressed blobs, with a sector lookup, and
// its ".pack" file with a writer and a validating reader.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// The most `data` may hold: 2 GiB.
constexpr uint64_t kResidentPackLimit = 2147483648ull;

struct ResidentFileEntry {
  uint32_t lba = 0;
  uint32_t length = 0;
  uint32_t stored = 0;
  uint32_t matches_expected = 0;
  uint32_t blob = 0;
};

struct ResidentDerivedEntry {
  uint32_t file = 0;
  uint32_t tag = 0;
  uint8_t identity[16] = {};
  uint32_t blob = 0;
};

struct ResidentBlobEntry {
  uint64_t offset = 0;
  uint32_t size = 0;
  uint8_t digest[32] = {};
};

struct ResidentPack {
  std::vector<uint8_t> data;
  std::vector<ResidentFileEntry> files;
  std::vector<ResidentDerivedEntry> derived;
  std::vector<ResidentBlobEntry> blobs;
  std::vector<uint32_t> lba_index;
  uint32_t modified = 0;
};

struct ResidentBuilder {
  ResidentPack* pack = nullptr;
  std::map<std::array<uint8_t, 32>, uint32_t> blob_by_digest;
  uint32_t file_count = 0;
  std::string error;
  // Where `data` must end; only tests lower it.
  uint64_t size_limit = kResidentPackLimit;
};

// The failures the pack raises ("pack size limit", "cannot write ...", "cannot publish ...").
struct ResidentError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

uint32_t resident_add_blob(ResidentBuilder* builder, const uint8_t* bytes, uint32_t length);
int resident_add_file(ResidentBuilder* builder, uint32_t file, uint32_t tag, const uint8_t* identity,
                      const uint8_t* bytes, uint32_t length);
void resident_pack_index(ResidentPack* pack);

void resident_pack_write(const ResidentPack& pack, const uint8_t spec_digest[32], const std::filesystem::path& target);
std::unique_ptr<ResidentPack> resident_pack_read(const std::filesystem::path& path, const uint8_t spec_digest[32],
                                                 uint32_t expected_files);

uint32_t resident_file_count(const ResidentPack* pack);
const uint8_t* resident_file_data(const ResidentPack* pack, uint32_t file, uint32_t* length, uint32_t* stored);
uint32_t resident_extent_lba(const ResidentPack* pack, uint32_t file);
uint32_t resident_extent_field(const ResidentPack* pack, uint32_t file);
uint32_t resident_total(const ResidentPack* pack);
const uint8_t* resident_lookup_lba(const ResidentPack* pack, uint32_t lba, uint32_t bytes, uint32_t* file);
uint32_t resident_file_entry_count(const ResidentPack* pack);
const uint8_t* resident_file_entry(const ResidentPack* pack, uint32_t index, uint32_t* file, uint32_t* tag,
                                   uint8_t identity[16], uint32_t* size);
