// The renderer services the texture-pack session calls.
#pragma once

#include <cstdint>

// Drops every cached replacement texture (a texture pack changed under it).
void clear_hd_texture_cache();
void set_hd_texture_mode(int32_t mode);

void gl_sync_named(const char* name);
