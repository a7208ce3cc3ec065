/*
 * Sets up how a netplay match is shown: the software rasterizer holds the VRAM, and the picture
 * comes either from OpenGL drawing alongside it or from an SDL renderer with a texture. The init
 * step picks the route by whether OpenGL is ready, and the three global flags carry that choice to
 * the size helpers and the readiness test. On the SDL route it calls the prepare step, which makes
 * the renderer, the texture and the staging pixels in that order, each when absent, so a call
 * after a failure goes on where the last one stopped.
 */
#include "app/netplay_present.h"

#include <cstdint>
#include <cstdio>

#include "app/frame_hook.h"
#include "app/host_pacing.h"
#include "app/host_refresh.h"
#include "app/host_video.h"
#include "app/host_window.h"
#include "app/startup_settings.h"
#include "diag/latency.h"
#include "gl/gl_renderer.h"
#include "gpu/backend.h"
#include "gpu/soft_raster.h"
#include "platform/sdl_layer.h"

uint8_t g_netplay_sw_configured = 0, g_netplay_scale_pinned = 0, g_netplay_sw_forced = 0;

namespace {

SDL_Renderer* sdl_create(SDL_Window* window) {
  return sdl::CreateRenderer(window, nullptr);
}
bool sdl_vsync(SDL_Renderer* renderer, int vsync) {
  return sdl::SetRenderVSync(renderer, vsync);
}
const NetplayPresentOps kSdlOps{sdl_create, sdl_vsync};
const NetplayPresentOps* g_ops = &kSdlOps;

int32_t clamp_user_scale(int32_t s, int32_t hi) {
  return s < 1 ? 1 : s > hi ? hi : s;
}

bool held_at_1x() {
  // One flag is enough. The software route pins the scale before it calls prepare, so its first
  // renderer and texture already get 1x sizes.
  return g_netplay_sw_configured || g_netplay_dual_raster || g_netplay_scale_pinned;
}

bool vulkan_in_use() {
  return g_renderer_kind == BACKEND_VULKAN;
}

}  // namespace

void netplay_present_ops_set(const NetplayPresentOps* ops) {
  // The pointer is kept and the table is not copied, so a caller's table must stay alive until it
  // is replaced.
  g_ops = ops ? ops : &kSdlOps;
}

void netplay_present_reset() {
  g_netplay_sw_configured = g_netplay_scale_pinned = g_netplay_sw_forced = 0;
}

int32_t netplay_present_logical_width(uint32_t aspect_w, uint32_t aspect_h, int32_t lines) {
  if (aspect_h == 0) return 640;
  // The product is taken in 64 bits so that a large aspect value cannot overflow. 16:9 at 480
  // lines gives 7680 / 9 = 853, and 4:3 gives 640.
  const int64_t w = static_cast<int64_t>(aspect_w) * lines / aspect_h;
  return w > 0 && w <= INT32_MAX ? static_cast<int32_t>(w) : 640;
}

int32_t netplay_present_texture_scale(int32_t user_scale, bool at_1x) {
  return at_1x ? 1 : clamp_user_scale(user_scale, 32);
}

int32_t netplay_present_staging_scale(int32_t user_scale, bool at_1x) {
  return at_1x ? 1 : clamp_user_scale(user_scale, 4);
}

bool netplay_sw_present_ready() {
  return g_netplay_dual_raster && g_gl_ready && !g_netplay_sw_forced && get_cpu_auth_dual();
}

int netplay_sw_present_prepare() {
  SDL_Window* window = host_game_window();
  if (!window) return -1;
  const bool at_1x = held_at_1x();
  if (!host_sdl_renderer()) {
    // SDL reads this hint while it creates a renderer, so it has to be set first.
    sdl::SetHint("SDL_RENDER_DRIVER", "opengl");
    const bool want_vsync = host_driver_vsync_applies();
    SDL_Renderer* r = g_ops->create_renderer(window);
    if (r) {
      if (want_vsync) g_ops->set_vsync(r, 1);
    } else {
      // The second try goes without vsync: a driver that refused once may
      // refuse its vsync path again.
      r = g_ops->create_renderer(window);
      if (!r) {
        std::fprintf(stderr, "quillrune: netplay SW present: SDL_CreateRenderer failed: %s\n", sdl::GetError());
        return -1;
      }
    }
    host_sdl_renderer_adopt(r);
    // At a user scale of 2 this is 960 lines, and a 4:3 aspect then gives a logical width of 1280.
    const int32_t lines = at_1x ? 480 : clamp_user_scale(g_internal_scale, 32) * 480;
    const int32_t width = netplay_present_logical_width(g_present_aspect_w, g_present_aspect_h, lines);
    g_present_logical_width = width;
    sdl::SetRenderLogicalPresentation(r, width, lines, sdl::LOGICAL_PRESENTATION_LETTERBOX);
  }
  if (!host_present_texture()) {
    const int32_t k = netplay_present_texture_scale(g_internal_scale, at_1x);
    if (present_texture_ensure(640 * k, 576 * k) != 0) {
      std::fprintf(stderr, "quillrune: netplay SW present: SDL_CreateTexture failed: %s\n", sdl::GetError());
      return -1;
    }
  }
  if (present_pixels()) return 0;
  const size_t count = netplay_present_staging_pixels(netplay_present_staging_scale(g_internal_scale, at_1x));
  if (present_pixels_capacity() >= count) return 0;
  if (!present_pixels_reserve(count)) {
    std::fprintf(stderr, "quillrune: netplay SW present: staging alloc failed\n");
    return -1;
  }
  return 0;
}

void netplay_sw_present_init() {
  soft_set_shadow_mode(1);
  const bool gl = g_gl_ready != 0;
  // An already configured session takes this short way: it puts the backend scale and pin back for
  // the route in force and leaves the renderer, the VRAM and the log alone.
  if (g_netplay_sw_configured) {
    if (gl && g_netplay_sw_forced) {
      backend_set_scale(1);
      g_netplay_scale_pinned = 1;
    } else if (gl && g_netplay_dual_raster && get_cpu_auth_dual()) {
      backend_select(BACKEND_OPENGL);
      set_cpu_auth_dual(1);
      backend_set_scale(clamp_user_scale(g_internal_scale, 32));
      g_netplay_scale_pinned = 1;
    } else if (!gl && !vulkan_in_use() && host_sdl_renderer() && host_present_texture() && present_pixels()) {
      backend_set_scale(1);
      g_netplay_scale_pinned = 1;
    }
    return;
  }
  // OpenGL drawing alone may hold newer VRAM than the CPU side, so it is synced before the
  // software rasterizer becomes the authority.
  if (gl && backend_kind() == BACKEND_OPENGL && !g_netplay_dual_raster) sync_cpu();
  if (vulkan_in_use()) {
    // The Vulkan renderer is compiled out of this build: nothing to sync or shut down.
    g_renderer_kind = BACKEND_SOFTWARE;
    g_netplay_dual_raster = 0;
  }
  if (gl) {
    const int32_t s = clamp_user_scale(g_internal_scale, 32);
    backend_select(BACKEND_OPENGL);
    set_cpu_auth_dual(1);
    backend_set_scale(s);
    g_netplay_sw_forced = 0;
    g_netplay_dual_raster = 1;
    g_netplay_scale_pinned = 1;
    // OpenGL has just been selected and rescaled, so its VRAM is staged again and the last
    // presented picture is dropped before the session counts as configured.
    restage_vram_after_savestate();
    invalidate_present();
    g_netplay_sw_configured = 1;
    latency_set_backend_name("opengl");
    std::fprintf(stderr, "quillrune: netplay dual-raster (SW@1x CPU-auth + OpenGL@%dx present; no FBO readback)\n", s);
  } else {
    g_netplay_sw_forced = 1;
    set_cpu_auth_dual(0);
    backend_select(BACKEND_SOFTWARE);
    backend_set_scale(1);
    g_netplay_scale_pinned = 1;
    g_netplay_dual_raster = 0;
    if (netplay_sw_present_prepare() != 0) {
      // With this flag at 0 a later init call runs the full setup again, while the forced and
      // pinned flags keep the software route at 1x.
      g_netplay_sw_configured = 0;
      std::fprintf(stderr,
                   "quillrune: netplay SW GPU forced but present path failed (expect black/empty window \xE2\x80\x94 "
                   "will retry)\n");
    } else {
      g_netplay_sw_configured = 1;
      latency_set_backend_name("software");
      std::fprintf(stderr, "quillrune: netplay software GPU (CPU-authoritative VRAM; sim scale 1)\n");
    }
  }
  std::fflush(stderr);
}
