#pragma once
// The software present route's texture, beside the SDL-shaped layer.
#include "platform/sdl_layer.h"

namespace sdl {

// A streaming texture for opaque 0xFFRRGGBB pixels, taken in as they lie in
// memory (RGB888, the format of an X window's pixels) and drawn without
// blending: the same picture as ARGB8888 with opaque alpha, which a software
// renderer then copies or scales straight into the window.
SDL_Texture* CreateOpaqueStreamingTexture(SDL_Renderer* renderer, int w, int h);

}  // namespace sdl
