/* What the bundled demo (build/guest/demo.exe, on the demo disc) leaves in RAM:
 * the known checksum of guest/checksum once it is computed, a counter that
 * grows for as long as the demo runs, and the number of the frame on display.
 * Usable from guest C and host C++ alike. */
#ifndef DEMO_H
#define DEMO_H

/* KSEG0 addresses; physical address = value & 0x1FFFFFFF. */
#define DEMO_STARTED_ADDR 0x80100010u    /* DEMO_STARTED_MAGIC from the first instruction of main */
#define DEMO_HEARTBEAT_ADDR 0x80100014u  /* counts turns of the VBlank wait after the checksum */
#define DEMO_FRAME_ADDR 0x80100018u      /* number of the frame on display, DEMO_FRAME_NONE before the first */
#define DEMO_PAD_ADDR 0x8010001Cu        /* pad 1 as the BIOS last read it: status, ID, buttons low, high */
#define DEMO_SAVE_FOUND_ADDR 0x80100020u /* DEMO_SAVE_MAGIC when card 1 held the save frame at start */
#define DEMO_SAVE_DONE_ADDR 0x80100024u  /* DEMO_SAVE_MAGIC once the save frame was written and read back */
#define DEMO_WS_BIAS_ADDR 0x80100028u   /* demo_ws_bias_routine (DEMO_WS_BIAS_BASE), written every frame */
#define DEMO_STARTED_MAGIC 0xDE30C0DEu
#define DEMO_SAVE_MAGIC 0x5A7ED0CEu
#define DEMO_FRAME_NONE 0xFFFFFFFFu

/* The scene: 320 x 240 pixels, 15-bit, NTSC, two buffers in VRAM one above
 * the other; frame n is drawn into buffer n & 1 and shown from the VBlank
 * after it is complete. Frame n's picture depends on n alone. */
#define DEMO_WIDTH 320
#define DEMO_HEIGHT 240
#define DEMO_BUFFER_Y(n) (((n)&1u) * 240u)

/* The save: one frame at a raw sector of card 1 (the last frame of the last
 * block), byte i of it DEMO_SAVE_BYTE(i). Cross on pad 1 writes it. */
#define DEMO_SAVE_SECTOR 1023u
/* guest/demo/ws_site.S: x + DEMO_WS_BIAS_IMM through one ADDIU at the global
 * label demo_ws_bias_site, which the demo's game.toml lists as a widescreen
 * bias site; widened, the result moves right by the activation margin. */
#define DEMO_WS_BIAS_BASE 1000
#define DEMO_WS_BIAS_IMM 160
#if !defined __cplusplus && !defined __ASSEMBLER__
void demo_pads_frame(unsigned int frame); /* guest/demo/pads.c, once per frame */
int demo_pads_slow(void);                  /* Square or L2 held on pad 1: two VBlanks per frame */
int demo_ws_bias_routine(int x);
#endif
#define DEMO_SAVE_BYTE(i) ((i) < 4u ? (uint8_t) "QRDM"[(i)] : (uint8_t)((i)*3u))

#endif
