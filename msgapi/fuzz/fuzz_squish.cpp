// Reads a Squish area made of fuzzed .sqd and .sqi files, then writes into
// it and kills a message. Input: 4-byte little-endian length of the .sqd
// part, the .sqd bytes, the rest is the .sqi.
#include "fuzz_util.h"

using namespace kvx::msgapi::test;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  size_t sqd_len = TakeLength(&data, &size);
  std::string base = FuzzDir() + "/area";
  SaveBytes(base + ".sqd", data, sqd_len);
  SaveBytes(base + ".sqi", data + sqd_len, size - sqd_len);
  StartApi();
  HAREA a = MsgOpenArea(base.c_str(), MSGAREA_NORMAL, MSGTYPE_SQUISH);
  if (a != nullptr) {
    ExerciseArea(a);
    MsgCloseArea(a);
  }
  MsgCloseApi();
  return 0;
}
