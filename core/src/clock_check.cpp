/*
 * Checks the clock against the stored last-run date, then the fee month; the first one lying in
 * the future decides the result, and `recorded` is set only then.
 */
#include "kvx_clock_check.h"

namespace kvx {

ClockState CheckClockAgainstSetup(const _TGlobsetup& setup, const LocalTime& now,
                                  LocalTime* recorded) {
  const long today = now.year * 10000L + now.month * 100L + now.day;
  const _CDATE& last = setup.last_run;
  if (last.day != 0 && last.month != 0 && last.day <= 31 && last.month <= 12) {
    // A year below 100 counts from 1900: 97 becomes 1997, so 5 March packs to 19970305.
    const int year = last.year < 100 ? last.year + 1900 : last.year;
    if (year * 10000L + last.month * 100L + last.day > today) {
      *recorded = LocalTime{year, last.month, last.day, 0, 0, 0, 0};
      return ClockState::kBeforeLastRun;
    }
  }
  // Only a later month counts; the current one passes.
  if (setup.fee_year != 0 && setup.fee_month >= 1 && setup.fee_month <= 12 &&
      setup.fee_year * 100L + setup.fee_month > now.year * 100L + now.month) {
    *recorded = LocalTime{setup.fee_year, setup.fee_month, 0, 0, 0, 0, 0};
    return ClockState::kBeforeFeeMonth;
  }
  return ClockState::kFine;
}

}  // namespace kvx
