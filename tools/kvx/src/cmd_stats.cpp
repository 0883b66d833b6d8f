// stats: the points by dunning stage, the account sum and the monthly
// income as text, and as a chart drawn by the chart control into a file.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <tuple>

#include "commands.h"
#include "kvx_money.h"
#include "kvx_text.h"
#include "kvxsub.h"
#include "records_json.h"
#include "stages.h"
#include "stats.h"
#ifdef KVX_HAVE_CHART
#include "kvx_chart_host.h"
#endif

namespace kvx {

Statistics ComputeStatistics(const Store& store) {
  Statistics s;
  auto add = [](std::optional<Money>& sum, const std::optional<Money>& amount) {
    sum = sum && amount ? sum->Plus(*amount) : std::nullopt;
  };
  for (const _TPointstruct& p : store.points) {
    const std::optional<Money> balance = Money::Read(FieldText(p.account));
    add(s.account_sum, balance);
    if (p.fee_due) add(s.monthly_income, Money::Read(FieldText(p.fee)));
    if (!balance || *balance < Money()) add(s.debt_sum, balance);
    if (p.status >= 0 && p.status <= 3) ++s.by_stage[p.status];
    else ++s.other_stage;
  }
  s.points = store.points.size();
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

std::vector<ChartEntry> DebtEntries(const Store& store, size_t max_items) {
  struct Debt {
    std::string name;
    std::string address;
    Money owed;  // positive
  };
  std::vector<Debt> debts;
  for (const _TPointstruct& p : store.points) {
    const std::optional<Money> balance = Money::Read(FieldText(p.account));
    // A balance beyond the range of amounts cannot be drawn to the cent.
    if (!balance || balance->Cents() >= 0) continue;  // credits and even balances owe nothing
    debts.push_back({ChartName(p), FieldString(p.mailaka), Money::FromCents(-balance->Cents())});
  }
  // Largest debt first; equal debts by address, so that the order does not
  // depend on how the database happens to be stored.
  std::stable_sort(debts.begin(), debts.end(), [](const Debt& a, const Debt& b) {
    if (a.owed != b.owed) return a.owed > b.owed;
    return AddressBefore(a.address, b.address);
  });
  if (max_items == 0) max_items = 1;
  size_t shown = debts.size() <= max_items ? debts.size() : max_items - 1;
  std::vector<Debt> rows;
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
  for (const Debt& r : rows) largest = std::max(largest, r.owed.Cents());
  const int64_t divisor = largest / int64_t{UINT32_MAX} + 1;
  std::vector<ChartEntry> items;
  for (const Debt& r : rows) {
    // The amount keeps its minus sign: a debt never reads as a credit.
    items.push_back({AmountLabel(r.name, "-" + r.owed.Text()),
                     static_cast<uint32_t>(r.owed.Cents() / divisor), r.address});
  }
  return items;
}

std::vector<ChartEntry> IncomeEntries(const std::vector<JournalEvent>& events,
                                      const LocalTime& today, int months) {
  std::vector<std::string> keys;
  int year = today.year, month = today.month;
  for (int k = 0; k < months; ++k) {
    char key[16];
    std::snprintf(key, sizeof key, "%04d-%02d", year, month);
    keys.insert(keys.begin(), key);
    if (--month == 0) {
      month = 12;
      --year;
    }
  }
  std::vector<int64_t> cents(keys.size(), 0);
  for (const JournalEvent& e : events) {
    if ((e.kind != journal_kind::kPayment && e.kind != journal_kind::kReversal) ||
        e.field != "account" || !e.old_cents || !e.new_cents || e.time.size() < 7) {
      continue;
    }
    auto at = std::find(keys.begin(), keys.end(), e.time.substr(0, 7));
    if (at != keys.end()) cents[static_cast<size_t>(at - keys.begin())] += *e.new_cents - *e.old_cents;
  }
  std::vector<ChartEntry> items;
  for (size_t k = 0; k < keys.size(); ++k) {
    const int64_t c = std::clamp<int64_t>(cents[k], 0, UINT32_MAX);
    items.push_back({keys[k], static_cast<uint32_t>(c), keys[k]});
  }
  return items;
}

namespace {

void Stats(const Context& ctx, const std::string& png, const std::string& svg,
           const std::string& chart, int width, int height) {
  Store store;
  LoadOrFail(ctx, &store);
  const Statistics s = ComputeStatistics(store);
  Say("Points:                 %zu\n", s.points);
  for (int k = 0; k < 4; ++k) {
    Say("  %-22s%zu\n", (std::string(StageName(k)) + ":").c_str(), s.by_stage[k]);
  }
  if (s.other_stage) Say("  %-22s%zu\n", (std::string(StageName(-1)) + ":").c_str(), s.other_stage);
  auto sum = [](const std::optional<Money>& m) { return m ? m->Text() : std::string("beyond range"); };
  Say("Sum of the balances:    %s\n", sum(s.account_sum).c_str());
  Say("  of which debts:       %s\n", sum(s.debt_sum).c_str());
  Say("Monthly income:         %s\n", sum(s.monthly_income).c_str());
  if (png.empty() && svg.empty()) return;

  const bool debts = chart == "debts" || chart == "balances";
  const std::vector<ChartEntry> entries = debts ? DebtEntries(store) : StageEntries(s);
#ifdef KVX_HAVE_CHART
  std::vector<chart::Item> items;
  for (const ChartEntry& e : entries) items.push_back({e.label, e.value});
  // Both are pies with a legend: the legend carries the exact amounts, while
  // the bar chart would print the bare 32-bit values beside the bars.
  const ULONG flags = CHS_PIE;
  // Cairo and fontconfig keep caches for the whole process; give them back
  // when the pictures are written, so that leak checkers see a clean exit.
  struct CacheRelease {
    ~CacheRelease() { chart::ReleaseGraphicsCaches(); }
  } release_caches;
  std::string error;
  if (!png.empty() && !chart::RenderToPng(png, width, height, flags, items, &error)) {
    Fail(kExitFailed, png + ": " + error);
  }
  if (!svg.empty() && !chart::RenderToSvg(svg, width, height, flags, items, &error)) {
    Fail(kExitFailed, svg + ": " + error);
  }
  if (!png.empty()) Say("Chart written to %s\n", png.c_str());
  if (!svg.empty()) Say("Chart written to %s\n", svg.c_str());
#else
  (void)entries;
  (void)width;
  (void)height;
  Fail(kExitFailed, "this kvx was built without the chart control");
#endif
}

}  // namespace

void AddStatsCommand(CLI::App& app, Context& ctx) {
  static std::string png, svg, chart = "stages";
  static int width = 640, height = 480;
  CLI::App* stats = app.add_subcommand(
      "stats", "The points by dunning stage, the account sum and the monthly income; with "
               "--png or --svg also as a chart");
  stats->add_option("--png", png, "write the chart as a PNG file");
  stats->add_option("--svg", svg, "write the chart as an SVG file");
  stats->add_option("--chart", chart,
                    "stages: a pie of the dunning stages with legend; debts (also balances): "
                    "a pie of the amounts owed, largest debtor first, credits left out")
      ->check(CLI::IsMember({"stages", "debts", "balances"}));
  stats->add_option("--width", width, "picture width in pixels")->check(CLI::Range(16, 8192));
  stats->add_option("--height", height, "picture height in pixels")->check(CLI::Range(16, 8192));
  stats->callback([&ctx] { Stats(ctx, png, svg, chart, width, height); });
}

}  // namespace kvx
