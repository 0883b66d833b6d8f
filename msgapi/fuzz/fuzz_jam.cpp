// Reads a JAM base made of fuzzed .jhr, .jdt and .jdx files: every message
// whole and its first 20 characters, then rewrites a header (in place and
// grown), writes a new message and kills one. Input: 4-byte little-endian
// lengths of the .jhr and the .jdt part, the .jhr bytes, the .jdt bytes, the
// rest is the .jdx.
#include "fuzz_util.h"

using namespace kvx::msgapi::test;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string base = SaveJamInput(data, size);
  StartApi();
  HAREA a = MsgOpenArea(base.c_str(), MSGAREA_NORMAL, MSGTYPE_JAM);
  if (a != nullptr) {
    for (uint32_t i = 1; i <= MsgNumMsg(a) && i <= 64; ++i) {
      if (HMSG m = MsgOpenMsg(a, MOPEN_READ, i)) {
        unsigned char first[21];
        MsgReadMsg(m, nullptr, 0, 20, first, 0, nullptr);
        MsgCloseMsg(m);
      }
    }
    if (HMSG m = MsgOpenMsg(a, MOPEN_RW, 1)) {
      XMSG x;
      if (MsgReadMsg(m, &x, 0, 0, nullptr, 0, nullptr) != UINT32_MAX) {
        x.attr |= MSGSENT;
        MsgWriteMsg(m, 0, &x, nullptr, 0, 0, 0, nullptr);
        snprintf(x.to, sizeof x.to, "%s", "A longer recipient name than before");
        MsgWriteMsg(m, 0, &x, nullptr, 0, 0, 0, nullptr);
      }
      MsgCloseMsg(m);
    }
    ExerciseArea(a);
    MsgCloseArea(a);
  }
  MsgCloseApi();
  return 0;
}
