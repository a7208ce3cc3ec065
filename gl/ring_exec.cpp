/*
 * Turns ring records back into calls on the renderer's direct operations table, and measures what
 * each frame costs. ring_execute takes one record at a time: it unpacks the primitive tag, opens a
 * timed frame when one is wanted, lets frame generation record the command, then dispatches it.
 * Presents take a detour that may hand them to frame generation or skip them as stale. A frame
 * timing record closes the frame, and its GPU time is collected some frames later without waiting.
 * The state in X is plain memory for the render thread, while the counters and averages are
 * atomics that another thread may read.
 */
#include "gl/ring_exec.h"

#include <atomic>
#include <cstring>

#include "content/texpack.h"
#include "core/env.h"
#include "gl/framegen_rec.h"
#include "gl/gl_proxy.h"
#include "gl/render_ring.h"
#include "gl/render_thread.h"
#include "gpu/backend.h"

namespace {

// Has to stay a power of two, because slots are picked with `& (kTimerFrames - 1)`: frame 10 uses
// slot 2.
constexpr int kTimerFrames = 8;
constexpr int kTimerPieces = 4;

// Render thread only, except the counters and averages, which the emulation
// thread reads.
struct ExecState {
  // Describes the record being executed. The `tagged` part is cleared after each record, so
  // drawing done outside a record doesn't pass for tagged.
  RingPrimTag tag{0, 0, 0};
  int32_t ws[3] = {0, 0, 0};

  // -1 until the first timed frame probes for timer queries, then 0 or 1.
  int32_t timer_available = -1;
  uint32_t queries[kTimerFrames][kTimerPieces] = {};
  // How many queries of the slot's row were used. A pause splits a frame into several queries,
  // whose results are added up.
  int32_t pieces[kTimerFrames] = {};
  // CPU cost kept until the GPU result of the same frame arrives, so that the two are compared for
  // one frame.
  uint64_t cpu_cost[kTimerFrames] = {};
  // Running counts, not slot numbers. Their difference is the number of frames still waiting for
  // GPU results, and it stays right when the unsigned counts wrap.
  uint32_t issued = 0, resolved = 0;
  uint8_t frame_begun = 0, interrupted = 0, paused = 0;
  int32_t uses_timer = 0;
  uint64_t start_ns = 0, idle_at_start = 0, swap_at_start = 0, paused_ns = 0;
  uint64_t pause_start_ns = 0, swap_at_pause = 0;

  bool last_present_stale = false;
};

ExecState X;
// By index: 0 frames measured, 1 cost, 2 CPU time, 3 GPU time, 4 frames with a GPU result, 5
// interrupted frames. Times are in nanoseconds; gpu_timer_stats relies on this order.
std::atomic<uint64_t> g_stats[6];
std::atomic<double> g_cpu_avg{0.0}, g_gpu_avg{0.0};
std::atomic<uint64_t> g_stale{0};
int32_t g_timer_env = ENV_UNREAD;

// Each argument takes a 4-byte slot, so `i` counts slots and not bytes. Copying avoids any
// alignment demand on the payload.
inline int32_t word(const uint8_t* p, int i) {
  int32_t v;
  std::memcpy(&v, p + 4 * i, 4);
  return v;
}
// Keeps the low 16 bits of a full slot: 0x12347FFF gives 0x7FFF.
inline uint16_t half(const uint8_t* p, int i) {
  return static_cast<uint16_t>(word(p, i));
}
inline float fword(const uint8_t* p, int i) {
  float f;
  std::memcpy(&f, p + 4 * i, 4);
  return f;
}

// The first sample is taken whole, so the average doesn't have to climb from zero. After that a
// new sample weighs a tenth: an average of 10 ms and a sample of 20 ms give 11 ms. Load and store
// are separate steps, which is enough with one writing thread.
void average(std::atomic<double>& avg, double sample) {
  const double old = avg.load(std::memory_order_relaxed);
  avg.store(old > 0.0 ? 0.1 * sample + 0.9 * old : sample, std::memory_order_relaxed);
}

void add(int counter, uint64_t v) {
  g_stats[counter].fetch_add(v, std::memory_order_relaxed);
}

bool timer_entry_points() {
  const RenderThreadLink& l = rt_link();
  return l.gen_queries && l.begin_time_query && l.end_time_query && l.query_available && l.query_result;
}

void begin_frame() {
  const RenderThreadLink& l = rt_link();
  if (X.timer_available < 0) {
    X.timer_available =
        timer_entry_points() && env_cached_flag(&g_timer_env, "PSX_DYNRES_GPU_TIMER", ENV_ON_UNLESS_ZERO);
    // Fills the whole table in one call, which works because the rows lie next to each other in
    // memory.
    if (X.timer_available) l.gen_queries(kTimerFrames * kTimerPieces, &X.queries[0][0]);
  }
  X.frame_begun = 1;
  X.interrupted = 0;
  X.paused = 0;
  X.paused_ns = 0;
  X.start_ns = clock_now_ns();
  X.idle_at_start = ring_render_idle_ns();
  X.swap_at_start = l.present_swap_ns();
  // With all eight slots waiting for results, this frame is measured by CPU time alone, so a
  // pending query is not reused.
  X.uses_timer = X.timer_available == 1 && X.issued - X.resolved < kTimerFrames;
  if (X.uses_timer) {
    const int f = X.issued & (kTimerFrames - 1);
    X.pieces[f] = 1;
    l.begin_time_query(X.queries[f][0]);
  }
}

// Reads finished frames oldest first and stops at the first unfinished one, so the render thread
// doesn't stall on the GPU. Testing only the last query of a frame is enough, as earlier queries
// of the same kind finish before it.
void collect_gpu_results() {
  const RenderThreadLink& l = rt_link();
  while (X.resolved != X.issued) {
    const int f = X.resolved & (kTimerFrames - 1);
    const int n = X.pieces[f] < 1 ? 1 : X.pieces[f];
    if (!l.query_available(X.queries[f][n - 1])) break;
    uint64_t gpu = 0;
    for (int i = 0; i < n; ++i) gpu += l.query_result(X.queries[f][i]);
    const uint64_t cpu = X.cpu_cost[f];
    add(0, 1);
    add(4, 1);
    add(2, cpu);
    add(3, gpu);
    // CPU and GPU work overlap, so the slower side counts as the frame's cost: 4 ms CPU and 9 ms
    // GPU add 9 ms.
    add(1, cpu > gpu ? cpu : gpu);
    average(g_cpu_avg, cpu / 1e9);
    average(g_gpu_avg, gpu / 1e9);
    ++X.resolved;
  }
}

void end_frame() {
  if (!X.frame_begun) return;
  const RenderThreadLink& l = rt_link();
  const uint64_t now = clock_now_ns();
  if (X.paused) {
    X.paused = 0;
    X.paused_ns += now - X.pause_start_ns;
    X.swap_at_start = X.swap_at_pause;
    // The pause ended the running query, so a new one is opened here to give the end_time_query
    // below its match. When the row is full the last query is started again, which loses its
    // earlier result, and the frame is therefore marked interrupted.
    if (X.uses_timer) {
      const int f = X.issued & (kTimerFrames - 1);
      if (X.pieces[f] >= kTimerPieces) {
        X.interrupted = 1;
        l.begin_time_query(X.queries[f][kTimerPieces - 1]);
      } else {
        l.begin_time_query(X.queries[f][X.pieces[f]++]);
      }
    }
  }
  X.frame_begun = 0;
  if (X.interrupted) {
    if (X.uses_timer) {
      // The query is closed even though its result is unwanted, since GL allows only one running
      // time query. Marking the slot resolved keeps collect_gpu_results from reading it.
      l.end_time_query();
      ++X.issued;
      X.resolved = X.issued;
    }
    add(5, 1);
  } else {
    const uint64_t idle = ring_render_idle_ns() - X.idle_at_start;
    const uint64_t swap = l.present_swap_ns() - X.swap_at_start;
    const uint64_t spent = now - X.start_ns;
    const uint64_t excluded = X.paused_ns + idle + swap;
    // Waiting for records, swapping and paused time are not work. Of 10 ms spent, 3 ms idle and 2
    // ms of swap leave 5 ms. The comparison keeps the unsigned subtraction from wrapping to a huge
    // cost.
    const uint64_t cost = spent > excluded ? spent - excluded : 0;
    if (X.uses_timer) {
      l.end_time_query();
      // Counters 0 to 4 are not touched yet; collect_gpu_results adds this frame once its GPU time
      // is known.
      X.cpu_cost[X.issued & (kTimerFrames - 1)] = cost;
      ++X.issued;
    } else {
      add(0, 1);
      add(1, cost);
      add(2, cost);
      average(g_cpu_avg, cost / 1e9);
    }
  }
  if (X.timer_available == 1) collect_gpu_results();
}

// Skips a present when more than one frame is in flight, but never two in a row. If the backlog
// lasts, presents alternate between skipped and shown, so the picture keeps moving. When frame
// generation takes the present over, it is told of the staleness and the alternation starts
// afresh.
void present(int16_t opcode, const uint8_t* payload) {
  const bool stale = !X.last_present_stale && ring_frames_in_flight() > 1;
  if (rt_link().framegen_enabled() && framegen_present_step(opcode, payload, stale)) {
    X.last_present_stale = false;
    return;
  }
  X.last_present_stale = stale;
  if (stale) {
    g_stale.fetch_add(1, std::memory_order_relaxed);
    render_thread_note_stale_present();
    return;
  }
  gl_present_record(opcode, payload);
}

// Needs a local `l` in scope. The direct table is fetched for each call, and an operation the
// renderer leaves null is skipped without its arguments being evaluated.
#define D(slot, ...)                               \
  do {                                             \
    const RendererBackendOps* d_ = l.direct_ops(); \
    if (d_ && d_->slot) d_->slot(__VA_ARGS__);     \
  } while (0)

void dispatch(const RingRecordHeader* h, const uint8_t* p) {
  const RenderThreadLink& l = rt_link();
  switch (h->opcode) {
    case OP_SET_SEMI_TRANSPARENCY:
      D(set_semi_transparency, word(p, 0), word(p, 1));
      break;
    case OP_SET_MASK_BITS:
      D(set_mask_bits, word(p, 0), word(p, 1));
      break;
    case OP_SET_TEXTURE_WINDOW:
      D(set_texture_window, static_cast<uint32_t>(word(p, 0)));
      break;
    case OP_SET_TEXTURE_MODULATION:
      D(set_texture_modulation, word(p, 0), word(p, 1), word(p, 2), word(p, 3));
      break;
    case OP_SET_PRECISE_VERTICES:
      D(set_precise_vertices, word(p, 0), word(p, 1), word(p, 2), word(p, 3), word(p, 4), word(p, 5), word(p, 6));
      break;
    case OP_SET_PERSPECTIVE_W:
      D(set_perspective_w, word(p, 0), fword(p, 1), fword(p, 2), fword(p, 3));
      break;
    case OP_FILL:
      D(fill, word(p, 0), word(p, 1), word(p, 2), word(p, 3), half(p, 4));
      break;
    case OP_COPY:
      D(copy, word(p, 0), word(p, 1), word(p, 2), word(p, 3), word(p, 4), word(p, 5));
      break;
    case OP_FLAT_TRIANGLE:
      D(draw_flat_triangle, word(p, 0), word(p, 1), word(p, 2), word(p, 3), word(p, 4), word(p, 5), half(p, 6));
      break;
    case OP_SHADED_TRIANGLE:
      D(draw_shaded_triangle, word(p, 0), word(p, 1), half(p, 2), word(p, 3), word(p, 4), half(p, 5), word(p, 6),
        word(p, 7), half(p, 8));
      break;
    case OP_TEXTURED_TRIANGLE:
      D(draw_textured_triangle, word(p, 0), word(p, 1), word(p, 2), word(p, 3), word(p, 4), word(p, 5), word(p, 6),
        word(p, 7), word(p, 8), word(p, 9), word(p, 10), word(p, 11), half(p, 12), half(p, 13), half(p, 14));
      break;
    case OP_SHADED_TEXTURED_TRIANGLE:
      D(draw_shaded_textured_triangle, word(p, 0), word(p, 1), word(p, 2), word(p, 3),
        static_cast<uint32_t>(word(p, 4)), word(p, 5), word(p, 6), word(p, 7), word(p, 8),
        static_cast<uint32_t>(word(p, 9)), word(p, 10), word(p, 11), word(p, 12), word(p, 13),
        static_cast<uint32_t>(word(p, 14)), half(p, 15), half(p, 16), half(p, 17), word(p, 18));
      break;
    case OP_FLAT_RECT:
      D(draw_flat_rect, word(p, 0), word(p, 1), word(p, 2), word(p, 3), half(p, 4));
      break;
    case OP_TEXTURED_RECT:
      D(draw_textured_rect, word(p, 0), word(p, 1), word(p, 2), word(p, 3), word(p, 4), word(p, 5), half(p, 6),
        half(p, 7), half(p, 8));
      break;
    case OP_TEXTURED_RECT_STRETCHED:
      D(draw_textured_rect_stretched, word(p, 0), word(p, 1), word(p, 2), word(p, 3), word(p, 4), word(p, 5),
        word(p, 6), word(p, 7), half(p, 8), half(p, 9), half(p, 10));
      break;
    case OP_LINE:
      D(draw_line, word(p, 0), word(p, 1), word(p, 2), word(p, 3), half(p, 4));
      break;
    case OP_SHADED_LINE:
      D(draw_shaded_line, word(p, 0), word(p, 1), half(p, 2), word(p, 3), word(p, 4), half(p, 5));
      break;
    case OP_POKE:
      D(poke, word(p, 0), word(p, 1), half(p, 2));
      break;
    case OP_UPLOAD:
      // The pixels follow the four argument slots directly, hence the 16 bytes.
      D(upload, word(p, 0), word(p, 1), word(p, 2), word(p, 3), reinterpret_cast<const uint16_t*>(p + 16));
      break;
    case OP_SET_DRAW_AREA:
      D(set_draw_area, word(p, 0), word(p, 1), word(p, 2), word(p, 3));
      break;
    case OP_SET_DRAW_OFFSET:
      D(set_draw_offset, word(p, 0), word(p, 1));
      break;
    case OP_SET_NATIVE_WIDE:
      D(set_native_wide, word(p, 0), word(p, 1));
      break;
    case OP_SET_WIDE_VIEW:
      D(set_wide_view, word(p, 0), word(p, 1), word(p, 2), word(p, 3));
      break;
    case OP_BIND_WIDE_TARGET:
      D(bind_wide_target, word(p, 0));
      break;
    case OP_UNBIND_WIDE_TARGET:
      D(unbind_wide_target);
      break;
    case OP_WIDE_FILL:
      D(wide_fill, word(p, 0), word(p, 1), word(p, 2), half(p, 3));
      break;
    case OP_WIDE_FILL_MARGINS:
      D(wide_fill_margins, word(p, 0), word(p, 1), word(p, 2), half(p, 3), word(p, 4));
      break;
    case OP_PROJECTED_OVERSIZE: {
      // Copied to a local first, so that its doubles are read from aligned memory.
      OversizePayload o;
      std::memcpy(&o, p, sizeof o);
      if (l.projected_oversize)
        l.projected_oversize(o.vertices, static_cast<uint16_t>(o.texpage), static_cast<uint16_t>(o.clut_x),
                             static_cast<uint16_t>(o.clut_y), o.raw, o.semi, o.perspective);
      break;
    }
    case OP_NOTE_OVERSIZE:
      gl_note_oversize_prim(word(p, 0));
      break;
    case OP_INTERP_PAUSED:
      l.set_interpolation_paused(word(p, 0));
      break;
    case OP_PRESENT_AREA:
    case OP_PRESENT_WIDE:
      present(h->opcode, p);
      break;
    case OP_WS_STATE:
      for (int i = 0; i < 3; ++i) X.ws[i] = word(p, i);
      break;
    case OP_FBO_PEEK: {
      FboPeekPayload f;
      std::memcpy(&f, p, sizeof f);
      // The record carries only the destination address, so the buffer must stay alive until this
      // record has executed.
      l.fbo_peek(f.x, f.y, f.w, f.h, reinterpret_cast<uint16_t*>(f.dst));
      break;
    }
    case OP_DYNRES_STEP: {
      DynresStepPayload s;
      std::memcpy(&s, p, sizeof s);
      l.dynres_resize(s.level, s.display_disabled, s.display);
      break;
    }
    case OP_SET_VERTEX_DEPTH:
      D(set_vertex_depth, word(p, 0), fword(p, 1), fword(p, 2), fword(p, 3));
      break;
    case OP_TEXTURE_TRACK:
      gl_texture_track(word(p, 0), word(p, 1), word(p, 2), word(p, 3), word(p, 4), word(p, 5), word(p, 6));
      break;
    case OP_SET_DITHER:
      D(set_dither, word(p, 0) != 0);
      break;
    default:
      break;  // 35, 38 (recorded only) and unknown opcodes
  }
}

}  // namespace

void ring_execute(void*, const RingRecordHeader* h, const uint8_t* payload) {
  // Flag bit 0 is tagged, bit 1 classified, bits 2 and 3 the wide class: flags 11 give 1, 1 and 2.
  // ring_exec_replay unpacks the same layout, so change both together.
  X.tag.tagged = h->flags & 1;
  X.tag.classified = (h->flags >> 1) & 1;
  X.tag.wide_class = (h->flags >> 2) & 3;
  if (h->opcode == OP_FRAME_TIMING) {
    end_frame();
    return;
  }
  const RenderThreadLink& l = rt_link();
  const bool framegen = l.framegen_enabled() != 0;
  // A frame starts at its first record after the last timing record, not at a fixed point. If
  // nobody asks for timing it isn't opened, and end_frame then returns at once.
  if (!X.frame_begun && (l.gpu_timing_requested() || framegen)) begin_frame();
  if (framegen) framegen_record_command(h, payload);
  dispatch(h, payload);
  X.tag.tagged = 0;
}

RingPrimTag ring_prim_tag() {
  return X.tag;
}

void ring_ws_state(int32_t out[3]) {
  for (int i = 0; i < 3; ++i) out[i] = X.ws[i];
}

void gl_texture_track(int kind, int a, int b, int c, int d, int e, int f) {
  switch (kind) {
    case 1:
      texpack_track_upload(a, b, c, d, nullptr);
      break;
    case 2:
      texpack_track_upload_begin(a, b, c, d);
      break;
    case 3:
      // The last two arguments go first in the call; the other four keep their order.
      texpack_track_copy_begin(e, f, a, b, c, d);
      break;
    case 4:
      texpack_track_copy_end();
      break;
    default:
      texpack_track_drawn(a, b, c, d);
      break;
  }
}

void ring_exec_replay(const RingRecordHeader* h, const uint8_t* payload) {
  // Restored at the end, so a replay in the middle of another record leaves that record's tag as
  // it was.
  const RingPrimTag saved = X.tag;
  X.tag.tagged = h->flags & 1;
  X.tag.classified = (h->flags >> 1) & 1;
  X.tag.wide_class = (h->flags >> 2) & 3;
  dispatch(h, payload);
  X.tag = saved;
}

// Finds the layers without copying pixels: the pointers lead into `payload` and are valid only as
// long as it is.
void gl_present_record_overlay(const uint8_t* payload, PresentRecordOverlay* out) {
  PresentRecord r;
  std::memcpy(&r, payload, sizeof r);
  PresentRecordOverlay& o = *out;
  o = PresentRecordOverlay{};
  o.visible = r.overlay_visible;
  o.layer_bits = r.layer_bits;
  o.layer3_opacity = r.layer3_opacity;
  const uint8_t* layer = payload + sizeof r;
  for (int i = 0; i < 4; ++i) {
    o.widths[i] = r.widths[i];
    o.heights[i] = r.heights[i];
    // A layer whose bit is clear takes no space in the payload, though its size is still reported.
    // With bits 0 and 2 set and layer 0 at 320x240, layer 2 starts 307,200 bytes after the header.
    if (!(r.layer_bits & (1 << i))) continue;
    o.layers[i] = reinterpret_cast<const uint32_t*>(layer);
    // Widened before multiplying, so large sizes don't overflow 32 bits.
    const int64_t pixels = static_cast<int64_t>(r.widths[i]) * r.heights[i];
    if (pixels > 0) layer += pixels * 4;
  }
}

void gl_present_record(int16_t opcode, const uint8_t* payload) {
  const RenderThreadLink& l = rt_link();
  PresentRecord r;
  std::memcpy(&r, payload, sizeof r);
  PresentRecordOverlay o;
  gl_present_record_overlay(payload, &o);
  l.set_record_overlay(&o);
  if (opcode == OP_PRESENT_AREA)
    l.present_oversize(r.args[0], r.args[1], r.args[2], r.args[3], r.args[4], r.args[5]);
  else
    l.present_oversize_wide(r.args[0], r.args[1], r.args[2], r.args[3]);
  // The overlay lives on this stack frame, so the link must let go of it before returning.
  l.set_record_overlay(nullptr);
}

// Each counter is loaded on its own, so a reader on another thread can catch a frame that is only
// partly added.
void gpu_timer_stats(GpuTimerStats* out) {
  if (!out) return;
  out->frames_measured = g_stats[0].load(std::memory_order_relaxed);
  out->cost_ns_total = g_stats[1].load(std::memory_order_relaxed);
  out->cpu_ns_total = g_stats[2].load(std::memory_order_relaxed);
  out->gpu_ns_total = g_stats[3].load(std::memory_order_relaxed);
  out->gpu_frames = g_stats[4].load(std::memory_order_relaxed);
  out->interrupted_frames = g_stats[5].load(std::memory_order_relaxed);
}

double ring_exec_cpu_cost_avg() {
  return g_cpu_avg.load(std::memory_order_relaxed);
}
double ring_exec_gpu_cost_avg() {
  return g_gpu_avg.load(std::memory_order_relaxed);
}

// A second call during the same pause does nothing, which keeps the first start time. The pause
// lasts until end_frame closes it.
void frame_timing_pause(uint64_t swap_ns_now) {
  if (!X.frame_begun || X.paused) return;
  X.paused = 1;
  X.pause_start_ns = clock_now_ns();
  X.swap_at_pause = swap_ns_now;
  if (X.uses_timer) rt_link().end_time_query();
}

// Only marks the frame; end_frame then counts it as interrupted and leaves its cost out of the
// totals and averages.
void frame_timing_note_context_release() {
  if (X.frame_begun) X.interrupted = 1;
}

uint64_t ring_exec_stale_presents() {
  return g_stale.load(std::memory_order_relaxed);
}

// X is not atomic, so the render thread must not be executing records meanwhile. Afterwards the
// next timed frame reads the environment switch and generates its queries anew.
void ring_exec_reset() {
  X = ExecState{};
  for (auto& s : g_stats) s.store(0);
  g_cpu_avg.store(0.0);
  g_gpu_avg.store(0.0);
  g_stale.store(0);
  g_timer_env = ENV_UNREAD;
}
