// The per-window state of the chart control and the handlers that work on it.
#ifndef KVX_CHART_SRC_CHART_DATA_H_
#define KVX_CHART_SRC_CHART_DATA_H_

#include <list>

#include "piebar.h"

namespace kvx::chart {

struct ChartData {
  // The first four words read and write like a CHARTINFO.
  ULONG style = 0;
  ULONG spare = 0;  // receives CHARTINFO::count on a set info, never read
  ULONG flags = 0;
  ULONG maximum = 0;
  std::list<CHARTITEM> items;  // display order; addresses stay valid until deleted
  PFNWP staticProc = nullptr;
  LONG gap = 0;     // column gap: 0 until a bar chart was drawn, then 2
  LONG left = 0;    // left margin of the last bar or marker drawing
  LONG bottom = 0;  // bottom margin of the last bar or marker drawing
};

// Item and info messages; the results are those of piebar.h.
ULONG InsertItem(HWND hwnd, ChartData& d, const CHARTITEM* rec, ULONG index);
MRESULT QueryItem(ChartData& d, ULONG flags, ULONG index);
void DeleteItem(HWND hwnd, ChartData& d, ULONG flags, ULONG index);
ULONG SetItem(HWND hwnd, ChartData& d, const CHARTITEM* rec, ULONG index);
void QueryInfo(const ChartData& d, CHARTINFO* info);
void SetInfo(HWND hwnd, ChartData& d, const CHARTINFO* info);

// Drawing into any presentation space, sized by the window's rectangle.
void DrawPie(HWND hwnd, ChartData& d, HPS hps);
void DrawBar(HWND hwnd, ChartData& d, HPS hps);
void DrawMarker(HWND hwnd, ChartData& d, HPS hps);

// Hit tests for a button-1 message at the position packed in mp1; posts
// WM_CONTROL with `code` to the parent for the legend row and the bar hit.
void HitTest(HWND hwnd, const ChartData& d, MPARAM mp1, USHORT code);

}  // namespace kvx::chart

#endif  // KVX_CHART_SRC_CHART_DATA_H_
