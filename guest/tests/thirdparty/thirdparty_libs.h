/* The libraries as the thirdparty program uses them: only what a console
 * without a C library, a file system or a floating-point unit can run. */
#ifndef GUEST_TESTS_THIRDPARTY_LIBS_H
#define GUEST_TESTS_THIRDPARTY_LIBS_H

#define STBI_NO_STDIO
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#define STBI_NO_SIMD
#define STBI_NO_THREAD_LOCALS
#define STBI_NO_FAILURE_STRINGS
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
#include <stb_image.h>

#define STB_SPRINTF_NOFLOAT
/* The R3000 faults on unaligned words. */
#define STB_SPRINTF_NOUNALIGNED
#include <stb_sprintf.h>

#define XXH_NO_LONG_LONG
#define XXH_NO_STDLIB
#define XXH_INLINE_ALL
#include <xxhash.h>

#endif
