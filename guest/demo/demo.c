/* The bundled demo: marks that the game code was entered, computes the known
 * checksum of guest/checksum into its place in RAM, then sets up a 320 x 240
 * NTSC display and draws a small scene every frame through GP0, double
 * buffered, until the host stops it: a gouraud-shaded background, triangle and
 * quad, a picture decoded by the motion decoder (picture.c), a turning cube
 * projected by the geometry coprocessor (cube.c), a rotating textured quad that
 * wanders over the screen, the frame number and a title in a texture font, and
 * a 16 x 16 reticle sprite over the cube. Frame n's picture depends on n
 * alone, so a host test can compare the display at a fixed frame with a
 * picture. Every frame it also calls a routine reached only through a pointer
 * (ws_site.S), which the host interprets, and keeps its result in RAM. */
#include "guest/checksum/checksum_algo.h"
#include "guest/checksum/checksum_expected.h"
#include "guest/demo/demo.h"
#include "guest/demo/gpu_io.h"
#include "guest/demo/scene3d.h"
#include "guest/demo/sound.h"

#define I_STAT 0x1F801070u
#define I_MASK 0x1F801074u

/* Texture page 10 (VRAM x 640, y 0), 4-bit texels: the font atlas at texel
 * (0, 0), 16 glyphs of 8 x 8 per row; the checker at texel (128, 0). The two
 * colour tables lie below the second display buffer. */
#define TEX_PAGE_X 640
#define TEX_PAGE 10u
#define CHECKER_U 128
#define CHECKER_SIZE 32
#define RETICLE_U 160
#define RETICLE_SIZE 16
#define FONT_CLUT_X 0
#define CHECKER_CLUT_X 16
#define CLUT_Y 480
#define CLUT_WORD(x, y) ((uint32_t)(((y) << 6) | ((x) >> 4)))

static uint8_t buffer[CHECKSUM_BUFFER_SIZE] __attribute__((aligned(4)));

/* 5 x 7 glyphs, one byte per row, bit 4 the leftmost pixel. */
static const char glyph_chars[] = "0123456789ADEFILMNOQRU";
static const uint8_t glyph_rows[sizeof glyph_chars - 1][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, /* 0 */
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}, /* 1 */
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, /* 2 */
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}, /* 3 */
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, /* 4 */
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}, /* 5 */
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, /* 6 */
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}, /* 7 */
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, /* 8 */
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}, /* 9 */
    {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}, /* A */
    {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E}, /* D */
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}, /* E */
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}, /* F */
    {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}, /* I */
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}, /* L */
    {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}, /* M */
    {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}, /* N */
    {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}, /* O */
    {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}, /* Q */
    {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}, /* R */
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}, /* U */
};

/* sin(2 pi i / 64) * 256. */
static const int16_t sine64[64] = {
    0,    25,   50,   74,   98,   121,  142,  162,  181,  198,  213,  226,  237,  245,  251,  255,
    256,  255,  251,  245,  237,  226,  213,  198,  181,  162,  142,  121,  98,   74,   50,   25,
    0,    -25,  -50,  -74,  -98,  -121, -142, -162, -181, -198, -213, -226, -237, -245, -251, -255,
    -256, -255, -251, -245, -237, -226, -213, -198, -181, -162, -142, -121, -98,  -74,  -50,  -25,
};

/* The font atlas: 128 x 16 texels, four to a halfword, low nibble first. */
static uint16_t font_texels[16][32];
static uint16_t checker_texels[CHECKER_SIZE][CHECKER_SIZE / 4];
static uint16_t reticle_texels[RETICLE_SIZE][RETICLE_SIZE / 4];
/* Index 0 of a table is transparent; 2 is the glyphs' shadow; 3 the
 * reticle's gold. */
static const uint16_t font_clut[16] = {0x0000, 0x7FFF, 0x1042, 0x031F};
static const uint16_t checker_clut[16] = {0x0421, 0x539F, 0x08D0};

static void set_texel(uint16_t* row, int x, unsigned index) {
  const int shift = (x & 3) * 4;
  row[x >> 2] = (uint16_t)((row[x >> 2] & ~(0xFu << shift)) | index << shift);
}

static void build_textures(void) {
  for (int g = 0; g < (int)sizeof glyph_chars - 1; ++g) {
    const int cx = (g & 15) * 8, cy = (g >> 4) * 8;
    /* The shadow first, one texel down and right; the glyph over it. */
    for (int pass = 0; pass < 2; ++pass) {
      for (int r = 0; r < 7; ++r) {
        for (int p = 0; p < 5; ++p) {
          if (!(glyph_rows[g][r] & (0x10 >> p))) continue;
          if (pass == 0)
            set_texel(font_texels[cy + r + 1], cx + p + 2, 2);
          else
            set_texel(font_texels[cy + r], cx + p + 1, 1);
        }
      }
    }
  }
  for (int v = 0; v < CHECKER_SIZE; ++v)
    for (int u = 0; u < CHECKER_SIZE; ++u) set_texel(checker_texels[v], u, ((u >> 3) ^ (v >> 3)) & 1 ? 1 : 2);
  /* A ring with a dot in the middle: round only while it keeps its shape. */
  for (int v = 0; v < RETICLE_SIZE; ++v) {
    for (int u = 0; u < RETICLE_SIZE; ++u) {
      const int dx = 2 * u - 15, dy = 2 * v - 15, d = dx * dx + dy * dy;
      const unsigned index = d <= 8 ? 1 : d >= 144 && d <= 225 ? 3 : d > 225 && d <= 289 ? 2 : 0;
      set_texel(reticle_texels[v], u, index);
    }
  }
}

static void display_setup(void) {
  gp1(0x00000000u);                         /* reset */
  gp1(0x03000001u);                         /* display off until the first frame is ready */
  gp1(0x04000000u);                         /* no DMA: the CPU writes GP0 */
  gp1(0x08000001u);                         /* 320 wide, 240 lines, NTSC, 15-bit, not interlaced */
  gp1(0x06000000u | 0xC60u << 12 | 0x260u); /* 2560 dot clocks: 320 pixels */
  gp1(0x07000000u | 256u << 10 | 16u);      /* lines 16..256: 240 lines */
  gp1(0x05000000u);                         /* show buffer 0 */
  /* Texture page 10, 4-bit, no dithering, drawing allowed anywhere. */
  gp0_command(0xE1000400u | TEX_PAGE);
  gp0_command(0xE2000000u); /* no texture window */
  gp0_command(0xE6000000u); /* no mask bits */
  build_textures();
  upload(TEX_PAGE_X, 0, 32, 16, &font_texels[0][0]);
  upload(TEX_PAGE_X + CHECKER_U / 4, 0, CHECKER_SIZE / 4, CHECKER_SIZE, &checker_texels[0][0]);
  upload(TEX_PAGE_X + RETICLE_U / 4, 0, RETICLE_SIZE / 4, RETICLE_SIZE, &reticle_texels[0][0]);
  upload(FONT_CLUT_X, CLUT_Y, 16, 1, font_clut);
  upload(CHECKER_CLUT_X, CLUT_Y, 16, 1, checker_clut);
  picture_decode();
}

/* 0, 1, ..., range, range - 1, ..., 1, 0, ... */
static int bounce(uint32_t t, int range) {
  const uint32_t m = t % (uint32_t)(2 * range);
  return m <= (uint32_t)range ? (int)m : 2 * range - (int)m;
}

static int glyph_of(char c) {
  for (int g = 0; glyph_chars[g]; ++g)
    if (glyph_chars[g] == c) return g;
  return -1;
}

/* One 8 x 8 textured sprite per character, modulated by colour. */
static void draw_text(int x, int y, const char* text, uint32_t colour) {
  for (; *text; ++text, x += 8) {
    const int g = glyph_of(*text);
    if (g < 0) continue;
    gp0_command(0x74000000u | colour);
    gp0(xy(x, y));
    gp0(CLUT_WORD(FONT_CLUT_X, CLUT_Y) << 16 | (uint32_t)((g >> 4) * 8) << 8 | (uint32_t)((g & 15) * 8));
  }
}

static void shaded_quad(int x0, int y0, int x1, int y1, const uint32_t colours[4]) {
  gp0_command(0x38000000u | colours[0]);
  gp0(xy(x0, y0));
  gp0(colours[1]);
  gp0(xy(x1, y0));
  gp0(colours[2]);
  gp0(xy(x0, y1));
  gp0(colours[3]);
  gp0(xy(x1, y1));
}

/* The checker, gouraud-tinted, turning once every 64 frames about (cx, cy). */
static void rotating_checker(int cx, int cy, uint32_t frame) {
  static const uint32_t tint[4] = {0x8080FFu, 0x80FF80u, 0xFF8080u, 0x808080u};
  /* Corners A (top-left), B (top-right), C (bottom-left), D (bottom-right)
   * at 225, 315, 135 and 45 degrees when the quad is upright. */
  static const int corner_angle[4] = {40, 56, 24, 8};
  static const uint8_t corner_u[4] = {CHECKER_U, CHECKER_U + CHECKER_SIZE, CHECKER_U, CHECKER_U + CHECKER_SIZE};
  static const uint8_t corner_v[4] = {0, 0, CHECKER_SIZE, CHECKER_SIZE};
  const int radius = 45; /* half the diagonal of a 64 x 64 square */
  uint32_t words[12];
  for (int i = 0; i < 4; ++i) {
    const int a = (int)((frame + (uint32_t)corner_angle[i]) & 63);
    const int x = cx + ((radius * sine64[(a + 16) & 63]) >> 8);
    const int y = cy + ((radius * sine64[a]) >> 8);
    words[3 * i] = tint[i];
    words[3 * i + 1] = xy(x, y);
    words[3 * i + 2] = (uint32_t)corner_v[i] << 8 | corner_u[i];
  }
  words[0] |= 0x3C000000u;
  words[2] |= CLUT_WORD(CHECKER_CLUT_X, CLUT_Y) << 16;
  words[5] |= TEX_PAGE << 16;
  gp0_command(words[0]);
  for (int i = 1; i < 12; ++i) gp0(words[i]);
}

static void draw_frame(uint32_t frame) {
  const uint32_t top = DEMO_BUFFER_Y(frame);
  /* Drawing area and offset: this frame's buffer. */
  gp0_command(0xE3000000u | top << 10);
  gp0_command(0xE4000000u | (top + DEMO_HEIGHT - 1) << 10 | (DEMO_WIDTH - 1));
  gp0_command(0xE5000000u | top << 11);

  /* Clear: a fill takes absolute VRAM coordinates. */
  gp0_command(0x02402010u);
  gp0(top << 16);
  gp0(xy(DEMO_WIDTH, DEMO_HEIGHT));

  static const uint32_t sky[4] = {0x401008u, 0x401008u, 0x803018u, 0x803018u};
  shaded_quad(0, 0, DEMO_WIDTH, 120, sky);
  static const uint32_t floor_colours[4] = {0x204010u, 0x204010u, 0x40A060u, 0x40A060u};
  shaded_quad(0, 176, DEMO_WIDTH, DEMO_HEIGHT, floor_colours);

  /* Gouraud triangle: red, green and blue corners. */
  gp0_command(0x300000FFu);
  gp0(xy(24, 170));
  gp0(0x00FF00u);
  gp0(xy(80, 60));
  gp0(0xFF0000u);
  gp0(xy(136, 170));

  static const uint32_t panel[4] = {0x0000FFu, 0x00FFFFu, 0xFF0000u, 0x00FF00u};
  shaded_quad(184, 64, 296, 160, panel);

  /* The checker texture as it is, as a swatch in the corner. */
  gp0_command(0x65000000u);
  gp0(xy(DEMO_WIDTH - 8 - CHECKER_SIZE, 8));
  gp0(CLUT_WORD(CHECKER_CLUT_X, CLUT_Y) << 16 | CHECKER_U);
  gp0(xy(CHECKER_SIZE, CHECKER_SIZE));

  picture_draw(top);
  rotating_checker(50 + bounce(frame * 3, 220), 50 + bounce(frame * 2, 140), frame);
  cube_draw(frame);

  /* The reticle: a fixed-size 16 x 16 sprite, drawn after the 3D scene. */
  gp0_command(0x7C808080u);
  gp0(xy(DEMO_WIDTH / 2 - RETICLE_SIZE / 2, 100));
  gp0(CLUT_WORD(FONT_CLUT_X, CLUT_Y) << 16 | RETICLE_U);

  char text[] = "FRAME 00000";
  uint32_t n = frame;
  for (int i = 10; i >= 6; --i, n /= 10) text[i] = (char)('0' + n % 10);
  draw_text(8, 8, text, 0x40C0C0u);
  draw_text((DEMO_WIDTH - 14 * 8) / 2, 222, "QUILLRUNE DEMO", 0x808080u);
}

/* The program starts inside a critical section with every interrupt line
 * masked, so the VBlank line is polled and acknowledged here; the wait
 * counts its turns into the heartbeat (at least one per frame). */
static void wait_vblank(void) {
  do {
    QR_MMIO32(DEMO_HEARTBEAT_ADDR) = QR_MMIO32(DEMO_HEARTBEAT_ADDR) + 1;
  } while (!(QR_MMIO32(I_STAT) & 1u));
  QR_MMIO32(I_STAT) = ~1u;
}

/* Only this pointer leads to the routine, so the recompiler never sees it
 * and the host interprets it. */
static int (*volatile ws_bias_routine)(int) = demo_ws_bias_routine;

static int demo_ws_bias_call(int x) {
  return ws_bias_routine(x);
}

int main(void) {
  QR_MMIO32(DEMO_STARTED_ADDR) = DEMO_STARTED_MAGIC;
  QR_MMIO32(DEMO_HEARTBEAT_ADDR) = 0;
  QR_MMIO32(DEMO_FRAME_ADDR) = DEMO_FRAME_NONE;
  QR_MMIO32(CHECKSUM_DONE_ADDR) = 0;
  QR_MMIO32(CHECKSUM_RESULT_ADDR) = checksum_run(buffer);
  QR_MMIO32(CHECKSUM_DONE_ADDR) = CHECKSUM_DONE_MAGIC;

  QR_MMIO32(I_MASK) = QR_MMIO32(I_MASK) & ~1u;
  sound_start();
  display_setup();
  uint32_t frame = 0;
  draw_frame(frame);
  QR_MMIO32(I_STAT) = ~1u; /* a VBlank from before the first frame does not count */
  for (;;) {
    wait_vblank();
    if (frame > 0 && demo_pads_slow()) wait_vblank();
    demo_pads_frame(frame);
    QR_MMIO32(DEMO_WS_BIAS_ADDR) = (uint32_t)demo_ws_bias_call(DEMO_WS_BIAS_BASE);
    gp1(0x05000000u | DEMO_BUFFER_Y(frame) << 10);
    if (frame == 0) gp1(0x03000000u); /* display on */
    QR_MMIO32(DEMO_FRAME_ADDR) = frame;
    ++frame;
    draw_frame(frame);
  }
}
