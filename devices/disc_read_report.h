#pragma once
// Sectors the disc image could not deliver. The guest is given zeros for them
// as the drive would, but the user is told: the first failure at once, then one
// line per run of consecutive failed LBAs, and a count for the exit trace and
// the closing line, so that a run that read garbage never looks clean.
#include <cstdint>

// Records one failed read of lba; reason says why ("past the end of the disc
// image", ...). Consecutive LBAs (and retries inside the run) extend the open
// run; any other LBA closes it with its line and opens a new one.
void disc_read_failure(uint32_t lba, const char* reason);
// Prints the line of the open run, if any, and closes it.
void disc_read_failures_flush();
// Failed reads recorded since the last reset.
uint64_t disc_read_failure_count();
void disc_read_failures_reset();
