// Twelve slot files per game, disc and BIOS, the requests that name them, and
// the safe-point service that performs them. Guest thread only.
//
// The load path leaves through the scheduler's escape and never returns, so
// nothing with a destructor may live in savestate_service's frames.
#include "state/savestate_slots.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/dispatch.h"
#include "core/events.h"
#include "core/exec_links.h"
#include "core/sched.h"
#include "devices/cdrom.h"
#include "gpu/gpu.h"
#include "gpu/vram_display.h"
#include "core/hooks/mod_services.h"
#include "platform/user_file.h"
#include "state/netplay.h"
#include "core/hooks/safepoint_services.h"
#include "state/savestate.h"
#include "state/savestate_links.h"
#include "state/savestate_stream.h"

namespace {

// Save-state files sit in a folder the user owns: a folder or FIFO under a
// slot's name is refused with a line instead of blocking the open. The bound
// is far above the largest state the stream writes.
constexpr uint64_t kStateFileReadLimit = 128ull << 20;
// Returns null both for a refused path and for a failed open. A missing file gets no message,
// because an empty slot is normal. The caller closes the file.
FILE* open_state_file(const char* path) {
  const UserFile check = user_file_check(path, kStateFileReadLimit);
  if (check.status != UserFileStatus::ok) {
    if (check.status != UserFileStatus::missing) std::fprintf(stderr, "savestate: %s\n", check.message.c_str());
    return nullptr;
  }
  return std::fopen(path, "rb");
}

constexpr int kSlots = 12;
constexpr double kDeferMs = 2000.0;
constexpr const char* kMarker = ".pst_bios_isolated";

// The whole state of the service: where the files live, what is queued and how the last request
// ended. Slot numbers are zero-based, and -1 means none.
struct SlotService {
  uint8_t configured = 0;
  uint32_t bios_sum = 0;
  uint32_t game_entry = 0;
  char state_dir[512] = {};
  char base_dir[512] = {};
  char bios_folder[32] = {};
  uint32_t module_bios_sum = 0;
  // Empty, or "_disc" and a number. Ten digits are the most an int needs, which with the five
  // letters and the end mark fills the 16 bytes exactly.
  char disc_token[16] = {};
  bool game_mode_block = false;
  // A save and a load can be queued together; the service then does the save first. defer_slot
  // names the save whose waiting time is running since defer_start.
  int32_t pending_save = -1, pending_load = -1, defer_slot = -1;
  double defer_start = 0;
  // A private heap copy of a state to load from memory, released by drop_staged. While it is set,
  // the service loads it in place of a slot file.
  uint8_t* staged = nullptr;
  uint64_t staged_size = 0;
  uint8_t pending = 0;
  int32_t last_ok = 0;
  // Goes up by one whenever a request finishes, well or badly, so someone polling
  // savestate_status_json can tell a new result from the previous one.
  uint32_t generation = 0;
  uint8_t last_op = 0;
  int32_t last_slot = -1;
  uint8_t save_failed = 0, load_failed = 0, loaded = 0;
  // The resume address written into the last good save; 0 after a failure or while a new save is
  // queued.
  uint32_t last_saved_pc = 0;
};
SlotService g_slots;

double (*g_clock)() = savestate_now_ms;

bool slot_ok(int slot) {
  return slot >= 0 && slot < kSlots;
}

// With folder "saves/openbios", entry 0x80010000, disc 2 and slot 3, "pst" gives
// saves/openbios/state_80010000_disc2_slot03.pst. Without a folder the name is relative to the
// working directory. The longest result, with a full 511-character folder, stays below the 600
// bytes that callers provide.
void slot_file(int slot, const char* ext, char* out, size_t size) {
  std::snprintf(out, size, "%s%sstate_%08X%s_slot%02d.%s", g_slots.state_dir, g_slots.state_dir[0] ? "/" : "",
                g_slots.game_entry, g_slots.disc_token, slot, ext);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// "state_", 1 to 8 hex digits, "_slot", two decimal digits, ".pst".
bool legacy_name(const char* name) {
  if (std::strncmp(name, "state_", 6) != 0) return false;
  const char* p = name + 6;
  int hex = 0;
  while (is_hex(p[hex])) ++hex;
  if (hex < 1 || hex > 8) return false;
  p += hex;
  // "_slot" must follow the hex digits directly, so a name with a disc token, such as
  // state_80010000_disc1_slot00.pst, does not count as legacy.
  if (std::strncmp(p, "_slot", 5) != 0) return false;
  p += 5;
  if (!(p[0] >= '0' && p[0] <= '9' && p[1] >= '0' && p[1] <= '9')) return false;
  return std::strcmp(p + 2, ".pst") == 0;
}

bool file_exists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

bool is_dir(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder a legacy state belongs in, from its stored BIOS identity.
const char* legacy_destination(const char* path, uint32_t module_sum) {
  // The first twelve bytes are enough: magic, version and BIOS checksum, four bytes each. memcpy
  // is used because the byte buffer need not be aligned for 32-bit reads.
  uint8_t head[12];
  FILE* f = open_state_file(path);
  size_t got = 0;
  if (f) {
    got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
  }
  if (got == sizeof head) {
    uint32_t magic, version, bios;
    std::memcpy(&magic, head, 4);
    std::memcpy(&version, head + 4, 4);
    std::memcpy(&bios, head + 8, 4);
    // All conditions must hold for the first folder. A short or unreadable file, an unknown
    // version, a different checksum or a module checksum of 0 falls through to the second one, so
    // each file gets a destination.
    if (magic == STATE_MAGIC && version >= STATE_VERSION_MIN && version <= STATE_VERSION && module_sum != 0 &&
        bios == module_sum)
      return "openbios";
  }
  return "scph1001";
}

// Moves old state files from the base folder into one folder per BIOS. The marker written at the
// end stops savestate_isolate_legacy from calling this again, so skipped files stay where they are
// and are not retried while it exists.
void migrate_legacy(const char* base, uint32_t module_sum) {
  savestate_make_dirs(base);
  int moved = 0, skipped = 0;
  if (DIR* d = ::opendir(base)) {
    while (const dirent* e = ::readdir(d)) {
      if (!legacy_name(e->d_name)) continue;
      char src[1024];
      std::snprintf(src, sizeof src, "%s/%s", base, e->d_name);
      if (is_dir(src)) continue;
      const char* folder = legacy_destination(src, module_sum);
      char dir[1024], dst[1300];
      std::snprintf(dir, sizeof dir, "%s/%s", base, folder);
      savestate_make_dirs(dir);
      std::snprintf(dst, sizeof dst, "%s/%s", dir, e->d_name);
      // The existence test comes first because rename would replace a state already in the
      // destination. Such a file counts as skipped, as does one whose rename fails.
      if (file_exists(dst) || std::rename(src, dst) != 0)
        ++skipped;
      else
        ++moved;
    }
    ::closedir(d);
  }
  char marker[1024], text[128];
  std::snprintf(marker, sizeof marker, "%s/%s", base, kMarker);
  const int n =
      std::snprintf(text, sizeof text, "quillrune-pst-bios-isolated-v1\nmoved=%d\nskipped=%d\n", moved, skipped);
  savestate_publish_file(marker, text, size_t(n));
  if (moved > 0 || skipped > 0) {
    std::printf("quillrune: savestate BIOS isolate — migrated %d legacy .pst (skipped %d) under %s\n", moved, skipped,
                base);
    std::fflush(stdout);
  }
}

// "state_", 8 hex digits, an optional "_disc" and digits, "_slot", two
// digits, ".pst", ".thumb" or ".hdres", then ".tmp": a slot file's temporary.
bool slot_temporary_name(const char* name) {
  // Stricter than legacy_name: exactly eight hex digits, as slot_file prints them. The folder
  // belongs to the user and matches are handed on for removal, so a name that differs anywhere is
  // left alone.
  if (std::strncmp(name, "state_", 6) != 0) return false;
  const char* p = name + 6;
  for (int i = 0; i < 8; ++i, ++p)
    if (!is_hex(*p)) return false;
  if (std::strncmp(p, "_disc", 5) == 0) {
    p += 5;
    const char* digits = p;
    while (*p >= '0' && *p <= '9') ++p;
    // "_disc" without a number is not something slot_file can produce.
    if (p == digits) return false;
  }
  if (std::strncmp(p, "_slot", 5) != 0) return false;
  p += 5;
  if (!(p[0] >= '0' && p[0] <= '9' && p[1] >= '0' && p[1] <= '9')) return false;
  p += 2;
  return std::strcmp(p, ".pst.tmp") == 0 || std::strcmp(p, ".thumb.tmp") == 0 || std::strcmp(p, ".hdres.tmp") == 0;
}

// What a run killed in the middle of a save left in the state folder.
void remove_stale_temporaries() {
  // An empty folder name means the working directory, which is not searched.
  if (!g_slots.state_dir[0]) return;
  if (DIR* d = ::opendir(g_slots.state_dir)) {
    while (const dirent* e = ::readdir(d)) {
      if (!slot_temporary_name(e->d_name)) continue;
      char path[1024];
      std::snprintf(path, sizeof path, "%s/%s", g_slots.state_dir, e->d_name);
      user_file_remove_stale_temp(path);
    }
    ::closedir(d);
  }
}

void note_predating_files() {
  // Without a disc token the old names are exactly what slot_file produces, so there is nothing to
  // report.
  if (!g_slots.disc_token[0] || !g_slots.state_dir[0]) return;
  int count = 0;
  if (DIR* d = ::opendir(g_slots.state_dir)) {
    while (const dirent* e = ::readdir(d))
      if (legacy_name(e->d_name)) ++count;
    ::closedir(d);
  }
  if (count > 0) {
    std::printf(
        "quillrune: %d savestate(s) in %s predate per-disc naming and are not listed; nothing in them says which disc "
        "they were taken on, so rename with the disc token to use one.\n",
        count, g_slots.state_dir);
    std::fflush(stdout);
  }
}

void refuse_text(int op, int slot, const char* text) {
  std::fprintf(stderr, "savestate: %s\n", text);
  savestate_host_notice(op, slot, text);
}

// The refusals shared by queued saves, queued loads and staged blobs.
bool refused(int op, int slot, bool check_slot) {
  // op is 0 for a save and 1 for a load. Answers true when the request must be dropped, after
  // telling the player why; a slot number out of range is dropped without a message.
  if (g_slots.game_mode_block) {
    refuse_text(op, slot, "Save states are unavailable in this game mode");
    return true;
  }
  if (!title_profile_allows()) {
    refuse_text(op, slot, "Save states are unavailable in this netplay mode");
    return true;
  }
  if (!g_slots.configured) {
    std::fprintf(stderr, "savestate: not configured\n");
    savestate_host_notice(op, slot, "Save states are not available yet");
    return true;
  }
  if (check_slot && !slot_ok(slot)) return true;
  // Loads alone need this scheduler, since they end by restarting the guest through
  // sched_fatal_restore. Saves pass in either mode.
  if (op == 1 && !sched_hle_enabled()) {
    std::fprintf(stderr,
                 "savestate: load requires the HLE scheduler (default); PSX_HLE_SCHEDULER=0 run cannot load states.\n");
    savestate_host_notice(op, slot, "Cannot load: this run uses the legacy thread scheduler");
    return true;
  }
  return false;
}

// Asked by the request functions and not by the queue functions, so code that has already agreed
// on a save or load during netplay can still queue it directly.
bool netplay_gate() {
  if (!netplay_active()) return false;
  std::fprintf(stderr, netplay_is_host() ? "savestate: during netplay use host Shift+F / F (synced path)\n"
                                         : "savestate: netplay guest cannot save/load (host-only)\n");
  return true;
}

void drop_staged() {
  std::free(g_slots.staged);
  g_slots.staged = nullptr;
  g_slots.staged_size = 0;
}

// Closes a request for the status report. It does not touch pending_save or pending_load; callers
// have cleared their own before they get here.
void finish(int ok) {
  g_slots.pending = 0;
  g_slots.last_ok = ok;
  ++g_slots.generation;
}

// The BIOS's reset entry (in any of its segments) starts the machine over. A
// machine that runs has interrupts enabled and pending: resumed there, the
// boot code is interrupted while it rebuilds the kernel's RAM, and the
// interrupt runs whatever lies at the exception vector then and never returns.
bool bios_reset_entry(uint32_t pc) {
  // The mask drops the segment bits: 0xBFC00000, 0x9FC00000 and 0x1FC00000 all become 0x1FC00000.
  return (pc & 0x1FFFFFFFu) == 0x1FC00000u;
}

// Whether the guest can be restarted at this address. It must be nonzero and a multiple of 4, must
// not be one of the exception entry points or the BIOS reset entry, and must be accepted by
// guest_pc_is_resumable. Both saving and loading ask this, so an address accepted here at save
// time meets the same test when loaded.
bool pc_candidate_ok(uint32_t pc) {
  return pc != 0 && (pc & 3) == 0 && pc != 0xBFC00180u && pc != 0x80000000u && pc != 0x80000080u &&
         !bios_reset_entry(pc) && guest_pc_is_resumable(pc);
}

// Why the last save was not made, for the player's notice.
char g_save_failure[160] = "";

// The common end of a failed save. The reason is stored before the notification goes out, so
// whoever is notified can already read it through savestate_last_save_failure. A null reason
// becomes an empty text.
void save_failed_end(int slot, const char* why) {
  std::snprintf(g_save_failure, sizeof g_save_failure, "%s", why ? why : "");
  g_slots.last_saved_pc = 0;
  g_slots.save_failed = 1;
  finish(0);
  savestate_slot_notify(0, uint32_t(slot), 0);
}

// The save of a queued slot; answers true while the save is still deferred
// (a queued load waits for it).
bool serve_save(CpuContext* ctx, uint32_t hint) {
  const int slot = g_slots.pending_save;
  const uint32_t ctx_pc = ctx ? ctx->pc : 0;
  const uint32_t ra = ctx ? ctx->gpr[31] : 0;
  const uint32_t sticky = 0;  // the rollback's sticky PC: no rollback session in this build
  // In order of preference; the first address that passes pc_candidate_ok wins. The return address
  // register comes last.
  const uint32_t candidates[] = {safepoint_kind() != 0 ? safepoint_latched_pc() : 0u,
                                 hint,
                                 ctx_pc,
                                 safepoint_hint_pc(),
                                 safepoint_last_pc(),
                                 sticky,
                                 ra};
  uint32_t chosen = 0;
  for (uint32_t pc : candidates)
    if (pc_candidate_ok(pc)) {
      chosen = pc;
      break;
    }
  // Compared without the segment bits, so 0x80010000 and 0xA0010000 count as the same place.
  const bool own_pc = ctx_pc != 0 && (chosen & 0x1FFFFFFFu) == (ctx_pc & 0x1FFFFFFFu);
  const int32_t safe = chosen ? safepoint_snapshot_allowed(chosen) : 0;
  // Without a hint, an address from another source is accepted only if it is the CPU's own PC;
  // otherwise the saved registers and the resume address could belong to different moments. The
  // safe point must also allow a snapshot there.
  if (chosen != 0 && (hint != 0 || own_pc) && safe) {
    g_slots.pending_save = -1;
    g_slots.defer_slot = -1;
    if (hint == 0)
      std::fprintf(stderr, "savestate: slot %d resume_pc was 0 — using fallback pc=0x%08X\n", slot + 1, chosen);
    if (!slot_ok(slot) || !g_slots.configured || !ctx) {
      save_failed_end(slot, !slot_ok(slot) ? "no such slot" : "save states are not set up");
      return false;
    }
    char path[600];
    slot_file(slot, "pst", path, sizeof path);
    savestate_make_dirs(g_slots.state_dir);
    // The chosen address goes into a copy, because the guest carries on running with its own
    // context after the save.
    CpuContext copy = *ctx;
    copy.pc = chosen;
    const int ok = savestate_write_file(&copy, g_slots.bios_sum, g_slots.game_entry, path);
    if (ok) {
      g_slots.last_saved_pc = chosen;
      g_slots.save_failed = 0;
      // Must follow the state file: savestate_read_thumbnail rejects a picture that is older than
      // its state.
      savestate_write_thumbnail(slot);
      char hdres[600];
      slot_file(slot, "hdres", hdres, sizeof hdres);
      uint8_t* record = nullptr;
      size_t record_size = 0;
      if (texpack_savestate_save(&record, &record_size) && record) {
        savestate_publish_file(hdres, record, record_size);
      } else {
        // No record for this save: the file left by an earlier save in this slot is removed, or a
        // later load would pair it with the wrong state.
        std::remove(hdres);
      }
      std::free(record);
    } else {
      g_slots.last_saved_pc = 0;
      g_slots.save_failed = 1;
      std::snprintf(g_save_failure, sizeof g_save_failure, "the file could not be written");
    }
    finish(ok);
    std::fprintf(stderr, "savestate: %s slot %d @ pc=0x%08X -> %s\n", ok ? "SAVED" : "SAVE FAILED", slot + 1, chosen,
                 path);
    savestate_slot_notify(0, uint32_t(slot), ok);
    return false;
  }
  const double now = g_clock();
  auto args = [&](const char* head) {
    std::fprintf(stderr,
                 "%s slot %d — no safe resume PC (hint=0x%08X cpu=0x%08X compiled=0x%08X last=0x%08X sticky=0x%08X "
                 "ra=0x%08X safe=%d site=%d)\n",
                 head, slot + 1, hint, ctx_pc, safepoint_hint_pc(), safepoint_last_pc(), sticky, ra, safe,
                 safepoint_kind());
  };
  // First failed attempt for this slot: start the clock and log once, not at each safe point that
  // follows. Queueing a save resets defer_slot, so a repeated request gets the full waiting time
  // again.
  if (g_slots.defer_slot != slot) {
    g_slots.defer_slot = slot;
    g_slots.defer_start = now;
    args("savestate: deferring");
  }
  // The wait is 2000 ms. A save first deferred at 100 is tried at each safe point up to 2099; an
  // attempt at 2100 or later that finds no address gives up.
  if (now - g_slots.defer_start < kDeferMs) return true;
  g_slots.pending_save = -1;
  g_slots.defer_slot = -1;
  args("savestate: SAVE FAILED");
  save_failed_end(slot, "no safe point to resume from");
  return false;
}

// Takes ownership of undo and frees it, so callers must apply it first if they need it. Null is
// fine.
void load_failed_end(int slot, uint8_t* undo) {
  g_slots.load_failed = 1;
  savestate_slot_notify(1, uint32_t(slot), 0);
  std::free(undo);
  finish(0);
}

}  // namespace

// ---- set-up ----

void savestate_make_dirs(const char* path) {
  // Creates each folder along the path in turn. Results of mkdir are ignored, so folders that
  // already exist do no harm; a path of 512 characters or more creates nothing.
  if (!path || !*path) return;
  char buf[512];
  const size_t len = std::strlen(path);
  if (len >= sizeof buf) return;
  std::memcpy(buf, path, len + 1);
  size_t end = len;
  while (end > 0 && (buf[end - 1] == '/' || buf[end - 1] == '\\')) buf[--end] = '\0';
  // Each separator is replaced by an end mark for a moment, so "saves/openbios" first makes
  // "saves" and then the whole path. Starting at 1 keeps the leading slash of an absolute path
  // from being taken as an empty name.
  for (size_t i = 1; i <= end; ++i) {
    if (i < end && buf[i] != '/' && buf[i] != '\\') continue;
    const char keep = buf[i];
    buf[i] = '\0';
    const bool drive = i == 2 && buf[1] == ':';
    if (!drive) ::mkdir(buf, 0777);
    buf[i] = keep;
  }
}

// Sets the identity and folder that the other functions depend on; until it succeeds they refuse
// to work. The disc token should be set before this call, since the notice about older file names
// is printed from here and depends on it.
void savestate_isolate_legacy(const char* root, uint32_t bios_sum, uint32_t game_entry, const char* bios_folder,
                              uint32_t module_bios_sum) {
  g_slots.bios_sum = bios_sum;
  g_slots.game_entry = game_entry;
  g_slots.state_dir[0] = g_slots.base_dir[0] = '\0';
  // A root cut to fit would put the saves in another folder than the one
  // given: save states are left out instead, as a memory card is.
  if (root && std::strlen(root) >= sizeof g_slots.state_dir) {
    std::fprintf(stderr, "savestate: state folder path too long, save states left out: %s\n",
                 printable_text(root).c_str());
    g_slots.configured = 0;
    return;
  }
  g_slots.configured = 1;
  // No folder given: the service still counts as configured, and slot files get names relative to
  // the working directory.
  if (!root || !*root) return;
  // Without a BIOS folder, states live directly in the root and no migration takes place.
  if (!bios_folder || !*bios_folder) {
    std::snprintf(g_slots.state_dir, sizeof g_slots.state_dir, "%s", root);
    savestate_make_dirs(g_slots.state_dir);
    remove_stale_temporaries();
    return;
  }
  std::snprintf(g_slots.base_dir, sizeof g_slots.base_dir, "%s", root);
  size_t n = std::strlen(g_slots.base_dir);
  while (n > 0 && (g_slots.base_dir[n - 1] == '/' || g_slots.base_dir[n - 1] == '\\')) g_slots.base_dir[--n] = '\0';
  std::snprintf(g_slots.bios_folder, sizeof g_slots.bios_folder, "%s", bios_folder);
  g_slots.module_bios_sum = module_bios_sum;
  if (g_slots.base_dir[0]) {
    char marker[600];
    std::snprintf(marker, sizeof marker, "%s/%s", g_slots.base_dir, kMarker);
    if (!file_exists(marker)) migrate_legacy(g_slots.base_dir, module_bios_sum);
  }
  const size_t need = std::strlen(g_slots.base_dir) + 1 + std::strlen(g_slots.bios_folder);
  std::snprintf(g_slots.state_dir, sizeof g_slots.state_dir, "%s", g_slots.base_dir);
  if (need < sizeof g_slots.state_dir) {
    const size_t at = std::strlen(g_slots.state_dir);
    g_slots.state_dir[at] = '/';
    std::memcpy(g_slots.state_dir + at + 1, g_slots.bios_folder, std::strlen(g_slots.bios_folder) + 1);
  }
  savestate_make_dirs(g_slots.state_dir);
  remove_stale_temporaries();
  note_predating_files();
}

// A number below 1 removes the token, which gives the file names without a disc part.
void savestate_set_disc_token(int disc) {
  if (disc >= 1)
    std::snprintf(g_slots.disc_token, sizeof g_slots.disc_token, "_disc%d", disc);
  else
    g_slots.disc_token[0] = '\0';
}

// Setting the block also cancels what is queued and releases a staged blob, marking the cancelled
// requests as failed so that the savestate_take functions report them. Clearing it only lifts the
// block; cancelled requests do not come back.
void savestate_set_game_mode_block(int flag) {
  g_slots.game_mode_block = flag != 0;
  if (!flag) return;
  if (g_slots.pending_save >= 0 || g_slots.defer_slot >= 0) g_slots.save_failed = 1;
  if (g_slots.pending_load >= 0) g_slots.load_failed = 1;
  g_slots.pending_save = g_slots.pending_load = g_slots.defer_slot = -1;
  g_slots.last_saved_pc = 0;
  g_slots.pending = 0;
  drop_staged();
}

int savestate_game_mode_blocked() {
  return g_slots.game_mode_block ? 1 : 0;
}

// ---- requests ----

int savestate_queue_save(int slot) {
  // Only records the request; the file is written by savestate_service at a later safe point. A
  // second call before then replaces the slot.
  if (refused(0, slot, true)) return 0;
  g_slots.pending_save = slot;
  g_slots.save_failed = 0;
  g_slots.last_saved_pc = 0;
  g_slots.defer_slot = -1;
  g_slots.pending = 1;
  g_slots.last_op = 0;
  g_slots.last_slot = slot;
  return 1;
}

int savestate_queue_load(int slot) {
  if (refused(1, slot, true)) return 0;
  g_slots.load_failed = 0;
  g_slots.loaded = 0;
  g_slots.pending_load = slot;
  g_slots.pending = 1;
  g_slots.last_op = 1;
  g_slots.last_slot = slot;
  return 1;
}

int savestate_request_save(int slot) {
  return netplay_gate() ? 0 : savestate_queue_save(slot);
}
int savestate_request_load(int slot) {
  return netplay_gate() ? 0 : savestate_queue_load(slot);
}

// Queues a load from memory. The bytes are copied, so the caller may release its buffer straight
// away. Answers 1 when queued.
int savestate_load_blob_request(const uint8_t* blob, size_t size) {
  if (netplay_gate()) return 0;
  if (g_slots.game_mode_block || !title_profile_allows()) {
    // Called for its message alone; the answer is already known to be a refusal.
    refused(1, -1, false);
    return 0;
  }
  if (!g_slots.configured) {
    std::fprintf(stderr, "savestate: load_blob — not configured\n");
    savestate_host_notice(1, -1, "Save states are not available yet");
    return 0;
  }
  if (!sched_hle_enabled()) {
    std::fprintf(stderr, "savestate: load_blob requires the HLE scheduler\n");
    savestate_host_notice(1, -1, "Cannot load: this run uses the legacy thread scheduler");
    return 0;
  }
  if (!blob || size < 1 || size > STATE_MAX_SIZE) return 0;
  auto* copy = static_cast<uint8_t*>(std::malloc(size));
  if (!copy) {
    std::fprintf(stderr, "savestate: load_blob malloc(%zu) failed\n", size);
    return 0;
  }
  std::memcpy(copy, blob, size);
  // The old blob is dropped only after the new copy exists, so a failed allocation leaves the
  // earlier request intact.
  drop_staged();
  g_slots.staged = copy;
  g_slots.staged_size = size;
  g_slots.load_failed = 0;
  g_slots.loaded = 0;
  // The number only marks a load as queued. The service sees the staged blob and does not open
  // slot 0.
  g_slots.pending_load = 0;
  g_slots.pending = 1;
  g_slots.last_op = 1;
  g_slots.last_slot = 0;
  return 1;
}

int savestate_request_pending() {
  return g_slots.pending_save >= 0 || g_slots.pending_load >= 0 ? 1 : 0;
}

int savestate_pending_save_slot() {
  return g_slots.pending_save;
}

// Ends a queued save as failed with the caller's reason. Returns its slot, or -1 when none was
// queued.
int savestate_abandon_pending_save(const char* why) {
  const int slot = g_slots.pending_save;
  if (slot < 0) return -1;
  g_slots.pending_save = -1;
  g_slots.defer_slot = -1;
  std::fprintf(stderr, "savestate: SAVE FAILED slot %d — not made: %s\n", slot + 1, why ? why : "");
  save_failed_end(slot, why);
  return slot;
}

// Writes the members without the surrounding braces, so the caller can place them inside an object
// of its own. Text that does not fit is cut.
void savestate_status_json(char* buffer, size_t size) {
  if (!buffer || !size) return;
  std::snprintf(buffer, size, "\"generation\":%u,\"pending\":%d,\"last_ok\":%d,\"last_op\":\"%s\",\"last_slot\":%d",
                g_slots.generation, g_slots.pending, g_slots.last_ok, g_slots.last_op ? "load" : "save",
                g_slots.last_slot);
}

// ---- slot queries ----

int savestate_slot_path(int slot, char* buffer, size_t size) {
  // Success means that the name could be formed, not that the file exists.
  if (!slot_ok(slot) || !g_slots.configured || !buffer) return 0;
  slot_file(slot, "pst", buffer, size);
  return 1;
}

int savestate_slot_exists(int slot) {
  char path[600];
  if (!savestate_slot_path(slot, path, sizeof path)) return 0;
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 ? 1 : 0;
}

int savestate_slot_time(int slot, time_t* when) {
  char path[600];
  if (!savestate_slot_path(slot, path, sizeof path)) return 0;
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return 0;
  if (when) *when = st.st_mtime;
  return 1;
}

// Accepts just the one fixed picture size. On failure the pixel buffer may already hold part of a
// picture, so callers must go by the return value.
int savestate_read_thumbnail(int slot, uint32_t* pixels, int width, int height) {
  if (!slot_ok(slot) || !g_slots.configured || !pixels || width != kThumbWidth || height != kThumbHeight) return 0;
  char path[600], pst[600];
  slot_file(slot, "thumb", path, sizeof path);
  slot_file(slot, "pst", pst, sizeof pst);
  // The picture is written after its state: one older than the state is the
  // previous save's (the run ended between the two, or the picture's write
  // failed) and is not shown with the new one.
  struct stat thumb_st, pst_st;
  if (::stat(path, &thumb_st) == 0 && ::stat(pst, &pst_st) == 0 &&
      (thumb_st.st_mtim.tv_sec < pst_st.st_mtim.tv_sec ||
       (thumb_st.st_mtim.tv_sec == pst_st.st_mtim.tv_sec && thumb_st.st_mtim.tv_nsec < pst_st.st_mtim.tv_nsec)))
    return 0;
  FILE* f = open_state_file(path);
  if (!f) return 0;
  uint32_t head[3] = {};
  bool ok = std::fread(head, 4, 3, f) == 3 && head[0] == kThumbMagic && head[1] == uint32_t(kThumbWidth) &&
            head[2] == uint32_t(kThumbHeight);
  ok = ok && std::fread(pixels, 4, kThumbWidth * kThumbHeight, f) == size_t(kThumbWidth * kThumbHeight);
  std::fclose(f);
  return ok ? 1 : 0;
}

int savestate_write_thumbnail(int slot) {
  if (!slot_ok(slot) || !g_slots.configured) return 0;
  GpuDisplayInfo info{};
  gpu_display_info(&info);
  // A size of 0 is replaced by 320 x 240; otherwise all samples in that direction would come from
  // position 0.
  const uint32_t w = info.width ? info.width : 320;
  const uint32_t h = info.height ? info.height : 240;
  auto* file = static_cast<uint32_t*>(std::malloc(kThumbFileSize));
  if (!file) return 0;
  file[0] = kThumbMagic;
  file[1] = kThumbWidth;
  file[2] = kThumbHeight;
  // Picks the nearest display pixel: with a thumbnail 128 wide and a display 320 wide, x = 127
  // reads column 127 * 320 / 128 = 317. A disabled display gives black, and alpha is forced to
  // opaque.
  for (int y = 0; y < kThumbHeight; ++y)
    for (int x = 0; x < kThumbWidth; ++x)
      file[3 + y * kThumbWidth + x] = info.disabled
                                          ? 0xFF000000u
                                          : (display_sample_pixel_rgba(&info, int(uint32_t(x) * w / kThumbWidth),
                                                                       int(uint32_t(y) * h / kThumbHeight)) |
                                             0xFF000000u);
  char path[600];
  slot_file(slot, "thumb", path, sizeof path);
  const int ok = savestate_publish_file(path, file, kThumbFileSize);
  std::free(file);
  return ok;
}

// Tells whether a slot could be loaded, without loading it. On failure it returns 0 and gives a
// short reason word where a buffer is supplied; the final judgement on the header comes from
// savestate_check_header.
int savestate_slot_info(int slot, char* reason, size_t size) {
  if (reason && size) reason[0] = '\0';
  auto say = [&](const char* text) {
    if (reason && size) std::snprintf(reason, size, "%s", text);
    return 0;
  };
  if (!g_slots.configured) return say("not_configured");
  char path[600];
  if (!savestate_slot_path(slot, path, sizeof path)) return say("missing");
  FILE* f = open_state_file(path);
  if (!f) return say("missing");
  std::fseek(f, 0, SEEK_END);
  const long n = std::ftell(f);
  std::rewind(f);
  // The whole file is read into memory below, so anything above 16 MiB is reported as missing
  // before that.
  if (n <= 0 || n > (16l << 20)) {
    std::fclose(f);
    return say("missing");
  }
  auto* data = static_cast<uint8_t*>(std::malloc(size_t(n)));
  const bool read = data && std::fread(data, 1, size_t(n), f) == size_t(n);
  std::fclose(f);
  const int ok = read ? savestate_check_header(data, size_t(n), g_slots.bios_sum, g_slots.game_entry, reason, size)
                      : say("missing");
  std::free(data);
  return ok;
}

int savestate_write_slot(int slot, const uint8_t* data, size_t length) {
  if (!data || length == 0) return 0;
  if (!slot_ok(slot) || !g_slots.configured) {
    std::fprintf(stderr, "savestate: write_slot=%d failed (not configured / bad slot) dir='%s' configured=%d\n", slot,
                 g_slots.state_dir, g_slots.configured);
    return 0;
  }
  savestate_make_dirs(g_slots.state_dir);
  char path[600];
  slot_file(slot, "pst", path, sizeof path);
  // Written whole to a temporary name and renamed over the slot file, so a
  // failed write leaves the old slot as it was.
  std::filesystem::path temp(path);
  temp += ".tmp";
  if (const std::error_code ec = user_file_publish(path, temp, data, length)) {
    std::fprintf(stderr, "savestate: write_slot flush/close('%s') failed: %s\n", path, ec.message().c_str());
    return 0;
  }
  return 1;
}

// Goes with a state loaded from the same slot. A missing file is normal and says nothing, and a
// record that does not fit is only logged: the loaded state stands either way.
void savestate_restore_hd_residency(int slot) {
  if (!g_slots.configured || !slot_ok(slot)) return;
  char path[600];
  slot_file(slot, "hdres", path, sizeof path);
  FILE* f = open_state_file(path);
  if (!f) return;
  std::fseek(f, 0, SEEK_END);
  const long n = std::ftell(f);
  std::rewind(f);
  uint8_t* data = n >= 1 && n <= long(STATE_MAX_SIZE) ? static_cast<uint8_t*>(std::malloc(size_t(n))) : nullptr;
  const bool read = data && std::fread(data, 1, size_t(n), f) == size_t(n);
  std::fclose(f);
  if (read && !texpack_savestate_load(data, size_t(n)))
    std::fprintf(stderr,
                 "savestate: slot %d HD texture residency not restored (different pack or VRAM); replacements resume "
                 "on new uploads\n",
                 slot + 1);
  std::free(data);
}

// Meaningful after a failed save; a later good save does not clear the text.
const char* savestate_last_save_failure() {
  return g_save_failure;
}

const char* savestate_state_dir() {
  return g_slots.state_dir;
}
// Reading clears the flag, so each loaded state is reported once. The two functions below work the
// same way.
int savestate_take_loaded() {
  const int v = g_slots.loaded;
  g_slots.loaded = 0;
  return v;
}
int savestate_take_load_failed() {
  const int v = g_slots.load_failed;
  g_slots.load_failed = 0;
  return v;
}
int savestate_take_save_failed() {
  const int v = g_slots.save_failed;
  g_slots.save_failed = 0;
  return v;
}
uint32_t savestate_last_saved_pc() {
  return g_slots.last_saved_pc;
}

void savestate_service_reset() {
  // The blob has to go first: assigning a fresh SlotService overwrites the pointer. After this the
  // service is unconfigured until savestate_isolate_legacy runs again.
  drop_staged();
  g_slots = SlotService{};
  g_clock = savestate_now_ms;
}

void savestate_service_clock_set(double (*now_ms)()) {
  g_clock = now_ms ? now_ms : savestate_now_ms;
}

// ---- the service ----

void savestate_service(CpuContext* ctx, uint32_t hint) {
  // The usual case at a safe point: nothing queued, so it returns at once.
  if (g_slots.pending_save < 0 && g_slots.pending_load < 0) return;
  // While a mod hook runs, requests stay queued and wait for a later safe point.
  if (mod_hook_running()) return;
  // A save queued together with a load goes first, so it captures the machine before the load
  // replaces it. While it is deferred the load waits; once it has ended, well or badly, the load
  // goes ahead in this same call.
  if (g_slots.pending_save >= 0 && serve_save(ctx, hint)) return;
  if (g_slots.pending_load < 0) return;

  const int slot = g_slots.pending_load;
  // Cleared before the work starts: a successful load never comes back to this function, and a
  // request left standing would be served again at the next safe point.
  g_slots.pending_load = -1;
  const double t0 = g_clock();
  uint8_t* undo = nullptr;
  size_t undo_size = 0;
  // A copy of the running machine, for the case where the new state loads but turns out to have no
  // usable resume address.
  if (ctx) savestate_write_fast_blob(ctx, g_slots.bios_sum, g_slots.game_entry, &undo, &undo_size);

  const bool from_blob = g_slots.staged && g_slots.staged_size;
  int ok = 0;
  if (from_blob) {
    const size_t size = size_t(g_slots.staged_size);
    ok = savestate_load_blob(g_slots.staged, size, g_slots.bios_sum, g_slots.game_entry, ctx);
    drop_staged();
    if (!ok) std::fprintf(stderr, "savestate: LOAD FAILED blob (%zu bytes, entry=%08X)\n", size, g_slots.game_entry);
  } else if (slot_ok(slot) && g_slots.configured) {
    char path[600];
    slot_file(slot, "pst", path, sizeof path);
    ok = boot_state(path, g_slots.bios_sum, g_slots.game_entry, ctx);
    if (!ok) std::fprintf(stderr, "savestate: LOAD FAILED slot %d %s\n", slot + 1, path);
  } else {
    std::fprintf(stderr, "savestate: LOAD FAILED slot %d (no path)\n", slot + 1);
  }
  if (!ok) {
    load_failed_end(slot, undo);
    return;
  }

  const uint32_t pc = ctx ? ctx->pc : 0;
  // Can be checked only now, because the PC is part of what was loaded. By this point the old
  // machine is overwritten, so it is put back from the undo copy before the failure is reported.
  if (!pc_candidate_ok(pc)) {
    std::fprintf(stderr, "savestate: LOAD FAILED slot %d — resume pc=0x%08X (%s)%s\n", slot + 1, pc,
                 bios_reset_entry(pc) ? "BIOS reset entry" : "null/undispatchable", from_blob ? " [blob]" : "");
    if (undo) savestate_load_blob(undo, undo_size, g_slots.bios_sum, g_slots.game_entry, ctx);
    load_failed_end(slot, undo);
    return;
  }
  // Everything on the heap has to be released before the last line, since control does not return
  // to free it.
  std::free(undo);
  const double t1 = g_clock();
  timing_reset_after_load(ctx);
  safepoint_reset_after_load();
  cdrom_post_load_boost();
  g_slots.loaded = 1;
  finish(1);
  post_load_probe_arm();
  // Slot files alone have a residency record beside them; a blob has no such file.
  if (!from_blob) savestate_restore_hd_residency(slot);
  const double t2 = g_clock();
  std::fprintf(stderr,
               "savestate: LOADED slot %d -> resuming pc=0x%08X (boot=%.1f frontend=%.1f poll_total=%.1f ms)%s\n",
               slot + 1, pc, t1 - t0, t2 - t1, t2 - t0, from_blob ? " [blob]" : "");
  savestate_slot_notify(1, uint32_t(slot), 1);
  // Leaves for the loaded machine at pc. Nothing after this would run, so the flags, the log line
  // and the notification all come before it.
  sched_fatal_restore(pc);
}
