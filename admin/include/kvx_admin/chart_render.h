// The charts of an installation, for `kvx stats` and the web administration:
// each drawn by the chart control into an SVG (real text, every slice, bar
// and legend row marked with its item index and, when asked, a link) or a
// PNG, and the figures behind them as JSON.
//
// Charts:
//   stages          a pie of the points per dunning stage
//   debts           a pie of the amounts owed, largest first (also "balances")
//   income          bars: the money received per month (payments less
//                   reversals, from the journal)
//   stages-history  bars per dunning stage: the points in that stage at the
//                   last daily snapshot of each month (kvx_com takes one a day)
//   accounts        bars: the sum of all accounts at the last daily snapshot
//                   of each month; a month without a snapshot stays empty
//   point           bars: one point's payments less reversals per month
//
// The bar charts of amounts (income, accounts, point) draw negative months
// below the zero line in the alarm colour, each amount written to the cent
// with its sign.
//
// Contract: drawing reads the Store and the journal it is given; it takes no
// lock and writes no file of the installation (only the picture asked for).
// A chart that cannot be drawn returns false with a message.
#ifndef KVX_ADMIN_CHART_RENDER_H_
#define KVX_ADMIN_CHART_RENDER_H_

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kvx_admin/store.h"

namespace kvx {

// The names --chart accepts, the first the default.
const std::vector<std::string>& ChartNames();

struct ChartOptions {
  std::string chart = "stages";
  int width = 0;     // pixels; 0: the chart's default (a bar chart grows so
  int height = 0;    // that its labels never overlap)
  int months = 12;   // the history charts: months up to this one, 1..60
  std::string point; // point: the point's address as the journal names it
  std::string today; // "YYYY-MM-DD"; empty: today's date
  // The link of an item (SVG only): panel 0 for single charts, the stage for
  // stages-history; a chart of amounts with a negative month has the same
  // items in panel 0 (below the line) and 1. Empty result: no link.
  std::function<std::string(size_t panel, size_t item)> link;
};

// The SVG document of a chart of the installation `store` was loaded from
// (the history charts read its journal). False and *error on a refused
// option, a journal that cannot be read or a build without the chart control.
bool RenderChartSvg(const Store& store, const ChartOptions& options, std::string* svg,
                    std::string* error);
// The same as a PNG file, written under a temporary name and renamed.
bool RenderChartPng(const Store& store, const ChartOptions& options, const std::string& path,
                    std::string* error);

// The size of the picture of a chart (a bar chart grows to fit its
// labels), for a page that shows it at that size. False and *error as
// RenderChartSvg.
bool ChartPictureSize(const Store& store, const ChartOptions& options, int* width, int* height,
                      std::string* error);
// The item a click at picture point (x, y) (y downward) hits, found by the
// chart control's own hit test of the window there, and the panel it lies
// in (as for ChartOptions::link). False when none is hit (*error left
// empty) or when the chart cannot be drawn (*error set).
bool ChartHitTest(const Store& store, const ChartOptions& options, int x, int y, size_t* panel,
                  size_t* item, std::string* error);
// The month ("YYYY-MM") of item `item` of a chart of months (income,
// accounts, point), the first the oldest; "" beyond its months.
std::string ChartItemMonth(const ChartOptions& options, size_t item);

// The figures behind every chart: points per stage, sums, every debtor,
// income per month, the stage counts and the account sum per month (the
// history parts empty when the installation has no journal yet) and, for
// the chart "point", that point's bookings and sums per month.
bool StatsJson(const Store& store, const ChartOptions& options, nlohmann::ordered_json* out,
               std::string* error);

}  // namespace kvx

#endif  // KVX_ADMIN_CHART_RENDER_H_
