/*
 * Decides what a run does from the date of the last full run and, on a later run of that day, from
 * the job outcomes in the journal. PlanRun turns both into a list of jobs; BeginPlannedJob then
 * prepares the shared state before each of them.
 */
#include "daily_run.h"

#include <cstdio>
#include <map>

#include "batch_journal.h"
#include "kvx_clock_check.h"
#include "jobs.h"

namespace {

// The requests entry must stay last, as RequestJob takes the last one. The names are also the keys
// of the journal's outcomes: under a new name, a job recorded as not done would not be found.
constexpr DailyJob kJobs[] = {
    {"reminders", SendReminders},  {"birthdays", SendBirthdayMsgs}, {"monthinfo", SendMonthInfo},
    {"sysopinfo", SendSysopInfo},  {"requests", ScanNetmails},
};

}  // namespace

bool RanToday(const _CDATE& last, const kvx::LocalTime& now) {
  if (last.day == 0 || last.month == 0 || last.day > 31 || last.month > 12) return false;
  // 99 becomes 1999, while 2024 stays as it is.
  const int year = last.year < 100 ? last.year + 1900 : last.year;
  return last.day == now.day && last.month == now.month && year == now.year;
}

bool ClockBehind(const TBatchState& state, const kvx::LocalTime& now, std::string* why) {
  kvx::LocalTime at{};
  char text[256];
  switch (kvx::CheckClockAgainstSetup(state, now, &at)) {
    case kvx::ClockState::kFine:
      return false;
    case kvx::ClockState::kBeforeLastRun:
      std::snprintf(text, sizeof text,
                    "Die Uhr steht vor dem letzten Lauf: heute ist der %02d.%02d.%04d, der letzte "
                    "Lauf war am %02d.%02d.%04d. Nichts wurde getan; bitte die Uhr stellen.",
                    now.day, now.month, now.year, at.day, at.month, at.year);
      break;
    case kvx::ClockState::kBeforeFeeMonth:
      std::snprintf(text, sizeof text,
                    "Die Uhr steht vor dem Monat des letzten Beitragsabzugs: heute ist der "
                    "%02d.%02d.%04d, abgezogen wurde f\x81r %02d/%04d. Nichts wurde getan; bitte "
                    "die Uhr stellen.",
                    now.day, now.month, now.year, at.month, at.year);
      break;
  }
  *why = text;
  // `why` is set only on this path; a fine clock leaves it untouched.
  return true;
}

// Belongs after PlanRun: once last_run is today, PlanRun would plan a later run and leave out the
// day's jobs.
void BeginFullRun(TBatchState* state, const kvx::LocalTime& now) {
  state->last_run.day = static_cast<uint8_t>(now.day);
  state->last_run.month = static_cast<uint8_t>(now.month);
  state->last_run.year = static_cast<uint16_t>(now.year);
  state->setup_changed = 1;
}

std::span<const DailyJob> FullRunJobs() { return kJobs; }

const DailyJob& RequestJob() { return kJobs[std::size(kJobs) - 1]; }

RunPlan PlanRun(TBatchState* state, const kvx::LocalTime& now) {
  RunPlan plan;
  char day[16];
  std::snprintf(day, sizeof day, "%04d-%02d-%02d", now.year, now.month, now.day);
  plan.day = day;
  plan.again = RanToday(state->last_run, now);
  std::map<std::string, bool> outcomes;
  if (plan.again) JobOutcomesOfDay(state, plan.day, &outcomes);
  for (const DailyJob& job : FullRunJobs()) {
    // Comparing addresses works because both functions refer to kJobs itself, not to copies.
    if (&job == &RequestJob() || !plan.again) {
      plan.jobs.push_back({&job, false});
      continue;
    }
    const auto known = outcomes.find(job.name);
    // A job without a recorded outcome is not repeated, so with none known only the requests
    // remain.
    if (known != outcomes.end() && !known->second) plan.jobs.push_back({&job, true});
  }
  return plan;
}

void BeginPlannedJob(TBatchState* state, const RunPlan& plan, const PlannedJob& job) {
  if (job.day_job()) {
    state->letter_day = plan.day;
  } else {
    state->letter_day.clear();
  }
  state->job_name = job.job->name;
  // Cleared for each job, or one job's failure would count against the next.
  state->area_failed = false;
}
