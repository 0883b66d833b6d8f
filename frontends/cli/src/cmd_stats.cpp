// stats: the points by dunning stage, the account sum and the monthly
// income as text, and as a chart drawn by the chart control into a file.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <tuple>

#include "commands.h"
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

namespace {

// Holds the parsed command line of `stats`, which Stats turns into chart options, text, JSON or
// picture files. CLI11 fills it while parsing, so the values here are the defaults: the stages
// chart over 12 months. Stats replaces `chart` with the first word of `chart_words` when there is
// one.
struct StatsOptions {
  std::string png, svg, output, format, chart = "stages";
  std::vector<std::string> chart_words;  // --chart NAME [POINT]
  // Width and height stay 0 when not given and are passed on like that; the range checks apply
  // only to values typed by the user.
  int width = 0, height = 0, months = 12;
  bool json = false;
};

// The format of --output: --format when given, else the file's extension.
std::string OutputFormat(const StatsOptions& o) {
  // The explicit format wins over the name: `-o out.png --format svg` writes SVG into out.png.
  if (!o.format.empty()) return o.format;
  // Only what follows the last dot counts: "a.b.PNG" gives "png". A name without a dot gives an
  // empty extension and is refused, as is "my.dir/chart", whose rest is "dir/chart".
  const size_t dot = o.output.rfind('.');
  std::string ext = dot == std::string::npos ? "" : o.output.substr(dot + 1);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be in a plain char.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "png" || ext == "svg") return ext;
  Fail(kExitRefused, Format(_("%s: say --format png or --format svg (the name ends in neither)"),
                            o.output.c_str()));
}

// The address of the point `spec` names (an address, .N or a unique part of
// its name); a point no longer in the list by its address, for its history.
std::string PointAddressOrFail(const Store& store, const std::string& spec) {
  // The typed text is UTF-8 while the records are code page 850, so it is converted before the
  // search.
  const PointLookup found =
      FindPoint(store.points, FieldText(store.setup.mailaka), Utf8ToCp850(spec));
  if (found.outcome == PointLookup::kFound) return PointAddressText(store.points[found.index]);
  _netaddr a;
  // Only a text that parses as an address gets past a failed lookup. For a name or an ambiguous
  // part of one, the lookup's own message is shown, converted back to UTF-8.
  if (!ParsePointAddress(spec, &a)) Fail(kExitRefused, Cp850ToUtf8(found.message));
  return FormatAddress(a);
}

// Takes the options by value because `chart` is overwritten below. The chart choice is checked
// first, then either the JSON or the text figures are printed, and the pictures come last.
void Stats(const Context& ctx, StatsOptions o) {
  Store store;
  LoadOrFail(ctx, &store);
  ChartOptions chart;
  if (!o.chart_words.empty()) o.chart = o.chart_words[0];
  const auto& names = ChartNames();
  // Checked before the first output, so a wrong chart name leaves no half-printed report.
  if (std::find(names.begin(), names.end(), o.chart) == names.end()) {
    Fail(kExitRefused, Format(_("--chart %s: not one of stages, debts, balances, income, "
                                "stages-history, accounts, point"),
                              o.chart.c_str()));
  }
  // The chart "point" needs exactly two words, itself and the point; every other chart takes one.
  // `--chart income .7` is refused rather than ignoring the .7.
  if (o.chart == "point") {
    if (o.chart_words.size() != 2) Fail(kExitRefused, _("--chart point: say which point (--chart point 2:240/100.5)"));
    chart.point = PointAddressOrFail(store, o.chart_words[1]);
  } else if (o.chart_words.size() > 1) {
    Fail(kExitRefused,
         Format(_("--chart %s: takes no point (only --chart point P does)"), o.chart.c_str()));
  }
  chart.chart = o.chart;
  chart.width = o.width;
  chart.height = o.height;
  chart.months = o.months;
  std::string error;
  // The JSON goes out alone, with no text lines around it that would spoil it for a program
  // reading it. This branch returns before the list of picture files is built.
  if (o.json) {
    nlohmann::ordered_json j;
    if (!StatsJson(store, chart, &j, &error)) Fail(kExitFailed, error);
    std::fputs((j.dump(2) + "\n").c_str(), stdout);
    return;
  }
  const Statistics s = ComputeStatistics(store);
  Tell("Points:                 %zu\n", s.points);
  // Converted to code page 850 before printing, because the %-22s below pads by bytes.
  auto stage = [](int k) { return Utf8ToCp850(_(StageName(k))) + ":"; };
  for (int k = 0; k < 4; ++k) Say("  %-22s%zu\n", stage(k).c_str(), s.by_stage[k]);
  // Points whose status is outside 0 to 3 get a line of their own, and only if there are such
  // points.
  if (s.other_stage) Say("  %-22s%zu\n", stage(-1).c_str(), s.other_stage);
  // A sum without a value is shown as "beyond range" instead of a wrong figure.
  auto sum = [](const std::optional<Money>& m) {
    return m ? m->Text() : Utf8ToCp850(_("beyond range"));
  };
  Tell("Sum of the balances:    %s\n", sum(s.account_sum).c_str());
  Tell("  of which debts:       %s\n", sum(s.debt_sum).c_str());
  Tell("Monthly income:         %s\n", sum(s.monthly_income).c_str());
  if (chart.chart == "point") {
    // The point's figures as the chart has them.
    nlohmann::ordered_json j;
    // The text takes its figures from the same document as --json, so both show the same months
    // and amounts.
    if (!StatsJson(store, chart, &j, &error)) Fail(kExitFailed, error);
    const auto& p = j["point_history"];
    // The document's texts are UTF-8; the console takes code page 850.
    const std::string name = Utf8ToCp850(p["name"].get<std::string>());
    Tell("Payments of %s%s less reversals, per month:\n", p["point"].get<std::string>().c_str(),
        name.empty() ? "" : (" (" + name + ")").c_str());
    for (const auto& m : p["by_month"]) {
      Say("  %s %12s\n", m["month"].get<std::string>().c_str(), m["amount"].get<std::string>().c_str());
    }
  }

  // Several pictures can come from one run: `--png a.png -o b.svg` writes both. The list is
  // completed first, so an --output name without a usable format fails before any file is written.
  std::vector<std::pair<std::string, std::string>> files;  // path, format
  if (!o.png.empty()) files.push_back({o.png, "png"});
  if (!o.svg.empty()) files.push_back({o.svg, "svg"});
  if (!o.output.empty()) files.push_back({o.output, OutputFormat(o)});
  if (files.empty()) return;
#ifdef KVX_HAVE_CHART
  // Cairo and fontconfig keep caches for the whole process; give them back
  // when the pictures are written, so that leak checkers see a clean exit.
  struct CacheRelease {
    ~CacheRelease() { chart::ReleaseGraphicsCaches(); }
  } release_caches;
#endif
  // Stops at the first file that fails; those written before it remain.
  for (const auto& [path, format] : files) {
    bool ok;
    if (format == "png") {
      ok = RenderChartPng(store, chart, path, &error);
    } else {
      std::string doc;
      // The SVG is built in memory, and the && keeps a failed rendering from being written over an
      // existing file.
      ok = RenderChartSvg(store, chart, &doc, &error) && AtomicWriteFile(path, doc, &error);
    }
    if (!ok) Fail(kExitFailed, path + ": " + error);
    Tell("Chart written to %s\n", path.c_str());
  }
}

}  // namespace

void AddStatsCommand(CLI::App& app, Context& ctx) {
  // Static because CLI11 writes into it during parsing, after this function has returned, and the
  // callback reads it later still.
  static StatsOptions o;
  CLI::App* stats = app.add_subcommand(
      "stats", _("The points by dunning stage, the account sum and the monthly income; with "
                 "--output (or --png, --svg) also as a chart, with --json every figure behind "
                 "the charts"));
  stats->add_option("-o,--output", o.output,
                    _("write the chart to this file, as PNG or SVG by its extension or --format"));
  stats->add_option("--format", o.format, _("png or svg: the format of --output"))
      ->check(CLI::IsMember({"png", "svg"}));
  stats->add_option("--png", o.png, _("write the chart as a PNG file"));
  stats->add_option("--svg", o.svg, _("write the chart as an SVG file"));
  // Takes one or two words into a list; whether the second is allowed depends on the first, so
  // Stats checks that and not the parser.
  stats->add_option("--chart", o.chart_words,
                    _("stages: a pie of the dunning stages; debts (also balances): a pie of the "
                      "amounts owed, largest first; income: bars of the money received per month; "
                      "stages-history: bars of the points per dunning stage per month; accounts: "
                      "bars of the sum of all accounts per month (its last daily snapshot; empty "
                      "without one); point P: bars of one point's payments less reversals per "
                      "month. Amounts below zero hang below the zero line in the alarm colour"))
      ->expected(1, 2)
      ->type_name(_("NAME [POINT]"));
  // A value outside the range is rejected during parsing, so Stats sees 1 to 60 months.
  stats->add_option("--months", o.months,
                    _("income, stages-history, accounts, point: the months shown, up to this one"))
      ->check(CLI::Range(1, 60));
  stats->add_option("--width", o.width,
                    _("picture width in pixels (a bar chart grows to fit its labels)"))
      ->check(CLI::Range(16, 8192));
  stats->add_option("--height", o.height, _("picture height in pixels"))->check(CLI::Range(16, 8192));
  stats->add_flag("--json", o.json, _("print every figure behind the charts as JSON"));
  stats->callback([&ctx] { Stats(ctx, o); });
}

}  // namespace kvx
