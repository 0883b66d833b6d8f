// The clock against the dates the daily run recorded in the setup: the day of
// the last full run and the month of the last fee deduction. A clock that
// stands before either has been set back (a reset hardware clock, a timer
// catching up at boot): a run then must not do the day's jobs again or give
// the fees of the months between back.
#ifndef KVX_CORE_CLOCK_CHECK_H_
#define KVX_CORE_CLOCK_CHECK_H_

#include "kvx_platform.h"
#include "kvx_records.h"

namespace kvx {

enum class ClockState { kFine, kBeforeLastRun, kBeforeFeeMonth };

// Which recorded date `now` stands before, and that date in `recorded`
// (day 0 for the fee month). A `last_run` year below 100 counts from 1900;
// unset or impossible dates never count.
ClockState CheckClockAgainstSetup(const _TGlobsetup& setup, const LocalTime& now,
                                  LocalTime* recorded);

}  // namespace kvx

#endif  // KVX_CORE_CLOCK_CHECK_H_
