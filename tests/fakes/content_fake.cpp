/*
 * Each texture-pack or translation hook appends one line of text to a shared list, so a test can
 * compare strings to learn which hooks ran, in what order and with which arguments. The two
 * switches are only reported back: recording does not depend on them, so a hook called while
 * tracking is off still shows up. Start each scenario with fake_texpack_reset, since the list
 * otherwise carries over.
 */
#include "fakes/content_fake.h"

#include <fmt/format.h>

#include "content/texpack.h"
#include "core/hooks/translation.h"
#include "gpu/backend.h"

namespace {
bool g_tracking = false;
bool g_dumping = false;
std::vector<std::string> g_calls;
}  // namespace

void fake_texpack_reset(bool tracking, bool dumping) {
  g_tracking = tracking;
  g_dumping = dumping;
  g_calls.clear();
}

const std::vector<std::string>& fake_texpack_calls() {
  // This is a live reference: later hooks append to it and a reset empties it, so copy the list to
  // keep it.
  return g_calls;
}

int texpack_tracking_active() {
  return g_tracking ? 1 : 0;
}
int texpack_dump_enabled() {
  return g_dumping ? 1 : 0;
}
void texpack_vram_reset(uint16_t*) {
  g_calls.push_back("vram_reset");
}
void texpack_track_drawn(int x, int y, int w, int h) {
  g_calls.push_back(fmt::format("drawn {} {} {} {}", x, y, w, h));
}
void texpack_track_upload_begin(int x, int y, int w, int h) {
  g_calls.push_back(fmt::format("upload_begin {} {} {} {}", x, y, w, h));
}
void texpack_track_upload(int x, int y, int w, int h, const uint16_t*) {
  g_calls.push_back(fmt::format("upload {} {} {} {}", x, y, w, h));
}
void texpack_track_copy_begin(int sx, int sy, int dx, int dy, int w, int h) {
  g_calls.push_back(fmt::format("copy_begin {} {} {} {} {} {}", sx, sy, dx, dy, w, h));
}
void texpack_track_copy_end() {
  g_calls.push_back("copy_end");
}
void texpack_note_textured_draw(uint16_t page, uint16_t clut_x, uint16_t clut_y, const TexelBox* box, uint32_t window,
                                uint32_t semi) {
  // The box is read here, so it must not be null; its corners are logged as umin, vmin, umax,
  // vmax.
  g_calls.push_back(fmt::format("note page={} clut={},{} box={},{},{},{} win={} semi={}", page, clut_x, clut_y,
                                box->umin, box->vmin, box->umax, box->vmax, window, semi));
}
void xlate_on_vram_upload(int x, int y, int w, int h) {
  g_calls.push_back(fmt::format("xlate {} {} {} {}", x, y, w, h));
}
