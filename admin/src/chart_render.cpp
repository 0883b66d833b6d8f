// The charts of an installation as figures of the chart control.
#include "kvx_admin/chart_render.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "kvx_history.h"
#include "kvx_journal.h"
#include "kvx_money.h"
#include "kvx_platform.h"
#include "kvx_point_names.h"
#include "kvx_text.h"
#include "kvx_admin/stages.h"
#include "kvx_admin/stats.h"
#ifdef KVX_HAVE_CHART
#include "kvx_chart_figure.h"
#endif

namespace kvx {
namespace {

using json = nlohmann::ordered_json;

std::string TodayText(const ChartOptions& o) {
  if (!o.today.empty()) return o.today;
  const LocalTime t = Now();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

std::string MoneyText(const std::optional<int64_t>& cents) {
  return cents ? Money::FromCents(*cents).Text() : std::string("beyond range");
}

// The journal of the installation, when it has one; a statistic never
// creates it.
bool OpenJournal(const Store& store, Journal* journal, bool* exists, std::string* error) {
  const std::string path = Journal::PathIn(store.dir);
  struct stat st;
  *exists = ::stat(path.c_str(), &st) == 0;
  return !*exists || journal->Open(path, error);
}

// The last snapshot of each month from `first` on, by month.
std::map<std::string, DailySnapshot> SnapshotsByMonth(Journal* journal, const std::string& first,
                                                      std::string* error, bool* ok) {
  std::vector<DailySnapshot> snaps;
  std::map<std::string, DailySnapshot> by_month;
  *ok = QuerySnapshots(journal, first + "-01", &snaps, error);
  for (DailySnapshot& s : snaps) by_month[s.day.substr(0, 7)] = std::move(s);
  return by_month;
}

struct History {
  std::vector<MonthAmount> income;                 // every month of the range
  std::map<std::string, DailySnapshot> snapshots;  // months that have one
  bool journal = false;
};

bool LoadHistory(const Store& store, const ChartOptions& o, History* h, std::string* error) {
  if (o.months < 1 || o.months > 60) {
    *error = "months: " + std::to_string(o.months) + " is outside 1..60";
    return false;
  }
  const std::string last = TodayText(o).substr(0, 7);
  const std::string first = MonthBefore(last, o.months - 1);
  if (first.empty()) {
    *error = "today: \"" + o.today + "\" is no date YYYY-MM-DD";
    return false;
  }
  Journal journal;
  if (!OpenJournal(store, &journal, &h->journal, error)) return false;
  if (!h->journal) {
    for (std::string m = first; m <= last; m = MonthBefore(m, -1)) h->income.push_back({m, 0});
    return true;
  }
  bool ok = false;
  h->snapshots = SnapshotsByMonth(&journal, first, error, &ok);
  return ok && IncomeByMonth(&journal, first, last, &h->income, error);
}

// The bookings of one point and what they add up to per month.
struct PointHistory {
  std::string address;
  std::string name;  // code page 850; empty for a point no longer in the list
  std::vector<JournalEvent> bookings;  // payments and reversals, oldest first
  std::vector<MonthAmount> months;     // every month of the range
};

bool LoadPointHistory(const Store& store, const ChartOptions& o, PointHistory* ph,
                      std::string* error) {
  History h;  // checks the months and gives their range
  if (!LoadHistory(store, o, &h, error)) return false;
  ph->address = o.point;
  bool known = false;
  for (const _TPointstruct& p : store.points) {
    if (PointAddressText(p) != o.point) continue;
    known = true;
    ph->name = PointDisplayName(p);
  }
  if (h.journal) {
    Journal journal;
    bool exists = false;
    std::vector<JournalEvent> events;
    JournalFilter filter;
    filter.point = o.point;
    if (!OpenJournal(store, &journal, &exists, error) || !journal.Query(filter, &events, error)) {
      return false;
    }
    for (JournalEvent& e : events) {
      if ((e.kind == "payment" || e.kind == "reversal") && e.field == "account" && e.old_cents &&
          e.new_cents) {
        ph->bookings.push_back(std::move(e));
      }
    }
  }
  if (ph->bookings.empty()) {
    *error = known ? "point " + o.point + ": the journal holds no payment or reversal of it"
                   : "point " + o.point + ": no such point, and the journal holds no payment of it";
    return false;
  }
  std::map<std::string, Money> by_month;
  for (const JournalEvent& e : ph->bookings) {
    Money& sum = by_month[e.time.substr(0, 7)];
    const std::optional<Money> next = sum.Plus(Money::FromCents(*e.new_cents - *e.old_cents));
    if (!next) {
      *error = "point " + o.point + ": a month's sum lies beyond the range of amounts";
      return false;
    }
    sum = *next;
  }
  for (const MonthAmount& m : h.income) {
    auto it = by_month.find(m.month);
    ph->months.push_back({m.month, it == by_month.end() ? 0 : it->second.Cents()});
  }
  return true;
}

// The month's account sum at its last daily snapshot; none for a month
// without a snapshot (or whose sum lay beyond the range of amounts).
std::vector<std::pair<std::string, std::optional<int64_t>>> AccountSums(const History& h) {
  std::vector<std::pair<std::string, std::optional<int64_t>>> out;
  for (const MonthAmount& m : h.income) {
    auto it = h.snapshots.find(m.month);
    out.push_back({m.month, it == h.snapshots.end() ? std::nullopt : it->second.figures.account_cents});
  }
  return out;
}

// "2026-03" as "03/26", short enough to stand under a bar.
std::string MonthLabel(const std::string& month) {
  return month.substr(5, 2) + "/" + month.substr(2, 2);
}

#ifdef KVX_HAVE_CHART

constexpr uint32_t kSeriesBlue = 0x0072B2;

std::string NodeTitle(const Store& store, const std::string& what, const std::string& today) {
  std::string node = FieldString(store.setup.sysname);
  const std::string aka = FieldString(store.setup.mailaka);
  if (!aka.empty()) node += node.empty() ? aka : " (" + aka + ")";
  return what + (node.empty() ? "" : " - " + node) + " - " + today;
}

// A bar chart wide enough that no two labels or value texts share a
// column: the window is widened to fit them.
int BarWindowWidth(const chart::Panel& p, double px, int wanted) {
  LONG widest = 0;
  uint32_t top = p.maximum;
  for (const chart::Item& it : p.items) {
    top = std::max(top, it.value);
    const std::string value = std::to_string(it.value);
    widest = std::max({widest, pm::MeasureText(it.label, px).width,
                       pm::MeasureText(p.text_map ? p.text_map(value) : value, px).width});
  }
  const std::string t = std::to_string(top);
  const LONG a = pm::MeasureText(p.text_map ? p.text_map(t) : t, px).width;
  const int gap = 2, spare = 6;
  const int need = a + 4 + static_cast<int>(p.items.size()) * (widest + spare + gap) + 1;
  return std::max(wanted, need);
}

// The smallest round number (1, 2, 2.5 or 5 times a power of ten) of at
// least `need`.
uint64_t RoundAtLeast(uint64_t need) {
  for (uint64_t unit = 1; unit <= UINT32_MAX; unit *= 10) {
    for (uint64_t tenths : {10, 20, 25, 50}) {
      if (unit * tenths % 10 != 0) continue;  // 2.5 needs a unit of 10 or more
      const uint64_t nice = unit * tenths / 10;
      if (nice >= need) return nice;
    }
  }
  return UINT32_MAX;
}

// The top of a bar chart's value axis: a round number (1, 2, 2.5 or 5 times
// a power of ten) high enough that the value text over the tallest bar stays
// below the axis text at the top, which the control writes at the same
// height as the top of the plot.
uint32_t NiceMaximum(uint32_t largest, int window_height, double px) {
  const pm::TextSize line = pm::MeasureText("0", px);
  const int64_t b = line.ascent + line.descent;  // the control's bottom margin
  const int64_t ph = window_height - 2 * b - 4;
  const int64_t room = ph - b - 4;
  if (largest == 0 || room <= 0) return std::max<uint32_t>(largest, 1);
  const uint64_t need = (uint64_t{largest} * ph + room - 1) / room;
  return static_cast<uint32_t>(std::min<uint64_t>(RoundAtLeast(need), UINT32_MAX));
}

std::vector<uint32_t> OneColour(uint32_t rgb) {
  std::vector<uint32_t> palette(16, rgb);
  palette[0] = 0xFFFFFF;
  return palette;
}

constexpr int kMargin = 10;

// Room for the title and subtitle at the top.
int HeaderHeight(double px) { return static_cast<int>(px * 1.4 * 1.3 + px * 1.3 + 18); }

// A bar of a chart of amounts: its label and amount in cents; none: no
// figure for it (the column stays empty).
struct SignedItem {
  std::string label;
  std::optional<int64_t> cents;
  // An amount of 0 is written only where an empty column means something
  // else; a row of "0,00" under empty months says nothing.
  bool zero_written = false;
};

bool DigitsOnly(const std::string& t) {
  return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
}

// Bars of amounts with their sign, below the header of `f` and above its
// notes. The chart draws no negative values, so the amounts take two
// windows on one scale: the credits rise from the zero line in the upper
// window, the debits hang from it in a mirrored window below, in the alarm
// colour, and the month labels run between. Every amount is written by the
// host, to the cent with its sign, at its bar. The lower window is the first
// panel (it is painted first, the upper one covers its empty top margin).
// The two windows of a signed bar chart: the amounts above the zero line in
// the upper one, those below it (drawn upside down) in the lower one. The
// chart's values are 32-bit: larger amounts are all drawn divided alike;
// their texts stay exact.
struct SignedPanels {
  chart::Panel up, down;
  int64_t divisor = 1;
  uint32_t most_up = 0, most_down = 0;  // the largest bar of each window
  LONG widest = 0;                      // the widest label or amount text
};

SignedPanels MakeSignedPanels(const std::string& id, const std::vector<SignedItem>& items,
                              double px) {
  SignedPanels sp;
  int64_t pos = 0, neg = 0;
  for (const SignedItem& it : items) {
    if (!it.cents) continue;
    pos = std::max(pos, *it.cents);
    neg = std::max(neg, *it.cents == INT64_MIN ? INT64_MAX : -*it.cents);
  }
  sp.divisor = std::max(pos, neg) / int64_t{UINT32_MAX} + 1;
  sp.most_up = static_cast<uint32_t>(pos / sp.divisor);
  sp.most_down = static_cast<uint32_t>(neg / sp.divisor);
  chart::Panel& up = sp.up;
  chart::Panel& down = sp.down;
  up.id = id;
  down.id = id + "-below";
  up.flags = down.flags = CHS_BAR;
  up.palette = OneColour(kSeriesBlue);
  down.palette = OneColour(pm::ColourRgb(4));  // the alarm colour, as for "passive"
  // The window writes the labels; the host the amounts and the axis texts.
  up.text_map = [](const std::string& t) { return DigitsOnly(t) ? std::string() : t; };
  down.text_map = [](const std::string&) { return std::string(); };
  down.mirrored = true;
  for (const SignedItem& it : items) {
    const int64_t c = it.cents.value_or(0);
    const std::string text =
        it.cents && (c != 0 || it.zero_written) ? Money::FromCents(c).Text() : "";
    up.items.push_back({it.label, static_cast<uint32_t>(c > 0 ? c / sp.divisor : 0)});
    down.items.push_back({it.label, static_cast<uint32_t>(c < 0 ? -(c / sp.divisor) : 0)});
    up.column_texts.push_back(c >= 0 ? text : "");
    down.column_texts.push_back(c < 0 ? text : "");
    sp.widest = std::max(
        {sp.widest, pm::MeasureText(it.label, px).width, pm::MeasureText(text, px).width});
  }
  return sp;
}

// The heights and top values of both windows in `room` pixels: the bars of
// both share what is left after their margins (`b` each; the lower window's
// top margin lies under the upper one's labels), on one scale.
bool SplitSignedHeights(SignedPanels* sp, int room, int b, double px, int* up_h, int* down_h,
                        std::string* error) {
  const uint32_t most_up = sp->most_up, most_down = sp->most_down;
  *up_h = room;
  *down_h = 0;
  uint32_t max_up = 0, max_down = 0;
  if (most_down == 0) {
    max_up = NiceMaximum(most_up, *up_h, px);
  } else {
    const int64_t bars = room - 3 * b - 8, least = b + 4;
    if (bars < 2 * least) {
      *error = "the picture is too small for this chart";
      return false;
    }
    const int64_t ph_up = std::clamp<int64_t>(
        bars * most_up / (int64_t{most_up} + most_down), least, bars - least);
    int64_t ph_down = bars - ph_up;
    *up_h = static_cast<int>(ph_up + 2 * b + 4);
    const uint64_t need = (uint64_t{most_down} * ph_up + ph_down - 1) / ph_down;
    max_up = NiceMaximum(
        static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(most_up, need), UINT32_MAX)),
        *up_h, px);
    max_down = static_cast<uint32_t>(
        std::min<uint64_t>((uint64_t{max_up} * ph_down + ph_up - 1) / ph_up, UINT32_MAX));
    // A round number at the bottom as well (a round one of its own, else a
    // tenth or twentieth of the top's multiple) where the lower window, made
    // shorter, holds it on the same scale (to half a pixel).
    std::vector<uint64_t> rounds{RoundAtLeast(most_down)};
    for (uint64_t step : {uint64_t{max_up} / 10, uint64_t{max_up} / 20}) {
      if (step > 0 && max_up % step == 0)
        rounds.push_back((most_down + step - 1) / step * step);
    }
    for (uint64_t round : rounds) {
      const uint64_t round_ph = (round * ph_up + max_up / 2) / max_up;
      if (round > UINT32_MAX || round_ph < 1 || round_ph > static_cast<uint64_t>(ph_down)) continue;
      max_down = static_cast<uint32_t>(round);
      ph_down = static_cast<int64_t>(round_ph);
      break;
    }
    *down_h = static_cast<int>(ph_down + 2 * b + 4);
  }
  if (*up_h < 40) {
    *error = "the picture is too small for this chart";
    return false;
  }
  sp->up.maximum = max_up;
  sp->down.maximum = max_down;
  return true;
}

// The axis texts in the money format, and the windows placed side by side
// with the figure widened where the columns need it.
void PlaceSignedPanels(SignedPanels* sp, size_t columns, int up_h, int down_h, int b,
                       chart::Figure* f) {
  chart::Panel& up = sp->up;
  chart::Panel& down = sp->down;
  const double px = f->font_px;
  up.axis_zero_text = Money().Text();
  if (sp->most_up || sp->most_down)
    up.axis_end_text = Money::FromCents(int64_t{up.maximum} * sp->divisor).Text();
  if (sp->most_down) down.axis_end_text = Money::FromCents(-int64_t{down.maximum} * sp->divisor).Text();
  LONG axis = 0;
  for (const std::string& t : {up.axis_zero_text, up.axis_end_text, down.axis_end_text})
    axis = std::max(axis, pm::MeasureText(t, px).width);
  const int left = kMargin + static_cast<int>(axis) + 8;
  const int gap = 2, spare = 6;
  const int need = 4 + static_cast<int>(columns) * (sp->widest + spare + gap) + 1;
  const int width = std::max(f->width - left - kMargin, need);
  f->width = left + width + kMargin;
  up.left = down.left = left;
  up.width = down.width = width;
  up.top = HeaderHeight(px);
  up.height = up_h;
  down.top = up.top + up_h - b;
  down.height = down_h;
  if (sp->most_down) f->panels.push_back(std::move(down));
  f->panels.push_back(std::move(up));
}

bool SignedBars(const std::string& id, const std::vector<SignedItem>& items, chart::Figure* f,
                std::string* error) {
  const double px = f->font_px;
  const pm::TextSize line = pm::MeasureText("0", px);
  const int b = line.ascent + line.descent;  // the control's margin under the value axis
  SignedPanels sp = MakeSignedPanels(id, items, px);
  const int notes = static_cast<int>(f->notes.size() * (px * 1.3 + 2));
  const int room = f->height - HeaderHeight(px) - kMargin - notes;
  int up_h = 0, down_h = 0;
  if (!SplitSignedHeights(&sp, room, b, px, &up_h, &down_h, error)) return false;
  PlaceSignedPanels(&sp, items.size(), up_h, down_h, b, f);
  return true;
}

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
  if (o.chart != "stages" && debtors.empty()) {
    // Nothing to draw: the picture says so under its title, as small as
    // that needs unless a height was asked for.
    f->title = NodeTitle(store, "Debts", today);
    f->subtitle = "0 of " + std::to_string(s.points) + " points owe money";
    f->notes.push_back("No point owes money.");
    if (!o.height) f->height = HeaderHeight(f->font_px) + static_cast<int>(f->font_px * 1.3) + kMargin;
    return true;
  }
  const int notes = static_cast<int>(f->notes.size() * (f->font_px * 1.3 + 2));
  p.height = f->height - p.top - kMargin - notes;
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
    const size_t fit = static_cast<size_t>(std::max(1, (p.height - row - 8) / row + 1));
    entries = DebtEntries(store, std::min<size_t>(15, fit));
    f->subtitle = std::to_string(debtors.size()) + " of " + std::to_string(s.points) +
                  " points owe " + MoneyText(s.debt_sum ? std::optional<int64_t>(s.debt_sum->Cents())
                                                        : std::nullopt);
    p.id = "debts";
  }
  for (const ChartEntry& e : entries) p.items.push_back({e.label, e.value});
  f->panels.push_back(std::move(p));
  return true;
}

// The size and text size of a chart of one row of bars.
void BarFigureSize(const ChartOptions& o, chart::Figure* f) {
  f->width = o.width ? o.width : 800;
  f->height = o.height ? o.height : 450;
  f->font_px = chart::FontFor(f->width, f->height);
}

// Months of money booked as bars; their sum, and whether one is negative.
Money MonthItems(const std::vector<MonthAmount>& months, std::vector<SignedItem>* items,
                 bool* negative) {
  Money total;
  for (const MonthAmount& m : months) {
    total = total.Plus(Money::FromCents(m.cents)).value_or(total);
    *negative = *negative || m.cents < 0;
    items->push_back({MonthLabel(m.month), m.cents});
  }
  return total;
}

bool HasSnapshots(const History& h, std::string* error) {
  if (!h.snapshots.empty()) return true;
  *error = "the journal holds no daily snapshot of these months yet (kvx_com's daily run "
           "takes one each day)";
  return false;
}

constexpr char kBelowBookings[] = "Below the line: months with more reversals than payments.";

bool IncomeFigure(const Store& store, const ChartOptions& o, chart::Figure* f, std::string* error) {
  History h;
  if (!LoadHistory(store, o, &h, error)) return false;
  BarFigureSize(o, f);
  f->title = NodeTitle(store, "Income per month", TodayText(o));
  std::vector<SignedItem> items;
  bool negative = false;
  const Money total = MonthItems(h.income, &items, &negative);
  f->subtitle = "Payments less reversals, " + h.income.front().month + " to " +
                h.income.back().month + ": " + total.Text();
  if (!h.journal) f->notes.push_back("The installation has no journal yet.");
  if (negative) f->notes.push_back(kBelowBookings);
  return SignedBars("income", items, f, error);
}

bool AccountsFigure(const Store& store, const ChartOptions& o, chart::Figure* f,
                    std::string* error) {
  History h;
  if (!LoadHistory(store, o, &h, error) || !HasSnapshots(h, error)) return false;
  BarFigureSize(o, f);
  f->title = NodeTitle(store, "Sum of the accounts per month", TodayText(o));
  f->subtitle = "Each month as its last daily snapshot found it, " + h.income.front().month +
                " to " + h.income.back().month;
  std::vector<SignedItem> items;
  bool gap = false, negative = false;
  for (const auto& [month, cents] : AccountSums(h)) {
    gap = gap || !cents;
    negative = negative || (cents && *cents < 0);
    items.push_back({MonthLabel(month), cents, true});
  }
  if (gap) f->notes.push_back("An empty column: no daily snapshot in that month (not a sum of 0).");
  if (negative) f->notes.push_back("Below the line: the points owed more than their credits.");
  return SignedBars("accounts", items, f, error);
}

bool PointFigure(const Store& store, const ChartOptions& o, chart::Figure* f, std::string* error) {
  PointHistory ph;
  if (!LoadPointHistory(store, o, &ph, error)) return false;
  BarFigureSize(o, f);
  const std::string who = ph.name.empty() ? ph.address : ph.name + " (" + ph.address + ")";
  f->title = NodeTitle(store, "Payments of " + who, TodayText(o));
  std::vector<SignedItem> items;
  bool negative = false;
  const Money total = MonthItems(ph.months, &items, &negative);
  f->subtitle = "Payments less reversals per month, " + ph.months.front().month + " to " +
                ph.months.back().month + ": " + total.Text();
  const std::string first = ph.months.front().month;
  size_t shown = 0;
  for (const JournalEvent& e : ph.bookings) shown += e.time.substr(0, 7) >= first;
  if (shown == 0) {
    f->notes.push_back("No booking in these months; the last was on " +
                       ph.bookings.back().time.substr(0, 10) + ".");
  }
  if (negative) f->notes.push_back(kBelowBookings);
  if (ph.name.empty()) f->notes.push_back("The point is no longer in the point list.");
  return SignedBars("point", items, f, error);
}

bool StagesHistoryFigure(const Store& store, const ChartOptions& o, chart::Figure* f,
                         std::string* error) {
  History h;
  if (!LoadHistory(store, o, &h, error) || !HasSnapshots(h, error)) return false;
  f->width = o.width ? o.width : 800;
  f->height = o.height ? o.height : 760;
  f->font_px = chart::FontFor(f->width, f->height * 2 / 3);
  f->title = NodeTitle(store, "Points by dunning stage per month", TodayText(o));
  f->subtitle = "Each month as its last daily snapshot found it, " + h.snapshots.begin()->first +
                " to " + h.snapshots.rbegin()->first;
  const int top = HeaderHeight(f->font_px);
  const int heading = static_cast<int>(f->font_px * 1.3 + 6);
  const int each = (f->height - top - kMargin) / 4;
  int width = f->width - 2 * kMargin;
  for (int k = 0; k < 4; ++k) {
    chart::Panel p;
    p.id = "stage" + std::to_string(k);
    p.flags = CHS_BAR;
    p.heading = StageName(k);
    p.palette = OneColour(pm::ColourRgb(1 + k));  // the stage's own colour
    for (const auto& [month, snap] : h.snapshots) {
      p.items.push_back({MonthLabel(month), static_cast<uint32_t>(snap.figures.by_stage[k])});
    }
    p.left = kMargin;
    p.top = top + k * each + heading;
    p.height = each - heading - 4;
    if (p.height < 30) {
      *error = "the picture is too small for this chart";
      return false;
    }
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

bool BuildFigure(const Store& store, const ChartOptions& o, chart::Figure* f, std::string* error) {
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
  else if (c == "accounts") ok = AccountsFigure(store, o, f, error);
  else if (c == "point") ok = PointFigure(store, o, f, error);
  else *error = "chart \"" + c + "\": not one of stages, debts, income, stages-history, accounts, point";
  f->link = o.link;
  return ok;
}

#endif  // KVX_HAVE_CHART

}  // namespace

const std::vector<std::string>& ChartNames() {
  static const std::vector<std::string> names = {"stages", "debts", "balances", "income",
                                                 "stages-history", "accounts", "point"};
  return names;
}

bool RenderChartSvg(const Store& store, const ChartOptions& options, std::string* svg,
                    std::string* error) {
#ifdef KVX_HAVE_CHART
  chart::Figure f;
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

bool ChartPictureSize(const Store& store, const ChartOptions& options, int* width, int* height,
                      std::string* error) {
#ifdef KVX_HAVE_CHART
  chart::Figure f;
  if (!BuildFigure(store, options, &f, error)) return false;
  *width = f.width;
  *height = f.height;
  return true;
#else
  (void)store, (void)options, (void)width, (void)height;
  *error = "this kvx was built without the chart control";
  return false;
#endif
}

bool ChartHitTest(const Store& store, const ChartOptions& options, int x, int y, size_t* panel,
                  size_t* item, std::string* error) {
#ifdef KVX_HAVE_CHART
  chart::Figure f;
  chart::FigureHit hit;
  if (!BuildFigure(store, options, &f, error) || !chart::FigureHitTest(f, x, y, &hit, error))
    return false;
  *panel = hit.panel;
  *item = hit.item;
  return true;
#else
  (void)store, (void)options, (void)x, (void)y, (void)panel, (void)item;
  *error = "this kvx was built without the chart control";
  return false;
#endif
}

std::string ChartItemMonth(const ChartOptions& options, size_t item) {
  if (options.months < 1 || options.months > 60 || item >= static_cast<size_t>(options.months))
    return "";
  const std::string last = TodayText(options).substr(0, 7);
  return MonthBefore(last, options.months - 1 - static_cast<int>(item));
}

namespace {

json MonthsJson(const std::vector<MonthAmount>& months) {
  json out = json::array();
  for (const MonthAmount& m : months) {
    out.push_back({{"month", m.month}, {"amount", Money::FromCents(m.cents).Text()},
                   {"cents", m.cents}});
  }
  return out;
}

}  // namespace

bool StatsJson(const Store& store, const ChartOptions& options, json* out, std::string* error) {
  const Statistics s = ComputeStatistics(store);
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
  j["income_by_month"] = MonthsJson(h.income);
  json months = json::array();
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
  json accounts = json::array();
  for (const auto& [month, cents] : AccountSums(h)) {
    auto snap = h.snapshots.find(month);
    accounts.push_back({{"month", month},
                        {"snapshot", snap == h.snapshots.end() ? json() : json(snap->second.day)},
                        {"amount", cents ? json(Money::FromCents(*cents).Text()) : json()},
                        {"cents", cents ? json(*cents) : json()}});
  }
  j["account_sum_by_month"] = accounts;
  j["journal"] = h.journal;
  if (options.chart == "point") {
    PointHistory ph;
    if (!LoadPointHistory(store, options, &ph, error)) return false;
    json point = {{"point", ph.address}, {"name", Cp850ToUtf8(ph.name)}};
    point["by_month"] = MonthsJson(ph.months);
    json bookings = json::array();
    for (const JournalEvent& e : ph.bookings) {
      const int64_t c = *e.new_cents - *e.old_cents;
      bookings.push_back({{"time", e.time}, {"kind", e.kind},
                          {"amount", Money::FromCents(c).Text()}, {"cents", c},
                          {"note", Cp850ToUtf8(e.note)}});
    }
    point["bookings"] = bookings;
    j["point_history"] = point;
  }
  *out = std::move(j);
  return true;
}

}  // namespace kvx
