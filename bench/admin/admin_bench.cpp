// What the sysop's operations cost as the node grows: 1,000, 10,000 and
// 100,000 points (10 % in debt), with Google Benchmark's fit of the growth.
//
//   BM_DescribeUnchangedImport  what an import of an unchanged export
//                               compares (every point matched by address)
//   BM_PointHistory             one point's events in a journal of 10,000
//                               to 1,000,000 rows (10 per point)
//   BM_OnePaymentOnePoint       `kvx points pay`: the edit session opened
//                               on the one point (locks, the setup files,
//                               one pass through the point database), one
//                               payment booked, committed; counters: the
//                               commit's own wall time and the bytes it
//                               wrote (write and pwrite calls, from
//                               /proc/self/io)
//   BM_OnePaymentWhole          the same with the whole database loaded,
//                               as the web's forms open their session
//
// Installations are built once under $KVX_BENCH_DIR (default: the temporary
// directory).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "kvx_admin/document.h"
#include "kvx_admin/edit_session.h"
#include "kvx_admin/install.h"
#include "kvx_admin/point_ops.h"
#include "kvx_admin/store.h"
#include "kvx_journal.h"
#include "kvx_testing.h"
#include "kvx_text.h"

namespace {

// A point as a node keeps it: number i of a few nets, every tenth in debt.
_TPointstruct MakePoint(int i) {
  _TPointstruct p{};
  kvx::SetField(p.firstname, "Punkt");
  kvx::SetField(p.name, "Nummer " + std::to_string(i));
  kvx::SetField(p.mailaka, "2:" + std::to_string(240 + i / 60000) + "/" +
                               std::to_string(100 + (i / 600) % 100) + "." +
                               std::to_string(i % 600 + 1));
  kvx::SetField(p.account, i % 10 == 0 ? "-15,00" : "10,00");
  kvx::SetField(p.fee, "5,00");
  p.fee_due = 1;
  return p;
}

kvx::Store MakeStore(int points) {
  kvx::Store s;
  for (int i = 0; i < points; ++i) s.points.push_back(MakePoint(i));
  return s;
}

void BM_DescribeUnchangedImport(benchmark::State& st) {
  const kvx::Store before = MakeStore(static_cast<int>(st.range(0)));
  kvx::Store after = before;
  // The export comes back in another order: every point must be looked up.
  std::reverse(after.points.begin(), after.points.end());
  for (auto _ : st) {
    const std::vector<std::string> lines = kvx::DescribeChanges(before, after);
    if (!lines.empty()) st.SkipWithError("an unchanged document shows changes");
    benchmark::DoNotOptimize(lines);
  }
  st.SetComplexityN(st.range(0));
}

// A journal with `rows` events, 10 per point, kept for the whole run.
kvx::Journal* JournalOf(int64_t rows) {
  static std::map<int64_t, std::pair<std::unique_ptr<kvx::testing::TempDir>,
                                     std::unique_ptr<kvx::Journal>>> made;
  auto& slot = made[rows];
  if (slot.second) return slot.second.get();
  slot.first = std::make_unique<kvx::testing::TempDir>(kvx::testing::BenchScratchDir().c_str());
  slot.second = std::make_unique<kvx::Journal>();
  std::string error;
  if (!slot.second->Open(kvx::Journal::PathIn(slot.first->path()), &error)) abort();
  sqlite3* db = slot.second->db();
  sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO events (op, time, point, kind, field, old_value, new_value, "
                     "source) VALUES (?1, ?2, ?3, 'payment', 'account', '0,00', '5,00', 'bench')",
                     -1, &ins, nullptr);
  const int64_t points = rows / 10;
  for (int64_t r = 0; r < rows; ++r) {
    const std::string time = "2026-" + std::to_string(10 + r % 3) + "-1" + std::to_string(r % 10) +
                             " 10:00:00";
    const std::string point = kvx::FieldString(MakePoint(static_cast<int>(r % points)).mailaka);
    sqlite3_bind_int64(ins, 1, r + 1);
    sqlite3_bind_text(ins, 2, time.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, point.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT; PRAGMA synchronous=FULL; ANALYZE", nullptr, nullptr, nullptr);
  return slot.second.get();
}

void BM_PointHistory(benchmark::State& st) {
  kvx::Journal* journal = JournalOf(st.range(0));
  kvx::JournalFilter filter;
  filter.point = kvx::FieldString(MakePoint(static_cast<int>(st.range(0) / 20)).mailaka);
  std::vector<kvx::JournalEvent> events;
  std::string error;
  for (auto _ : st) {
    if (!journal->Query(filter, &events, &error)) st.SkipWithError(error.c_str());
    if (events.size() != 10) st.SkipWithError("not the point's 10 events");
  }
  st.SetComplexityN(st.range(0));
}

// The bytes this process handed to write calls so far.
int64_t BytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

// An empty installation with `points` points, made once per size.
std::string InstallationOf(int points) {
  static std::map<int, std::unique_ptr<kvx::testing::TempDir>> made;
  auto& slot = made[points];
  if (slot) return slot->path() + "/node";
  slot = std::make_unique<kvx::testing::TempDir>(kvx::testing::BenchScratchDir().c_str());
  std::string error;
  kvx::InitOptions init;
  init.dir = slot->path() + "/node";
  init.demo = false;
  kvx::testing::QuietStdout quiet;
  if (!kvx::CreateInstallation(init, &error)) abort();
  kvx::Store store;
  if (!kvx::LoadStore(init.dir, &store, &error)) abort();
  store.points = MakeStore(points).points;
  if (!kvx::SavePoints(store, &error)) abort();
  return init.dir;
}

void OnePayment(benchmark::State& st, bool one_point) {
  const std::string dir = InstallationOf(static_cast<int>(st.range(0)));
  int64_t bytes = 0;
  double commit_seconds = 0;
  size_t next = 0;
  for (auto _ : st) {
    kvx::EditSession session("kvx points pay");
    session.SetKind(kvx::journal_kind::kPayment);
    int code = 0;
    std::string error;
    const int number = static_cast<int>(next++ % static_cast<size_t>(st.range(0)));
    const std::string address = kvx::FieldString(MakePoint(number).mailaka);
    size_t i = static_cast<size_t>(number);
    const bool open = one_point ? session.OpenPoint(dir, address, false, &code, &error)
                               : session.Open(dir, false, &code, &error);
    if (one_point) i = 0;
    kvx::Payment paid;
    if (!open || !kvx::BookPayment(&session.store(), i, "1,00", "", &paid, &error)) {
      st.SkipWithError(error.c_str());
      break;
    }
    const int64_t written = BytesWritten();
    const auto start = std::chrono::steady_clock::now();
    kvx::testing::QuietStdout quiet;
    if (!session.Commit({.points = true}, "bench payment", &code, &error)) {
      st.SkipWithError(error.c_str());
      break;
    }
    commit_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bytes += BytesWritten() - written;
  }
  st.counters["commit_ms"] = benchmark::Counter(commit_seconds * 1000, benchmark::Counter::kAvgIterations);
  st.counters["commit_bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
  st.SetComplexityN(st.range(0));
}

void BM_OnePaymentOnePoint(benchmark::State& st) { OnePayment(st, true); }
void BM_OnePaymentWhole(benchmark::State& st) { OnePayment(st, false); }

}  // namespace

BENCHMARK(BM_OnePaymentOnePoint)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity(benchmark::oN);
BENCHMARK(BM_OnePaymentWhole)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity(benchmark::oN);
BENCHMARK(BM_DescribeUnchangedImport)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_PointHistory)
    ->RangeMultiplier(10)
    ->Range(10000, 1000000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oLogN);
