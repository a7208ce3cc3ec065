#pragma once
// The keyboard map in memory (keybinds.ini's bindings of every player) as a
// test found it, put back when the test is over, however it ended: a demo
// child forked by a later test is a copy of this process, and the program
// plays with the map it holds and writes it into a missing keybinds.ini.
#include <string>

#include "app/host_input.h"

namespace qrtest {

class KeyboardMapKept {
 public:
  KeyboardMapKept() : text_(keybinds_text()) {}
  // The file text sets every row of every player as it was, where setting
  // them one at a time would move a key shared by two rows (the arrows drive
  // both the d-pad and the left stick) to the last row set.
  ~KeyboardMapKept() { keybinds_parse(text_); }
  KeyboardMapKept(const KeyboardMapKept&) = delete;
  KeyboardMapKept& operator=(const KeyboardMapKept&) = delete;

 private:
  std::string text_;
};

// keybinds.ini's text for the default map, which a first run writes.
inline std::string default_keybinds_text() {
  const KeyboardMapKept kept;
  for (int p = 1; p <= kKeybindPlayers; ++p) keybind_defaults(p);
  return keybinds_text();
}

}  // namespace qrtest
