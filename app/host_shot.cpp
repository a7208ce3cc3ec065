/*
 * Hands one pending screenshot path from a requester to the present side and publishes the
 * outcome. Path and pending flag change together under one mutex, so a path is taken at most once.
 * The taker then reports through present_shot_done, which raises the sequence; a requester
 * compares sequences to learn that a capture has finished, then reads its result.
 */
#include "app/host_shot.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_shot_mutex;
char g_shot_path[kPresentShotPathMax + 1];
int g_shot_pending = 0;

std::atomic<int> g_shot_result{0};
std::atomic<uint32_t> g_shot_seq{0};
std::atomic<int> g_shot_headless{0};
std::atomic<int> g_shot_vulkan{0};

}  // namespace

void present_shot_block_set(int headless, int vulkan_selected) {
  g_shot_headless.store(headless != 0, std::memory_order_relaxed);
  g_shot_vulkan.store(vulkan_selected != 0, std::memory_order_relaxed);
}

int present_shot_request(const char* path) {
  if (!path || !path[0]) return 0;
  if (g_shot_headless.load(std::memory_order_relaxed) || g_shot_vulkan.load(std::memory_order_relaxed)) return 0;
  // A cut-off path would write the picture somewhere the requester never named.
  const size_t len = std::strlen(path);
  if (len > static_cast<size_t>(kPresentShotPathMax)) return 0;
  std::lock_guard<std::mutex> lock(g_shot_mutex);
  // Copies the terminator too; the length check above leaves room for it in the array.
  std::memcpy(g_shot_path, path, len + 1);
  g_shot_pending = 1;
  return 1;
}

int present_shot_take(char* buffer, int32_t length) {
  if (!buffer || length <= 0) return 0;
  std::lock_guard<std::mutex> lock(g_shot_mutex);
  if (!g_shot_pending) return 0;
  size_t n = std::strlen(g_shot_path);
  // A short buffer receives a cut-off but terminated path, and the request still counts as taken.
  if (n > static_cast<size_t>(length - 1)) n = static_cast<size_t>(length - 1);
  std::memcpy(buffer, g_shot_path, n);
  buffer[n] = '\0';
  g_shot_pending = 0;
  return 1;
}

void present_shot_done(int ok) {
  g_shot_result.store(ok != 0, std::memory_order_relaxed);
  // Release: a requester that sees the new sequence also sees the result.
  g_shot_seq.fetch_add(1, std::memory_order_release);
}

uint32_t present_shot_seq_get() {
  // Pairs with the release in present_shot_done, so read the sequence before the result.
  return g_shot_seq.load(std::memory_order_acquire);
}

int present_shot_result_get() {
  return g_shot_result.load(std::memory_order_relaxed);
}
