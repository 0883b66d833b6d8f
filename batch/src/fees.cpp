#include "fees.h"

#include "kvx_platform.h"
#include "kvxsub.h"

int MonthsDue(TBatchState* state) {
  const kvx::LocalTime now = kvx::Now();
  // A setup that never recorded a deduction would otherwise be charged for
  // every month since the year 0: record this month and deduct nothing.
  if (state->fee_month == 0 && state->fee_year == 0) {
    state->fee_month = static_cast<uint8_t>(now.month);
    state->fee_year = static_cast<uint16_t>(now.year);
    state->setup_changed = 1;
    return 0;
  }
  const int32_t months = (now.month - state->fee_month) + 12 * (now.year - state->fee_year);
  if (months != 0) {
    state->fee_month = static_cast<uint8_t>(now.month);
    state->fee_year = static_cast<uint16_t>(now.year);
  }
  return months;
}

void DeductFees(TBatchState* state, int months) {
  if (months == 0) return;
  dll_Abbuchen(&state->points, state->log, months);
  kvx::Say("Beitrag f\x81r %d Monat(e) abgezogen.\n", months);
  state->points_changed = 1;
  state->setup_changed = 1;
}
