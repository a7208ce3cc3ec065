#pragma once
#include <cstdint>
#include <filesystem>

// SHA-256 of a whole file, read in 1 MiB pieces.
// 0: digest written; 1: the file cannot be opened; 2: a read failed (digest untouched).
int file_sha256(const std::filesystem::path& path, uint8_t digest[32]);
