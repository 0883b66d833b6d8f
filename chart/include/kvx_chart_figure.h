// A figure: one or more chart windows on a page, with what the host draws
// around them (title, headings, larger legend swatches, the share of each
// pie slice, notes), written as a PNG (Cairo) or an SVG with real text.
//
// In the SVG every element that shows a chart item carries its index:
// class (slice, bar, marker, legend-box, legend-swatch, legend-label, label,
// value, percent), data-item="N", a unique id "<panel id>-<class>-N" and,
// when the figure has a link function, an <a href> around it. The control's
// own hit test agrees with these indices: a click into the element with
// data-item="N" notifies item N (legend rows and bars).
#ifndef KVX_CHART_FIGURE_H_
#define KVX_CHART_FIGURE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kvx_chart_host.h"
#include "kvx_pm_svg.h"

namespace kvx::chart {

struct Panel {
  std::string id = "chart";  // prefix of the ids of its elements
  // The chart window on the page: left and top edge (y downward), size.
  int left = 0, top = 0, width = 0, height = 0;
  ULONG flags = CHS_PIE;
  ULONG style = 0;
  ULONG maximum = 0;
  std::vector<Item> items;
  // RGB of the colour indices 0..15; empty: the common colour table.
  std::vector<uint32_t> palette;
  // How the window shows a text (code page 850 in and out); empty: as given.
  std::function<std::string(const std::string&)> text_map;
  std::string heading;       // code page 850, drawn above the window
  bool percentages = false;  // a pie: each slice's share written on it
  // A bar window drawn upside down: its bars hang down from the value axis
  // at its top (the control's own hit test then takes the y distance from
  // the window's top edge).
  bool mirrored = false;
  // Texts the host writes at the columns of a bar window, one per item
  // (empty: none), code page 850: over the column (under it when mirrored)
  // or at the value axis when the item has no bar. The window's own empty
  // texts are left out of the page.
  std::vector<std::string> column_texts;
  // Texts the host writes left of the window at the value axis (zero) and at
  // its far end; empty: none.
  std::string axis_zero_text, axis_end_text;
};

struct Figure {
  int width = 800, height = 500;
  double font_px = 14;
  std::string title;     // code page 850, at the top
  std::string subtitle;  // below the title, smaller
  std::vector<Panel> panels;
  std::vector<std::string> notes;  // lines at the bottom, code page 850
  // The link of an item of a panel (SVG only); empty result: no link.
  std::function<std::string(size_t panel, size_t item)> link;
};

// Each value's share of their sum in whole percents that add up to exactly
// 100 (all 0 when the sum is 0): every share rounded down, the points left
// over given to the largest remainders. A value above 0 may get 0.
std::vector<uint32_t> WholePercentages(const std::vector<uint32_t>& values);

// The texts of a pie's legend with room around them inside its frame: a
// blank before each label and two after it (the control sizes its legend
// by the widest text it is given and leaves little room itself). `inner`
// maps the text first. A figure's SVG carries the labels without them.
std::function<std::string(const std::string&)> PaddedLegendText(
    std::function<std::string(const std::string&)> inner = {});

// The text size a figure of `width` x `height` pixels uses: grows with the
// picture, never below 12 pixels.
double FontFor(int width, int height);

// The figure as annotated SVG elements; false and *err when a window cannot
// be made.
bool BuildSvgPage(const Figure& figure, pm::SvgPage* page, std::string* err);
bool FigureToSvg(const Figure& figure, std::string* svg, std::string* err);
// Written under a temporary name and renamed into place.
bool FigureToPng(const Figure& figure, const std::string& path, std::string* err);

// The item that a click at page point (x, y) (y downward, as in the SVG)
// hits: the control's own hit test of the window under the point (legend
// rows and bars; a mirrored window turned back), the window painted last
// first. False when no item is hit; *err is set only when a window cannot
// be made.
struct FigureHit {
  size_t panel = 0;
  size_t item = 0;
};
bool FigureHitTest(const Figure& figure, int x, int y, FigureHit* hit, std::string* err);

// Gives the elements that window `window` drew (from index `from` on) their
// class, item index and id, following the order in which the control draws:
// background and frame; with CHS_PIE the legend frame, each legend row (box
// and label) and the slices of the items with a value; with CHS_BAR or
// CHS_MARKER the axes, the axis texts, label and value of each item and the
// bars (items with a value) or markers (every item).
void AnnotateWindow(pm::SvgPage* page, size_t from, ULONG flags, const std::vector<Item>& items,
                    const std::string& id);

}  // namespace kvx::chart

#endif  // KVX_CHART_FIGURE_H_
