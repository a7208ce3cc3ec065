/* The demo's geometry-coprocessor cube and its motion-decoder picture. */
#ifndef DEMO_SCENE3D_H
#define DEMO_SCENE3D_H

#include <qrlib.h>

/* Decodes the picture through the motion decoder (DMA 0 in, DMA 1 out) and
 * keeps it in spare VRAM; once, before the first frame. */
void picture_decode(void);
/* Copies the kept picture into the frame whose buffer starts at line top. */
void picture_draw(uint32_t top);
/* Projects, culls and depth-sorts the cube's faces on the GTE for frame n and
 * draws them into the current drawing area. */
void cube_draw(uint32_t frame);

#endif
