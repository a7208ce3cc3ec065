// Translation in the real program: a homebrew game prints its messages
// through a routine it reaches by a pointer; with a translation file in the
// translations folder of the game's project root the BIOS prints the
// translated full-width text instead, in the language PSX_LANG names, and
// with jp the game's own text. In a window the
// game draws the translated text on its screen, and the debug server reports
// what the translation did.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <chrono>
#include <string>
#include <thread>

#include "../diag/dbg_fixture.h"
#include "content/xlate/xlate_tables.h"
#include "app/program_fixture.h"
#include "guest/tests/xlate_print/xp_font.h"

namespace {

using startuptest::ProgramDir;
using startuptest::RunResult;

std::string sjis(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    const uint16_t code = xlate_ascii_to_sjis(uint8_t(c));
    out += char(code >> 8);
    out += char(code & 0xFF);
  }
  return out;
}

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The homebrew game on a disc of its own beside the program, with the
// translation of its first message.
void set_up_game(const ProgramDir& dir) {
  std::vector<uint8_t> bios = qrtest::read_file(qrtest::build_path("bios/openbios.bin"));
  std::filesystem::create_directories(dir / "bios");
  qrtest::write_file(dir / "bios/openbios.bin", bios.data(), bios.size());
  const std::string exe = qrtest::guest_program("xlate_print.exe").string();
  const std::string cmd = startuptest::quote(qrtest::build_path("tools/discbuild/disc-build").string()) + " --exe " +
                          startuptest::quote(exe) + " --out " + startuptest::quote((dir / "game.bin").string()) +
                          " --boot SLUS_000.02 >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  qrtest::write_text(dir / "game.toml", "[game]\nname = \"Xlate\"\nid = \"SLUS-00002\"\nexe = \"" + exe +
                                            "\"\ndisc = \"game.bin\"\n[recompiler]\nseeds = \"seeds.txt\"\n");
  std::filesystem::create_directories(dir / "translations");
  qrtest::write_text(dir / "translations" / "messages.toml",
                     "[[entry]]\nsrc_hex = \"" + hex("GREETINGS TRAVELLER") +
                         "\"\nen = \"Hello there!\"\nfr = \"Salut!\"\n");
}

// The folder is the game's project root (the nearest folder at or above
// game.toml with a .gitignore, .git, CMakeLists.txt or licence), which for a
// game folder of its own is the one game.toml sits in.
TEST(XlateProgram, TranslationsAreReadAtTheGamesProjectRoot) {
  ProgramDir dir;  // its folder holds a .gitignore: the project root
  std::filesystem::create_directories(dir / "game/translations");
  std::filesystem::create_directories(dir / "translations");
  qrtest::write_text(dir / "game/game.toml", startuptest::game_toml());
  const std::string entry = "[[entry]]\nsrc_hex = \"" + hex("HI") + "\"\nen = \"Hello\"\n";
  qrtest::write_text(dir / "translations/root.toml", entry);
  qrtest::write_text(dir / "game/translations/beside.toml",
                     entry + "[[entry]]\nsrc_hex = \"" + hex("BYE") + "\"\nen = \"Bye\"\n");
  const struct {
    bool game_folder_is_root;
    std::filesystem::path folder;
    int entries;
  } cases[] = {{false, dir / "translations", 1}, {true, dir / "game/translations", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    if (c.game_folder_is_root) qrtest::write_text(dir / "game/.gitignore", "");
    // The start ends at the missing disc, after the translations were read.
    const RunResult r = dir.run({"--headless", "--game", "game/game.toml"}, "PSX_LANG=en");
    EXPECT_NE(r.err.find("[xlate] loaded " + std::to_string(c.entries) + " entries + 0 glyph-labels + 0 vram-patches + "
                         "0 msg-inplace from 1 file(s) in " + c.folder.string() + " (lang=en apply=on)\n"),
              std::string::npos)
        << r.err;
  }
}

TEST(XlateProgram, TheGamesPrintedTextIsTranslatedInTheLanguageAsked) {
  ProgramDir dir;
  set_up_game(dir);
  if (HasFatalFailure()) return;
  struct Case {
    const char* lang;
    std::string greeting;  // what the game's first message prints as
    const char* apply;
  };
  const Case cases[] = {
      {"en", sjis("Hello") + "\x81\x40" + sjis("there!"), "on"},
      {"fr", sjis("Salut!"), "on"},
      {"jp", "GREETINGS TRAVELLER", "off"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.lang);
    const std::string line = "tty: [" + t.greeting + "]";
    // The game prints its farewell after the greeting: the run is stopped
    // once both are out, or a stop between the two would lose the second.
    startuptest::RunStop stop;
    stop.ready = [&] {
      const std::string text = qrtest::file_text(dir / "stderr.txt");
      const size_t at = text.find(line + "\n");
      return at != std::string::npos && text.find("tty: [FAREWELL]\n", at) != std::string::npos;
    };
    const RunResult r = dir.run_until({"--headless"}, "", std::string("PSX_LANG=") + t.lang, 240, stop);
    EXPECT_NE(r.err.find(line + "\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("tty: [FAREWELL]\n"), std::string::npos) << "an unknown text stays" << r.err;
    EXPECT_NE(r.err.find("[xlate] loaded 1 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 1 file(s) "
                         "in " +
                         (dir / "translations").string() + " (lang=" + t.lang + " apply=" + t.apply + ")\n"),
              std::string::npos)
        << r.err;
  }
}

// Where the game's font puts a line's lit pixels, for ASCII text.
std::vector<bool> expected_line(const std::string& text, int w, int h, unsigned line) {
  std::vector<bool> lit(size_t(w) * size_t(h), false);
  const unsigned top = XP_TOP + line * XP_LINE;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char* rows = xp_glyph(static_cast<unsigned char>(text[i]));
    const unsigned x = XP_LEFT + unsigned(i) * XP_ADVANCE;
    for (unsigned r = 0; r < XP_GLYPH_H; ++r)
      for (unsigned d = 0; d < XP_GLYPH_W; ++d)
        if (rows[r] & (0x10u >> d))
          for (unsigned py = 0; py < XP_DOT; ++py)
            for (unsigned px = 0; px < XP_DOT; ++px)
              lit[size_t(top + r * XP_DOT + py) * size_t(w) + x + d * XP_DOT + px] = true;
  }
  return lit;
}

// Pixels of the line's band (rows of the line and the gap above it) where
// the screen and the text differ.
int line_mismatches(const unsigned char* rgb, int w, int h, const std::string& text, unsigned line) {
  const std::vector<bool> want = expected_line(text, w, h, line);
  int bad = 0;
  for (int y = int(XP_TOP + line * XP_LINE) - 8; y < int(XP_TOP + line * XP_LINE) + int(XP_LINE) - 8; ++y)
    for (int x = 0; x < w; ++x) {
      const unsigned char* p = rgb + (size_t(y) * size_t(w) + size_t(x)) * 3;
      const bool on = p[0] > 128 && p[1] > 128 && p[2] > 128;
      bad += on != want[size_t(y) * size_t(w) + size_t(x)];
    }
  return bad;
}

nlohmann::json ask_json(int port, const std::string& line) {
  return nlohmann::json::parse(dbgtest::ask(port, line), nullptr, false);
}

TEST(XlateProgram, TheTranslatedTextIsOnTheGamesScreenAndTheDebugServerReportsIt) {
  if (const std::string why = qrtest::no_display_reason(); !why.empty()) GTEST_FAIL() << why;
  ProgramDir dir;
  set_up_game(dir);
  if (HasFatalFailure()) return;
  const int port = dbgtest::free_port();
  startuptest::RunStop stop;
  stop.ready_file = dir / "done";
  RunResult run;
  std::thread program([&] {
    // The software renderer draws into the VRAM the screenshot reads.
    run = dir.run_until({"--renderer", "software", "--debug-port", std::to_string(port), "--memcard-dir",
                         (dir / "state").string()},
                        "",
                        "SDL_AUDIODRIVER=dummy PSX_LANG=en", 300, stop);
  });
  // The translation has replaced the greeting a few times.
  nlohmann::json stats;
  for (int i = 0; i < 2400; ++i) {
    stats = ask_json(port, R"j({"cmd":"xlate","id":3})j");
    if (stats.is_object() && stats.value("ok", false) && stats["xlate"].value("hits", 0) >= 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The screen once the game has drawn both lines.
  std::vector<unsigned char> screen;
  int w = 0, h = 0, greeting_bad = -1, farewell_bad = -1;
  for (int i = 0; i < 200 && (greeting_bad != 0 || farewell_bad != 0); ++i) {
    const nlohmann::json shot = ask_json(port, R"j({"cmd":"screenshot_file","id":4})j");
    if (!shot.is_object() || !shot.value("ok", false)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    const std::vector<uint8_t> png = qrtest::read_file(dir / "state/debug/psx_screenshot.png");
    int n = 0;
    unsigned char* rgb = stbi_load_from_memory(png.data(), int(png.size()), &w, &h, &n, 3);
    if (rgb && w == 320 && h == 240) {
      screen.assign(rgb, rgb + size_t(w) * size_t(h) * 3);
      greeting_bad = line_mismatches(rgb, w, h, "HELLO THERE!", 0);
      farewell_bad = line_mismatches(rgb, w, h, "FAREWELL", 1);
    }
    stbi_image_free(rgb);
    if (greeting_bad != 0 || farewell_bad != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const nlohmann::json glyphs = ask_json(port, R"j({"cmd":"xlate","sub":"glyph","id":5})j");
  qrtest::write_text(dir / "done", "");
  program.join();

  ASSERT_TRUE(stats.is_object()) << run.err;
  EXPECT_EQ(stats["id"], 3);
  EXPECT_EQ(stats["ok"], true) << stats.dump();
  const nlohmann::json& x = stats["xlate"];
  EXPECT_EQ(x["lang"], "en");
  EXPECT_EQ(x["apply"], true);
  EXPECT_EQ(x["table_entries"], 1);
  EXPECT_GE(x["hits"].get<int>(), 4) << x.dump();
  EXPECT_GE(x["calls"].get<int>(), x["hits"].get<int>());
  EXPECT_EQ(glyphs["xlate"], nlohmann::json::array()) << glyphs.dump();

  ASSERT_EQ(w, 320) << run.err;
  ASSERT_EQ(h, 240);
  EXPECT_EQ(greeting_bad, 0) << "the first line shows the translation, drawn from its full-width text";
  EXPECT_EQ(farewell_bad, 0) << "the untranslated line shows as the game wrote it";
  EXPECT_GT(line_mismatches(screen.data(), w, h, "GREETINGS TRAVELLER", 0), 100) << "not the game's own text";
  EXPECT_NE(run.err.find("tty: [" + sjis("Hello") + "\x81\x40" + sjis("there!") + "]\n"), std::string::npos)
      << run.err;
}

}  // namespace
