// The statistics page: charts drawn by the chart control on the server and
// clicks on them resolved by the control.
#include "web_app.h"

#ifdef KVX_HAVE_CHART
#include <cairo.h>
#include <unistd.h>

#include "kvx_chart_host.h"
#endif

#include "kvx_platform.h"

namespace kvx::web {
namespace {

constexpr int kChartWidth = 520;
constexpr int kChartHeight = 300;

#ifdef KVX_HAVE_CHART
std::vector<chart::Item> StageItems(const Statistics& s) {
  std::vector<chart::Item> items;
  for (const ChartEntry& e : StageEntries(s)) items.push_back({e.label, e.value});
  return items;
}

std::unique_ptr<chart::OffscreenChart> StageChart(const Statistics& s, std::string* error) {
  auto c = chart::OffscreenChart::Create(kChartWidth, kChartHeight, error);
  if (!c || !c->SetItems(StageItems(s), error)) return nullptr;
  c->SetInfo(CHS_PIE);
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
  Render(res, "stats", "Statistics", d, &v, "stats");
}

void WebApp::StatsSvg(const Request& req, Response& res, const Visit& v) {
  auto snap = Load(res, v);
  if (!snap) return;
#ifdef KVX_HAVE_CHART
  std::lock_guard<std::mutex> one_chart_at_a_time(chart_mutex_);
  std::string error;
  auto c = StageChart(snap->stats, &error);
  char path[] = "/tmp/kvxweb-chart-XXXXXX";
  const int fd = c ? ::mkstemp(path) : -1;
  std::string bytes;
  if (fd >= 0) {
    ::close(fd);
    if (c->WriteSvg(path, &error)) ReadFileBytes(path, &bytes);
    ::unlink(path);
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
  auto coordinate = [&](const char* name, int limit, int* out) {
    const std::string text = req.has_param(name) ? req.get_param_value(name) : "";
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(text) >= limit) {
      return false;
    }
    *out = std::stoi(text);
    return true;
  };
  int x = 0, y = 0;
  std::vector<std::string> errors;
  if (!req.has_param("chart") || req.get_param_value("chart") != "stages") {
    errors.push_back("chart: only \"stages\" can be clicked");
  }
  if (!coordinate("at.x", kChartWidth, &x)) errors.push_back("at.x: not a point of the chart");
  if (!coordinate("at.y", kChartHeight, &y)) errors.push_back("at.y: not a point of the chart");
  if (!errors.empty()) {
    Refuse(res, 400, "Refused", errors, &v, "/stats");
    return;
  }
  auto snap = Load(res, v);
  if (!snap) return;
#ifdef KVX_HAVE_CHART
  std::lock_guard<std::mutex> one_chart_at_a_time(chart_mutex_);
  std::string error;
  auto c = StageChart(snap->stats, &error);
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
  if (item < 0) item = ItemByColour(c.get(), 4, wx, wy);
  if (item >= 0 && item <= 3) {
    res.set_redirect("/points?stage=" + std::to_string(item), 303);
    return;
  }
#endif
  res.set_redirect("/stats?missed=1", 303);
}

}  // namespace kvx::web
