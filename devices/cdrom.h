#pragma once
// CD-ROM controller services used by DMA channel 3.
#include <cstdint>

// True when the host wants data and the current sector holds 4 unread bytes.
bool cdrom_dma_ready();
// Next little-endian word of the current sector (0 when none).
uint32_t cdrom_dma_read_word();
// The current sector's size in words, rounded up.
uint32_t cdrom_dma_words();
// The LBA of the last Setloc (-1 when none).
int32_t cdrom_target_lba();
