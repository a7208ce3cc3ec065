#pragma once
// Serial port (pads and memory cards): what the VBlank hold reads.
#include <cstdint>

// 1 while a memory-card transaction is in progress (pad traffic does not count).
int sio_card_busy();
