#pragma once
// Capture notes of the native-overlay code: guest RAM about to be written, and
// guest code loaded into RAM.
#include <cstdint>
#include "devices/hooks/overlay_capture.h"


// Stopping the capture and the overlay compiler at shutdown.
void autocompile_shutdown();
// True while the overlay compiler is working.
int32_t autocompile_busy();
void capture_writer_stop();
void capture_queue_shutdown_snapshot();
// A full capture of the live state ("shutdown-or-manual"): its digest or 0.
uint64_t capture_flush_now();
