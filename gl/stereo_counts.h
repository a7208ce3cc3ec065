// The stereo pair counts, read without the named calls (the run report reads
// them at exit).
#pragma once

#include <cstdint>

// Pairs published since the last session reset (a plain read).
uint64_t stereo_pairs_total();

// Side-by-side presents of pairs so far, read without the named call (the
// run report reads it at exit).
uint64_t stereo_presents_total();
