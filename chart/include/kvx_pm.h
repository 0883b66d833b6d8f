// A small window and graphics layer with the names and meanings of the
// Presentation Manager calls that the chart control uses, drawn with Cairo.
//
// Model:
//  - An anchor block (HAB, from WinInitialize) owns a class table, a desktop
//    window and one message queue.
//  - A window (HWND) is a drawing area of a given size whose origin is the
//    lower-left corner, y growing upward. It has a class, a parent, an
//    identifier and zeroed window data of its class's size.
//  - WinSendMsg calls the window procedure at once; WinPostMsg appends to the
//    anchor's queue, which the host reads with WinPeekMsg.
//  - A presentation space (HPS) draws into a window's draw target. Which
//    target a window has (a Cairo surface, a recorder in tests) is set by the
//    host with WinSetDrawTarget; a window without one gets no PS.
//  - Colours: a logical colour table of 16 entries (0..15) with the usual
//    default colours, plus the negative CLR_* and SYSCLR_* values.
//
// Handles are checked: a stale or unknown HWND/HAB makes a call fail
// (FALSE/NULLHANDLE/0) instead of touching freed memory. The layer is not
// thread-safe; all calls come from one thread.
#ifndef KVX_CHART_PM_H_
#define KVX_CHART_PM_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#define KVX_PM_API __attribute__((visibility("default")))

using ULONG = uint32_t;
using LONG = int32_t;
using USHORT = uint16_t;
using SHORT = int16_t;
using BOOL = uint32_t;
using CHAR = char;
using PSZ = char*;
using PCSZ = const char*;
using PVOID = void*;
using LHANDLE = uint32_t;
using HAB = LHANDLE;
using HWND = LHANDLE;
using FIXED = int32_t;  // 16.16 fixed point
using MPARAM = void*;
using MRESULT = void*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
constexpr LHANDLE NULLHANDLE = 0;

namespace kvx::pm {
class PresentationSpace;
}
using HPS = kvx::pm::PresentationSpace*;

using PFNWP = MRESULT (*)(HWND, ULONG, MPARAM, MPARAM);

struct POINTL {
  LONG x;
  LONG y;
};
using PPOINTL = POINTL*;

// xRight and yTop lie just outside the rectangle.
struct RECTL {
  LONG xLeft;
  LONG yBottom;
  LONG xRight;
  LONG yTop;
};
using PRECTL = RECTL*;

struct CLASSINFO {
  ULONG flClassStyle;
  PFNWP pfnWindowProc;
  ULONG cbWindowData;
};
using PCLASSINFO = CLASSINFO*;

struct QMSG {
  HWND hwnd;
  ULONG msg;
  MPARAM mp1;
  MPARAM mp2;
};
using PQMSG = QMSG*;

// --- Message parameter packing --------------------------------------------
inline MPARAM MPFROMP(const void* p) { return const_cast<void*>(p); }
inline MPARAM MPFROMLONG(ULONG l) { return reinterpret_cast<MPARAM>(static_cast<uintptr_t>(l)); }
inline MPARAM MPFROM2SHORT(USHORT s1, USHORT s2) {
  return MPFROMLONG(static_cast<ULONG>(s1) | (static_cast<ULONG>(s2) << 16));
}
inline PVOID PVOIDFROMMP(MPARAM mp) { return mp; }
inline ULONG LONGFROMMP(MPARAM mp) { return static_cast<ULONG>(reinterpret_cast<uintptr_t>(mp)); }
inline SHORT SHORT1FROMMP(MPARAM mp) { return static_cast<SHORT>(LONGFROMMP(mp) & 0xFFFF); }
inline SHORT SHORT2FROMMP(MPARAM mp) { return static_cast<SHORT>(LONGFROMMP(mp) >> 16); }
inline MRESULT MRFROMLONG(ULONG l) { return MPFROMLONG(l); }
inline MRESULT MRFROMP(const void* p) { return const_cast<void*>(p); }
inline ULONG LONGFROMMR(MRESULT mr) { return LONGFROMMP(mr); }
inline PVOID PVOIDFROMMR(MRESULT mr) { return mr; }
inline FIXED MAKEFIXED(SHORT intpart, USHORT fractpart) {
  return static_cast<FIXED>((static_cast<uint32_t>(static_cast<uint16_t>(intpart)) << 16) | fractpart);
}

// --- Messages -------------------------------------------------------------
constexpr ULONG WM_CREATE = 0x0001;
constexpr ULONG WM_DESTROY = 0x0002;
constexpr ULONG WM_PAINT = 0x0023;
constexpr ULONG WM_CONTROL = 0x0030;
constexpr ULONG WM_BUTTON1DOWN = 0x0071;
constexpr ULONG WM_BUTTON1UP = 0x0072;
constexpr ULONG WM_BUTTON1DBLCLK = 0x0073;
constexpr ULONG WM_USER = 0x1000;

// --- Window words, relations, classes ----------------------------------------
constexpr LONG QWL_USER = 0;   // first window-data bytes, room for a pointer
constexpr LONG QWS_ID = -1;
constexpr LONG QW_PARENT = 5;
inline const PCSZ WC_STATIC = "#5";
constexpr ULONG PM_NOREMOVE = 0;
constexpr ULONG PM_REMOVE = 1;
constexpr HWND HWND_TOP = 3;

// WinDrawBorder flags.
constexpr ULONG DB_PATCOPY = 0x0000;
constexpr ULONG DB_DEPRESSED = 0x0080;
constexpr ULONG DB_RAISED = 0x0100;

// --- Colours --------------------------------------------------------------
constexpr LONG CLR_BACKGROUND = 0, CLR_BLUE = 1, CLR_RED = 2, CLR_PINK = 3, CLR_GREEN = 4,
               CLR_CYAN = 5, CLR_YELLOW = 6, CLR_NEUTRAL = 7, CLR_DARKGRAY = 8,
               CLR_DARKBLUE = 9, CLR_DARKRED = 10, CLR_DARKPINK = 11, CLR_DARKGREEN = 12,
               CLR_DARKCYAN = 13, CLR_BROWN = 14, CLR_PALEGRAY = 15;
constexpr LONG CLR_BLACK = -1, CLR_WHITE = -2, CLR_DEFAULT = -3;
constexpr LONG SYSCLR_OUTPUTTEXT = -27;
constexpr LONG SYSCLR_DIALOGBACKGROUND = -34;
constexpr LONG SYSCLR_BUTTONDARK = -39;
constexpr LONG SYSCLR_BUTTONLIGHT = -41;

// GpiQueryColorData result slots.
constexpr LONG QCD_LCT_FORMAT = 0, QCD_LCT_LOINDEX = 1, QCD_LCT_HIINDEX = 2, QCD_LCT_OPTIONS = 3;

// GpiQueryTextBox corners.
constexpr LONG TXTBOX_TOPLEFT = 0, TXTBOX_BOTTOMLEFT = 1, TXTBOX_TOPRIGHT = 2,
               TXTBOX_BOTTOMRIGHT = 3, TXTBOX_CONCAT = 4, TXTBOX_COUNT = 5;

// GpiBox controls.
constexpr LONG DRO_FILL = 1, DRO_OUTLINE = 2, DRO_OUTLINEFILL = 3;

// GpiBeginArea options.
constexpr ULONG BA_NOBOUNDARY = 0, BA_BOUNDARY = 1, BA_ALTERNATE = 0, BA_WINDING = 2;

// Marker symbols.
constexpr LONG MARKSYM_DEFAULT = 0, MARKSYM_CROSS = 1, MARKSYM_PLUS = 2, MARKSYM_DIAMOND = 3,
               MARKSYM_SQUARE = 4, MARKSYM_SIXPOINTSTAR = 5, MARKSYM_EIGHTPOINTSTAR = 6,
               MARKSYM_SOLIDDIAMOND = 7, MARKSYM_SOLIDSQUARE = 8, MARKSYM_DOT = 9,
               MARKSYM_SMALLCIRCLE = 10, MARKSYM_BLANK = 64;

constexpr LONG GPI_ERROR = 0, GPI_OK = 1;

namespace kvx::pm {

// RGB (0xRRGGBB) of a colour value: an index of the logical colour table
// (0..15), CLR_BLACK/CLR_WHITE/CLR_DEFAULT or a SYSCLR_* value. Unknown values
// give black.
KVX_PM_API uint32_t ColourRgb(LONG colour);

// How a draw target puts a window on its page: the page's height (to turn
// the y axis), where the window's lower-left corner lies on the page (page
// coordinates, y upward), the text size, the colours behind the colour
// values, and an optional rewrite of every text the window measures or draws.
struct KVX_PM_API PageStyle {
  int page_height = 0;     // 0: the window's height, the window is the page
  int origin_x = 0;
  int origin_y = 0;
  double font_px = 12.0;   // DejaVu Sans at this many pixels
  // Text boxes report the whole line (ascent plus descent) as their height,
  // so that texts stacked one text height apart (legend rows) never touch.
  bool line_height_boxes = false;
  // RGB of the indices 0..15 of the logical colour table; empty: ColourRgb.
  std::vector<uint32_t> palette;
  // RGB of the system colours used for the window's own background and
  // frame; 0xFFFFFFFF: ColourRgb.
  uint32_t dialog_background = 0xFFFFFFFF;
  uint32_t button_light = 0xFFFFFFFF;
  uint32_t button_dark = 0xFFFFFFFF;
  // Code page 850 text in, code page 850 text out; measured and drawn alike,
  // so that the control's layout fits the text shown. Empty: texts as given.
  std::function<std::string(const std::string&)> text_map;
  // Turns the window upside down on the page: its bottom edge lies at the
  // top, so that bars hang down from the value axis. Texts keep upright
  // glyphs; only their anchor point is mirrored.
  bool mirror_y = false;

  // The RGB of a colour value under this style.
  uint32_t Rgb(LONG colour) const;
  // The text the window shows for `text` (n bytes, to the first NUL).
  std::string MapText(const char* text, LONG n) const;
};

// The drawing operations behind an HPS. The Gpi* and WinFillRect calls check
// their arguments and then call these; an implementation may assume the
// arrays hold the counts given. Coordinates are window coordinates.
class KVX_PM_API PresentationSpace {
 public:
  virtual ~PresentationSpace();
  // lo and hi index of the logical colour table.
  virtual void QueryColorData(LONG* lo, LONG* hi) = 0;
  // The five TXTBOX_* corners of `text` (n bytes) relative to its start.
  virtual void QueryTextBox(const char* text, LONG n, POINTL box[TXTBOX_COUNT]) = 0;
  virtual void SetColor(LONG colour) = 0;
  virtual void SetMarker(LONG symbol) = 0;
  virtual void Move(POINTL pt) = 0;
  virtual void PolyLine(LONG n, const POINTL* pts) = 0;
  virtual void PolyLineDisjoint(LONG n, const POINTL* pts) = 0;
  virtual void Box(LONG control, POINTL corner, LONG hround, LONG vround) = 0;
  virtual void CharStringAt(POINTL pt, LONG n, const char* text) = 0;
  virtual void BeginArea(ULONG options) = 0;
  virtual void EndArea() = 0;
  virtual void PartialArc(POINTL centre, FIXED multiplier, FIXED start, FIXED sweep) = 0;
  virtual void Marker(POINTL pt) = 0;
  // Fills the rectangle (right and top edges excluded) without changing the
  // current colour.
  virtual void FillRect(const RECTL& rect, LONG colour) = 0;
};

// Where a window's presentation spaces draw. The host owns the target and
// keeps it alive while it is set on a window.
class KVX_PM_API DrawTarget {
 public:
  virtual ~DrawTarget();
  virtual HPS OpenPS() = 0;          // NULLHANDLE-like nullptr when it cannot
  virtual void ClosePS(HPS hps) = 0;
};

}  // namespace kvx::pm

// --- Anchor blocks and windows ----------------------------------------------
KVX_PM_API HAB WinInitialize(ULONG options);
// Destroys every window of the anchor (each gets WM_DESTROY) and its queue.
KVX_PM_API BOOL WinTerminate(HAB hab);
KVX_PM_API BOOL WinRegisterClass(HAB hab, PCSZ className, PFNWP proc, ULONG style, ULONG cbWindowData);
KVX_PM_API BOOL WinQueryClassInfo(HAB hab, PCSZ className, PCLASSINFO info);
KVX_PM_API HWND WinQueryDesktopWindow(HAB hab, LHANDLE hdc);
// Sizes are cut to 0..32767 (pointer positions are 16-bit). Returns
// NULLHANDLE for an unknown class or parent, or when WM_CREATE answers TRUE.
KVX_PM_API HWND WinCreateWindow(HWND parent, PCSZ className, PCSZ text, ULONG style, LONG x, LONG y,
                                LONG cx, LONG cy, HWND owner, HWND insertBehind, ULONG id,
                                PVOID ctlData, PVOID presParams);
// Sends WM_DESTROY to the window and its children, drops their queued
// messages and frees them.
KVX_PM_API BOOL WinDestroyWindow(HWND hwnd);
KVX_PM_API BOOL WinIsWindow(HAB hab, HWND hwnd);
KVX_PM_API HAB WinQueryAnchorBlock(HWND hwnd);
KVX_PM_API HWND WinQueryWindow(HWND hwnd, LONG cmd);
KVX_PM_API USHORT WinQueryWindowUShort(HWND hwnd, LONG index);
KVX_PM_API BOOL WinSetWindowPtr(HWND hwnd, LONG index, PVOID p);
KVX_PM_API PVOID WinQueryWindowPtr(HWND hwnd, LONG index);
KVX_PM_API BOOL WinQueryWindowRect(HWND hwnd, PRECTL rect);
KVX_PM_API BOOL WinSetWindowPos(HWND hwnd, HWND insertBehind, LONG x, LONG y, LONG cx, LONG cy, ULONG fl);

KVX_PM_API MRESULT WinSendMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
KVX_PM_API BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
// Takes (PM_REMOVE) or looks at the oldest queued message for `filter`
// (NULLHANDLE: any window) with msg in [first, last] (0, 0: any).
KVX_PM_API BOOL WinPeekMsg(HAB hab, PQMSG qmsg, HWND filter, ULONG first, ULONG last, ULONG fl);
KVX_PM_API MRESULT WinDefWindowProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

// Invalidation: the window is marked for painting; WinUpdateWindow sends
// WM_PAINT when it is marked. Only whole windows are tracked.
KVX_PM_API BOOL WinInvalidateRect(HWND hwnd, const RECTL* rect, BOOL includeChildren);
KVX_PM_API BOOL WinQueryUpdateRect(HWND hwnd, PRECTL rect);
KVX_PM_API BOOL WinValidateRect(HWND hwnd, const RECTL* rect, BOOL includeChildren);
KVX_PM_API BOOL WinUpdateWindow(HWND hwnd);

// Our addition: sets (or with nullptr clears) the target of the window's
// presentation spaces.
KVX_PM_API BOOL WinSetDrawTarget(HWND hwnd, kvx::pm::DrawTarget* target);
KVX_PM_API HPS WinGetPS(HWND hwnd);
KVX_PM_API BOOL WinReleasePS(HPS hps);
KVX_PM_API BOOL WinFillRect(HPS hps, const RECTL* rect, LONG colour);
// Draws a frame cx wide and cy high inside `rect`. With fore and back 0 and
// DB_DEPRESSED or DB_RAISED the frame is shaded with the button colours;
// otherwise it is drawn in `fore`.
KVX_PM_API BOOL WinDrawBorder(HPS hps, const RECTL* rect, LONG cx, LONG cy, LONG fore, LONG back, ULONG flags);

// --- Graphics ---------------------------------------------------------------
KVX_PM_API BOOL GpiQueryColorData(HPS hps, LONG count, LONG* array);
KVX_PM_API BOOL GpiQueryTextBox(HPS hps, LONG n, const char* text, LONG count, PPOINTL points);
KVX_PM_API BOOL GpiSetColor(HPS hps, LONG colour);
KVX_PM_API BOOL GpiMove(HPS hps, const POINTL* pt);
KVX_PM_API LONG GpiPolyLine(HPS hps, LONG n, const POINTL* pts);
KVX_PM_API LONG GpiPolyLineDisjoint(HPS hps, LONG n, const POINTL* pts);
KVX_PM_API LONG GpiBox(HPS hps, LONG control, const POINTL* corner, LONG hround, LONG vround);
KVX_PM_API LONG GpiCharStringAt(HPS hps, const POINTL* pt, LONG n, const char* text);
KVX_PM_API BOOL GpiBeginArea(HPS hps, ULONG options);
KVX_PM_API LONG GpiEndArea(HPS hps);
KVX_PM_API LONG GpiPartialArc(HPS hps, const POINTL* centre, FIXED multiplier, FIXED start, FIXED sweep);
KVX_PM_API BOOL GpiSetMarker(HPS hps, LONG symbol);
KVX_PM_API LONG GpiMarker(HPS hps, const POINTL* pt);

#endif  // KVX_CHART_PM_H_
