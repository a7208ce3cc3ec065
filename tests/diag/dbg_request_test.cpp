// The argument readers of the debug commands and the request forms.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "diag/dbg_server.h"

namespace {

struct ReaderCase {
  const char* request;
  const char* name;
  const char* text;  // dbg_json_get; null: absent
  uint32_t hex;      // dbg_json_hex with default 0xDEAD
  int32_t num;       // dbg_json_int with default -77
};

TEST(DbgReaders, ReadEachArgumentAsTheServerConventionsSay) {
  const ReaderCase cases[] = {
      {"{\"addr\":4096}", "addr", "0x1000", 0x1000, 4096},
      {"{\"addr\":\"4096\"}", "addr", "4096", 0x4096, 4096},
      {"{\"addr\":\"0x80100018\"}", "addr", "0x80100018", 0x80100018, INT32_MAX},
      {"{\"addr\":\"0X1f\"}", "addr", "0X1f", 0x1F, 31},
      {"{\"len\":-1}", "len", "-1", 0, -1},
      {"{\"on\":true}", "on", "true", 0, -77},
      {"{\"n\":\"010\"}", "n", "010", 0x10, 8},
      {"{\"n\":\"-0x10\"}", "n", "-0x10", 0, -16},
      {"{\"n\":99999999999}", "n", "0x174876E7FF", 0x4876E7FF, INT32_MAX},
      {"{\"n\":-99999999999}", "n", "-99999999999", 0, INT32_MIN},
      {"{\"n\":2.5}", "n", "2.5", 2, 2},
      {"{\"n\":\"zz\"}", "n", "zz", 0, -77},
      {"{\"n\":[1,2]}", "n", "[1,2]", 0, -77},
      {"{\"x\":1}", "addr", nullptr, 0xDEAD, -77},
      // Only top-level members count, never a name inside another value.
      {"{\"o\":{\"addr\":5},\"s\":\"\\\"addr\\\":6\"}", "addr", nullptr, 0xDEAD, -77},
      {"frame", "addr", nullptr, 0xDEAD, -77},
      {"{\"addr\":1,\"addr\":2}", "addr", nullptr, 0xDEAD, -77},
  };
  for (const ReaderCase& c : cases) {
    char buf[64];
    const char* got = dbg_json_get(c.request, c.name, buf, sizeof buf);
    if (c.text) {
      ASSERT_NE(got, nullptr) << c.request;
      EXPECT_STREQ(got, c.text) << c.request;
    } else {
      EXPECT_EQ(got, nullptr) << c.request;
    }
    EXPECT_EQ(dbg_json_hex(c.request, c.name, 0xDEAD), c.hex) << c.request;
    EXPECT_EQ(dbg_json_int(c.request, c.name, -77), c.num) << c.request;
  }
}

TEST(DbgReaders, GetCutsToTheBuffer) {
  char buf[4];
  ASSERT_NE(dbg_json_get("{\"s\":\"abcdef\"}", "s", buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "abc");
}

TEST(DbgReaders, HexArrayStopsBeforeTheBufferEnds) {
  const uint32_t words[] = {1, 0xDEADBEEF, 3};
  char buf[64];
  size_t pos = 0;
  dbg_json_hex_array(buf, sizeof buf, &pos, words, 3);
  EXPECT_STREQ(buf, "[\"0x00000001\",\"0xDEADBEEF\",\"0x00000003\"]");
  EXPECT_EQ(pos, std::strlen(buf));
  char small[32];
  pos = 0;
  dbg_json_hex_array(small, sizeof small, &pos, words, 3);
  EXPECT_STREQ(small, "[\"0x00000001\",\"0xDEADBEEF\"]");
}

struct RequestCase {
  const char* line;
  bool valid;
  const char* cmd;
  int32_t id;
  const char* error;
};

TEST(DbgRequests, NameTheCommandAndIdOrSayWhyNot) {
  const RequestCase cases[] = {
      {"frame", true, "frame", 0, ""},
      {"frame  \r", true, "frame", 0, ""},
      {"{\"cmd\":\"read_ram\",\"id\":7}", true, "read_ram", 7, ""},
      {"{\"id\":\"0x10\",\"cmd\":\"frame\"}", true, "frame", 16, ""},
      {"{\"id\":12}", true, "", 12, ""},
      {"{\"cmd\":\"frame\",\"id\":true}", true, "frame", 0, ""},
      {"Frame", false, "", 0, "request is not valid JSON"},
      {"010", false, "", 0, "request is not valid JSON"},
      {"{\"cmd\":\"frame\"", false, "", 0, "request is not valid JSON"},
      {"\"frame\"", false, "", 0, "request is not valid JSON"},
      {"{\"cmd\":\"a\",\"cmd\":\"b\"}", false, "", 0, "request has a duplicate member"},
      {"{\"o\":{\"k\":1,\"k\":2},\"cmd\":\"frame\"}", true, "frame", 0, ""},
  };
  for (const RequestCase& c : cases) {
    const DbgRequest r = dbg_parse_request(c.line);
    EXPECT_EQ(r.valid, c.valid) << c.line;
    EXPECT_EQ(r.cmd, c.cmd) << c.line;
    EXPECT_EQ(r.id, c.id) << c.line;
    EXPECT_EQ(r.error, c.error) << c.line;
  }
}

TEST(DbgCommandTable, NamesAreUniqueLowerSnakeCase) {
  std::set<std::string> seen;
  for (const DbgCommand* c = DBG_COMMAND_TABLE; c->name; ++c) {
    EXPECT_TRUE(seen.insert(c->name).second) << c->name;
    for (const char* p = c->name; *p; ++p)
      EXPECT_TRUE((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_') << c->name;
    EXPECT_NE(c->handler, nullptr) << c->name;
  }
}

}  // namespace
