// Layout, drawing and hit tests of the three charts. Whole-number arithmetic
// with truncating divisions; products and sums are taken in 64 bits.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "chart_data.h"

namespace kvx::chart {
namespace {

// Lays out and draws a pie with its legend, a bar chart and a marker chart, and turns button
// positions back into item indexes. Drawing measures texts, builds a Legend or a Plot from the
// window size and walks the item list. The hit tests rebuild these layouts with the same helpers,
// so changing a helper moves drawing and hits together. A legend hit measures the labels afresh,
// but bar hits depend on the margins and gap that earlier drawing left in ChartData.
struct Size {
  LONG w;
  LONG h;
};

Size WindowSize(HWND hwnd) {
  RECTL r{0, 0, 0, 0};
  WinQueryWindowRect(hwnd, &r);
  return {r.xRight, r.yTop};
}

LONG LabelLength(const CHARTITEM& item) {
  return static_cast<LONG>(strnlen(item.label, sizeof item.label));
}

// width: x of the bottom-right corner; height: y of the top-left corner.
Size TextSize(HPS hps, const char* text, LONG n) {
  POINTL box[TXTBOX_COUNT] = {};
  GpiQueryTextBox(hps, n, text, TXTBOX_COUNT, box);
  return {box[TXTBOX_BOTTOMRIGHT].x, box[TXTBOX_TOPLEFT].y};
}

// The colour index walk: one step per item in list order, drawn or not; an
// index above the table's top goes back to lo + 1 just before it is used.
class ColourWalk {
 public:
  explicit ColourWalk(HPS hps) {
    LONG data[3] = {0, 0, 0};
    GpiQueryColorData(hps, 3, data);
    lo_ = data[QCD_LCT_LOINDEX];
    hi_ = data[QCD_LCT_HIINDEX];
    index_ = int64_t{lo_} + 1;
  }
  // Wraps but does not step; the caller steps with Advance. With lo 0 and hi 3, four drawn items
  // get 1, 2, 3 and 1.
  LONG Take() {
    if (index_ > hi_) index_ = int64_t{lo_} + 1;
    return static_cast<LONG>(index_);
  }
  void Advance() { ++index_; }

 private:
  LONG lo_ = 0;
  LONG hi_ = 0;
  int64_t index_ = 1;
};

void SetColour(HPS hps, LONG colour) { GpiSetColor(hps, colour); }

void MoveTo(HPS hps, int64_t x, int64_t y) {
  POINTL p{static_cast<LONG>(x), static_cast<LONG>(y)};
  GpiMove(hps, &p);
}

void TextAt(HPS hps, int64_t x, int64_t y, const std::string& text) {
  POINTL p{static_cast<LONG>(x), static_cast<LONG>(y)};
  GpiCharStringAt(hps, &p, static_cast<LONG>(text.size()), text.c_str());
}

void LabelAt(HPS hps, int64_t x, int64_t y, const CHARTITEM& item) {
  POINTL p{static_cast<LONG>(x), static_cast<LONG>(y)};
  GpiCharStringAt(hps, &p, LabelLength(item), item.label);
}

void BoxTo(HPS hps, LONG control, int64_t x, int64_t y) {
  POINTL p{static_cast<LONG>(x), static_cast<LONG>(y)};
  GpiBox(hps, control, &p, 0, 0);
}

// ---- Pie and legend ----------------------------------------------------------

struct Legend {
  LONG m;  // widest label
  LONG l;  // row height: the height of the last item's label
  LONG x;  // left edge
};

Legend MeasureLegend(HPS hps, const ChartData& d, LONG w) {
  Legend lg{0, 0, 0};
  for (const CHARTITEM& item : d.items) {
    Size s = TextSize(hps, item.label, LabelLength(item));
    lg.m = std::max(lg.m, s.w);
    lg.l = s.h;
  }
  // The 14 is the 12 that the frame adds to m plus 2 up to the window edge: w 300 and m 6 give x
  // 280 and a right line at 298.
  lg.x = w - lg.m - 14;
  return lg;
}

// With h 200 and l 10 the rows stand at 186, 176 and 166. Later rows can fall below 0; drawing
// skips those under 4, while the hit test still counts them.
int64_t RowBaseline(const Legend& lg, LONG h, size_t row) {
  return int64_t{h} - lg.l - 4 - static_cast<int64_t>(row) * lg.l;
}

void DrawLegendFrame(HPS hps, const Legend& lg, Size win) {
  LONG right = lg.x + lg.m + 12;
  SetColour(hps, SYSCLR_BUTTONLIGHT);
  MoveTo(hps, lg.x, 2);
  POINTL upper[2] = {{lg.x, win.h - 3}, {right, win.h - 3}};
  GpiPolyLine(hps, 2, upper);
  SetColour(hps, SYSCLR_BUTTONDARK);
  // Continues from the top right corner, where the first polyline left the current position, so no
  // move may come between the two.
  POINTL lower[2] = {{right, 2}, {lg.x, 2}};
  GpiPolyLine(hps, 2, lower);
}

void DrawLegendRows(HPS hps, const ChartData& d, const Legend& lg, Size win) {
  ColourWalk walk(hps);
  size_t row = 0;
  for (const CHARTITEM& item : d.items) {
    int64_t y = RowBaseline(lg, win.h, row++);
    if (y >= 4) {
      SetColour(hps, walk.Take());
      MoveTo(hps, int64_t{lg.x} + 1, y);
      BoxTo(hps, DRO_FILL, int64_t{lg.x} + 5, y + 4);
      SetColour(hps, SYSCLR_OUTPUTTEXT);
      LabelAt(hps, int64_t{lg.x} + 10, y, item);
    }
    walk.Advance();
  }
}

void DrawSlices(HPS hps, const ChartData& d, const Legend& lg, Size win) {
  uint64_t sum = 0;
  for (const CHARTITEM& item : d.items) sum += item.value;
  if (d.items.empty() || sum == 0) return;
  // A 300x200 window with the legend at 280 gives rx 138 and ry 98, so radius 98 around (140,
  // 100). A window too narrow for the legend makes rx negative, which the radius test stops.
  LONG rx = (lg.x - 4) / 2;
  LONG ry = (win.h - 4) / 2;
  LONG radius = rx < ry ? rx : ry;
  if (radius < 1) return;
  POINTL centre{rx + 2, ry + 2};
  ColourWalk walk(hps);
  uint64_t start = 0;
  for (const CHARTITEM& item : d.items) {
    // Whole degrees, rounded down, and start adds up the rounded sweeps: values 1, 2 and 4 get 51,
    // 102 and 205, so the last 2 degrees stay empty.
    uint64_t sweep = uint64_t{item.value} * 360 / sum;
    if (item.value != 0) {
      SetColour(hps, walk.Take());
      // The arc call first draws a line from the current position to the start of the arc, and
      // ending the area closes the figure, so a start at the centre makes a wedge.
      GpiMove(hps, &centre);
      GpiBeginArea(hps, BA_BOUNDARY);
      GpiPartialArc(hps, &centre, MAKEFIXED(static_cast<SHORT>(radius), 0),
                    MAKEFIXED(static_cast<SHORT>(start), 0), MAKEFIXED(static_cast<SHORT>(sweep), 0));
      GpiEndArea(hps);
    }
    start += sweep;
    walk.Advance();
  }
}

// ---- Bars and markers -------------------------------------------------------

struct Plot {
  LONG a;   // left margin
  LONG b;   // bottom margin
  LONG pw;  // plot width, at least 0
  LONG ph;  // plot height, at least 0
  LONG g;   // column gap
  int64_t cw;  // column width; columns are drawn only when it is 1 or more
  size_t n;
};

Plot MakePlot(Size win, LONG a, LONG b, LONG g, size_t n) {
  Plot p{a, b, std::max<LONG>(win.w - a - 4, 0), std::max<LONG>(win.h - 2 * b - 4, 0), g, 0, n};
  // For a 300x200 window with a 18, b 10, g 2 and 3 items, pw is 278 and cw is (278 - 6) / 3 = 90.
  // Gaps wider than the plot make cw negative, which HasColumns rejects.
  if (n > 0) p.cw = (int64_t{p.pw} - int64_t{g} * static_cast<int64_t>(n)) / static_cast<int64_t>(n);
  return p;
}

bool HasColumns(const Plot& p) { return p.n > 0 && p.cw >= 1; }

// A gap stands before each column, the first included: a 18, g 2 and cw 90 give 20, 112 and 204.
int64_t ColumnX(const Plot& p, size_t i) {
  return int64_t{p.a} + static_cast<int64_t>(i + 1) * p.g + static_cast<int64_t>(i) * p.cw;
}

// The top of an item's column; the value axis when the maximum is 0.
int64_t ColumnTop(const Plot& p, ULONG value, ULONG maximum) {
  if (maximum == 0) return p.b;
  // With ph 176, maximum 100 and b 10, value 5 rises 8 to y 18 and value 9 rises 15 to y 25. A
  // value above the maximum stops at the plot's top.
  uint64_t rise = uint64_t(p.ph) * value / maximum;
  return int64_t{p.b} + static_cast<int64_t>(std::min<uint64_t>(rise, uint64_t(p.ph)));
}

// Steps shared by the bar and the marker chart: margins, axes, axis texts,
// item labels and value texts.
Plot DrawAxesAndTexts(HWND hwnd, ChartData& d, HPS hps) {
  Size win = WindowSize(hwnd);
  std::string top = std::to_string(d.maximum);
  Size t = TextSize(hps, top.c_str(), static_cast<LONG>(top.size()));
  // Stored for HitBar, which does not measure the text again and must find the columns where they
  // were drawn.
  d.left = t.w;
  d.bottom = t.h;
  Plot p = MakePlot(win, d.left, d.bottom, d.gap, d.items.size());
  SetColour(hps, SYSCLR_OUTPUTTEXT);
  POINTL axes[4] = {{p.a, p.b}, {p.a + p.pw, p.b}, {p.a, p.b}, {p.a, p.b + p.ph}};
  GpiPolyLineDisjoint(hps, 4, axes);
  TextAt(hps, 2, int64_t{p.b} + 2, "0");
  TextAt(hps, 2, int64_t{p.ph} + p.b, top);
  if (!HasColumns(p)) return p;
  size_t i = 0;
  for (const CHARTITEM& item : d.items) {
    int64_t x = ColumnX(p, i++);
    LabelAt(hps, x, 2, item);
    TextAt(hps, x, ColumnTop(p, item.value, d.maximum) + 2, std::to_string(item.value));
  }
  return p;
}

// Posted, not sent: the parent reads the index later, when inserts or deletes may already have
// moved the items.
void NotifyParent(HWND hwnd, USHORT code, size_t index) {
  HWND parent = WinQueryWindow(hwnd, QW_PARENT);
  USHORT id = WinQueryWindowUShort(hwnd, QWS_ID);
  WinPostMsg(parent, WM_CONTROL, MPFROM2SHORT(id, code), MPFROMLONG(static_cast<ULONG>(index)));
}

bool HitLegend(HWND hwnd, const ChartData& d, LONG mx, LONG my, USHORT code) {
  HPS hps = WinGetPS(hwnd);
  if (!hps) return false;  // no target to measure the labels with
  Size win = WindowSize(hwnd);
  Legend lg = MeasureLegend(hps, d, win.w);
  WinReleasePS(hps);
  if (!(int64_t{lg.x} + 1 < mx && mx < int64_t{lg.x} + lg.m + 10)) return false;
  for (size_t row = 0; row < d.items.size(); ++row) {
    int64_t y = RowBaseline(lg, win.h, row);
    if (y < my && my < y + lg.l) {
      NotifyParent(hwnd, code, row);
      return true;
    }
  }
  return false;
}

bool HitBar(HWND hwnd, const ChartData& d, LONG mx, LONG my, USHORT code) {
  Plot p = MakePlot(WindowSize(hwnd), d.left, d.bottom, d.gap, d.items.size());
  if (!HasColumns(p)) return false;
  size_t i = 0;
  for (const CHARTITEM& item : d.items) {
    int64_t x = ColumnX(p, i);
    // The lower bound is the foot of the box in DrawBar. An item of value 0 has its top at b, so
    // it is never hit.
    if (x < mx && mx < x + p.cw && int64_t{p.b} + 2 < my &&
        my < ColumnTop(p, item.value, d.maximum)) {
      NotifyParent(hwnd, code, i);
      return true;
    }
    ++i;
  }
  return false;
}

}  // namespace

void DrawPie(HWND hwnd, ChartData& d, HPS hps) {
  Size win = WindowSize(hwnd);
  Legend lg = MeasureLegend(hps, d, win.w);
  DrawLegendFrame(hps, lg, win);
  DrawLegendRows(hps, d, lg, win);
  DrawSlices(hps, d, lg, win);
}

void DrawBar(HWND hwnd, ChartData& d, HPS hps) {
  // Set before the layout is made, so labels, bars and later hit tests use the same columns; later
  // marker drawings keep this gap too.
  d.gap = 2;
  Plot p = DrawAxesAndTexts(hwnd, d, hps);
  if (!HasColumns(p)) return;
  LONG control = (d.style >= DRO_FILL && d.style <= DRO_OUTLINEFILL) ? LONG(d.style) : DRO_FILL;
  ColourWalk walk(hps);
  size_t i = 0;
  for (const CHARTITEM& item : d.items) {
    int64_t x = ColumnX(p, i++);
    if (item.value != 0) {
      LONG colour = walk.Take();
      SetColour(hps, d.style == DRO_OUTLINE ? SYSCLR_OUTPUTTEXT : colour);
      MoveTo(hps, x, int64_t{p.b} + 2);
      BoxTo(hps, control, x + p.cw, ColumnTop(p, item.value, d.maximum));
    }
    walk.Advance();
  }
}

void DrawMarker(HWND hwnd, ChartData& d, HPS hps) {
  Plot p = DrawAxesAndTexts(hwnd, d, hps);
  if (!HasColumns(p)) return;
  ColourWalk walk(hps);
  size_t i = 0;
  for (const CHARTITEM& item : d.items) {
    POINTL at{static_cast<LONG>(ColumnX(p, i++)),
              static_cast<LONG>(ColumnTop(p, item.value, d.maximum))};
    SetColour(hps, walk.Take());
    // The style word that picks the box control for bars is here the marker symbol itself.
    GpiSetMarker(hps, d.style == 0 ? MARKSYM_CROSS : static_cast<LONG>(d.style));
    GpiMarker(hps, &at);
    walk.Advance();
  }
}

void HitTest(HWND hwnd, const ChartData& d, MPARAM mp1, USHORT code) {
  if (d.items.empty()) return;
  LONG mx = SHORT1FROMMP(mp1);
  LONG my = SHORT2FROMMP(mp1);
  // Both tests run, so where a legend row covers a bar one click posts two notifications, the
  // legend's first.
  if (d.flags & CHS_PIE) HitLegend(hwnd, d, mx, my, code);
  if (d.flags & CHS_BAR) HitBar(hwnd, d, mx, my, code);
}

}  // namespace kvx::chart
