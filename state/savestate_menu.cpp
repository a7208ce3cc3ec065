// The SAVE STATES menu's state and its 640 x 480 image, the notice line (the
// OSD layer; the other host overlay layers are empty in this build), the
// absent rewind feature's fixed answers and the master volume. Main thread
// only.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "state/hooks/host_keys.h"
#include "platform/sdl_layer.h"
#include "state/host_ui.h"
#include "core/hooks/safepoint_services.h"
#include "state/savestate.h"
#include "state/savestate_links.h"
#include "state/savestate_slots.h"

namespace {

// The menu's own drawing space. Positions in redraw, draw_card and the pad icons are plain pixel
// numbers inside it, so a new size means moving those too. The present step stretches the finished
// image to the renderer's size.
constexpr int32_t kW = 640, kH = 480;
// Has to equal the slot service's own count, because these indexes go straight to
// savestate_read_thumbnail and savestate_slot_time. They run from 0 to 11 and are shown as 01 to
// 12.
constexpr int32_t kSlots = 12;
constexpr uint32_t kBackground = 0xFF0F1118u, kBand = 0xFF171B25u, kGold = 0xFFFFD24Du, kDim = 0xFFB8BDC8u,
                   kLabel = 0xFFE2E5EBu;

// The public-domain font8x8 "basic" glyphs 0x20..0x5A: one byte per row from
// the top, bit 0 the leftmost pixel.
constexpr uint8_t kFont[59][8] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x18, 0x3C, 0x3C, 0x18, 0x18, 0x00, 0x18, 0x00},
    {0x36, 0x36, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x36, 0x36, 0x7F, 0x36, 0x7F, 0x36, 0x36, 0x00},
    {0x0C, 0x3E, 0x03, 0x1E, 0x30, 0x1F, 0x0C, 0x00}, {0x00, 0x63, 0x33, 0x18, 0x0C, 0x66, 0x63, 0x00},
    {0x1C, 0x36, 0x1C, 0x6E, 0x3B, 0x33, 0x6E, 0x00}, {0x06, 0x06, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x18, 0x0C, 0x06, 0x06, 0x06, 0x0C, 0x18, 0x00}, {0x06, 0x0C, 0x18, 0x18, 0x18, 0x0C, 0x06, 0x00},
    {0x00, 0x66, 0x3C, 0xFF, 0x3C, 0x66, 0x00, 0x00}, {0x00, 0x0C, 0x0C, 0x3F, 0x0C, 0x0C, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C, 0x06}, {0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C, 0x00}, {0x60, 0x30, 0x18, 0x0C, 0x06, 0x03, 0x01, 0x00},
    {0x3E, 0x63, 0x73, 0x7B, 0x6F, 0x67, 0x3E, 0x00}, {0x0C, 0x0E, 0x0C, 0x0C, 0x0C, 0x0C, 0x3F, 0x00},
    {0x1E, 0x33, 0x30, 0x1C, 0x06, 0x33, 0x3F, 0x00}, {0x1E, 0x33, 0x30, 0x1C, 0x30, 0x33, 0x1E, 0x00},
    {0x38, 0x3C, 0x36, 0x33, 0x7F, 0x30, 0x78, 0x00}, {0x3F, 0x03, 0x1F, 0x30, 0x30, 0x33, 0x1E, 0x00},
    {0x1C, 0x06, 0x03, 0x1F, 0x33, 0x33, 0x1E, 0x00}, {0x3F, 0x33, 0x30, 0x18, 0x0C, 0x0C, 0x0C, 0x00},
    {0x1E, 0x33, 0x33, 0x1E, 0x33, 0x33, 0x1E, 0x00}, {0x1E, 0x33, 0x33, 0x3E, 0x30, 0x18, 0x0E, 0x00},
    {0x00, 0x0C, 0x0C, 0x00, 0x00, 0x0C, 0x0C, 0x00}, {0x00, 0x0C, 0x0C, 0x00, 0x00, 0x0C, 0x0C, 0x06},
    {0x18, 0x0C, 0x06, 0x03, 0x06, 0x0C, 0x18, 0x00}, {0x00, 0x00, 0x3F, 0x00, 0x00, 0x3F, 0x00, 0x00},
    {0x06, 0x0C, 0x18, 0x30, 0x18, 0x0C, 0x06, 0x00}, {0x1E, 0x33, 0x30, 0x18, 0x0C, 0x00, 0x0C, 0x00},
    {0x3E, 0x63, 0x7B, 0x7B, 0x7B, 0x03, 0x1E, 0x00}, {0x0C, 0x1E, 0x33, 0x33, 0x3F, 0x33, 0x33, 0x00},
    {0x3F, 0x66, 0x66, 0x3E, 0x66, 0x66, 0x3F, 0x00}, {0x3C, 0x66, 0x03, 0x03, 0x03, 0x66, 0x3C, 0x00},
    {0x1F, 0x36, 0x66, 0x66, 0x66, 0x36, 0x1F, 0x00}, {0x7F, 0x46, 0x16, 0x1E, 0x16, 0x46, 0x7F, 0x00},
    {0x7F, 0x46, 0x16, 0x1E, 0x16, 0x06, 0x0F, 0x00}, {0x3C, 0x66, 0x03, 0x03, 0x73, 0x66, 0x7C, 0x00},
    {0x33, 0x33, 0x33, 0x3F, 0x33, 0x33, 0x33, 0x00}, {0x1E, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x1E, 0x00},
    {0x78, 0x30, 0x30, 0x30, 0x33, 0x33, 0x1E, 0x00}, {0x67, 0x66, 0x36, 0x1E, 0x36, 0x66, 0x67, 0x00},
    {0x0F, 0x06, 0x06, 0x06, 0x46, 0x66, 0x7F, 0x00}, {0x63, 0x77, 0x7F, 0x7F, 0x6B, 0x63, 0x63, 0x00},
    {0x63, 0x67, 0x6F, 0x7B, 0x73, 0x63, 0x63, 0x00}, {0x1C, 0x36, 0x63, 0x63, 0x63, 0x36, 0x1C, 0x00},
    {0x3F, 0x66, 0x66, 0x3E, 0x06, 0x06, 0x0F, 0x00}, {0x1E, 0x33, 0x33, 0x33, 0x3B, 0x1E, 0x38, 0x00},
    {0x3F, 0x66, 0x66, 0x3E, 0x36, 0x66, 0x67, 0x00}, {0x1E, 0x33, 0x07, 0x0E, 0x38, 0x33, 0x1E, 0x00},
    {0x3F, 0x2D, 0x0C, 0x0C, 0x0C, 0x0C, 0x1E, 0x00}, {0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x3F, 0x00},
    {0x33, 0x33, 0x33, 0x33, 0x33, 0x1E, 0x0C, 0x00}, {0x63, 0x63, 0x63, 0x6B, 0x7F, 0x77, 0x63, 0x00},
    {0x63, 0x63, 0x36, 0x1C, 0x1C, 0x36, 0x63, 0x00}, {0x33, 0x33, 0x33, 0x1E, 0x0C, 0x0C, 0x1E, 0x00},
    {0x7F, 0x63, 0x31, 0x18, 0x4C, 0x66, 0x7F, 0x00},
};

bool g_open = false;
int32_t g_slot = 0;
// False means g_image is out of date; savestate_menu_image then calls redraw, the one place that
// sets this true.
bool g_valid = false;
uint32_t g_image[kW * kH];
// One slot's picture as redraw last read it. The pixels count only while valid is true: a read
// that stops short can leave part of a picture in them.
struct Thumb {
  bool valid;
  uint32_t pixels[kThumbWidth * kThumbHeight];
};
Thumb g_thumbs[kSlots];
int32_t g_volume = 100;
bool g_rewind_title_blocked = false;

// A texture with the size it was made at. upload_draw compares that size with the next image and
// makes a new texture when they differ.
struct SdlImage {
  SDL_Texture* texture = nullptr;
  int32_t w = 0, h = 0;
};
SdlImage g_layer3_tex, g_menu_tex, g_notice_tex;
SDL_Renderer* g_sdl_renderer = nullptr;
void (*g_toast_observer)(const char*, int32_t) = nullptr;

// An image the drawing helpers write into, clipped to its size.
struct Canvas {
  uint32_t* pixels;
  int32_t w, h;
};

// The clipping for all drawing happens here, one pixel at a time, so shapes and text may run past
// an edge. Without the test on x, a pixel at x = 640, y = 0 of the menu image would land at index
// 640, the start of the next row.
void put_on(const Canvas& c, int32_t x, int32_t y, uint32_t colour) {
  if (x < 0 || y < 0 || x >= c.w || y >= c.h) return;
  c.pixels[y * c.w + x] = colour;
}

void fill_on(const Canvas& c, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour) {
  for (int32_t j = y; j < y + h; ++j)
    for (int32_t i = x; i < x + w; ++i) put_on(c, i, j, colour);
}

// Writes one line from the given top left corner, advancing 8 * scale pixels per byte and never
// wrapping. Lower case is folded to upper because the font ends at Z. Other bytes outside the font
// become '?', so a two-byte UTF-8 letter shows as two marks. A scale below 1 counts as 1.
void text_on(const Canvas& c, int32_t x, int32_t y, const char* text, uint32_t colour, int32_t scale) {
  if (!text) return;
  const int32_t s = scale < 1 ? 1 : scale;
  for (; *text; ++text, x += 8 * s) {
    int ch = static_cast<unsigned char>(*text);
    if (ch >= 'a' && ch <= 'z') ch -= 32;
    if (ch < 0x20 || ch > 0x5A) ch = '?';
    // The range test above keeps the index within the 59 glyphs: 'Z' gives 0x5A - 0x20 = 58, the
    // last one. An 'a' (97) was folded to 65 and gives glyph 33.
    const uint8_t* glyph = kFont[ch - 0x20];
    for (int32_t row = 0; row < 8; ++row)
      for (int32_t col = 0; col < 8; ++col)
        if (glyph[row] & (1u << col)) fill_on(c, x + col * s, y + row * s, s, s, colour);
  }
}

void put(int32_t x, int32_t y, uint32_t colour) {
  put_on(Canvas{g_image, kW, kH}, x, y, colour);
}

void fill(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour) {
  fill_on(Canvas{g_image, kW, kH}, x, y, w, h, colour);
}

// The notice line: one text shown until its time is up, as a dark strip with
// light letters, drawn at the window's top left by either present path.
constexpr int32_t kNoticeChars = 72, kNoticePad = 4;
// The largest strip: 72 * 8 + 2 * 4 = 584 pixels wide and 8 + 2 * 4 = 16 high. The pixel buffer is
// sized for it, so longer text has to be cut before it is drawn.
constexpr int32_t kNoticeW = kNoticeChars * 8 + 2 * kNoticePad, kNoticeH = 8 + 2 * kNoticePad;
struct Notice {
  char text[kNoticeChars + 1] = "";
  // The tick count at which the notice ends; 0 means there is none. The comparison is strict, so
  // the notice is gone at exactly this tick.
  uint64_t until_ms = 0;
  // Handed to a present since it last went: the present after it has gone
  // must still happen, or a still picture would keep showing it.
  bool on_screen = false;
  // Width of the strip for the current text and also its row length: rows lie packed at w pixels,
  // not at kNoticeW, which is the layout the upload expects.
  int32_t w = 0;
  uint32_t pixels[kNoticeW * kNoticeH];
};
Notice g_notice;

bool notice_showing() {
  return g_notice.until_ms != 0 && sdl::GetTicks() < g_notice.until_ms;
}

// k is the row on screen (0 to 2) and n the slot shown there. Cards are 108 high at a step of 114,
// so the last one covers 286 to 393 and ends above the footer at 410. g_thumbs must be filled
// before this runs.
void draw_card(int32_t k, int32_t n) {
  const int32_t y0 = 58 + 114 * k;
  const bool selected = n == g_slot;
  fill(28, y0, 584, 108, selected ? 0xFF2B2830u : 0xFF191D27u);
  menu_frame_rect(28, y0, 584, 108, selected ? kGold : 0xFF303746u);
  char text[32];
  std::snprintf(text, sizeof text, "SLOT %02d", n + 1);
  menu_draw_text(46, y0 + 18, text, selected ? kGold : kLabel, 1);

  if (g_thumbs[n].valid) {
    // Nearest-pixel enlargement from 128 x 96 to 136 x 102. The last column, 135, reads 135 * 128
    // / 136 = 127 and the last row, 101, reads 101 * 96 / 102 = 95, so the source is never
    // overrun. The alpha byte is forced to opaque.
    for (int32_t y = 0; y < 102; ++y)
      for (int32_t x = 0; x < 136; ++x)
        put(146 + x, y0 + 3 + y, g_thumbs[n].pixels[(y * 96 / 102) * kThumbWidth + x * 128 / 136] | 0xFF000000u);
  } else {
    fill(146, y0 + 3, 136, 102, 0xFF242A35u);
    menu_frame_rect(146, y0 + 3, 136, 102, 0xFF3A4352u);
    menu_draw_text(197, y0 + 46, "NEW", 0xFF707887u, 1);
  }

  time_t when = 0;
  // Independent of the picture: a slot with a state but no usable thumbnail shows NEW in the
  // picture box and still gets its date. The text buffer can be reused here because the slot
  // number has already been drawn.
  if (savestate_slot_time(n, &when)) {
    struct tm local {};
    localtime_r(&when, &local);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  } else {
    std::snprintf(text, sizeof text, "NEW SLOT");
  }
  menu_draw_text(306, y0 + 42, text, selected ? 0xFFFFFFFFu : 0xFFB2B8C2u, 1);
  if (selected) menu_draw_text(524, y0 + 82, "SELECT", kGold, 1);
}

// Paints from back to front, so the order of the calls is the layering. It reads slot files on the
// way, which is why it runs when g_valid is false and not at each present.
void redraw() {
  fill(0, 0, kW, kH, kBackground);
  fill(0, 0, kW, 46, kBand);
  menu_draw_text(24, 14, "SAVE STATES", kGold, 2);

  char key[64] = "";
  // The title follows the key bound to the menu; when the lookup leaves the buffer empty, the
  // title falls back to F7.
  host_keymap_describe(HK_SAVE_STATE_MENU, key, sizeof key);
  char title[96];
  std::snprintf(title, sizeof title, "%s MENU", key[0] ? key : "F7");
  menu_draw_text(432, 18, title, kDim, 1);

  // Every slot is read again, so a slot whose picture can no longer be read loses its valid mark
  // and does not keep the picture of an earlier redraw.
  for (int32_t n = 0; n < kSlots; ++n)
    g_thumbs[n].valid = savestate_read_thumbnail(n, g_thumbs[n].pixels, kThumbWidth, kThumbHeight) != 0;

  // Picks the three slots on screen, keeping the selected one in the middle where possible. Slot 5
  // gives first = 4 and shows 4, 5, 6. Slot 0 is treated as 1, giving 0, 1, 2; slot 11 is treated
  // as 10, giving 9, 10, 11, printed as "10-12 / 12".
  const int32_t first = (g_slot < 1 ? 1 : g_slot > 10 ? 10 : g_slot) - 1;
  char range[32];
  std::snprintf(range, sizeof range, "%02d-%02d / %02d", first + 1, first + 3, kSlots);
  menu_draw_text(24, 42, range, 0xFF7F8796u, 1);
  for (int32_t k = 0; k < 3; ++k) draw_card(k, first + k);

  fill(0, 410, kW, 70, kBand);
  static const struct {
    int32_t x;
    const char* label;
  } hints[4] = {{32, "SLOT"}, {132, "LOAD"}, {230, "SAVE"}, {328, "BACK"}};
  for (int32_t i = 0; i < 4; ++i) {
    menu_draw_pad_icon(hints[i].x, i);
    menu_draw_text(hints[i].x + 24, 428, hints[i].label, kLabel, 1);
  }
  menu_draw_text(32, 454, "KEYS: ARROWS SLOT  ENTER/L LOAD  SHIFT+ENTER/S SAVE  ESC BACK", kDim, 1);
  g_valid = true;
}

// The shared answer of a layer with nothing to show. Outputs are cleared so that a caller reusing
// its variables does not keep the previous layer's image; each pointer may be null.
int32_t no_image(const uint32_t** pixels, int32_t* width, int32_t* height) {
  if (pixels) *pixels = nullptr;
  if (width) *width = 0;
  if (height) *height = 0;
  return 0;
}

}  // namespace

void menu_draw_text(int32_t x, int32_t y, const char* text, uint32_t colour, int32_t scale) {
  text_on(Canvas{g_image, kW, kH}, x, y, text, colour, scale);
}

// A one-pixel outline drawn inside the given rectangle: the far edges are at x + width - 1 and y +
// height - 1. An empty or negative size draws nothing.
void menu_frame_rect(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t colour) {
  if (width <= 0 || height <= 0) return;
  for (int32_t i = x; i < x + width; ++i) {
    put(i, y, colour);
    put(i, y + height - 1, colour);
  }
  for (int32_t j = y; j < y + height; ++j) {
    put(x, j, colour);
    put(x + width - 1, j, colour);
  }
}

// Draws one footer icon in a 17 x 17 box at a fixed height. The kinds follow the order of the
// hints table in redraw, which passes its loop index, so the two must be changed together.
void menu_draw_pad_icon(int32_t x, int32_t kind) {
  constexpr int32_t y = 425, size = 17, mid = 8;
  switch (kind) {
    case 0:  // d-pad: a plus sign
      // Both bars are 5 wide and start 6 in: 6 + 5 + 6 = 17, so the plus is centred in the box.
      fill(x + 6, y, 5, size, 0xFFD7DCE6u);
      fill(x, y + 6, size, 5, 0xFFD7DCE6u);
      break;
    case 1:  // Cross: two diagonals
      // The offset t makes each stroke three pixels wide, so the ends reach one pixel beyond the
      // box on the left and right.
      for (int32_t i = 0; i < size; ++i)
        for (int32_t t = -1; t <= 1; ++t) {
          put(x + i + t, y + i, 0xFF5FA8FFu);
          put(x + size - 1 - i + t, y + i, 0xFF5FA8FFu);
        }
      break;
    case 2:  // Square: an outlined square
      menu_frame_rect(x + 1, y + 1, size - 2, size - 2, 0xFFFF7EB6u);
      menu_frame_rect(x + 2, y + 2, size - 4, size - 4, 0xFFFF7EB6u);
      break;
    default:  // Circle: a ring of radius 8, its inside in the footer colour
      for (int32_t j = 0; j < size; ++j)
        for (int32_t i = 0; i < size; ++i) {
          // Squared distances avoid a square root: 36 to 64 is the ring between radius 6 and 8,
          // and less than 36 is the inside. The pixel at the middle of the left edge has dx = -8,
          // so d2 = 64 and it still belongs to the ring.
          const int32_t dx = i - mid, dy = j - mid, d2 = dx * dx + dy * dy;
          if (d2 <= 64) put(x + i, y + j, d2 >= 36 ? 0xFFFF6B6Bu : kBand);
        }
      break;
  }
}

// Clamps the slot to 0..11 and returns the value in force, which callers should use in place of
// their own. The image is marked out of date only on a real change, so repeating the same call
// costs no redraw.
int32_t savestate_menu_set(int32_t open, int32_t slot) {
  const int32_t s = slot < 0 ? 0 : slot > kSlots - 1 ? kSlots - 1 : slot;
  const bool o = open != 0;
  if (o != g_open || s != g_slot) g_valid = false;
  g_open = o;
  g_slot = s;
  return s;
}

// Needed when slot files change while the menu stays on the same slot: redraw would not run
// otherwise, and the cards would keep the old pictures and dates.
void savestate_menu_invalidate() {
  g_valid = false;
}

int32_t savestate_menu_is_open() {
  return g_open ? 1 : 0;
}

// Hands out a pointer to the static image, not a copy, so its contents change at the next redraw.
// The redraw is done here, on demand, and a closed menu never reads the slot files.
int32_t savestate_menu_image(const uint32_t** pixels, int32_t* width, int32_t* height) {
  if (!g_open) return no_image(pixels, width, height);
  if (!g_valid) redraw();
  if (pixels) *pixels = g_image;
  if (width) *width = kW;
  if (height) *height = kH;
  return 1;
}

// Back to the start-up values, including volume and the notice. The pixels and thumbnails are left
// as they are, since a false g_valid forces a redraw before they are shown again. The toast
// observer and the textures are not touched.
void savestate_menu_state_reset() {
  g_open = false;
  g_slot = 0;
  g_valid = false;
  g_volume = 100;
  g_rewind_title_blocked = false;
  host_osd_notice_clear();
}

// ---- host overlay layers: the notice line; the others are empty in this build ----

int32_t host_osd_image(const uint32_t** p, int32_t* w, int32_t* h) {
  // Records whether this present receives the notice. host_overlay_visible reads the mark, so
  // after the time is up one more present is asked for; that one finds nothing to show and clears
  // the mark.
  g_notice.on_screen = notice_showing();
  if (!g_notice.on_screen) return no_image(p, w, h);
  if (p) *p = g_notice.pixels;
  if (w) *w = g_notice.w;
  if (h) *h = kNoticeH;
  return 1;
}
const char* host_osd_notice_text() {
  return notice_showing() ? g_notice.text : nullptr;
}
void host_osd_notice_clear() {
  g_notice.until_ms = 0;
  g_notice.on_screen = false;
  g_notice.text[0] = '\0';
}
int32_t host_overlay_layer2_image(const uint32_t** p, int32_t* w, int32_t* h) {
  return no_image(p, w, h);
}
int32_t host_overlay_layer3_image(const uint32_t** p, int32_t* w, int32_t* h) {
  return no_image(p, w, h);
}
float host_overlay_layer3_alpha() {
  return 0.0f;
}
int32_t host_overlay_visible() {
  // A notice on screen keeps a still picture from skipping its presents, so
  // the notice appears and goes away on time.
  return (rewind_open() || g_open || notice_showing() || g_notice.on_screen) ? 1 : 0;
}
void host_overlay_frame_done() {}
void host_osd_toast(const char* text, int32_t ms) {
  // The observer is told first, before any check, so it also receives calls that show nothing and
  // must cope with a null text or a time of zero or less.
  if (g_toast_observer) g_toast_observer(text, ms);
  if (!text || !text[0] || ms <= 0) return;
  const uint64_t until = sdl::GetTicks() + static_cast<uint64_t>(ms);
  // The same notice again while it shows (a card written frame by frame,
  // a held key) only stays up longer.
  if (notice_showing() && std::strncmp(g_notice.text, text, kNoticeChars) == 0) {
    // The strip is already drawn, so only the end time moves. Text longer than 72 characters is
    // matched by its first 72, which is all that the buffer kept of it.
    g_notice.until_ms = until;
    return;
  }
  // The same words on standard error, for a run nobody watches.
  std::fprintf(stderr, "quillrune: notice: %s\n", text);
  std::snprintf(g_notice.text, sizeof g_notice.text, "%s", text);
  const int32_t chars = static_cast<int32_t>(std::strlen(g_notice.text));
  g_notice.w = chars * 8 + 2 * kNoticePad;
  // The canvas takes the text's own width as its row length, so w must be set first. A text of 10
  // characters gives 88 x 16.
  const Canvas c{g_notice.pixels, g_notice.w, kNoticeH};
  fill_on(c, 0, 0, c.w, c.h, kBand);
  text_on(c, kNoticePad, kNoticePad, g_notice.text, 0xFFFFFFFFu, 1);
  g_notice.until_ms = until;
}
void host_osd_toast_observer_set(void (*observer)(const char*, int32_t)) {
  g_toast_observer = observer;
}
void host_osd_set_status_text(const char*) {}

namespace {

// Copies an image into a streaming texture and draws it at d. The caller owns the texture and its
// recorded size between calls, so an image that keeps its size reuses the same texture.
void upload_draw(SDL_Renderer* renderer, SDL_Texture** texture, int32_t* tex_w, int32_t* tex_h, const uint32_t* pixels,
                 int32_t width, int32_t height, const sdl::FRect& d) {
  if (!renderer || !texture || !pixels || width <= 0 || height <= 0) return;
  if (!*texture || *tex_w != width || *tex_h != height) {
    sdl::DestroyTexture(*texture);
    *texture = sdl::CreateStreamingTexture(renderer, width, height);
    // The recorded size is left alone on failure; the null texture alone makes the next call try
    // again.
    if (!*texture) return;
    sdl::SetTextureBlendModeBlend(*texture);
    *tex_w = width;
    *tex_h = height;
  }
  void* dst = nullptr;
  int pitch = 0;
  if (!sdl::LockTexture(*texture, &dst, &pitch)) return;
  // Copied row by row because a locked texture's pitch may be larger than width * 4 bytes.
  for (int32_t row = 0; row < height; ++row)
    std::memcpy(static_cast<uint8_t*>(dst) + size_t(row) * pitch, pixels + size_t(row) * width, size_t(width) * 4);
  sdl::UnlockTexture(*texture);
  sdl::RenderTexture(renderer, *texture, nullptr, &d);
}

void overlay_upload_draw(SDL_Renderer* renderer, SdlImage& image, const uint32_t* pixels, int32_t width, int32_t height,
                         const sdl::FRect& d) {
  upload_draw(renderer, &image.texture, &image.w, &image.h, pixels, width, height, d);
}

}  // namespace

// A target width or height of 0 means the image's own size in that direction. x is fixed at the
// left edge.
void host_overlay_upload_sdl(SDL_Renderer* renderer, SDL_Texture** texture, int32_t* tex_w, int32_t* tex_h,
                             const uint32_t* pixels, int32_t width, int32_t height, int32_t y, int32_t target_w,
                             int32_t target_h) {
  const sdl::FRect d{0.0f, float(y), float(target_w ? target_w : width), float(target_h ? target_h : height)};
  upload_draw(renderer, texture, tex_w, tex_h, pixels, width, height, d);
}

void host_overlays_present_sdl(SDL_Renderer* renderer) {
  if (!renderer) return;
  if (renderer != g_sdl_renderer) {
    // Textures die with the renderer that made them; a new one starts over.
    g_layer3_tex = SdlImage{};
    g_menu_tex = SdlImage{};
    g_notice_tex = SdlImage{};
    g_sdl_renderer = renderer;
  }
  // The size that the layers are placed in: the logical presentation if one is set, else the real
  // output size, else 640 x 480, so that the scaling below never works with zero.
  int ow = 0, oh = 0;
  if (!sdl::GetRenderLogicalPresentation(renderer, &ow, &oh) || ow <= 0 || oh <= 0) {
    if (!sdl::GetCurrentRenderOutputSize(renderer, &ow, &oh) || ow <= 0 || oh <= 0) ow = 640, oh = 480;
  }
  const uint32_t* px = nullptr;
  int32_t w = 0, h = 0;
  if (host_overlay_layer3_image(&px, &w, &h)) {
    const int64_t product = int64_t(h) * oh;
    const int32_t scaled = product < 3840 ? h : int32_t(product / 480);
    const int32_t y = oh - int32_t(host_overlay_layer3_alpha() * float(scaled) + 0.5f);
    host_overlay_upload_sdl(renderer, &g_layer3_tex.texture, &g_layer3_tex.w, &g_layer3_tex.h, px, w, h, y, ow, scaled);
  }
  if (savestate_menu_image(&px, &w, &h))
    host_overlay_upload_sdl(renderer, &g_menu_tex.texture, &g_menu_tex.w, &g_menu_tex.h, px, w, h, 0, ow, oh);
  // The notice goes over everything, the menu included ("Saved slot 3" is
  // said while the menu is open). As the OpenGL present places it: whole
  // multiples of the 480-line space, a margin of eight of its pixels.
  if (host_osd_image(&px, &w, &h)) {
    // The whole-number scale is held between 1 and 8. At 1080 lines, 1080 / 480 gives 2, so the
    // margin is 16 and the strip is drawn 32 high; below 480 lines it keeps its own size.
    const int32_t n = oh / 480 < 1 ? 1 : oh / 480 > 8 ? 8 : oh / 480, m = 8 * n;
    overlay_upload_draw(renderer, g_notice_tex, px, w, h, sdl::FRect{float(m), float(m), float(n * w), float(n * h)});
  }
}

// ---- rewind: absent ----

int rewind_enabled() {
  return 0;
}
int rewind_open() {
  return 0;
}
int rewind_snapshot_count() {
  return 0;
}
int rewind_title_blocked() {
  return g_rewind_title_blocked ? 1 : 0;
}
void rewind_set_title_blocked(int flag) {
  // Any nonzero flag is stored as true. The value lasts until the next call or
  // savestate_menu_state_reset.
  g_rewind_title_blocked = flag != 0;
}
void rewind_set_depth(int32_t) {}
void rewind_set_interval(int32_t) {}
void rewind_set_enabled(int32_t) {}
void rewind_set_title(uint32_t, uint32_t) {}
int rewind_begin() {
  return 0;
}
void rewind_tick(uint64_t) {}
void rewind_capture_frame() {}
void rewind_safe_point(CpuContext*, uint32_t) {}
void rewind_nav_input(int, int, int, int) {}
void rewind_shutdown() {}

// ---- master volume ----

int32_t audio_volume_get() {
  return g_volume;
}
void audio_volume_set(int32_t percent) {
  // Keeps the volume within 0 to 100 for the setter and for steps: 95 with a step of 10 ends at
  // 100, not 105.
  g_volume = percent < 0 ? 0 : percent > 100 ? 100 : percent;
}
void audio_volume_adjust(int32_t step) {
  audio_volume_set(g_volume + step);
}
