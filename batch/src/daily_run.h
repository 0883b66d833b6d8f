// Which work a run of kvx_com does on a given day, shared by kvx_com and by
// kvx preview: the once-a-day decision and the jobs of a day's first run in
// their order.
#ifndef KVX_BATCH_DAILY_RUN_H_
#define KVX_BATCH_DAILY_RUN_H_

#include <span>
#include <string>
#include <vector>

#include "batch_state.h"
#include "kvx_platform.h"

// True when `last_run` is the calendar day of `now`: the day's jobs have run,
// and a run only answers requests. A year below 100 counts from 1900; an
// unset or impossible date never equals a day.
bool RanToday(const _CDATE& last_run, const kvx::LocalTime& now);

// The clock stands before what an earlier run recorded: the day of the last
// full run (`last_run`) or the month of the last fee deduction. A run then
// does nothing, since a day's jobs and the fees would be done again or
// undone. `why` (code page 850, for the console and the log) names both
// dates and what to do. A year below 100 counts from 1900; unset dates never
// count.
bool ClockBehind(const TBatchState& state, const kvx::LocalTime& now, std::string* why);

// Records `now` as the day of the last full run (saved with the setup).
void BeginFullRun(TBatchState* state, const kvx::LocalTime& now);

struct DailyJob {
  const char* name;  // reminders, birthdays, monthinfo, sysopinfo, requests
  void (*run)(TBatchState* state);
};

// The jobs of a day's first run, in the order in which they run. Each opens
// and closes the netmail area by itself; a failing job never stops the next.
// The request robot is the last, and the only work of every later run.
std::span<const DailyJob> FullRunJobs();
const DailyJob& RequestJob();

// The jobs a run at `now` does, in their order: on the day's first run all
// of them; on a later run of the same day the day's jobs that an earlier
// run recorded in the journal as not done, then the request robot. kvx_com
// runs the plan, and kvx preview shows it.
struct PlannedJob {
  const DailyJob* job;
  bool repeat;  // a day's job done again, as not done by an earlier run
  bool day_job() const { return job != &RequestJob(); }
};
struct RunPlan {
  std::string day;  // "YYYY-MM-DD" of `now`
  bool again;       // the day's jobs have run already (`last_run` is today)
  std::vector<PlannedJob> jobs;
};
RunPlan PlanRun(TBatchState* state, const kvx::LocalTime& now);

// Sets the state for one planned job: the day's jobs record their letters
// under the plan's day, the request robot's answers are no day letters.
void BeginPlannedJob(TBatchState* state, const RunPlan& plan, const PlannedJob& job);

#endif  // KVX_BATCH_DAILY_RUN_H_
