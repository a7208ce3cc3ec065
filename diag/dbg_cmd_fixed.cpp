// The fixed-reply family: rows whose answer has one shape whatever the guest
// does. They belong to recorders that keep nothing (their dumps answer empty
// with the request's filters echoed), to removed commands (a fixed refusal),
// and to resets of rings that hold nothing. One handler serves them all from
// this table.
//
// A member value "$i:name:default" is the request's integer argument name,
// "$x:name:default" its hexadecimal argument as "0x%08X".
#include <cstdlib>
#include <cstring>
#include <string>

#include "diag/dbg_commands.h"
#include "diag/dbg_rows.h"
#include "diag/dbg_server.h"

using nlohmann::ordered_json;

namespace {

struct FixedRow {
  const char* name;
  const char* members;         // JSON object spliced after id and ok
  const char* error = nullptr;  // the row always fails with this text
  const char* required = nullptr;
  const char* missing = nullptr;  // the error when required is absent
};

const char kEmptyDump[] = R"({"total":0,"available":0,"entries":[],"emitted":0})";
const char kEmptyList[] = R"({"total":0,"available":0,"entries":[]})";
const char kOk[] = "{}";

const FixedRow kRows[] = {
    // Execution engine.
    {"dispatch_tail", R"({"total":0,"count":0,"addrs":[]})"},
    {"fn_entry_tail", R"({"total":0,"entries":[],"emitted":0})"},
    // Profiling and the memory traces.
    {"starv_ring", R"({"total":0,"returned":0,"entries":[]})"},
    {"vk_perf", R"({"vk_perf":[]})"},
    {"ce_profile",
     R"({"ce":{"cur_frame":4294967295,"cur_entries":0,"cur_max_kb":0,"trip":{"frame":0,"kb":0,"base":"0x0","dealloc":"0x0","sp":"0x0"},"frames":[]}})"},
    // No GL timer-query aggregates are kept in this build.
    {"frame_perf", kOk, "no frame_perf samples (GL timer queries unavailable, or no GL frames yet)"},
    {"host_profile", R"({"supported":0,"seq":0,"image_base":"0x00000000","samples":0,"unbinned":0,"top":[]})"},
    {"wtrace_reset", kOk},
    {"wtrace_clear", kOk},  // the same reset under its other name
    {"wtrace_dump",
     R"({"total":0,"available":0,"pc_lo":"$x:pc_lo:0","pc_hi":"$x:pc_hi:0xFFFFFFFF","entries":[],"emitted":0})"},
    {"wtrace_boot_dump", R"({"total":0,"stored":0,"entries":[],"emitted":0})"},
    {"wtrace_boot_summary", R"({"total":0,"stored":0,"distinct":0,"overflow":false,"entries":[]})"},
    {"wtrace_boot_reset", kOk},
    {"wtrace_all_dump", kEmptyDump},
    {"wtrace_all_stats", R"({"total":0,"capacity":4194304,"oldest_seq":0,"newest_seq":0})"},
    {"wtrace_all_reset", kOk},
    {"wtrace_trans_dump", kEmptyDump},
    {"wtrace_trans_reset", kOk},
    {"call_focus_dump",
     R"({"total":0,"available":0,"oldest":0,"seq_lo":0,"seq_hi":0,"entries":[],"emitted":0})"},
    {"call_focus_stats", R"({"total":0,"capacity":1048576,"oldest_seq":0,"newest_seq":0})"},
    {"call_focus_reset", kOk},
    {"mmio_dump", kEmptyDump},
    {"mmio_clear", kOk},
    {"rtrace_dump", kEmptyDump},
    {"rtrace_clear", kOk},
    // Geometry providers that record nothing.
    {"gte_ring_dump", R"({"total":0,"emitted":0,"entries":[]})"},
    {"gte_intpl_dump", R"({"total":0,"emitted":0,"offset":"$i:offset:0","entries":[]})"},
    {"gte_frame_stats", R"({"emitted":0,"frames":[]})"},
    {"gte_latch_dump", R"({"latch_total":0,"emitted":0,"entries":[]})"},
    // GPU.
    {"gp1_dump", kEmptyDump},
    // BIOS and guest OS traces that are not kept.
    {"restore_trace", kEmptyList},
    {"restore_trace_window", R"({"total":0,"available":0,"byte_seq":"$i:byte_seq:0","entries":[],"emitted":0})",
     nullptr, "byte_seq", "missing byte_seq"},
    {"restore_trace_clear", kOk},
    {"thread_trace", R"({"total":0,"available":0,"entries":[],"emitted":0,"oldest_seq":0})"},
    {"thread_trace_clear", kOk},
    {"sreg_trace_dump", R"({"total":0,"available":0,"oldest_seq":0,"entries":[],"emitted":0})"},
    {"sreg_trace_find", R"({"found":false,"total":0,"entries":[]})"},
    {"sreg_trace_stats", R"({"total":0,"available":0,"capacity":262144})"},
    {"sreg_trace_clear", kOk},
    {"probe_trace", kEmptyList},
    {"probe_clear", kOk},
    {"evcb_walk_dump", R"({"total":0,"entry_count":0,"exit_count":0,"shown":0,"snapshots":[]})"},
    {"evcb_walk_stats",
     R"({"total":0,"entry_count":0,"exit_count":0,"unwound_count":0,"pending_active":0,"ring_cap":4096,"max_entries":32})"},
    {"mdec_trace_clear", kOk},
    // Serial port and cards.
    {"sio_burst_stats",
     R"({"calls":0,"iters_total":0,"iter_max":0,"break_idle":0,"break_mode_clear":0,"break_capped":0,"fires_in_burst":0,"last_iters":0,"last_break_reason":"n/a"})"},
    {"chain_trace", kEmptyList},
    {"sio_pc_trace", kEmptyList},
    {"sio_pc_window", R"({"total":0,"available":0,"byte_seq":"$i:byte_seq:0","entries":[],"emitted":0})", nullptr,
     "byte_seq", "missing byte_seq"},
    {"sio_ctrl_reg_trace", kEmptyList},
    {"sio_ctrl_reg_window", R"({"total":0,"available":0,"byte_seq":"$i:byte_seq:0","entries":[],"emitted":0})",
     nullptr, "byte_seq", "missing byte_seq"},
    {"sio_ctrl_reg_clear", kOk},
    {"card_mgr_trace", R"({"total":0,"oldest":0,"entries":[]})"},
    {"card_mgr_clear", kOk},
    // Run control that was removed.
    {"pause", kOk,
     "pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, gpu_frame_dump, etc.) instead of "
     "synthesizing a snapshot"},
    {"continue", kOk, "continue is removed (pause is removed; nothing to resume)"},
    {"step", kOk,
     "step is removed; query a ring buffer over the window of interest instead of advancing N frames synchronously"},
    {"run_to_frame", kOk,
     "run_to_frame is removed; use frame_range / read_frame_ram against the live frame ring buffer instead"},
    // CD-ROM and overlays.
    {"overlay_static_entries", kOk, "no static overlay dispatcher linked (GAME_OVERLAY_STATIC_C unset)"},
    {"cd_overwrite",
     R"({"overwrites":0,"first":{"prev_int":0,"new_int":0,"frame":0},"last":{"prev_int":0,"new_int":0,"frame":0}})"},
};

const FixedRow* row_of(const char* name) {
  for (const FixedRow& r : kRows)
    if (std::strcmp(r.name, name) == 0) return &r;
  return nullptr;
}

// A "$i:" or "$x:" member value, resolved against the request.
ordered_json resolve(const std::string& v, const char* req) {
  if (v.size() < 4 || v[0] != '$' || v[2] != ':') return v;
  const size_t colon = v.find(':', 3);
  const std::string name = v.substr(3, colon - 3);
  const std::string def = colon == std::string::npos ? "0" : v.substr(colon + 1);
  if (v[1] == 'x') return dbg_hex32(dbg_json_hex(req, name.c_str(), static_cast<uint32_t>(std::strtoul(def.c_str(), nullptr, 0))));
  return dbg_json_int(req, name.c_str(), static_cast<int32_t>(std::strtol(def.c_str(), nullptr, 0)));
}

}  // namespace

// The rows of the table that this handler serves, for the tests.
bool dbg_fixed_row_known(const char* name) { return row_of(name) != nullptr; }

void dbg_cmd_fixed(int id, const char* req) {
  const FixedRow* row = row_of(dbg_current_command());
  if (!row) return dbg_reply_error(id, "internal error");
  if (row->error) return dbg_reply_error(id, row->error);
  std::string probe;
  if (row->required && !dbg_json_text(req, row->required, &probe)) return dbg_reply_error(id, row->missing);
  ordered_json j = dbg_ok(id);
  const ordered_json members = ordered_json::parse(row->members);
  for (const auto& [k, v] : members.items()) j[k] = v.is_string() ? resolve(v, req) : v;
  dbg_reply_json(j);
}
