// A shard's function against the interpreter on the same guest bytes: both
// leave the same registers and memory.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "core/guest_machine_fixture.h"
#include "overlay/overlay.h"
#include "support/test_support.h"

namespace {

// Runs two overlays, each built as a gcc and a tcc shard, once through the interpreter and once
// through the loaded library, and compares the return address and registers 1 to 31. Both runs
// begin from copies of one primed context. The shard must receive the host table through
// overlay_init before its function is called.
struct ShardDiff : guestmachine::CoreTest {};

TEST_F(ShardDiff, OverlayShardsMatchTheInterpreter) {
  for (const char* o : {"a", "b"}) {
    for (const char* tier : {"gcc", "tcc"}) {
      // Gives each of the four combinations a fresh machine, on top of the set-up the framework
      // ran.
      SetUp();
      g_overlay_region_floor = 0x10000;  // the overlay runs interpreted
      const std::vector<uint8_t> code = qrtest::read_file(qrtest::build_path(std::string("guest/overlay/ovl_") + o + ".bin"));
      std::memcpy(g_ram_base + 0x100000, code.data(), code.size());
      // Fills the 64 words that registers 4 and 5 describe to the guest function.
      for (uint32_t i = 0; i < 64; ++i) poke32(0x20000 + 4 * i, i * 2654435761u);
      auto prime = [&](CpuContext& c) {
        c.gpr[4] = 0x80020000u;
        c.gpr[5] = 64;
        c.gpr[6] = 0x1234u;
        c.gpr[29] = 0x801FFF00u;
        c.gpr[31] = 0x80000100u;
      };
      prime(ctx);
      CpuContext interp = ctx;
      guestmachine::run_guest(&interp, 0x80100000u, 0x80000100u);
      void* h = dlopen(qrtest::build_path(std::string("guest/overlay/shard_") + o + "." + tier + ".dll").c_str(),
                       RTLD_NOW | RTLD_LOCAL);
      ASSERT_NE(h, nullptr) << dlerror();
      auto init = reinterpret_cast<OverlayInitFn>(dlsym(h, "overlay_init"));
      auto fn = reinterpret_cast<OverlayFuncFn>(dlsym(h, "func_80100000"));
      ASSERT_TRUE(init && fn);
      init(overlay_host_table());
      CpuContext native = ctx;
      // Cleared so that the check below proves the function stored the return address itself.
      native.pc = 0;
      fn(&native);
      EXPECT_EQ(native.pc, 0x80000100u) << o << " " << tier;
      for (int r = 1; r < 32; ++r) EXPECT_EQ(native.gpr[r], interp.gpr[r]) << o << " " << tier << " r" << r;
      dlclose(h);
    }
  }
}

}  // namespace
