// The shard loader and the cache scan: what is refused (and with which line),
// what is registered, the ABI preflight and its marker, duplicate pairs, and
// the order of candidates of one address.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/checksum.h"
#include "overlay_fixture.h"

namespace {

using ovltest::build_c_shard;
using ovltest::OverlayTest;
using ovltest::shard_boilerplate;
namespace fs = std::filesystem;

// "jr ra; nop" at the region: what the hand-written shards guard.
constexpr uint32_t kCode[2] = {0x03E00008u, 0u};

// Puts the eight bytes of kCode into guest RAM before each test, so a shard whose manifest comes
// from manifest() matches what RAM holds and can be dispatched. The helpers build a pair by hand:
// shard() compiles C text to a .dll and writes the .ranges file of the same stem beside it, so a
// test can spoil one half and leave the other good.
class LoaderTest : public OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    poke32(ovltest::kRegion, kCode[0]);
    poke32(ovltest::kRegion + 4, kCode[1]);
  }
  // The F line carries the CRC-32 of kCode and the R line the range it covers, eight bytes from
  // 80100000. Text in head goes before these lines and text in extra after them, so a test can add
  // a P line without disturbing the checksum.
  static std::string manifest(const std::string& extra = "", const std::string& head = "") {
    char line[96];
    std::snprintf(line, sizeof line, "F 80100000 %08X\nR 80100000 8\n", crc32(kCode, sizeof kCode));
    return head + line + extra;
  }
  // A hand-written shard in the gcc tier folder (or dir) with its manifest.
  fs::path shard(const std::string& name, const std::string& body, const std::string& ranges,
                 const fs::path& dir = {}) {
    const fs::path d = dir.empty() ? tier_dir() : dir;
    const fs::path dll = d / (name + ".dll");
    // EXPECT, not ASSERT, because a function that returns a value cannot use the fatal form. After
    // a failed build the path is still returned, and the caller's load fails too.
    EXPECT_TRUE(build_c_shard(dll, body)) << name;
    // Empty ranges write no file at all, which is how a test gets a shard without a manifest.
    if (!ranges.empty()) qrtest::write_text(d / (name + ".ranges"), ranges);
    return dll;
  }
  // The body sets v0 to 42 and returns through ra. The guest code it stands for, "jr ra; nop",
  // leaves v0 alone, so a 42 after a dispatch shows that the shard ran and not the interpreter.
  static std::string func(uint32_t addr = 0x80100000u) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "EXPORT void func_%08X(CpuContext* ctx) { ctx->gpr[2] = 42u; ctx->pc = ctx->gpr[31]; }\n", addr);
    return text;
  }
};

// Boot runs over an empty tier folder and the shards are written afterwards, so each refusal comes
// from overlay_dll_load itself and not from the boot's scan. Each case spoils one thing: the first
// exports no function for its F line, the second reports 0x0002001D where the hand-written bodies
// return 0x0002001E, and the fifth has a P line but no overlay_pair_id export.
TEST_F(LoaderTest, RefusalsNameTheirReason) {
  fs::create_directories(tier_dir());
  boot();
  qrtest::TempDir elsewhere;
  const fs::path outside_dir = elsewhere.path();
  struct Case {
    const char* name;
    std::string body, ranges;
    std::string expect;  // the start of the last message, after the path
    fs::path dir = {};
  } cases[] = {
      {"00100000_00000001", shard_boilerplate(), manifest(), "manifest/export mismatch in "},
      {"00100000_00000002", shard_boilerplate(0x0002001Du) + func(), manifest(), "ABI/flavor mismatch in "},
      {"00100000_00000003",
       "EXPORT uint32_t overlay_abi(uint32_t a, uint32_t b, uint32_t c) { return 0x0002001Eu; }\n"
       "EXPORT void overlay_flush_cycles(void) {}\n" + func(),
       manifest(), "no overlay_init in "},
      {"00100000_00000004",
       "EXPORT uint32_t overlay_abi(uint32_t a, uint32_t b, uint32_t c) { return 0x0002001Eu; }\n"
       "EXPORT void overlay_init(void* t) { (void)t; }\n" + func(),
       manifest(), "no ABI-v11 cycle flush export in "},
      {"00100000_00000005", shard_boilerplate() + func(), manifest("P 77\n"), "DLL/manifest pair mismatch in "},
      {"00100000_00000006", shard_boilerplate() + func(), "", "no/empty manifest "},
      {"00100000_00000007", shard_boilerplate() + func(), "S A0000000\nF A0100000 0\nR 80100000 8\n",
       "manifest "},
      {"00100000_00000008", shard_boilerplate() + func(), manifest(), "LoadLibrary(", outside_dir},
  };
  for (Case& c : cases) {
    const fs::path dll = shard(c.name, c.body, c.ranges, c.dir);
    EXPECT_EQ(overlay_dll_load(dll.c_str(), nullptr), 0) << c.name;
    const std::string msg = overlay_last_message();
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with the expected text. The check after it wants the shard's name somewhere in the same
    // message.
    EXPECT_EQ(msg.rfind(c.expect, 0), 0u) << c.name << ": " << msg;
    EXPECT_NE(msg.find(c.name), std::string::npos) << c.name << ": " << msg;
  }
  // Reads the message left by the last case, the shard outside the cache, so that case has to stay
  // at the end of the table.
  EXPECT_NE(std::string(overlay_last_message()).find("not under the cache root"), std::string::npos);
  // A refusal must leave nothing half done: after eight of them there is neither a candidate nor a
  // loaded shard.
  EXPECT_EQ(overlay_candidate_count(), 0);
  EXPECT_EQ(overlay_loaded_count(), 0);
}

TEST_F(LoaderTest, SharedObjectsFromOutsideTheCacheOrOpenToOthersAreRefused) {
  fs::create_directories(tier_dir());
  boot();
  // A link inside the cache to a shard outside it.
  qrtest::TempDir elsewhere;
  // A complete pair that is good apart from its place. The link to it gets its own manifest in the
  // cache, so a missing manifest cannot be the reason for the refusal.
  const fs::path outside = shard("00100000_00000009", shard_boilerplate() + func(), manifest(), elsewhere.path());
  fs::create_symlink(outside, tier_dir() / "00100000_0000000A.dll");
  qrtest::write_text(tier_dir() / "00100000_0000000A.ranges", manifest());
  EXPECT_EQ(overlay_dll_load((tier_dir() / "00100000_0000000A.dll").c_str(), nullptr), 0);
  EXPECT_NE(std::string(overlay_last_message()).find("not under the cache root"), std::string::npos)
      << overlay_last_message();
  // A shard anyone may write.
  const fs::path open = shard("00100000_0000000B", shard_boilerplate() + func(), manifest());
  // Mode 0666 sets the write bit for both group and others; the message covers either.
  chmod(open.c_str(), 0666);
  EXPECT_EQ(overlay_dll_load(open.c_str(), nullptr), 0);
  EXPECT_NE(std::string(overlay_last_message()).find("writable by group or others"), std::string::npos)
      << overlay_last_message();
  EXPECT_EQ(overlay_candidate_count(), 0);
}

// The preflight and the loader map a shard only after it passed: a shard open
// to the group, one in a linked game folder and a linked cache root never run
// their constructors, neither at the boot's scan nor when loaded by name.
TEST_F(LoaderTest, NoSharedObjectRunsBeforeItIsChecked) {
  // A constructor runs while the shared object is being mapped, before a caller can look up an
  // export. The variable it sets therefore shows that the file was mapped, even if the loader
  // turned it down afterwards.
  const std::string body = shard_boilerplate() + func() +
                           "extern int setenv(const char*, const char*, int);\n"
                           "__attribute__((constructor)) static void planted(void) { setenv(\"QR_PLANTED_RAN\", "
                           "\"1\", 1); }\n";
  // In each layout the shard can be reached as cache/rel, through real folders or through a link,
  // so one path serves for the manifest and the load by name.
  const std::string rel = "TEST/gcc/linux-x64/cg18_0bea7895_gc00000000_f2/00100000_00000001.dll";
  struct Case {
    const char* name;
    // Makes the layout under scratch and gives the cache root to boot with.
    fs::path (*plant)(const fs::path& scratch, const fs::path& built, const std::string& rel);
    bool loads;
  } const cases[] = {
      {"plain",
       [](const fs::path& s, const fs::path& built, const std::string& rel) {
         fs::create_directories((s / "cache" / rel).parent_path());
         fs::copy_file(built, s / "cache" / rel);
         return s / "cache";
       },
       true},
      {"group may write",
       [](const fs::path& s, const fs::path& built, const std::string& rel) {
         fs::create_directories((s / "cache" / rel).parent_path());
         fs::copy_file(built, s / "cache" / rel);
         ::chmod((s / "cache" / rel).c_str(), 0775);
         return s / "cache";
       },
       false},
      {"linked cache root",
       [](const fs::path& s, const fs::path& built, const std::string& rel) {
         fs::create_directories((s / "real" / rel).parent_path());
         fs::copy_file(built, s / "real" / rel);
         fs::create_symlink(s / "real", s / "cache");
         return s / "cache";
       },
       false},
      {"linked game folder",
       [](const fs::path& s, const fs::path& built, const std::string& rel) {
         // The link leads from cache/TEST to cache/OTHER/TEST, so the resolved file still lies
         // under the cache root. Comparing the resolved path with the root would not be enough to
         // refuse it; the link itself has to be noticed.
         fs::create_directories((s / "cache" / "OTHER" / rel).parent_path());
         fs::copy_file(built, s / "cache" / "OTHER" / rel);
         fs::create_symlink(s / "cache" / "OTHER" / "TEST", s / "cache" / "TEST");
         return s / "cache";
       },
       false},
  };
  // Built by cc: the constructor attribute is what the test needs.
  qrtest::TempDir work;
  const fs::path built = work / "built.dll";
  // EXPORT is defined here because the shard text uses it and this build does not go through
  // build_c_shard. With -fvisibility=hidden below, only functions marked EXPORT are visible in the
  // result.
  qrtest::write_text(work / "built.c",
                     "#include \"psx_runtime.h\"\n#define EXPORT __attribute__((visibility(\"default\")))\n" + body);
  ASSERT_EQ(std::system(("cc -shared -fPIC -fvisibility=hidden -I'" + std::string(QR_SOURCE_DIR) + "/include' -o '" +
                         built.string() + "' '" + (work / "built.c").string() + "'")
                            .c_str()),
            0);
  ::chmod(built.c_str(), 0755);
  for (const Case& c : cases) {
    // The loader's state and the environment both belong to the process. Without clearing them,
    // the plain case, which does set the variable, would make the later cases fail.
    overlay_runtime_reset();
    ::unsetenv("QR_PLANTED_RAN");
    qrtest::TempDir scratch;
    const fs::path cache = c.plant(scratch.path(), built, rel);
    qrtest::write_text((cache / rel).replace_extension(".ranges"), manifest());
    // The variable was cleared before the boot, so the one check after the load covers both the
    // boot's scan and the load by name.
    overlay_runtime_boot(cache.c_str(), "TEST", 0);
    const int32_t loaded = overlay_dll_load((cache / rel).c_str(), nullptr);
    if (c.loads) {
      EXPECT_EQ(loaded, 1) << c.name << ": " << overlay_last_message();
      // The control for the other cases: it proves that the constructor does run when the shard is
      // loaded, so an unset variable elsewhere means the file was never mapped.
      EXPECT_NE(std::getenv("QR_PLANTED_RAN"), nullptr) << c.name;
    } else {
      EXPECT_EQ(loaded, 0) << c.name;
      EXPECT_EQ(std::getenv("QR_PLANTED_RAN"), nullptr) << c.name << ": its constructor ran";
    }
  }
  overlay_runtime_reset();
  ::unsetenv("QR_PLANTED_RAN");
}

TEST_F(LoaderTest, ExportWithoutManifestEntryIsCountedNotRegistered) {
  fs::create_directories(tier_dir());
  boot();
  // Two exports, at 80100000 and 80100100, against a manifest that lists only the first. The load
  // still succeeds with one candidate, and the other export is only counted.
  const fs::path dll = shard("00100000_00000001", shard_boilerplate() + func() + func(0x80100100u), manifest());
  EXPECT_EQ(overlay_dll_load(dll.c_str(), nullptr), 1) << overlay_last_message();
  uint32_t unregistered = 0;
  overlay_loader_stats(nullptr, nullptr, &unregistered, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr);
  EXPECT_EQ(unregistered, 1u);
  EXPECT_EQ(std::string(overlay_last_message()), "loaded " + dll.string() + " -> 1 candidates (1 no-manifest)");
  uint32_t v0 = 0;
  EXPECT_EQ(dispatch(&v0), 1);
  EXPECT_EQ(v0, 42u);
}

TEST_F(LoaderTest, SamePairAtAnotherPathIsADuplicate) {
  fs::create_directories(tier_dir());
  boot();
  // The P line is hexadecimal: "P 77" agrees with the 0x77 that overlay_pair_id returns. Without
  // that agreement the load would end as a pair mismatch before duplicates mattered.
  const std::string body = shard_boilerplate() + func() + "EXPORT uint64_t overlay_pair_id(void) { return 0x77u; }\n";
  const std::string ranges = manifest("P 77\n", "# quillrune overlay provenance hosted-v1\n");
  const fs::path first = shard("00100000_00000001", body, ranges);
  const fs::path second = shard("00100000_00000002", body, ranges);
  EXPECT_EQ(overlay_dll_load(first.c_str(), nullptr), 1) << overlay_last_message();
  // The result tells three outcomes apart: 1 for loaded, 0 for refused and -1 for a pair already
  // present. A duplicate adds no candidate, only one to the alias count.
  EXPECT_EQ(overlay_dll_load(second.c_str(), nullptr), -1) << overlay_last_message();
  EXPECT_EQ(overlay_candidate_count(), 1);
  EXPECT_EQ(overlay_pair_alias_count(), 1u);
}

TEST_F(LoaderTest, GccCandidateLeadsTccWhicheverLoadsFirst) {
  for (bool tcc_first : {true, false}) {
    // Each pass needs an empty candidate list, or the second load order would be judged on
    // candidates left by the first.
    overlay_runtime_reset();
    const fs::path g = place('a', "00100000_0000000A", "gcc", "gcc");
    const fs::path t = place('a', "00100000_0000000A", "tcc", "tcc");
    boot();
    EXPECT_EQ(overlay_shard_count(), 2);
    const fs::path order[2] = {tcc_first ? t : g, tcc_first ? g : t};
    for (const fs::path& p : order) EXPECT_EQ(overlay_dll_load(p.c_str(), nullptr), 1) << overlay_last_message();
    // Candidates of one address form a chain through next_same_addr, with -1 at its end. It is
    // looked up by 0x100000, the address without its segment bits, and must read tier 2 (gcc) and
    // then tier 1 (tcc) in both load orders.
    const OverlayCandidate* lead = overlay_candidate_at(overlay_exact_first(0x100000));
    ASSERT_NE(lead, nullptr);
    EXPECT_EQ(lead->tier, 2) << "tcc first: " << tcc_first;
    ASSERT_NE(lead->next_same_addr, -1);
    EXPECT_EQ(overlay_candidate_at(lead->next_same_addr)->tier, 1);
  }
}

TEST_F(LoaderTest, PreflightDropsAStaleShardAndWritesNoMarker) {
  place('a', "00100000_0000000A");
  shard("00100000_0000000D", shard_boilerplate(0x0002001Du) + func(), manifest());
  boot();
  const std::string dir = tier_dir().string();
  // Comparing find with 0 asks that the message start with this text. The counts are those of the
  // folder: the shard reporting 0x0002001D is rejected and the one from place() is kept.
  EXPECT_EQ(std::string(overlay_last_message()).find("abi preflight: rejected 1 stale DLL(s), kept 1 in " + dir), 0u)
      << overlay_last_message();
  EXPECT_EQ(overlay_shard_count(), 1);
  EXPECT_FALSE(fs::exists(tier_dir() / ".abi_0002001e.ok"));
  EXPECT_TRUE(fs::exists(tier_dir() / "00100000_0000000D.dll")) << "a refused shard is never deleted";
  // The next scan checks again; without the stale shard the marker appears.
  overlay_log("%s", "");
  // The blank log entry just before replaces the last message, so the text checked next can only
  // come from this scan and not from the boot.
  overlay_cache_rescan();
  EXPECT_EQ(std::string(overlay_last_message()).find("abi preflight: rejected 1"), 0u) << overlay_last_message();
  fs::remove(tier_dir() / "00100000_0000000D.dll");
  overlay_cache_rescan();
  EXPECT_TRUE(fs::exists(tier_dir() / ".abi_0002001e.ok"));
  EXPECT_EQ(overlay_shard_count(), 1);
}

TEST_F(LoaderTest, LazyLoadOnAMissPicksTheShardWhoseBytesAreInRam) {
  place('a', "00100000_0000000A");
  place('b', "00100000_0000000B");
  boot();
  EXPECT_EQ(overlay_loaded_count(), 0) << "nothing is loaded before it is needed";
  // Both shards are for the same address, so the address alone cannot choose between them; the
  // bytes now in RAM do. Only b's file is loaded, as the count of 1 and the path check show.
  load('b');
  uint32_t v0 = 0;
  ASSERT_EQ(dispatch(&v0), 1) << overlay_last_message();
  EXPECT_EQ(v0, interpreted());
  EXPECT_EQ(overlay_loaded_count(), 1);
  EXPECT_TRUE(overlay_path_loaded((tier_dir() / "00100000_0000000B.dll").c_str()));
  // A frozen loader touches no file: the miss stays interpreted.
  load('a');
  // RAM now holds a's code, whose shard is not loaded yet, so a hit would need its file opened.
  // With the freeze on, dispatch returns 0 and the loaded count stays at 1.
  overlay_set_load_freeze(1);
  EXPECT_EQ(dispatch(&v0), 0);
  EXPECT_EQ(overlay_loaded_count(), 1);
  overlay_set_load_freeze(0);
}

}  // namespace

namespace {

TEST_F(OverlayTest, PublicationLoadsOnlyShardsUnderTheCacheRoot) {
  const std::filesystem::path dll = place('a', "00100000_0000000A");
  boot();
  load('a');
  // A link in the cache to a shard outside it, and a name that is no shard's.
  qrtest::TempDir elsewhere;
  std::filesystem::copy_file(dll, elsewhere / "00100000_0000000B.dll");
  std::filesystem::create_symlink(elsewhere / "00100000_0000000B.dll", tier_dir() / "00100000_0000000B.dll");
  EXPECT_EQ(overlay_publish_open((tier_dir() / "00100000_0000000B.dll").c_str()), nullptr);
  // A copy of a good shard, so only its name, which lacks the two eight-digit hex parts, can be
  // the reason for the null.
  std::filesystem::copy_file(dll, tier_dir() / "shard.dll");
  EXPECT_EQ(overlay_publish_open((tier_dir() / "shard.dll").c_str()), nullptr);
  // Frozen: refused, and the handle is freed all the same.
  overlay_set_load_freeze(1);
  // The publication is used up by overlay_load_published even when the load is refused, so a
  // handle must not be used again; the next step opens a new one.
  EXPECT_EQ(overlay_load_published(overlay_publish_open(dll.c_str())), 0);
  overlay_set_load_freeze(0);
  OverlayPublication* pub = overlay_publish_open(dll.c_str());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(overlay_load_published(pub), 1) << overlay_last_message();
  EXPECT_EQ(overlay_load_published(overlay_publish_open(dll.c_str())), 0) << "already loaded";
  uint32_t v0 = 0;
  EXPECT_EQ(dispatch(&v0), 1);
  EXPECT_EQ(v0, interpreted());
}

}  // namespace

namespace {

// A shard refused for what its file is tells so on one line of its own,
// once, however often the boot's scan and the loader meet it.
TEST_F(LoaderTest, EachShardRefusedForItsFileIsToldOnItsOwnLine) {
  const std::string rel = "TEST/gcc/linux-x64/cg18_0bea7895_gc00000000_f2/00100000_00000001.dll";
  struct Case {
    const char* name;
    // Makes the layout under scratch from the built shard; the cache root is scratch/cache.
    void (*plant)(const fs::path& s, const fs::path& built, const std::string& rel);
    const char* why;
    // Set where the layout needs chown to another user, which an ordinary user may not do; such a
    // case is skipped unless the test runs as root.
    bool needs_root;
  } const cases[] = {
      {"group may write",
       [](const fs::path& s, const fs::path& built, const std::string& rel) {
         fs::create_directories((s / "cache" / rel).parent_path());
         fs::copy_file(built, s / "cache" / rel);
         ::chmod((s / "cache" / rel).c_str(), 0775);
       },
       " is writable by group or others", false},
      {"another owner",
       [](const fs::path& s, const fs::path& built, const std::string& rel) {
         fs::create_directories((s / "cache" / rel).parent_path());
         fs::copy_file(built, s / "cache" / rel);
         if (::chown((s / "cache" / rel).c_str(), 4242, 4242) != 0) std::perror("chown");
       },
       " is not owned by this user", true},
      {"linked cache folder",
       [](const fs::path& s, const fs::path& built, const std::string& rel) {
         fs::create_directories((s / "real" / rel).parent_path());
         fs::copy_file(built, s / "real" / rel);
         fs::create_symlink(s / "real", s / "cache");
       },
       " is a link or no folder", false},
      {"shard that is a link",
       [](const fs::path& s, const fs::path& built, const std::string& rel) {
         const fs::path dir = (s / "cache" / rel).parent_path();
         fs::create_directories(dir);
         // The link's target sits in the same folder, inside the cache, so the reason must be the
         // link itself. The next case points out of the cache and expects the other reason.
         fs::copy_file(built, dir / "kept.so");
         fs::create_symlink(dir / "kept.so", s / "cache" / rel);
       },
       " is reached through a link", false},
      {"link out of the cache",
       [](const fs::path& s, const fs::path& built, const std::string& rel) {
         fs::create_directories((s / "cache" / rel).parent_path());
         fs::copy_file(built, s / "outside.so");
         fs::create_symlink(s / "outside.so", s / "cache" / rel);
       },
       "not under the cache root", false},
  };
  qrtest::TempDir work;
  const fs::path built = work / "built.dll";
  ASSERT_TRUE(build_c_shard(built, shard_boilerplate() + func()));
  ::chmod(built.c_str(), 0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root gives a file away
    overlay_runtime_reset();
    qrtest::TempDir scratch;
    c.plant(scratch.path(), built, rel);
    const fs::path cache = scratch / "cache";
    // Where the cache is a link, the manifest is written straight into the real folder behind it,
    // beside the shard.
    qrtest::write_text((scratch / (fs::is_symlink(cache) ? "real" : "cache") / rel).replace_extension(".ranges"),
                       manifest());
    // Capture starts before the boot so that a line told by the scan counts as well. No ASSERT may
    // stand between here and GetCapturedStdout: leaving early would keep the capture open for the
    // next test.
    testing::internal::CaptureStdout();
    overlay_runtime_boot(cache.c_str(), "TEST", 0);
    const int32_t first = overlay_dll_load((cache / rel).c_str(), nullptr);
    // Loading again must give the same refusal without a second line.
    const int32_t again = overlay_dll_load((cache / rel).c_str(), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(again, 0);
    const std::string line = "quillrune: overlay shard " + (cache / rel).string() + " refused: ";
    const size_t at = out.find(line);
    ASSERT_NE(at, std::string::npos) << out;
    // Cuts the output down to the one line, so the reason has to stand on the same line as the
    // shard's path.
    const std::string told = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(told.find(c.why), std::string::npos) << told;
    // Searching from one past the first hit finds a further shard line, for this path or another,
    // if the scan and the two loads together told more than one.
    EXPECT_EQ(out.find("quillrune: overlay shard ", at + 1), std::string::npos) << "told once\n" << out;
  }
  overlay_runtime_reset();
}

}  // namespace
