// Debug commands that read the frame history: its window, one frame's whole
// record, and short records of a range of frames.
#include <cstdio>
#include <string>

#include "diag/dbg_commands.h"
#include "diag/dbg_server.h"
#include "diag/frame_history.h"

using nlohmann::ordered_json;

namespace {

// The mask keeps the text at six characters, which fits b with its terminator. 0x12345 is printed
// as 0x2345.
std::string hex16(uint32_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%04X", v & 0xFFFFu);
  return b;
}

// Frames are numbered from 0, so the newest is count - 1 and the ring reaches back
// FRAME_HISTORY_CAPACITY frames. With ten frames more than the capacity recorded, frames 0 to 9
// are gone and 10 is the oldest. A null history holds nothing.
bool held(uint64_t f) {
  const uint64_t count = g_frame_history_count;
  const uint64_t oldest = count > FRAME_HISTORY_CAPACITY ? count - FRAME_HISTORY_CAPACITY : 0;
  return g_frame_history && f >= oldest && f < count;
}

// The entry of frame f when it is held and its slot still holds f.
const FrameHistoryEntry* entry_of(uint64_t f) {
  if (!held(f)) return nullptr;
  const FrameHistoryEntry& e = g_frame_history[f % FRAME_HISTORY_CAPACITY];
  // The slot is shared by all frames with the same remainder, so the stored number is compared, in
  // 32 bits, before the entry is used.
  return e.frame == static_cast<uint32_t>(f) ? &e : nullptr;
}

}  // namespace

void dbg_cmd_history(int id, const char*) {
  const uint64_t count = g_frame_history_count;
  ordered_json j = dbg_ok(id);
  j["count"] = count;
  j["oldest"] = count > FRAME_HISTORY_CAPACITY ? count - FRAME_HISTORY_CAPACITY : 0;
  // With nothing recorded, oldest and newest are both 0, the same as after one frame. Clients have
  // to look at count to tell the two apart.
  j["newest"] = count ? count - 1 : 0;
  dbg_reply_json(j);
}

void dbg_cmd_get_frame(int id, const char* req) {
  const int32_t f = dbg_json_int(req, "frame", -1);
  if (f < 0) return dbg_reply_error(id, "missing frame");
  // Tested apart from entry_of so that a frame outside the window and a slot holding another frame
  // get different errors.
  if (!held(static_cast<uint64_t>(f))) return dbg_reply_error(id, "frame not in buffer");
  const FrameHistoryEntry* e = entry_of(static_cast<uint64_t>(f));
  if (!e) return dbg_reply_error(id, "frame record mismatch");
  ordered_json j = dbg_ok(id);
  j["frame"] = e->frame;
  j["verify_pass"] = e->verify_pass;
  j["diff_count"] = e->diff_count;
  j["cop0_sr"] = dbg_hex32(e->cop0_sr);
  j["cop0_cause"] = dbg_hex32(e->cop0_cause);
  j["cop0_epc"] = dbg_hex32(e->cop0_epc);
  j["i_stat"] = dbg_hex32(e->i_stat);
  j["i_mask"] = dbg_hex32(e->i_mask);
  j["display"] = {{"x", e->x}, {"y", e->y}, {"w", e->w}, {"h", e->h}, {"disabled", e->disabled}};
  j["pad_buttons"] = hex16(e->pad_buttons);
  j["sio_stat"] = hex16(e->sio_stat);
  j["sio_ctrl"] = hex16(e->sio_ctrl);
  j["dispatch_count"] = e->dispatch_count;
  j["total_dispatches"] = e->total_dispatches;
  // The length is bounded by the field, so a name that fills it without a terminator is still read
  // correctly.
  j["last_func"] = std::string(e->last_func, strnlen(e->last_func, sizeof e->last_func));
  ordered_json gpr = ordered_json::array();
  for (uint32_t r : e->gpr) gpr.push_back(dbg_hex32(r));
  j["gpr"] = gpr;
  dbg_reply_json(j);
}

void dbg_cmd_frame_range(int id, const char* req) {
  const int32_t start = dbg_json_int(req, "start", -1), end = dbg_json_int(req, "end", -1);
  if (start < 0 || end < 0) return dbg_reply_error(id, "missing start/end");
  // The range includes both ends: 100 to 299 is 200 frames and passes, 100 to 300 is refused. An
  // end before start passes too and gives an empty list.
  if (static_cast<int64_t>(end) - start >= 200) return dbg_reply_error(id, "max 200 frames per request");
  ordered_json frames = ordered_json::array();
  for (int64_t f = start; f <= end; ++f) {
    const FrameHistoryEntry* e = entry_of(static_cast<uint64_t>(f));
    // A frame that cannot be read still gets an element, so the list keeps one entry per requested
    // frame, in order. Only these placeholders carry the available field.
    if (!e) {
      frames.push_back({{"frame", f}, {"available", false}});
      continue;
    }
    ordered_json r;
    r["frame"] = e->frame;
    r["verify"] = e->verify_pass;
    r["sr"] = dbg_hex32(e->cop0_sr);
    r["i_stat"] = dbg_hex32(e->i_stat);
    r["pad"] = hex16(e->pad_buttons);
    frames.push_back(r);
  }
  ordered_json j = dbg_ok(id);
  j["frames"] = frames;
  dbg_reply_json(j);
}
