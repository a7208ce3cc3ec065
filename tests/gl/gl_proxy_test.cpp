// The threaded table: every enqueuing slot's record reaches the direct
// operation on the render thread with the caller's arguments, synchronous slots
// park the render thread, producer-side answers, and no call is lost when the
// ring refuses a record.
#include "gl/gl_proxy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "fakes/content_fake.h"
#include "gl/gl_draw_env.h"
#include "gl/render_ring.h"
#include "gl/render_thread.h"
#include "gl/ring_exec.h"
#include "gpu/backend.h"
#include "gpu/widescreen.h"
#include "rt_fixture.h"

namespace {

using rtf::Call;
using rtf::world;

class ProxyTest : public rtf::RenderThreadTest {
 protected:
  const RendererBackendOps* P() { return gl_proxy_ops(); }
  RingStats stats() {
    RingStats s{};
    ring_stats(&s);
    return s;
  }
  // Makes the ring refuse every further record until ring_commit.
  void open_reservation() {
    void* p = ring_reserve(OP_SET_DITHER, 0, 4);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0, 4);
  }
  std::string last_sync() {
    RingSyncLogEntry e[1];
    return ring_sync_log(e, 1) ? e[0].name : "";
  }
};

struct SlotCase {
  const char* what;
  int16_t opcode;
  std::function<void(const RendererBackendOps*)> call;
};

const uint16_t kPixels[6] = {0x0001, 0x8002, 0x7FFF, 0xFFFF, 0x1234, 0x4321};

std::vector<SlotCase> enqueuing_slots() {
  return {
      {"set_semi_transparency", 1, [](auto* t) { t->set_semi_transparency(1, 3); }},
      {"set_mask_bits", 2, [](auto* t) { t->set_mask_bits(1, 0); }},
      {"set_texture_window", 3, [](auto* t) { t->set_texture_window(0xFFFFF); }},
      {"set_texture_modulation", 4, [](auto* t) { t->set_texture_modulation(128, -1, 255, 1); }},
      {"set_precise_vertices", 5, [](auto* t) { t->set_precise_vertices(1, -65536, 65536, 3, 4, 5, -6); }},
      {"set_perspective_w", 6, [](auto* t) { t->set_perspective_w(1, 0.5f, -2.25f, 1e10f); }},
      {"set_dither", 41, [](auto* t) { t->set_dither(1); }},
      {"fill", 7, [](auto* t) { t->fill(16, 511, 1024, 2, 0xFFFF); }},
      {"copy", 8, [](auto* t) { t->copy(1, 2, 3, 4, 1024, 512); }},
      {"draw_flat_triangle", 9, [](auto* t) { t->draw_flat_triangle(-1024, 2, 3, -4, 5, 6, 0x8001); }},
      {"draw_shaded_triangle", 10, [](auto* t) { t->draw_shaded_triangle(1, 2, 0xFFFF, 3, 4, 0, 5, 6, 0x7C1F); }},
      {"draw_textured_triangle", 11,
       [](auto* t) { t->draw_textured_triangle(1, 2, 255, 0, 3, 4, 5, 6, 7, 8, 9, 10, 1008, 511, 0x1FF); }},
      {"draw_shaded_textured_triangle", 12,
       [](auto* t) {
         t->draw_shaded_textured_triangle(1, 2, 3, 4, 0xFFFFFF, 5, 6, 7, 8, 0x808080, 9, 10, 11, 12, 0x0000FF, 16, 17,
                                          18, 1);
       }},
      {"draw_flat_rect", 13, [](auto* t) { t->draw_flat_rect(-5, -6, 7, 8, 0x1234); }},
      {"draw_textured_rect", 14, [](auto* t) { t->draw_textured_rect(1, 2, 3, 4, 5, 6, 7, 8, 9); }},
      {"draw_textured_rect_stretched", 15,
       [](auto* t) { t->draw_textured_rect_stretched(1, 2, 3, 4, 10, 0, 0, 10, 7, 8, 9); }},
      {"draw_line", 16, [](auto* t) { t->draw_line(1, 2, 3, 4, 0x4321); }},
      {"draw_shaded_line", 17, [](auto* t) { t->draw_shaded_line(1, 2, 3, 4, 5, 6); }},
      {"poke", 18, [](auto* t) { t->poke(1023, 511, 0x8000); }},
      {"upload", 19, [](auto* t) { t->upload(1020, 3, 3, 2, kPixels); }},
      {"set_draw_area", 20, [](auto* t) { t->set_draw_area(0, 0, 1023, 511); }},
      {"set_draw_offset", 21, [](auto* t) { t->set_draw_offset(-1024, 1023); }},
      {"set_wide_view", 23, [](auto* t) { t->set_wide_view(1, 2, 3, 4); }},
      {"wide_fill", 26, [](auto* t) { t->wide_fill(0, 10, 20, 0x0421); }},
      {"wide_fill_margins", 27, [](auto* t) { t->wide_fill_margins(0, 10, 20, 0x0421, 3); }},
      {"set_vertex_depth", 39, [](auto* t) { t->set_vertex_depth(1, 0.25f, 0.5f, 0.75f); }},
  };
}

uint64_t record_bytes(uint32_t payload) {
  return (payload + 31u) & ~15u;
}

TEST_F(ProxyTest, EveryEnqueuingSlotReachesTheDirectOperationWithItsArguments) {
  start();
  for (const SlotCase& c : enqueuing_slots()) {
    SCOPED_TRACE(c.what);
    c.call(rtf::recording_ops());
    const std::vector<Call> expected = drain_calls();
    ASSERT_EQ(expected.size(), 1u);

    const RingStats before = stats();
    c.call(P());
    const std::vector<Call> got = drain_calls();
    const RingStats after = stats();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, expected[0].text);
    EXPECT_TRUE(got[0].render_thread);
    EXPECT_FALSE(expected[0].render_thread);
    EXPECT_EQ(after.records - before.records, 1u);
    const uint32_t payload = c.opcode == 19 ? 16 + 2 * 6 : static_cast<uint32_t>(ring_payload_bytes(c.opcode));
    EXPECT_EQ(after.bytes - before.bytes, record_bytes(payload));
  }
  EXPECT_EQ(stats().acquires, 0u) << "no slot needed the context";
}

TEST_F(ProxyTest, TextureTrackingGoesThroughTheRingToTheTrackers) {
  fake_texpack_reset(true, false);
  start();
  for (int kind : {1, 2, 3, 4, 7, 0}) P()->texture_track(kind, 1, 2, 3, 4, 5, 6);
  ring_wait_drained();
  const std::vector<std::string> expected = {"upload 1 2 3 4", "upload_begin 1 2 3 4", "copy_begin 5 6 1 2 3 4",
                                             "copy_end",       "drawn 1 2 3 4",        "drawn 1 2 3 4"};
  EXPECT_EQ(fake_texpack_calls(), expected);
}

TEST_F(ProxyTest, SynchronousSlotsParkTheRenderThreadAndRunOnTheCaller) {
  start();
  struct {
    const char* name;
    std::function<int()> call;
    int answer;
  } cases[] = {
      {"render_display", [&] { return P()->render_display(nullptr, 320, 0, 0, 320, 240); }, 7},
      {"render_display_hires", [&] { return P()->render_display_hires(nullptr, 320, 0, 0, 320, 240); }, 8},
      {"vram_read", [&] { return static_cast<int>(P()->vram_read(5, 6)); }, 0x1234},
      {"vram_transfer_out",
       [&] {
         P()->vram_transfer_out(0, 0, 1, 1, nullptr);
         return 0;
       },
       0},
      {"render_wide_display", [&] { return P()->render_wide_display(nullptr, 1, 2, 3, 4); }, 9},
      {"wide_dump_full", [&] { return P()->wide_dump_full(nullptr, 100, nullptr, nullptr, 0); }, 10},
      {"texture_filter", [&] { return P()->texture_filter(3); }, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    P()->fill(0, 0, 16, 16, 1);  // pending work is drained before the park
    EXPECT_EQ(c.call(), c.answer);
    EXPECT_EQ(ring_held(), 1);
    EXPECT_EQ(last_sync(), c.name);
    const std::vector<Call> calls = world().take_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].render_thread);
    EXPECT_FALSE(calls[1].render_thread);
    // While held every slot runs directly.
    P()->poke(1, 1, 1);
    EXPECT_FALSE(world().take_calls().at(0).render_thread);
    render_thread_service();
    EXPECT_EQ(ring_held(), 0);
  }
}

TEST_F(ProxyTest, RecordsTheRingRefusesAreRunDirectlyAfterParkingTheRenderThread) {
  start();
  // An open reservation makes the ring refuse every further record.
  open_reservation();
  P()->set_semi_transparency(1, 2);
  EXPECT_EQ(ring_held(), 1);
  EXPECT_EQ(last_sync(), "ring_refused");
  std::vector<Call> calls = world().take_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].text, "semi 1,2");
  EXPECT_FALSE(calls[0].render_thread);
  ring_commit();
  render_thread_service();
  drain_calls();

  // 4096 x 2048 pixels exceed half the ring: the upload runs directly with
  // the caller's pixels.
  std::vector<uint16_t> big(4096u * 2048u, 0x5A5A);
  const uint64_t oversize = stats().oversize;
  P()->upload(0, 0, 4096, 2048, big.data());
  EXPECT_EQ(stats().oversize, oversize + 1);
  EXPECT_EQ(last_sync(), "oversize_upload");
  calls = world().take_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].text, "upload 0,0,4096,2048 5a5a 5a5a 5a5a 5a5a 5a5a 5a5a 5a5a 5a5a");
  EXPECT_FALSE(calls[0].render_thread);
}

TEST_F(ProxyTest, FboPeekRequestOneMeansTheBufferIsFilled) {
  start();
  // Through the ring: filled by the render thread once it reaches the record.
  uint16_t a[4] = {};
  EXPECT_EQ(fbo_peek_request(10, 20, 2, 2, a), 1);
  ring_wait_drained();
  EXPECT_EQ(a[3], 0xA003);
  EXPECT_EQ(ring_held(), 0);

  // Refused by the ring: peeked at once on the caller.
  uint16_t b[4] = {};
  open_reservation();
  EXPECT_EQ(fbo_peek_request(10, 20, 2, 2, b), 1);
  EXPECT_EQ(b[3], 0xA003);
  EXPECT_EQ(last_sync(), "fbo_peek");
  ring_commit();
  render_thread_service();
  drain_calls();

  // Out of bounds: 0 and nothing written, through either path.
  uint16_t c[4] = {};
  EXPECT_EQ(fbo_peek_request(1000, 0, 25, 1, c), 0);
  EXPECT_EQ(c[0], 0);
}

TEST_F(ProxyTest, GateRunsDirectlyWhenNotThreadedAndSyncsOnA24BitDisplay) {
  P()->set_mask_bits(1, 1);  // not threaded
  std::vector<Call> calls = world().take_calls();
  ASSERT_EQ(calls.size(), 1u);

  start();
  world().display24 = 1;
  P()->draw_line(1, 2, 3, 4, 5);
  EXPECT_EQ(ring_held(), 1);
  EXPECT_EQ(last_sync(), "depth24");
  calls = world().take_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].render_thread);
  P()->draw_line(1, 2, 3, 4, 5);  // held: direct, no further sync
  EXPECT_EQ(stats().acquires, 1u);

  render_thread_service();  // still 24-bit: stays held
  EXPECT_EQ(ring_held(), 1);
  world().display24 = 0;
  render_thread_service();
  EXPECT_EQ(ring_held(), 0);
}

TEST_F(ProxyTest, WidescreenStateRecordPrecedesTheFirstRecordAndEveryChange) {
  start();
  P()->set_native_wide(428, 16);
  RingStats s0 = stats();
  world().ws[0] = 1;
  world().ws[1] = 640;
  P()->draw_flat_rect(1, 2, 3, 4, 5);
  P()->draw_flat_rect(1, 2, 3, 4, 5);
  RingStats s1 = stats();
  EXPECT_EQ(s1.records - s0.records, 3u) << "one state record, two rectangles";
  world().ws[2] = 1;
  P()->draw_flat_rect(1, 2, 3, 4, 5);
  ring_wait_drained();
  EXPECT_EQ(stats().records - s1.records, 2u);
  render_thread_service();  // the executor's state is read on this thread only while parked
  gl_sync_named("check");
  int32_t ws[3];
  ring_ws_state(ws);
  EXPECT_EQ(ws[0], 1);
  EXPECT_EQ(ws[1], 640);
  EXPECT_EQ(ws[2], 1);
}

TEST_F(ProxyTest, PrimitiveTagTravelsInTheHeaderAndIsClearedAfterTheRecord) {
  start();
  world().record_tags = 1;
  P()->set_native_wide(428, 16);
  world().dbg_stretch = 1;
  world().ring_flags = 3;  // (3 & 3) * 4 + 1 = 0x000D
  P()->draw_flat_triangle(0, 0, 1, 1, 2, 2, 0);
  world().dbg_stretch = 0;
  world().packet_class = 1;  // classified: 3
  P()->draw_flat_triangle(0, 0, 1, 1, 2, 2, 0);
  P()->set_native_wide(0, 16);  // no wide width: untagged
  P()->draw_flat_triangle(0, 0, 1, 1, 2, 2, 0);
  const std::vector<std::string> tags = drain_calls_named("tag");
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[0], "tag 1,0,3");
  EXPECT_EQ(tags[1], "tag 1,1,0");
  EXPECT_EQ(tags[2], "tag 0,0,0");
}

// The widescreen engine's state moves on while the render thread is behind:
// the draw code there must take what the records carried, not ask the engine
// (whose answers here are all 0).
TEST_F(ProxyTest, DrawCodeOnTheRenderThreadReadsTheRecordsNotTheWidescreenEngine) {
  gl_draw_services_reset();
  start();
  world().record_services = 1;
  P()->set_native_wide(428, 16);
  world().ws[0] = 1;
  world().ws[1] = 640;
  world().ws[2] = 1;
  world().dbg_stretch = 1;
  world().ring_flags = 2;
  P()->draw_flat_triangle(0, 0, 1, 1, 2, 2, 0);
  world().dbg_stretch = 0;
  world().packet_class = 1;
  world().ws[1] = 0;
  P()->draw_flat_triangle(0, 0, 1, 1, 2, 2, 0);
  const std::vector<std::string> seen = drain_calls_named("services");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "services 2,0,1,640,1");
  EXPECT_EQ(seen[1], "services 0,1,1,0,1");
  // Off the render thread the engine answers.
  const GlDrawServices& sv = gl_draw_services();
  EXPECT_EQ(sv.split_wide_width(), ws_split_wide_width());
  EXPECT_EQ(sv.flat_backdrop(), ws_nw_flat_backdrop());
}

TEST_F(ProxyTest, ProducerSideAnswersAndTheWideTargetCache) {
  start();
  EXPECT_EQ(P()->get_scale(), 2);
  proxy_view_set_scale(3);  // a dynamic-resolution step enqueued level 3
  EXPECT_EQ(P()->get_scale(), 3);
  P()->set_draw_area(5, 6, 7, 8);
  int l, t, r, b;
  P()->get_draw_area(&l, &t, &r, &b);
  EXPECT_EQ(r, 7);
  EXPECT_EQ(P()->get_texture_filter(), 5);

  P()->set_native_wide(428, 16);
  for (int x : {0, 320, 640, 960}) EXPECT_NE(P()->bind_wide_target(x), nullptr) << x;
  const uint64_t records = stats().records;
  EXPECT_EQ(P()->bind_wide_target(100), nullptr) << "a fifth display x is not bound";
  EXPECT_EQ(stats().records, records + 1) << "and still enqueued";
  EXPECT_NE(P()->bind_wide_target(320), nullptr);
  P()->set_native_wide(0, 16);
  EXPECT_EQ(proxy_view().wide_margin, 0);
  for (int e : proxy_view().wide_entries) EXPECT_EQ(e, -1);

  // A limit the target would pass: nothing is registered.
  world().max_dim = 1024;
  P()->set_native_wide(428, 16);
  EXPECT_EQ(P()->bind_wide_target(0), nullptr);

  gl_sync_named("held");
  EXPECT_EQ(P()->get_scale(), 2) << "held: the renderer answers";
  P()->get_draw_area(&l, &t, &r, &b);
  EXPECT_EQ(r, 3);
}

TEST_F(ProxyTest, InitScaleAndHdUploadSlots) {
  start();
  std::vector<uint16_t> other(1024 * 512);
  P()->init(other.data());
  EXPECT_EQ(last_sync(), "init");
  EXPECT_EQ(render_thread_emulation_vram(), other.data());
  EXPECT_EQ(world().deferred_hd_applied, 1);
  render_thread_service();

  P()->set_scale(64);
  EXPECT_EQ(last_sync(), "set_scale");
  P()->set_scale(-5);
  std::vector<Call> calls = world().take_calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[calls.size() - 2].text, "set_scale 32");
  EXPECT_EQ(calls.back().text, "set_scale 1");
  render_thread_service();

  world().hd_mode = 1;
  P()->hd_upload(1);
  EXPECT_EQ(proxy_hd_upload_active(), 1);
  EXPECT_EQ(last_sync(), "hd_upload");
  render_thread_service();  // an HD upload in HD mode keeps drawing direct
  EXPECT_EQ(ring_held(), 1);
  P()->hd_upload(0);
  EXPECT_EQ(world().deferred_hd_applied, 2);
  render_thread_service();
  EXPECT_EQ(ring_held(), 0);
  render_thread_stop();  // copies back into `other` in HD mode while it still exists
}

TEST_F(ProxyTest, OversizePrimitivesAreCountedOnTheRenderThreadWithATargetBound) {
  start();
  gl_note_oversize_prim(1);  // no native-wide target bound: not counted
  ring_wait_drained();
  world().wide_bound = 1;
  gl_note_oversize_prim(1);
  gl_note_oversize_prim(0);
  gl_note_oversize_prim(1);
  EXPECT_EQ(wide_triangle_recovery_count(), 2u);
  EXPECT_EQ(last_sync(), "wide_triangle_recovery_count");
}

}  // namespace
