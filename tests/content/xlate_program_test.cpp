// Translation in the real program: a homebrew game prints its messages
// through a routine it reaches by a pointer; with a translation file beside
// game.toml the BIOS prints the translated full-width text instead, in the
// language PSX_LANG names, and with jp the game's own text.
#include <gtest/gtest.h>

#include <string>

#include "content/xlate/xlate_tables.h"
#include "app/program_fixture.h"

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

TEST(XlateProgram, TheGamesPrintedTextIsTranslatedInTheLanguageAsked) {
  ProgramDir dir;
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
    const RunResult r = dir.run_until({"--headless"}, line, std::string("PSX_LANG=") + t.lang, 240);
    EXPECT_NE(r.err.find(line + "\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("tty: [FAREWELL]\n"), std::string::npos) << "an unknown text stays" << r.err;
    EXPECT_NE(r.err.find("[xlate] loaded 1 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 1 file(s) "
                         "in " +
                         (dir / "translations").string() + " (lang=" + t.lang + " apply=" + t.apply + ")\n"),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
