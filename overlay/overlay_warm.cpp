// Image warming: shards of the game image's own region (0x00010000) that the
// lazy load will want early are opened ahead of time on a low-priority
// thread, so that the first dispatch that needs one finds it mapped. The warm
// thread and the guest thread share only the warm slots, changed with atomic
// compare-exchange and exchange, and the two counters.
#include "overlay/overlay_warm.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "overlay/overlay_internal.h"
#include "platform/thread_start.h"

namespace {

struct WarmSlot {
  std::atomic<int32_t> state{WARM_IDLE};
  std::atomic<void*> module{nullptr};
};
WarmSlot g_slots[CACHE_IDX_CAP];
std::atomic<int32_t> g_pending{0}, g_loaded{0};
bool g_purged = false;
int32_t g_delay_ms = 5000;

struct WarmItem {
  int32_t shard;
  std::string path;
};

// The thread, and its stop: a reset (or the end of the run) wakes it from
// its wait and joins it, so it never touches slots of a runtime it outlived.
std::thread g_thread;
std::mutex g_mu;
std::condition_variable g_cv;
bool g_stop = false;

void warm_body(std::vector<WarmItem> list, std::chrono::steady_clock::time_point start) {
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);  // below normal
  {
    std::unique_lock<std::mutex> lock(g_mu);
    g_cv.wait_until(lock, start, [] { return g_stop; });
  }
  for (const WarmItem& item : list) {
    bool stop;
    {
      const std::lock_guard<std::mutex> lock(g_mu);
      stop = g_stop;
    }
    WarmSlot& slot = g_slots[item.shard];
    if (!stop && slot.state.load() == WARM_QUEUED) {
      char why[256];
      void* module = overlay_shard_open(item.path.c_str(), why, sizeof why);
      if (module) slot.module.store(module);
      int32_t queued = WARM_QUEUED;
      if (slot.state.compare_exchange_strong(queued, module ? WARM_LOADED : WARM_FAILED)) {
        if (module) g_loaded.fetch_add(1);
      } else if (module) {
        // The guest thread claimed the shard meanwhile: it loads it itself.
        overlay_shard_close(slot.module.exchange(nullptr));
        slot.state.store(WARM_IDLE);
      }
    }
    g_pending.fetch_sub(1);
  }
}

void stop_thread() {
  if (!g_thread.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(g_mu);
    g_stop = true;
  }
  g_cv.notify_all();
  g_thread.join();
  const std::lock_guard<std::mutex> lock(g_mu);
  g_stop = false;
}

// A loaded slot hands its module back; the slot becomes idle.
void give_back(WarmSlot& slot) {
  int32_t loaded = WARM_LOADED;
  if (slot.state.load() != WARM_LOADED) return;
  void* module = slot.module.exchange(nullptr);
  if (slot.state.compare_exchange_strong(loaded, WARM_IDLE) && module) overlay_shard_close(module);
}

}  // namespace

void overlay_image_warm_start() {
  const char* v = std::getenv("PSX_OVERLAY_IMAGE_WARM");
  if (v && (*v == '0' || *v == 'N' || *v == 'n')) return;
  const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_delay_ms);
  std::vector<WarmItem> list;
  for (int32_t i = 0; i < overlay_shard_count(); ++i) {
    const ShardIndexEntry* s = overlay_shard_at(i);
    if (s->region == 0x00010000u && !s->suppressed && s->manifest_count >= 1 && s->manifest_count <= 8)
      list.push_back({i, s->path});
  }
  if (list.empty() || g_purged || overlay_candidate_count() >= CAND_CAP) return;
  stop_thread();
  std::vector<WarmItem> claimed;
  for (const WarmItem& item : list) {
    int32_t idle = WARM_IDLE;
    if (!g_slots[item.shard].state.compare_exchange_strong(idle, WARM_QUEUED)) continue;
    g_pending.fetch_add(1);
    claimed.push_back(item);
  }
  if (claimed.empty()) return;
  static bool exit_registered = false;
  if (!exit_registered) {
    exit_registered = true;
    std::atexit(stop_thread);  // runs before the thread object is destroyed
  }
  try {
    g_thread = thread_start(warm_body, claimed, start);
  } catch (const std::exception&) {
    for (const WarmItem& item : claimed) {
      g_slots[item.shard].state.store(WARM_IDLE);
      g_pending.fetch_sub(1);
    }
  }
}

void overlay_image_warm_claim(int32_t shard) {
  if (shard < 0 || shard >= CACHE_IDX_CAP) return;
  int32_t queued = WARM_QUEUED;
  g_slots[shard].state.compare_exchange_strong(queued, WARM_CLAIMED);
}

void overlay_image_warm_release(int32_t shard) {
  if (shard >= 0 && shard < CACHE_IDX_CAP) give_back(g_slots[shard]);
}

void overlay_image_warm_drop(int32_t shard, bool table_full) {
  if (table_full && !g_purged) {
    g_purged = true;
    for (int32_t i = 0; i < CACHE_IDX_CAP; ++i) {
      overlay_image_warm_claim(i);
      give_back(g_slots[i]);
    }
    return;
  }
  overlay_image_warm_claim(shard);
  overlay_image_warm_release(shard);
}

int32_t overlay_image_warm_state(int32_t shard) {
  return shard >= 0 && shard < CACHE_IDX_CAP ? g_slots[shard].state.load() : WARM_IDLE;
}

void overlay_image_warm_stats(int32_t* out_pending, int32_t* out_loaded, bool* out_purged) {
  if (out_pending) *out_pending = g_pending.load();
  if (out_loaded) *out_loaded = g_loaded.load();
  if (out_purged) *out_purged = g_purged;
}

void overlay_image_warm_delay_set(int32_t ms) {
  g_delay_ms = ms;
}

void overlay_image_warm_reset() {
  stop_thread();
  for (WarmSlot& s : g_slots) {
    if (void* m = s.module.exchange(nullptr)) overlay_shard_close(m);
    s.state.store(WARM_IDLE);
  }
  g_pending.store(0);
  g_loaded.store(0);
  g_purged = false;
}
