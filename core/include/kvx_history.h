// The point system over time, kept in the journal: one snapshot per day of
// the points per dunning stage and the money sums (taken by kvx_com's daily
// run), and the income per month from the journal's payments.
#ifndef KVX_CORE_HISTORY_H_
#define KVX_CORE_HISTORY_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvx_journal.h"
#include "kvx_lists.h"
#include "kvx_records.h"

namespace kvx {

// The figures of a set of points. Sums are exact in cents; std::nullopt when
// an amount or the sum lies beyond the range of amounts.
struct PointFigures {
  int64_t points = 0;
  int64_t by_stage[4] = {0, 0, 0, 0};  // dunning stages 0..3
  int64_t other_stage = 0;             // a stage outside 0..3
  std::optional<int64_t> account_cents = 0;  // all balances
  std::optional<int64_t> debt_cents = 0;     // the negative balances
  std::optional<int64_t> income_cents = 0;   // the monthly fees of the points that pay one

  void Add(const _TPointstruct& p);
};

struct DailySnapshot {
  std::string day;  // "YYYY-MM-DD"
  PointFigures figures;
};

// Writes the day's snapshot; a second snapshot of the same day replaces the
// first, so the daily run may repeat it.
bool RecordSnapshot(Journal* journal, const DailySnapshot& snap, std::string* error);
// The daily run's call: the figures of `points` as the snapshot of `day`
// in the journal of the installation in `install_dir`.
bool WriteDailySnapshot(const std::string& install_dir, const std::string& day,
                        const TPointList& points, std::string* error);
// The snapshots from `since` ("YYYY-MM-DD"; empty: all) on, oldest first.
bool QuerySnapshots(Journal* journal, const std::string& since, std::vector<DailySnapshot>* out,
                    std::string* error);

// The money received in each month: payments, less the reversals of
// payments, by the month of the journal entry ("YYYY-MM"). Every month from
// `first` to `last` (both "YYYY-MM") appears, in order, months without a
// payment with 0.
struct MonthAmount {
  std::string month;
  int64_t cents = 0;
};
bool IncomeByMonth(Journal* journal, const std::string& first, const std::string& last,
                   std::vector<MonthAmount>* out, std::string* error);

// The month `n` months before "YYYY-MM" (n may be negative); "" for a text
// that is no month.
std::string MonthBefore(const std::string& month, int n);

}  // namespace kvx

#endif  // KVX_CORE_HISTORY_H_
