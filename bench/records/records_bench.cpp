// Loading and saving a point database of 100,000 records, next to a plain
// copy of the same file (read whole, write whole, fsync) in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "batch_state.h"
#include "kvx_platform.h"
#include "kvx_text.h"
#include "kvx_testing.h"
#include "records_io.h"

namespace {

constexpr int kRecords = 100000;

// Both benchmarks work on the same generated file, so their rates can be set side by side.
struct Fixture {
  std::string dir;
  std::string db;
  Fixture() {
    // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/kvxbench.XXXXXX";
    dir = mkdtemp(tmpl);
    db = dir + "/points.dat";
    TPointList points;
    for (int i = 0; i < kRecords; ++i) {
      auto* p = new _TPointstruct{};
      kvx::SetField(p->firstname, "Punkt");
      // Point numbers run from 1 to 65535 and then repeat: record 65535 gets 2:240/100.1 again,
      // like record 0.
      kvx::SetField(p->mailaka, "2:240/100." + std::to_string(i % 65535 + 1));
      kvx::SetField(p->account, "10,00");
      kvx::SetField(p->fee, "5,00");
      p->fee_due = 1;
      points.PushBack(p);
    }
    std::string error;
    if (!WritePointFile(db, 0, points, &error)) abort();
  }
  ~Fixture() {
    // rmdir removes only an empty directory, so the files go first. copy.dat is missing when
    // BM_PlainCopy was filtered out; unlink's failure is ignored.
    for (const char* f : {"/points.dat", "/copy.dat"}) unlink((dir + f).c_str());
    rmdir(dir.c_str());
  }
};

Fixture& Files() {
  // Built on first use, which both benchmarks do ahead of their timed loop, and removed at program
  // exit.
  static Fixture f;
  return f;
}

// Console texts of the loader go to /dev/null while it is measured.
using kvx::testing::QuietStdout;

void BM_LoadAndSavePoints(benchmark::State& st) {
  Fixture& f = Files();
  const kvx::LocalTime now = kvx::Now();
  for (auto _ : st) {
    QuietStdout quiet;
    TBatchState state;
    kvx::SetField(state.db_path, f.db);
    state.fee_month = static_cast<uint8_t>(now.month);  // nothing due: load and save only
    state.fee_year = static_cast<uint16_t>(now.year);
    if (LoadPoints(&state) != LoadResult::kOk) st.SkipWithError("load failed");
    SavePoints(&state);
    ReleaseState(&state);
  }
  // 14 + 100,000 * 1434 = 143,400,014 bytes per iteration. The file counts once although it is
  // read and written, as in BM_PlainCopy.
  st.SetBytesProcessed(st.iterations() * (14 + int64_t{kRecords} * 1434));
}

void BM_PlainCopy(benchmark::State& st) {
  Fixture& f = Files();
  const std::string copy = f.dir + "/copy.dat";
  std::string bytes;
  for (auto _ : st) {
    if (!kvx::ReadFileBytes(f.db, &bytes)) st.SkipWithError("read failed");
    int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      st.SkipWithError("write failed");
    // Without the fsync the copy could end in the page cache and the disk's share would be
    // missing.
    fsync(fd);
    close(fd);
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(bytes.size()));
}

}  // namespace

BENCHMARK(BM_LoadAndSavePoints)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->MinTime(2.0);
