/* What the guest program `checksum` (build/guest/checksum.exe) leaves in RAM
 * when it has finished: it then spins at a loop that never leaves. Usable from
 * guest C and host C++ alike. */
#ifndef CHECKSUM_EXPECTED_H
#define CHECKSUM_EXPECTED_H

/* KSEG0 addresses; physical address = value & 0x1FFFFFFF. */
#define CHECKSUM_RESULT_ADDR 0x80100000u /* the checksum word */
#define CHECKSUM_DONE_ADDR 0x80100004u   /* CHECKSUM_DONE_MAGIC once the result is stored */
#define CHECKSUM_DONE_MAGIC 0x600DC0DEu

/* The checksum of checksum_algo.h; a host test recomputes it. */
#define CHECKSUM_EXPECTED 0x988C8677u

#endif
