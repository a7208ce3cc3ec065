#pragma once
// The native-overlay runtime's services that a rollback window leans on:
// freezing overlay loading while a window runs, and telling it that guest
// memory was replaced by a state load.
#include <cstdint>

void overlay_set_load_freeze(int32_t on);
int32_t overlay_load_freeze_active();
void overlay_load_gen_bump();
int32_t overlay_registered_count();
