#pragma once
// Which parts of the compiled BIOS the host replaces (the HLE tiers): the
// kernel-call tier and the boot skip, decided once at start-up from what is
// asked and what the active BIOS image can offer.
#include <cstdint>
#include <cstdio>

struct BiosHleRequest {
  int32_t hle_requested;
  int32_t keep_intro;
  int32_t skip_requested;
  int32_t has_deliver_event_anchor;
  int32_t has_shell_entry_anchor;
  int32_t game_entry_known;
};

struct BiosHleTiers {
  int32_t kernel_calls_hle;
  int32_t boot_skip;
  int32_t kernel_calls_unavailable;
  int32_t boot_skip_unavailable;
};

BiosHleTiers* bios_hle_tiers_from_config(BiosHleTiers* out, const BiosHleRequest* in);

// Start-up's part after the decision: the "unavailable" lines, the call hook
// configured with the chosen tiers, then the line naming the chosen mode.
void bios_hle_tiers_apply(const BiosHleTiers& tiers, const char* image_id, std::FILE* out);
