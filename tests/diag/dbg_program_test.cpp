// The debug server in the real program: off unless the command line asks,
// and on the demo it reads guest RAM and ends the run on "quit".
#include <gtest/gtest.h>

#include <filesystem>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>
#include <set>

#include <stb_image.h>

#include "dbg_fixture.h"
#include "diag_fixture.h"
#include "app/program_fixture.h"

using diagtest::json_of;
using diagtest::text_of;
using nlohmann::json;

namespace {

class DemoRun {
 public:
  // env: variables set in the child only.
  explicit DemoRun(const std::vector<std::string>& extra,
                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
    const std::string exe = qrtest::build_path("app/quillrune").string();
    const std::string game = qrtest::build_path("app/game-4x3.toml").string();
    const std::string state = (dir_ / "state").string();
    // A run that asks for the OpenGL renderer on a hidden window, or for a
    // renderer in a window, needs no plain headless switch.
    const bool gl = std::find(extra.begin(), extra.end(), "--headless-opengl") != extra.end() ||
                    std::find(extra.begin(), extra.end(), "--renderer") != extra.end();
    std::vector<std::string> args = {"quillrune", "--game", game, "--memcard-dir", state};
    if (!gl) args.insert(args.begin() + 1, "--headless");
    args.insert(args.end(), extra.begin(), extra.end());
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir_.path().c_str()) != 0) _exit(90);
      if (!std::freopen("out.txt", "w", stdout) || !std::freopen("err.txt", "w", stderr)) _exit(91);
      unsetenv("PSX_HEADLESS");
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(92);
    }
  }
  ~DemoRun() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGINT);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string log() const { return file("out.txt") + file("err.txt"); }
  std::string file(const char* name) const {
    return std::filesystem::exists(dir_ / name) ? text_of(dir_ / name) : std::string();
  }
  // Waits (generously) until standard output holds text.
  bool wait_for(const std::string& text) const {
    for (int i = 0; i < 1200; ++i) {
      if (file("out.txt").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The exit status once the run ends on its own; -1 when it does not.
  int wait_exit() {
    for (int i = 0; i < 1200; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }
  const qrtest::TempDir& dir() const { return dir_; }

 private:
  qrtest::TempDir dir_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

bool have_bios_module() {
  return bios_module_count != 0 && bios_modules[0] && bios_modules[0]->enter_exception;
}

json ask_json(int port, const std::string& line) {
  const std::string text = dbgtest::ask(port, line);
  return json::parse(text, nullptr, false);
}

uint32_t word_of(const json& read) {
  const std::string hex = read.value("hex", "");
  if (hex.size() != 8) return 0;
  uint32_t w = 0;
  for (int b = 3; b >= 0; --b) w = w << 8 | static_cast<uint32_t>(std::stoul(hex.substr(b * 2, 2), nullptr, 16));
  return w;
}

// Waits (generously) until the demo's own frame count reaches at least n; the
// count it reached (0 while the word still holds start-up garbage).
uint32_t demo_frames_reach(int port, uint32_t n) {
  const char* frame_word = R"j({"cmd":"read_ram","addr":"0x80100018","len":4})j";
  uint32_t frames = 0;
  for (int i = 0; i < 1200 && !(frames >= n && frames < 0x10000); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    frames = word_of(ask_json(port, frame_word));
  }
  return frames >= n && frames < 0x10000 ? frames : 0;
}

TEST(DbgProgram, WithoutTheOptionNothingListens) {
  if (!have_bios_module()) GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  const int port = dbgtest::free_port();
  DemoRun run({});
  ASSERT_TRUE(run.wait_for("quillrune runtime: executing from PC=")) << run.log();
  // Well past the point where the server would have started: the guest has
  // run frames.
  bool framed = false;
  for (int i = 0; i < 1200 && !framed; ++i) {
    framed = qrtest::heartbeat_frames(run.file("psx_freeze_heartbeat.json")) >= 30;
    if (!framed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(framed) << "the demo ran no frames\n" << run.log();
  EXPECT_EQ(dbgtest::connect_to(port), -1);
  EXPECT_EQ(dbgtest::connect_to(4370), -1) << "the default port is not opened either";
  EXPECT_EQ(run.log().find("LISTENING"), std::string::npos) << run.log();
}

TEST(DbgProgram, TheDemoFrameWordFollowsTheFrameAndQuitEndsTheRun) {
  if (!have_bios_module()) GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  const int port = dbgtest::free_port();
  DemoRun run({"--debug-port", std::to_string(port)});
  ASSERT_TRUE(run.wait_for("quillrune: debug server LISTENING on 127.0.0.1:" + std::to_string(port))) << run.log();
  const char* read = R"({"cmd":"read_ram","addr":"0x80100018","len":4})";
  // The demo's own count starts once its code runs.
  json f1, w1;
  for (int i = 0; i < 1200; ++i) {
    f1 = ask_json(port, "frame");
    w1 = ask_json(port, read);
    if (word_of(w1) > 0 && word_of(w1) < 0x10000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  json f2 = f1, w2 = w1;
  for (int i = 0; i < 600 && word_of(w2) < word_of(w1) + 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w2 = ask_json(port, read);
  }
  f2 = ask_json(port, "frame");
  ASSERT_TRUE(f1.contains("frame") && f2.contains("frame")) << f1.dump() << f2.dump() << run.log();
  const uint64_t frames = f2["frame"].get<uint64_t>() - f1["frame"].get<uint64_t>();
  const uint32_t words = word_of(w2) - word_of(w1);
  EXPECT_GE(words, 10u) << w1.dump() << " " << w2.dump();
  EXPECT_GE(frames, 10u) << f1.dump() << " " << f2.dump();
  EXPECT_LE(words, frames + 1) << "the demo counts one per frame";

  // The frame history records the run's frames while the server is on.
  const json h = ask_json(port, "history");
  ASSERT_GT(h.value("count", 0), 0) << h.dump();
  const json newest = ask_json(port, R"({"cmd":"get_frame","frame":)" + std::to_string(h["newest"].get<uint64_t>()) + "}");
  EXPECT_EQ(newest["ok"], true) << newest.dump();
  EXPECT_NE(newest["gpr"][29], "0x00000000") << "the guest's stack pointer";

  // The drive's own history of the demo's disc commands, and the overlay
  // event ring published into the debug folder.
  const json cmds = ask_json(port, R"({"cmd":"cdrom_command_history","count":4})");
  ASSERT_GT(cmds.value("emitted", 0), 0) << cmds.dump();
  EXPECT_EQ(cmds["entries"][0]["kind"], "exec");
  const json ring = ask_json(port, "event_ring_dump");
  EXPECT_GT(ring.value("entries", 0), 0) << ring.dump();
  EXPECT_TRUE(std::filesystem::exists(run.dir() / "state/debug/event_ring.json"));
  // The drive's interrupts reached the guest; the software renderer shows the
  // demo's 320 x 240 display.
  const json fmv = ask_json(port, "fmv_state");
  EXPECT_GT(fmv.value("cd_irq_delivered", 0), 0) << fmv.dump();
  const json video = ask_json(port, "video_info");
  EXPECT_EQ(video["backend"], "software") << video.dump();
  EXPECT_EQ(video["display_w"], 320);
  EXPECT_EQ(video["display_h"], 240);
  EXPECT_EQ(video["internal_lines"], 240);
  EXPECT_EQ(ask_json(port, "overlay_loader_status")["ok"], true);

  EXPECT_EQ(dbgtest::ask(port, R"({"cmd":"quit","id":9})"), "{\"id\":9,\"ok\":true}\n");
  EXPECT_EQ(run.wait_exit(), 0) << run.log();
  const auto report = json_of(run.dir() / "psx_last_run_report.json");
  ASSERT_TRUE(report) << text_of(run.dir() / "psx_last_run_report.json");
  EXPECT_EQ((*report)["exit_origin"].str, "tcp_quit");
  EXPECT_EQ(startuptest::blank_card_fault(run.dir() / "state/card1.mcd"), "");
}

// The device- and host-facing commands on the running demo: a screenshot in
// the debug folder, Cross held through the pad override makes the demo save
// to card 1, and a save state is made through the server.
TEST(DbgProgram, ScreenshotHeldPadAndSaveStateOnTheDemo) {
  if (!have_bios_module()) GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  const int port = dbgtest::free_port();
  DemoRun run({"--debug-port", std::to_string(port)});
  ASSERT_TRUE(run.wait_for("quillrune: debug server LISTENING on 127.0.0.1:" + std::to_string(port))) << run.log();
  const char* frame_word = R"j({"cmd":"read_ram","addr":"0x80100018","len":4})j";
  for (int i = 0; i < 1200 && !(word_of(ask_json(port, frame_word)) > 2 && word_of(ask_json(port, frame_word)) < 0x10000); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const json shot = ask_json(port, R"j({"cmd":"screenshot_file","id":5})j");
  ASSERT_EQ(shot["ok"], true) << shot.dump();
  EXPECT_EQ(shot["path"], "psx_screenshot.png");
  EXPECT_EQ(shot["width"], 320);
  EXPECT_EQ(shot["height"], 240);
  const std::vector<uint8_t> png = qrtest::read_file(run.dir() / "state/debug/psx_screenshot.png");
  int w = 0, h = 0, n = 0;
  unsigned char* rgb = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &n, 3);
  ASSERT_NE(rgb, nullptr) << "a PNG that decodes";
  std::set<uint32_t> colours;
  for (int i = 0; i < w * h; ++i) colours.insert(rgb[i * 3] << 16 | rgb[i * 3 + 1] << 8 | rgb[i * 3 + 2]);
  stbi_image_free(rgb);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_GT(colours.size(), 2u) << "the demo's frame, not a blank image";
  EXPECT_EQ(ask_json(port, R"j({"cmd":"screenshot_file","path":"../out.png"})j")["error"],
            "path must be a relative name inside the debug folder");
  EXPECT_FALSE(std::filesystem::exists(run.dir() / "state/out.png"));

  // Cross (bit 14, active low) held on pad 1.
  EXPECT_EQ(ask_json(port, R"j({"cmd":"set_input","buttons":"BFFF"})j")["ok"], true);
  const char* done_word = R"j({"cmd":"read_ram","addr":"0x80100024","len":4})j";
  uint32_t done = 0;
  for (int i = 0; i < 1200 && done != 0x5A7ED0CEu; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done = word_of(ask_json(port, done_word));
  }
  EXPECT_EQ(done, 0x5A7ED0CEu) << "the demo wrote its save frame and read it back";
  const json pad = ask_json(port, "pad_status");
  EXPECT_EQ(pad["override"], 0xBFFF) << pad.dump();
  EXPECT_EQ(ask_json(port, "fmv_state")["pad1"], "0xBFFF") << "the pad's own buttons";
  ask_json(port, "clear_input");

  // The interrupt and timing rows follow the running demo: it waits on
  // VBlank, so VBlank is raised, delivered and leaves its handler.
  const json rate = ask_json(port, "vblank_rate");
  EXPECT_GT(rate.value("delivered", 0), 10) << rate.dump();
  EXPECT_GE(rate.value("cycle_paced_raise", 0), rate.value("delivered", 0));
  EXPECT_EQ(rate["video_standard"], "NTSC");
  const json exc = ask_json(port, "irq_exc_stats");
  EXPECT_GT(exc["src"]["vblank"].value("n", 0), 10) << exc.dump();
  EXPECT_GT(exc.value("exc_cycles", 0), 0);
  EXPECT_GE(exc.value("deliveries", 0), exc.value("exits", 0));
  const json next = ask_json(port, "cycles_to_next_event");
  EXPECT_LE(next.value("cycles_to_next_event", 0u), rate.value("vblank_cycles", 0u)) << next.dump();
  const json freeze = ask_json(port, "freeze_check");
  EXPECT_GT(freeze.value("frame_count", 0), 10) << freeze.dump();
  EXPECT_EQ(freeze.size(), 66u);
  EXPECT_EQ(ask_json(port, "pace_state")["sio_model"], "cycle_paced");
  EXPECT_GT(ask_json(port, "dirty_ram_stats").value("blocks_run", 0), 0) << "the BIOS runs interpreted code";
  EXPECT_EQ(ask_json(port, R"j({"cmd":"audio_wav","path":"a.wav"})j")["err"],
            "dump failed (bad tap/path or empty ring)");

  const json save = ask_json(port, R"j({"cmd":"savestate","slot":3,"op":"save"})j");
  EXPECT_EQ(save["ok"], true) << save.dump();
  json status;
  for (int i = 0; i < 1200; ++i) {
    status = ask_json(port, "savestate_status");
    if (status.value("pending", 1) == 0 && status.value("last_op", "") == "save") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status["last_ok"], 1) << status.dump() << run.log();
  EXPECT_EQ(status["last_slot"], 3) << status.dump();

  EXPECT_EQ(dbgtest::ask(port, "quit"), "{\"id\":0,\"ok\":true}\n");
  EXPECT_EQ(run.wait_exit(), 0) << run.log();
  const std::vector<uint8_t> card = qrtest::read_file(run.dir() / "state/card1.mcd");
  ASSERT_GE(card.size(), 1024u * 128u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(card[1023 * 128 + i], static_cast<uint8_t>("QRDM"[i])) << "the save frame on card 1";
}

// The GL rows on the demo under the OpenGL renderer: the GL VRAM surface
// matches the CPU image where the demo drew, and the renderer's own logs and
// counters fill as it presents.
TEST(DbgProgram, GlRowsReadTheRenderersOwnSurfaceOnTheDemo) {
  if (!have_bios_module()) GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "this test needs a display (run it under xvfb-run)";
  const int port = dbgtest::free_port();
  DemoRun run({"--headless-opengl", "--debug-port", std::to_string(port)});
  ASSERT_TRUE(run.wait_for("quillrune: debug server LISTENING on 127.0.0.1:" + std::to_string(port))) << run.log();
  ASSERT_NE(demo_frames_reach(port, 30), 0u) << run.log();

  // The VRAM-resolution screenshot under this renderer is read back from
  // its surface first: the demo's frame, not the CPU copy it never drew into.
  // (It comes before the peeks below, which bring the CPU copy up to date.)
  const json shot = ask_json(port, R"j({"cmd":"screenshot_file","path":"gl.png"})j");
  ASSERT_EQ(shot["ok"], true) << shot.dump();
  const std::vector<uint8_t> gl_png = qrtest::read_file(run.dir() / "state/debug/gl.png");
  int w = 0, h = 0, n = 0;
  unsigned char* gl_rgb = stbi_load_from_memory(gl_png.data(), static_cast<int>(gl_png.size()), &w, &h, &n, 3);
  ASSERT_NE(gl_rgb, nullptr);
  std::set<uint32_t> gl_colours;
  size_t lit = 0;
  for (int i = 0; i < w * h; ++i) {
    const uint32_t c = gl_rgb[i * 3] << 16 | gl_rgb[i * 3 + 1] << 8 | gl_rgb[i * 3 + 2];
    gl_colours.insert(c);
    lit += c != 0 ? 1 : 0;
  }
  stbi_image_free(gl_rgb);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_GT(gl_colours.size(), 2u) << "the demo's frame";
  EXPECT_GT(lit, static_cast<size_t>(w * h / 2)) << "not a black image";

  const json state = ask_json(port, "gpu_state");
  const int x = state.value("display_x", 0), y = state.value("display_y", 0);
  // The same rectangle from both images; the renderer syncs before it reads.
  const std::string rect = R"j(,"x":)j" + std::to_string(x + 100) + R"j(,"y":)j" + std::to_string(y + 100) +
                           R"j(,"w":16,"h":4})j";
  // The demo keeps drawing between the two requests, so a moving shape may
  // differ; the picture around it is the same in both images. A slow build
  // (the sanitizers) can meet the shape in the rectangle several times, so
  // the pair is read again until the two agree.
  std::string gl_hex, cpu_hex;
  size_t same = 0;
  for (int attempt = 0; attempt < 40 && same < 48; ++attempt) {
    const json gl = ask_json(port, R"j({"cmd":"gl_fbo_peek")j" + rect);
    ASSERT_EQ(gl["ok"], true) << gl.dump() << run.log();
    const json cpu = ask_json(port, R"j({"cmd":"vram_peek")j" + rect);
    gl_hex = gl["hex"];
    cpu_hex = cpu.value("hex", "");
    ASSERT_EQ(gl_hex.size(), 16u * 4u * 4u);
    ASSERT_EQ(cpu_hex.size(), gl_hex.size());
    same = 0;
    for (size_t i = 0; i < gl_hex.size(); i += 4) same += gl_hex.compare(i, 4, cpu_hex, i, 4) == 0 ? 1 : 0;
  }
  EXPECT_GE(same, 48u) << "the GL surface holds what the CPU image holds\n" << gl_hex << "\n" << cpu_hex;
  EXPECT_NE(gl_hex, std::string(gl_hex.size(), '0')) << "not an empty surface";

  const json diff = ask_json(port, "gl_vram_diff");
  ASSERT_EQ(diff["ok"], true) << diff.dump();
  EXPECT_TRUE(diff["mismatches"].is_number());
  EXPECT_EQ(diff["bbox"].size(), 4u);

  const json coh = ask_json(port, R"j({"cmd":"gl_coh_ring","n":16})j");
  EXPECT_GT(coh.value("total", 0), 0) << coh.dump();
  ASSERT_FALSE(coh["events"].empty());
  EXPECT_EQ(coh["events"].back().size(), 7u);
  // A hidden window presents nothing; the ring answers in its shape.
  EXPECT_TRUE(ask_json(port, R"j({"cmd":"gl_present_ring","n":8})j")["events"].is_array());
  EXPECT_TRUE(ask_json(port, "render_thread").contains("records"));
  const json video = ask_json(port, "video_info");
  EXPECT_EQ(video["backend"], "opengl") << video.dump();
  EXPECT_EQ(video["gl"], 1);
  EXPECT_EQ(video["fbo_w"], 1024 * video["alloc_scale"].get<int>());

  // The displayed area at the renderer's internal scale, read from its surface.
  const json hires = ask_json(port, R"j({"cmd":"screenshot_hires","path":"hi.png"})j");
  ASSERT_EQ(hires["ok"], true) << hires.dump();
  const int scale = hires.value("scale", 0);
  EXPECT_GE(scale, 1);
  EXPECT_EQ(hires["width"], 320 * scale);
  EXPECT_EQ(hires["height"], 240 * scale);
  const std::vector<uint8_t> png = qrtest::read_file(run.dir() / "state/debug/hi.png");
  w = h = n = 0;
  unsigned char* rgb = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &n, 3);
  ASSERT_NE(rgb, nullptr);
  std::set<uint32_t> colours;
  for (int i = 0; i < w * h; ++i) colours.insert(rgb[i * 3] << 16 | rgb[i * 3 + 1] << 8 | rgb[i * 3 + 2]);
  stbi_image_free(rgb);
  EXPECT_EQ(w, 320 * scale);
  EXPECT_GT(colours.size(), 2u) << "the demo's frame";
  // The 4:3 demo shows no native-wide frame.
  const json wide = ask_json(port, "wide_shot");
  EXPECT_EQ(wide["error"], "native-wide not engaged (extra=0; need a wide game frame)") << wide.dump();
  EXPECT_EQ(ask_json(port, "screenshot")["path"], "psx_screenshot.png") << "a 4:3 frame is the plain screenshot";

  EXPECT_EQ(dbgtest::ask(port, "quit"), "{\"id\":0,\"ok\":true}\n");
  EXPECT_EQ(run.wait_exit(), 0) << run.log();
}


// The VRAM stability check on the demo in a window with dynamic resolution:
// each listed level is stepped to and the VRAM compared, and the level found
// is set again.
TEST(DbgProgram, DynresCheckStepsTheRenderersScaleOnTheDemo) {
  if (!have_bios_module()) GTEST_SKIP() << "no generated BIOS module is linked into this build yet";
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "this test needs a display (run it under xvfb-run)";
  const int port = dbgtest::free_port();
  DemoRun run({"--renderer", "opengl", "--debug-port", std::to_string(port)},
              {{"PSX_DYNRES", "1"}, {"PSX_INTERNAL_RESOLUTION", "720p"}, {"PSX_DYNRES_MIN", "native"}});
  ASSERT_TRUE(run.wait_for("quillrune: debug server LISTENING on 127.0.0.1:" + std::to_string(port))) << run.log();
  ASSERT_NE(demo_frames_reach(port, 10), 0u) << run.log();

  const json video = ask_json(port, "video_info");
  ASSERT_EQ(video["dynamic"], 1) << video.dump() << run.log();
  EXPECT_EQ(video["floor"], 1);
  EXPECT_EQ(video["preset"], 720);
  EXPECT_GT(video["window_w"], 0);
  const int level = video["level"];

  const json check = ask_json(port, R"j({"cmd":"dynres_check","seq":"1,2,1"})j");
  ASSERT_EQ(check["ok"], true) << check.dump() << run.log();
  EXPECT_EQ(check["restored"], level);
  EXPECT_EQ(check["mismatches"], 0) << "VRAM as the guest sees it stays the same at every scale";
  EXPECT_EQ(check["hash0"].get<std::string>().size(), 16u);
  ASSERT_EQ(check["steps"].size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(check["steps"][i]["ok"], 1) << check.dump();
    EXPECT_EQ(check["steps"][i]["level"], check["steps"][i]["to"]) << check.dump();
  }
  EXPECT_EQ(ask_json(port, "video_info")["level"], level) << "the level found is set again";
  // Sent unquoted, the list is a number's hexadecimal text: level 0, raised to 1.
  const json bare = ask_json(port, R"j({"cmd":"dynres_check","seq":2})j");
  ASSERT_EQ(bare["steps"].size(), 1u) << bare.dump();
  EXPECT_EQ(bare["steps"][0]["to"], 0);
  EXPECT_EQ(bare["steps"][0]["level"], 1);

  EXPECT_EQ(dbgtest::ask(port, "quit"), "{\"id\":0,\"ok\":true}\n");
  EXPECT_EQ(run.wait_exit(), 0) << run.log();
}

}  // namespace
