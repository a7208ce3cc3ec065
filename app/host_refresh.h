#pragma once
// How frames are paced on the host: driver vsync when the panel runs within 2 %
// of the guest rate, otherwise the wall-clock pacer; and the dynamic-resolution
// set-up that start-up runs once the OpenGL renderer stands.
#include <cstdint>
#include <cstdio>
#include "gl/hooks/host_refresh.h"

// Re-reads the panel rate and re-decides the pacer period; nothing without a
// window. force_check bypasses the once-a-second limit, force_apply applies
// even when nothing changed.
void host_refresh_sync(int32_t force_apply, int32_t force_check);
// The vsync mode to give the driver: g_video_vsync when driver vsync applies, else 0.
int32_t host_vsync_mode_effective();
// Prints the present cadence of the run.
void present_cadence_select();
// Dynamic resolution: floor and ceiling levels, both controllers, the forced
// level and the CSV trace; prints its line. Silent without the OpenGL renderer.
void dynres_setup();
// Whether dynamic resolution is wanted (PSX_DYNRES before the configuration).
bool dynres_wanted();

// Dynamic-resolution state read by the frame hook.
extern uint8_t g_dynres_active;
extern int32_t g_dynres_floor_level, g_dynres_ceiling_level;
extern FILE* g_dynres_trace_file;
extern double g_dynres_start_s;

// Tests: answers the renderer's dynamic-resolution ceiling in its place (null: the renderer's).
void dynres_ceiling_seam(int32_t (*fn)());
// Forgets the once-a-second limit and the last decision (tests).
void host_refresh_reset();
