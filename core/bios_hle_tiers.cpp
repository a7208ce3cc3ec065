/*
 * Turns the start-up request and the image's anchors into tier flags, then sets up the call hook
 * from those flags and reports the result. Deciding only fills a struct; the hook's state changes
 * in the apply step.
 */
#include "core/bios_hle_tiers.h"

#include "core/bios_hook.h"

BiosHleTiers* bios_hle_tiers_from_config(BiosHleTiers* out, const BiosHleRequest* in) {
  *out = BiosHleTiers{};
  if (in->hle_requested) {
    if (in->has_deliver_event_anchor)
      out->kernel_calls_hle = 1;
    else
      out->kernel_calls_unavailable = 1;
  }
  // keep_intro cancels only the skip implied by an HLE request; skip_requested still asks for it.
  // Without a known game entry neither boot-skip flag is set.
  const bool skip_wanted = (in->hle_requested && !in->keep_intro) || in->skip_requested;
  if (skip_wanted && in->game_entry_known) {
    if (in->has_shell_entry_anchor)
      out->boot_skip = 1;
    else
      out->boot_skip_unavailable = 1;
  }
  return out;
}

void bios_hle_tiers_apply(const BiosHleTiers& tiers, const char* image_id, std::FILE* out) {
  const char* id = image_id ? image_id : "";
  if (tiers.kernel_calls_unavailable)
    std::fprintf(out,
                 "quillrune: bios_hle kernel-call tier unavailable on %s (no DeliverEvent anchor); kernel calls "
                 "stay LLE\n",
                 id);
  if (tiers.boot_skip_unavailable)
    std::fprintf(out, "quillrune: BIOS boot-skip unavailable on %s (no shell entry anchor); playing the real intro\n",
                 id);
  // Must come before the mode line, whose two queries read the state stored here.
  bios_call_hooks_config(tiers.kernel_calls_hle, tiers.boot_skip);
  std::fprintf(out, "quillrune: bios_backend=%s  bios_boot=%s  image=%s\n", bios_mode_name(),
               bios_boot_skip_enabled() ? "HLE (shell skipped)" : "LLE (real intro)", id);
}
