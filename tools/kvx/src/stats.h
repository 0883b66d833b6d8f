// The figures of `kvx stats`.
#ifndef KVX_TOOLS_STATS_H_
#define KVX_TOOLS_STATS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvx_money.h"
#include "store.h"

namespace kvx {

struct Statistics {
  size_t points = 0;
  size_t by_stage[4] = {0, 0, 0, 0};  // dunning stages 0..3
  size_t other_stage = 0;             // a stage outside 0..3
  // Exact sums; std::nullopt when an amount or the sum lies beyond the
  // range of amounts.
  std::optional<Money> account_sum = Money();     // all balances
  std::optional<Money> debt_sum = Money();        // the negative balances
  std::optional<Money> monthly_income = Money();  // the fees of the points that pay one
};

struct ChartEntry {
  std::string label;  // code page 850
  uint32_t value;
};

Statistics ComputeStatistics(const Store& store);
// One slice per dunning stage 0..3, labelled with its count.
std::vector<ChartEntry> StageEntries(const Statistics& s);
// One bar per point: the balance in whole units, without its sign.
std::vector<ChartEntry> BalanceEntries(const Store& store);

}  // namespace kvx

#endif  // KVX_TOOLS_STATS_H_
