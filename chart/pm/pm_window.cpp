// Anchor blocks, classes, windows, message dispatch and the static control.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "kvx_pm.h"

namespace {

// Keeps a small window system in memory: anchors with their classes and message queue, windows in
// a parent and child tree, and the open presentation spaces. Handles are keys into static maps, so
// a call with a dead handle finds nothing and fails. WinInitialize must come first, because a new
// window needs a parent and the desktop is the first one. WinSendMsg calls a window's procedure
// directly, whereas WinPostMsg only queues. Painting runs from an invalid flag through
// WinUpdateWindow to WM_PAINT, and WinGetPS opens a drawing space on the target set for the
// window.
struct ClassEntry {
  PFNWP proc;
  ULONG style;
  ULONG cbWindowData;
};

struct Anchor {
  std::map<std::string, ClassEntry> classes;
  std::deque<QMSG> queue;
  HWND desktop = NULLHANDLE;
};

// Records only a size, no position. The procedure is copied from the class at creation, so
// registering the class again does not affect existing windows.
struct Window {
  HAB hab = NULLHANDLE;
  HWND parent = NULLHANDLE;
  PFNWP proc = nullptr;
  USHORT id = 0;
  LONG cx = 0;
  LONG cy = 0;
  std::vector<unsigned char> data;
  std::vector<HWND> children;
  // A new window starts invalid, so the first WinUpdateWindow paints it.
  bool invalid = true;
  bool destroying = false;
  // Not owned: whoever set the target must keep it alive while it is in use here.
  kvx::pm::DrawTarget* target = nullptr;
};

constexpr LONG kMaxExtent = 32767;

std::unordered_map<HAB, Anchor>& Anchors() {
  static std::unordered_map<HAB, Anchor> anchors;
  return anchors;
}

// Pointers to entries stay valid when other windows are added, but die when their own window is
// erased.
std::unordered_map<HWND, Window>& Windows() {
  static std::unordered_map<HWND, Window> windows;
  return windows;
}

// Which target each open presentation space came from.
std::unordered_map<HPS, kvx::pm::DrawTarget*>& OpenSpaces() {
  static std::unordered_map<HPS, kvx::pm::DrawTarget*> spaces;
  return spaces;
}

LHANDLE NextHandle() {
  // Anchors and windows draw from one counter, so their handles do not collide and an old handle
  // does not soon name a new object. The first one given out is 0x101.
  static LHANDLE next = 0x100;
  return ++next;
}

Anchor* FindAnchor(HAB hab) {
  auto it = Anchors().find(hab);
  return it == Anchors().end() ? nullptr : &it->second;
}

Window* FindWindow(HWND hwnd) {
  auto it = Windows().find(hwnd);
  return it == Windows().end() ? nullptr : &it->second;
}

LONG ClampExtent(LONG v) { return std::clamp<LONG>(v, 0, kMaxExtent); }

// The static control keeps nothing but its paint state.
MRESULT StaticWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_PAINT) {
    // The control draws nothing; it only marks itself as painted.
    WinValidateRect(hwnd, nullptr, FALSE);
    return nullptr;
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// Lists a window before its children, which is also the order in which WM_DESTROY is sent.
void CollectTree(HWND hwnd, std::vector<HWND>* out) {
  Window* w = FindWindow(hwnd);
  if (!w) return;
  out->push_back(hwnd);
  for (HWND child : w->children) CollectTree(child, out);
}

void DropQueued(HAB hab, HWND hwnd) {
  Anchor* a = FindAnchor(hab);
  if (!a) return;
  auto& q = a->queue;
  q.erase(std::remove_if(q.begin(), q.end(), [hwnd](const QMSG& m) { return m.hwnd == hwnd; }),
          q.end());
}

}  // namespace

namespace kvx::pm {

PresentationSpace::~PresentationSpace() = default;
DrawTarget::~DrawTarget() = default;

uint32_t ColourRgb(LONG colour) {
  // The chart gives item k the index 1 + (k mod 15); index 0 is the
  // presentation space's own background and never an item's colour. Indices
  // 1..7 are the Okabe-Ito colours, told apart also by readers with a red or
  // green weakness; 1..4 are the dunning stages in order, from calm (green)
  // to alarm (vermillion for passive points). 8..14 are darker shades of
  // 1..7 for charts of more than seven items, 15 a mid grey. None of them
  // is the dialog background (0xCCCCCC) or the text colour (black).
  // docs/charts.md shows the table.
  static constexpr uint32_t kTable[16] = {
      0xFFFFFF,                                                  // 0 background
      0x009E73, 0xF0E442, 0xE69F00, 0xD55E00,                    // 1..4
      0x0072B2, 0x56B4E9, 0xCC79A7,                              // 5..7
      0x005F45, 0x8F8728, 0x8A5F00, 0x803800,                    // 8..11
      0x00446B, 0x2E6C8C, 0x7A4864, 0x6E6E6E};                   // 12..15
  // For example, colour 5 gives 0x0072B2, while a plain index of 16 or more that matches no named
  // colour below ends up black.
  if (colour >= 0 && colour < 16) return kTable[colour];
  switch (colour) {
    case CLR_WHITE: return 0xFFFFFF;
    case SYSCLR_DIALOGBACKGROUND: return 0xCCCCCC;
    case SYSCLR_BUTTONLIGHT: return 0xFFFFFF;
    case SYSCLR_BUTTONDARK: return 0x808080;
    default: return 0x000000;  // CLR_BLACK, CLR_DEFAULT, SYSCLR_OUTPUTTEXT, unknown
  }
}

// The style's palette comes first, then its three dialog colours, then the common table. With a
// palette of three entries, 2 is taken from it and 5 falls through to ColourRgb. 0xFFFFFFFF means
// not set; it lies outside the 24-bit colours, so white can still be chosen.
uint32_t PageStyle::Rgb(LONG colour) const {
  if (colour >= 0 && static_cast<size_t>(colour) < palette.size()) return palette[colour];
  uint32_t chosen = 0xFFFFFFFF;
  if (colour == SYSCLR_DIALOGBACKGROUND) chosen = dialog_background;
  if (colour == SYSCLR_BUTTONLIGHT) chosen = button_light;
  if (colour == SYSCLR_BUTTONDARK) chosen = button_dark;
  return chosen != 0xFFFFFFFF ? chosen : ColourRgb(colour);
}

std::string PageStyle::MapText(const char* text, LONG n) const {
  // Takes at most n bytes and stops at a NUL, without reading past n if there is none.
  std::string s(text, n > 0 ? strnlen(text, static_cast<size_t>(n)) : 0);
  return text_map ? text_map(s) : s;
}

}  // namespace kvx::pm

HAB WinInitialize(ULONG) {
  HAB hab = NextHandle();
  Anchor& a = Anchors()[hab];
  // The static class reserves room for one pointer, so WinSetWindowPtr works on it at index 0.
  a.classes[WC_STATIC] = ClassEntry{StaticWndProc, 0, sizeof(void*)};
  HWND desktop = NextHandle();
  Window& d = Windows()[desktop];
  d.hab = hab;
  d.proc = WinDefWindowProc;
  d.cx = d.cy = kMaxExtent;
  a.desktop = desktop;
  return hab;
}

BOOL WinTerminate(HAB hab) {
  Anchor* a = FindAnchor(hab);
  if (!a) return FALSE;
  // The whole window tree goes while the anchor still exists, so procedures can use it during
  // WM_DESTROY.
  WinDestroyWindow(a->desktop);
  Anchors().erase(hab);
  return TRUE;
}

BOOL WinRegisterClass(HAB hab, PCSZ className, PFNWP proc, ULONG style, ULONG cbWindowData) {
  Anchor* a = FindAnchor(hab);
  // The limit bounds the memory each window of the class will reserve.
  if (!a || !className || !*className || !proc || cbWindowData > 0x10000) return FALSE;
  a->classes[className] = ClassEntry{proc, style, cbWindowData};
  return TRUE;
}

BOOL WinQueryClassInfo(HAB hab, PCSZ className, PCLASSINFO info) {
  Anchor* a = FindAnchor(hab);
  if (!a || !className || !info) return FALSE;
  auto it = a->classes.find(className);
  if (it == a->classes.end()) return FALSE;
  *info = CLASSINFO{it->second.style, it->second.proc, it->second.cbWindowData};
  return TRUE;
}

HWND WinQueryDesktopWindow(HAB hab, LHANDLE) {
  Anchor* a = FindAnchor(hab);
  return a ? a->desktop : NULLHANDLE;
}

// The window is stored and linked to its parent before WM_CREATE, so its procedure can already use
// the handle. Name, style and position arguments are ignored.
HWND WinCreateWindow(HWND parent, PCSZ className, PCSZ, ULONG, LONG, LONG, LONG cx, LONG cy,
                     HWND, HWND, ULONG id, PVOID ctlData, PVOID) {
  Window* p = FindWindow(parent);
  if (!p || !className) return NULLHANDLE;
  Anchor* a = FindAnchor(p->hab);
  if (!a) return NULLHANDLE;
  auto cls = a->classes.find(className);
  if (cls == a->classes.end()) return NULLHANDLE;
  HWND hwnd = NextHandle();
  Window w;
  w.hab = p->hab;
  w.parent = parent;
  w.proc = cls->second.proc;
  // Only the low 16 bits are kept: 0x10005 becomes 5.
  w.id = static_cast<USHORT>(id);
  w.cx = ClampExtent(cx);
  w.cy = ClampExtent(cy);
  w.data.assign(cls->second.cbWindowData, 0);
  Windows().emplace(hwnd, std::move(w));
  FindWindow(parent)->children.push_back(hwnd);
  // A result other than 0 refuses the creation; the window is then taken down the usual way and so
  // still receives WM_DESTROY.
  if (LONGFROMMR(WinSendMsg(hwnd, WM_CREATE, ctlData, nullptr)) != 0) {
    WinDestroyWindow(hwnd);
    return NULLHANDLE;
  }
  return hwnd;
}

BOOL WinDestroyWindow(HWND hwnd) {
  Window* w = FindWindow(hwnd);
  // The flag is set on the whole tree before the first message, so a procedure that destroys
  // itself or a child during WM_DESTROY gets FALSE instead of a second round.
  if (!w || w->destroying) return FALSE;
  std::vector<HWND> tree;
  CollectTree(hwnd, &tree);
  // Every window of the tree still exists while it handles WM_DESTROY.
  for (HWND h : tree) FindWindow(h)->destroying = true;
  for (HWND h : tree) WinSendMsg(h, WM_DESTROY, nullptr, nullptr);
  // Only the top of the tree needs unlinking, as the other parents vanish with it; the desktop has
  // no parent and skips this.
  if (Window* p = FindWindow(FindWindow(hwnd)->parent)) {
    auto& c = p->children;
    c.erase(std::remove(c.begin(), c.end(), hwnd), c.end());
  }
  for (HWND h : tree) {
    // The queue is cleared first, because finding the anchor needs the window entry that the next
    // line erases.
    DropQueued(FindWindow(h)->hab, h);
    Windows().erase(h);
  }
  return TRUE;
}

BOOL WinIsWindow(HAB hab, HWND hwnd) {
  Window* w = FindWindow(hwnd);
  return w && w->hab == hab;
}

HAB WinQueryAnchorBlock(HWND hwnd) {
  Window* w = FindWindow(hwnd);
  return w ? w->hab : NULLHANDLE;
}

HWND WinQueryWindow(HWND hwnd, LONG cmd) {
  Window* w = FindWindow(hwnd);
  if (!w || cmd != QW_PARENT) return NULLHANDLE;
  return w->parent;
}

USHORT WinQueryWindowUShort(HWND hwnd, LONG index) {
  Window* w = FindWindow(hwnd);
  if (!w) return 0;
  if (index == QWS_ID) return w->id;
  // With 8 bytes of data, index 6 is the last that fits a USHORT; the bytes are copied because an
  // odd index may be unaligned.
  if (index < 0 || static_cast<size_t>(index) + sizeof(USHORT) > w->data.size()) return 0;
  USHORT v;
  std::memcpy(&v, w->data.data() + index, sizeof v);
  return v;
}

BOOL WinSetWindowPtr(HWND hwnd, LONG index, PVOID p) {
  Window* w = FindWindow(hwnd);
  // The whole pointer must fit inside the data reserved by the class, or nothing is written.
  if (!w || index < 0 || static_cast<size_t>(index) + sizeof p > w->data.size()) return FALSE;
  std::memcpy(w->data.data() + index, &p, sizeof p);
  return TRUE;
}

PVOID WinQueryWindowPtr(HWND hwnd, LONG index) {
  Window* w = FindWindow(hwnd);
  PVOID p = nullptr;
  if (!w || index < 0 || static_cast<size_t>(index) + sizeof p > w->data.size()) return nullptr;
  std::memcpy(&p, w->data.data() + index, sizeof p);
  return p;
}

BOOL WinQueryWindowRect(HWND hwnd, PRECTL rect) {
  Window* w = FindWindow(hwnd);
  if (!w || !rect) return FALSE;
  *rect = RECTL{0, 0, w->cx, w->cy};
  return TRUE;
}

BOOL WinSetWindowPos(HWND hwnd, HWND, LONG, LONG, LONG cx, LONG cy, ULONG) {
  Window* w = FindWindow(hwnd);
  if (!w) return FALSE;
  w->cx = ClampExtent(cx);
  w->cy = ClampExtent(cy);
  // A call always asks for a repaint, even if the size stays the same.
  w->invalid = true;
  return TRUE;
}

MRESULT WinSendMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  Window* w = FindWindow(hwnd);
  if (!w || !w->proc) return nullptr;
  PFNWP proc = w->proc;  // the map may change while the procedure runs
  return proc(hwnd, msg, mp1, mp2);
}

BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  Window* w = FindWindow(hwnd);
  if (!w) return FALSE;
  Anchor* a = FindAnchor(w->hab);
  if (!a) return FALSE;
  a->queue.push_back(QMSG{hwnd, msg, mp1, mp2});
  return TRUE;
}

BOOL WinPeekMsg(HAB hab, PQMSG qmsg, HWND filter, ULONG first, ULONG last, ULONG fl) {
  Anchor* a = FindAnchor(hab);
  if (!a || !qmsg) return FALSE;
  // A range of 0 to 0 means any message.
  bool anyMsg = first == 0 && last == 0;
  for (auto it = a->queue.begin(); it != a->queue.end(); ++it) {
    if (filter != NULLHANDLE && it->hwnd != filter) continue;
    if (!anyMsg && (it->msg < first || it->msg > last)) continue;
    *qmsg = *it;
    // The message has been copied already; erasing invalidates the iterator, so the function must
    // return at once. Without PM_REMOVE the next call finds the same message again.
    if (fl & PM_REMOVE) a->queue.erase(it);
    return TRUE;
  }
  return FALSE;
}

MRESULT WinDefWindowProc(HWND, ULONG, MPARAM, MPARAM) { return nullptr; }

BOOL WinInvalidateRect(HWND hwnd, const RECTL*, BOOL) {
  Window* w = FindWindow(hwnd);
  if (!w) return FALSE;
  // Updates are tracked for the whole window, so the rectangle does not matter.
  w->invalid = true;
  return TRUE;
}

BOOL WinQueryUpdateRect(HWND hwnd, PRECTL rect) {
  Window* w = FindWindow(hwnd);
  if (!w || !w->invalid) return FALSE;
  if (rect) *rect = RECTL{0, 0, w->cx, w->cy};
  return TRUE;
}

BOOL WinValidateRect(HWND hwnd, const RECTL*, BOOL) {
  Window* w = FindWindow(hwnd);
  if (!w) return FALSE;
  w->invalid = false;
  return TRUE;
}

BOOL WinUpdateWindow(HWND hwnd) {
  Window* w = FindWindow(hwnd);
  if (!w) return FALSE;
  if (w->invalid) {
    // Cleared before the message is sent, so an invalidation made while painting is kept for the
    // next update, and a nested call does not paint again.
    w->invalid = false;
    WinSendMsg(hwnd, WM_PAINT, nullptr, nullptr);
  }
  return TRUE;
}

BOOL WinSetDrawTarget(HWND hwnd, kvx::pm::DrawTarget* target) {
  Window* w = FindWindow(hwnd);
  if (!w) return FALSE;
  w->target = target;
  return TRUE;
}

HPS WinGetPS(HWND hwnd) {
  Window* w = FindWindow(hwnd);
  if (!w || !w->target) return nullptr;
  HPS hps = w->target->OpenPS();
  // Remembers the opening target, so WinReleasePS returns the space to it even if the window has
  // since been given another target or destroyed.
  if (hps) OpenSpaces()[hps] = w->target;
  return hps;
}

BOOL WinReleasePS(HPS hps) {
  auto it = OpenSpaces().find(hps);
  if (it == OpenSpaces().end()) return FALSE;
  kvx::pm::DrawTarget* target = it->second;
  // The entry goes before the space is deleted, so a second release of the same handle finds
  // nothing and returns FALSE.
  OpenSpaces().erase(it);
  target->ClosePS(hps);
  return TRUE;
}

BOOL WinFillRect(HPS hps, const RECTL* rect, LONG colour) {
  if (!hps || !rect) return FALSE;
  hps->FillRect(*rect, colour);
  return TRUE;
}

BOOL WinDrawBorder(HPS hps, const RECTL* rect, LONG cx, LONG cy, LONG fore, LONG back,
                   ULONG flags) {
  if (!hps || !rect || cx < 0 || cy < 0) return FALSE;
  LONG topLeft = fore;
  LONG bottomRight = fore;
  // The raised or sunken look applies only if both colours are 0; otherwise all four sides use
  // `fore`. If both flags are set, depressed wins.
  if (fore == 0 && back == 0 && (flags & (DB_DEPRESSED | DB_RAISED))) {
    bool sunk = flags & DB_DEPRESSED;
    topLeft = sunk ? SYSCLR_BUTTONDARK : SYSCLR_BUTTONLIGHT;
    bottomRight = sunk ? SYSCLR_BUTTONLIGHT : SYSCLR_BUTTONDARK;
  }
  const RECTL& r = *rect;
  // The strips lie inside the rectangle: for 0,0 to 100,50 and widths of 1, the bottom covers y 0
  // to 1 and the right side x 99 to 100. Top and left come last, so their colour takes the two
  // corners shared with the other pair.
  hps->FillRect(RECTL{r.xLeft, r.yBottom, r.xRight, r.yBottom + cy}, bottomRight);
  hps->FillRect(RECTL{r.xRight - cx, r.yBottom, r.xRight, r.yTop}, bottomRight);
  hps->FillRect(RECTL{r.xLeft, r.yTop - cy, r.xRight, r.yTop}, topLeft);
  hps->FillRect(RECTL{r.xLeft, r.yBottom, r.xLeft + cx, r.yTop}, topLeft);
  return TRUE;
}
