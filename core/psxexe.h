#pragma once
// Reading and checking PS-X EXE files: a 2048-byte header followed by the code
// and data that the console copies to one place in main RAM.
//
// Every operation reports failure by its result and leaves a readable text in
// the message string the caller passes in; none throws. A failing step
// replaces the message with its own text; a passing header check may still
// leave a warning there.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr size_t kPsxExeHeaderSize = 2048;

// Header fields (little-endian 32-bit words unless noted).
inline constexpr size_t kPsxExeMagicOffset = 0x000;  // 8 ASCII bytes "PS-X EXE"
inline constexpr size_t kPsxExeEntryOffset = 0x010;
inline constexpr size_t kPsxExeGpOffset = 0x014;
inline constexpr size_t kPsxExeLoadAddressOffset = 0x018;
inline constexpr size_t kPsxExeCodeSizeOffset = 0x01C;
inline constexpr size_t kPsxExeBssAddressOffset = 0x028;
inline constexpr size_t kPsxExeBssSizeOffset = 0x02C;
inline constexpr size_t kPsxExeStackOffset = 0x038;
inline constexpr size_t kPsxExeGuardMagicOffset = 0x7E0;  // 8 ASCII bytes "PSXRGRD1"
inline constexpr size_t kPsxExeGuardSizeOffset = 0x7E8;   // signed

using PsxExeHeader = std::array<uint8_t, kPsxExeHeaderSize>;

struct PsxExeImage {
  PsxExeHeader header{};         // the header bytes as read
  std::vector<uint8_t> payload;  // code size bytes, loaded at the load address
  uint32_t guard_size = 0;       // 0 when there is no valid guard record
  bool valid = false;            // when false, nothing else is of use
};

// Little-endian word of the header at `offset` (offset + 4 <= 2048).
uint32_t psxexe_header_word(const PsxExeHeader& header, size_t offset);

PsxExeImage psxexe_load_file(const std::string& path, std::string& message);
// What is wrong with the file at `path` that psxexe_load_file refused with
// `message`, for a person: "PATH: MESSAGE", with "PATH (a link to TARGET)"
// when the path is a symbolic link, control bytes escaped.
std::string psxexe_file_fault(const std::string& path, const std::string& message);
PsxExeImage psxexe_parse(const uint8_t* data, size_t length, std::string& message);
bool psxexe_validate_header(const PsxExeHeader& header, std::string& message);
bool psxexe_check_bss(const PsxExeImage& image, std::string& message);
// Checks a configured text size against the image; a page-aligned truncation
// shortens the image (header code size, payload and guard size).
bool psxexe_check_text_size(PsxExeImage& image, uint32_t text_size, std::string& message);
// Guard size of the header's guard record for a payload of `payload_length`
// bytes, or 0 when there is no valid record.
uint32_t guard_record_check(const PsxExeHeader& header, size_t payload_length);
