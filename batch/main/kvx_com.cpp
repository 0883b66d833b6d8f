// kvx_com: the daily run of the point administration.
//
//   kvx_com [--requests-only] [--mark-answered] [--answer-every-run] [setup]
//                                                   (kvx_com --help)
//
// The first run of a calendar day does the daily jobs; a later run of the
// same day repeats the jobs that could not open, lock or write the netmail
// area, and answers the points' netmail requests. Exit codes: 0 a full run
// (or a point database with a wrong version), 1 setup or database cannot be
// used, 2 KVX_PATH missing or only the requests were answered, 4 the point
// database or setup.dat could not be saved (neither was replaced), 5 a job
// could not use the netmail area (a later run of the day repeats it), 6 the
// journal could not record the run's letters, or the disk lacks the room for
// those records (no further letter was written; a later run continues), 7
// the clock stands before the last run or the last fee month (nothing done),
// 8 the installation belongs to another user.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "batch_journal.h"
#include "batch_state.h"
#include "command_line.h"
#include "daily_run.h"
#include "kvx_exports.h"
#include "kvx_history.h"
#include "kvx_platform.h"
#include "kvx_recovery.h"
#include "kvx_run_lock.h"
#include "kvx_text.h"
#include "passive_record.h"
#include "records_io.h"
#include "run_reserve.h"

using kvx::Say;

namespace {

constexpr int kExitRequestsOnly = 2;
constexpr int kExitSaveFailed = 4;
constexpr int kExitJobFailed = 5;
constexpr int kExitNotRecorded = 6;
constexpr int kExitClockBehind = 7;
constexpr int kExitForeignInstallation = 8;

// KVX_AREA_WAIT: seconds to wait for a netmail area another program holds.
uint32_t AreaWait() {
  const char* text = std::getenv("KVX_AREA_WAIT");
  if (text == nullptr || *text == '\0') return kDefaultAreaWait;
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (*end != '\0' || errno != 0 || value > 86400 || *text == '-') {
    Say("Warnung: KVX_AREA_WAIT=\"%s\" ist keine Sekundenzahl (0..86400), es gilt %u\n", text,
        kDefaultAreaWait);
    return kDefaultAreaWait;
  }
  return static_cast<uint32_t>(value);
}

// The day of the last run whose save went through, as the journal writes
// days; "" when the setup holds none.
std::string SavedDay(const _CDATE& d) {
  if (d.day == 0 || d.month == 0) return std::string();
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", d.year < 100 ? d.year + 1900 : d.year,
                d.month, d.day);
  return text;
}

// A step that lets the run go on returns kGoOn; any other value ends the
// run with that exit code.
constexpr int kGoOn = -1;

// --help, --version and a refused command line end before anything is read.
int AnswerCommandLine(const BatchCommandLine& cl) {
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
  return kGoOn;
}

// KVX_PATH must name the installation, and it must be this user's.
int CheckInstallationDir(const char* dir) {
  if (dir == nullptr || *dir == '\0') {
    Say("Die Umgebungsvariable \"KVX_PATH\" wurde nicht definiert !\n"
        "Sie mu\xE1 auf den Installationspfad von KVX weisen.\n");
    return 2;
  }
  // Run by another user than the installation's owner, the saved files
  // would be that user's and the service could no longer read them.
  if (const std::string refusal = kvx::InstallationOwnerRefusal(dir, "kvx_com"); !refusal.empty()) {
    Say("Fehler: %s\n", refusal.c_str());
    return kExitForeignInstallation;
  }
  return kGoOn;
}

// The run's own lock, held to the end: kvx and the web administration
// write nothing while it is held, and a second kvx_com waits here. Then the
// interactive program's running flag is waited for.
void TakeLocks(const std::string& dir, kvx::RunLock* run_lock) {
  std::string lock_error;
  bool waited = false;
  if (run_lock->Acquire(dir, true, &lock_error, [&waited] {
        waited = true;
        Say("Warte auf den laufenden Durchlauf ...");
      }) == kvx::LockResult::kFailed) {
    Say("Warnung: %s\n", lock_error.c_str());
  } else if (waited) {
    Say("ok\n");
  }
  // The pages of the web administration tell the sysop that the daily run
  // is at work by this mark.
  if (run_lock->held()) run_lock->MarkDailyRun();
  if (kvx::WaitForRunningFlag(dir, [] { Say("Warte bis das Hauptprogramm beendet wird ..."); })) {
    Say("ok\n");
  }
}

// The setup, the clock against it and the point database, after a save
// that a crash interrupted was completed.
int LoadFiles(TBatchState* state, const kvx::RunLock& run_lock, const std::string& setup_path) {
  std::vector<std::string> recovered;
  std::string recover_error;
  if (!kvx::RecoverOnOpen(state->install_dir, run_lock.held(), &recovered, &recover_error)) {
    Say("Fehler: %s\n", recover_error.c_str());
    return 1;
  }
  for (const std::string& line : recovered) Say("%s\n", line.c_str());
  switch (LoadSetup(state, setup_path)) {
    case LoadResult::kOk:
      break;
    case LoadResult::kRejected:
      Say("Fehler: Konnte die Setupdatei \"%s\" nicht laden!", setup_path.c_str());
      return 1;
    case LoadResult::kFatal:
      return 1;
  }
  if (state->log)
    for (const std::string& line : recovered) state->log->Write(line.c_str(), 1);
  // A clock set back (a reset hardware clock, a timer catching up) moves
  // nothing: no daily job, no fees, no answer dated before earlier ones.
  if (std::string why; ClockBehind(*state, kvx::Now(), &why)) {
    Say("Fehler: %s\n", why.c_str());
    if (state->log) state->log->Write(why.c_str(), 1);
    return kExitClockBehind;
  }
  switch (LoadPoints(state)) {
    case LoadResult::kOk:
      return kGoOn;
    case LoadResult::kRejected:
      return 0;
    case LoadResult::kFatal:
      return 1;
  }
  return 1;
}

// A later run of the day repeats the day's jobs that an earlier run
// recorded as not done; with none, it only answers the requests (as does
// --requests-only).
RunPlan PlanThisRun(TBatchState* state, const BatchCommandLine& cl, const kvx::LocalTime& now) {
  state->saved_day = SavedDay(state->last_run);
  RunPlan plan = PlanRun(state, now);
  if (cl.requests_only) {
    plan.again = true;
    plan.jobs = {{&RequestJob(), false}};
  }
  if (!plan.again) BeginFullRun(state, now);
  return plan;
}

// The room for the run's own records (the day's letters, the save) is
// taken before the first letter: a full disk stops the run here.
int ReserveRoom(TBatchState* state, const RunPlan& plan, const std::string& setup_path,
                RunReserve* reserve) {
  const bool day_jobs = std::any_of(plan.jobs.begin(), plan.jobs.end(),
                                    [](const PlannedJob& j) { return j.day_job(); });
  if (!day_jobs) return kGoOn;
  for (const RecordsRoom& room : RoomForRecords(*state, setup_path)) {
    std::string error;
    if (!reserve->Keep(room.dir, room.bytes, &error)) {
      const std::string text = "Kein Platz f\x81r die Aufzeichnungen des Laufs: " + error +
                               " - es wurde nichts geschrieben";
      Say("%s\n", text.c_str());
      if (state->log) state->log->Write(text.c_str(), 1);
      return kExitNotRecorded;
    }
  }
  state->release_reserve = [reserve] { reserve->Release(); };
  return kGoOn;
}

struct JobsOutcome {
  bool failed = false;         // a job could not use the netmail area
  bool day_jobs_run = false;   // the run did (or repeated) daily jobs
  bool outcomes_kept = true;   // every job's outcome is in the journal
};

// The planned jobs in their order. The day's letters are recorded one by
// one, so that a run after a crash sends only those still missing; answers
// to requests are not day letters.
JobsOutcome RunJobs(TBatchState* state, const RunPlan& plan) {
  JobsOutcome out;
  for (const PlannedJob& planned : plan.jobs) {
    const DailyJob& job = *planned.job;
    BeginPlannedJob(state, plan, planned);
    if (state->records_failed && !planned.day_job()) {
      Say("Anfragen nicht beantwortet (keine weiteren Briefe in diesem Lauf)\n");
    } else if (!state->records_failed) {
      if (planned.repeat) {
        Say("Wiederhole \"%s\" (heute nicht abgeschlossen)\n", job.name);
        if (state->log) state->log->Write(("Wiederhole " + std::string(job.name)).c_str(), 2);
      }
      job.run(state);
    }
    if (planned.day_job()) {
      out.day_jobs_run = true;
      const bool done = !state->area_failed && !state->records_failed;
      out.outcomes_kept = NoteJobOutcome(state, plan.day, job.name, done) && out.outcomes_kept;
      if (!done) {
        const std::string text = std::string("Nicht abgeschlossen: ") + job.name +
                                 " (wird beim n\x84" "chsten Lauf heute wiederholt)";
        Say("%s\n", text.c_str());
        if (state->log) state->log->Write(text.c_str(), 1);
      }
    }
    out.failed = out.failed || state->area_failed;
  }
  return out;
}

// The mailer's, the tosser's and the point list's view of the records as
// the run leaves them (each written only when it changed).
void RewriteExports(TBatchState& state) {
  std::vector<_TPointstruct> points;
  for (const _TPointstruct& p : state.points) points.push_back(p);
  const kvx::ExportReport report =
      kvx::UpdateExports(state.install_dir, *state.setup(), points, kvx::TodayText(), true);
  for (const std::string& line : report.lines) {
    Say("%s\n", line.c_str());
    if (state.log) state.log->Write(line.c_str(), 2);
  }
  for (const std::string& line : report.errors) {
    Say("%s\n", line.c_str());
    if (state.log) state.log->Write(line.c_str(), 1);
  }
}

// The save of what the jobs changed, and the day's figures for the
// statistics over time.
int SaveAndRecord(TBatchState* state, const RunPlan& plan, const std::string& setup_path,
                  const JobsOutcome& jobs) {
  if (state->points_changed || state->setup_changed) {
    if (!SaveChanges(state, setup_path, state->points_changed, state->setup_changed)) {
      return kExitSaveFailed;
    }
    if (state->points_changed) ClosePassiveSwitchings(state);
  }
  if (std::string error; jobs.day_jobs_run && !kvx::WriteDailySnapshot(state->install_dir, plan.day, state->points, &error)) {
    Say("Journal nicht geschrieben: %s\n", error.c_str());
    if (state->log) state->log->Write(("Journal nicht geschrieben: " + error).c_str(), 1);
  }
  RewriteExports(*state);
  if (state->records_failed) return kExitNotRecorded;
  if (jobs.failed) return kExitJobFailed;
  return jobs.day_jobs_run ? 0 : kExitRequestsOnly;
}

// The run as its steps: the command line, the installation, the locks, the
// files, the plan of the day, the room for its records, the jobs, the save.
int Run(int argc, char** argv) {
  const BatchCommandLine cl = ParseBatchCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (const int code = AnswerCommandLine(cl); code != kGoOn) return code;
  const char* dir = std::getenv("KVX_PATH");
  if (const int code = CheckInstallationDir(dir); code != kGoOn) return code;
  TBatchState state;
  state.install_dir = dir;
  state.mark_answered = cl.mark_answered;
  state.answer_every_run = cl.answer_every_run;
  state.deduct_fees = !cl.requests_only;
  state.area_wait_s = AreaWait();

  Say("KVX V" KVX_PRG_VERSION " Kommandozeilenmodul\n");
  kvx::RunLock run_lock;
  TakeLocks(state.install_dir, &run_lock);
  RunReserve reserve;  // outlives the state, whose jobs may give it back
  // Gives the loaded records back on every way out.
  struct Release {
    TBatchState* state;
    ~Release() { ReleaseState(state); }
  } release{&state};
  const std::string setup_path = kvx::InstallFile(state.install_dir, cl.setup_name);
  if (const int code = LoadFiles(&state, run_lock, setup_path); code != kGoOn) return code;

  const _CDATE last_run_before = state.last_run;
  const RunPlan plan = PlanThisRun(&state, cl, kvx::Now());
  Say("Bearbeite %s.\n", kvx::FieldString(state.db_path).c_str());
  if (const int code = ReserveRoom(&state, plan, setup_path, &reserve); code != kGoOn) return code;
  const JobsOutcome jobs = RunJobs(&state, plan);
  if (state.records_failed && !jobs.outcomes_kept && !plan.again) {
    // Which jobs are missing is not on record: the day counts as not run,
    // and the next run does all of it again (the letters on record are not
    // written twice).
    state.last_run = last_run_before;
  }
  state.letter_journal.reset();
  // The save gets the room that was kept for it.
  state.release_reserve = nullptr;
  reserve.Release();
  return SaveAndRecord(&state, plan, setup_path, jobs);
}

}  // namespace

int main(int argc, char** argv) {
  // A file size limit makes a save fail with an error message instead of
  // ending the program half way.
  std::signal(SIGXFSZ, SIG_IGN);
  return Run(argc, argv);
}
