#pragma once
// Checks of the PNG writer's output: its bytes, their decoding, failed allocations.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pngcheck {

// The bytes png_write_stored writes for an image (fails the test on error).
std::vector<uint8_t> png_bytes(const uint8_t* rgb, int w, int h);

// stb_image decodes png to exactly these RGB pixels.
void expect_decodes_to(const std::vector<uint8_t>& png, const std::vector<uint8_t>& rgb, int w, int h);

// While alive, the writer's allocation number `fail_at` (counted from 1)
// fails; every other one succeeds.
class FailingAlloc {
 public:
  explicit FailingAlloc(int fail_at);
  ~FailingAlloc();
  FailingAlloc(const FailingAlloc&) = delete;
  FailingAlloc& operator=(const FailingAlloc&) = delete;
};

}  // namespace pngcheck
