// The batch side of the monthly fee deduction: how many months are due, and
// the deduction itself through the library.
#include "fees.h"

#include <vector>

#include "batch_journal.h"
#include "kvx_platform.h"
#include "kvxsub.h"

namespace {

void RecordMonth(TBatchState* state, const kvx::LocalTime& now) {
  state->fee_month = static_cast<uint8_t>(now.month);
  state->fee_year = static_cast<uint16_t>(now.year);
}

}  // namespace

int MonthsDue(TBatchState* state) {
  const kvx::LocalTime now = kvx::Now();
  // No deduction was ever recorded (there is no year 0): counting from there
  // would charge two thousand years of fees. Start counting from today.
  if (state->fee_year == 0) {
    RecordMonth(state, now);
    state->setup_changed = 1;
    return 0;
  }
  const int32_t months = (now.month - int32_t{state->fee_month}) +
                         12 * (now.year - int32_t{state->fee_year});
  // A clock set back would give a negative count and credit the fees of the
  // months between back: no run deducts or credits then, and the recorded
  // month stays, so a run at the right date deducts each month once.
  if (months <= 0) return 0;
  RecordMonth(state, now);
  return months;
}

void DeductFees(TBatchState* state, int months) {
  if (months == 0) return;
  std::vector<_TPointstruct> before;
  before.reserve(state->points.Count());
  for (const _TPointstruct& p : state->points) before.push_back(p);
  dll_Abbuchen(&state->points, state->log, months);
  size_t i = 0;
  for (const _TPointstruct& p : state->points) {
    NoteChanges(state, before[i++], p, kvx::journal_kind::kDeduction);
  }
  kvx::Say("Beitrag f\x81r %d Monat(e) abgezogen.\n", months);
  state->points_changed = 1;
  state->setup_changed = 1;
}
