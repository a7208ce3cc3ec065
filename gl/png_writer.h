#pragma once
// TEMPORARY: replaced by the pacer branch at merge.
#include <cstdint>
int png_save_file(const char* path, const uint8_t* rgb, int w, int h);
