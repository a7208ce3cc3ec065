// The vsync-poll shortcut. Nothing in the stock configuration configures a
// routine, so game_dispatch_override declines every call.
#include "core/vsync_hle.h"

#include <cstdio>

#include "core/dispatch.h"
#include "core/events.h"
#include "core/hooks/device_services.h"

namespace {

// func of 0 means that no routine is configured. The other members are guest addresses handed on
// to vsync_hle.
struct Config {
  uint32_t func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, timer1_cache_addr;
};
Config g_vsync_hle_config{};

struct Switches {
  int enabled = 1, horizon_enabled = 1, extra_horizon_enabled = 1, horizon_any = 0;
};
Switches g_sw;

struct SiteList {
  uint32_t pcs[48];
  int count = 0;
  bool has(uint32_t a) const {
    for (int i = 0; i < count; ++i)
      if (pcs[i] == a) return true;
    return false;
  }
  void add(uint32_t a) {
    // Zero, a duplicate and anything past 48 entries are ignored without notice; callers can
    // compare the count to find out.
    if (a == 0 || has(a) || count >= 48) return;
    pcs[count++] = a;
  }
};
SiteList g_sites, g_extra_sites;
VsyncHleCounters g_c{};

int real_cdrom_loading() {
  return cdrom_loading();
}
uint32_t real_cdrom_next(uint32_t mask) {
  return cdrom_cycles_to_next_event(mask);
}
uint32_t real_next_irq() {
  return cycles_to_next_irq_event();
}
constexpr VsyncHleLinks kDefaultLinks{real_cdrom_loading, real_cdrom_next, real_next_irq};

constexpr uint32_t H = 0x80090000u;
constexpr uint32_t R(int r) {
  return 1u << r;
}

// One non-load instruction's bookkeeping with the shortcut's one-cycle charge.
void book(CpuContext* ctx, uint32_t mask) {
  uint8_t* slot = &ctx->delay_slots[ctx->delay_cursor];
  // A nonzero count in the cursor's slot absorbs this instruction: it drops by one and no cycle is
  // charged.
  if (*slot) {
    --*slot;
  } else {
    vsync_hle_charge_batched(1);
  }
  gen_clear_slots(ctx, mask);
  // The pending load's latency moves into its register's slot only after the charge above, so it
  // can first absorb a later instruction. The pending register is then emptied to keep the next
  // call from applying it again.
  const uint8_t p = ctx->pending_load_reg;
  ctx->delay_slots[p] = static_cast<uint8_t>(ctx->pending_load_latency);
  ctx->last_load_reg = p;
  ctx->delay_cursor |= static_cast<uint8_t>(p & 31);
  ctx->pending_load_reg = CPU_NO_REG;
}

void store(CpuContext* ctx, uint32_t pc, uint32_t mask, uint32_t address, uint32_t value) {
  book(ctx, mask);
  // Set before the write, so that whatever the write triggers already sees this store's pc.
  g_last_store_pc = pc;
  ctx->write32(address, value);
}

}  // namespace

// The configured routine's PC, kept where the game dispatch reads it before
// calling game_dispatch_override (which declines every other PC).
uint32_t g_dispatch_override_pc = 0;

VsyncHleLinks g_vsync_hle_links = kDefaultLinks;
const VsyncHleLinks& vsync_hle_links_default() {
  return kDefaultLinks;
}

void vsync_hle_configure(uint32_t func, uint32_t counter_addr, uint32_t gpustat_ptr_addr, uint32_t timer1_ptr_addr,
                         uint32_t timer1_cache_addr) {
  g_vsync_hle_config = {func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, timer1_cache_addr};
  // The two copies of the routine's address must change together, here and in vsync_hle_reset.
  g_dispatch_override_pc = func;
}

int vsync_hle_horizon_armed() {
  return g_vsync_hle_config.func != 0 && g_sw.enabled && g_sw.horizon_enabled;
}

int game_dispatch_override(CpuContext* ctx, uint32_t pc) {
  const Config& c = g_vsync_hle_config;
  // The test for 0 comes first so that a call to pc 0 does not match an unset configuration.
  if (c.func == 0 || c.func != pc) return 0;
  return vsync_hle(ctx, pc, c.counter_addr, c.gpustat_ptr_addr, c.timer1_ptr_addr, c.timer1_cache_addr);
}

void vsync_hle_charge_scaled(uint32_t n) {
  cycle_charge_scaled(n);
}
void vsync_hle_charge_plain(uint32_t n) {
  cycle_charge_pending(n);
}
void vsync_hle_charge_batched(uint32_t n) {
  // A scale other than 0x10000 takes the scaled path. At 0x10000 charges are batched, except under
  // conservative event steps or a journal replay, which use the plain charge.
  if (g_cycle_scale != 0x10000u) {
    vsync_hle_charge_scaled(n);
    return;
  }
  if (g_event_step_conservative || g_ovl_verify_replaying) {
    vsync_hle_charge_plain(n);
    return;
  }
  gen_cycle_charge_batched(n);
}

uint32_t vsync_hle_read(CpuContext* ctx, uint32_t address, uint32_t reg, uint32_t mask) {
  return gen_read32_slow(ctx, address, reg, mask);
}

// Carries out the routine's call with r4 = -1 on the host, repeating its register, stack and
// timing effects. A 0 result means it declined before changing any general register; 1 means the
// call is complete and ctx->pc holds the return address.
int vsync_hle(CpuContext* ctx, uint32_t pc, uint32_t counter_addr, uint32_t gpustat_ptr_addr, uint32_t timer1_ptr_addr,
              uint32_t timer1_cache_addr) {
  ++g_c.calls;
  uint32_t* r = ctx->gpr;
  if (!g_sw.enabled || r[4] != 0xFFFFFFFFu) {
    ++g_c.fallback_mode;
    return 0;
  }
  if (g_precise_slice_active) {
    ++g_c.fallback_diagnostic;
    return 0;
  }
  // The path below charges its loads for these two fixed registers, GPUSTAT and the timer 1
  // counter, so the guest's pointers must really lead there.
  if (ctx->read32(gpustat_ptr_addr) != 0x1F801814u || ctx->read32(timer1_ptr_addr) != 0x1F801110u) {
    ++g_c.fallback_layout;
    return 0;
  }
  ++g_c.handled;
  const uint32_t ra = r[31];
  const bool main_site = g_sites.has(ra);
  // An address in both lists counts as a main site.
  const bool extra_site = !main_site && g_extra_sites.has(ra);
  const VsyncHleLinks& l = g_vsync_hle_links;
  if (g_sw.horizon_enabled && l.cdrom_loading() &&
      (g_sw.horizon_any || main_site || (extra_site && g_sw.extra_horizon_enabled))) {
    uint32_t g = l.cycles_to_next_irq_event();
    // An interrupt at most 64 cycles away is too near to skip to, so the next CD-ROM event is
    // tried. With 40 and 5000 the skip is 5000; with 40 and 30 the distance stays 40 and the range
    // test below rejects it.
    if (g <= 64) {
      const uint32_t h = l.cdrom_cycles_to_next_event(0xFFFFFFFFu);
      if (h >= 65 && h <= 0xFFFFFFFEu) g = h;
    }
    if (g >= 65 && g <= 1200000u) {
      cycle_charge_pending(g);
      if (extra_site) {
        ++g_c.extra_horizon_hits;
        g_c.extra_horizon_cycles += g;
      } else {
        // Also counts calls from neither list, which get here when horizon_any is on.
        ++g_c.horizon_hits;
        g_c.horizon_cycles += g;
      }
    }
  }
  // The routine's path, instruction by instruction.
  fetch_hook(ctx, pc);
  book(ctx, R(2));
  // The register is given this value before the load, so that during the read it holds what the
  // preceding instruction left there.
  r[2] = H;
  r[2] = vsync_hle_read(ctx, gpustat_ptr_addr, 2, R(2));
  book(ctx, R(3));
  r[3] = H;
  r[3] = vsync_hle_read(ctx, timer1_ptr_addr, 3, R(3));
  // fetch_hook is called once for each 16-byte step of code the path enters, hence the offsets
  // 0x10, 0x20, 0x30, 0x40, 0x130 and 0x140.
  fetch_hook(ctx, pc + 0x10);
  book(ctx, R(29));
  r[29] -= 32;
  // The saves go to guest memory for real, so the stack ends up as the routine would leave it.
  // With r29 at 0x801FFF00 on entry, the frame starts at 0x801FFEE0 and r31 is stored at
  // 0x801FFEF8.
  store(ctx, pc + 0x14, R(29) | R(31), r[29] + 24, r[31]);
  store(ctx, pc + 0x18, R(17) | R(29), r[29] + 20, r[17]);
  store(ctx, pc + 0x1C, R(16) | R(29), r[29] + 16, r[16]);
  fetch_hook(ctx, pc + 0x20);
  // These two loads are charged but their values are not fetched. The zeros do not reach the
  // caller: r16 is reloaded from the stack and r2 is replaced by the counter.
  gen_load_charge32(ctx, 0x1F801814u, 16, R(2));
  r[16] = 0;
  gen_load_charge32(ctx, 0x1F801110u, 2, R(3));
  r[2] = 0;
  book(ctx, R(3));
  r[3] = H;
  r[3] = vsync_hle_read(ctx, timer1_cache_addr, 3, R(3));
  fetch_hook(ctx, pc + 0x30);
  book(ctx, 0);
  book(ctx, R(2) | R(3));
  r[2] = r[2] - r[3];
  book(ctx, R(4));
  book(ctx, R(2) | R(17));
  r[17] = r[2] & 0xFFFFu;
  // The registers must be up to date for this pc before the call. The counter is read afterwards,
  // so a change made to it during the call is returned.
  safepoint(ctx, pc + 0x40);
  fetch_hook(ctx, pc + 0x40);
  book(ctx, R(2));
  r[2] = H;
  r[2] = vsync_hle_read(ctx, counter_addr, 2, R(2));
  book(ctx, 0);
  book(ctx, 0);
  safepoint(ctx, pc + 0x130);
  fetch_hook(ctx, pc + 0x130);
  r[31] = vsync_hle_read(ctx, r[29] + 24, 31, R(29));
  r[17] = vsync_hle_read(ctx, r[29] + 20, 17, R(29));
  r[16] = vsync_hle_read(ctx, r[29] + 16, 16, R(29));
  book(ctx, R(29));
  r[29] += 32;
  fetch_hook(ctx, pc + 0x140);
  book(ctx, R(31));
  book(ctx, 0);
  safepoint(ctx, r[31]);
  // Uses r31 as reloaded from the stack, not the entry value in ra, which serves only the site
  // lookup.
  ctx->pc = r[31];
  return 1;
}

void vsync_hle_site_add(uint32_t a) {
  g_sites.add(a);
}
void vsync_hle_extra_site_add(uint32_t a) {
  g_extra_sites.add(a);
}
int vsync_hle_site_count() {
  return g_sites.count;
}
int vsync_hle_extra_site_count() {
  return g_extra_sites.count;
}
int vsync_hle_enable_set(int flag) {
  // Any nonzero flag is stored and returned as 1, as in the three setters below.
  return g_sw.enabled = flag != 0;
}
int vsync_hle_horizon_set(int flag) {
  return g_sw.horizon_enabled = flag != 0;
}
int vsync_hle_extra_set(int flag) {
  return g_sw.extra_horizon_enabled = flag != 0;
}
int vsync_hle_any_set(int flag) {
  return g_sw.horizon_any = flag != 0;
}

void vsync_hle_counters(uint64_t* hits, uint64_t* cycles) {
  if (hits) *hits = g_c.horizon_hits + g_c.extra_horizon_hits;
  if (cycles) *cycles = g_c.horizon_cycles + g_c.extra_horizon_cycles;
}
VsyncHleCounters vsync_hle_counter_values() {
  return g_c;
}

// Writes members without the enclosing braces, for the caller to place inside an object.
int vsync_hle_json(char* out, int size) {
  if (!out || size <= 0) return 0;
  const auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  const int n = std::snprintf(
      out, static_cast<size_t>(size),
      "\"enabled\":%d,\"horizon_enabled\":%d,\"extra_horizon_enabled\":%d,\"horizon_any\":%d,\"calls\":%llu,"
      "\"handled\":%llu,\"fallback_mode\":%llu,\"fallback_diagnostic\":%llu,\"fallback_layout\":%llu,"
      "\"horizon_sites\":%d,\"horizon_hits\":%llu,\"horizon_cycles\":%llu,\"extra_horizon_sites\":%d,"
      "\"extra_horizon_hits\":%llu,\"extra_horizon_cycles\":%llu",
      g_sw.enabled, g_sw.horizon_enabled, g_sw.extra_horizon_enabled, g_sw.horizon_any, u(g_c.calls), u(g_c.handled),
      u(g_c.fallback_mode), u(g_c.fallback_diagnostic), u(g_c.fallback_layout), g_sites.count, u(g_c.horizon_hits),
      u(g_c.horizon_cycles), g_extra_sites.count, u(g_c.extra_horizon_hits), u(g_c.extra_horizon_cycles));
  if (n < 0) return 0;
  // snprintf reports the full length even when it cut the text; for a size of 100 and a length of
  // 400 the answer is 99.
  return n < size ? n : size - 1;
}

void vsync_hle_reset() {
  g_vsync_hle_config = {};
  g_dispatch_override_pc = 0;
  g_sw = Switches{};
  g_sites = SiteList{};
  g_extra_sites = SiteList{};
  g_c = VsyncHleCounters{};
  // Replaced links are undone too, so the real device functions are back after a reset.
  g_vsync_hle_links = kDefaultLinks;
}
