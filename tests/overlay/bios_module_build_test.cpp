// The BIOS module builder: profiles, the cache, the builder's command and
// progress, every refusal of a module file, and a real build of a forged image
// with the toolchain beside the executable, in process and in the program.
//
// No console BIOS exists here: the forged image is the project's own BIOS with
// its last padding word chosen so that its CRC-32 is that of the SCPH-1001
// profile (0x37157331). Nothing else of the image changes, so it boots as the
// stock BIOS does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "overlay/biosmod.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kScph1001 = 0x37157331u;
constexpr uint32_t kScph5500 = 0xFF3EEB8Cu;

// The last four bytes of `image` set so that its CRC-32 is `target`: the CRC
// is affine in those bits, so one elimination over their 32 columns solves it.
void forge_crc(std::vector<uint8_t>& image, uint32_t target) {
  const size_t at = image.size() - 4;
  const uint32_t prefix = crc32_update(0xFFFFFFFFu, image.data(), at);
  auto crc_with = [&](uint32_t word) {
    uint8_t b[4] = {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
    return ~crc32_update(prefix, b, 4);
  };
  const uint32_t base = crc_with(0);
  uint32_t col[32], bit[32];
  for (int j = 0; j < 32; ++j) {
    col[j] = crc_with(1u << j) ^ base;
    bit[j] = 1u << j;
  }
  uint32_t want = target ^ base, word = 0;
  for (int row = 31; row >= 0; --row) {
    int pivot = -1;
    for (int j = 0; j < 32 && pivot < 0; ++j)
      if ((col[j] >> row) & 1u) pivot = j;
    ASSERT_GE(pivot, 0);
    for (int j = 0; j < 32; ++j)
      if (j != pivot && ((col[j] >> row) & 1u)) {
        col[j] ^= col[pivot];
        bit[j] ^= bit[pivot];
      }
    if ((want >> row) & 1u) {
      want ^= col[pivot];
      word ^= bit[pivot];
    }
    col[pivot] = 0;
  }
  std::memcpy(image.data() + at, &word, 4);
  ASSERT_EQ(crc32(image.data(), image.size()), target);
}

fs::path forged_image(const fs::path& dir, uint32_t crc, size_t size = BIOSMOD_IMAGE_SIZE) {
  std::vector<uint8_t> image = qrtest::read_file(qrtest::build_path("bios/openbios.bin"));
  image.resize(size);
  forge_crc(image, crc);
  const fs::path p = dir / ("forged_" + std::to_string(crc) + ".bin");
  qrtest::write_file(p, image.data(), image.size());
  return p;
}

struct Progress {
  std::vector<std::pair<float, std::string>> seen;
  static void record(void* user, float fraction, const char* text) {
    static_cast<Progress*>(user)->seen.emplace_back(fraction, text);
  }
};

// The registry as a test found it: the linked backends only, the stock one active.
class BiosModuleBuild : public ::testing::Test {
 protected:
  void SetUp() override { biosmod_registry_reset(); }
  void TearDown() override {
    biosmod_set_progress_callback(nullptr, nullptr);
    biosmod_registry_reset();
    biosmod_activate(biosmod_find_bundled());
  }

  // An executable folder whose toolchain is a fake: "python3" is the shell and
  // the build script is `script`, which sees the builder's arguments.
  fs::path fake_toolchain(const std::string& script) {
    const fs::path tc = dir / "exe" / "overlay_toolchain";
    fs::create_directories(tc / "python");
    fs::create_directories(tc / "tcc");
    fs::create_symlink("/bin/sh", tc / "python" / "python3");
    qrtest::write_text(tc / "bios_module_build.py", script);
    qrtest::write_text(tc / "quillrune-bios", "");
    qrtest::write_text(tc / "tcc" / "tcc", "");
    return dir / "exe";
  }

  std::string ensure(const fs::path& image, const fs::path& exe, int allow, const BiosModule** out = nullptr) {
    char error[256] = {};
    const BiosModule* m = biosmod_ensure(image.c_str(), exe.c_str(), allow, error, sizeof error);
    if (out) *out = m;
    return m ? "" : error;
  }

  qrtest::TempDir dir;
};

TEST_F(BiosModuleBuild, ImagesWithoutAProfileOrAToolchainAreRefusedWithTheirReason) {
  const fs::path exe = dir / "exe";
  fs::create_directories(exe);
  std::vector<uint8_t> zeros(BIOSMOD_IMAGE_SIZE, 0);
  qrtest::write_file(dir / "zeros.bin", zeros.data(), zeros.size());
  EXPECT_EQ(ensure(dir / "zeros.bin", exe, 1), "no shipped profile matches this image (size/CRC)");
  // The right CRC-32 at another size is no profile either.
  EXPECT_EQ(ensure(forged_image(dir.path(), kScph1001, 0x40000), exe, 1), "no shipped profile matches this image (size/CRC)");
  EXPECT_EQ(ensure(dir / "missing.bin", exe, 1), "cannot read the BIOS file");
  const fs::path image = forged_image(dir.path(), kScph1001);
  EXPECT_EQ(ensure(image, exe, 0), "not built yet");
  EXPECT_EQ(ensure(image, exe, 1), "no overlay toolchain beside the executable (or no compiler)");
  EXPECT_FALSE(biosmod_read_bios(image.c_str(), exe.c_str()));
  EXPECT_STREQ(biosmod_profile_for(kScph1001, BIOSMOD_IMAGE_SIZE), "SCPH-1001");
  EXPECT_EQ(biosmod_profile_for(kScph1001, 0x40000), nullptr);
}

TEST_F(BiosModuleBuild, FakeBuildersGiveTheBuildersCommandAndEachFailure) {
  const fs::path image = forged_image(dir.path(), kScph1001);
  const fs::path args = dir / "args.txt";
  struct Case {
    std::string script;
    std::string error;
  } const cases[] = {
      {"exit 3\n", "bios_module_build.py exited 3 (see log above)"},
      {"echo compile: working\nexit 0\n", "builder reported success but wrote no module"},
      {"while [ \"$1\" != --out ]; do shift; done; echo junk > \"$2\"\n",
       "freshly built module rejected: LoadLibrary failed ("},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir / "exe");
    const fs::path exe = fake_toolchain("printf '%s\\n' \"$@\" > '" + args.string() + "'\n" + c.script);
    const std::string error = ensure(image, exe, 1);
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
  }
  // The arguments of the last run, one per line (the interpreter ran the
  // script with them): the image, the toolchain, the stem and the cache path.
  const fs::path tc = dir / "exe" / "overlay_toolchain";
  const std::string want = "--dump\n" + image.string() +
                           "\n--toolchain\n" + tc.string() + "\n--stem\nSCPH1001\n--out\n" +
                           (dir / "exe/cache/bios/linux-x64/bm2_0bea7895_f2/SCPH1001_37157331.dll").string() +
                           "\n--flavor\n2\n--arch-abi\nlinux-x64\n--compiler\n";
  const std::vector<uint8_t> got = qrtest::read_file(args);
  const std::string text(got.begin(), got.end());
  EXPECT_EQ(text.substr(0, want.size()), want);
}

// A run killed while its builder worked left the builder's work folder beside
// the module: the next start removes it, and a live builder's stays.
TEST_F(BiosModuleBuild, WorkFoldersOfKilledBuildsAreRemovedAtTheNextStart) {
  const fs::path image = forged_image(dir.path(), kScph1001);
  const fs::path exe = fake_toolchain("exit 3\n");
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  const fs::path cache = dir / "exe/cache/bios/linux-x64/bm2_0bea7895_f2";
  const fs::path dead = cache / (".build-SCPH1001-" + std::to_string(child) + "-1");
  const fs::path live = cache / (".build-SCPH1001-" + std::to_string(getpid()) + "-1");
  for (const fs::path& p : {dead, live}) {
    fs::create_directories(p);
    qrtest::write_text(p / "bm_1.c", "int x;");
  }
  EXPECT_EQ(ensure(image, exe, 0), "not built yet");
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live / "bm_1.c"));
}

TEST_F(BiosModuleBuild, ProgressLinesReportTheirStepAndOpcodeNoiseIsIgnored) {
  Progress p;
  biosmod_set_progress_callback(&Progress::record, &p);
  const char* lines[] = {"dump: reading x", "   compile: 10 files", "self-check: ok", "PSX_BIOS_MODULE_PUBLISHED /x",
                         "emit: opcode 0x2F skipped", "other text\r", ""};
  for (const char* l : lines) biosmod_parse_progress(l);
  ASSERT_EQ(p.seen.size(), 5u);
  EXPECT_FLOAT_EQ(p.seen[0].first, 0.05f);
  EXPECT_EQ(p.seen[0].second, "dump: reading x");
  EXPECT_FLOAT_EQ(p.seen[1].first, 0.30f);
  EXPECT_EQ(p.seen[1].second, "Compiling the BIOS backend (this is the long step)\u2026");
  EXPECT_FLOAT_EQ(p.seen[2].first, 0.90f);
  EXPECT_EQ(p.seen[3].second, "BIOS backend ready.");
  EXPECT_FLOAT_EQ(p.seen[4].first, -1.0f);
  EXPECT_EQ(p.seen[4].second, "other text");
}

TEST_F(BiosModuleBuild, BuilderOutputIsSplitIntoLinesOfAtMost1023Characters) {
  Progress p;
  biosmod_set_progress_callback(&Progress::record, &p);
  // 1,023 characters, then one that is dropped, then the rest of the line.
  const std::string long_line = std::string(1023, 'x') + "Drest";
  qrtest::write_text(dir / "out.txt", "compile: a\n" + long_line + "\nlast: no newline");
  const std::string cat = "/bin/cat", file = (dir / "out.txt").string();
  const char* argv[] = {cat.c_str(), file.c_str(), nullptr};
  EXPECT_EQ(biosmod_run_builder(argv), 0);
  ASSERT_EQ(p.seen.size(), 4u);
  EXPECT_EQ(p.seen[1].second, std::string(199, 'x'));  // the text shown is cut to 199
  EXPECT_EQ(p.seen[2].second, "rest");
  EXPECT_EQ(p.seen[3].second, "last: no newline");
  const char* missing[] = {"/nonexistent/builder", nullptr};
  EXPECT_EQ(biosmod_run_builder(missing), -1);
}

// Modules that are not what the runtime expects, built with tcc here.
TEST_F(BiosModuleBuild, ModuleFilesAreRefusedForEachFault) {
  if (::access("/usr/bin/tcc", X_OK) != 0) GTEST_SKIP() << "tcc is not installed";
  const std::string good = R"(
#include "psx_runtime.h"
static const BiosImageDescriptor d = {0, 0, 0, 0, 0, 0x80000u, 0x37157331u, 0, "", "T", 0};
static void run(CpuContext* c, uint32_t pc) { (void)c; (void)pc; }
static void call(CpuContext* c, uint32_t a, uint32_t b) { (void)c; (void)a; (void)b; }
static const BiosModule m = {&d, run, call, 0, 0, 0, 0};
uint32_t psx_bios_module_abi(void) { return ABI; }
uint32_t psx_bios_module_codegen_hash(void) { return HASH; }
int psx_bios_module_init(void* o, const BiosHostTable* h) { (void)o; return INIT; }
const BiosModule* psx_bios_module_backend(void) { return BACKEND; }
)";
  struct Case {
    const char* defines;
    const char* error;
  } const cases[] = {
      {"-DABI=0x20002u -DHASH=0x0BEA7895u -DINIT='h->size==192' -DBACKEND=\'&m\'", nullptr},
      {"-DABI=0x20001u -DHASH=0x0BEA7895u -DINIT=1 -DBACKEND=\'&m\'", "ABI tag 00020001 != host 00020002"},
      {"-DABI=0x20002u -DHASH=0x1u -DINIT=1 -DBACKEND=\'&m\'", "codegen hash 00000001 != host 0bea7895"},
      {"-DABI=0x20002u -DHASH=0x0BEA7895u -DINIT=0 -DBACKEND=\'&m\'", "module init refused the callback tables"},
      {"-DABI=0x20002u -DHASH=0x0BEA7895u -DINIT=1 -DBACKEND=0", "module descriptor incomplete"},
  };
  qrtest::write_text(dir / "m.c", good);
  qrtest::write_text(dir / "bare.c", "int nothing_here(void) { return 0; }\n");
  int n = 0;
  for (const Case& c : cases) {
    const std::string so = (dir / ("m" + std::to_string(n++) + ".dll")).string();
    const qrtest::CommandRun r = qrtest::run_command("tcc -shared -fPIC -I " QR_SOURCE_DIR "/include " +
                                                     std::string(c.defines) + " -o " + so + " " +
                                                     (dir / "m.c").string() + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    char error[256] = {};
    const BiosModule* m = biosmod_load(so.c_str(), error, sizeof error);
    if (!c.error) {
      ASSERT_NE(m, nullptr) << error;
      EXPECT_STREQ(m->descriptor->image_id, "T");
      EXPECT_TRUE(biosmod_has_builtin());
    } else {
      EXPECT_EQ(m, nullptr);
      EXPECT_STREQ(error, c.error);
    }
  }
  const std::string bare = (dir / "bare.dll").string();
  ASSERT_EQ(qrtest::run_command("tcc -shared -fPIC -o " + bare + " " + (dir / "bare.c").string()).status, 0);
  char error[256] = {};
  EXPECT_EQ(biosmod_load(bare.c_str(), error, sizeof error), nullptr);
  EXPECT_STREQ(error, "not a BIOS module (exports missing)");
  EXPECT_EQ(biosmod_load((dir / "none.dll").c_str(), error, sizeof error), nullptr);
  EXPECT_STREQ(error, "module file missing");
  // The registry holds 8: the stock backend, the good module, then six more.
  const std::string good_so = (dir / "m0.dll").string();
  for (int i = biosmod_backend_count(); i < BIOSMOD_MAX_BACKENDS; ++i) {
    static BiosImageDescriptor d{};
    static BiosModule filler[BIOSMOD_MAX_BACKENDS];
    filler[i] = BiosModule{&d, nullptr, nullptr, nullptr, 0, nullptr, 0};
    ASSERT_TRUE(biosmod_register(&filler[i]));
  }
  const std::string copy = (dir / "again.dll").string();
  fs::copy_file(good_so, copy);
  EXPECT_EQ(biosmod_load(copy.c_str(), error, sizeof error), nullptr);
  EXPECT_STREQ(error, "backend registry full");
}

// A module's constructors run the moment it is mapped, before any export is
// asked for; so a file that is a link, open to others or in a linked folder
// is refused before it is mapped: its constructor never runs.
TEST_F(BiosModuleBuild, AModuleIsCheckedBeforeItIsMapped) {
  qrtest::write_text(dir / "planted.c",
                     "extern int setenv(const char*, const char*, int);\n"
                     "__attribute__((constructor)) static void planted(void) { setenv(\"QR_PLANTED_RAN\", \"1\", 1); }\n"
                     "int psx_bios_module_abi(void) { return 0; }\n");
  const fs::path lib = dir / "lib";
  fs::create_directories(lib);
  const fs::path so = lib / "planted.so";
  ASSERT_EQ(qrtest::run_command("cc -shared -fPIC -o " + so.string() + " " + (dir / "planted.c").string() + " 2>&1")
                .status,
            0);
  ::chmod(so.c_str(), 0755);
  struct Case {
    const char* name;
    std::string (*plant)(const fs::path& dir, const fs::path& so);  // the path to load
    const char* why;  // in the refusal; null when the file loads
  } const cases[] = {
      {"plain", [](const fs::path&, const fs::path& so) { return so.string(); }, nullptr},
      {"link to it",
       [](const fs::path& d, const fs::path& so) {
         fs::create_symlink(so, d / "cache.dll");
         return (d / "cache.dll").string();
       },
       "is reached through a link"},
      {"group may write",
       [](const fs::path& d, const fs::path& so) {
         fs::copy_file(so, d / "group.dll");
         ::chmod((d / "group.dll").c_str(), 0775);
         return (d / "group.dll").string();
       },
       "is writable by group or others"},
      {"others may write",
       [](const fs::path& d, const fs::path& so) {
         fs::copy_file(so, d / "others.dll");
         ::chmod((d / "others.dll").c_str(), 0757);
         return (d / "others.dll").string();
       },
       "is writable by group or others"},
      {"linked folder",
       [](const fs::path& d, const fs::path& so) {
         fs::create_symlink(so.parent_path(), d / "linked");
         return (d / "linked" / so.filename()).string();
       },
       "is a link or no folder"},
  };
  for (const Case& c : cases) {
    ::unsetenv("QR_PLANTED_RAN");
    const fs::path d = dir / c.name;
    fs::create_directories(d);
    const std::string path = c.plant(d, so);
    char error[256] = {};
    EXPECT_EQ(biosmod_load(path.c_str(), error, sizeof error), nullptr) << c.name;
    if (c.why) {
      EXPECT_NE(std::string(error).find(c.why), std::string::npos) << c.name << ": " << error;
      EXPECT_EQ(std::getenv("QR_PLANTED_RAN"), nullptr) << c.name << ": its constructor ran";
    } else {
      EXPECT_STREQ(error, "not a BIOS module (exports missing)") << c.name;
      EXPECT_NE(std::getenv("QR_PLANTED_RAN"), nullptr) << "the constructor runs on a checked load";
    }
  }
  ::unsetenv("QR_PLANTED_RAN");
}

// The real toolchain beside the executable, with tcc: the forged image is
// built once, loaded from the cache afterwards, and a cached module built from
// another image is rebuilt rather than trusted.
TEST_F(BiosModuleBuild, TheToolchainBuildsAForgedImageOnceAndTheCacheServesItAfter) {
  const fs::path real_tc = qrtest::build_path("app/overlay_toolchain");
  if (!fs::exists(real_tc / "tcc" / "tcc")) GTEST_SKIP() << "tcc is not installed";
  // The real toolchain without its compiler.txt, and no compiler on PATH while
  // it builds: tcc alone, as a player without gcc has it.
  const fs::path exe = dir / "exe";
  fs::create_directories(exe / "overlay_toolchain");
  for (const fs::directory_entry& e : fs::directory_iterator(real_tc))
    if (e.path().filename() != "compiler.txt") fs::create_symlink(e.path(), exe / "overlay_toolchain" / e.path().filename());
  struct PathGuard {
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    PathGuard() { setenv("PATH", "/nonexistent", 1); }
    ~PathGuard() { setenv("PATH", saved.c_str(), 1); }
  } no_compiler_on_path;
  const fs::path image = forged_image(dir.path(), kScph1001);
  const BiosModule* m = nullptr;
  ASSERT_EQ(ensure(image, exe, 1, &m), "") << biosmod_last_error();
  EXPECT_EQ(m->descriptor->crc32, kScph1001);
  EXPECT_EQ(m->descriptor->bundled, 0);
  EXPECT_STREQ(m->descriptor->image_id, "SCPH1001");
  EXPECT_TRUE(biosmod_read_bios(image.c_str(), exe.c_str()));
  // Asked again, the registered backend answers at once.
  const BiosModule* again = nullptr;
  EXPECT_EQ(ensure(image, exe, 0, &again), "");
  EXPECT_EQ(again, m);
  // A later start finds it in the cache and builds nothing.
  biosmod_registry_reset();
  EXPECT_EQ(ensure(image, exe, 0, &again), "");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->descriptor->crc32, kScph1001);
  EXPECT_EQ(std::string(biosmod_last_error()).rfind("loaded ", 0), 0u) << biosmod_last_error();

  // A module cached under another model's name but built from this image is
  // rejected, deleted and rebuilt from the right image.
  const fs::path other = forged_image(dir.path(), kScph5500);
  char cached[1400];
  ASSERT_TRUE(biosmod_cache_path(exe.c_str(), "SCPH5500", kScph5500, cached, sizeof cached));
  char built[1400];
  ASSERT_TRUE(biosmod_cache_path(exe.c_str(), "SCPH1001", kScph1001, built, sizeof built));
  fs::create_directories(fs::path(cached).parent_path());
  fs::copy_file(built, cached);
  const BiosModule* rebuilt = nullptr;
  EXPECT_EQ(ensure(other, exe, 1, &rebuilt), "") << biosmod_last_error();
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(rebuilt->descriptor->crc32, kScph5500);
  EXPECT_STREQ(rebuilt->descriptor->image_id, "SCPH5500");
}

}  // namespace

namespace {

std::string text_of(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The program from a folder of its own (a copy, so its cache stays in the
// test's folder), headless on the demo with the forged BIOS, until the
// heartbeat shows `frames` guest frames; answers everything it printed.
std::string run_program_with_bios(const fs::path& exe_dir, const fs::path& bios, const fs::path& work,
                                  double frames) {
  fs::create_directories(work / "state");
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(work.c_str()) != 0) _exit(90);
    if (!std::freopen("out.txt", "w", stdout) || !std::freopen("err.txt", "w", stderr)) _exit(91);
    setenv("PATH", "/nonexistent", 1);  // tcc from the toolchain, no gcc
    setenv("PSX_NO_MESSAGE_BOXES", "1", 1);
    unsetenv("PSX_HEADLESS");
    const std::string exe = (exe_dir / "quillrune").string(), game = qrtest::build_path("app/game.toml").string();
    const std::string state = (work / "state").string();
    execl(exe.c_str(), "quillrune", "--headless", "--game", game.c_str(), "--bios", bios.c_str(), "--memcard-dir",
          state.c_str(), static_cast<char*>(nullptr));
    _exit(92);
  }
  double seen = 0;
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 6000 && seen < frames; ++i) {
    usleep(50000);
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    seen = double(qrtest::frames_run(work));
  }
  if (!ended) {
    kill(pid, SIGINT);
    waitpid(pid, &status, 0);
  }
  return text_of(work / "out.txt") + text_of(work / "err.txt") + "\nframes: " + std::to_string(seen) + "\n";
}

double frames_of(const std::string& run) {
  const size_t at = run.rfind("\nframes: ");
  return at == std::string::npos ? 0 : std::strtod(run.c_str() + at + 9, nullptr);
}

// A player's BIOS of a known model: the first start says it prepares it,
// builds it with tcc and plays the demo on it; the second start loads the
// cached module and builds nothing.
TEST(BiosModuleProgram, TheFirstStartBuildsThePlayersBiosAndTheSecondLoadsItFromTheCache) {
  const fs::path real_tc = qrtest::build_path("app/overlay_toolchain");
  if (!fs::exists(real_tc / "tcc" / "tcc")) GTEST_SKIP() << "tcc is not installed";
  qrtest::TempDir dir;
  const fs::path exe = dir / "exe";
  fs::create_directories(exe / "overlay_toolchain");
  fs::copy_file(qrtest::build_path("app/quillrune"), exe / "quillrune");
  fs::permissions(exe / "quillrune", fs::perms::owner_all);
  for (const fs::directory_entry& e : fs::directory_iterator(real_tc))
    if (e.path().filename() != "compiler.txt") fs::create_symlink(e.path(), exe / "overlay_toolchain" / e.path().filename());
  const fs::path bios = forged_image(dir.path(), kScph1001);

  const std::string first = run_program_with_bios(exe, bios, dir / "run1", 120);
  EXPECT_NE(first.find("Preparing your BIOS"), std::string::npos) << first;
  EXPECT_NE(first.find("psx_bios_module: building SCPH1001 backend from " + bios.string() + " with tcc"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("PSX_BIOS_MODULE_PUBLISHED"), std::string::npos) << first;
  EXPECT_NE(first.find("psx_bios_module: loaded " + exe.string() +
                       "/cache/bios/linux-x64/bm2_0bea7895_f2/SCPH1001_37157331.dll (SCPH1001, CRC 37157331)"),
            std::string::npos)
      << first;
  EXPECT_GE(frames_of(first), 120) << first;
  const std::string report = text_of(dir / "run1" / "psx_last_run_report.json");
  const size_t at = report.find("\"compiled_game_insns\":");
  ASSERT_NE(at, std::string::npos) << report;
  EXPECT_GT(std::strtod(report.c_str() + at + 22, nullptr), 0) << "the game was entered and ran compiled";

  const std::string second = run_program_with_bios(exe, bios, dir / "run2", 60);
  EXPECT_EQ(second.find("Preparing your BIOS"), std::string::npos) << second;
  EXPECT_EQ(second.find("psx_bios_module: building"), std::string::npos) << second;
  EXPECT_NE(second.find("psx_bios_module: loaded "), std::string::npos) << second;
  EXPECT_GE(frames_of(second), 60) << second;
}

}  // namespace
