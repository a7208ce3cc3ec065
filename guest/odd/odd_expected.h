/* The guest program `odd` (build/guest/odd.exe): a PS-X EXE whose BSS range
 * [ODD_BSS_ADDR, ODD_BSS_ADDR + ODD_BSS_SIZE) starts at its load address, over
 * non-zero code, so validation refuses it with the BSS overlap message. */
#ifndef ODD_EXPECTED_H
#define ODD_EXPECTED_H

#define ODD_LOAD_ADDR 0x80010000u
#define ODD_BSS_ADDR 0x80010000u
#define ODD_BSS_SIZE 0x100u

#endif
