// Until start-up exists, the program checks the PS-X EXE it would run (the
// bundled demo unless a path is given) and reports what it found.
#include <cstdio>
#include <string>

#include "app/psxexe.h"
#include "app/version.h"

#ifndef QR_DEMO_EXE
#define QR_DEMO_EXE "demo.exe"
#endif

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : QR_DEMO_EXE;
  std::printf("quillrune: %s: start-up is not built yet; checking the PS-X EXE only\n", runtime_version());
  std::printf("quillrune: PS-X EXE %s\n", path.c_str());
  std::string message;
  const PsxExeImage image = psxexe_load_file(path, message);
  if (!image.valid) {
    std::fprintf(stderr, "quillrune: %s: %s\n", path.c_str(), message.c_str());
    std::printf("quillrune: verdict: refused\n");
    return 1;
  }
  if (!message.empty()) std::fprintf(stderr, "quillrune: %s: %s\n", path.c_str(), message.c_str());
  const auto word = [&](size_t offset) { return psxexe_header_word(image.header, offset); };
  std::printf("quillrune: entry 0x%08X, load address 0x%08X, code size %zu bytes\n", word(kPsxExeEntryOffset),
              word(kPsxExeLoadAddressOffset), image.payload.size());
  std::printf("quillrune: BSS 0x%08X, %u bytes; gp 0x%08X; stack 0x%08X\n", word(kPsxExeBssAddressOffset),
              word(kPsxExeBssSizeOffset), word(kPsxExeGpOffset), word(kPsxExeStackOffset));
  std::printf("quillrune: verdict: valid (header, sizes and BSS range checked)\n");
  return 0;
}
