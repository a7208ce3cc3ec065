// BIOS profile loader: every check and message, defaults, and the loose
// lookup of the image file.
#include "config/bios_profile.h"

#include <gtest/gtest.h>

#include <string>
#include <toml.hpp>

#include "config/cfg_error.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string kProgram =
    "[program]\nname = \"OpenBIOS\"\nrom = \"bios/SCPH1001.BIN\"\nload_address = \"0xBFC00000\"\n"
    "text_size = \"0x80000\"\n";
// The seeds key alone satisfies the loader for this block. It opens a new TOML table, so a bare
// key appended after it would belong to [recompiler]; extra [program] keys have to go between
// kProgram and this text.
const std::string kRecompiler = "[recompiler]\nseeds = \"seeds/bios.toml\"\n";

// A project folder (marked by a .git entry) with a BIOS image stored in lower case.
struct Project {
  // Owns the folder: root and the paths returned by write() are usable only while this Project
  // lives.
  qrtest::TempDir dir;
  fs::path root;
  Project() {
    // The tests compare paths built from root with the loader's by plain equality, so links in the
    // temporary path are resolved once, here.
    root = fs::weakly_canonical(dir.path());
    fs::create_directory(root / ".git");
    fs::create_directories(root / "bios");
    fs::create_directories(root / "profiles");
    qrtest::write_text(root / "bios" / "scph1001.bin", "image");
  }
  // Each call writes the same file, so a profile has to be loaded before the next write() replaces
  // it. The path stays the same too, which lets one expected message prefix serve every case.
  fs::path write(const std::string& text) {
    qrtest::write_text(root / "profiles" / "bios.toml", text);
    return root / "profiles" / "bios.toml";
  }
};

// Turns the outcome of a load into a string, so that a refusal, a foreign exception and a success
// can all be checked with one comparison.
std::string error_of(const fs::path& p) {
  try {
    cfg_load_bios_profile(p);
  } catch (const ConfigError& e) {
    return e.what();
  } catch (const std::exception& e) {
    // The prefix keeps an exception of another type from passing as a ConfigError that has the
    // same text.
    return std::string("other: ") + e.what();
  }
  return "no error";
}

TEST(BiosProfile, FullProfileLoads) {
  Project pr;
  // Hex values are given both with and without 0x, and optional keys are present in some table
  // entries and left out in others, so one load covers both the parsing and the defaults per
  // entry.
  const fs::path file = pr.write(
      "[program]\nname = \"OpenBIOS\"\nid = \"openbios\"\nrom = \"bios/SCPH1001.BIN\"\n"
      "load_address = \"0xBFC00000\"\nentry_pc = \"BFC00010\"\ntext_size = \"80000\"\n"
      "[program.image]\nsha256 = \"abc\"\nredistributable = true\n"
      "[recompiler]\nseeds = \"seeds/bios.toml\"\nout_dir = \"/tmp/out\"\nstrict = false\nout_stem = \"stock\"\n"
      "[[recompiler.bios_vectors]]\nram_addr = \"0xA0\"\nindex_reg = 9\ntable_rom_addr = \"BFC10000\"\n"
      "table_count = 4294967297\ntable_ram_addr = \"0x200\"\n"
      "[[recompiler.bios_vectors]]\nram_addr = \"0xB0\"\nindex_reg = 9\ntable_rom_addr = \"BFC10100\"\n"
      "table_count = 8\n"
      "[[recompiler.bios_aliases]]\nram_addr = \"0x80001000\"\ntarget_key = \"0xBFC01000\"\n"
      "[recompiler.address_model]\nnormalize_mask = \"0x1FFFFFFF\"\n"
      "[[recompiler.address_model.copy]]\nname = \"kernel\"\nrom_lo = \"BFC10000\"\nrom_hi = \"BFC20000\"\n"
      "ram_lo = \"0x500\"\nruntime_base = \"0x500\"\ndispatch_key = \"ram\"\nkernel_bless = true\n"
      "[[recompiler.address_model.copy]]\nname = \"shell\"\nrom_lo = \"BFC20000\"\nrom_hi = \"BFC30000\"\n"
      "ram_lo = \"0x30000\"\nruntime_base = \"0x30000\"\ndispatch_key = \"rom\"\n"
      "[[recompiler.install_slots]]\nram_addr = \"0x80\"\nlen = \"0x20\"\nresume = \"fallthrough\"\n"
      "[[recompiler.install_slots]]\nram_addr = \"0x90\"\nresume = \"none\"\n"
      "[[recompiler.install_slots]]\nram_addr = \"0xA0\"\n"
      "[recompiler.runtime_exports]\nshell_entry_phys = \"0x30000\"\ndeliver_event_ret = \"0x1234\"\n");
  const BiosProfile p = cfg_load_bios_profile(file);
  EXPECT_EQ(p.config_path, file);
  EXPECT_EQ(p.project_root, pr.root);
  EXPECT_EQ(p.name, "OpenBIOS");
  EXPECT_EQ(p.id, "openbios");
  EXPECT_EQ(p.image_path, pr.root / "bios" / "scph1001.bin");  // loose match of the stored name
  EXPECT_EQ(p.load_address, 0xBFC00000u);
  EXPECT_EQ(p.entry_pc, 0xBFC00010u);
  // "80000" has no prefix but is still read as hex: 0x80000 is 524288, not eighty thousand.
  EXPECT_EQ(p.text_size, 0x80000u);
  EXPECT_EQ(p.image_sha256, "abc");
  EXPECT_TRUE(p.redistributable);
  // No seeds folder exists in the project: the path is only joined to the root, and a missing file
  // does not stop the load.
  EXPECT_EQ(p.seeds_path, pr.root / "seeds" / "bios.toml");
  // An absolute out_dir is kept as written, where a relative path such as the seeds file is placed
  // under the project root.
  EXPECT_EQ(p.out_dir, fs::path("/tmp/out"));
  EXPECT_FALSE(p.strict);
  EXPECT_EQ(p.out_stem, "stock");
  ASSERT_EQ(p.bios_vectors.size(), 2u);
  EXPECT_EQ(p.bios_vectors[0].ram_addr, 0xA0u);
  EXPECT_EQ(p.bios_vectors[0].index_reg, 9);
  EXPECT_EQ(p.bios_vectors[0].table_rom_addr, 0xBFC10000u);
  // 4294967297 is 2^32 + 1, so the cut to 32 bits leaves 1 and the load does not fail.
  EXPECT_EQ(p.bios_vectors[0].table_count, 1);  // low 32 bits
  EXPECT_EQ(p.bios_vectors[0].table_ram_addr, 0x200u);
  // The second vector has no table_ram_addr, which reads as 0.
  EXPECT_EQ(p.bios_vectors[1].table_ram_addr, 0u);
  ASSERT_EQ(p.bios_aliases.size(), 1u);
  EXPECT_EQ(p.bios_aliases[0].target_key, 0xBFC01000u);
  ASSERT_EQ(p.copies.size(), 2u);
  EXPECT_EQ(p.copies[0].name, "kernel");
  EXPECT_TRUE(p.copies[0].dispatch_ram);
  EXPECT_TRUE(p.copies[0].kernel_bless);
  EXPECT_EQ(p.copies[0].rom_hi, 0xBFC20000u);
  // dispatch_key = "rom" gives false here and "ram" gives true above; kernel_bless is left out of
  // this copy and so is false.
  EXPECT_FALSE(p.copies[1].dispatch_ram);
  EXPECT_FALSE(p.copies[1].kernel_bless);
  ASSERT_EQ(p.install_slots.size(), 3u);
  EXPECT_EQ(p.install_slots[0].len, 0x20u);
  EXPECT_EQ(p.install_slots[0].resume, kBiosResumeFallthrough);
  EXPECT_EQ(p.install_slots[1].resume, kBiosResumeNone);
  // The third slot gives only its address, so both values checked here are defaults: a length of
  // 16 bytes and the jalr resume.
  EXPECT_EQ(p.install_slots[2].len, 16u);
  EXPECT_EQ(p.install_slots[2].resume, kBiosResumeJalr);
  EXPECT_EQ(p.shell_entry_phys, 0x30000u);
  EXPECT_EQ(p.deliver_event_ret, 0x1234u);
}

TEST(BiosProfile, DefaultsOfAMinimalProfile) {
  Project pr;
  const BiosProfile p = cfg_load_bios_profile(pr.write(kProgram + kRecompiler));
  EXPECT_EQ(p.entry_pc, p.load_address);
  EXPECT_EQ(p.id, "");
  EXPECT_EQ(p.image_sha256, "");
  EXPECT_FALSE(p.redistributable);
  EXPECT_EQ(p.out_dir, pr.root / "generated");
  EXPECT_TRUE(p.strict);
  // Taken from the name as the profile spells it, not from the stored scph1001.bin, and without
  // the .BIN ending.
  EXPECT_EQ(p.out_stem, "SCPH1001");
  EXPECT_TRUE(p.bios_vectors.empty() && p.bios_aliases.empty() && p.copies.empty() && p.install_slots.empty());
  EXPECT_EQ(p.shell_entry_phys, 0u);
  EXPECT_EQ(p.deliver_event_ret, 0u);
}

TEST(BiosProfile, GameBlockAndExeKeyAndStemRules) {
  Project pr;
  // [game] stands in for [program] and exe for rom; the rest of the profile is read the same way.
  BiosProfile p = cfg_load_bios_profile(
      pr.write("[game]\nname = \"x\"\nexe = \"roms/image.rom\"\nload_address = \"0x1000\"\ntext_size = \"0x10\"\n" +
               kRecompiler));
  // Only some endings are dropped from the stem: .rom stays, while .BIN went in the test above.
  EXPECT_EQ(p.out_stem, "image.rom");
  EXPECT_EQ(p.image_path, pr.root / "roms" / "image.rom");  // not found: unchanged
  // A bad hex field under [game] is still named "program.".
  EXPECT_EQ(error_of(pr.write("[game]\nname = \"x\"\nrom = \"a.bin\"\nload_address = \"zz\"\ntext_size = \"1\"\n" +
                              kRecompiler)),
            "config field 'program.load_address': expected hex string, got 'zz' (no hexadecimal digits)");
}

TEST(BiosProfile, RefusalsAndTheirMessages) {
  Project pr;
  const std::string f = (pr.root / "profiles" / "bios.toml").string();
  // Stops short of dispatch_key, so that the case using it can append a bad value. The digits are
  // valid hex, which leaves that key as the only reason for refusal.
  const std::string copy_head =
      "[[recompiler.address_model.copy]]\nname = \"k\"\nrom_lo = \"0\"\nrom_hi = \"1\"\nram_lo = \"0\"\n"
      "runtime_base = \"0\"\n";
  // Pairs of profile text and expected message. Keywords are case-sensitive, so "RAM" and "JALR"
  // are refused. The nine digits of 123456789 need more than 32 bits and give "value out of
  // range", while "-" holds no digit at all. Messages about a hex field name the field but not the
  // file; the others carry the file's path.
  const std::pair<std::string, std::string> cases[] = {
      {"[runtime]\nx = 1\n",  // refused before [program] is looked at
       f + ": a BIOS profile has no [runtime] block \xE2\x80\x94 it describes an image, not a preference. Runtime "
           "options belong in game.toml / settings.toml. (The BIOS-dependent HLE gating is expressed by "
           "[recompiler.runtime_exports]: shell_entry_phys enables the boot-skip, deliver_event_ret enables the "
           "kernel-call HLE tier.)"},
      {kRecompiler, f + ": missing [program] (or [game]) block"},
      {"[program]\nname = \"x\"\nload_address = \"0\"\ntext_size = \"0\"\n" + kRecompiler,
       f + ": [program] missing 'rom' or 'exe' field"},
      {kProgram, f + ": missing [recompiler] block"},
      {kProgram + "[recompiler]\nout_dir = \"x\"\n", f + ": [recompiler] missing 'seeds' field"},
      {kProgram + kRecompiler + "[recompiler.address_model]\nnormalize_mask = \"0xFFFFFFFF\"\n",
       f + ": address_model.normalize_mask must be 0x1FFFFFFF"},
      {kProgram + kRecompiler + copy_head + "dispatch_key = \"RAM\"\n",
       f + ": address_model.copy 'k': dispatch_key must be \"ram\" or \"rom\", got 'RAM'"},
      {kProgram + kRecompiler + "[[recompiler.install_slots]]\nram_addr = \"0x80\"\nresume = \"JALR\"\n",
       f + ": install_slots 0x00000080: resume must be \"jalr\", \"fallthrough\" or \"none\", got 'JALR'"},
      {kProgram + kRecompiler + "[[recompiler.bios_aliases]]\nram_addr = \"0x80\"\ntarget_key = \"-\"\n",
       "config field 'bios_aliases.target_key': expected hex string, got '-' (no hexadecimal digits)"},
      {kProgram + kRecompiler + "[recompiler.runtime_exports]\nshell_entry_phys = \"123456789\"\n",
       "config field 'runtime_exports.shell_entry_phys': expected hex string, got '123456789' (value out of range)"},
      {"[program\n", "TOML syntax error in " + f + ": "},
      // Not UTF-8: refused before the TOML library reads it.
      {kProgram + "id = '\xFF\xFF'\n" + kRecompiler,
       "TOML syntax error in " + f + ": invalid UTF-8 byte 0xFF at line 6"},
  };
  for (const auto& [text, message] : cases) {
    const std::string got = error_of(pr.write(text));
    // An expected message that ends in a space is only a prefix, because the rest is the TOML
    // library's own wording. A new case must not end in a space unless it wants this looser check.
    if (message.back() == ' ') {
      EXPECT_EQ(got.substr(0, message.size()), message) << text;
    } else {
      EXPECT_EQ(got, message) << text;
    }
  }
  // This name is never written, so the load fails before there is any text to parse.
  EXPECT_EQ(error_of(pr.root / "nope.toml"), "config file not found: " + (pr.root / "nope.toml").string());
}

TEST(BiosProfile, LibraryErrorsPassThrough) {
  // A missing rom or seeds key has a message of its own, but here name is absent and the library's
  // lookup throws. In the other two, an integer stands where a string is required: 128 is not
  // accepted as an address even though it is a number.
  Project pr;
  // A missing required key and a wrong type are the TOML library's own errors.
  EXPECT_THROW(cfg_load_bios_profile(pr.write("[program]\nrom = \"a.bin\"\n" + kRecompiler)), std::out_of_range);
  EXPECT_THROW(cfg_load_bios_profile(pr.write(kProgram + "[recompiler]\nseeds = 5\n")), toml::type_error);
  EXPECT_THROW(
      cfg_load_bios_profile(pr.write(kProgram + kRecompiler + "[[recompiler.install_slots]]\nram_addr = 128\n")),
      toml::type_error);
}

TEST(BiosFindImage, LooseMatchInFolderThenBiosSubfolder) {
  qrtest::TempDir dir;
  const fs::path d = dir.path();
  qrtest::write_text(d / "exact.BIN", "x");
  fs::create_directories(d / "bios");
  // A folder with an image's name, to show that the lookup checks what an entry is and not just
  // its name.
  fs::create_directories(d / "folder.bin");
  qrtest::write_text(d / "bios" / "console-SCPH1001.rom", "x");
  qrtest::write_text(d / "notes-SCPH5501.txt", "x");
  EXPECT_EQ(bios_find_image(d / "exact.BIN"), d / "exact.BIN");
  // Nothing in the folder itself fits yet, so the search goes on to bios/, where a file with
  // another prefix and another extension is accepted.
  EXPECT_EQ(bios_find_image(d / "SCPH1001.BIN"), d / "bios" / "console-SCPH1001.rom");
  EXPECT_EQ(bios_find_image(d / "scph5501.bin"), d / "scph5501.bin");  // wrong extension: no match
  EXPECT_EQ(bios_find_image(d / "FOLDER.bin"), d / "FOLDER.bin");      // folders are not images
  // Written only now: had it existed earlier, the SCPH1001.BIN lookup above would have found it
  // before the one in bios/.
  qrtest::write_text(d / "Scph1001.rom", "x");                         // the path's own folder comes first
  // The wanted and the found name share only the SCPH1001 part, in different case.
  EXPECT_EQ(bios_find_image(d / "x-SCPH1001.bin"), d / "Scph1001.rom");
}

}  // namespace
