#pragma once
// Mod controller sources and pad transforms: how a mod plug-in supplies a
// player's buttons and sticks or rewrites the composed pad frame. Records
// that cross the mod boundary carry their size first and are refused when it
// differs; a bad answer never reaches the emulated pad.
#include <cstdint>

#include "app/host_input.h"
#include "diag/hooks/host.h"

using ModControllerSourceFn = int (*)(ModControllerState* state);
using ModPadTransformFn = int (*)(const PadTransformInput* input, PadTransformFrame* frame);

struct ModPadTransformDesc {
  uint32_t struct_size;    // 24
  uint32_t allowed_types;  // bit mask of pad types 0..3
  uint32_t initial_type;
  ModPadTransformFn transform;
};
static_assert(sizeof(ModControllerState) == 28);
static_assert(sizeof(ModPadTransformDesc) == 24);

int mod_controller_source_set(uint32_t player, ModControllerSourceFn source);
void mod_input_sources_reset();
void mod_controller_source_poll_reset();
int mod_pad_transform_set(uint32_t player, const ModPadTransformDesc* desc);
void mod_pad_transforms_reset();
