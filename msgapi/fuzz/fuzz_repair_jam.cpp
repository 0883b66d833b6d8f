// Checks and repairs a JAM area made of fuzzed .jhr, .jdt and .jdx files
// (laid out as for fuzz_jam: 4-byte little-endian lengths of the .jhr and
// the .jdt part, the .jhr bytes, the .jdt bytes, the rest is the .jdx). A
// repair that reports success must leave a clean area that still holds
// every message that could be read before, under the same number, and that
// takes a new letter; the lastread file stays as it was.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "fuzz_util.h"
#include "kvx_areacheck.h"

using namespace kvx::msgapi;
using namespace kvx::msgapi::test;

// The first 64 readable messages: JAM number -> subject and text.
static std::map<uint32_t, std::string> Readable(const std::string& base) {
  std::map<uint32_t, std::string> out;
  HAREA a = MsgOpenArea(base.c_str(), MSGAREA_NORMAL, MSGTYPE_JAM);
  if (a == nullptr) return out;
  uint32_t n = MsgNumMsg(a) < 64 ? MsgNumMsg(a) : 64;
  for (uint32_t i = 1; i <= n; ++i) {
    Stored s;
    if (ReadOne(a, i, &s)) out[MsgMsgnToUid(a, i)] = std::string(s.hdr.subj) + "|" + s.text;
  }
  MsgCloseArea(a);
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::error_code ec;  // the backups of the last run go
  for (const auto& e : std::filesystem::directory_iterator(FuzzDir(), ec)) std::filesystem::remove(e.path(), ec);
  std::string base = SaveJamInput(data, size);
  const std::string lastread(reinterpret_cast<const char*>(data), size < 16 ? size : 16);
  SaveBytes(base + ".jlr", data, lastread.size());
  StartApi();
  CheckJam(base);
  std::map<uint32_t, std::string> before = Readable(base);
  AreaRepair rep = RepairJam(base);
  if (rep.ok) {
    // Numbers stay unless none were left for the next letter.
    bool numbers_kept = true;
    for (const std::string& s : rep.actions)
      if (s.find("numbers ran out") != std::string::npos) numbers_kept = false;
    if (!CheckJam(base).Clean() || Slurp(base + ".jlr") != lastread) abort();
    std::map<uint32_t, std::string> after = Readable(base);
    std::multiset<std::string> kept;
    for (const auto& [num, m] : after) kept.insert(m);
    for (const auto& [num, m] : before) {
      auto it = after.find(num);
      bool same = it != after.end() && it->second == m;
      if (after.size() < 64 && (numbers_kept ? !same : !kept.count(m))) abort();
    }
    HAREA a = MsgOpenArea(base.c_str(), MSGAREA_NORMAL, MSGTYPE_JAM);
    if (a == nullptr || WriteOne(a, SampleHeader(), "fuzz\r", "") != 0) abort();
    MsgCloseArea(a);
  }
  MsgCloseApi();
  return 0;
}
