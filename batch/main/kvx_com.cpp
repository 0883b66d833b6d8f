// kvx_com: the daily run of the point administration.
//
//   kvx_com [--mark-answered] [setup file name]     (kvx_com --help)
//
// The first run of a calendar day does the daily jobs; every later run of the
// same day only answers the points' netmail requests. Exit codes: 0 a full
// run (or a point database with a wrong version), 1 setup or database cannot
// be used, 2 KVX_PATH missing or only the requests were answered, 4 the
// point database or setup.dat could not be saved (neither was replaced).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "batch_journal.h"
#include "batch_state.h"
#include "command_line.h"
#include "daily_run.h"
#include "kvx_history.h"
#include "kvx_platform.h"
#include "kvx_run_lock.h"
#include "kvx_text.h"
#include "records_io.h"

using kvx::Say;

namespace {

constexpr int kExitSaveFailed = 4;

int Run(int argc, char** argv) {
  const BatchCommandLine cl = ParseBatchCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  switch (cl.action) {
    case BatchCommandLine::kHelp:
      std::fputs(kBatchUsage, stdout);
      return 0;
    case BatchCommandLine::kVersion:
      std::fputs(kBatchVersion, stdout);
      return 0;
    case BatchCommandLine::kRefused:
      std::fprintf(stderr, "kvx_com: %s\n", cl.error.c_str());
      return 1;
    case BatchCommandLine::kRun:
      break;
  }
  const char* dir = std::getenv("KVX_PATH");
  if (dir == nullptr || *dir == '\0') {
    Say("Die Umgebungsvariable \"KVX_PATH\" wurde nicht definiert !\n"
        "Sie mu\xE1 auf den Installationspfad von KVX weisen.\n");
    return 2;
  }
  TBatchState state;
  state.install_dir = dir;
  state.mark_answered = cl.mark_answered;

  Say("KVX V" KVX_PRG_VERSION " Kommandozeilenmodul\n");
  // The run's own lock, held to the end: kvx and the web administration
  // write nothing while it is held, and a second kvx_com waits here.
  kvx::RunLock run_lock;
  std::string lock_error;
  bool waited = false;
  if (run_lock.Acquire(state.install_dir, true, &lock_error, [&waited] {
        waited = true;
        Say("Warte auf den laufenden Durchlauf ...");
      }) == kvx::LockResult::kFailed) {
    Say("Warnung: %s\n", lock_error.c_str());
  } else if (waited) {
    Say("ok\n");
  }
  if (kvx::WaitForRunningFlag(state.install_dir,
                              [] { Say("Warte bis das Hauptprogramm beendet wird ..."); })) {
    Say("ok\n");
  }

  // A save that a crash interrupted is completed before anything is read.
  std::vector<std::string> recovered;
  std::string recover_error;
  if (!kvx::RecoverInstallation(state.install_dir, &recovered, &recover_error)) {
    Say("Fehler: %s\n", recover_error.c_str());
    return 1;
  }
  for (const std::string& line : recovered) Say("%s\n", line.c_str());

  const std::string setup_path =
      kvx::InstallFile(state.install_dir, cl.setup_name);
  switch (LoadSetup(&state, setup_path)) {
    case LoadResult::kOk:
      break;
    case LoadResult::kRejected:
      Say("Fehler: Konnte die Setupdatei \"%s\" nicht laden!", setup_path.c_str());
      ReleaseState(&state);
      return 1;
    case LoadResult::kFatal:
      ReleaseState(&state);
      return 1;
  }
  if (state.log)
    for (const std::string& line : recovered) state.log->Write(line.c_str(), 1);
  {
    // The point database may live elsewhere: our stale temporaries there go too.
    const std::string db = kvx::FieldString(state.db_path);
    const size_t slash = db.rfind('/');
    if (slash != std::string::npos && slash > 0) kvx::RemoveStaleTemporaries(db.substr(0, slash), nullptr);
  }
  switch (LoadPoints(&state)) {
    case LoadResult::kOk:
      break;
    case LoadResult::kRejected:
      ReleaseState(&state);
      return 0;
    case LoadResult::kFatal:
      ReleaseState(&state);
      return 1;
  }

  const kvx::LocalTime now = kvx::Now();
  const std::string db_path = kvx::FieldString(state.db_path);
  if (RanToday(state.last_run, now)) {
    Say("Bearbeite %s.\n", db_path.c_str());
    RequestJob().run(&state);
    ReleaseState(&state);
    return 2;
  }

  BeginFullRun(&state, now);
  Say("Bearbeite %s.\n", db_path.c_str());
  // The day's letters are recorded one by one, so that a run after a crash
  // sends only those still missing; answers to requests are not day letters.
  char day[16];
  std::snprintf(day, sizeof day, "%04d-%02d-%02d", now.year, now.month, now.day);
  state.letter_day = day;
  for (const DailyJob& job : FullRunJobs()) {
    if (&job == &RequestJob()) state.letter_day.clear();
    job.run(&state);
  }
  state.letter_journal.reset();

  if (state.points_changed || state.setup_changed) {
    if (!SaveChanges(&state, setup_path, state.points_changed, state.setup_changed)) {
      ReleaseState(&state);
      return kExitSaveFailed;
    }
    if (state.points_changed) WriteJournal(&state);
  }
  // The day's figures for the statistics over time.
  if (std::string error; !kvx::WriteDailySnapshot(state.install_dir, day, state.points, &error)) {
    Say("Journal nicht geschrieben: %s\n", error.c_str());
    if (state.log) state.log->Write(("Journal nicht geschrieben: " + error).c_str(), 1);
  }
  ReleaseState(&state);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A file size limit makes a save fail with an error message instead of
  // ending the program half way.
  std::signal(SIGXFSZ, SIG_IGN);
  return Run(argc, argv);
}
