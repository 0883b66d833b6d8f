// The statistics page: charts drawn by the chart control on the server and
// clicks on them resolved by the control.
#include "web_app.h"

#ifdef KVX_HAVE_CHART
#include <cairo.h>
#include <unistd.h>

#include "kvx_chart_figure.h"
#include "kvx_chart_host.h"
#endif

#include <cstdio>
#include <cstring>

#include "kvx_admin/chart_render.h"
#include "kvx_journal.h"
#include "kvx_money.h"
#include "kvx_platform.h"
#include "kvx_point_names.h"
#include "kvx_text.h"

namespace kvx::web {
namespace {

constexpr int kChartWidth = 520;
constexpr int kChartHeight = 300;
// The charts of months ask for this size and grow as far as their labels
// need.
constexpr int kMonthsWidth = 640;
constexpr int kMonthsHeight = 340;

// The charts of the page: the stages as a pie, the debtors' debts and the
// money booked and the account sum per month as bars; on a point's page its
// payments per month.
bool KnownChart(const std::string& name) {
  return name == "stages" || name == "debts" || name == "income" || name == "accounts" ||
         name == "point";
}

// Drawn by `kvx stats`'s own charts, each bar a month.
bool MonthsChart(const std::string& name) {
  return name == "income" || name == "accounts" || name == "point";
}

std::string RequestParam(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : std::string();
}

// A chart of the last twelve months up to today, as `kvx stats --chart`
// draws it. `point`: the point's address as the journal names it.
ChartOptions MonthsOptions(const std::string& name, const std::string& point) {
  ChartOptions o;
  o.chart = name;
  o.width = kMonthsWidth;
  o.height = kMonthsHeight;
  o.months = 12;
  o.point = point;
  const LocalTime t = Now();
  char today[16];
  std::snprintf(today, sizeof today, "%04d-%02d-%02d", t.year, t.month, t.day);
  o.today = today;
  return o;
}

// Where a month of such a chart leads: the month's bookings; on a point's
// chart only that point's (`address` as the pages name it). Both windows of
// a chart with a month below the line have the same items, so the panel
// does not matter.
std::string MonthPage(const ChartOptions& o, size_t item, const std::string& address) {
  const std::string month = ChartItemMonth(o, item);
  if (month.empty()) return "";
  return "/stats/income?month=" + month + (address.empty() ? "" : "&a=" + UrlParam(address));
}

}  // namespace

#ifdef KVX_HAVE_CHART
pm::PageStyle ChartStyle(const std::string& name, const std::vector<ChartEntry>& entries) {
  pm::PageStyle style;
  if (name == "stages") {
    style.text_map = chart::PaddedLegendText();
    return style;
  }
  // The debts' values are cents (all divided alike when the largest would
  // not fit 32 bits): the numbers the control writes, on its axis and over
  // the bars, read as money. The labels name the exact amounts.
  const int64_t scale = entries.empty() ? 1 : entries.front().scale;
  style.text_map = [scale](const std::string& t) {
    if (t.empty() || t.size() > 10 || t.find_first_not_of("0123456789") != std::string::npos) return t;
    return Money::FromCents(std::stoll(t) * scale).Text();
  };
  return style;
}
#endif

std::vector<ChartEntry> WebApp::ChartEntries(const Snapshot& snap, const std::string& name) {
  if (name == "stages") return StageEntries(snap.stats);
  return DebtEntries(snap.store);
}

namespace {

#ifdef KVX_HAVE_CHART
std::unique_ptr<chart::OffscreenChart> MakeChart(const std::vector<ChartEntry>& entries,
                                                 const std::string& name, std::string* error) {
  std::vector<chart::Item> items;
  for (const ChartEntry& e : entries) items.push_back({e.label, e.value});
  auto c = chart::OffscreenChart::Create(kChartWidth, kChartHeight, error,
                                         ChartStyle(name, entries));
  if (!c || !c->SetItems(items, error)) return nullptr;
  c->SetInfo(name == "stages" ? CHS_PIE : CHS_BAR);
  return c;
}

// The item whose colour the drawing has at window point (x, y): the control
// walks its colour table from index 1 in item order. -1 for any other colour
// (background, text, an anti-aliased edge).
long ItemByColour(chart::OffscreenChart* c, size_t items, int x, int y) {
  cairo_surface_t* s = c->surface();
  cairo_surface_flush(s);
  const int h = cairo_image_surface_get_height(s);
  const int row = h - 1 - y;
  if (x < 0 || row < 0 || x >= cairo_image_surface_get_width(s) || row >= h) return -1;
  const unsigned char* data = cairo_image_surface_get_data(s);
  uint32_t pixel;
  std::memcpy(&pixel, data + static_cast<size_t>(row) * cairo_image_surface_get_stride(s) + x * 4u,
              sizeof pixel);
  pixel &= 0xFFFFFF;
  LONG lo = 0, hi = 15;
  for (size_t i = 0; i < items; ++i) {
    const LONG index = lo + 1 + static_cast<LONG>(i % static_cast<size_t>(hi - lo));
    if (pm::ColourRgb(index) == pixel) return static_cast<long>(i);
  }
  return -1;
}
#endif

}  // namespace

bool WebApp::MonthsChartFor(const Request& req, const Snapshot& snap, const std::string& name,
                            ChartOptions* o, std::string* address, std::string* error) {
  address->clear();
  std::string point;
  if (name == "point") {
    *address = RequestParam(req, "a");
    const long i = snap.Find(*address);
    if (i < 0) {
      *error = "a: no point with the address \"" + *address + "\"";
      return false;
    }
    point = PointAddressText(snap.store.points[static_cast<size_t>(i)]);
  }
  *o = MonthsOptions(name, point);
  return true;
}

Data WebApp::MonthsChartData(const Snapshot& snap, const ChartOptions& o) {
  Data d;
  int width = 0, height = 0;
  std::string error;
  bool drawn;
  {
    std::lock_guard<std::mutex> one_chart_at_a_time(chart_mutex_);
    drawn = ChartPictureSize(snap.store, o, &width, &height, &error);
  }
  if (!drawn) {
    d.set("chart_error", error);
    return d;
  }
  d.set("width", std::to_string(width));
  d.set("height", std::to_string(height));
  return d;
}

void WebApp::AddPointChart(const Request& req, const Snapshot& snap, long index, Data* d) {
  const ChartOptions o =
      MonthsOptions("point", PointAddressText(snap.store.points[static_cast<size_t>(index)]));
  Data chart = MonthsChartData(snap, o);
  if (req.has_param("missed")) chart.set("missed", "That click hit no bar of a month.");
  d->set("history", chart);
}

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
    row.set("stage", std::to_string(k));
    row.set("label", StageLabel(static_cast<int32_t>(k)));
    row.set("count", std::to_string(entries[k].value));
    stages.push_back(row);
  }
  d.set("stages", stages);
  const auto debts = DebtEntries(snap->store);
  d.set("has_debts", !debts.empty());
  d.set("income", MonthsChartData(*snap, MonthsOptions("income", "")));
  d.set("accounts", MonthsChartData(*snap, MonthsOptions("accounts", "")));
  Render(res, "stats", "Statistics", d, &v, "stats");
}

void WebApp::StatsSvg(const Request& req, Response& res, const Visit& v) {
  const std::string name = req.matches[1];
  auto snap = name == "point" ? LoadPoint(res, v, RequestParam(req, "a")) : Load(res, v);
  if (!snap) return;
#ifdef KVX_HAVE_CHART
  std::string error, bytes;
  if (MonthsChart(name)) {
    ChartOptions o;
    std::string address;
    if (!MonthsChartFor(req, *snap, name, &o, &address, &error)) {
      res.status = 404;
      res.set_content(error, "text/plain; charset=utf-8");
      return;
    }
    // Opened by itself, the picture's bars are links to the same pages as
    // the clicks on the page.
    o.link = [months = o, address](size_t, size_t item) { return MonthPage(months, item, address); };
    std::lock_guard<std::mutex> one_chart_at_a_time(chart_mutex_);
    if (!RenderChartSvg(snap->store, o, &bytes, &error)) bytes.clear();
  } else {
    const auto entries = ChartEntries(*snap, name);
    std::lock_guard<std::mutex> one_chart_at_a_time(chart_mutex_);
    auto c = MakeChart(entries, name, &error);
    char path[] = "/tmp/kvxweb-chart-XXXXXX";
    const int fd = c ? ::mkstemp(path) : -1;
    if (fd >= 0) {
      ::close(fd);
      if (c->WriteSvg(path, &error)) ReadFileBytes(path, &bytes);
      ::unlink(path);
    }
  }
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

void WebApp::StatsClick(const Request& req, Response& res, const Visit& v) {
  const std::string name = RequestParam(req, "chart");
  // The pies are drawn at a fixed size; a chart of months as wide as its
  // labels need, within the sizes a picture may have.
  const bool months = MonthsChart(name);
  auto coordinate = [&](const char* param, int limit, int* out) {
    const std::string text = RequestParam(req, param);
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(text) >= limit) {
      return false;
    }
    *out = std::stoi(text);
    return true;
  };
  int x = 0, y = 0;
  std::vector<std::string> errors;
  if (!KnownChart(name)) {
    errors.push_back("chart: \"" + name + "\" is not stages, debts, income, accounts or point");
  }
  if (!coordinate("at.x", months ? 8192 : kChartWidth, &x)) errors.push_back("at.x: not a point of the chart");
  if (!coordinate("at.y", months ? 8192 : kChartHeight, &y)) errors.push_back("at.y: not a point of the chart");
  if (!errors.empty()) {
    Refuse(res, 400, "Refused", errors, &v, "/stats");
    return;
  }
  auto snap = name == "point" ? LoadPoint(res, v, RequestParam(req, "a")) : Load(res, v);
  if (!snap) return;
#ifdef KVX_HAVE_CHART
  std::string error;
  if (months) {
    ChartOptions o;
    std::string address;
    if (!MonthsChartFor(req, *snap, name, &o, &address, &error)) {
      Refuse(res, 404, "No such point", {error}, &v, "/points");
      return;
    }
    size_t panel = 0, item = 0;
    bool hit;
    {
      std::lock_guard<std::mutex> one_chart_at_a_time(chart_mutex_);
      hit = ChartHitTest(snap->store, o, x, y, &panel, &item, &error);
    }
    const std::string target = hit ? MonthPage(o, item, address) : "";
    if (!target.empty()) {
      res.set_redirect(target, 303);
    } else if (!error.empty()) {
      Refuse(res, 500, "The chart cannot be drawn", {error}, &v, "/stats");
    } else {
      res.set_redirect(address.empty() ? "/stats?missed=1" : "/point?a=" + UrlParam(address) + "&missed=1",
                       303);
    }
    return;
  }
  const auto entries = ChartEntries(*snap, name);
  std::lock_guard<std::mutex> one_chart_at_a_time(chart_mutex_);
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
  if (item >= 0 && static_cast<size_t>(item) < entries.size()) {
    const std::string& key = entries[static_cast<size_t>(item)].key;
    if (name == "stages") {
      res.set_redirect("/points?stage=" + key, 303);
    } else {
      // A debtor's page; "others" are the rest of the debtors.
      res.set_redirect(key.empty() ? "/points?debtors=1&sort=balance" : "/point?a=" + UrlParam(key),
                       303);
    }
    return;
  }
#endif
  res.set_redirect("/stats?missed=1", 303);
}

void WebApp::IncomeMonth(const Request& req, Response& res, const Visit& v) {
  const std::string month = RequestParam(req, "month");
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
  filter.since = month + "-01";
  Data d;
  d.set("month", month);
  // Only one point's bookings, from its chart.
  const std::string address = RequestParam(req, "a");
  if (req.has_param("a")) {
    const long i = snap->Find(address);
    if (i < 0) {
      Refuse(res, 404, "No such point", {"a: no point with the address \"" + address + "\""}, &v,
             "/stats");
      return;
    }
    filter.point = PointAddressText(snap->store.points[static_cast<size_t>(i)]);
    Data who;
    who.set("address", address);
    who.set("address_q", UrlParam(address));
    who.set("name", snap->rows[static_cast<size_t>(i)].name);
    who.set("month", month);
    d.set("only", who);
  }
  if (!journal.Open(Journal::PathIn(dir_), &error) || !journal.Query(filter, &events, &error)) {
    d.set("error", error);
  }
  Data rows{Data::type::list};
  for (const JournalEvent& e : events) {
    if (e.time.compare(0, 7, month) != 0 || e.field != "account" || !e.old_cents || !e.new_cents ||
        (e.kind != journal_kind::kPayment && e.kind != journal_kind::kReversal)) {
      continue;
    }
    Data row;
    row.set("time", e.time);
    row.set("point", e.point);
    row.set("point_q", UrlParam(e.point));
    const long i = snap->Find(e.point);
    row.set("name", i < 0 ? std::string() : snap->rows[static_cast<size_t>(i)].name);
    row.set("kind", e.kind);
    row.set("amount", MoneyText(*e.new_cents - *e.old_cents));
    row.set("note", Cp850ToUtf8(e.note));
    rows.push_back(row);
  }
  d.set("rows", rows);
  Render(res, "income", "Money booked in " + month, d, &v, "stats");
}

}  // namespace kvx::web
