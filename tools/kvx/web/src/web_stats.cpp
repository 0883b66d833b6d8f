// The statistics page: charts drawn by the chart control on the server and
// clicks on them resolved by the control.
#include "web_app.h"

#ifdef KVX_HAVE_CHART
#include <cairo.h>
#include <unistd.h>

#include "kvx_chart_host.h"
#endif

#include <cstdio>

#include "kvx_journal.h"
#include "kvx_platform.h"
#include "kvx_text.h"

namespace kvx::web {
namespace {

// The pages, the drawing and the click checks share this size, so a coordinate sent by the browser
// is also a pixel of the chart drawn here.
constexpr int kChartWidth = 520;
constexpr int kChartHeight = 300;

// The charts of the page: the stages as a pie, the debtors' debts and the
// money booked per month as bars.
bool KnownChart(const std::string& name) {
  return name == "stages" || name == "debts" || name == "income";
}

}  // namespace

// Entries come back in drawing order, and their index is what a click is resolved to. A name other
// than "stages" and "debts" falls through to the income chart, so StatsClick tests the name with
// KnownChart first.
std::vector<ChartEntry> WebApp::ChartEntries(const Snapshot& snap, const std::string& name) {
  if (name == "stages") return StageEntries(snap.stats);
  if (name == "debts") return DebtEntries(snap.store);
  // The twelve months up to this one; without a journal every month is 0.
  const LocalTime today = Now();
  char month[16];
  // The zero padding makes month texts sort in calendar order, which the loop below relies on when
  // it compares them.
  std::snprintf(month, sizeof month, "%04d-%02d", today.year, today.month);
  // Both ends count: for 2024-03 the first month is 2023-04, which makes twelve.
  const std::string last = month, first = MonthBefore(last, 11);
  std::vector<MonthAmount> months;
  Journal journal;
  std::string error;
  if (!journal.Open(Journal::PathIn(dir_), &error) ||
      !IncomeByMonth(&journal, first, last, &months, &error)) {
    // A failed query may have left some months behind; they are dropped before the zero rows go
    // in. The step of -1 moves one month forward.
    months.clear();
    for (std::string m = first; m <= last; m = MonthBefore(m, -1)) months.push_back({m, 0});
  }
  return IncomeEntries(months);
}

namespace {

#ifdef KVX_HAVE_CHART
// Builds the control afresh for each request; null with `error` set by the failing call. The
// callers hold chart_mutex_ while they make and use it. Items keep the order of `entries`, so an
// item index from the control also indexes `entries`.
std::unique_ptr<chart::OffscreenChart> MakeChart(const std::vector<ChartEntry>& entries,
                                                 const std::string& name, std::string* error) {
  std::vector<chart::Item> items;
  for (const ChartEntry& e : entries) items.push_back({e.label, e.value});
  auto c = chart::OffscreenChart::Create(kChartWidth, kChartHeight, error);
  if (!c || !c->SetItems(items, error)) return nullptr;
  c->SetInfo(name == "stages" ? CHS_PIE : CHS_BAR);
  return c;
}

// The item whose colour the drawing has at window point (x, y): the control
// walks its colour table from index 1 in item order. -1 for any other colour
// (background, text, an anti-aliased edge).
long ItemByColour(chart::OffscreenChart* c, size_t items, int x, int y) {
  cairo_surface_t* s = c->surface();
  // Cairo requires a flush before the pixels are read directly, so that pending drawing reaches
  // the memory.
  cairo_surface_flush(s);
  const int h = cairo_image_surface_get_height(s);
  // Window rows count from the bottom, image rows from the top: with a height of 300, y = 299 is
  // row 0. A y outside the image gives a row below 0 or past the end, which the next test catches.
  const int row = h - 1 - y;
  if (x < 0 || row < 0 || x >= cairo_image_surface_get_width(s) || row >= h) return -1;
  const unsigned char* data = cairo_image_surface_get_data(s);
  uint32_t pixel;
  // Rows are a stride apart, which may exceed width times 4. Copying the bytes avoids an unaligned
  // or wrongly typed read.
  std::memcpy(&pixel, data + static_cast<size_t>(row) * cairo_image_surface_get_stride(s) + x * 4u,
              sizeof pixel);
  // Drops the top byte, leaving red, green and blue to compare.
  pixel &= 0xFFFFFF;
  LONG lo = 0, hi = 15;
  for (size_t i = 0; i < items; ++i) {
    // Items 0 to 14 get colours 1 to 15 and item 15 starts again at 1; among items sharing a
    // colour the first one is returned.
    const LONG index = lo + 1 + static_cast<LONG>(i % static_cast<size_t>(hi - lo));
    if (pm::ColourRgb(index) == pixel) return static_cast<long>(i);
  }
  return -1;
}
#endif

}  // namespace

void WebApp::StatsPage(const Request& req, Response& res, const Visit& v) {
  auto snap = Load(res, v);
  if (!snap) return;
  Data d;
  d.set("width", std::to_string(kChartWidth));
  d.set("height", std::to_string(kChartHeight));
  if (req.has_param("missed")) d.set("missed", "That click hit no slice, legend row or bar.");
  Data stages{Data::type::list};
  const std::vector<ChartEntry> entries = StageEntries(snap->stats);
  for (size_t k = 0; k < entries.size(); ++k) {
    Data row;
    // The position in the list serves as the stage number, so StageEntries has to return the
    // stages in order.
    row.set("stage", std::to_string(k));
    row.set("label", StageLabel(static_cast<int32_t>(k)));
    row.set("count", std::to_string(entries[k].value));
    stages.push_back(row);
  }
  d.set("stages", stages);
  const auto debts = DebtEntries(snap->store);
  d.set("has_debts", !debts.empty());
  Render(res, "stats", "Statistics", d, &v, "stats");
}

// Draws one chart and sends it as SVG. The control writes to a path, so the drawing goes through a
// temporary file that is read back and removed.
void WebApp::StatsSvg(const Request& req, Response& res, const Visit& v) {
  const std::string name = req.matches[1];
  auto snap = Load(res, v);
  if (!snap) return;
#ifdef KVX_HAVE_CHART
  const auto entries = ChartEntries(*snap, name);
  // Taken after the entries are gathered, so reading the journal holds up no other chart. Declared
  // before the chart, it is released after the chart is destroyed.
  std::lock_guard<std::mutex> one_chart_at_a_time(chart_mutex_);
  std::string error;
  auto c = MakeChart(entries, name, &error);
  // mkstemp writes the final name into this array, so it must be writable.
  char path[] = "/tmp/kvxweb-chart-XXXXXX";
  const int fd = c ? ::mkstemp(path) : -1;
  std::string bytes;
  if (fd >= 0) {
    ::close(fd);
    if (c->WriteSvg(path, &error)) ReadFileBytes(path, &bytes);
    ::unlink(path);
  }
  // One test covers a chart that was not made, a missing temporary file and a failed write or
  // read.
  if (bytes.empty()) {
    res.status = 500;
    res.set_content("the chart cannot be drawn: " + error, "text/plain; charset=utf-8");
    return;
  }
  res.set_content(bytes, "image/svg+xml");
#else
  res.status = 404;
#endif
}

// Turns a click into a redirect: checks the chart name and point, draws the same chart again from
// current data, asks the control what lies there and goes to that item's page. The names at.x and
// at.y are what an HTML image button called "at" submits.
void WebApp::StatsClick(const Request& req, Response& res, const Visit& v) {
  auto coordinate = [&](const char* name, int limit, int* out) {
    const std::string text = req.has_param(name) ? req.get_param_value(name) : "";
    // The limit of five digits keeps std::stoi from overflowing and throwing. The upper bound is
    // exclusive: for a width of 520, 519 passes and 520 is refused.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(text) >= limit) {
      return false;
    }
    *out = std::stoi(text);
    return true;
  };
  int x = 0, y = 0;
  std::vector<std::string> errors;
  const std::string name = req.has_param("chart") ? req.get_param_value("chart") : "";
  if (!KnownChart(name)) errors.push_back("chart: \"" + name + "\" is not stages, debts or income");
  if (!coordinate("at.x", kChartWidth, &x)) errors.push_back("at.x: not a point of the chart");
  if (!coordinate("at.y", kChartHeight, &y)) errors.push_back("at.y: not a point of the chart");
  if (!errors.empty()) {
    Refuse(res, 400, "Refused", errors, &v, "/stats");
    return;
  }
  auto snap = Load(res, v);
  if (!snap) return;
#ifdef KVX_HAVE_CHART
  const auto entries = ChartEntries(*snap, name);
  std::lock_guard<std::mutex> one_chart_at_a_time(chart_mutex_);
  std::string error;
  auto c = MakeChart(entries, name, &error);
  if (!c) {
    Refuse(res, 500, "The chart cannot be drawn", {error}, &v, "/stats");
    return;
  }
  // The browser counts from the top-left corner, the control from the
  // bottom-left.
  const int wx = x, wy = kChartHeight - 1 - y;
  long item = -1;
  for (const chart::Notification& n : c->Click(wx, wy)) {
    if (n.code == CHN_CLICK) {
      item = static_cast<long>(n.index);
      break;
    }
  }
  // The control's hit test knows the legend rows and bars; a slice is found
  // by the colour the control drew there.
  if (item < 0 && name == "stages") item = ItemByColour(c.get(), entries.size(), wx, wy);
  // Still -1 when nothing was hit; the redirect at the end then reports the miss.
  if (item >= 0 && static_cast<size_t>(item) < entries.size()) {
    const std::string& key = entries[static_cast<size_t>(item)].key;
    if (name == "stages") {
      res.set_redirect("/points?stage=" + key, 303);
    } else if (name == "debts") {
      // A debtor's page; "others" are the rest of the debtors.
      res.set_redirect(key.empty() ? "/points?debtors=1&sort=balance" : "/point?a=" + UrlParam(key),
                       303);
    } else {
      res.set_redirect("/stats/income?month=" + key, 303);
    }
    return;
  }
#endif
  // Also the answer when the program is built without the chart control.
  res.set_redirect("/stats?missed=1", 303);
}

// Lists the payments and reversals behind one bar of the income chart. When the journal cannot be
// read the page still appears, with the error on it.
void WebApp::IncomeMonth(const Request& req, Response& res, const Visit& v) {
  const std::string month = req.has_param("month") ? req.get_param_value("month") : "";
  // The length is tested first, so that index 4 exists.
  if (month.size() != 7 || month[4] != '-' || month.find_first_not_of("0123456789-") != std::string::npos ||
      month.find('-', 5) != std::string::npos) {
    Refuse(res, 400, "Refused", {"month: \"" + month + "\" is not YYYY-MM"}, &v, "/stats");
    return;
  }
  auto snap = Load(res, v);
  if (!snap) return;
  Journal journal;
  std::vector<JournalEvent> events;
  std::string error;
  JournalFilter filter;
  // This sets just the lower bound; events of later months are dropped in the loop below.
  filter.since = month + "-01";
  Data d;
  d.set("month", month);
  if (!journal.Open(Journal::PathIn(dir_), &error) || !journal.Query(filter, &events, &error)) {
    d.set("error", error);
  }
  Data rows{Data::type::list};
  for (const JournalEvent& e : events) {
    // Both amounts must be present, since the row shows their difference and reads them unchecked.
    if (e.time.compare(0, 7, month) != 0 || e.field != "account" || !e.old_cents || !e.new_cents ||
        (e.kind != journal_kind::kPayment && e.kind != journal_kind::kReversal)) {
      continue;
    }
    Data row;
    row.set("time", e.time);
    row.set("point", e.point);
    row.set("point_q", UrlParam(e.point));
    // A point that is no longer in the installation keeps its row, with an empty name.
    const long i = snap->Find(e.point);
    row.set("name", i < 0 ? std::string() : snap->rows[static_cast<size_t>(i)].name);
    row.set("kind", e.kind);
    // An account going from 1000 to 1500 cents shows as 500 cents; a falling one gives a negative
    // amount.
    row.set("amount", MoneyText(*e.new_cents - *e.old_cents));
    row.set("note", Cp850ToUtf8(e.note));
    rows.push_back(row);
  }
  d.set("rows", rows);
  Render(res, "income", "Money booked in " + month, d, &v, "stats");
}

}  // namespace kvx::web
