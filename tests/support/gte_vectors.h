#pragma once
// The recorded console GTE cases (tests/gpu/data/gte-vectors.log, format in
// its README): "Test N", 64 "> r[i] = 0x..." inputs (data 0-31, control
// 0-31), an optional "GTE 0xNN NAME (sf=?, lm=?, tx=?, vx=?, mx=?)" line and 64
// "< r[i]" read-backs.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace qrtest {

struct GteVectorCase {
  int line = 0;  // of its "Test" line
  std::string name;
  uint32_t in[64] = {};
  uint32_t out[64] = {};
  bool has_command = false;
  uint32_t command = 0;  // the command word built from the fields
};

inline std::vector<GteVectorCase> load_gte_vectors() {
  std::ifstream in(std::string(QR_SOURCE_DIR) + "/tests/gpu/data/gte-vectors.log");
  std::vector<GteVectorCase> cases;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    unsigned idx = 0, value = 0;
    if (line.rfind("Test ", 0) == 0) {
      cases.emplace_back();
      cases.back().line = n;
      cases.back().name = line;
    } else if (cases.empty()) {
      continue;
    } else if (std::sscanf(line.c_str(), "> r[%u] = 0x%x", &idx, &value) == 2 && idx < 64) {
      cases.back().in[idx] = value;
    } else if (std::sscanf(line.c_str(), "< r[%u] = 0x%x", &idx, &value) == 2 && idx < 64) {
      cases.back().out[idx] = value;
    } else if (line.rfind("GTE 0x", 0) == 0) {
      unsigned op = 0, sf = 0, lm = 0, tx = 0, vx = 0, mx = 0;
      const char* paren = std::strchr(line.c_str(), '(');
      if (std::sscanf(line.c_str(), "GTE 0x%x", &op) == 1 && paren &&
          std::sscanf(paren, "(sf=%u, lm=%u, tx=%u, vx=%u, mx=%u)", &sf, &lm, &tx, &vx, &mx) == 5) {
        cases.back().has_command = true;
        cases.back().command = op | lm << 10 | tx << 13 | vx << 15 | mx << 17 | sf << 19;
        cases.back().name += " " + line;
      }
    }
  }
  return cases;
}

}  // namespace qrtest
