// Debug commands that read the interrupt controller, the root counters, the
// DMA control registers and the guest's TTY capture.
#include <string>

#include "core/bus.h"
#include "devices/dma.h"
#include "devices/timers.h"
#include "diag/dbg_commands.h"
#include "diag/dbg_hooks.h"
#include "diag/dbg_server.h"

using nlohmann::ordered_json;

void dbg_cmd_irq_state(int id, const char*) {
  const uint32_t sr = g_dbg_cpu_context ? g_dbg_cpu_context->cop0[COP0_SR] : 0;
  const uint32_t stat = g_i_stat, mask = g_i_mask;
  ordered_json j = dbg_ok(id);
  j["i_stat"] = dbg_hex32(stat);
  j["i_mask"] = dbg_hex32(mask);
  j["pending"] = dbg_hex32(stat & mask);
  j["cop0_sr"] = dbg_hex32(sr);
  j["IEc"] = sr & 1;
  j["IM2"] = (sr >> 10) & 1;
  j["BEV"] = (sr >> 22) & 1;
  j["dpcr"] = dbg_hex32(dma_get_dpcr());
  j["dicr"] = dbg_hex32(dma_get_dicr());
  dbg_reply_json(j);
}

void dbg_cmd_timers_state(int id, const char*) {
  uint16_t counts[3], targets[3];
  uint32_t modes[3], toggles[3], fracs[3];
  timer_state_get(counts, modes, targets, toggles, fracs);
  ordered_json timers = ordered_json::array();
  for (int c = 0; c < 3; ++c) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "0x%04X", modes[c] & 0xFFFFu);
    ordered_json t;
    t["ch"] = c;
    t["counter"] = counts[c];
    t["mode"] = mode;
    t["target"] = targets[c];
    t["irq_line"] = toggles[c];
    t["frac"] = fracs[c];
    timers.push_back(t);
  }
  ordered_json j = dbg_ok(id);
  j["timers"] = timers;
  dbg_reply_json(j);
}

void dbg_cmd_guest_tty_dump(int id, const char* req) {
  int32_t tail = dbg_json_int(req, "tail", 4096);
  if (tail > 65536) tail = 65536;
  std::string bytes(tail > 0 ? static_cast<size_t>(tail) : 0, '\0');
  uint64_t total = 0;
  const uint32_t got = guest_tty_read(bytes.data(), static_cast<uint32_t>(bytes.size()), &total);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(got * 2u);
  for (uint32_t i = 0; i < got; ++i) {
    const uint8_t b = static_cast<uint8_t>(bytes[i]);
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  ordered_json j = dbg_ok(id);
  j["total"] = total;
  j["tail"] = got;
  j["hex"] = hex;
  dbg_reply_json(j);
}
