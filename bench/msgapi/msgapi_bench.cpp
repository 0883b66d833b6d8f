// Costs of the message base: writing 10,000 letters of about 1 KB into an
// empty area and into one of 10,000, and the request robot's scan (header,
// control length and the first 20 characters of every message) in areas of
// 10,000 and 60,000 (*.MSG) or 100,000 (Squish, JAM) messages, and what the
// sync at the end of a job costs (a job of 50 letters, with and without it).
//
// The scan also reports the heap the open area holds (its index,
// "index_bytes") and the most the heap grows above that while the scan runs
// ("scan_extra_bytes"); the second must not grow with the area.
//
// Each row reports CPU time per message ("per_msg"). The measured part of
// every iteration is framed by two access() calls on paths under
// /nonexistent/kvx-bench-mark/, so that syscalls.sh can count the system
// calls in between from an strace log.
//
// Areas are built under $KVX_BENCH_DIR (default: the temporary directory)
// and removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "kvx_testing.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "../../msgapi/tests/test_util.h"
#include "kvx_msgapi_io.h"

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

void Fill(HAREA a, int count) {
  for (int i = 0; i < count; ++i)
    if (WriteOne(a, SampleHeader(), Letter(), kCtrl) != 0) abort();
}

// Frames the measured part for syscalls.sh: one failing access() each.
void Mark(const char* what, long messages) {
  std::string path = "/nonexistent/kvx-bench-mark/" + std::string(what) + "/" +
                     std::to_string(messages);
  benchmark::DoNotOptimize(access(path.c_str(), F_OK));
}

void PerMessage(benchmark::State& state, int messages) {
  state.SetItemsProcessed(state.iterations() * messages);
  state.counters["per_msg"] = benchmark::Counter(
      double(messages), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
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
  StartApi();
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = NewArea("w");
    HAREA a = MsgOpenArea(path.c_str(), MSGAREA_CRIFNEC, type);
    if (a == nullptr) abort();
    Fill(a, before);
    MsgCloseArea(a);
    a = MsgOpenArea(path.c_str(), MSGAREA_NORMAL, type);
    state.ResumeTiming();
    Mark("begin", kLetters);
    MsgLock(a);
    Fill(a, kLetters);
    MsgUnlock(a);
    Mark("end", kLetters);
    state.PauseTiming();
    MsgCloseArea(a);
    std::error_code ec;
    fs::remove_all(path, ec);
    fs::remove(path + ".sqd", ec);
    fs::remove(path + ".sqi", ec);
    state.ResumeTiming();
  }
  PerMessage(state, kLetters);
  MsgCloseApi();
}

// The robot's scan: "next" through the area; header, control length and 20
// characters of text of each message. The robot holds the area's lock while
// it scans (range(2) == 1); a reader without the lock (0) must notice other
// writers by itself.
void BM_Scan(benchmark::State& state) {
  uint16_t type = uint16_t(state.range(0));
  int count = int(state.range(1));
  bool locked = state.range(2) != 0;
  static std::map<std::pair<int, int>, std::string> built;
  StartApi();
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
    // Scanned as an area last written an hour ago. A reader without the
    // lock re-reads a Squish or JAM base's header while the last change is
    // younger than three seconds; those rows measure the steady state.
    if (type == MSGTYPE_SQUISH || type == MSGTYPE_JAM) {
      struct timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
      utimensat(AT_FDCWD, (path + (type == MSGTYPE_JAM ? ".jhr" : ".sqd")).c_str(), old, 0);
    }
  }
  size_t index_bytes = 0, scan_extra = 0;
  for (auto _ : state) {
    Mark("begin", count);
    const size_t start = mallinfo2().uordblks;
    HAREA a = MsgOpenArea(path.c_str(), MSGAREA_NORMAL, type);
    if (locked) MsgLock(a);
    const size_t opened = mallinfo2().uordblks;
    index_bytes = opened - start;
    size_t peak = opened;
    uint32_t n = MsgNumMsg(a);
    for (uint32_t i = 1; i <= n; ++i) {
      HMSG m = MsgOpenMsg(a, MOPEN_READ, MSGNUM_NEXT);
      if (m == nullptr) abort();
      XMSG x;
      unsigned char first[21];
      MsgReadMsg(m, &x, 0, 0, nullptr, 0, nullptr);
      benchmark::DoNotOptimize(MsgGetCtrlLen(m));
      MsgReadMsg(m, nullptr, 0, 20, first, 0, nullptr);
      benchmark::DoNotOptimize(first);
      if (i % 997 == 0) peak = std::max(peak, mallinfo2().uordblks);
      MsgCloseMsg(m);
    }
    scan_extra = peak - opened;
    if (locked) MsgUnlock(a);
    MsgCloseArea(a);
    Mark("end", count);
  }
  state.counters["index_bytes"] = double(index_bytes);
  state.counters["scan_extra_bytes"] = double(scan_extra);
  PerMessage(state, count);
  MsgCloseApi();
}

// A daily run's job: lock, range(1) letters, unlock (which syncs the area's
// files when range(2) is 1). Real time, since the sync waits for the disk.
void BM_Job(benchmark::State& state) {
  uint16_t type = uint16_t(state.range(0));
  int letters = int(state.range(1));
  kvx::msgapi::SetSyncEnabled(state.range(2) != 0);
  StartApi();
  std::string path = NewArea("j");
  HAREA a = MsgOpenArea(path.c_str(), MSGAREA_CRIFNEC, type);
  if (a == nullptr) abort();
  for (auto _ : state) {
    MsgLock(a);
    Fill(a, letters);
    if (MsgUnlock(a) != 0) abort();
  }
  MsgCloseArea(a);
  std::error_code ec;
  fs::remove_all(path, ec);
  fs::remove(path + ".sqd", ec);
  fs::remove(path + ".sqi", ec);
  state.SetItemsProcessed(state.iterations() * letters);
  kvx::msgapi::SetSyncEnabled(true);
  MsgCloseApi();
}

}  // namespace

BENCHMARK(BM_Job)
    ->ArgNames({"type", "letters", "sync"})
    ->Args({MSGTYPE_SDM, 50, 0})
    ->Args({MSGTYPE_SDM, 50, 1})
    ->Args({MSGTYPE_SQUISH, 50, 0})
    ->Args({MSGTYPE_SQUISH, 50, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write)
    ->ArgNames({"type", "before"})
    ->Args({MSGTYPE_SDM, 0})
    ->Args({MSGTYPE_SDM, 10000})
    ->Args({MSGTYPE_SQUISH, 0})
    ->Args({MSGTYPE_SQUISH, 10000})
    ->Args({MSGTYPE_JAM, 0})
    ->Args({MSGTYPE_JAM, 10000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan)
    ->ArgNames({"type", "msgs", "locked"})
    ->Args({MSGTYPE_SDM, 10000, 1})
    ->Args({MSGTYPE_SDM, 60000, 1})
    ->Args({MSGTYPE_SQUISH, 10000, 1})
    ->Args({MSGTYPE_SQUISH, 100000, 1})
    ->Args({MSGTYPE_SQUISH, 10000, 0})
    ->Args({MSGTYPE_SQUISH, 100000, 0})
    ->Args({MSGTYPE_JAM, 10000, 1})
    ->Args({MSGTYPE_JAM, 100000, 1})
    ->Args({MSGTYPE_JAM, 10000, 0})
    ->Args({MSGTYPE_JAM, 100000, 0})
    ->Unit(benchmark::kMillisecond);
