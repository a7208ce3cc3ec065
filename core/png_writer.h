#pragma once
// The PNG writer of screenshots and texture dumps: 8-bit RGB or RGBA, the
// image stored uncompressed inside a valid zlib stream (stored deflate
// blocks), so writing costs a copy and two checksums.
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Writes the whole PNG (signature, IHDR, one IDAT, IEND) of width x height
// packed RGB bytes, top row first, to an open binary stream, which the caller
// closes. 1 when the stream shows no error afterwards; 0 when memory ran out,
// the size is negative or too large, or the stream failed.
int png_write_stored(FILE* file, const uint8_t* rgb, int width, int height);
// The same with four bytes a pixel (red, green, blue, alpha; colour type 6).
int png_write_stored_rgba(FILE* file, const uint8_t* rgba, int width, int height);

// The same writer under the software present route's name.
inline bool png_write_minimal(FILE* file, const uint8_t* rgb, int width, int height) {
  return png_write_stored(file, rgb, width, height) == 1;
}

// One chunk: big-endian length, type, data, CRC-32 of type and data.
// 1 when every write succeeded.
int png_write_chunk(FILE* file, const char type[4], const uint8_t* data, uint32_t length);
inline int host_png_write_chunk(FILE* file, const char type[4], const uint8_t* data, uint32_t length) {
  return png_write_chunk(file, type, data, length);
}

// Publishes a PNG at path: written under a temporary name in the same folder,
// flushed and renamed over the target. 1 on success; 0 on any failure, which
// leaves neither the target nor the temporary file behind.
int png_save_file(const char* path, const uint8_t* rgb, int width, int height);

// Allocation seam of the writer and of the screenshot capture (tests make it
// fail). Null restores malloc; blocks are always released with free.
void png_alloc_set(void* (*alloc)(size_t size));
void* png_alloc(size_t size);
