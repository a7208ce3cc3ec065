#pragma once
// What the X display shows (Xvfb in the test run), read back from the root
// window. Kept apart from the tests: the X headers' macros collide with
// GoogleTest's names.

// The pure red pixels (R >= 240, G and B <= 16) on the whole screen; -1 when
// the display cannot be opened.
int red_pixels_on_screen();
