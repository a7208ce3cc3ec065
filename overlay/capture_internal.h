#pragma once
// Between the capture store and the automatic capture.
#include <cstddef>
#include <cstdint>

void capture_store_state_reset();
void capture_automatic_reset();
// Letters, digits and '-' pass; every other byte becomes '_'; at most 63
// characters; "UNKNOWN" when nothing is left.
void capture_game_id_sanitise(const char* id, char* out, size_t size);
// Tests: arms the store as the first DMA load after the game's entry would.
void capture_store_arm_for_test();
