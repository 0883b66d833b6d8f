// The figures of `kvx stats`.
//
// Contract: computed from a loaded Store, without locks or writes; sums are
// exact in cents and empty where they would leave the range of amounts.
#ifndef KVX_ADMIN_STATS_H_
#define KVX_ADMIN_STATS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvx_history.h"
#include "kvx_journal.h"
#include "kvx_money.h"
#include "kvx_platform.h"
#include "kvx_admin/store.h"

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
  std::string key;  // what the item stands for: a stage, an address
  int64_t scale = 1;  // an amount's cents per unit of value
};

Statistics ComputeStatistics(const Store& store);

// Every point that owes money (a negative balance), largest debt first and
// equal debts in address order (2:240/100.2 before 2:240/100.10).
struct Debtor {
  std::string name;     // first name, else last name, else address
  std::string address;
  Money owed;           // positive
};
std::vector<Debtor> Debtors(const Store& store);
// One slice per dunning stage 0..3, labelled with its count.
std::vector<ChartEntry> StageEntries(const Statistics& s);
// One item per point that owes money (a negative balance), largest debt
// first and equal debts in address order; the value is the debt in cents
// (all divided alike when one would not fit 32 bits), the label the name and
// the balance to the cent with its minus sign. Credits are left out. Beyond
// max_items debtors the smallest are one item "others (N)" with their sum.
// 15 items are as many as the chart has distinct colours.
// The key of a debtor's item is its address (empty for "others").
std::vector<ChartEntry> DebtEntries(const Store& store, size_t max_items = 15);

}  // namespace kvx

#endif  // KVX_ADMIN_STATS_H_
