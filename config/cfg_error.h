#pragma once
// The one error the configuration loaders raise for a refused value. Its text
// is the whole message; most game.toml messages begin with the file's path.
#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <utility>

struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <typename... Args>
[[noreturn]] void cfg_fail(fmt::format_string<Args...> format, Args&&... args) {
  throw ConfigError(fmt::format(format, std::forward<Args>(args)...));
}
