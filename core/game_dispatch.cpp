// Runtime side of the generated code: the globals that generated functions
// write, and the C entry of the code-unchanged test that the generated game
// dispatch units call.
#include "core/pages.h"
#include "include/psx_runtime.h"

uint32_t g_cur_guest_fn = 0;
uint32_t g_cur_guest_block = 0;
uint32_t cps_mode = 0;

int game_ram_code_unchanged(const GameCodeRange* ranges, uint32_t count) {
  if (!ranges || count == 0) return 0;
  // The generated rows name one range each; longer lists go range by range.
  if (count > 16) {
    for (uint32_t i = 0; i < count; ++i)
      if (!game_ram_code_unchanged(&ranges[i], 1)) return 0;
    return 1;
  }
  CodeRange copy[16];
  for (uint32_t i = 0; i < count; ++i) copy[i] = CodeRange{ranges[i].start, ranges[i].length};
  return ram_code_unchanged(copy, count);
}
