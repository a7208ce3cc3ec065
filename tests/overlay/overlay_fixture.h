#pragma once
// A guest machine with the native-overlay runtime booted over a scratch cache:
// the overlay shards of guest/tests/overlay (built at build time) placed
// under their shard names, RAM writes through the bus so the guards see them.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/guest_machine_fixture.h"
#include "overlay/load_freeze.h"
#include "overlay/overlay.h"
#include "support/test_support.h"

namespace ovltest {

namespace fs = std::filesystem;

constexpr uint32_t kRegion = 0x80100000u;
constexpr uint32_t kBuffer = 0x80020000u;
constexpr uint32_t kReturn = 0x80000100u;
constexpr uint32_t kHash = 0x1234u;

inline std::vector<uint8_t> overlay_bytes(char o) {
  return qrtest::read_file(qrtest::build_path(std::string("guest/overlay/ovl_") + o + ".bin"));
}

class OverlayTest : public guestmachine::CoreTest {
 protected:
  qrtest::TempDir root;

  void SetUp() override {
    CoreTest::SetUp();
    g_overlay_region_floor = 0x10000;  // everything above the low pages is overlay space
    overlay_runtime_reset();
    for (uint32_t i = 0; i < 64; ++i) poke32(kBuffer + 4 * i, i * 2654435761u);
  }
  void TearDown() override {
    overlay_runtime_reset();
    ram_tracking_reset();
    CoreTest::TearDown();
  }

  // The cache folder of a compiler tier (game "TEST", configuration hash 0).
  fs::path tier_dir(const std::string& compiler = "gcc") const {
    return root / ("TEST/" + compiler + "/linux-x64/cg18_0bea7895_gc00000000_f2");
  }
  // Places overlay o's shard of a tier as <name>.dll with its manifest.
  fs::path place(char o, const std::string& name, const std::string& tier = "gcc",
                 const std::string& compiler = "gcc") const {
    const fs::path dir = tier_dir(compiler);
    fs::create_directories(dir);
    const std::string s(1, o);
    // Published by rename: a shared object overwritten in place would change
    // under a process that has it mapped.
    const fs::path tmp = dir / (name + ".dll.tmp");
    fs::copy_file(qrtest::build_path("guest/overlay/shard_" + s + "." + tier + ".dll"), tmp,
                  fs::copy_options::overwrite_existing);
    fs::rename(tmp, dir / (name + ".dll"));
    fs::copy_file(qrtest::build_path("guest/overlay/gen_" + s + "/ovl_" + s + ".ranges"), dir / (name + ".ranges"),
                  fs::copy_options::overwrite_existing);
    return dir / (name + ".dll");
  }
  void boot() { overlay_runtime_boot(root.path().c_str(), "TEST", 0); }

  // Guest stores of an overlay's code into the region.
  static void load(char o, uint32_t at = kRegion) {
    const std::vector<uint8_t> code = overlay_bytes(o);
    for (size_t i = 0; i + 4 <= code.size(); i += 4) {
      uint32_t w;
      std::memcpy(&w, code.data() + i, 4);
      bus_write32(at + static_cast<uint32_t>(i), w);
    }
  }
  void prime(CpuContext& c, uint32_t seed = kHash) const {
    c = ctx;
    c.gpr[4] = kBuffer;
    c.gpr[5] = 64;
    c.gpr[6] = seed;
    c.gpr[29] = 0x801FFF00u;
    c.gpr[31] = kReturn;
  }
  // What the interpreter makes of a call of the region (native code off).
  uint32_t interpreted(uint32_t seed = kHash) {
    CpuContext c;
    prime(c, seed);
    const int32_t exec = overlay_native_exec();
    overlay_set_native_exec(0);
    guestmachine::run_guest(&c, kRegion, kReturn);
    overlay_set_native_exec(exec);
    return c.gpr[2];
  }
  // A dispatch of the region: 1 and the answer in *v0 when it ran natively.
  int dispatch(uint32_t* v0, uint32_t addr = kRegion, uint32_t seed = kHash) {
    CpuContext c;
    prime(c, seed);
    const int r = overlay_dispatch(&c, addr);
    if (v0) *v0 = c.gpr[2];
    return r;
  }
  uint64_t native_calls() const {
    uint64_t n = 0;
    overlay_loader_stats(nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return n;
  }
  static int32_t invalidations() {
    int32_t n = 0;
    overlay_loader_stats(nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return n;
  }
  static int32_t revalidations() {
    int32_t n = 0;
    overlay_loader_stats(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &n);
    return n;
  }
};

}  // namespace ovltest

namespace ovltest {

// Builds a hand-written C shard with tcc (gcc when there is no tcc) into
// path, through a temporary name: a shared object is only ever published by
// rename.
inline bool build_c_shard(const fs::path& path, const std::string& source) {
  fs::create_directories(path.parent_path());
  const fs::path src = path.string() + ".c";
  qrtest::write_text(src, "#include \"psx_runtime.h\"\n#define EXPORT __attribute__((visibility(\"default\")))\n" +
                              source);
  const fs::path tmp = path.string() + ".tmp";
  const std::string inc = std::string(QR_SOURCE_DIR) + "/include";
  const std::string cmd = "(command -v tcc >/dev/null && tcc -shared -I'" + inc + "' -o '" + tmp.string() + "' '" +
                          src.string() + "' || cc -shared -fPIC -fvisibility=hidden -I'" + inc + "' -o '" +
                          tmp.string() + "' '" + src.string() + "') >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return false;
  fs::rename(tmp, path);
  fs::remove(src);
  return true;
}

// The exports every shard needs, with the ABI word given.
inline std::string shard_boilerplate(uint32_t abi = 0x0002001Eu) {
  char text[512];
  std::snprintf(text, sizeof text,
                "EXPORT uint32_t overlay_abi(uint32_t a, uint32_t b, uint32_t c) { (void)a; (void)b; (void)c; "
                "return 0x%08Xu; }\n"
                "static const unsigned char* host;\n"
                "EXPORT void overlay_init(void* t) { host = (const unsigned char*)t; }\n"
                "EXPORT void overlay_flush_cycles(void) {}\n",
                abi);
  return text;
}

}  // namespace ovltest
