#pragma once
// The scratch folder of one fuzz run: made under the temporary directory on
// first use, handed once to `fill` for the files the inputs may name, and
// removed at exit, so the runs (each CI run among them) leave nothing behind.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace fuzzing {

template <typename Fill>
const std::filesystem::path& scratch_dir(const char* name, Fill fill) {
  struct Dir {
    std::filesystem::path path;
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Dir dir{[&] {
    std::filesystem::path d =
        std::filesystem::temp_directory_path() / ("qr-fuzz-" + std::string(name) + "-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    fill(d);
    return d;
  }()};
  return dir.path;
}

inline const std::filesystem::path& scratch_dir(const char* name) {
  return scratch_dir(name, [](const std::filesystem::path&) {});
}

}  // namespace fuzzing
