// The figures of the statistics: points by dunning stage, sums and debtors.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <tuple>

#include "kvx_history.h"
#include "kvx_money.h"
#include "kvx_platform.h"
#include "kvx_point_names.h"
#include "kvx_text.h"
#include "kvxsub.h"
#include "kvx_admin/records_json.h"
#include "kvx_admin/stages.h"
#include "kvx_admin/stats.h"
#include "kvx_admin/chart_render.h"
#ifdef KVX_HAVE_CHART
#include "kvx_chart_host.h"
#endif

namespace kvx {

Statistics ComputeStatistics(const Store& store) {
  PointFigures f;
  for (const _TPointstruct& p : store.points) f.Add(p);
  auto money = [](const std::optional<int64_t>& cents) {
    return cents ? std::optional<Money>(Money::FromCents(*cents)) : std::nullopt;
  };
  Statistics s;
  s.points = store.points.size();
  for (int k = 0; k < 4; ++k) s.by_stage[k] = static_cast<size_t>(f.by_stage[k]);
  s.other_stage = static_cast<size_t>(f.other_stage);
  s.account_sum = money(f.account_cents);
  s.debt_sum = money(f.debt_cents);
  s.monthly_income = money(f.income_cents);
  return s;
}

std::vector<ChartEntry> StageEntries(const Statistics& s) {
  std::vector<ChartEntry> items;
  for (int k = 0; k < 4; ++k) {
    items.push_back({std::string(StageName(k)) + " (" + std::to_string(s.by_stage[k]) + ")",
                     static_cast<uint32_t>(s.by_stage[k]), std::to_string(k)});
  }
  return items;
}

namespace {

// Who a point is in a chart: the first name, else the last name, else the
// address.
std::string ChartName(const _TPointstruct& p) {
  std::string name = FieldString(p.firstname);
  if (name.empty()) name = FieldString(p.name);
  if (name.empty()) name = FieldString(p.mailaka);
  return name;
}

// A label of at most 31 bytes (what the chart stores) that always keeps
// the amount whole: the name gives way.
std::string AmountLabel(const std::string& name, const std::string& amount) {
  constexpr size_t kLabelMax = 31;
  const size_t room = kLabelMax > amount.size() + 1 ? kLabelMax - amount.size() - 1 : 0;
  return name.substr(0, room) + " " + amount;
}

// Addresses in numeric order (2:240/100.2 before 2:240/100.10); texts that
// are no address after every address, in text order.
bool AddressBefore(const std::string& a, const std::string& b) {
  _netaddr x{}, y{};
  const bool ax = ParseAddress(a, &x), by = ParseAddress(b, &y);
  if (ax != by) return ax;
  if (!ax) return a < b;
  return std::tie(x.zone, x.net, x.node, x.point) < std::tie(y.zone, y.net, y.node, y.point);
}

}  // namespace

std::vector<Debtor> Debtors(const Store& store) {
  std::vector<Debtor> debts;
  for (const _TPointstruct& p : store.points) {
    const std::optional<Money> balance = Money::Read(FieldText(p.account));
    // A balance beyond the range of amounts cannot be drawn to the cent.
    if (!balance || balance->Cents() >= 0) continue;  // credits and even balances owe nothing
    debts.push_back({ChartName(p), FieldString(p.mailaka), Money::FromCents(-balance->Cents())});
  }
  // Largest debt first; equal debts by address, so that the order does not
  // depend on how the database happens to be stored.
  std::stable_sort(debts.begin(), debts.end(), [](const Debtor& a, const Debtor& b) {
    if (a.owed != b.owed) return a.owed > b.owed;
    return AddressBefore(a.address, b.address);
  });
  return debts;
}

std::vector<ChartEntry> DebtEntries(const Store& store, size_t max_items) {
  const std::vector<Debtor> debts = Debtors(store);
  if (max_items == 0) max_items = 1;
  size_t shown = debts.size() <= max_items ? debts.size() : max_items - 1;
  std::vector<Debtor> rows;
  for (size_t i = 0; i < shown; ++i) rows.push_back(debts[i]);
  if (shown < debts.size()) {
    // The rest as one item. The sum of debts that each fit a 16-byte
    // record field stays far inside the 64-bit range of cents.
    Money rest;
    for (size_t i = shown; i < debts.size(); ++i) rest = rest.Plus(debts[i].owed).value_or(rest);
    rows.push_back({"others (" + std::to_string(debts.size() - shown) + ")", "", rest});
  }
  // A slice is as large as the debt in cents; the chart's values are 32-bit,
  // so debts beyond that are all scaled down by the same divisor.
  int64_t largest = 0;
  for (const Debtor& r : rows) largest = std::max(largest, r.owed.Cents());
  const int64_t divisor = largest / int64_t{UINT32_MAX} + 1;
  std::vector<ChartEntry> items;
  for (const Debtor& r : rows) {
    // The amount keeps its minus sign: a debt never reads as a credit.
    items.push_back({AmountLabel(r.name, "-" + r.owed.Text()),
                     static_cast<uint32_t>(r.owed.Cents() / divisor), r.address, divisor});
  }
  return items;
}

}  // namespace kvx
