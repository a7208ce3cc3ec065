#pragma once
// The threaded "opengl" backend table: while the render thread runs, every
// slot either writes one ring record, parks the render thread and runs the
// direct operation, or answers from producer-side copies of renderer state.
// Also the ring opcodes and the payload records that cross the ring.
#include <cstdint>
#include "gpu/hooks/oversize.h"
#include "gpu/hooks/frame_generation.h"

struct RendererBackendOps;

enum RingOpcode : int16_t {
  OP_SET_SEMI_TRANSPARENCY = 1,
  OP_SET_MASK_BITS = 2,
  OP_SET_TEXTURE_WINDOW = 3,
  OP_SET_TEXTURE_MODULATION = 4,
  OP_SET_PRECISE_VERTICES = 5,
  OP_SET_PERSPECTIVE_W = 6,
  OP_FILL = 7,
  OP_COPY = 8,
  OP_FLAT_TRIANGLE = 9,
  OP_SHADED_TRIANGLE = 10,
  OP_TEXTURED_TRIANGLE = 11,
  OP_SHADED_TEXTURED_TRIANGLE = 12,
  OP_FLAT_RECT = 13,
  OP_TEXTURED_RECT = 14,
  OP_TEXTURED_RECT_STRETCHED = 15,
  OP_LINE = 16,
  OP_SHADED_LINE = 17,
  OP_POKE = 18,
  OP_UPLOAD = 19,
  OP_SET_DRAW_AREA = 20,
  OP_SET_DRAW_OFFSET = 21,
  OP_SET_NATIVE_WIDE = 22,
  OP_SET_WIDE_VIEW = 23,
  OP_BIND_WIDE_TARGET = 24,
  OP_UNBIND_WIDE_TARGET = 25,
  OP_WIDE_FILL = 26,
  OP_WIDE_FILL_MARGINS = 27,
  OP_PROJECTED_OVERSIZE = 28,
  OP_NOTE_OVERSIZE = 29,
  OP_INTERP_PAUSED = 30,
  OP_PRESENT_AREA = 31,
  OP_PRESENT_WIDE = 32,
  OP_WS_STATE = 33,
  OP_FBO_PEEK = 34,
  OP_UNUSED_35 = 35,
  OP_DYNRES_STEP = 36,
  OP_FRAME_TIMING = 37,
  OP_FRAMEGEN_PRIM = 38,
  OP_SET_VERTEX_DEPTH = 39,
  OP_TEXTURE_TRACK = 40,
  OP_SET_DITHER = 41,
};

// The payload size of each slot-written opcode (upload and presents vary).
int32_t ring_payload_bytes(int16_t opcode);

// Payload of opcode 28: the 192-byte vertex block and the further arguments.
struct OversizePayload {
  double vertices[24];
  uint32_t texpage, clut_x, clut_y;  // u16 values, zero-extended
  int32_t raw, semi, perspective;
};
static_assert(sizeof(OversizePayload) == 216, "opcode 28 payload");

// Payload of opcode 34.
struct FboPeekPayload {
  int32_t x, y, w, h;
  uint64_t dst;
};
static_assert(sizeof(FboPeekPayload) == 24, "opcode 34 payload");

// Payload of opcode 36.
struct DynresStepPayload {
  int32_t level;
  int32_t display_disabled;  // 0 or 1
  uint32_t display[4];       // the first four words of GpuDisplayInfo
};
static_assert(sizeof(DynresStepPayload) == 24, "opcode 36 payload");

// Header of a present record (opcodes 31 and 32); the layer images follow.
struct PresentRecord {
  int32_t overlay_visible;
  int32_t layer_bits;  // bit 0 OSD image, 1 layer 2, 2 layer 3, 3 save-state menu image
  int32_t widths[4];
  int32_t heights[4];
  float layer3_opacity;
  int32_t args[8];
  int32_t arg_count;
};
static_assert(sizeof(PresentRecord) == 80, "present record header");

// The producer-side copies the proxies answer from.
struct ProxyView {
  int32_t scale;
  int32_t wide_width;
  int32_t wide_margin;
  int32_t wide_entries[4];
  int32_t wide_bound;
  int32_t draw_area[4];
  int32_t last_ws[3];
};

// The threaded table.
const RendererBackendOps* gl_proxy_ops();

// Loads the view from the renderer; `reset_ws` forgets the widescreen state
// last sent so the next record is preceded by an opcode-33 record.
void proxy_view_load(int reset_ws);
const ProxyView& proxy_view();
// Whether the producer's mirror of the renderer's wide targets holds one for
// display_x (a wide width set and the origin registered by a bind).
bool proxy_wide_target_known(int32_t display_x);
// The level a dynamic-resolution step enqueued.
void proxy_view_set_scale(int32_t scale);

// The primitive tag of a drawing record's header.
int16_t proxy_primitive_tag();

uint64_t gl_oversize_prim_count();
// The threaded path of projected_oversize: 1 when the record was written;
// 0 when the caller must draw directly (the render thread is parked then).
int32_t proxy_projected_oversize(const double* vertices, uint16_t texpage, uint16_t clut_x, uint16_t clut_y,
                                 int32_t raw, int32_t semi, int32_t perspective);
// The HD-upload window of slot 43.
int32_t proxy_hd_upload_active();
void proxy_reset();

// Raw VRAM words from the renderer; 1 when the buffer is (or will be, once the
// render thread reaches the record) filled.
int fbo_peek_request(int x, int y, int w, int h, uint16_t* dst);
