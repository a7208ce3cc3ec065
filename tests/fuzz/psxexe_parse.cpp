// fuzz-sources: core/psxexe.cpp platform/user_file.cpp
// PS-X EXE files come from the user's disc folder: any byte string must be
// refused or accepted cleanly, and an accepted image must hold what its header
// says.
#include <cstdint>
#include <cstring>
#include <string>

#include "core/psxexe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string message;
  PsxExeImage image = psxexe_parse(data, size, message);
  if (size >= kPsxExeHeaderSize) {
    PsxExeHeader header;
    std::memcpy(header.data(), data, header.size());
    psxexe_validate_header(header, message);
    if (guard_record_check(header, size - kPsxExeHeaderSize) > size) __builtin_trap();
  }
  if (!image.valid) return 0;
  if (image.payload.size() != psxexe_header_word(image.header, kPsxExeCodeSizeOffset)) __builtin_trap();
  if (!psxexe_check_bss(image, message)) __builtin_trap();

  // A configured text size taken from the input's last word.
  uint32_t text_size;
  std::memcpy(&text_size, data + size - 4, 4);
  if (psxexe_check_text_size(image, text_size, message) &&
      image.payload.size() != psxexe_header_word(image.header, kPsxExeCodeSizeOffset)) {
    __builtin_trap();
  }
  return 0;
}
