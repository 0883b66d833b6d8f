// Checks and repairs a Squish area made of fuzzed .sqd and .sqi files (the
// input is laid out as for fuzz_squish: 4-byte little-endian length of the
// .sqd part, the .sqd bytes, the rest is the .sqi). A repair that reports
// success must leave a clean area that still holds every message that could
// be read before, and that takes a new letter.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "../tests/test_util.h"
#include "fuzz_util.h"
#include "kvx_areacheck.h"

using namespace kvx::msgapi;
using namespace kvx::msgapi::test;

static std::multiset<std::string> Readable(const std::string& base) {
  std::multiset<std::string> out;
  HAREA a = MsgOpenArea(base.c_str(), MSGAREA_NORMAL, MSGTYPE_SQUISH);
  if (a == nullptr) return out;
  uint32_t n = MsgNumMsg(a) < 64 ? MsgNumMsg(a) : 64;
  for (uint32_t i = 1; i <= n; ++i) {
    Stored s;
    if (ReadOne(a, i, &s)) out.insert(std::string(s.hdr.subj) + "|" + s.text);
  }
  MsgCloseArea(a);
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::error_code ec;  // the backups of the last run go
  for (const auto& e : std::filesystem::directory_iterator(FuzzDir(), ec)) std::filesystem::remove(e.path(), ec);
  if (size < 4) return 0;
  size_t sqd_len = TakeLength(&data, &size);
  std::string base = FuzzDir() + "/area";
  SaveBytes(base + ".sqd", data, sqd_len);
  SaveBytes(base + ".sqi", data + sqd_len, size - sqd_len);
  StartApi();
  CheckSquish(base);
  std::multiset<std::string> before = Readable(base);
  AreaRepair rep = RepairSquish(base);
  if (rep.ok) {
    if (!CheckSquish(base).Clean()) abort();
    std::multiset<std::string> after = Readable(base);
    for (const std::string& m : before)
      if (after.count(m) < before.count(m) && after.size() < 64) abort();
    HAREA a = MsgOpenArea(base.c_str(), MSGAREA_NORMAL, MSGTYPE_SQUISH);
    if (a == nullptr || WriteOne(a, SampleHeader(), "fuzz\r", "") != 0) abort();
    MsgCloseArea(a);
  }
  MsgCloseApi();
  return 0;
}
