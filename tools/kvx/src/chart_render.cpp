// The charts of an installation as figures of the chart control.
#include "chart_render.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "kvx_history.h"
#include "kvx_journal.h"
#include "kvx_money.h"
#include "kvx_platform.h"
#include "kvx_text.h"
#include "stages.h"
#include "stats.h"
#ifdef KVX_HAVE_CHART
#include "kvx_chart_figure.h"
#endif

namespace kvx {
namespace {

using json = nlohmann::ordered_json;

// Turns the state and the history of an installation into a chart picture or a JSON object.
// RenderChartSvg and RenderChartPng both go through BuildFigure, which checks the size and picks a
// builder by chart name; the drawing call follows only when the builder succeeded. Pie charts are
// computed from the loaded store alone, while the income and monthly stage charts, like StatsJson,
// take their months from the journal through LoadHistory. The builders settle the font first,
// since header, notes, panel heights and widths are all derived from it. Without KVX_HAVE_CHART
// only the JSON works and the two render functions report an error.
std::string TodayText(const ChartOptions& o) {
  if (!o.today.empty()) return o.today;
  const LocalTime t = Now();
  char buf[16];
  // The zero padding matters: LoadHistory cuts the month out by position and compares months as
  // text, which matches calendar order only at fixed width.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

// An absent amount becomes words instead of a number, so a sum that has no value is not mistaken
// for zero.
std::string MoneyText(const std::optional<int64_t>& cents) {
  return cents ? Money::FromCents(*cents).Text() : std::string("beyond range");
}

// The journal of the installation, when it has one; a statistic never
// creates it.
bool OpenJournal(const Store& store, Journal* journal, bool* exists, std::string* error) {
  const std::string path = Journal::PathIn(store.dir);
  struct stat st;
  *exists = ::stat(path.c_str(), &st) == 0;
  // A missing journal is a success with *exists false; the result is false only when a file is
  // there and cannot be opened.
  return !*exists || journal->Open(path, error);
}

// The last snapshot of each month from `first` on, by month.
std::map<std::string, DailySnapshot> SnapshotsByMonth(Journal* journal, const std::string& first,
                                                      std::string* error, bool* ok) {
  std::vector<DailySnapshot> snaps;
  std::map<std::string, DailySnapshot> by_month;
  *ok = QuerySnapshots(journal, first + "-01", &snaps, error);
  // The key is the first seven characters, "2026-03" for "2026-03-31". A later entry overwrites an
  // earlier one of the same month, so keeping the last snapshot depends on QuerySnapshots
  // delivering them in day order. The move takes place inside the assignment, after the key was
  // read from s.day.
  for (DailySnapshot& s : snaps) by_month[s.day.substr(0, 7)] = std::move(s);
  return by_month;
}

// What LoadHistory gathers for one range of months. With `journal` false the income is all zeros
// and there are no snapshots.
struct History {
  std::vector<MonthAmount> income;                 // every month of the range
  std::map<std::string, DailySnapshot> snapshots;  // months that have one
  bool journal = false;
};

// Fills *h with the months that end at the month of TodayText. Returns false with *error set for a
// bad month count, a bad date or a failing journal; a journal that does not exist is no failure.
bool LoadHistory(const Store& store, const ChartOptions& o, History* h, std::string* error) {
  if (o.months < 1 || o.months > 60) {
    *error = "months: " + std::to_string(o.months) + " is outside 1..60";
    return false;
  }
  const std::string last = TodayText(o).substr(0, 7);
  // The current month counts as one of the range, hence the minus one: 12 months up to 2026-03
  // begin at 2025-04.
  const std::string first = MonthBefore(last, o.months - 1);
  // MonthBefore's empty answer is the sign that the date could not be read as a month.
  if (first.empty()) {
    *error = "today: \"" + o.today + "\" is no date YYYY-MM-DD";
    return false;
  }
  Journal journal;
  if (!OpenJournal(store, &journal, &h->journal, error)) return false;
  if (!h->journal) {
    // A negative distance steps one month forward. The zero entries keep one bar per month and let
    // IncomeFigure use front() and back() without a journal too.
    for (std::string m = first; m <= last; m = MonthBefore(m, -1)) h->income.push_back({m, 0});
    return true;
  }
  bool ok = false;
  h->snapshots = SnapshotsByMonth(&journal, first, error, &ok);
  // When the snapshots failed, the income query is skipped, so *error keeps the first cause.
  return ok && IncomeByMonth(&journal, first, last, &h->income, error);
}

// "2026-03" as "03/26", short enough to stand under a bar.
std::string MonthLabel(const std::string& month) {
  return month.substr(5, 2) + "/" + month.substr(2, 2);
}

#ifdef KVX_HAVE_CHART

constexpr uint32_t kSeriesBlue = 0x0072B2;

// Builds for example "Debts - Alpha (2:240/1) - 2026-03-05". Without a system name the address
// stands alone and unbracketed; without both, the middle part and its dash drop out.
std::string NodeTitle(const Store& store, const std::string& what, const std::string& today) {
  std::string node = FieldString(store.setup.sysname);
  const std::string aka = FieldString(store.setup.mailaka);
  if (!aka.empty()) node += node.empty() ? aka : " (" + aka + ")";
  return what + (node.empty() ? "" : " - " + node) + " - " + today;
}

// The whole-cent values of a bar chart shown as amounts: the texts that are
// bare numbers (values, the axis) become "1234,50".
std::string CentsAsMoney(const std::string& text) {
  // Eighteen digits always fit into 64 bits, so std::stoll below cannot throw for range. Anything
  // with another character, such as the label "03/26", is returned unchanged.
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return text;
  }
  return Money::FromCents(std::stoll(text)).Text();
}

// A bar chart wide enough that no two labels or value texts share a
// column: the window is widened to fit them.
int BarWindowWidth(const chart::Panel& p, double px, int wanted) {
  LONG widest = 0;
  uint32_t top = p.maximum;
  for (const chart::Item& it : p.items) {
    // The axis text shows the panel's maximum, which can have more digits than any bar, so the
    // larger of the two is measured.
    top = std::max(top, it.value);
    const std::string value = std::to_string(it.value);
    // The text is measured as it will be shown: with CentsAsMoney, 123450 becomes "1234,50", which
    // is wider than the bare number.
    widest = std::max({widest, pm::MeasureText(it.label, px).width,
                       pm::MeasureText(p.text_map ? p.text_map(value) : value, px).width});
  }
  const std::string t = std::to_string(top);
  const LONG a = pm::MeasureText(p.text_map ? p.text_map(t) : t, px).width;
  const int gap = 2, spare = 6;
  // The axis text plus one column per item, each as wide as the widest text. With an axis text of
  // 30 pixels and a widest text of 40, 12 items need 30 + 4 + 12 * 48 + 1 = 611 pixels and a
  // wanted 780 stays; 24 items need 1187 and widen the window.
  const int need = a + 4 + static_cast<int>(p.items.size()) * (widest + spare + gap) + 1;
  return std::max(wanted, need);
}

// The top of a bar chart's value axis: a round number (1, 2, 2.5 or 5 times
// a power of ten) high enough that the value text over the tallest bar stays
// below the axis text at the top, which the control writes at the same
// height as the top of the plot.
uint32_t NiceMaximum(uint32_t largest, int window_height, double px) {
  const pm::TextSize line = pm::MeasureText("0", px);
  const int64_t b = line.ascent + line.descent;  // the control's bottom margin
  const int64_t ph = window_height - 2 * b - 4;
  // What is left of the plot height once one text line and its spacing are kept free above the
  // tallest bar.
  const int64_t room = ph - b - 4;
  // An empty chart still gets a maximum of 1, so the axis never ends at zero. In a window too low
  // for any room the largest value itself is the top.
  if (largest == 0 || room <= 0) return std::max<uint32_t>(largest, 1);
  // Rounds largest * ph / room up. With a window of 300 and a line of 15 pixels, ph is 266 and
  // room 247, so a largest value of 100 needs 108, and the loop below picks 200. A positive room
  // implies a positive ph, so its conversion to unsigned keeps the value.
  const uint64_t need = (uint64_t{largest} * ph + room - 1) / room;
  // The candidates rise (1, 2, 5, 10, 20, 25, 50, 100 and so on), so the first that reaches `need`
  // is the smallest. The unit has 64 bits so that it can step past UINT32_MAX and end the loop
  // instead of wrapping.
  for (uint64_t unit = 1; unit <= UINT32_MAX; unit *= 10) {
    for (uint64_t tenths : {10, 20, 25, 50}) {
      if (unit * tenths % 10 != 0) continue;  // 2.5 needs a unit of 10 or more
      const uint64_t nice = unit * tenths / 10;
      // At a unit of 1000000000 the factor 5 exceeds 32 bits, and the result is then cut to
      // UINT32_MAX.
      if (nice >= need) return static_cast<uint32_t>(std::min<uint64_t>(nice, UINT32_MAX));
    }
  }
  return UINT32_MAX;
}

// A palette of 16 entries with white at index 0 and the same colour at 1 to 15, so the bars of a
// panel do not differ by item.
std::vector<uint32_t> OneColour(uint32_t rgb) {
  std::vector<uint32_t> palette(16, rgb);
  palette[0] = 0xFFFFFF;
  return palette;
}

// Pixels kept free at the left, the right and the bottom of the picture.
constexpr int kMargin = 10;

// Room for the title and subtitle at the top.
int HeaderHeight(double px) { return static_cast<int>(px * 1.4 * 1.3 + px * 1.3 + 18); }

// Draws the stages chart, and for the other names sent here ("debts" and "balances") the debts
// chart. Notes are settled before the panel height, because they take their space from it, and the
// height in turn limits how many legend rows the debts chart may have.
bool PieFigure(const Store& store, const ChartOptions& o, chart::Figure* f, std::string* error) {
  f->width = o.width ? o.width : 800;
  f->height = o.height ? o.height : 500;
  f->font_px = chart::FontFor(f->width, f->height);
  const std::string today = TodayText(o);
  const Statistics s = ComputeStatistics(store);
  chart::Panel p;
  p.left = kMargin;
  p.top = HeaderHeight(f->font_px);
  p.width = f->width - 2 * kMargin;
  p.percentages = true;
  const std::vector<Debtor> debtors = Debtors(store);
  if (o.chart != "stages" && debtors.empty()) f->notes.push_back("No point owes money.");
  // One text line per note: at a font of 20 pixels each takes 28.
  const int notes = static_cast<int>(f->notes.size() * (f->font_px * 1.3 + 2));
  p.height = f->height - p.top - kMargin - notes;
  // Checked before the legend is worked out and before a panel is added to the figure.
  if (p.height < 40 || p.width < 80) {
    *error = "the picture is too small for this chart";
    return false;
  }
  std::vector<ChartEntry> entries;
  if (o.chart == "stages") {
    f->title = NodeTitle(store, "Points by dunning stage", today);
    f->subtitle = std::to_string(s.points) + " points";
    entries = StageEntries(s);
    p.id = "stages";
  } else {
    f->title = NodeTitle(store, "Debts", today);
    // As many legend rows as fit the window (the control leaves out rows
    // below its bottom), at most one per colour.
    const pm::TextSize line = pm::MeasureText("Xg", f->font_px);
    const int row = line.ascent + line.descent;
    // With a panel of 200 pixels and rows of 20 this is (200 - 20 - 8) / 20 + 1 = 9 rows. The
    // lower limit of 1 also keeps a negative result from turning into a huge size_t.
    const size_t fit = static_cast<size_t>(std::max(1, (p.height - row - 8) / row + 1));
    entries = DebtEntries(store, std::min<size_t>(15, fit));
    // Counts all debtors, not just the entries that found room in the legend.
    f->subtitle = std::to_string(debtors.size()) + " of " + std::to_string(s.points) +
                  " points owe " + MoneyText(s.debt_sum ? std::optional<int64_t>(s.debt_sum->Cents())
                                                        : std::nullopt);
    p.id = "debts";
  }
  for (const ChartEntry& e : entries) p.items.push_back({e.label, e.value});
  f->panels.push_back(std::move(p));
  return true;
}

// Draws one bar per month. The steps build on each other: the notes fix the panel height, the
// height fixes the axis maximum, and the maximum's text is part of the width, which finally sets
// the width of the picture.
bool IncomeFigure(const Store& store, const ChartOptions& o, chart::Figure* f, std::string* error) {
  History h;
  if (!LoadHistory(store, o, &h, error)) return false;
  f->width = o.width ? o.width : 800;
  f->height = o.height ? o.height : 450;
  f->font_px = chart::FontFor(f->width, f->height);
  const std::string today = TodayText(o);
  f->title = NodeTitle(store, "Income per month", today);
  Money total;
  chart::Panel p;
  p.id = "income";
  p.flags = CHS_BAR;
  p.palette = OneColour(kSeriesBlue);
  p.text_map = CentsAsMoney;
  bool negative = false;
  for (const MonthAmount& m : h.income) {
    total = total.Plus(Money::FromCents(m.cents)).value_or(total);
    // A month whose reversals exceed its payments has no bar (the chart
    // draws no negative values); the JSON keeps its amount.
    negative = negative || m.cents < 0;
    // Items hold unsigned 32-bit values. Without the clamp a month of -500 cents would wrap to
    // 4294966796 and dwarf every other bar.
    const int64_t shown = std::clamp<int64_t>(m.cents, 0, UINT32_MAX);
    p.items.push_back({MonthLabel(m.month), static_cast<uint32_t>(shown)});
  }
  // front() and back() need at least one month, which the lower limit of 1 in LoadHistory provides
  // for.
  f->subtitle = "Payments less reversals, " + h.income.front().month + " to " +
                h.income.back().month + ": " + total.Text();
  if (!h.journal) f->notes.push_back("The installation has no journal yet.");
  if (negative) f->notes.push_back("A month with more reversals than payments is shown as 0.");
  p.left = kMargin;
  p.top = HeaderHeight(f->font_px);
  const int notes = static_cast<int>(f->notes.size() * (f->font_px * 1.3 + 2));
  p.height = f->height - p.top - kMargin - notes;
  uint32_t largest = 0;
  for (const chart::Item& it : p.items) largest = std::max(largest, it.value);
  p.maximum = NiceMaximum(largest, p.height, f->font_px);
  p.width = BarWindowWidth(p, f->font_px, f->width - 2 * kMargin);
  // The picture follows the panel, so with many months or long amounts it can become wider than
  // the width asked for.
  f->width = p.width + 2 * kMargin;
  if (p.height < 40) {
    *error = "the picture is too small for this chart";
    return false;
  }
  f->panels.push_back(std::move(p));
  return true;
}

// Stacks four bar panels, one for each stage from 0 to 3, over the same months. Widths and maximum
// are set in a second pass, since both depend on all four panels.
bool StagesHistoryFigure(const Store& store, const ChartOptions& o, chart::Figure* f,
                         std::string* error) {
  History h;
  if (!LoadHistory(store, o, &h, error)) return false;
  // Also catches an installation without a journal, and guards the begin() and rbegin() used for
  // the subtitle.
  if (h.snapshots.empty()) {
    *error = "the journal holds no daily snapshot of these months yet (kvx_com's daily run "
             "takes one each day)";
    return false;
  }
  f->width = o.width ? o.width : 800;
  f->height = o.height ? o.height : 760;
  f->font_px = chart::FontFor(f->width, f->height * 2 / 3);
  f->title = NodeTitle(store, "Points by dunning stage per month", TodayText(o));
  f->subtitle = "Each month as its last daily snapshot found it, " + h.snapshots.begin()->first +
                " to " + h.snapshots.rbegin()->first;
  const int top = HeaderHeight(f->font_px);
  const int heading = static_cast<int>(f->font_px * 1.3 + 6);
  // Each stage gets a quarter of what the header leaves. At 760 pixels high with a font of 16, the
  // header takes 67, each stage 170 and its heading 26, which leaves a window of 140.
  const int each = (f->height - top - kMargin) / 4;
  int width = f->width - 2 * kMargin;
  for (int k = 0; k < 4; ++k) {
    chart::Panel p;
    p.id = "stage" + std::to_string(k);
    p.flags = CHS_BAR;
    p.heading = StageName(k);
    p.palette = OneColour(pm::ColourRgb(1 + k));  // the stage's own colour
    for (const auto& [month, snap] : h.snapshots) {
      // A month without a snapshot gets no bar at all, so a gap in the records is not shown as a
      // count of zero.
      p.items.push_back({MonthLabel(month), static_cast<uint32_t>(snap.figures.by_stage[k])});
    }
    p.left = kMargin;
    p.top = top + k * each + heading;
    p.height = each - heading - 4;
    if (p.height < 30) {
      *error = "the picture is too small for this chart";
      return false;
    }
    // The width so far goes in as the wanted one, so it can only grow and ends as the widest need
    // of the four.
    width = std::max(width, BarWindowWidth(p, f->font_px, width));
    f->panels.push_back(std::move(p));
  }
  // One maximum for all four, so that equal heights mean equal counts.
  uint32_t top_count = 0;
  for (const chart::Panel& p : f->panels)
    for (const chart::Item& it : p.items) top_count = std::max(top_count, it.value);
  for (chart::Panel& p : f->panels) {
    p.width = width;
    p.maximum = NiceMaximum(top_count, p.height, f->font_px);
  }
  f->width = width + 2 * kMargin;
  return true;
}

// Checks the request, then lets one builder fill *f. On false the figure may be half filled and
// must not be drawn.
bool BuildFigure(const Store& store, const ChartOptions& o, chart::Figure* f, std::string* error) {
  // Zero passes, because it stands for the builder's own default size.
  if ((o.width && (o.width < 16 || o.width > 8192)) ||
      (o.height && (o.height < 16 || o.height > 8192))) {
    *error = "the picture size lies outside 16..8192 pixels";
    return false;
  }
  const std::string& c = o.chart;
  bool ok = false;
  if (c == "stages" || c == "debts" || c == "balances") ok = PieFigure(store, o, f, error);
  else if (c == "income") ok = IncomeFigure(store, o, f, error);
  else if (c == "stages-history") ok = StagesHistoryFigure(store, o, f, error);
  else *error = "chart \"" + c + "\": not one of stages, debts, income, stages-history";
  f->link = o.link;
  return ok;
}

#endif  // KVX_HAVE_CHART

}  // namespace

// The names BuildFigure accepts; a new chart must be entered in both places. The list is built on
// the first call and lives until the program ends, so the reference stays valid.
const std::vector<std::string>& ChartNames() {
  static const std::vector<std::string> names = {"stages", "debts", "balances", "income",
                                                 "stages-history"};
  return names;
}

bool RenderChartSvg(const Store& store, const ChartOptions& options, std::string* svg,
                    std::string* error) {
#ifdef KVX_HAVE_CHART
  chart::Figure f;
  // The drawing runs only after a successful build, so the builder's error text reaches the caller
  // untouched.
  return BuildFigure(store, options, &f, error) && chart::FigureToSvg(f, svg, error);
#else
  (void)store, (void)options, (void)svg;
  *error = "this kvx was built without the chart control";
  return false;
#endif
}

bool RenderChartPng(const Store& store, const ChartOptions& options, const std::string& path,
                    std::string* error) {
#ifdef KVX_HAVE_CHART
  chart::Figure f;
  return BuildFigure(store, options, &f, error) && chart::FigureToPng(f, path, error);
#else
  (void)store, (void)options, (void)path;
  *error = "this kvx was built without the chart control";
  return false;
#endif
}

// Collects everything in a local object and moves it to *out at the very end, so a failing history
// leaves *out as it was.
bool StatsJson(const Store& store, const ChartOptions& options, json* out, std::string* error) {
  const Statistics s = ComputeStatistics(store);
  // A sum without a value becomes JSON null in both forms, the text and the cents.
  auto cents = [](const std::optional<Money>& m) { return m ? json(m->Cents()) : json(); };
  auto text = [](const std::optional<Money>& m) { return m ? json(m->Text()) : json(); };
  json j;
  j["date"] = TodayText(options);
  j["node"] = FieldString(store.setup.mailaka);
  j["points"] = s.points;
  json stages = json::array();
  for (int k = 0; k < 4; ++k) {
    stages.push_back({{"stage", k}, {"name", StageName(k)}, {"points", s.by_stage[k]}});
  }
  j["stages"] = stages;
  // Points whose stage is not one of the four above, kept apart from them.
  j["other_stage"] = s.other_stage;
  j["account_sum"] = text(s.account_sum);
  j["account_sum_cents"] = cents(s.account_sum);
  j["debt_sum"] = text(s.debt_sum);
  j["debt_sum_cents"] = cents(s.debt_sum);
  j["monthly_income"] = text(s.monthly_income);
  j["monthly_income_cents"] = cents(s.monthly_income);
  json debtors = json::array();
  for (const Debtor& d : Debtors(store)) {
    debtors.push_back({{"point", d.address}, {"name", Cp850ToUtf8(d.name)},
                       {"balance", "-" + d.owed.Text()}, {"balance_cents", -d.owed.Cents()}});
  }
  j["debtors"] = debtors;
  History h;
  if (!LoadHistory(store, options, &h, error)) return false;
  json income = json::array();
  for (const MonthAmount& m : h.income) {
    income.push_back({{"month", m.month}, {"amount", Money::FromCents(m.cents).Text()},
                      {"cents", m.cents}});
  }
  j["income_by_month"] = income;
  json months = json::array();
  // The map is sorted by its key, so the rows come out in month order; months without a snapshot
  // have no row.
  for (const auto& [month, snap] : h.snapshots) {
    json row = {{"month", month}, {"snapshot", snap.day}, {"points", snap.figures.points}};
    json by = json::array();
    for (int k = 0; k < 4; ++k) by.push_back(snap.figures.by_stage[k]);
    row["stages"] = by;
    row["account_sum_cents"] = snap.figures.account_cents ? json(*snap.figures.account_cents) : json();
    row["debt_sum_cents"] = snap.figures.debt_cents ? json(*snap.figures.debt_cents) : json();
    row["monthly_income_cents"] =
        snap.figures.income_cents ? json(*snap.figures.income_cents) : json();
    months.push_back(row);
  }
  j["stages_by_month"] = months;
  // Lets a reader tell months without income from an installation that has no journal, as both
  // give zeros above.
  j["journal"] = h.journal;
  *out = std::move(j);
  return true;
}

}  // namespace kvx
