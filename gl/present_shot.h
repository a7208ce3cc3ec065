#pragma once
// The screenshot step of the OpenGL present paths: runs after the overlays are
// drawn and before the swap, so a screenshot holds exactly the presented frame.
// Single shots, or bursts of consecutive presents (PSX_PRESENT_SHOT_BURST), or
// single shots held for a generated frame (PSX_PRESENT_SHOT_GENERATED). Takes
// its requests from the screenshot slot (app/host_shot.h) and answers each with
// present_shot_done.
#include <cstdint>

// How the capture reads the window. The presentation code hands in the GL
// read-back (pack alignment 1, whole drawable as RGB bytes, bottom row first).
struct PresentShotReadback {
  // The drawable size in pixels; false when it cannot be read.
  bool (*drawable_size)(void* ctx, int* width, int* height);
  // Reads width x height pixels as packed RGB, bottom row first.
  bool (*read_rgb)(void* ctx, int width, int height, uint8_t* out);
  void* ctx;
};
// Null: no read-back, every request then fails.
void present_shot_readback_set(const PresentShotReadback* readback);

// Burst frames are at most this many presents.
inline constexpr int kPresentShotBurstMax = 240;

// One present: `generated` is set when the frame being finished was generated
// by frame generation, `frame_number` counts the present records executed.
void present_shot_capture(int generated, uint64_t frame_number);

// Drops a burst in progress without writing it (tests, shutdown).
void present_shot_capture_reset();
