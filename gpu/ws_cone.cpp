// Aspect-cone culling: world-space view-cone tests of the game re-evaluated
// against a cone widened by the margin, with hysteresis for objects kept
// before and a guard against filling the game's object queues.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/bus.h"
#include "core/hooks/diagnostics.h"
#include "gpu/widescreen.h"
#include "gpu/ws_config.h"
#include "gpu/ws_engine.h"

namespace {

// Decides whether an object that the game's view-cone test rejected should be kept because the
// picture is wider. ws_load_aspect_cone fills the site table and the shared parameters;
// ws_aspect_cone_check matches an instruction to a site, reads the object and its position from
// the registers and passes them to ws_aspect_cone_eval. A verdict of 0 keeps the object and 1
// rejects it. The evaluation remembers per site and object whether it was kept, and counts its
// outcomes for the status and JSON readers.
struct ConeSite {
  uint32_t address, expected;
  int32_t cosine;
  uint32_t object_reg, x_reg, z_reg, y_reg;
  int32_t queue_guard;
  uint64_t stats[8];
};
// Indexes both the site counters and g_totals, and the JSON writer prints by position, so the
// order must not change alone. An evaluation adds one to CALLS and one to exactly one of the
// others.
enum { CALLS, IDENTITY, VANILLA_KEEP, VISIBLE_KEEP, GUARD_KEEP, HYSTERESIS_KEEP, OUTSIDE_REJECT, QUEUE_REJECT };

ConeSite g_sites[256];
int32_t g_site_n = 0;
uint32_t g_forward = 0;
int32_t g_type_offset = 0, g_hysteresis = 0, g_reserve = 0;
uint32_t g_count_addr[3], g_capacity[3], g_type_mask[3];
uint64_t g_totals[8];
uint32_t g_highwater[3];

struct CacheSlot {
  uint32_t site, object, frame;
  uint8_t kept;
};
CacheSlot g_cache[512];
int32_t g_cache_dirty = 0;

inline uint32_t now() {
  return static_cast<uint32_t>(g_frame_counter);
}
ConeSite* find_site(uint32_t pc) {
  const uint32_t p = pc & 0x1FFFFFFFu;
  for (int32_t i = 0; i < g_site_n; ++i)
    if (g_sites[i].address == p) return &g_sites[i];
  return nullptr;
}
void count(ConeSite* s, int which) {
  ++g_totals[which];
  if (s) ++s->stats[which];
}
// Finds the entry of a site and object within 8 probes, or claims one with kept = 0. All 8 are
// searched before claiming, so a free slot early in the chain cannot hide an existing entry.
CacheSlot& cache_slot(uint32_t site, uint32_t object) {
  const uint32_t h = ((site >> 2) * 0x77u) ^ ((object >> 2) * 0x1B1u);
  int free_slot = -1, oldest = -1;
  for (uint32_t i = 0; i < 8; ++i) {
    CacheSlot& c = g_cache[(h + i) & 0x1FF];
    if (c.object != 0 && c.site == site && c.object == object) {
      c.frame = now();
      return c;
    }
    const int at = static_cast<int>((h + i) & 0x1FF);
    // Object 0 marks an empty slot, and an entry unused for 121 frames may be reused. If neither
    // turns up, the oldest of the 8 is replaced.
    if (free_slot < 0 && (c.object == 0 || now() - c.frame >= 121)) free_slot = at;
    // The signed difference orders frames correctly even across a wrap of the 32-bit counter.
    if (oldest < 0 || static_cast<int32_t>(c.frame - g_cache[oldest].frame) < 0) oldest = at;
  }
  CacheSlot& c = g_cache[free_slot >= 0 ? free_slot : oldest];
  c = {site, object, now(), 0};
  return c;
}
int16_t read_half(uint32_t address) {
  return static_cast<int16_t>(bus_read16_export(address));
}

}  // namespace

// ws_widen_angle and ws_aspect_cone_visible belong to the GPU bookkeeping (ws_bookkeeping.cpp).

void ws_load_aspect_cone(const WsAspectConeSites* sites, uint32_t forward_addr, int32_t object_type_offset,
                         int32_t hysteresis_pixels, int32_t queue_reserve, const uint32_t* queue_count_addrs,
                         const int32_t* queue_capacities, const uint32_t* queue_type_masks) {
  std::memset(g_sites, 0, sizeof g_sites);
  g_site_n = 0;
  if (sites && sites->addresses && sites->expected) {
    g_site_n = sites->count < 0 ? 0 : sites->count > 256 ? 256 : sites->count;
    for (int32_t i = 0; i < g_site_n; ++i) {
      ConeSite& s = g_sites[i];
      // Dropping the top three bits makes mirrored addresses equal: 0x80012340 and 0xA0012340 both
      // become 0x00012340. Lookups mask the program counter in the same way.
      s.address = sites->addresses[i] & 0x1FFFFFFFu;
      s.expected = sites->expected[i];
      s.cosine = sites->cosine_thresholds ? sites->cosine_thresholds[i] : 0;
      // The mask keeps the number within the 32 general registers that ws_aspect_cone_check
      // indexes.
      s.object_reg = sites->object_regs ? static_cast<uint32_t>(sites->object_regs[i]) & 31 : 0;
      s.x_reg = sites->x_regs ? static_cast<uint32_t>(sites->x_regs[i]) & 31 : 0;
      s.z_reg = sites->z_regs ? static_cast<uint32_t>(sites->z_regs[i]) & 31 : 0;
      s.y_reg = sites->y_regs ? static_cast<uint32_t>(sites->y_regs[i]) & 31 : 0;
      s.queue_guard = sites->queue_guards ? (sites->queue_guards[i] ? 1 : 0) : 1;
      ws_site_bit_set(s.address);
    }
  }
  g_forward = forward_addr;
  g_type_offset = object_type_offset;
  g_hysteresis = hysteresis_pixels;
  g_reserve = queue_reserve;
  for (int q = 0; q < 3; ++q) {
    g_count_addr[q] = queue_count_addrs ? queue_count_addrs[q] : 0;
    g_capacity[q] = queue_capacities ? static_cast<uint32_t>(queue_capacities[q]) : 0;
    g_type_mask[q] = queue_type_masks ? queue_type_masks[q] : 0;
  }
  std::memset(g_cache, 0, sizeof g_cache);
  g_cache_dirty = 0;
  std::memset(g_totals, 0, sizeof g_totals);
  std::memset(g_highwater, 0, sizeof g_highwater);
  ws_sites_note_configured(g_site_n);
}

// Returns 1 when a site matched, with the verdict in result, and 0 when the caller has no answer
// to use. A word of 0 skips the comparison with the expected instruction.
int ws_aspect_cone_check(CpuContext* ctx, uint32_t pc, uint32_t word, int32_t vanilla, int32_t* result) {
  if (!ctx) return 0;
  const uint32_t p = pc & 0x1FFFFFFFu;
  for (int32_t i = 0; i < g_site_n; ++i) {
    const ConeSite& s = g_sites[i];
    if (s.address != p || (word != 0 && s.expected != word)) continue;
    const uint32_t* r = ctx->gpr;
    // Coordinates are the signed low halves of their registers, so 0x0000FF00 is read as -256.
    const int v = ws_aspect_cone_eval(pc, vanilla, r[s.object_reg], static_cast<int16_t>(r[s.x_reg]),
                                      static_cast<int16_t>(r[s.z_reg]), static_cast<int16_t>(r[s.y_reg]));
    if (result) *result = v;
    return 1;
  }
  return 0;
}

int ws_aspect_cone_eval(uint32_t pc, int32_t vanilla, uint32_t object, int32_t x, int32_t z, int32_t y) {
  ConeSite* s = find_site(pc);
  count(s, CALLS);
  const int32_t m = ws_x_margin();
  if ((ws_adaptive_view() && !ws_adaptive_view_engaged()) || m <= 0) {
    count(s, IDENTITY);
    // Without widening the game's verdict stands and the history is stale. The dirty flag limits
    // the clearing to the first such call.
    if (g_cache_dirty) {
      std::memset(g_cache, 0, sizeof g_cache);
      g_cache_dirty = 0;
    }
    return vanilla;
  }
  g_cache_dirty = 1;
  for (int q = 0; q < 3; ++q) {
    if (!g_count_addr[q]) continue;
    const uint32_t c = static_cast<uint16_t>(read_half(g_count_addr[q]));
    if (c > g_highwater[q]) g_highwater[q] = c;
  }
  const uint32_t site = pc & 0x1FFFFFFFu;
  CacheSlot& slot = cache_slot(site, object);
  // The widened cone only rescues objects; one the game keeps is not rejected here. Recording it
  // as kept gives it hysteresis once the game starts rejecting it.
  if (vanilla == 0) {
    slot.kept = 1;
    count(s, VANILLA_KEEP);
    return 0;
  }
  const int32_t f0 = read_half(g_forward), f1 = read_half(g_forward + 2), f2 = read_half(g_forward + 4);
  const int32_t threshold = s ? s->cosine : 0;
  const int32_t guard = ws_x_margin_pad();
  // A margin of 53 with a pad of 8 gives an inner margin of 45. Objects inside that are kept
  // without consulting the queues; the strip between 45 and 53 has to pass the guard below.
  const int32_t inner = m - guard > 0 ? m - guard : 0;
  if (ws_aspect_cone_visible(x, z, y, f0, f1, f2, threshold, inner)) {
    slot.kept = 1;
    count(s, VISIBLE_KEEP);
    return 0;
  }
  const bool wide = ws_aspect_cone_visible(x, z, y, f0, f1, f2, threshold, m) != 0;
  // Beyond the full margin an object survives only if it was kept last time and lies within the
  // hysteresis pixels. This stops objects on the edge from flickering.
  if (!wide && (!slot.kept || !ws_aspect_cone_visible(x, z, y, f0, f1, f2, threshold, m + g_hysteresis))) {
    slot.kept = 0;
    count(s, OUTSIDE_REJECT);
    return 1;
  }
  if (s && s->queue_guard) {
    // Without an object there is no type byte to read, so no queue can be chosen and the object is
    // rejected.
    if (object == 0) {
      slot.kept = 0;
      count(s, QUEUE_REJECT);
      return 1;
    }
    const uint32_t t = bus_read8_export(object + static_cast<uint32_t>(g_type_offset));
    // Type masks have 32 bits, so larger types belong to no queue and pass unchecked. For the
    // others the first matching queue decides.
    if (t < 32) {
      for (int q = 0; q < 3; ++q) {
        if (!(g_type_mask[q] & (1u << t))) continue;
        if (g_count_addr[q] && g_capacity[q]) {
          // The reserve keeps the last entries free: a capacity of 64 and a reserve of 4 reject
          // from a count of 60. A reserve as large as the capacity makes the limit 0, which
          // rejects at any count.
          const int32_t limit =
              static_cast<int32_t>(g_capacity[q]) - g_reserve > 0 ? static_cast<int32_t>(g_capacity[q]) - g_reserve : 0;
          if (static_cast<uint16_t>(read_half(g_count_addr[q])) >= limit) {
            slot.kept = 0;
            count(s, QUEUE_REJECT);
            return 1;
          }
        }
        break;
      }
    }
  }
  slot.kept = 1;
  count(s, wide ? GUARD_KEEP : HYSTERESIS_KEEP);
  return 0;
}

int ws_aspect_cone_site_stats(uint32_t pc, uint32_t out[18]) {
  const ConeSite* s = find_site(pc);
  if (!s) return 0;
  if (out) {
    // Word 0 is the address with its top bit set, word 1 stays 0, and words 2 to 17 hold the eight
    // 64-bit counters.
    std::memset(out, 0, 18 * sizeof(uint32_t));
    out[0] = s->address | 0x80000000u;
    std::memcpy(out + 2, s->stats, sizeof s->stats);
  }
  return 1;
}

int ws_aspect_cone_site_json(int id, uint32_t pc, char* buf, int32_t len) {
  if (!buf || len <= 0) return 0;
  uint32_t w[18];
  int n;
  if (!ws_aspect_cone_site_stats(pc, w)) {
    n = std::snprintf(buf, static_cast<size_t>(len),
                      "{\"id\":%d,\"ok\":false,\"error\":\"aspect-cone site not configured\"}", id);
  } else {
    uint64_t st[8];
    std::memcpy(st, w + 2, sizeof st);
    n = std::snprintf(buf, static_cast<size_t>(len),
                      "{\"id\":%d,\"ok\":true,\"address\":\"0x%08X\",\"calls\":%llu,\"identity_43\":%llu,"
                      "\"vanilla_keep\":%llu,\"visible_keep\":%llu,\"guard_keep\":%llu,\"hysteresis_keep\":%llu,"
                      "\"outside_reject\":%llu,\"queue_reject\":%llu}",
                      id, w[0], static_cast<unsigned long long>(st[0]), static_cast<unsigned long long>(st[1]),
                      static_cast<unsigned long long>(st[2]), static_cast<unsigned long long>(st[3]),
                      static_cast<unsigned long long>(st[4]), static_cast<unsigned long long>(st[5]),
                      static_cast<unsigned long long>(st[6]), static_cast<unsigned long long>(st[7]));
  }
  // snprintf returns the length it wanted, so a truncated text reports len - 1, the characters
  // really stored before the terminator.
  return n < 0 ? 0 : n >= len ? len - 1 : n;
}

void ws_aspect_cone_fill_status(WidescreenStatus* out) {
  if (!out) return;
  // The totals also include evaluations whose address matched no site, so they can exceed the sum
  // over the sites.
  out->aspect_cone.calls = g_totals[CALLS];
  out->aspect_cone.identity_43 = g_totals[IDENTITY];
  out->aspect_cone.vanilla_keep = g_totals[VANILLA_KEEP];
  out->aspect_cone.visible_keep = g_totals[VISIBLE_KEEP];
  out->aspect_cone.guard_keep = g_totals[GUARD_KEEP];
  out->aspect_cone.hysteresis_keep = g_totals[HYSTERESIS_KEEP];
  out->aspect_cone.outside_reject = g_totals[OUTSIDE_REJECT];
  out->aspect_cone.queue_reject = g_totals[QUEUE_REJECT];
  for (int q = 0; q < 3; ++q) out->aspect_cone.queue_highwater[q] = g_highwater[q];
}
