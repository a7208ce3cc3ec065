/* What the bundled demo (build/guest/demo.exe, on the demo disc) leaves in RAM:
 * the known checksum of guest/checksum once it is computed, then a counter that
 * grows for as long as the demo runs. Usable from guest C and host C++ alike. */
#ifndef DEMO_H
#define DEMO_H

/* KSEG0 addresses; physical address = value & 0x1FFFFFFF. */
#define DEMO_STARTED_ADDR 0x80100010u   /* DEMO_STARTED_MAGIC from the first instruction of main */
#define DEMO_HEARTBEAT_ADDR 0x80100014u /* counts loop turns after the checksum */
#define DEMO_STARTED_MAGIC 0xDE30C0DEu

#endif
