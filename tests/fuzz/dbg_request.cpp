// fuzz-sources: diag/dbg_request.cpp
// Debug requests come from any program that can reach the loopback port: any
// line must parse or be refused without a crash, and every reader must stay
// inside the buffer it is given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diag/dbg_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8191) return 0;  // the I/O thread never hands over more
  const std::string line(reinterpret_cast<const char*>(data), size);
  const char* req = line.c_str();
  const DbgRequest r = dbg_parse_request(req);
  if (r.valid != r.error.empty()) std::abort();
  if (r.cmd.size() > 8191) std::abort();
  for (const char* name : {"cmd", "id", "addr", "len", "val", "count", "frame", ""}) {
    char small[5];
    std::memset(small, 'Z', sizeof small);
    if (dbg_json_get(req, name, small, sizeof small) && std::memchr(small, '\0', sizeof small) == nullptr) std::abort();
    (void)dbg_json_int(req, name, -1);
    (void)dbg_json_hex(req, name, 0);
  }
  (void)dbg_request_id(req);
  return 0;
}
