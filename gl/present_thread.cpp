// The present slot queue and the renderer's side of the present thread: slot
// targets that follow the drawable, the framebuffer-0 redirection, fences in
// both directions and the blit-and-swap callback.
#include "gl/present_thread.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "gl/present.h"
#include "gl/present_internal.h"
#include "gl/render_thread.h"
#include "platform/sdl_layer.h"
#include "platform/thread_start.h"

namespace {

constexpr int kMaxSlots = 4;

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// ---- the queue ----

struct SlotQueue {
  // Guards the slot states, fifo, payloads, results and stats, which both sides touch. active and
  // current are written by the submitting side alone, which is why that side also reads them
  // without the lock.
  std::mutex lock;
  std::condition_variable cv;
  std::thread thread;
  bool active = false, quit = false, started = false;
  int32_t start_result = 0;
  int32_t state[kMaxSlots] = {};  // 0 free, 1 rendering, 2 queued, 3 presenting
  uint64_t payload[kMaxSlots] = {};
  uint64_t result[kMaxSlots] = {};
  // Circular list of queued slots, starting at head with count entries. A slot is queued at most
  // once, so kMaxSlots places are enough.
  int32_t fifo[kMaxSlots] = {};
  int32_t head = 0, count = 0, current = 0;
  PresentThreadConfig config{};
  PresentThreadStats stats{};
};
SlotQueue Q;

void thread_main() {
  // SDL only cleans up after the threads it creates itself.
  struct SdlThreadState {
    // A local of thread_main, so this runs on the early return as well as after the context has
    // been released.
    ~SdlThreadState() { sdl::ThreadCleanup(); }
  } sdl_thread_state;
  const PresentThreadConfig cfg = Q.config;
  const int32_t ok = cfg.context(cfg.user, 1);
  {
    // present_thread_start sleeps until started is set, so a failed context must be reported as
    // well before the thread returns.
    std::lock_guard<std::mutex> g(Q.lock);
    Q.started = true;
    Q.start_result = ok;
  }
  Q.cv.notify_all();
  if (!ok) return;
  std::unique_lock<std::mutex> g(Q.lock);
  for (;;) {
    Q.cv.wait(g, [] { return Q.count > 0 || Q.quit; });
    if (Q.count == 0) break;  // quit, and everything queued was presented
    const int slot = Q.fifo[Q.head];
    Q.head = (Q.head + 1) % kMaxSlots;
    --Q.count;
    Q.state[slot] = 3;
    const uint64_t payload = Q.payload[slot];
    Q.payload[slot] = 0;
    // The callback can block for a whole refresh. With the lock released, the renderer can
    // meanwhile queue its slot and claim another free one.
    g.unlock();
    const uint64_t t0 = now_ns();
    const uint64_t result = cfg.present(cfg.user, slot, payload);
    const uint64_t dt = now_ns() - t0;
    g.lock();
    ++Q.stats.presents;
    Q.stats.swap_ns_total += dt;
    if (dt > Q.stats.swap_ns_max) Q.stats.swap_ns_max = dt;
    Q.result[slot] = result;
    // The result is stored before the slot becomes free, both under the lock, so whoever claims
    // the slot finds the result of its last present.
    Q.state[slot] = 0;
    Q.cv.notify_all();
  }
  // Results that no later submit collected are released here, while the thread's context is still
  // current. Deleting a fence needs a current context.
  for (int i = 0; i < cfg.slots; ++i) {
    if (Q.result[i] && cfg.release) cfg.release(cfg.user, Q.result[i]);
    Q.result[i] = 0;
  }
  g.unlock();
  cfg.context(cfg.user, 0);
}

// ---- renderer side ----

struct SlotTarget {
  GLuint fbo, tex, rb;
  int32_t w, h;
  uint32_t generation;
};

struct RendererSide {
  int32_t enable = 0, slots = 3;
  bool in_use = false;
  void* context = nullptr;
  GLenum format = GL_RGBA8;
  SlotTarget slot[kMaxSlots] = {};
  GLuint read_fbo[kMaxSlots] = {};  // the present thread's own (not shared between contexts)
  // Generation of the slot texture that read_fbo was last attached to. A difference from
  // SlotTarget::generation means the texture was replaced and has to be attached again.
  uint32_t read_generation[kMaxSlots] = {};
  int32_t applied_swap_generation = -1;
};
RendererSide R;

bool is_slot_fbo(GLint fbo) {
  // Slots without a target hold fbo 0, so 0 is ruled out first; otherwise the default framebuffer
  // would count as a slot.
  for (const SlotTarget& s : R.slot)
    if (fbo && s.fbo == static_cast<GLuint>(fbo)) return true;
  return false;
}

// Installed as the bind hook: a request for framebuffer 0 gets the current slot's framebuffer, so
// drawing code meant for the window needs no change.
void redirect(GLenum, GLuint* fbo) {
  if (*fbo == 0 && R.in_use) *fbo = present_slot_target();
}

void delete_slot_targets() {
  for (SlotTarget& s : R.slot) {
    if (s.fbo) glDeleteFramebuffers(1, &s.fbo);
    if (s.rb) glDeleteRenderbuffers(1, &s.rb);
    if (s.tex) glDeleteTextures(1, &s.tex);
    // The generation survives, so a target built later gets a new number and cannot be mistaken
    // for the deleted one.
    s = SlotTarget{0, 0, 0, 0, 0, s.generation};
  }
}

}  // namespace

int32_t present_thread_start(const PresentThreadConfig* config) {
  // With two slots one can be drawn while the other is presented, hence the lower bound. A second
  // start while the thread is active is refused.
  if (!config || Q.active || !config->context || !config->present || config->slots < 2 || config->slots > kMaxSlots)
    return 0;
  {
    std::lock_guard<std::mutex> g(Q.lock);
    Q.config = *config;
    Q.quit = Q.started = false;
    Q.start_result = 0;
    for (int i = 0; i < kMaxSlots; ++i) {
      Q.state[i] = 0;
      Q.payload[i] = Q.result[i] = 0;
      Q.fifo[i] = 0;
    }
    Q.head = Q.count = Q.current = 0;
    // The renderer owns slot 0 from the start, matching current = 0, so it can draw before its
    // first submit.
    Q.state[0] = 1;
    Q.stats = PresentThreadStats{};
    Q.stats.slots = config->slots;
  }
  try {
    Q.thread = thread_start(thread_main);
  } catch (...) {
    return 0;
  }
  // Above-normal priority needs privileges on Linux; best effort.
  sched_param sp{};
  sp.sched_priority = 1;
  pthread_setschedparam(Q.thread.native_handle(), SCHED_RR, &sp);
  int32_t result;
  {
    std::unique_lock<std::mutex> g(Q.lock);
    Q.cv.wait(g, [] { return Q.started; });
    result = Q.start_result;
  }
  // The thread has already returned, but it must still be joined: assigning to a std::thread that
  // is still joinable would end the program at the next start.
  if (!result) {
    Q.thread.join();
    return 0;
  }
  Q.active = true;
  return 1;
}

namespace {
// Asks the thread to end, then waits for it or lets it go.
void end_thread(bool wait) {
  if (!Q.active) return;
  {
    // Set under the lock so the notification cannot fall between the thread's check of quit and
    // its going to sleep. Slots already queued are still presented before the thread ends.
    std::lock_guard<std::mutex> g(Q.lock);
    Q.quit = true;
  }
  Q.cv.notify_all();
  if (wait)
    Q.thread.join();
  else
    Q.thread.detach();
  Q.active = false;
}
}  // namespace

void present_thread_stop() {
  end_thread(true);
}

void present_thread_abandon() {
  end_thread(false);
}

bool present_thread_active() {
  return Q.active;
}

int32_t present_thread_current_slot() {
  return Q.active ? Q.current : -1;
}

int32_t present_thread_submit(uint64_t payload, uint64_t* old_result, uint64_t* wait_ns) {
  if (old_result) *old_result = 0;
  if (wait_ns) *wait_ns = 0;
  if (!Q.active) return -1;
  std::unique_lock<std::mutex> g(Q.lock);
  const int cur = Q.current;
  Q.payload[cur] = payload;
  Q.state[cur] = 2;
  // The tail wraps around: with head 3 and count 1 the slot goes into fifo[0].
  Q.fifo[(Q.head + Q.count) % kMaxSlots] = cur;
  const int before = Q.count++;
  ++Q.stats.submits;
  if (before >= Q.stats.queued_high) Q.stats.queued_high = before + 1;
  Q.cv.notify_all();
  const int n = Q.config.slots;
  bool waited = false;
  uint64_t t0 = 0;
  int found = -1;
  for (;;) {
    for (int i = 0; i < n && found < 0; ++i) {
      // The search starts after the slot just queued and wraps: from slot 2 of 3 it tries 0, 1,
      // then 2. Slot 2 itself can be the answer if its present finished during a wait.
      const int s = (cur + 1 + i) % n;
      if (Q.state[s] == 0) found = s;
    }
    if (found >= 0) break;
    if (!waited) {
      waited = true;
      ++Q.stats.waits;
      t0 = now_ns();
    }
    Q.cv.wait(g);
  }
  if (waited) {
    const uint64_t dt = now_ns() - t0;
    Q.stats.wait_ns += dt;
    if (wait_ns) *wait_ns = dt;
  }
  Q.state[found] = 1;
  Q.current = found;
  const uint64_t old = Q.result[found];
  Q.result[found] = 0;
  const PresentThreadConfig cfg = Q.config;
  g.unlock();
  // A caller that passes old_result takes over the result and must dispose of it. Otherwise it
  // goes to the release callback, after the lock has been dropped.
  if (old_result)
    *old_result = old;
  else if (old && cfg.release)
    cfg.release(cfg.user, old);
  return found;
}

void present_thread_wait_idle() {
  if (!Q.active) return;
  std::unique_lock<std::mutex> g(Q.lock);
  Q.cv.wait(g, [] {
    // An empty queue is not enough: a slot leaves the fifo before it is presented, so state 3 has
    // to be checked too.
    if (Q.count > 0) return false;
    for (int i = 0; i < kMaxSlots; ++i)
      if (Q.state[i] == 3) return false;
    return true;
  });
}

void present_thread_stats(PresentThreadStats* out) {
  if (!out) return;
  std::lock_guard<std::mutex> g(Q.lock);
  *out = Q.stats;
}

// ---- renderer side ----

void present_thread_configure(int32_t enable, int32_t slots) {
  // Takes effect at the next present_thread_launch; a queue already running keeps the slot count
  // it was started with.
  R.enable = enable != 0;
  R.slots = slots < 3 ? 2 : (slots == 3 ? 3 : 4);
}

void present_thread_configured(int32_t* enable, int32_t* slots) {
  if (enable) *enable = R.enable;
  if (slots) *slots = R.slots;
}

bool present_thread_in_use() {
  return R.in_use;
}

int32_t gl_present_thread_on() {
  return R.in_use ? 1 : 0;
}

GLuint present_slot_target() {
  // Returns the framebuffer of the slot being drawn, rebuilding it when the drawable has changed
  // size. A rebuild puts the texture and renderbuffer bindings back but leaves both framebuffer
  // bindings on the slot. Without an active queue the result is 0, the window.
  const int cur = present_thread_current_slot();
  if (cur < 0) return 0;
  int w = 0, h = 0;
  // A drawable of 0 x 0 is raised to 1 x 1, since attachments without size would leave the
  // framebuffer incomplete.
  present_drawable(&w, &h);
  w = w < 1 ? 1 : w;
  h = h < 1 ? 1 : h;
  SlotTarget& s = R.slot[cur];
  if (s.fbo && s.w == w && s.h == h) return s.fbo;
  GLint tex_binding = 0, rb_binding = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &tex_binding);
  glGetIntegerv(GL_RENDERBUFFER_BINDING, &rb_binding);
  if (s.fbo) glDeleteFramebuffers(1, &s.fbo);
  if (s.rb) glDeleteRenderbuffers(1, &s.rb);
  if (s.tex) glDeleteTextures(1, &s.tex);
  s.tex = gl_create_texture(R.format, w, h, R.format == GL_RGB8 ? GL_RGB : GL_RGBA, GL_UNSIGNED_BYTE);
  glGenRenderbuffers(1, &s.rb);
  glBindRenderbuffer(GL_RENDERBUFFER, s.rb);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
  glGenFramebuffers(1, &s.fbo);
  g_gl_bind_framebuffer_real(GL_FRAMEBUFFER, s.fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s.tex, 0);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, s.rb);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    std::printf("quillrune: present thread: slot FBO incomplete\n");
    std::fflush(stdout);
  }
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(tex_binding));
  glBindRenderbuffer(GL_RENDERBUFFER, static_cast<GLuint>(rb_binding));
  s.w = w;
  s.h = h;
  ++s.generation;
  return s.fbo;
}

void present_thread_swap_slot() {
  // Makes sure the slot has a target of the right size even if nothing bound framebuffer 0 during
  // this frame, because the present thread reads its texture.
  present_slot_target();
  GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  // The fence is waited on in another context. Without the flush it might still sit in this
  // context's command buffer, and that wait might not end.
  glFlush();
  uint64_t old = 0;
  present_thread_submit(reinterpret_cast<uint64_t>(fence), &old, nullptr);
  if (old) {
    GLsync f = reinterpret_cast<GLsync>(old);
    // old is the fence the present thread set after its last copy from the newly claimed slot. The
    // GPU waits for it, not the CPU, so new drawing cannot overtake that copy.
    glWaitSync(f, 0, GL_TIMEOUT_IGNORED);
    glDeleteSync(f);
  }
  GLint draw = 0, read = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
  // The bindings may still name the slot just handed over. Binding 0 through the hook moves them
  // to the newly claimed one; the real bind function would select the window.
  if (is_slot_fbo(draw) || is_slot_fbo(read)) glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void present_slot_blit(int slot_w, int slot_h, int win_w, int win_h) {
  // The sizes differ when the window was resized after the slot was drawn, and the image is then
  // stretched with filtering. Equal sizes copy pixel for pixel. The caller binds the slot for
  // reading and the window for drawing.
  if (win_w != slot_w || win_h != slot_h) {
    glViewport(0, 0, win_w, win_h);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glBlitFramebuffer(0, 0, slot_w, slot_h, 0, 0, win_w, win_h, GL_COLOR_BUFFER_BIT, GL_LINEAR);
  } else {
    glBlitFramebuffer(0, 0, slot_w, slot_h, 0, 0, win_w, win_h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  }
}

int32_t present_thread_context(void*, int32_t take) {
  if (take) {
    if (!sdl::GL_MakeCurrent(g_glr.window, R.context)) return 0;
    // -1 matches no generation counted up from 0, so the first swap in this context applies the
    // interval.
    R.applied_swap_generation = -1;
    return 1;
  }
  // Framebuffer objects are not shared between contexts, so these have to be deleted while this
  // context is still current.
  for (int i = 0; i < kMaxSlots; ++i) {
    if (R.read_fbo[i]) glDeleteFramebuffers(1, &R.read_fbo[i]);
    R.read_fbo[i] = 0;
    R.read_generation[i] = 0;
  }
  glFinish();
  sdl::GL_MakeCurrent(g_glr.window, nullptr);
  return 1;
}

uint64_t present_thread_swap(void*, int32_t slot, uint64_t payload) {
  // Read before the interval. If set_swap_interval lands in between, the old number is recorded
  // and the next swap applies the interval again; the other order could miss a change.
  const int32_t generation = g_swap_generation.load();
  if (R.applied_swap_generation != generation) {
    const int32_t interval = g_swap_interval.load();
    if (!sdl::GL_SetSwapInterval(interval) && interval < 0) sdl::GL_SetSwapInterval(1);
    R.applied_swap_generation = generation;
  }
  if (payload) {
    GLsync f = reinterpret_cast<GLsync>(payload);
    // The payload is the renderer's fence. The copy below is held back on the GPU until the
    // drawing into this slot is complete.
    glWaitSync(f, 0, GL_TIMEOUT_IGNORED);
    glDeleteSync(f);
  }
  const SlotTarget& s = R.slot[slot];
  if (!R.read_fbo[slot] || R.read_generation[slot] != s.generation) {
    if (!R.read_fbo[slot]) glGenFramebuffers(1, &R.read_fbo[slot]);
    // The real bind function is needed on this thread, because the hook would turn framebuffer 0
    // into a slot target instead of the window.
    g_gl_bind_framebuffer_real(GL_READ_FRAMEBUFFER, R.read_fbo[slot]);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s.tex, 0);
    R.read_generation[slot] = s.generation;
  }
  g_gl_bind_framebuffer_real(GL_READ_FRAMEBUFFER, R.read_fbo[slot]);
  g_gl_bind_framebuffer_real(GL_DRAW_FRAMEBUFFER, 0);
  // The scissor box also clips clears and blits, so leaving it on could cut off part of the
  // window.
  glDisable(GL_SCISSOR_TEST);
  int w = 0, h = 0;
  present_drawable(&w, &h);
  present_slot_blit(s.w, s.h, w, h);
  // Marks the end of the copy, not of the swap, so the slot can be drawn again as soon as its
  // pixels have been read. The swap flushes the fence to the GPU.
  GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  sdl::GL_SwapWindow(g_glr.window);
  return reinterpret_cast<uint64_t>(fence);
}

void present_thread_release_fence(void*, uint64_t fence) {
  if (fence) glDeleteSync(reinterpret_cast<GLsync>(fence));
}

int32_t present_thread_launch() {
  if (!R.enable || R.in_use || !g_glr.window || !g_glr.context) return 0;
  if (!g_glep.FenceSync || !g_glep.WaitSync || !g_glep.DeleteSync) {
    std::printf("quillrune: present thread: no sync objects; swaps stay on the render thread\n");
    std::fflush(stdout);
    return 0;
  }
  int alpha = 0;
  // RGB8 is chosen only when the alpha size can be read and is 0; a failed query gives RGBA8.
  R.format = !sdl::GL_GetAttribute(3, &alpha) || alpha > 0 ? GL_RGBA8 : GL_RGB8;
  R.context = sdl::GL_CreateSharedContext(g_glr.window);
  if (!R.context) {
    std::printf("quillrune: present thread: shared context failed (%s); swaps stay on the render thread\n",
                sdl::GetError());
    std::fflush(stdout);
    sdl::GL_MakeCurrent(g_glr.window, g_glr.context);
    return 0;
  }
  // Creating the context made it current; the renderer keeps its own.
  sdl::GL_MakeCurrent(g_glr.window, g_glr.context);
  for (SlotTarget& s : R.slot) s = SlotTarget{};
  const PresentThreadConfig cfg{R.slots, present_thread_context, present_thread_swap, present_thread_release_fence,
                                nullptr};
  if (!present_thread_start(&cfg)) {
    std::printf("quillrune: present thread: start failed; swaps stay on the render thread\n");
    std::fflush(stdout);
    sdl::GL_DestroyContext(R.context);
    R.context = nullptr;
    return 0;
  }
  // Set only once the thread holds its context, so a failed start leaves framebuffer 0 and the
  // swaps with the render thread.
  R.in_use = true;
  g_gl_present_hooks.bind_framebuffer_redirect = redirect;
  std::printf("quillrune: present thread on (%d slots)\n", R.slots);
  std::fflush(stdout);
  return R.slots;
}

void present_thread_shutdown() {
  if (!R.in_use && !Q.active) return;
  glFlush();
  // The thread must be gone before the targets and its context are destroyed, since it still
  // presents what was queued. Redirection is then switched off, so binding 0 means the window
  // again before the slot framebuffers are deleted.
  present_thread_stop();
  R.in_use = false;
  g_gl_present_hooks.bind_framebuffer_redirect = nullptr;
  g_gl_bind_framebuffer_real(GL_FRAMEBUFFER, 0);
  delete_slot_targets();
  if (R.context) sdl::GL_DestroyContext(R.context);
  R.context = nullptr;
}

int32_t present_thread_stats_json(char* buffer, int32_t size) {
  if (!buffer || size < 1) return 0;
  PresentThreadStats s{};
  present_thread_stats(&s);
  // Nanoseconds to milliseconds per present: 48,000,000 over 3 presents gives 16.0. Before the
  // first present the average is 0.
  const double avg = s.presents ? static_cast<double>(s.swap_ns_total) / s.presents / 1e6 : 0.0;
  const int n =
      std::snprintf(buffer, static_cast<size_t>(size),
                    "\"present_thread\":{\"active\":%d,\"slots\":%d,\"submits\":%llu,\"presents\":%llu,\"waits\":%llu,"
                    "\"wait_ms\":%.3f,\"swap_ms_avg\":%.3f,\"swap_ms_max\":%.3f,\"queued_high\":%d}",
                    R.in_use ? 1 : 0, s.slots, static_cast<unsigned long long>(s.submits),
                    static_cast<unsigned long long>(s.presents), static_cast<unsigned long long>(s.waits),
                    s.wait_ns / 1e6, avg, s.swap_ns_max / 1e6, s.queued_high);
  // The text is a member without enclosing braces, to be placed inside an object. When it is cut
  // off, the length actually stored is returned: 99 for a buffer of 100.
  return n < size ? n : size - 1;
}
