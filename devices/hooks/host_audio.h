// The host's master volume, as the audio output applies it.
#pragma once

#include <cstdint>

// Master volume percent 0..100.
int32_t audio_volume_get();
