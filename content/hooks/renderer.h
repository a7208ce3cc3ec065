// The renderer services the texture-pack session calls.
#pragma once

#include <cstdint>

// Drops every cached replacement texture (a texture pack changed under it).
void clear_hd_texture_cache();
void set_hd_texture_mode(int32_t mode);

void gl_sync_named(const char* name);

// 1 and the image size of a cached HD replacement with both identifiers.
int32_t hd_texture_cache_find(uint64_t id0, uint64_t id1, int32_t* width, int32_t* height);
