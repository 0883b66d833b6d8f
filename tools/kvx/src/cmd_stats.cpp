// stats: the points by dunning stage, the account sum and the monthly
// income as text, and as a chart drawn by the chart control into a file.
#include <cstdio>
#include <optional>

#include "commands.h"
#include "kvx_text.h"
#include "kvxsub.h"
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
                     static_cast<uint32_t>(s.by_stage[k])});
  }
  return items;
}

std::vector<ChartEntry> BalanceEntries(const Store& store) {
  std::vector<ChartEntry> items;
  for (const _TPointstruct& p : store.points) {
    // Bars have no sign: a bar is as tall as the balance in whole units,
    // and the label carries the amount with its sign.
    // A balance beyond the range of amounts shows its text and no bar.
    const std::optional<Money> balance = Money::Read(FieldText(p.account));
    std::string name = FieldString(p.firstname);
    if (name.empty()) name = FieldString(p.name);
    if (name.empty()) name = FieldString(p.mailaka);
    std::string label = name.substr(0, 18) + " " + (balance ? balance->Text() : FieldString(p.account));
    // Whole units, rounded half away from zero.
    const int64_t cents = balance ? balance->Cents() : 0;
    const uint64_t magnitude = (cents < 0 ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents));
    const uint64_t units = magnitude / 100 + (magnitude % 100 >= 50 ? 1 : 0);
    items.push_back({label, units >= 4294967295u ? 4294967295u : static_cast<uint32_t>(units)});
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

  const std::vector<ChartEntry> entries =
      chart == "balances" ? BalanceEntries(store) : StageEntries(s);
#ifdef KVX_HAVE_CHART
  std::vector<chart::Item> items;
  for (const ChartEntry& e : entries) items.push_back({e.label, e.value});
  const ULONG flags = chart == "balances" ? CHS_BAR : CHS_PIE;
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
                    "stages: a pie of the dunning stages with legend; balances: bars of the "
                    "balances per point")
      ->check(CLI::IsMember({"stages", "balances"}));
  stats->add_option("--width", width, "picture width in pixels")->check(CLI::Range(16, 8192));
  stats->add_option("--height", height, "picture height in pixels")->check(CLI::Range(16, 8192));
  stats->callback([&ctx] { Stats(ctx, png, svg, chart, width, height); });
}

}  // namespace kvx
