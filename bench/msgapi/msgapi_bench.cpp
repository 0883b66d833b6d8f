// Costs of the message base: writing letters of about 1 KB into an empty and
// a full area, and the request robot's scan (header and the first 20
// characters of every message) in areas of 1,000 and 100,000 messages.
//
// Areas are built under $KVX_BENCH_DIR (default: the temporary directory)
// and removed at the end.
#include <benchmark/benchmark.h>

#include "kvx_testing.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "../../msgapi/tests/test_util.h"

using namespace kvx::msgapi::test;
namespace fs = std::filesystem;

namespace {

const std::string& Root() { return kvx::testing::BenchScratchDir(); }

const std::string& Letter() {
  static std::string text = [] {
    std::string t;
    while (t.size() < 1000) t += "Hallo, dies ist die monatliche Information fuer den Point.\r";
    return t;
  }();
  return text;
}

const char* kCtrl = "\x01PID: KVX V1.3\x01MSGID: 2:240/100 0badcafe\x01";

void Start() {
  struct _minf mi {};
  mi.req_version = 2;
  mi.def_zone = 2;
  MsgOpenApi(&mi);
}

void Fill(HAREA a, int count) {
  for (int i = 0; i < count; ++i)
    if (WriteOne(a, SampleHeader(), Letter(), kCtrl) != 0) abort();
}

std::string NewArea(const char* tag) {
  static int serial = 0;
  return Root() + "/" + tag + std::to_string(serial++);
}

// Writes 10,000 letters; range(1) messages are in the area before.
void BM_Write(benchmark::State& state) {
  uint16_t type = uint16_t(state.range(0));
  int before = int(state.range(1));
  const int kLetters = 10000;
  Start();
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = NewArea("w");
    HAREA a = MsgOpenArea(path.c_str(), MSGAREA_CRIFNEC, type);
    if (a == nullptr) abort();
    Fill(a, before);
    MsgCloseArea(a);
    a = MsgOpenArea(path.c_str(), MSGAREA_NORMAL, type);
    state.ResumeTiming();
    MsgLock(a);
    Fill(a, kLetters);
    MsgUnlock(a);
    state.PauseTiming();
    MsgCloseArea(a);
    std::error_code ec;
    fs::remove_all(path, ec);
    fs::remove(path + ".sqd", ec);
    fs::remove(path + ".sqi", ec);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kLetters);
  MsgCloseApi();
}

// The robot's scan: "next" through the area, header and 20 characters each.
void BM_Scan(benchmark::State& state) {
  uint16_t type = uint16_t(state.range(0));
  int count = int(state.range(1));
  static std::map<std::pair<int, int>, std::string> built;
  Start();
  std::string& path = built[{type, count}];
  if (path.empty()) {
    path = NewArea("s");
    HAREA a = MsgOpenArea(path.c_str(), MSGAREA_CRIFNEC, type);
    if (type == MSGTYPE_SDM && count > 60000) {
      // Writers stop at file number 65535 (peers keep 16 bits); a larger
      // directory, as other tools may leave it, is made by copying one letter.
      Fill(a, 1);
      for (int n = 3; n <= count + 1; ++n)
        fs::copy_file(path + "/2.msg", path + "/" + std::to_string(n) + ".msg");
    } else {
      Fill(a, count);
    }
    MsgCloseArea(a);
  }
  for (auto _ : state) {
    HAREA a = MsgOpenArea(path.c_str(), MSGAREA_NORMAL, type);
    MsgLock(a);
    uint32_t n = MsgNumMsg(a);
    for (uint32_t i = 1; i <= n; ++i) {
      HMSG m = MsgOpenMsg(a, MOPEN_READ, MSGNUM_NEXT);
      if (m == nullptr) abort();
      XMSG x;
      unsigned char first[21];
      MsgReadMsg(m, &x, 0, 0, nullptr, 0, nullptr);
      MsgReadMsg(m, nullptr, 0, 20, first, 0, nullptr);
      benchmark::DoNotOptimize(first);
      MsgCloseMsg(m);
    }
    MsgUnlock(a);
    MsgCloseArea(a);
  }
  state.SetItemsProcessed(state.iterations() * count);
  MsgCloseApi();
}

}  // namespace

BENCHMARK(BM_Write)
    ->ArgNames({"type", "before"})
    ->Args({MSGTYPE_SDM, 0})
    ->Args({MSGTYPE_SDM, 10000})
    ->Args({MSGTYPE_SQUISH, 0})
    ->Args({MSGTYPE_SQUISH, 10000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan)
    ->ArgNames({"type", "msgs"})
    ->Args({MSGTYPE_SDM, 1000})
    ->Args({MSGTYPE_SDM, 100000})
    ->Args({MSGTYPE_SQUISH, 1000})
    ->Args({MSGTYPE_SQUISH, 100000})
    ->Unit(benchmark::kMillisecond);
