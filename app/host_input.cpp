/*
 * Holds the starting state of the two controller slots and decides from an environment variable
 * whether developer input is on.
 */
#include "app/host_input.h"

#include <cctype>
#include <cstdlib>
#include <string>

// Both slots start without a device, in analog mode, with a tenth of 32767 as deadzone.
HostPadSlot g_host_pad_slots[2] = {{0, "", 1, 3277, -1, nullptr, -1, {0, 0}, 0, 0},
                                   {0, "", 1, 3277, -1, nullptr, -1, {0, 0}, 0, 0}};

bool input_dev_enabled() {
  const char* v = std::getenv("PSX_DEV_INPUT");
  if (!v) return false;
  std::string s(v);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t b = 0;
  while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  s = s.substr(b);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}
