// The batch side of the monthly fee deduction.
#ifndef KVX_BATCH_FEES_H_
#define KVX_BATCH_FEES_H_

#include "batch_state.h"

// Months since the last deduction; when more than 0, today's month is
// recorded as the last deduction. 0 when the clock stands before the
// recorded month (nothing is credited back, the month stays). A setup
// that never recorded a deduction (year 0) gets today's month recorded, with
// setup_changed on, and 0 months: fees start with the next month.
int MonthsDue(TBatchState* state);
// Deducts `months` fees from every fee-paying point, prints the deduction
// line and marks both data files for saving; does nothing for 0.
void DeductFees(TBatchState* state, int months);

#endif  // KVX_BATCH_FEES_H_
