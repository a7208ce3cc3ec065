// The mod input hooks of the pad pipeline: one controller source and one pad
// transform per player, each checked on every answer.
#include "app/mod_input.h"

#include <cstdio>

namespace {

// Stands in for a missing or refused answer. Buttons are active-low, so 0xFFFF means none pressed,
// and 128 is a stick at centre.
constexpr ModControllerState kNeutralState = {28, 0xFFFF, 128, 128, 128, 128, 1};

// The first poll after mod_controller_source_poll_reset fills cached and exclusive and later polls
// repeat them, so the callback runs at most once between resets unless the source is set again.
struct SourceSlot {
  ModControllerSourceFn source = nullptr;
  bool was_registered = false;  // removed since: one neutral, exclusive state follows
  bool polled = false;          // this frame's answer is cached
  ModControllerState cached = kNeutralState;
  int exclusive = 0;
  uint32_t invalid = 0;
};

struct TransformSlot {
  ModPadTransformDesc desc{};
  bool registered = false;
  bool was_registered = false;
  uint32_t invalid = 0;
};

SourceSlot g_source[2];
TransformSlot g_transform[2];

bool state_valid(const ModControllerState& s) {
  return s.struct_size == 28 && s.buttons <= 0xFFFF && s.left_x <= 255 && s.left_y <= 255 && s.right_x <= 255 &&
         s.right_y <= 255 && s.analog <= 1;
}

PadTransformFrame neutral_frame(uint32_t type) {
  return PadTransformFrame{40, 0xFFFF, type, 128, 128, 128, 128, 0, 0, 0};
}

}  // namespace

int mod_controller_source_set(uint32_t player, ModControllerSourceFn source) {
  if (player > 1) return 0;
  SourceSlot& s = g_source[player];
  // Removing a live source arms the one-off neutral state and setting one disarms it. A null call
  // with no source leaves the flag alone, so removing twice before a poll still yields that state.
  if (source)
    s.was_registered = false;
  else if (s.source)
    s.was_registered = true;
  s.source = source;
  // Drops the cached answer, so the next poll reflects the change even within the same frame.
  s.polled = false;
  s.invalid = 0;
  return 1;
}

// Goes through the setter so that a player who had a source still gets the neutral state; the
// setter does not touch cached and exclusive, so they are cleared here.
void mod_input_sources_reset() {
  for (uint32_t p = 0; p < 2; ++p) {
    mod_controller_source_set(p, nullptr);
    g_source[p].cached = kNeutralState;
    g_source[p].exclusive = 0;
  }
}

void mod_controller_source_poll_reset() {
  for (SourceSlot& s : g_source) s.polled = false;
}

bool mod_controller_source_active(uint32_t player) {
  return player <= 1 && g_source[player].source != nullptr;
}

int mod_controller_source_poll(uint32_t player, ModControllerState* state, int* exclusive) {
  if (exclusive) *exclusive = 0;
  if (!state || player > 1) return 0;
  SourceSlot& s = g_source[player];
  // polled is part of the test because the first poll after a removal clears was_registered: a
  // second poll before the reset must still get the cached neutral state, and only after the reset
  // does the answer become 0.
  if (!s.source && !s.was_registered && !s.polled) return 0;
  if (!s.polled) {
    ModControllerState got = kNeutralState;
    int excl = 0;
    // Must come before the call below: was_registered is set only while source is null.
    if (s.was_registered) {
      s.was_registered = false;
      excl = 1;
    } else if (s.source(&got) != 0) {
      if (!state_valid(got)) {
        // Logs failures 1, 601, 1201 and so on, so a source that fails on every frame does not
        // flood standard error.
        if (s.invalid % 600 == 0)
          std::fprintf(stderr,
                       "quillrune: mod controller source (player %u) returned an invalid state (struct_size %u, "
                       "expected %u; buttons 0x%x lx %u ly %u rx %u ry %u analog %u); delivering neutral (%u so far)\n",
                       player, got.struct_size, 28u, got.buttons, got.left_x, got.left_y, got.right_x, got.right_y,
                       got.analog, s.invalid + 1);
        ++s.invalid;
        got = kNeutralState;
      } else if (got.analog == 0) {
        // With analog 0 the stick values passed the range check but are not used; centre replaces
        // them.
        got.left_x = got.left_y = got.right_x = got.right_y = 128;
      }
    } else {
      got = kNeutralState;
    }
    s.cached = got;
    s.exclusive = excl;
    s.polled = true;
  }
  *state = s.cached;
  if (exclusive) *exclusive = s.exclusive;
  return 1;
}

int mod_pad_transform_set(uint32_t player, const ModPadTransformDesc* desc) {
  if (player > 1) return 0;
  TransformSlot& t = g_transform[player];
  if (!desc) {
    if (t.registered) t.was_registered = true;
    t.desc = ModPadTransformDesc{};
    t.registered = false;
    return 1;
  }
  // initial_type is bounded before it serves as a shift count, and its bit must be set in the
  // mask: with allowed_types 6, type 1 passes (6 >> 1 is 3, low bit 1) and type 0 is refused. A
  // refusal leaves an earlier transform registered.
  const bool ok = desc->struct_size == 24 && desc->transform && desc->allowed_types >= 1 &&
                  desc->allowed_types <= 15 && desc->initial_type <= 3 &&
                  (desc->allowed_types >> desc->initial_type & 1) != 0;
  if (!ok) {
    std::fprintf(stderr,
                 "quillrune: mod pad transform (player %u) rejected: struct_size %u (expected %u), callback %s, "
                 "allowed_types 0x%x, initial_type %u\n",
                 player, desc->struct_size, 24u, desc->transform ? "set" : "NULL", desc->allowed_types,
                 desc->initial_type);
    return 0;
  }
  t.desc = *desc;
  t.registered = true;
  t.was_registered = false;
  t.invalid = 0;
  return 1;
}

void mod_pad_transforms_reset() {
  for (uint32_t p = 0; p < 2; ++p) {
    mod_pad_transform_set(p, nullptr);
    g_transform[p].invalid = 0;
  }
}

int32_t mod_pad_transform_type(uint32_t player) {
  return player <= 1 && g_transform[player].registered ? static_cast<int32_t>(g_transform[player].desc.initial_type)
                                                         : -1;
}

int mod_pad_transform_apply(uint32_t player, const PadTransformInput* input, const PadTransformFrame* current,
                            PadTransformFrame* out) {
  if (player > 1 || !input || !out) return 0;
  TransformSlot& t = g_transform[player];
  if (!t.registered && !t.was_registered) return 0;
  if (!t.registered) {
    // One frame only: the next call finds neither flag set and returns 0 with out untouched.
    t.was_registered = false;
    *out = neutral_frame(input->type);
    return 1;
  }
  // The callback edits this copy, not current. Without a current frame it starts from the raw
  // input, with the last three fields 0.
  PadTransformFrame candidate =
      current ? *current
              : PadTransformFrame{40, input->buttons, input->type, input->left_x, input->left_y, input->right_x,
                                  input->right_y, 0, 0, 0};
  candidate.struct_size = 40;
  if (t.desc.transform(input, &candidate) == 0) {
    *out = candidate;
    return 1;
  }
  const PadTransformFrame& c = candidate;
  const bool valid = c.struct_size == 40 && c.buttons <= 0xFFFF && c.type <= 3 &&
                     (t.desc.allowed_types >> c.type & 1) != 0 && c.left_x <= 255 && c.left_y <= 255 &&
                     c.right_x <= 255 && c.right_y <= 255 && c.negcon_1 <= 255 && c.negcon_2 <= 255 &&
                     c.negcon_3 <= 255;
  if (valid) {
    *out = candidate;
    return 1;
  }
  if (t.invalid % 600 == 0)
    std::fprintf(stderr,
                 "quillrune: mod pad transform (player %u) returned an invalid frame (struct_size %u, type %u, buttons "
                 "0x%x); delivering neutral (%u so far)\n",
                 player, c.struct_size, c.type, c.buttons, t.invalid + 1);
  ++t.invalid;
  *out = neutral_frame(input->type);
  return 1;
}
