// The SAVE STATES menu image probed pixel by pixel for the three scroll
// positions, thumbnails and empty slots, plus the menu state, the empty
// overlay layers, inert rewind and the master volume.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/sdl_layer.h"
#include "state/host_ui.h"
#include "core/hooks/safepoint_services.h"
#include "state/savestate.h"
#include "state/savestate_slots.h"
#include "state/state_fixture.h"
#include "support/test_support.h"

namespace qrtest {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kBand = 0xFF171B25u, kBack = 0xFF0F1118u, kGold = 0xFFFFD24Du, kPlainFrame = 0xFF303746u,
                   kSelectedCard = 0xFF2B2830u, kPlainCard = 0xFF191D27u, kRange = 0xFF7F8796u;

class MenuImageTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    savestate_service_reset();
    savestate_menu_state_reset();
    savestate_set_disc_token(0);
    savestate_isolate_legacy(dir.path().c_str(), kBios, kEntry, "openbios", 0);
  }
  void TearDown() override {
    savestate_menu_state_reset();
    savestate_service_reset();
    StateTest::TearDown();
  }
  fs::path slot_file(int slot, const char* ext) {
    char path[600];
    EXPECT_EQ(savestate_slot_path(slot, path, sizeof path), 1);
    return fs::path(path).replace_extension(ext);
  }
  // A thumbnail whose pixel (x, y) reads 0x00XXYY00 + tag (alpha left 0).
  void write_thumb(int slot, uint32_t tag) {
    std::vector<uint32_t> file(3 + kThumbWidth * kThumbHeight);
    file[0] = kThumbMagic;
    file[1] = kThumbWidth;
    file[2] = kThumbHeight;
    for (int y = 0; y < kThumbHeight; ++y)
      for (int x = 0; x < kThumbWidth; ++x) file[3 + y * kThumbWidth + x] = uint32_t(x) << 16 | uint32_t(y) << 8 | tag;
    write_file(slot_file(slot, ".thumb"), file.data(), file.size() * 4);
  }
  const uint32_t* open_at(int slot) {
    savestate_menu_set(1, slot);
    const uint32_t* px = nullptr;
    int32_t w = 0, h = 0;
    EXPECT_EQ(savestate_menu_image(&px, &w, &h), 1);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    return px;
  }
  static uint32_t at(const uint32_t* px, int x, int y) { return px[y * 640 + x]; }

  TempDir dir;
};

TEST_F(MenuImageTest, ClosedMenuHasNoImage) {
  const uint32_t* px = reinterpret_cast<const uint32_t*>(1);
  int32_t w = 5, h = 5;
  EXPECT_EQ(savestate_menu_image(&px, &w, &h), 0);
  EXPECT_EQ(px, nullptr);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(host_overlay_visible(), 0);
  savestate_menu_set(1, 0);
  EXPECT_EQ(host_overlay_visible(), 1);
}

TEST_F(MenuImageTest, ScrollPositionAndHighlightFollowTheSelectedSlot) {
  struct Case {
    int slot;
    int highlighted_card;
    // Row 42 of the range text's first two glyphs: "0" sets x=25, "1" only 26-27;
    // the second glyph ("1", "5" or "0") at x=32..39.
    bool first_is_one;
    uint32_t second_glyph_row0;
  } cases[] = {{0, 0, false, 0x0C}, {5, 1, false, 0x3F}, {11, 2, true, 0x3E}};
  for (const Case& c : cases) {
    const uint32_t* px = open_at(c.slot);
    EXPECT_EQ(at(px, 0, 0), kBand);
    EXPECT_EQ(at(px, 5, 50), kBack);
    EXPECT_EQ(at(px, 600, 470), kBand);
    EXPECT_EQ(at(px, 25, 42) == kRange, !c.first_is_one) << c.slot;
    EXPECT_EQ(at(px, 26, 42), kRange) << c.slot;
    for (int bit = 0; bit < 8; ++bit)
      EXPECT_EQ(at(px, 32 + bit, 42) == kRange, ((c.second_glyph_row0 >> bit) & 1) != 0) << c.slot << " bit " << bit;
    for (int k = 0; k < 3; ++k) {
      const int y0 = 58 + 114 * k;
      const bool sel = k == c.highlighted_card;
      EXPECT_EQ(at(px, 28, y0), sel ? kGold : kPlainFrame) << c.slot << " card " << k;
      EXPECT_EQ(at(px, 611, y0 + 107), sel ? kGold : kPlainFrame) << c.slot << " card " << k;
      EXPECT_EQ(at(px, 100, y0 + 50), sel ? kSelectedCard : kPlainCard) << c.slot << " card " << k;
      // "SELECT": the S's top row is bits 1..4.
      EXPECT_EQ(at(px, 525, y0 + 82) == kGold, sel) << c.slot << " card " << k;
    }
  }
}

TEST_F(MenuImageTest, ThumbnailsAreScaledAndMissingFilesShowNewPlaceholders) {
  // The picture after its state, as a save writes them: one older than its
  // state is not shown.
  write_text(slot_file(0, ".pst"), "state");
  write_thumb(0, 0x07);
  write_text(slot_file(2, ".pst"), "");  // empty: still a new slot
  const uint32_t* px = open_at(0);

  // Slot 0's thumbnail: nearest sampling, alpha forced.
  struct Probe {
    int x, y;  // inside the 136 x 102 box
  } probes[] = {{0, 0}, {135, 101}, {68, 51}, {17, 90}};
  for (const Probe& p : probes) {
    const uint32_t tx = uint32_t(p.x * 128 / 136), ty = uint32_t(p.y * 96 / 102);
    EXPECT_EQ(at(px, 146 + p.x, 61 + p.y), 0xFF000000u | tx << 16 | ty << 8 | 0x07) << p.x << "," << p.y;
  }
  // Slot 1 has no thumbnail: the framed box and "NEW" (N's top row: bits 0, 1, 5, 6).
  const int y1 = 58 + 114;
  EXPECT_EQ(at(px, 146, y1 + 3), 0xFF3A4352u);
  EXPECT_EQ(at(px, 150, y1 + 10), 0xFF242A35u);
  const bool n_row0[8] = {true, true, false, false, false, true, true, false};
  for (int bit = 0; bit < 8; ++bit) EXPECT_EQ(at(px, 197 + bit, y1 + 46) == 0xFF707887u, n_row0[bit]) << bit;

  // Dates: slot 0's file has one ("2" starts at 306); slots 1 and 2 read "NEW SLOT".
  bool slot0_date_drawn = false;
  for (int x = 306; x < 306 + 16 * 8; ++x)
    for (int y = 58 + 42; y < 58 + 50; ++y) slot0_date_drawn |= at(px, x, y) == 0xFFFFFFFFu;
  EXPECT_TRUE(slot0_date_drawn);
  for (int k = 1; k < 3; ++k) {
    const int y0 = 58 + 114 * k;
    for (int bit = 0; bit < 8; ++bit) EXPECT_EQ(at(px, 306 + bit, y0 + 42) == 0xFFB2B8C2u, n_row0[bit]) << k;
    // "NEW SLOT" is eight glyphs: the ninth cell is empty.
    for (int x = 306 + 64; x < 306 + 80; ++x) EXPECT_EQ(at(px, x, y0 + 42), kPlainCard) << k;
  }
}

TEST_F(MenuImageTest, TitleLinesAndTheirGlyphs) {
  const uint32_t* px = open_at(0);
  // "SAVE STATES" at scale 2: the S's top row covers bits 1..4, each a 2 x 2 block.
  EXPECT_EQ(at(px, 24, 14), kBand);
  EXPECT_EQ(at(px, 26, 14), kGold);
  EXPECT_EQ(at(px, 33, 15), kGold);
  EXPECT_EQ(at(px, 34, 14), kBand);
  // "F7 MENU": F's top row is bits 0..6; the 7 follows 8 pixels on.
  for (int bit = 0; bit < 8; ++bit) EXPECT_EQ(at(px, 432 + bit, 18) == 0xFFB8BDC8u, bit < 7) << bit;
  EXPECT_EQ(at(px, 440, 18), 0xFFB8BDC8u);  // 7's top row 0x3F
  // Keys line at (32, 454): "K" top row 0x67 = bits 0, 1, 2, 5, 6.
  EXPECT_EQ(at(px, 32, 454), 0xFFB8BDC8u);
  EXPECT_EQ(at(px, 35, 454), kBand);
}

TEST_F(MenuImageTest, ImageIsRedrawnOnlyWhenInvalidated) {
  const uint32_t* px = open_at(1);
  const uint32_t before = at(px, 146 + 10, 172 + 3 + 10);
  write_thumb(1, 0x55);
  savestate_menu_image(&px, nullptr, nullptr);
  EXPECT_EQ(at(px, 146 + 10, 172 + 3 + 10), before);  // loading never invalidates
  savestate_menu_invalidate();
  savestate_menu_image(&px, nullptr, nullptr);
  EXPECT_EQ(at(px, 146 + 10, 172 + 3 + 10) & 0xFF, 0x55u);
}

// The software present path: the menu image is stretched over the whole
// output, opaque, and redrawn into a new texture when the renderer changes.
TEST_F(MenuImageTest, SoftwarePathStretchesTheMenuOverTheOutput) {
  ASSERT_TRUE(sdl::Init(sdl::INIT_VIDEO)) << sdl::GetError();
  SDL_Window* window = sdl::CreateWindow("menu", 320, 240, sdl::WINDOW_HIDDEN);
  ASSERT_NE(window, nullptr) << sdl::GetError();
  for (int pass = 0; pass < 2; ++pass) {
    SDL_Renderer* renderer = sdl::CreateRenderer(window, "software");
    ASSERT_NE(renderer, nullptr) << sdl::GetError();
    sdl::SetRenderDrawColor(renderer, 255, 0, 0, 255);
    sdl::RenderClear(renderer);
    savestate_menu_set(0, 0);
    host_overlays_present_sdl(renderer);  // closed: nothing drawn
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    ASSERT_TRUE(sdl::RenderReadPixelsRGB(renderer, rgb, &w, &h));
    ASSERT_EQ(w, 320);
    EXPECT_EQ(rgb[(120 * w + 160) * 3], 255);

    open_at(0);
    host_overlays_present_sdl(renderer);
    ASSERT_TRUE(sdl::RenderReadPixelsRGB(renderer, rgb, &w, &h));
    auto px = [&](int x, int y) {
      const uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
      return 0xFF000000u | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    };
    EXPECT_EQ(px(2, 2), kBand) << pass;              // header band
    EXPECT_EQ(px(50, 54), kSelectedCard) << pass;    // (100, 108) of the menu
    EXPECT_EQ(px(50, 54 + 57), kPlainCard) << pass;  // (100, 222): the next card
    EXPECT_EQ(px(300, 235), kBand) << pass;          // footer band
    sdl::DestroyRenderer(renderer);
  }
  sdl::DestroyWindow(window);
  sdl::Quit();
}

// A notice is the OSD layer while it lasts: a dark strip with the text in the
// menu's font, said once on standard error, and one present more once gone.
TEST(MenuStateTest, ANoticeIsTheOsdImageWhileItLasts) {
  savestate_menu_state_reset();
  testing::internal::CaptureStderr();
  host_osd_toast("Volume 85%", 60000);
  host_osd_toast("Volume 85%", 60000);  // the same again only lasts longer
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "quillrune: notice: Volume 85%\n");
  const uint32_t* px = nullptr;
  int32_t w = 0, h = 0;
  ASSERT_EQ(host_osd_image(&px, &w, &h), 1);
  EXPECT_EQ(w, 10 * 8 + 8);
  EXPECT_EQ(h, 16);
  EXPECT_STREQ(host_osd_notice_text(), "Volume 85%");
  EXPECT_EQ(host_overlay_visible(), 1);
  EXPECT_EQ(px[0], kBand);
  // 'V' (font row 0 = 0x33: columns 0, 1, 4, 5) at the strip's padding of 4.
  EXPECT_EQ(px[4 * w + 4], 0xFFFFFFFFu);
  EXPECT_EQ(px[4 * w + 6], kBand);
  EXPECT_EQ(px[4 * w + 8], 0xFFFFFFFFu);

  // A short one goes by itself; the present after it still happens, so a
  // still picture does not keep it.
  testing::internal::CaptureStderr();
  host_osd_toast("Fast forward: off", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "quillrune: notice: Fast forward: off\n");
  const uint64_t start = sdl::GetTicks();
  while (host_osd_notice_text() && sdl::GetTicks() - start < 10000) sdl::Delay(5);
  EXPECT_EQ(host_osd_notice_text(), nullptr);
  EXPECT_EQ(host_overlay_visible(), 1) << "the last present showed it";
  EXPECT_EQ(host_osd_image(&px, &w, &h), 0);
  EXPECT_EQ(host_overlay_visible(), 0);
  savestate_menu_state_reset();
}

TEST(MenuStateTest, SlotClampVolumeAndInertNeighbours) {
  savestate_menu_state_reset();
  EXPECT_EQ(savestate_menu_set(1, 15), 11);
  EXPECT_EQ(savestate_menu_set(1, -3), 0);
  EXPECT_EQ(savestate_menu_is_open(), 1);
  EXPECT_EQ(savestate_menu_set(0, 4), 4);
  EXPECT_EQ(savestate_menu_is_open(), 0);

  struct Vol {
    int32_t start, step, result;
  } vols[] = {{95, 10, 100}, {5, -10, 0}, {50, 5, 55}};
  for (const Vol& v : vols) {
    audio_volume_set(v.start);
    audio_volume_adjust(v.step);
    EXPECT_EQ(audio_volume_get(), v.result);
  }
  audio_volume_set(250);
  EXPECT_EQ(audio_volume_get(), 100);

  const uint32_t* px = nullptr;
  int32_t w = 1, h = 1;
  EXPECT_EQ(host_osd_image(&px, &w, &h), 0);
  EXPECT_EQ(host_overlay_layer2_image(&px, &w, &h), 0);
  EXPECT_EQ(host_overlay_layer3_image(&px, &w, &h), 0);
  EXPECT_EQ(w + h, 0);
  EXPECT_EQ(host_overlay_layer3_alpha(), 0.0f);
  EXPECT_EQ(rewind_begin(), 0);
  EXPECT_EQ(rewind_open() + rewind_enabled() + rewind_snapshot_count(), 0);
  rewind_set_title_blocked(1);
  EXPECT_EQ(rewind_title_blocked(), 1);
  savestate_menu_state_reset();
  EXPECT_EQ(audio_volume_get(), 100);
}

}  // namespace
}  // namespace qrtest
