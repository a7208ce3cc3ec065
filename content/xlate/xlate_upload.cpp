// The GPU's call at the end of every CPU-to-VRAM transfer. Only this entry
// point is here, so a test that records the GPU's calls can stand in for it.
#include "core/hooks/translation.h"
#include "content/xlate/xlate_tables.h"

void xlate_on_vram_upload(int x, int y, int w, int h) {
  xlate_patch_upload(x, y, w, h);
}
