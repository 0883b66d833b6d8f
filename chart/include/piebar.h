// The chart control: window class "PIE.BAR".
//
// A window of the class holds a list of items (a label and an unsigned value)
// and draws them as a pie chart with a legend, a bar chart with axes and/or a
// marker chart with axes, in that order, on top of each other. A click or
// double click (button 1) on a legend row or a bar posts WM_CONTROL to the
// parent: mp1 = the window identifier in the low 16 bits and CHN_CLICK or
// CHN_DBLCLK in the high 16 bits, mp2 = the 0-based index of the item hit.
// With both CHS_PIE and CHS_BAR one click may post two notifications.
//
// Register the class once per anchor block with RegisterChartClass, then
// create windows with WinCreateWindow(parent, CHART_CLASS, ...). Everything
// the class does not handle goes to the static control (WC_STATIC).
//
// Messages (results are LONGFROMMR of the MRESULT):
//   CHM_DRAWPIE/DRAWBAR/DRAWMARKER  mp1 HPS          draws that chart; 0
//   CHM_INSERTITEM  mp1 CHARTITEM*, mp2 index   0 inserted; 1 no position flag
//                   (an empty list takes the item whatever the flags say);
//                   2 the item could not be stored (no memory, null record)
//   CHM_QUERYITEM   mp1 CHI_* flags, mp2 index  PVOIDFROMMR: the stored item,
//                   which stays valid until it is deleted; 0 when there is
//                   none (always on an empty list); 1 no position flag
//   CHM_QUERYINFO   mp1 CHARTINFO*                fills it, count included; 0
//   CHM_DELETEITEM  mp1 CHI_* flags, mp2 index  deletes the item found; with no
//                   position flag deletes every item; 0
//   CHM_SETINFO     mp1 CHARTINFO*                style, flags, maximum; 0
//   CHM_SETITEM     mp1 CHARTITEM*, mp2 index   overwrites the item found; 0
//                   done (also on an empty list or an index past the end);
//                   1 no position flag on a non-empty list; 2 null record
//
// Positions: CHI_FIRST or CHI_INDEX with index 0 is the first item;
// CHI_LAST or CHI_INDEX with index n-1 the last; CHI_INDEX otherwise the item
// at the index (none when it is n or more). Inserting with CHI_LAST, or with
// CHI_INDEX and an index of n-1 or more, appends; CHI_INDEX with a smaller
// index places the new item at that index.
//
// The maximum (top of the value axis) is raised by insert and change to the
// item's value when that is larger, never lowered by them; CHM_SETINFO sets
// it and then raises it to the largest item value.
//
// Input the control defends against, and what it then draws:
//  - A label that fills its 32 bytes without a NUL is stored cut to 31
//    characters (byte 31 becomes NUL), so every stored label is terminated.
//  - Values are unsigned 32-bit and shown as unsigned decimals; sums and
//    products are computed in 64 bits, so no value overflows the layout.
//  - Maximum 0 with items (all values are then 0): bars and markers sit on
//    the value axis and no bar can be hit.
//  - A window too small for the bar or marker layout: a plot height below 0
//    counts as 0; when the columns would be narrower than one pixel (many
//    items, narrow window) the axes and their texts are drawn but no columns,
//    and no bar can be hit. A pie radius below 1 draws no slices; a legend
//    wider than the window is drawn as far as it fits.
//  - Thousands of items: legend rows below the bottom edge are skipped, the
//    colours keep cycling, nothing is drawn outside the window's surface.
#ifndef KVX_CHART_PIEBAR_H_
#define KVX_CHART_PIEBAR_H_

#include <cstddef>
#include <cstdint>

#include "kvx_pm.h"

inline const PCSZ CHART_CLASS = "PIE.BAR";

// Messages.
constexpr ULONG CHM_DRAWPIE = 5117;
constexpr ULONG CHM_DRAWBAR = 5118;
constexpr ULONG CHM_DRAWMARKER = 5119;
constexpr ULONG CHM_INSERTITEM = 5120;
constexpr ULONG CHM_QUERYITEM = 5121;
constexpr ULONG CHM_QUERYINFO = 5122;
constexpr ULONG CHM_DELETEITEM = 5123;
constexpr ULONG CHM_SETINFO = 5124;
constexpr ULONG CHM_SETITEM = 5125;

// Notification codes (high word of WM_CONTROL's mp1).
constexpr USHORT CHN_DBLCLK = 1;
constexpr USHORT CHN_CLICK = 2;

// Chart flags (CHARTINFO::flags).
constexpr ULONG CHS_PIE = 0x1;
constexpr ULONG CHS_BAR = 0x2;
constexpr ULONG CHS_REDRAW = 0x4;
constexpr ULONG CHS_MARKER = 0x8;

// Position flags (CHARTITEM::flags for insert and change; mp1 for query and
// delete).
constexpr ULONG CHI_FIRST = 0x1;
constexpr ULONG CHI_INDEX = 0x2;
constexpr ULONG CHI_REDRAW = 0x4;
constexpr ULONG CHI_LAST = 0x8;

// One item, 40 bytes, as passed in and as stored.
struct CHARTITEM {
  char label[32];  // NUL-terminated, at most 31 characters (code page 850)
  ULONG flags;     // CHI_* for insert and change
  ULONG value;
};
static_assert(sizeof(CHARTITEM) == 40);
static_assert(offsetof(CHARTITEM, flags) == 32 && offsetof(CHARTITEM, value) == 36);
using PCHARTITEM = CHARTITEM*;

// The chart settings, 16 bytes.
struct CHARTINFO {
  ULONG style;    // bars: 1 filled, 2 outline, 3 both; markers: MARKSYM_*; 0 = 1
  ULONG count;    // filled in by CHM_QUERYINFO, ignored by CHM_SETINFO
  ULONG flags;    // CHS_*
  ULONG maximum;  // the value at the top of the value axis
};
static_assert(sizeof(CHARTINFO) == 16);
static_assert(offsetof(CHARTINFO, flags) == 8 && offsetof(CHARTINFO, maximum) == 12);
using PCHARTINFO = CHARTINFO*;

// Registers "PIE.BAR" on the anchor block; the result of WinRegisterClass
// (FALSE when the static class is unknown to the anchor).
extern "C" __attribute__((visibility("default"))) BOOL RegisterChartClass(HAB hab);

#endif  // KVX_CHART_PIEBAR_H_
