/* A turning cube whose corners go through the geometry coprocessor: each face
 * projects three corners with RTPT, is culled by the sign of NCLIP, projects
 * its fourth corner with RTPS and takes its depth from AVSZ4; the visible faces
 * are drawn far to near. The angles depend on the frame number alone. */
#include "guest/demo/demo.h"
#include "guest/demo/gpu_io.h"
#include "guest/demo/scene3d.h"

#define GTE_RTPS "cop2 0x0180001"
#define GTE_RTPT "cop2 0x0280030"
#define GTE_NCLIP "cop2 0x1400006"
#define GTE_AVSZ4 "cop2 0x168002E"

/* Moves to and from the coprocessor; a read waits out its load delay. */
#define gte_ctc2(reg, value) __asm__ volatile("ctc2 %0, $" #reg "\n\tnop" ::"r"(value))
#define gte_mtc2(reg, value) __asm__ volatile("mtc2 %0, $" #reg "\n\tnop" ::"r"(value))
#define gte_mfc2(reg, out) __asm__ volatile("mfc2 %0, $" #reg "\n\tnop" : "=r"(out))
#define gte_run(command) __asm__ volatile("nop\n\tnop\n\t" command)

#define CUBE_HALF 48      /* half the side, model units */
#define CUBE_DISTANCE 340 /* model units in front of the eye */
#define CUBE_H 220        /* projection distance */
#define CUBE_CENTRE_X 160
#define CUBE_CENTRE_Y 108

/* sin(2 pi i / 64), 4.12 fixed point. */
static const int16_t sin64[64] = {
    0,     401,   799,   1189,  1567,  1931,  2276,  2598,  2896,  3166,  3406,  3612,  3784,  3920,  4017,  4076,
    4096,  4076,  4017,  3920,  3784,  3612,  3406,  3166,  2896,  2598,  2276,  1931,  1567,  1189,  799,   401,
    0,     -401,  -799,  -1189, -1567, -1931, -2276, -2598, -2896, -3166, -3406, -3612, -3784, -3920, -4017, -4076,
    -4096, -4076, -4017, -3920, -3784, -3612, -3406, -3166, -2896, -2598, -2276, -1931, -1567, -1189, -799,  -401,
};

/* Each face by its outward axis n and two axes across it, right and down as
 * seen from outside (right x down = -n), so that corners 0, 1, 2 wind the way
 * NCLIP counts as facing the eye. */
struct face {
  int8_t n[3], right[3], down[3];
  uint32_t colour; /* GP0 order: blue, green, red */
};
static const struct face faces[6] = {
    {{0, 0, -1}, {1, 0, 0}, {0, 1, 0}, 0x3030E0u},  {{0, 0, 1}, {-1, 0, 0}, {0, 1, 0}, 0x30C040u},
    {{-1, 0, 0}, {0, 0, -1}, {0, 1, 0}, 0xE06030u}, {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}, 0x30D0F0u},
    {{0, -1, 0}, {1, 0, 0}, {0, 0, -1}, 0xD0C040u}, {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}, 0xC040C0u},
};

static int16_t sin_of(uint32_t a) {
  return sin64[a & 63];
}
static int16_t cos_of(uint32_t a) {
  return sin64[(a + 16) & 63];
}
static uint32_t pair(int lo, int hi) {
  return (uint32_t)(lo & 0xFFFF) | (uint32_t)hi << 16;
}

/* Rotation about y by a, then about x by b, as the GTE's rotation matrix. */
static void load_matrix(uint32_t a, uint32_t b) {
  const int sa = sin_of(a), ca = cos_of(a), sb = sin_of(b), cb = cos_of(b);
  const int m[3][3] = {
      {ca, 0, sa},
      {(sb * sa) >> 12, cb, -((sb * ca) >> 12)},
      {-((cb * sa) >> 12), sb, (cb * ca) >> 12},
  };
  const uint32_t w0 = pair(m[0][0], m[0][1]), w1 = pair(m[0][2], m[1][0]), w2 = pair(m[1][1], m[1][2]);
  const uint32_t w3 = pair(m[2][0], m[2][1]), w4 = (uint32_t)m[2][2];
  gte_ctc2(0, w0);
  gte_ctc2(1, w1);
  gte_ctc2(2, w2);
  gte_ctc2(3, w3);
  gte_ctc2(4, w4);
}

static void setup_projection(void) {
  /* The coprocessor is usable only with its bit in the status register. */
  uint32_t sr;
  __asm__ volatile("mfc0 %0, $12\n\tnop" : "=r"(sr));
  sr |= 1u << 30;
  __asm__ volatile("mtc0 %0, $12\n\tnop" ::"r"(sr));
  const uint32_t zero = 0, distance = CUBE_DISTANCE, h = CUBE_H, zsf4 = 0x1000 / 4;
  const uint32_t ofx = (uint32_t)CUBE_CENTRE_X << 16, ofy = (uint32_t)CUBE_CENTRE_Y << 16;
  gte_ctc2(5, zero);
  gte_ctc2(6, zero);
  gte_ctc2(7, distance);
  gte_ctc2(24, ofx);
  gte_ctc2(25, ofy);
  gte_ctc2(26, h);
  gte_ctc2(30, zsf4);
}

/* Corner c (0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right) of a face. */
static void corner(const struct face* f, int c, uint32_t* vxy, uint32_t* vz) {
  const int r = (c & 1) ? 1 : -1, d = (c & 2) ? 1 : -1;
  int v[3];
  for (int i = 0; i < 3; ++i) v[i] = (f->n[i] + r * f->right[i] + d * f->down[i]) * CUBE_HALF;
  *vxy = pair(v[0], v[1]);
  *vz = (uint32_t)(v[2] & 0xFFFF);
}

struct visible {
  uint32_t otz, colour, sxy[4];
};

void cube_draw(uint32_t frame) {
  setup_projection();
  load_matrix(frame, frame / 2 + 8);
  struct visible shown[6];
  int count = 0;
  for (int i = 0; i < 6; ++i) {
    const struct face* f = &faces[i];
    uint32_t v0xy, v0z, v1xy, v1z, v2xy, v2z, v3xy, v3z;
    corner(f, 0, &v0xy, &v0z);
    corner(f, 1, &v1xy, &v1z);
    corner(f, 2, &v2xy, &v2z);
    corner(f, 3, &v3xy, &v3z);
    gte_mtc2(0, v0xy);
    gte_mtc2(1, v0z);
    gte_mtc2(2, v1xy);
    gte_mtc2(3, v1z);
    gte_mtc2(4, v2xy);
    gte_mtc2(5, v2z);
    gte_run(GTE_RTPT);
    gte_run(GTE_NCLIP);
    int32_t winding;
    gte_mfc2(24, winding);
    if (winding <= 0) continue; /* facing away */
    struct visible* s = &shown[count++];
    gte_mfc2(12, s->sxy[0]);
    gte_mtc2(0, v3xy);
    gte_mtc2(1, v3z);
    gte_run(GTE_RTPS);
    gte_run(GTE_AVSZ4);
    gte_mfc2(7, s->otz);
    gte_mfc2(12, s->sxy[1]);
    gte_mfc2(13, s->sxy[2]);
    gte_mfc2(14, s->sxy[3]);
    s->colour = f->colour;
  }
  /* Far to near. */
  for (int i = 1; i < count; ++i)
    for (int j = i; j > 0 && shown[j].otz > shown[j - 1].otz; --j) {
      const struct visible t = shown[j];
      shown[j] = shown[j - 1];
      shown[j - 1] = t;
    }
  for (int i = 0; i < count; ++i) {
    gp0_command(0x28000000u | shown[i].colour);
    for (int c = 0; c < 4; ++c) gp0(shown[i].sxy[c]);
  }
}
