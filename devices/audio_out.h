#pragma once
// Host audio output: its event log.
#include <cstdint>

// Appends one record to the audio event log (kind, two values).
void audio_event_record(uint32_t kind, uint32_t a, uint32_t b);
