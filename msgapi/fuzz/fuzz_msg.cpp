// Reads a fuzzed *.MSG file: header, control lines and text, whole and in
// small pieces.
#include "fuzz_util.h"

using namespace kvx::msgapi::test;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SaveBytes(FuzzDir() + "/2.msg", data, size);
  StartApi();
  HAREA a = MsgOpenArea(FuzzDir().c_str(), MSGAREA_NORMAL, MSGTYPE_SDM);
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
