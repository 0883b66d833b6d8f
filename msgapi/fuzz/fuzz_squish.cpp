// Reads a Squish area made of fuzzed .sqd and .sqi files, then writes into
// it and kills a message. Input: 4-byte little-endian length of the .sqd
// part, the .sqd bytes, the rest is the .sqi.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "../tests/test_util.h"

using namespace kvx::msgapi::test;

static const std::string& Dir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/kvxfuzzXXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  size_t sqd_len = data[0] | (data[1] << 8) | (data[2] << 16) | (size_t(data[3]) << 24);
  data += 4;
  size -= 4;
  if (sqd_len > size) sqd_len = size;
  std::string base = Dir() + "/area";
  std::ofstream(base + ".sqd", std::ios::binary)
      .write(reinterpret_cast<const char*>(data), std::streamsize(sqd_len));
  std::ofstream(base + ".sqi", std::ios::binary)
      .write(reinterpret_cast<const char*>(data + sqd_len), std::streamsize(size - sqd_len));
  struct _minf mi {};
  mi.req_version = 2;
  mi.def_zone = 2;
  MsgOpenApi(&mi);
  HAREA a = MsgOpenArea(base.c_str(), MSGAREA_NORMAL, MSGTYPE_SQUISH);
  if (a != nullptr) {
    uint32_t n = MsgNumMsg(a) < 64 ? MsgNumMsg(a) : 64;
    for (uint32_t i = 1; i <= n; ++i) {
      Stored s;
      ReadOne(a, i, &s);
    }
    WriteOne(a, SampleHeader(), "fuzz\r", "\x01PID: F 1");
    if (MsgNumMsg(a) > 0) MsgKillMsg(a, 1);
    if (MsgNumMsg(a) > 0) {
      Stored s;
      ReadOne(a, MsgNumMsg(a), &s);
    }
    MsgCloseArea(a);
  }
  MsgCloseApi();
  return 0;
}
