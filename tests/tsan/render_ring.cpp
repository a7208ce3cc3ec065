// The command ring under ThreadSanitizer: the stress run of the ring tests,
// built from the ring's own sources with -fsanitize=thread; any report fails.
#include <cstdio>

#include "gl/ring_stress.h"

int main() {
  struct Run {
    uint32_t records;
    int32_t max_frames;
  } runs[] = {{20000, 2}, {6000, 1}, {6000, 8}};
  for (const Run& r : runs) {
    const std::string error = ring_stress::run(r.records, r.max_frames);
    if (!error.empty()) {
      std::printf("ring stress (%u records, %d frames): %s\n", r.records, r.max_frames, error.c_str());
      return 1;
    }
  }
  std::printf("ring stress clean\n");
  return 0;
}
