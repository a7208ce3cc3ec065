// The mod runtime in the real program: a copy of build/app/quillrune with a
// mods folder beside it runs the demo, and its debug server shows what the
// demo has in RAM. A package's RAM patch and its disc patch change the demo's
// title text; a wrong guard leaves the demo stock; a derived disc is built
// with the real decoder and reused; a state load puts the plan back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "core/checksum.h"
#include "devices/disc_image.h"
#include "diag/dbg_fixture.h"
#include "guest/demo/demo.h"
#include "mods_fixture.h"
#include "app/demo_child.h"
#include "app/program_fixture.h"
#include "core/dispatch.h"
#include "state/savestate_slots.h"

namespace {

namespace fs = std::filesystem;

// Fourteen characters. The tests compare 14 bytes of RAM, and the replacement text has the same
// length, so a patch neither shortens the title nor runs past it.
constexpr const char* kTitle = "QUILLRUNE DEMO";

// A file that is missing or still empty gives an empty string, so the polling loops below can call
// this before the child has written anything.
std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two lower-case digits for each byte, high half first: 'Q' (0x51) becomes "51". The RAM
// comparisons are plain string comparisons, so the case has to match what the debug server sends.
std::string hex_of(const std::string& bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned, because a negative char shifted right would index in front of
  // the digit table.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The digest comes out as 64 hex digits, the form in which the manifests declare the patch and
// output digests.
std::string sha_of_file(const fs::path& p) {
  const std::vector<uint8_t> b = qrtest::read_file(p);
  uint8_t d[32];
  sha256(b.data(), b.size(), d);
  return hex_of(std::string(reinterpret_cast<char*>(d), 32));
}

// Where the demo program keeps its title text: its address in RAM and its
// offset in the program file.
struct TitleSite {
  // Zero when the title was not found.
  uint32_t address = 0;
  uint32_t file_offset = 0;
};
// Finds the title in the program file and turns its file offset into a RAM address. The header of
// a PS-X EXE holds the load address at 0x18, and the bytes that get loaded start at 0x800. With a
// load address of 0x80010000 and the title at offset 0x1000, the address is 0x80010000 + 0x1000 -
// 0x800 = 0x80010800.
TitleSite title_site() {
  const std::vector<uint8_t> exe = qrtest::read_file(qrtest::build_path("guest/demo.exe"));
  const std::string image(exe.begin(), exe.end());
  // The closing zero byte is part of the search, so a longer text that merely begins with the
  // title does not match. It has to be appended as a character, since building a string from
  // kTitle stops before it.
  const size_t at = image.find(std::string(kTitle) + '\0');
  uint32_t load = 0;
  if (image.size() > 0x1C) std::memcpy(&load, exe.data() + 0x18, 4);
  // Both fields stay 0 here; a caller can tell that apart from a real site by the address.
  if (at == std::string::npos) return {};
  return {load + uint32_t(at) - 0x800u, uint32_t(at)};
}

// The first LBA of the demo's boot program on its disc.
uint32_t boot_exe_lba() {
  // Returns 0 both when the disc does not open and when the path is not on it. The disc patch test
  // asserts a non-zero result before it computes offsets from it.
  DiscImage image;
  disc_image_init(&image);
  uint32_t lba = 0;
  if (disc_image_open(&image, qrtest::build_path("app/demo/quillrune-demo.cue").string())) {
    IsoEntry e;
    if (iso_lookup_path(&image, "QRDM_000.01", &e)) lba = e.lba;
  }
  // Runs whether or not the open succeeded, to pair with the init above.
  disc_image_destroy(&image);
  return lba;
}

// The tests that boot the demo skip themselves when this is false. The count is checked before the
// first entry is touched, and the entry before its member.
bool have_bios_module() {
  return bios_module_count != 0 && bios_modules[0] && bios_modules[0]->enter_exception;
}

// One patch table for a manifest, bound to the feature "title" that add_package declares. Expected
// and replace are hex text, and the position is written in decimal.
std::string patch_table(const std::string& target, uint64_t address, const std::string& expected,
                        const std::string& replace) {
  // A patch on the main program is placed by RAM address; any other target, here disc_user, by
  // byte offset.
  const char* key = target == "main_exe" ? "address" : "offset";
  return "\n[[patch]]\nfeature = \"title\"\ntarget = \"" + target + "\"\n" + key + " = " + std::to_string(address) +
         "\nexpected = \"" + expected + "\"\nreplace = \"" + replace + "\"\n";
}

// A copy of the program with a mods folder beside it, running the demo with
// its debug server on.
class ModdedDemo {
 public:
  // Lays out what the program needs beside it before any start: the BIOS image and an empty mods
  // folder. The tests fill that folder before they call start().
  ModdedDemo() {
    const std::vector<uint8_t> bios = qrtest::read_file(qrtest::build_path("bios/openbios.bin"));
    fs::create_directories(dir_ / "bios");
    qrtest::write_file(dir_ / "bios/openbios.bin", bios.data(), bios.size());
    fs::create_directories(dir_ / "mods");
  }
  // The destructor's body runs before dir_ is destroyed, so the child has ended by the time its
  // folder object goes away.
  ~ModdedDemo() { stop(); }
  fs::path mods() const { return dir_ / "mods"; }
  const startuptest::ProgramDir& dir() const { return dir_; }

  // A feature-style package in the installed store, its one feature "title" on by default.
  void add_package(const std::string& id, const std::string& body) const {
    const fs::path folder = mods() / "installed" / id / "1.0.0";
    fs::create_directories(folder);
    qrtest::write_text(folder / "manifest.toml", modstest::manifest_text(id, "1.0.0", modstest::feature("title", true) + body));
  }

  // Forks and runs the copied program with its output in out.txt and err.txt. No child may be
  // running, because pid_ is overwritten. After stop() or wait_exit() the same object can start
  // again with the same mods folder. Each start takes a new port and empties both output files, so
  // out() and err() tell of the latest run alone.
  void start(const std::vector<std::pair<std::string, std::string>>& env = {}) {
    port_ = dbgtest::free_port();
    const std::string exe = dir_.exe().string(), game = qrtest::build_path("app/game-4x3.toml").string();
    std::vector<std::string> args = {"quillrune", "--headless", "--game", game, "--memcard-dir",
                                     (dir_ / "state").string(), "--debug-port", std::to_string(port_)};
    // Text still buffered in the test would be copied by the fork, and the child's freopen would
    // flush it a second time to the test's own output.
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // Each step that can fail before the program runs has its own exit status (90, 91, 92),
      // which wait_exit() hands back. _exit leaves out the exit handlers and buffers that the
      // child inherited from the test.
      if (chdir(dir_.path().c_str()) != 0) _exit(90);
      if (!std::freopen("out.txt", "w", stdout) || !std::freopen("err.txt", "w", stderr)) _exit(91);
      unsetenv("PSX_HEADLESS");
      setenv("PSX_NO_MESSAGE_BOXES", "1", 1);
      // The caller's variables are set last, so they win over the inherited environment and over
      // the two lines above.
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      // The pointers refer to the strings in args, which live until execv replaces the process;
      // execv needs the null pointer at the end.
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      // Reached only when execv failed.
      _exit(92);
    }
  }
  // Waits until the run has ended on its own; its status, -1 after 2 minutes.
  int wait_exit() {
    // 2400 polls of 50 ms make the two minutes. When they run out pid_ is kept, so stop() can
    // still end the child.
    for (int i = 0; i < 2400 && pid_ > 0; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The process is reaped, so its id must not be signalled or waited for again; this also
        // allows the next start(). A child that a signal ended gives -1, the same as a timeout.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }
  // Sends the signal and nothing more; the child still has to be reaped with wait_exit() or
  // stop().
  void signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
  }
  // Asks the program to end with SIGINT and blocks until it has, so its output files are complete
  // afterwards. A second call finds pid_ at -1 and returns.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGINT);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string out() const { return text_of(dir_ / "out.txt"); }
  std::string err() const { return text_of(dir_ / "err.txt"); }
  // All of standard output comes first, then all of standard error, so the order of lines across
  // the two streams is lost.
  std::string log() const { return out() + err(); }
  // Reads both files afresh on each poll, for up to two minutes. It does not look at whether the
  // child still runs, so a program that ended early is noticed only when the time is up.
  bool wait_for(const std::string& text) const {
    for (int i = 0; i < 2400; ++i) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Guest RAM as lower-case hex, read through the debug server.
  std::string ram_hex(uint32_t address, uint32_t len) const {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", address);
    const std::string reply = dbgtest::ask(port_, "{\"cmd\":\"read_ram\",\"addr\":\"" + std::string(hex) +
                                                      "\",\"len\":" + std::to_string(len) + "}");
    // Parsing with exceptions off turns an empty or broken reply into a value that is not an
    // object, which becomes "" here. A poll can then simply try again.
    const nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
    return j.is_object() ? j.value("hex", "") : "";
  }
  // How many bytes of guest RAM the debug server reads from an address: it
  // stops at the RAM's size.
  int64_t ram_read_length(uint32_t address, uint32_t len) const {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", address);
    const std::string reply = dbgtest::ask(port_, "{\"cmd\":\"read_ram\",\"addr\":\"" + std::string(hex) +
                                                      "\",\"len\":" + std::to_string(len) + "}");
    const nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
    // -1 stands for no usable reply, which keeps it apart from a real length of 0.
    return j.is_object() ? j.value("len", int64_t{-1}) : -1;
  }
  // A debug command's reply, parsed; not an object when the server did not answer.
  nlohmann::json ask(const std::string& request) const {
    // Calling value() on something that is not an object throws, so check is_object() first where
    // the server may not have answered.
    return nlohmann::json::parse(dbgtest::ask(port_, request), nullptr, false);
  }
  // Writes a package version's manifest as it stands into the installed store.
  void add_manifest(const std::string& id, const std::string& body) const {
    const fs::path folder = mods() / "installed" / id / "1.0.0";
    fs::create_directories(folder);
    qrtest::write_text(folder / "manifest.toml", modstest::manifest_text(id, "1.0.0", body));
  }
  // Waits until the demo shows frames (its frame word counts up past n).
  bool wait_demo_frame(uint32_t n) const {
    // Until this line is printed there may be no server to ask for RAM.
    if (!wait_for("quillrune: debug server LISTENING")) return false;
    for (int i = 0; i < 2400; ++i) {
      const std::string h = ram_hex(DEMO_FRAME_ADDR, 4);
      // Eight digits are a complete four-byte read. A word of all ones is not taken as a count,
      // since it would satisfy any n at once.
      if (h.size() == 8 && h != "ffffffff") {
        uint32_t f = 0;
        // The word lies in RAM with its low byte first, so the bytes are joined from the last to
        // the first: "1e000000" gives 0x0000001e, which is 30.
        for (int b = 3; b >= 0; --b) f = f << 8 | uint32_t(std::stoul(h.substr(size_t(b) * 2, 2), nullptr, 16));
        if (f >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  startuptest::ProgramDir dir_;
  int port_ = 0;
  // -1 while there is no child, also after a failed fork. The callers of kill() test for a
  // positive id, because kill() with 0 or -1 reaches whole groups of processes.
  pid_t pid_ = -1;
};

const std::string kTitleHex = hex_of(kTitle);
// The spaces pad the text to the title's 14 bytes, so the patch covers all of it and leaves no
// stock letters behind.
const std::string kModdedHex = hex_of("  MODDED DEMO ");

// The 64-digit id from the program's line about an applied plan, or "" when there is no such line.
// The tests use the empty result to show that nothing was applied.
std::string applied_plan_id(const std::string& out) {
  std::smatch m;
  static const std::regex line("quillrune: applied mod plan ([0-9a-f]{64})\n");
  return std::regex_search(out, m, line) ? m[1].str() : "";
}

TEST(ModRuntimeProgram, RamPatchChangesTheDemoTitleAndAWrongGuardLeavesItStock) {
  if (!have_bios_module()) GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  const TitleSite site = title_site();
  ASSERT_NE(site.address, 0u);
  {
    ModdedDemo demo;
    demo.add_package("retitle", patch_table("main_exe", site.address, kTitleHex, kModdedHex));
    demo.start();
    // The frame word is the demo's own, so once it counts, the title in RAM is that of the running
    // demo.
    ASSERT_TRUE(demo.wait_demo_frame(30)) << demo.log();
    EXPECT_EQ(applied_plan_id(demo.out()).size(), 64u) << demo.log();
    EXPECT_EQ(demo.ram_hex(site.address, 14), kModdedHex);
  }
  {
    ModdedDemo demo;
    // The guard's third byte differs from the demo's.
    std::string wrong = kTitleHex;
    // Digits 4 and 5 are the third byte: "49" ('I') becomes "58" ('X'). The first two bytes still
    // match, so the guard must fail at the third.
    wrong.replace(4, 2, "58");
    demo.add_package("retitle", patch_table("main_exe", site.address, wrong, kModdedHex));
    demo.start();
    ASSERT_TRUE(demo.wait_demo_frame(30)) << demo.log();
    char address[16];
    // The message names the first byte that differs, two past the start of the title, and not the
    // start of the patch.
    std::snprintf(address, sizeof address, "0x%08X", site.address + 2);
    EXPECT_TRUE(std::regex_search(demo.err(), std::regex("quillrune: mod plan [0-9a-f]{64} rejected at " +
                                                         std::string(address) +
                                                         " \\(expected-byte guard failed; booting unmodified\\)\n")))
        << demo.err();
    EXPECT_EQ(demo.out().find("applied mod plan"), std::string::npos);
    EXPECT_EQ(demo.ram_hex(site.address, 14), kTitleHex);
  }
}

TEST(ModRuntimeProgram, TheBundledPackageIsOffUntilStateTomlTurnsItOn) {
  if (!have_bios_module()) GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  const TitleSite site = title_site();
  const fs::path bundled = qrtest::build_path("app/mods/bundled");
  ASSERT_TRUE(fs::exists(bundled / "quillrune-demo.title/1.0.0/manifest.toml"));
  // Each pass has its own program folder, so the state.toml of one cannot reach the other. The
  // bundled package writes the same text as kModdedHex.
  for (const bool on : {false, true}) {
    ModdedDemo demo;
    fs::copy(bundled, demo.mods() / "bundled", fs::copy_options::recursive);
    if (on)
      qrtest::write_text(demo.mods() / "state.toml",
                         "format_version = 2\n\n[[feature]]\npackage_id = \"quillrune-demo.title\"\nid = "
                         "\"modded-title\"\nenabled = true\n");
    demo.start();
    ASSERT_TRUE(demo.wait_demo_frame(30)) << demo.log();
    EXPECT_EQ(demo.ram_hex(site.address, 14), on ? kModdedHex : kTitleHex) << demo.log();
    EXPECT_EQ(applied_plan_id(demo.out()).empty(), !on) << demo.out();
    // A selection that changed nothing leaves the folder as it was.
    EXPECT_EQ(fs::exists(demo.mods() / "state.toml"), on);
  }
}

TEST(ModRuntimeProgram, DiscPatchOnTheBootProgramReachesRamThroughTheDrive) {
  if (!have_bios_module()) GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  const TitleSite site = title_site();
  const uint32_t lba = boot_exe_lba();
  ASSERT_NE(lba, 0u);
  // Four bytes of the title that lie in one sector of the program file.
  uint32_t offset = site.file_offset;
  while (offset % 2048 > 2044) ++offset;
  // 0 unless the title starts in the last three bytes of a sector. From byte 2045 the loop moves
  // on three bytes to the next sector's start; in_title is then 3, and stock skips six hex digits.
  // Four bytes always remain, as the title has 14.
  const uint32_t in_title = offset - site.file_offset;
  const std::string stock = kTitleHex.substr(in_title * 2, 8);
  // The offset counts 2048 data bytes for each sector of the disc. With the program at LBA 24 and
  // a file offset of 5000, it is 24 * 2048 + 5000 = 54152, which is byte 904 of sector 26.
  const uint64_t address = uint64_t(lba) * 2048 + offset;
  {
    ModdedDemo demo;
    demo.add_package("disc-retitle", patch_table("disc_user", address, stock, hex_of("MOD ")));
    demo.start();
    ASSERT_TRUE(demo.wait_demo_frame(30)) << demo.log();
    EXPECT_EQ(demo.ram_hex(site.address + in_title, 4), hex_of("MOD ")) << demo.log();
    EXPECT_EQ(demo.err().find("disc mod plan"), std::string::npos) << demo.err();
    // The resident boot files are read by path through the mods' view of the disc.
    EXPECT_NE(demo.out().find("quillrune: resident boot files prepared"), std::string::npos) << demo.out();
  }
  {
    ModdedDemo demo;
    // The title has no zero bytes, so this guard fails at its very first byte. The sector and
    // offset expected in the message are therefore exactly those of the patch.
    demo.add_package("disc-retitle", patch_table("disc_user", address, "00000000", hex_of("MOD ")));
    demo.start();
    ASSERT_TRUE(demo.wait_demo_frame(30)) << demo.log();
    EXPECT_TRUE(std::regex_search(
        demo.err(), std::regex("quillrune: disc mod plan [0-9a-f]{64} rejected at LBA " +
                               std::to_string(lba + offset / 2048) + "\\+" + std::to_string(offset % 2048) +
                               " \\(expected-byte guard failed; disc overlay disabled\\)\n")))
        << demo.err();
    // A rejected disc plan does not stop the boot; the demo runs with the bytes of the stock disc.
    EXPECT_EQ(demo.ram_hex(site.address + in_title, 4), stock);
    // Unpatched bytes are not what the mods describe: the boot files are not
    // held from them.
    EXPECT_NE(demo.out().find("quillrune: resident boot files not held: QRDM_000.01: unreadable sector " +
                              std::to_string(lba + offset / 2048) + "\n"),
              std::string::npos)
        << demo.out();
  }
}

// A legacy package whose derived disc is the demo's data track with the
// title bytes of the boot program changed.
struct DerivedDiscPackage {
  // The digest of the image that was really built, also when the manifest is given another one.
  std::string output_sha;
  uint64_t output_size = 0;
};
// Makes the changed disc image, encodes it as a patch against the stock one, and writes the
// manifest and a state.toml that turns the package on. The overrides make the manifest declare a
// wrong digest or size for the failure tests; "" and 0 mean the real values.
DerivedDiscPackage write_derived_disc_package(const fs::path& mods, const std::string& output_sha_override = "",
                                              uint64_t output_size_override = 0) {
  const fs::path stock = qrtest::build_path("app/demo/quillrune-demo.bin");
  std::vector<uint8_t> bytes = qrtest::read_file(stock);
  const TitleSite site = title_site();
  const uint32_t lba = boot_exe_lba();
  for (uint32_t i = 0; i < 14; ++i) {
    const uint32_t at = site.file_offset + i;
    // The .bin file holds raw sectors of 2352 bytes, whose 2048 data bytes begin at byte 24. For
    // LBA 24 and file offset 5000 the byte is at (24 + 2) * 2352 + 24 + 904 = 62080.
    bytes[uint64_t(lba + at / 2048) * 2352 + 24 + at % 2048] = static_cast<uint8_t>("  MODDED DEMO "[i]);
  }
  const fs::path folder = mods / "installed/derived/1.0.0";
  fs::create_directories(folder);
  const fs::path modded = mods / "modded.bin";
  qrtest::write_file(modded, bytes.data(), bytes.size());
  // The command goes through a shell, so each path is quoted. The stock image is the source, and
  // just the difference to it is stored.
  const int rc = std::system(("xdelta3 -e -f -s " + startuptest::quote(stock.string()) + " " +
                              startuptest::quote(modded.string()) + " " +
                              startuptest::quote((folder / "disc.vcdiff").string()))
                                 .c_str());
  // An ASSERT would not compile here, as it returns without a value and this function has to
  // return one.
  EXPECT_EQ(rc, 0);
  // The digest has to be taken before the next line removes the image.
  DerivedDiscPackage p{sha_of_file(modded), bytes.size()};
  fs::remove(modded);
  qrtest::write_text(folder / "manifest.toml",
                     "format_version = 9\nid = \"derived\"\nversion = \"1.0.0\"\nname = \"Derived\"\n\n[[target]]\n"
                     "game_id = \"QRDM-00001\"\n\n[[derived_disc]]\nkind = \"vcdiff\"\npatch = \"disc.vcdiff\"\n"
                     "patch_sha256 = \"" + sha_of_file(folder / "disc.vcdiff") + "\"\noutput_size = " +
                         std::to_string(output_size_override ? output_size_override : p.output_size) + "\noutput_sha256 = \"" +
                         (output_sha_override.empty() ? p.output_sha : output_sha_override) + "\"\n");
  // This package is switched on as a whole by a package entry; the bundled one above is switched
  // on by a feature entry.
  qrtest::write_text(mods / "state.toml", "format_version = 2\n\n[[package]]\nid = \"derived\"\nenabled = true\n");
  return p;
}

// The id of a process that has ended.
pid_t dead_pid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  // Once the child is reaped, its id no longer names a process, not even a zombie.
  waitpid(pid, nullptr, 0);
  return pid;
}

// Matches ".tmp" anywhere in the name, because a process id may follow it, as in
// "0123.bin.tmp4711". A missing cache folder gives an empty list, since the error goes into ec and
// is not thrown.
std::vector<std::string> temporaries_in(const fs::path& cache) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(cache, ec))
    if (e.path().filename().string().find(".tmp") != std::string::npos) out.push_back(e.path().string());
  return out;
}

TEST(ModRuntimeProgram, DerivedDiscIsBuiltWithTheRealDecoderThenReused) {
  if (!have_bios_module()) GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  const TitleSite site = title_site();
  ModdedDemo demo;
  const DerivedDiscPackage p = write_derived_disc_package(demo.mods());
  const std::vector<std::pair<std::string, std::string>> env = {{"QUILLRUNE_XDELTA3", "/usr/bin/xdelta3"}};
  for (int run = 0; run < 2; ++run) {
    demo.start(env);
    ASSERT_TRUE(demo.wait_demo_frame(30)) << demo.log();
    const std::string out = demo.out();
    // Both lines about building belong to the first run alone. out.txt is emptied at each start,
    // so the second run's text cannot contain them from before.
    EXPECT_EQ(out.find("quillrune: building derived disc for derived...\n") != std::string::npos, run == 0) << out;
    EXPECT_EQ(out.find("quillrune: cached derived disc ") != std::string::npos, run == 0) << out;
    EXPECT_NE(out.find("; mounting private mod cache " + (demo.mods() / "cache").string() + "/"), std::string::npos)
        << out;
    // Checked in both runs: the reused disc has to give the same title as the freshly built one.
    EXPECT_EQ(demo.ram_hex(site.address, 14), kModdedHex) << demo.log();
    demo.stop();
  }
  EXPECT_TRUE(temporaries_in(demo.mods() / "cache").empty());
  (void)p;
}

TEST(ModRuntimeProgram, DerivedDiscFailuresStopTheLaunchAndLeaveNoTemporaryFile) {
  // The decoder and the message may contain @DIR@, which stands for the program folder. That path
  // is not known until the loop has made its ModdedDemo.
  struct Case {
    const char* name;
    std::string decoder;  // QUILLRUNE_XDELTA3
    // Makes the manifest declare 64 letters 'a' as the digest, so the decoder succeeds and the
    // check of its output fails.
    bool wrong_output_sha;
    std::string message;
    uint64_t declared_size = 0;  // the manifest's output_size when not the real one
  };
  const std::vector<Case> cases = {
      {"missing decoder", "@DIR@/no-such-xdelta3", false,
       "quillrune: cannot launch with selected mods: this mod needs the trusted xdelta3 decoder, but it is missing: "
       "@DIR@/no-such-xdelta3\n"},
      {"wrong output digest", "/usr/bin/xdelta3", true,
       "quillrune: cannot launch with selected mods: derived: derived disc checksum failed\n"},
      {"failing decoder", "@DIR@/fail.sh", false,
       "quillrune: cannot launch with selected mods: trusted xdelta3 decoder failed with exit code 3\n"},
      // The decoder is stopped at its first byte past the declared size, not
      // once the disk is full.
      {"output past the declared size", "/usr/bin/xdelta3", false,
       "quillrune: cannot launch with selected mods: derived disc output passes its declared size of 65536 bytes; "
       "the decoder was stopped\n",
       65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModdedDemo demo;
    write_derived_disc_package(demo.mods(), c.wrong_output_sha ? std::string(64, 'a') : "", c.declared_size);
    // What a start killed while decoding left: its process is gone.
    fs::create_directories(demo.mods() / "cache");
    qrtest::write_text(demo.mods() / "cache" / ("0123.bin.tmp" + std::to_string(dead_pid())), "partial");
    const std::string dir = demo.dir().path().string();
    qrtest::write_text(demo.dir() / "fail.sh", "#!/bin/sh\necho partial > \"$8\"\nexit 3\n");
    // The script is run as the decoder, so it needs the execute permission.
    fs::permissions(demo.dir() / "fail.sh", fs::perms::owner_all);
    auto expand = [&](std::string t) {
      // Searches again from the start after each replacement and ends when no marker is left. The
      // loop relies on the folder's own path not containing the marker.
      for (size_t at; (at = t.find("@DIR@")) != std::string::npos;) t.replace(at, 5, dir);
      return t;
    };
    demo.start({{"QUILLRUNE_XDELTA3", expand(c.decoder)}});
    // The launch is refused, so the program ends on its own, and the test waits for its status
    // without asking the debug server.
    EXPECT_EQ(demo.wait_exit(), 1) << demo.log();
    EXPECT_NE(demo.err().find(expand(c.message)), std::string::npos) << demo.err();
    // Covers two files: one this start may have made, and the leftover of the dead process placed
    // above.
    EXPECT_TRUE(temporaries_in(demo.mods() / "cache").empty());
    EXPECT_FALSE(fs::exists(demo.mods() / "cache" / "state.toml.tmp"));
  }
}

// A start stopped or killed while its decoder runs takes the decoder with it:
// a SIGTERM is not held up until the decode ends, and the next start removes
// the killed one's disc-sized temporary.
TEST(ModRuntimeProgram, AStartThatEndsDuringTheDecodeEndsItsDecoder) {
  // A program can clean up on SIGTERM but gets no chance to on SIGKILL, so the two signals test
  // different ways of ending the decoder and removing its file.
  for (const int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    ModdedDemo demo;
    write_derived_disc_package(demo.mods());
    const fs::path pid_file = demo.dir() / "decoder.pid";
    // exec replaces the shell by sleep under the same process id, so the id written to the file is
    // that of the process that goes on running.
    qrtest::write_text(demo.dir() / "slow.sh",
                       "#!/bin/sh\necho partial > \"$7\"\necho $$ > " + pid_file.string() + "\nexec sleep 300\n");
    fs::permissions(demo.dir() / "slow.sh", fs::perms::owner_all);
    demo.start({{"QUILLRUNE_XDELTA3", (demo.dir() / "slow.sh").string()}});
    pid_t decoder = 0;
    for (int i = 0; i < 2400 && decoder <= 0; ++i) {
      const std::string text = text_of(pid_file);
      // The id is taken only once its newline is there; a half-written "12" of "1234" would name
      // some other process.
      if (!text.empty() && text.back() == '\n') decoder = static_cast<pid_t>(std::stol(text));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(decoder, 0) << demo.log();
    demo.signal(sig);
    // Reaps the start, which also frees the object for the second start() below.
    const int status = demo.wait_exit();
    if (sig == SIGTERM) {
      // 143, the usual shell form for an end by signal 15. After SIGKILL wait_exit() gives -1,
      // which is not compared.
      EXPECT_EQ(status, 128 + SIGTERM) << demo.log();
    }
    bool gone = false;
    for (int i = 0; i < 400 && !gone; ++i) {
      // Gone, or a zombie waiting for the reaper.
      const std::string stat = text_of("/proc/" + std::to_string(decoder) + "/stat");
      // The line looks like "1234 (sleep) Z 1 ...", with the state two characters after the
      // closing parenthesis. The search runs from the end because a command name may itself
      // contain one.
      const size_t close = stat.rfind(')');
      gone = stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "the decoder outlived the start";
    // Keeps a decoder that did survive from sleeping on after the test.
    if (!gone) kill(decoder, SIGKILL);
    if (sig == SIGKILL) {
      // Without a leftover here, the empty cache at the end would not show that the next start
      // removed anything.
      ASSERT_FALSE(temporaries_in(demo.mods() / "cache").empty()) << "a killed start cleans nothing itself";
      demo.start({{"QUILLRUNE_XDELTA3", "/usr/bin/xdelta3"}});
      ASSERT_TRUE(demo.wait_for("quillrune: cached derived disc ")) << demo.log();
      demo.stop();
    }
    EXPECT_TRUE(temporaries_in(demo.mods() / "cache").empty());
  }
}

// Run 1, runtime_main in a child of this test without mods: saves slot 0 a
// while after the game's entry.
int g_frames = 0;
// The count of g_frames at which the game's entry was first seen, -1 until then.
int g_entry_frame = -1;
// Asks for one save 60 calls after the entry was seen: entry at call 200 means a request at call
// 260. The pending check and the saved PC, 0 until a save is done, keep it from asking twice. It
// returns true once the save is done, or at 3000 calls so that a run which never saves has an end.
bool save_probe() {
  ++g_frames;
  if (g_entry_frame < 0 && game_entry_reached()) g_entry_frame = g_frames;
  if (g_entry_frame >= 0 && g_frames - g_entry_frame >= 60 && !savestate_request_pending() &&
      savestate_last_saved_pc() == 0)
    savestate_request_save(0);
  return savestate_last_saved_pc() != 0 || g_frames >= 3000;
}

TEST(ModRuntimeProgram, AStateLoadPutsThePlanBack) {
  if (!have_bios_module()) GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  const TitleSite site = title_site();
  ModdedDemo demo;
  const fs::path saver = demo.dir() / "saver";
  fs::create_directories(saver);
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A slot number inherited from the test's environment must not reach the run that is to make
    // the save.
    unsetenv("PSX_LOAD_SLOT");
    const int status = qrtest::run_demo_child(saver, save_probe, {"--headless"});
    std::fflush(nullptr);
    // 80 marks a run that ended without a save. _exit keeps the forked child from going on with
    // the rest of the tests.
    _exit(savestate_last_saved_pc() != 0 ? status : 80);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text_of(saver / "out.txt") << text_of(saver / "err.txt");
  // start() passes this folder to the program, so the saved slot has to be in it before the start
  // below.
  fs::copy(saver / "state", demo.dir() / "state", fs::copy_options::recursive);
  // The state was saved without mods, so its RAM holds the stock title. Loading it undoes a patch
  // made at boot, and the modded title can be there afterwards only if the plan was applied again.
  demo.add_package("retitle", patch_table("main_exe", site.address, kTitleHex, kModdedHex));
  demo.start({{"PSX_LOAD_SLOT", "0"}});
  // Reading RAM before this line could show the patch made at boot and prove nothing about the
  // load.
  ASSERT_TRUE(demo.wait_for(" after savestate restore\n")) << demo.log();
  EXPECT_TRUE(std::regex_search(demo.out(), std::regex("quillrune: reapplied mod plan [0-9a-f]{64} after savestate "
                                                       "restore\n")))
      << demo.out();
  ASSERT_TRUE(demo.wait_demo_frame(1)) << demo.log();
  EXPECT_EQ(demo.ram_hex(site.address, 14), kModdedHex);
}

// The plug-in registrars of the built-in features are in the real program.
TEST(ModRuntimeProgram, TheAuditSeesTheBuiltInRegistrars) {
  // The order matters: the list of undeclared ids expected below is built in this order and
  // compared as one text.
  const std::vector<std::string> ids = {"psx.8mb-ram",      "psx.bezel",   "psx.cd-speed",
                                        "psx.fast-loading", "psx.hd-textures", "psx.pgxp"};
  startuptest::ProgramDir dir;
  modstest::ModsRoot root;
  std::string body;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Each plug-in gets a feature of its own, "f0" to "f5", all in a single manifest, hence 1
    // manifest and 6 ids in the expected line.
    const std::string feature = "f" + std::to_string(i);
    body += modstest::feature(feature) + "\n[[plugin]]\nfeature = \"" + feature + "\"\nid = \"" + ids[i] + "\"\n";
  }
  root.add("installed", "all", "1.0.0", modstest::manifest_text("all", "1.0.0", body));
  fs::create_directories(dir / "empty");
  const startuptest::RunResult declared = dir.run({"--audit-mod-plugins", root.root().string()});
  EXPECT_EQ(declared.status, 0) << declared.out;
  EXPECT_NE(declared.out.find("mod plugin audit: 1 manifest(s), 6 declared id(s), 6 registered id(s)\n"
                              "mod plugin audit: PASS\n"),
            std::string::npos)
      << declared.out;
  // A folder without manifests declares nothing, so all six registered ids are reported and the
  // audit fails with status 1.
  const startuptest::RunResult undeclared = dir.run({"--audit-mod-plugins", (dir / "empty").string()});
  EXPECT_EQ(undeclared.status, 1);
  std::string listed;
  for (const std::string& id : ids) listed += "  UNDECLARED (can never run): " + id + "\n";
  EXPECT_NE(undeclared.out.find("mod plugin audit: 0 manifest(s), 0 declared id(s), 6 registered id(s)\n" + listed +
                                "mod plugin audit: FAIL\n"),
            std::string::npos)
      << undeclared.out;
}

// Packages that bind built-in features change the real run: 8 MiB of guest
// RAM from the reset on, the load-acceleration multiplier and the disc speed
// the packages chose, the bezel's line when no artwork is chosen, and the
// texture pack of an HD-texture feature.
TEST(ModRuntimeProgram, BuiltInFeaturesActInTheRealProgram) {
  ModdedDemo demo;
  demo.start();
  ASSERT_TRUE(demo.wait_demo_frame(2)) << demo.log();
  // Asks for four bytes more than 2 MiB. A stock run gives back 0x200000, cut off at the end of
  // its RAM, while the modded run below returns the full 0x200004.
  EXPECT_EQ(demo.ram_read_length(0x80000000u, 0x200004u), 0x200000) << "a stock run has 2 MiB";
  const nlohmann::json stock = demo.ask("{\"cmd\":\"turbo_loads\"}");
  // The default of -1 makes a missing field fail the check, where a default of 0 would pass for a
  // real answer.
  EXPECT_EQ(stock.value("enabled", -1), 0) << stock.dump();
  EXPECT_EQ(stock.value("multiplier", -1), 0) << stock.dump();
  EXPECT_EQ(stock.value("release_frames", -1), 6) << stock.dump();
  demo.stop();

  ModdedDemo modded;
  // No state.toml chooses a value, so the option's default of 12 applies. The second choice, 4,
  // makes the 12 seen below a sign that the default was read.
  modded.add_manifest("psx.enhancement.fast-loading",
                      modstest::feature("fast-loading", true) +
                          "\n[[option]]\nfeature = \"fast-loading\"\nid = \"multiplier\"\nlabel = \"Speed\"\n"
                          "type = \"choice\"\ndefault = \"12\"\nchoices = [{ value = \"4\", label = \"4x\" }, "
                          "{ value = \"12\", label = \"12x\" }]\n"
                          "\n[[plugin]]\nfeature = \"fast-loading\"\nid = \"psx.fast-loading\"\n");
  // One package may carry several features, each bound to its own plug-in.
  modded.add_manifest("machine", modstest::feature("ram", true) + modstest::feature("frame", true) +
                                     "\n[[plugin]]\nfeature = \"ram\"\nid = \"psx.8mb-ram\"\n"
                                     "\n[[plugin]]\nfeature = \"frame\"\nid = \"psx.bezel\"\n");
  modded.add_manifest("psx.enhancement.cd-speed",
                      modstest::feature("cd-speed", true) +
                          "\n[[option]]\nfeature = \"cd-speed\"\nid = \"multiplier\"\nlabel = \"Speed\"\n"
                          "type = \"choice\"\ndefault = \"2\"\nchoices = [{ value = \"2\", label = \"2x\" }]\n"
                          "\n[[plugin]]\nfeature = \"cd-speed\"\nid = \"psx.cd-speed\"\n");
  // The resource names no folder; the start has to supply one, which the check on the texture pack
  // line relies on.
  modded.add_manifest("hd", modstest::feature("hd", true) +
                                "\n[[plugin]]\nfeature = \"hd\"\nid = \"psx.hd-textures\"\n"
                                "\n[[resource]]\nfeature = \"hd\"\nid = \"pack\"\nlabel = \"Pack\"\n"
                                "format = \"folder\"\n");
  modded.start();
  ASSERT_TRUE(modded.wait_demo_frame(2)) << modded.log();
  EXPECT_EQ(modded.ram_read_length(0x80000000u, 0x200004u), 0x200004) << "the package asked for 8 MiB";
  EXPECT_NE(modded.out().find("quillrune: disc speed divisor=2 (applied post-BIOS"), std::string::npos) << modded.log();
  // The start gave the feature its pack folder, and the feature opened it.
  const std::string pack = fs::absolute(modded.mods()).string() + "/texture-packs/QRDM-00001";
  EXPECT_NE(modded.out().find("quillrune: HD textures: " + pack + " (replacements on, dumping off)\n"),
            std::string::npos)
      << modded.log();
  EXPECT_NE(modded.out().find("quillrune: mod selected 12x load acceleration (0 release frames)\n"),
            std::string::npos)
      << modded.log();
  // The run paces its turbo frames at a twelfth of the frame period, with no
  // release frames, and its loads play into the turbo audio sink.
  const nlohmann::json loads = modded.ask("{\"cmd\":\"turbo_loads\"}");
  // Stops here when there was no answer, because the value() calls below would throw on anything
  // but an object.
  ASSERT_TRUE(loads.is_object()) << modded.log();
  EXPECT_EQ(loads.value("enabled", -1), 1) << loads.dump();
  EXPECT_EQ(loads.value("multiplier", -1), 12) << loads.dump();
  EXPECT_EQ(loads.value("release_frames", -1), 0) << loads.dump();
  EXPECT_EQ(modded.ask("{\"cmd\":\"turbo_audio_sink\"}").value("enabled", -1), 1);
  EXPECT_NE(modded.out().find("quillrune: bezel artwork enabled with no image selected\n"), std::string::npos)
      << modded.log();
}

}  // namespace
