// The first run of a day of kvx_com over a large point database in which
// every job writes letters: monthly information and a birthday greeting for
// every point, a reminder for most and a passive switching for every tenth,
// the sysop mail and its copy. The program runs as a child process; besides
// the time, the counters report its peak resident memory and the size of
// the point database. Arguments: points, area kind (0 *.MSG, 1 Squish).
// Each iteration runs on the area the earlier iterations filled, so later
// iterations show the cost with a netmail area of tens of thousands of
// messages.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "batch_state.h"
#include "kvx_journal.h"
#include "kvx_platform.h"
#include "kvx_text.h"
#include "kvxsub.h"
#include "records_io.h"

extern char** environ;

namespace {

struct Installation {
  std::string dir;
  _TGlobsetup setup{};
  TPointList points;
};

void MakeInstallation(Installation& in, int64_t count, bool squish) {
  char tmpl[] = "/tmp/kvxbench.XXXXXX";
  in.dir = mkdtemp(tmpl);
  const kvx::LocalTime now = kvx::Now();
  _TGlobsetup& s = in.setup;
  kvx::SetField(s.mailaka, "2:240/100");
  kvx::SetField(s.firstname, "Hans");
  kvx::SetField(s.name, "Muster");
  kvx::SetField(s.copy_aka, "2:240/100.99");
  kvx::SetField(s.copy_name, "Petra Kasse");
  kvx::SetField(s.mailrobot, "AreaFix");
  kvx::SetField(s.mailrobot_passive, "%PASSIVE");
  kvx::SetField(s.mailrobot_pwcmd, "%PWD");
  kvx::SetField(s.filerobot, "FileFix");
  kvx::SetField(s.filerobot_passive, "%PASSIVE");
  kvx::SetField(s.filerobot_pwcmd, "%PWD");
  s.monthinfo_day = s.sysopinfo_day = now.day;
  s.dun1_months = 1;
  s.dun2_months = 2;
  s.passive_months = 3;
  s.fee_month = static_cast<uint8_t>(now.month);
  s.fee_year = static_cast<uint16_t>(now.year);
  s.use_msgid = 1;
  s.log_on = 1;
  kvx::SetField(s.db_path, in.dir + "/points.dat");
  kvx::SetField(s.log_path, in.dir + "/kvx.log");
  std::filesystem::create_directory(in.dir + "/netmail");
  const std::string area = squish ? in.dir + "/netmail/net" : in.dir + "/netmail";
  kvx::SetField(s.netmail_path, area);
  s.netmail_is_msg = squish ? 0 : 1;
  const int entries[] = {kTplReminder1, kTplReminder2, kTplMonthInfo,
                         kTplPassive,   kTplBirthday,  kTplSysopInfo};
  std::string err;
  for (int e : entries) {
    const std::string path = in.dir + "/t" + std::to_string(e) + ".tpl";
    kvx::AtomicWriteFile(path,
                         "Betreff\n\nHallo @D$FIRSTNAME@,\n\ndein Konto: @D$ACCOUNT@ EUR,\n"
                         "Summe aller Konten @ACCOUNTSUM@ EUR bei @COUNT@ Points.\n",
                         &err);
    kvx::SetField(s.templates[e], path);
  }
  if (squish) {
    struct _minf minf {};
    minf.req_version = 2;
    MsgOpenApi(&minf);
    if (HAREA a = MsgOpenArea(area.c_str(), MSGAREA_CRIFNEC, MSGTYPE_SQUISH)) MsgCloseArea(a);
    MsgCloseApi();
  }
  for (int64_t i = 0; i < count; ++i) {
    auto p = std::make_unique<_TPointstruct>();
    const std::string aka = "2:240/100." + std::to_string(i + 1);
    kvx::SetField(p->firstname, "Punkt");
    kvx::SetField(p->name, "Nummer" + std::to_string(i + 1));
    kvx::SetField(p->mailaka, aka);
    ParseNNN(aka.c_str(), &p->akas[0], 0);
    kvx::SetField(p->pwmail, "MAILPW");
    kvx::SetField(p->pwfile, "FILEPW");
    kvx::SetField(p->fee, "5,00");
    kvx::SetField(p->account, "-16,00");
    p->fee_due = 1;
    p->want_monthinfo = 1;
    p->want_birthday = 1;
    p->born = _CDATE{static_cast<uint8_t>(now.day), static_cast<uint8_t>(now.month), 70};
    p->status = i % 10 == 0 ? 2 : static_cast<int32_t>(i % 2);
    in.points.PushBack(p.release());
  }
}

// Puts the setup and the point database back as they were before a run.
void ResetFiles(const Installation& in) {
  std::string err;
  WriteSetupFile(in.dir + "/setup.dat", in.setup, &err);
  WritePointFile(in.dir + "/points.dat", 0, in.points, &err);
}

// What a program run cost: its peak RSS in KiB and its CPU time (user and
// system) in seconds; kib < 0 when it failed.
struct Cost {
  long kib = -1;
  double cpu_s = 0;
  int exit_code = -1;
};

// Runs `args` (a program of the build and its arguments) on the
// installation with its output on /dev/null. The figures come from
// /usr/bin/time around it: the maximum RSS that wait4 reports for a child
// started with posix_spawn includes the RSS of this (large) benchmark
// process, whose memory the child shares until its exec.
Cost RunTimed(const Installation& in, const std::vector<std::string>& program_args) {
  const std::string report = in.dir + "/time.out";
  std::vector<std::string> env_strings{"KVX_PATH=" + in.dir, "LC_ALL=C"};
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{"/usr/bin/time", "-f", "%M %U %S", "-o", report};
  args.insert(args.end(), program_args.begin(), program_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  Cost cost;
  if (rc != 0) return cost;
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) cost.exit_code = WEXITSTATUS(status);
  if (cost.exit_code != 0) return cost;
  std::ifstream in_report(report);
  double user = 0, sys = 0;
  in_report >> cost.kib >> user >> sys;
  cost.cpu_s = user + sys;
  return cost;
}

long RunDaily(const Installation& in) {
  return RunTimed(in, {std::string(KVX_BIN_DIR) + "/kvx_com"}).kib;
}

void BM_DailyRun(benchmark::State& state) {
  Installation in;
  MakeInstallation(in, state.range(0), state.range(1) != 0);
  long peak_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ResetFiles(in);
    state.ResumeTiming();
    long kib = RunDaily(in);
    if (kib < 0) {
      state.SkipWithError("kvx_com failed");
      break;
    }
    peak_kib = std::max(peak_kib, kib);
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024.0;
  state.counters["db_MiB"] =
      static_cast<double>(14 + state.range(0) * sizeof(_TPointstruct)) / (1024.0 * 1024.0);
  state.counters["points_per_s"] =
      benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
  std::filesystem::remove_all(in.dir);
}

BENCHMARK(BM_DailyRun)
    ->ArgNames({"points", "squish"})
    ->ArgsProduct({{1000, 10000}, {0, 1}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// `kvx preview` of the same day against the run itself, on a netmail area
// that already holds a day's letters of every point: the CPU seconds of
// each (cpu_ratio: preview / run) and the preview's peak memory.
void BM_PreviewAgainstRun(benchmark::State& state) {
  Installation in;
  MakeInstallation(in, state.range(0), state.range(1) != 0);
  ResetFiles(in);
  if (RunDaily(in) < 0) {
    state.SkipWithError("kvx_com failed");
    return;
  }
  // The area as that run left it, put back before every measured pair: each
  // run adds a day's letters, and a *.MSG area holds at most 65,535 (file
  // numbers 1 to 65535).
  const std::string area_dir = in.dir + "/netmail", kept_area = in.dir + "/netmail.day";
  std::filesystem::copy(area_dir, kept_area, std::filesystem::copy_options::recursive);
  if (state.range(1) == 0) {
    // A day of 10,000 points is some 33,000 letters: two would not fit, and
    // the run would rightly fail. The first 20,000 stay.
    for (const auto& f : std::filesystem::directory_iterator(kept_area)) {
      if (std::strtoul(f.path().stem().c_str(), nullptr, 10) > 20000)
        std::filesystem::remove(f.path());
    }
  }
  // The day as before its first run: no journal of its jobs and letters.
  const auto before_the_day = [&] {
    ResetFiles(in);
    std::filesystem::remove_all(area_dir);
    std::filesystem::copy(kept_area, area_dir, std::filesystem::copy_options::recursive);
    const std::string journal = kvx::Journal::PathIn(in.dir);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(journal + suffix);
  };
  Cost preview, run;
  for (auto _ : state) {
    state.PauseTiming();
    before_the_day();
    state.ResumeTiming();
    preview = RunTimed(in, {std::string(KVX_BIN_DIR) + "/kvx", "--dir", in.dir, "preview"});
    state.PauseTiming();
    run = RunTimed(in, {std::string(KVX_BIN_DIR) + "/kvx_com"});
    state.ResumeTiming();
    if (preview.kib < 0 || run.kib < 0) {
      const std::string why = "kvx preview ended with " + std::to_string(preview.exit_code) +
                              ", kvx_com with " + std::to_string(run.exit_code);
      state.SkipWithError(why.c_str());
      break;
    }
  }
  state.counters["preview_cpu_s"] = preview.cpu_s;
  state.counters["run_cpu_s"] = run.cpu_s;
  state.counters["cpu_ratio"] = run.cpu_s > 0 ? preview.cpu_s / run.cpu_s : 0;
  state.counters["preview_peak_rss_MiB"] = static_cast<double>(preview.kib) / 1024.0;
  state.counters["run_peak_rss_MiB"] = static_cast<double>(run.kib) / 1024.0;
  std::filesystem::remove_all(in.dir);
}

BENCHMARK(BM_PreviewAgainstRun)
    ->ArgNames({"points", "squish"})
    ->ArgsProduct({{1000, 10000}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
