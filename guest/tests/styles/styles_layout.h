/* What the styles program and its tests share. */
#ifndef GUEST_STYLES_LAYOUT_H
#define GUEST_STYLES_LAYOUT_H

/* Where the image is loaded, and the words it keeps outside it (counters
 * whose values depend on timing), below the stack. */
#define STYLES_IMAGE_BASE 0x80010000u
#define STYLES_TIMING 0x801E0000u
/* The frame (VBlanks counted by the program's callback) at which it prints
 * its RAM checksum and VRAM hash, and the line it prints after them. */
#define STYLES_HASH_FRAME 30u
#define STYLES_END_LINE "styles: end of the first pass"
/* Said once, at the first frame from this one on: by then the same work has
 * run every frame for about ten seconds. */
#define STYLES_STEADY_FRAME 600u
#define STYLES_STEADY_LINE "styles: steady"
#define STYLES_EV_VBLANK 0xF2000003u
#define STYLES_EVSP_INT 0x0002u

#endif
