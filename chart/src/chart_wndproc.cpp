// The window procedure of "PIE.BAR" and the class registration.
#include <new>

#include "chart_data.h"

namespace kvx::chart {
namespace {

// Runs the chart as a window class on top of the system's static class. WM_CREATE allocates a
// ChartData and stores its address in the window words; later messages fetch it and go through
// Dispatch, which calls the handlers or passes the message to static's procedure. Painting sends
// the control its own draw messages, which also accept a caller's presentation space. WM_DESTROY
// frees the data.
ChartData* DataOf(HWND hwnd) { return static_cast<ChartData*>(WinQueryWindowPtr(hwnd, QWL_USER)); }

MRESULT PassOn(const ChartData* d, HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  PFNWP proc = d && d->staticProc ? d->staticProc : WinDefWindowProc;
  return proc(hwnd, msg, mp1, mp2);
}

// TRUE (creation fails) when the chart data cannot be set up.
MRESULT OnCreate(HWND hwnd, MPARAM mp1, MPARAM mp2) {
  CLASSINFO ci{};
  if (!WinQueryClassInfo(WinQueryAnchorBlock(hwnd), WC_STATIC, &ci)) return MRFROMLONG(TRUE);
  auto* d = new (std::nothrow) ChartData;
  if (!d) return MRFROMLONG(TRUE);
  d->staticProc = ci.pfnWindowProc;
  // Until this succeeds nothing else holds the data, hence the delete on failure. It comes before
  // WM_CREATE is passed on, so messages sent during that call already find the data.
  if (!WinSetWindowPtr(hwnd, QWL_USER, d)) {
    delete d;
    return MRFROMLONG(TRUE);
  }
  return PassOn(d, hwnd, WM_CREATE, mp1, mp2);
}

MRESULT OnDestroy(HWND hwnd, ChartData* d, MPARAM mp1, MPARAM mp2) {
  WinSendMsg(hwnd, CHM_DELETEITEM, nullptr, nullptr);
  MRESULT result = PassOn(d, hwnd, WM_DESTROY, mp1, mp2);
  // Cleared only after static's procedure has run with the data attached, and before the delete,
  // so later messages find null instead of freed memory.
  WinSetWindowPtr(hwnd, QWL_USER, nullptr);
  delete d;
  return result;
}

MRESULT OnPaint(HWND hwnd, ChartData& d, MPARAM mp1, MPARAM mp2) {
  // Static's own painting comes first because the fill and the charts must cover it.
  MRESULT result = PassOn(&d, hwnd, WM_PAINT, mp1, mp2);
  HPS hps = WinGetPS(hwnd);
  if (!hps) return result;
  RECTL rect;
  WinQueryWindowRect(hwnd, &rect);
  WinFillRect(hps, &rect, SYSCLR_DIALOGBACKGROUND);
  WinDrawBorder(hps, &rect, 1, 1, 0, 0, DB_DEPRESSED);
  if (d.flags & CHS_PIE) WinSendMsg(hwnd, CHM_DRAWPIE, MPFROMP(hps), nullptr);
  // Bars come before markers, so with both flags set the markers use the gap that DrawBar sets and
  // line up with the bars.
  if (d.flags & CHS_BAR) WinSendMsg(hwnd, CHM_DRAWBAR, MPFROMP(hps), nullptr);
  if (d.flags & CHS_MARKER) WinSendMsg(hwnd, CHM_DRAWMARKER, MPFROMP(hps), nullptr);
  WinReleasePS(hps);
  return result;
}

MRESULT Dispatch(HWND hwnd, ChartData& d, ULONG msg, MPARAM mp1, MPARAM mp2) {
  auto hps = static_cast<HPS>(PVOIDFROMMP(mp1));
  auto* item = static_cast<const CHARTITEM*>(PVOIDFROMMP(mp1));
  auto* info = static_cast<CHARTINFO*>(PVOIDFROMMP(mp1));
  switch (msg) {
    case WM_DESTROY:
      // The data is deleted in this call, so nothing may use d afterwards.
      return OnDestroy(hwnd, &d, mp1, mp2);
    case WM_PAINT:
      return OnPaint(hwnd, d, mp1, mp2);
    case WM_BUTTON1UP:
    case WM_BUTTON1DBLCLK:
      HitTest(hwnd, d, mp1, msg == WM_BUTTON1UP ? CHN_CLICK : CHN_DBLCLK);
      return PassOn(&d, hwnd, msg, mp1, mp2);
    case CHM_DRAWPIE:
      if (hps) DrawPie(hwnd, d, hps);
      return nullptr;
    case CHM_DRAWBAR:
      if (hps) DrawBar(hwnd, d, hps);
      return nullptr;
    case CHM_DRAWMARKER:
      if (hps) DrawMarker(hwnd, d, hps);
      return nullptr;
    case CHM_INSERTITEM:
      return MRFROMLONG(InsertItem(hwnd, d, item, LONGFROMMP(mp2)));
    case CHM_QUERYITEM:
      return QueryItem(d, LONGFROMMP(mp1), LONGFROMMP(mp2));
    case CHM_QUERYINFO:
      QueryInfo(d, info);
      return nullptr;
    case CHM_DELETEITEM:
      DeleteItem(hwnd, d, LONGFROMMP(mp1), LONGFROMMP(mp2));
      return nullptr;
    case CHM_SETINFO:
      SetInfo(hwnd, d, info);
      return nullptr;
    case CHM_SETITEM:
      return MRFROMLONG(SetItem(hwnd, d, item, LONGFROMMP(mp2)));
    default:
      return PassOn(&d, hwnd, msg, mp1, mp2);
  }
}

MRESULT ChartWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_CREATE) return OnCreate(hwnd, mp1, mp2);
  ChartData* d = DataOf(hwnd);
  if (!d) return WinDefWindowProc(hwnd, msg, mp1, mp2);  // creation failed
  // A draw message sent by OnPaint comes through here again, so a failed text is caught in the
  // inner call and OnPaint still releases its presentation space.
  try {
    return Dispatch(hwnd, *d, msg, mp1, mp2);
  } catch (const std::bad_alloc&) {
    return nullptr;  // a text of the drawing could not be made; the rest stands
  }
}

}  // namespace
}  // namespace kvx::chart

extern "C" BOOL RegisterChartClass(HAB hab) {
  CLASSINFO ci{};
  if (!WinQueryClassInfo(hab, WC_STATIC, &ci)) return FALSE;
  // Static's procedure runs on these windows too, so they keep the data size that static asks for,
  // with 4 bytes more.
  return WinRegisterClass(hab, CHART_CLASS, kvx::chart::ChartWndProc, 0, ci.cbWindowData + 4);
}
