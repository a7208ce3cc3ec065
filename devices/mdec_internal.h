#pragma once
// Building blocks of the MDEC decoder, open to its tests: the scalar formulas
// and the vector paths that must equal them.
#include <cstdint>

// Block of 64 coefficients held column by column (row i = column i of the
// picture block); scale table as stored (transposed, >> 3). Output: 64 samples
// row-major, each -128..127.
void mdec_idct_scalar(const int16_t* block, const int16_t* scale, int16_t* out);
void mdec_idct_simd(const int16_t* block, const int16_t* scale, int16_t* out);
void mdec_idct_dc(const int16_t* block, const int16_t* scale, int16_t* out);

// 24-bit conversion of eight pixels (Y, Cr, Cb each -128..127) into 24 bytes.
void mdec_rgb24_scalar(const int16_t* y, const int16_t* cr, const int16_t* cb, int output_signed, uint8_t* out);
void mdec_rgb24_simd(const int16_t* y, const int16_t* cr, const int16_t* cb, int output_signed, uint8_t* out);

// Runs the start-up self-check; returns the name of the failed check, or null.
const char* mdec_self_check();
// Guest cycles per video frame used by mdec_active_within.
constexpr uint64_t kMdecFrameCycles = 338688;
