// Reads a fuzzed *.MSG file: header, control lines and text, whole and in
// small pieces.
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
  std::ofstream(Dir() + "/2.msg", std::ios::binary)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  struct _minf mi {};
  mi.req_version = 2;
  mi.def_zone = 2;
  MsgOpenApi(&mi);
  HAREA a = MsgOpenArea(Dir().c_str(), MSGAREA_NORMAL, MSGTYPE_SDM);
  if (a != nullptr) {
    Stored s;
    ReadOne(a, 1, &s);
    HMSG m = MsgOpenMsg(a, MOPEN_READ, 1);
    if (m != nullptr) {
      unsigned char buf[21];
      MsgReadMsg(m, nullptr, 0, 20, buf, 0, nullptr);
      MsgReadMsg(m, nullptr, 7, 20, buf, 5, buf);
      MsgCloseMsg(m);
    }
    MsgCloseArea(a);
  }
  MsgCloseApi();
  return 0;
}
