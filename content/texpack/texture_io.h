#pragma once
// The file work of a layout-B pack, on one background worker per pack: reading
// and decoding the replacement images that draws ask for into a byte-bounded
// cache, and writing the dump PNGs that the dump side queues, each published
// under its final name only when it is whole and never over an existing file.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "content/texpack/hashes_pack.h"

struct ReplacementPack;

struct ImageCacheItem {
  uint32_t state = 0;  // 0 queued, 1 loading, 2 ready, 3 failed
  std::string path;
  std::shared_ptr<const DecodedImage> image;
  uint64_t last_use = 0;
};

struct DumpJob {
  std::string path;
  std::shared_ptr<const DecodedImage> image;
};

constexpr size_t kImageCacheItems = 512;
constexpr size_t kLoadQueueMax = 32;
constexpr uint64_t kReplacementFileMax = 0x4000000;

// The worker block of one pack; every field is guarded by lock.
struct TextureIo {
  std::mutex lock;
  std::condition_variable wake;
  std::unordered_map<uint64_t, ImageCacheItem> image_cache;
  std::deque<uint64_t> load_queue;
  std::deque<DumpJob> dump_queue;
  std::thread io_thread;
  uint64_t image_cache_limit = 0x4000000, decoded_bytes = 0, queued_dump_bytes = 0, cache_clock = 0,
           decoded_images = 0, decode_evictions = 0;
  bool stop_requested = false, dump_writing = false;
  std::string io_error;

  // Writes every dump job still queued, drops waiting loads, joins the worker.
  ~TextureIo();
};

// The pack's worker block, made on first use with the pack's cache limit.
TextureIo* texpack_io(ReplacementPack* pack);

// 1 ready, 0 not ready (queued, loading, or not queued this time), -1
// unavailable. entry is 1-based.
int texpack_request_image(ReplacementPack* pack, uint64_t entry);
// 1 with the view filled while the image is ready; 0 queued, loading or not
// cached; -1 failed, or no pack or view. The view keeps the image alive.
int texpack_fetch_image(ReplacementPack* pack, uint64_t entry, CachedImageView* view);
void texpack_release_image(CachedImageView* view);
void texpack_set_image_cache_limit(ReplacementPack* pack, uint64_t bytes);

// Hands a dump PNG to the worker: waits while 8 jobs or 32 MiB wait already.
// false with the worker's error text in *error when the worker failed earlier
// (nothing is queued then).
bool texpack_queue_dump(ReplacementPack* pack, std::string path, std::shared_ptr<const DecodedImage> image,
                        std::string* error);
// Waits until no dump job is queued or being written.
void texpack_io_drain(ReplacementPack* pack);
// The worker's error text (empty while no dump write has failed); clearing it
// lets dumps be queued again.
std::string texpack_io_error(ReplacementPack* pack);
void texpack_io_clear_error(ReplacementPack* pack);

// A folder the pack may write in: a real folder (not a link) of the
// player's own. The pack folders are made only inside one, and dumps are
// written only into one.
bool texpack_players_folder(const std::filesystem::path& folder);

// Writes image as an RGBA PNG at target: under a temporary name in the same
// folder, created exclusively, then moved to target only when no file of that
// name exists. 1 written, 0 target already there (nothing written), -1 with
// the reason in *error. No temporary file is left behind in any case. The
// target's folder must pass texpack_players_folder; a missing one is made
// only inside a folder that passes it.
int texpack_publish_dump_png(const std::string& target, const DecodedImage& image, std::string* error);

// Reads and decodes one replacement image file (at most 64 MiB encoded,
// budget bytes decoded); null when it cannot be read or decoded. A FIFO or a
// folder in place of the file is refused, never waited on.
std::shared_ptr<DecodedImage> texpack_load_image_file(const std::string& path, uint64_t budget);
// Removes the dump temporaries ("<file>.partial-<pid>-<n>") that runs killed
// while dumping left anywhere under the dumps folder.
void texpack_remove_dead_dump_temps(const std::string& dumps);
// Texture workers run below normal priority.
void texpack_below_normal_priority();
