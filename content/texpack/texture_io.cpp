/*
 * Runs one background thread per pack that decodes replacement images into a size-limited cache
 * and writes dumped textures out as PNG files. Callers queue work under the lock in TextureIo and
 * wake the thread, which takes dumps before loads and lets go of the lock while it works on files.
 * An image is requested first and fetched on a later call, once its cache item has moved from
 * state 1 (loading) to 2 (ready) or 3 (failed). Dumps push back instead: queueing one blocks while
 * the queue is full, and a write error makes later calls refuse until it is cleared.
 */
#include "content/texpack/texture_io.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "content/texpack/replacement_pack.h"
#include "content/texpack/teximg.h"
#include "core/png_writer.h"
#include "platform/thread_start.h"
#include "platform/user_file.h"

namespace {

constexpr size_t kDumpQueueJobs = 8;
// 32 MiB of RGBA pixels, for example one 2048 by 4096 image. The job being written still counts
// towards it.
constexpr uint64_t kDumpQueueBytes = 0x2000000;

// Temporary names never repeat within a run, and the clock start keeps them
// apart between runs.
std::atomic<uint64_t> g_partial_counter{uint64_t(
    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count())};
// Each pack has its own worker, so two of them could otherwise be inside the PNG writer at once.
std::mutex g_png_write_lock;

uint64_t image_bytes(const DecodedImage& image) {
  return uint64_t(image.width) * uint64_t(image.height) * 4;
}

// Drops the ready item used longest ago; false when none is ready.
bool evict_oldest_ready(TextureIo* io) {
  auto oldest = io->image_cache.end();
  for (auto it = io->image_cache.begin(); it != io->image_cache.end(); ++it)
    if (it->second.state == 2 && (oldest == io->image_cache.end() || it->second.last_use < oldest->second.last_use))
      oldest = it;
  if (oldest == io->image_cache.end()) return false;
  // Only the cache's share is given back here. A view that still holds the image keeps its pixels
  // in memory, though they no longer count in decoded_bytes.
  io->decoded_bytes -= oldest->second.image ? image_bytes(*oldest->second.image) : 0;
  io->image_cache.erase(oldest);
  ++io->decode_evictions;
  return true;
}

// Moves temp to target unless target exists: 0 moved, EEXIST when the target
// is there, another errno otherwise.
int move_no_replace(const std::string& temp, const std::string& target) {
  if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two errors mean that the no-replace flag or the call itself is not supported;
  // EEXIST and the rest go straight to the caller.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the no-replace rename: a hard link fails on an
  // existing name just the same.
  if (link(temp.c_str(), target.c_str()) != 0) return errno;
  unlink(temp.c_str());
  return 0;
}

std::string not_players(const std::filesystem::path& folder) {
  return printable_text(folder.string()) + " is a link or not a folder of the player's own; refused";
}

// Why dumps cannot go into folder (empty when they can): it must be a real
// folder of the player's, and a missing one is made only inside such a folder
// (a pack folder that is a link gets none).
std::string dump_folder_problem(const std::filesystem::path& folder) {
  // lstat looks at the link itself, so a link in the folder's place is found here and then refused
  // by the ownership check at the end.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::strerror(errno);
    std::error_code ec;
    // A relative name such as "dumps" has an empty parent; making it absolute first gives a holder
    // that can be checked.
    const std::filesystem::path holder = std::filesystem::absolute(folder, ec).parent_path();
    if (ec) return ec.message();
    if (!texpack_players_folder(holder)) return not_players(holder);
    // EEXIST is no failure, as something else may have made the folder since the lstat. Whatever
    // stands there now is checked below.
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return std::strerror(errno);
  }
  return texpack_players_folder(folder) ? std::string() : not_players(folder);
}

// Called without the lock, which it takes only to record a failure. A result of 0, where the
// target already existed, counts as success.
void write_job(TextureIo* io, const DumpJob& job) {
  std::string error;
  try {
    if (texpack_publish_dump_png(job.path, *job.image, &error) >= 0) return;
  } catch (...) {
    error = "texture dump allocation failed";
  }
  std::lock_guard lock(io->lock);
  // The first failure stops dumping until it is cleared: the player hears of
  // it at once (a full disk would otherwise stop the dump in silence).
  if (io->io_error.empty())
    std::fprintf(stderr, "quillrune: texture pack: dumping stopped: %s\n", printable_text(error).c_str());
  io->io_error = error;
}

// Enters and returns with the lock held, but gives it up while the file is read and decoded, so
// requests and fetches do not wait for the disk.
void load_job(TextureIo* io, uint64_t entry, std::unique_lock<std::mutex>& lock) {
  auto it = io->image_cache.find(entry);
  if (it == io->image_cache.end()) return;
  it->second.state = 1;
  // Path and limit are copied because the cache may be touched only under the lock.
  const std::string path = it->second.path;
  const uint64_t limit = io->image_cache_limit;
  lock.unlock();
  std::shared_ptr<DecodedImage> image;
  try {
    image = texpack_load_image_file(path, limit);
  } catch (...) {
    image.reset();
  }
  lock.lock();
  // Requests made during the decoding may have added items to the map, so the old iterator cannot
  // be used again.
  it = io->image_cache.find(entry);
  if (it == io->image_cache.end()) return;
  if (!image) {
    // The failed item stays in the cache, so later requests get -1 at once instead of reading the
    // file again.
    it->second.state = 3;
    return;
  }
  // Uses the current limit, not the copy. With a limit of 64 MiB, 60 MiB decoded and a new image
  // of 8 MiB, ready items go until at most 56 MiB are left.
  const uint64_t bytes = image_bytes(*image);
  while (io->decoded_bytes + bytes > io->image_cache_limit && evict_oldest_ready(io)) {
  }
  // The eviction may have rehashed the map.
  it = io->image_cache.find(entry);
  if (it == io->image_cache.end()) return;
  if (io->decoded_bytes + bytes > io->image_cache_limit) {
    // Reached when nothing ready is left to evict and the image still does not fit, as when the
    // limit was lowered during the decoding.
    it->second.state = 3;
    return;
  }
  // Bytes are counted only when an item becomes ready, which matches what eviction subtracts.
  io->decoded_bytes += bytes;
  it->second.image = std::move(image);
  it->second.state = 2;
  ++io->decoded_images;
  it->second.last_use = ++io->cache_clock;
}

void io_worker(TextureIo* io) {
  texpack_below_normal_priority();
  std::unique_lock lock(io->lock);
  for (;;) {
    io->wake.wait(lock, [&] { return io->stop_requested || !io->dump_queue.empty() || !io->load_queue.empty(); });
    if (!io->dump_queue.empty()) {
      const DumpJob job = std::move(io->dump_queue.front());
      io->dump_queue.pop_front();
      // Set before the lock is dropped: texpack_io_drain would otherwise see an empty queue and
      // return while this job is still being written.
      io->dump_writing = true;
      io->wake.notify_all();
      lock.unlock();
      write_job(io, job);
      lock.lock();
      // The bytes are released only after the write, since the job holds its pixels until then.
      // The notify below wakes waiting queuers and drains, also when the write failed.
      io->queued_dump_bytes -= image_bytes(*job.image);
      io->dump_writing = false;
      io->wake.notify_all();
      continue;
    }
    // Tested only once the dump queue is empty, so a stop still writes every queued dump but
    // abandons queued loads.
    if (io->stop_requested) return;
    const uint64_t entry = io->load_queue.front();
    io->load_queue.pop_front();
    load_job(io, entry, lock);
  }
}

// Starts the worker when it does not run; the caller holds the lock.
void start_worker(TextureIo* io) {
  if (!io->io_thread.joinable()) io->io_thread = thread_start(io_worker, io);
}

}  // namespace

// Blocks until the queued dumps are written. The flag is set under the lock so that the worker
// cannot miss the wake-up between testing its condition and going to sleep.
TextureIo::~TextureIo() {
  {
    std::lock_guard guard(lock);
    stop_requested = true;
  }
  wake.notify_all();
  if (io_thread.joinable()) io_thread.join();
}

void texpack_below_normal_priority() {
  // On Linux a nice value belongs to a thread, so passing the thread id slows only the calling
  // thread and not the whole process.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 5);
}

std::shared_ptr<DecodedImage> texpack_load_image_file(const std::string& path, uint64_t budget) {
  // A replacement that cannot be used says so once, when it is first wanted:
  // it is counted in the pack but its texture stays the game's own.
  const UserFile file = user_file_read(path, kReplacementFileMax);
  // An empty file that was read without error brings no message of its own, so the text for it is
  // built here.
  if (file.status != UserFileStatus::ok || file.data.empty()) {
    std::fprintf(stderr, "quillrune: texture pack: replacement not used: %s\n",
                 printable_text(file.data.empty() && file.status == UserFileStatus::ok
                                    ? "cannot read " + path + ": it is empty"
                                    : file.message)
                     .c_str());
    return nullptr;
  }
  TexImageBuffer buffer;
  std::string error;
  if (!teximg_decode(reinterpret_cast<const uint8_t*>(file.data.data()), file.data.size(), budget, &buffer, &error)) {
    std::fprintf(stderr, "quillrune: texture pack: replacement not used: %s: %s\n", printable_text(path).c_str(),
                 printable_text(error.empty() ? "the image does not decode" : error).c_str());
    return nullptr;
  }
  auto image = std::make_shared<DecodedImage>();
  image->pixels = std::move(buffer.pixels);
  image->width = int32_t(buffer.width);
  image->height = int32_t(buffer.height);
  return image;
}

// Creates the shared state on first use with the pack's current limit;
// texpack_set_image_cache_limit keeps both copies equal afterwards.
TextureIo* texpack_io(ReplacementPack* pack) {
  if (!pack) return nullptr;
  if (!pack->io) {
    pack->io = std::make_shared<TextureIo>();
    pack->io->image_cache_limit = pack->image_cache_limit;
  }
  return pack->io.get();
}

// Returns 1 when the image is ready to fetch, 0 when the caller should ask again later and -1 when
// it cannot be had. Entry numbers start at 1: entry 1 is entries[0], and 0 is refused.
int texpack_request_image(ReplacementPack* pack, uint64_t entry) {
  if (!pack || entry == 0 || entry > pack->entries.size() || pack->entries[entry - 1].ambiguous) return -1;
  try {
    TextureIo* io = texpack_io(pack);
    std::lock_guard lock(io->lock);
    auto it = io->image_cache.find(entry);
    if (it != io->image_cache.end()) {
      it->second.last_use = ++io->cache_clock;
      return it->second.state == 2 ? 1 : it->second.state == 3 ? -1 : 0;
    }
    if (io->image_cache_limit == 0) return -1;
    // Nothing is recorded here, so the load happens only if the caller asks again.
    if (io->load_queue.size() >= kLoadQueueMax) return 0;
    // The item count is limited apart from the bytes, because failed items take no bytes. They can
    // be dropped here too, while items still queued or loading must stay for load_job to find
    // them.
    if (io->image_cache.size() >= kImageCacheItems) {
      auto oldest = io->image_cache.end();
      for (auto i = io->image_cache.begin(); i != io->image_cache.end(); ++i)
        if (i->second.state >= 2 && (oldest == io->image_cache.end() || i->second.last_use < oldest->second.last_use))
          oldest = i;
      if (oldest == io->image_cache.end()) return 0;
      io->decoded_bytes -= oldest->second.image ? image_bytes(*oldest->second.image) : 0;
      io->image_cache.erase(oldest);
    }
    start_worker(io);
    ImageCacheItem item;
    item.path = pack->entries[entry - 1].path;
    // The item must be in the map when the worker takes the entry, as load_job ignores entries it
    // cannot find. Holding the lock over both steps ensures that.
    io->image_cache.emplace(entry, std::move(item));
    io->load_queue.push_back(entry);
    io->wake.notify_one();
    return 0;
  } catch (...) {
    return -1;
  }
}

// Never starts a load: an entry that was not requested gives 0, just like one still loading.
int texpack_fetch_image(ReplacementPack* pack, uint64_t entry, CachedImageView* view) {
  if (view) *view = CachedImageView{};
  if (!pack || !view) return -1;
  TextureIo* io = texpack_io(pack);
  std::lock_guard lock(io->lock);
  auto it = io->image_cache.find(entry);
  if (it == io->image_cache.end()) return 0;
  if (it->second.state == 3) return -1;
  if (it->second.state != 2 || !it->second.image) return 0;
  const DecodedImage& image = *it->second.image;
  view->pixels = image.pixels.data();
  view->width = uint32_t(image.width);
  view->height = uint32_t(image.height);
  view->stride = image.width * 4;
  // The view shares ownership, so its pixel pointer stays valid after the cache evicts the image,
  // until the view is released.
  view->image = it->second.image;
  it->second.last_use = ++io->cache_clock;
  return 1;
}

void texpack_release_image(CachedImageView* view) {
  if (view) *view = CachedImageView{};
}

void texpack_set_image_cache_limit(ReplacementPack* pack, uint64_t bytes) {
  if (!pack) return;
  pack->image_cache_limit = bytes;
  TextureIo* io = texpack_io(pack);
  std::lock_guard lock(io->lock);
  io->image_cache_limit = bytes;
  // Shrinks the cache at once. An image still being decoded is measured against the new limit when
  // load_job finishes it.
  while (io->decoded_bytes > bytes && evict_oldest_ready(io)) {
  }
}

// May block the caller until the worker has made room; false means the image was not queued.
bool texpack_queue_dump(ReplacementPack* pack, std::string path, std::shared_ptr<const DecodedImage> image,
                        std::string* error) {
  if (!pack || !image) return false;
  TextureIo* io = texpack_io(pack);
  const uint64_t bytes = image_bytes(*image);
  std::unique_lock lock(io->lock);
  start_worker(io);
  // At most 8 jobs wait at a time. With 30 MiB pending, a 4 MiB image waits until enough has been
  // written, while a 2 MiB one just fits.
  io->wake.wait(lock, [&] {
    return !io->io_error.empty() ||
           (io->dump_queue.size() <= kDumpQueueJobs - 1 && io->queued_dump_bytes + bytes <= kDumpQueueBytes) ||
           // An image larger than the whole queue goes alone.
           (io->dump_queue.empty() && !io->dump_writing);
  });
  if (!io->io_error.empty()) {
    if (error) *error = io->io_error;
    return false;
  }
  io->queued_dump_bytes += bytes;
  io->dump_queue.push_back(DumpJob{std::move(path), std::move(image)});
  io->wake.notify_all();
  return true;
}

// Waits for dumps only, not for loads. It also returns after failed writes, so success has to be
// read from texpack_io_error.
void texpack_io_drain(ReplacementPack* pack) {
  if (!pack || !pack->io) return;
  TextureIo* io = pack->io.get();
  std::unique_lock lock(io->lock);
  io->wake.wait(lock, [&] { return io->dump_queue.empty() && !io->dump_writing; });
}

std::string texpack_io_error(ReplacementPack* pack) {
  if (!pack || !pack->io) return {};
  std::lock_guard lock(pack->io->lock);
  return pack->io->io_error;
}

void texpack_io_clear_error(ReplacementPack* pack) {
  if (!pack || !pack->io) return;
  std::lock_guard lock(pack->io->lock);
  pack->io->io_error.clear();
}

void texpack_remove_dead_dump_temps(const std::string& dumps) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The folders are collected before anything is deleted, so the walk does not run over
  // directories that are changing. Linked folders are left out, and an error ends the walk but the
  // folders found so far are still cleaned.
  std::vector<fs::path> folders{dumps};
  for (fs::recursive_directory_iterator it(dumps, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
  for (const fs::path& folder : folders) user_file_remove_dead_temps_named(folder, "", ".partial-", "");
}

// A link to a folder fails the test even when its target would pass, because lstat does not follow
// it.
bool texpack_players_folder(const std::filesystem::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Returns 1 when the file was published, 0 when the target already existed and -1 on failure, with
// the reason in error, which must not be null. The PNG is completed under a temporary name in the
// target's own folder and then moved, so the target name never shows a half-written file.
int texpack_publish_dump_png(const std::string& target, const DecodedImage& image, std::string* error) {
  namespace fs = std::filesystem;
  // "<target>.partial-<pid>-<n>": a later run can tell a dead run's temporary
  // from a live one's.
  const std::string temp =
      target + ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(++g_partial_counter);
  std::error_code ec;
  const fs::path parent = fs::path(target).parent_path();
  if (!parent.empty()) {
    const std::string problem = dump_folder_problem(parent);
    if (!problem.empty()) {
      *error = "cannot create texture dump directory: " + problem;
      return -1;
    }
  }
  // Spares the encoding when the target is there already; even a dangling link counts. The move
  // below still decides if another writer gets in between.
  if (fs::exists(fs::symlink_status(target, ec))) return 0;
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot create temporary texture dump PNG";
    return -1;
  }
  int result = -1;
  FILE* file = fdopen(fd, "wb");
  bool written = false;
  if (file) {
    std::lock_guard lock(g_png_write_lock);
    written = png_write_stored_rgba(file, image.pixels.data(), image.width, image.height) == 1;
    // The call stands before "&& written" in each of these lines so that it runs even after an
    // earlier failure; otherwise the file might not be closed. The fsync puts the data on disk
    // before the final name appears.
    written = std::fflush(file) == 0 && written;
    written = fsync(fileno(file)) == 0 && written;
    written = std::fclose(file) == 0 && written;
  } else {
    close(fd);
  }
  if (!written) {
    *error = "cannot write texture dump PNG";
  } else {
    const int moved = move_no_replace(temp, target);
    if (moved == 0) {
      result = 1;
    } else if (moved == EEXIST || moved == ENOTEMPTY) {
      result = 0;  // another writer was first: its file stands
    } else {
      *error = "cannot publish texture dump PNG";
    }
  }
  // Cleans up after every outcome. After a successful move the name is already gone and the call
  // simply fails.
  unlink(temp.c_str());
  return result;
}
