#pragma once
// Writing a game.toml into a scratch project and loading it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "config/game_config.h"
#include "support/test_support.h"

namespace cfgtest {

// A [game] block that needs no executable (all four image keys given).
inline const char* const kGame =
    "[game]\n"
    "name = \"Graywatch\"\n"
    "exe = \"bin/MAIN.EXE\"\n"
    "load_address = \"80010000\"\n"
    "entry_pc = \"80010000\"\n"
    "text_size = \"1000\"\n"
    "stack_base = \"801FFFF0\"\n";

struct Outcome {
  bool ok = false;
  GameConfig cfg;
  std::string error;       // the exception's text
  std::string error_kind;  // "config", "toml", "out_of_range", "other"
};

// A scratch project: its root holds .gitignore so that the project root is the
// scratch directory itself.
class Project {
 public:
  Project() { qrtest::write_text(dir_ / ".gitignore", ""); }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path config() const { return dir_ / "game.toml"; }

  Outcome load_text(const std::string& text) const {
    qrtest::write_text(config(), text);
    return load_path(config());
  }

  // kGame, then [recompiler] with seeds and rc_keys, then rest.
  Outcome load(const std::string& rest, const std::string& rc_keys = "") const {
    return load_text(std::string(kGame) + "[recompiler]\nseeds = \"seeds.txt\"\n" + rc_keys + "\n" + rest);
  }

  static Outcome load_path(const std::filesystem::path& path) {
    Outcome o;
    try {
      o.cfg = cfg_load_game_toml(path);
      o.ok = true;
    } catch (const ConfigError& e) {
      o.error = e.what();
      o.error_kind = "config";
    } catch (const toml::exception& e) {
      o.error = e.what();
      o.error_kind = "toml";
    } catch (const std::out_of_range& e) {
      o.error = e.what();
      o.error_kind = "out_of_range";
    } catch (const std::exception& e) {
      o.error = e.what();
      o.error_kind = "other";
    }
    return o;
  }

  // The message with "{P}" standing for the configuration's absolute path.
  // The text with {P} for the file's path and {R} for the project root.
  std::string msg(std::string text) const {
    for (const auto& [mark, p] : {std::pair<std::string, std::string>{"{P}", config().string()},
                                  std::pair<std::string, std::string>{"{R}", root().string()}})
      for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + p.size()))
        text.replace(at, mark.size(), p);
    return text;
  }

 private:
  qrtest::TempDir dir_;
};

// One row of a case table: a TOML snippet and either the exact ConfigError
// text (with {P} for the path), a library error kind ("toml" or
// "out_of_range"), or a check of the loaded record.
struct Case {
  const char* name;
  std::string rest;
  std::string error;  // empty: the load must succeed
  std::function<void(const GameConfig&)> check = nullptr;
  std::string rc_keys = "";
};

inline void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    const Outcome o = p.load(c.rest, c.rc_keys);
    if (c.error.empty()) {
      ASSERT_TRUE(o.ok) << o.error;
      if (c.check) c.check(o.cfg);
    } else if (c.error == "toml" || c.error == "out_of_range") {
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.error_kind, c.error) << o.error;
    } else {
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.error_kind, "config");
      EXPECT_EQ(o.error, p.msg(c.error));
    }
  }
}

}  // namespace cfgtest
