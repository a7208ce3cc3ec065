/* What the bundled demo plays: a looping ADPCM tone on SPU voice 0 with
 * reverb, and the disc's audio track through the CD-ROM drive. Usable from
 * guest C and host C++ alike (a host test checks the captured sound). */
#ifndef DEMO_SOUND_H
#define DEMO_SOUND_H

/* The tone: DEMO_TONE_BLOCKS ADPCM blocks (28 samples each) holding
 * DEMO_TONE_CYCLES sine cycles of DEMO_TONE_AMPLITUDE, encoded at build time by
 * tools/adpcm_tone (guest/demo/CMakeLists.txt passes the same numbers), played
 * at DEMO_TONE_PITCH (0x1000 = 44,100 samples a second). */
#define DEMO_TONE_BLOCKS 8
#define DEMO_TONE_CYCLES 7
#define DEMO_TONE_AMPLITUDE 8192
#define DEMO_TONE_PITCH 0x0800u
#define DEMO_TONE_HZ (44100.0 * DEMO_TONE_PITCH / 4096.0 * DEMO_TONE_CYCLES / (DEMO_TONE_BLOCKS * 28.0))

/* The audio track (track 2 of the demo disc, written by tools/discbuild): a
 * 16-bit stereo sine of amplitude 8,000 advancing 0.0626 radians a frame. */
#define DEMO_TRACK 2
#define DEMO_TRACK_AMPLITUDE 8000
#define DEMO_TRACK_HZ (0.0626 * 44100.0 / 6.283185307179586)

/* Volumes: voice and main at 0x3FFF (x 2 on the hardware), CD audio at 0x7FFF. */
#define DEMO_VOICE_VOLUME 0x3FFFu
#define DEMO_MAIN_VOLUME 0x3FFFu
#define DEMO_CD_VOLUME 0x7FFFu

#ifndef __cplusplus
/* Uploads the tone, keys it on with reverb and starts the audio track. */
void sound_start(void);
#endif

#endif
