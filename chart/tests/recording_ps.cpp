/*
 * Turns drawing calls into lines of text that tests can compare, and drives a chart window by
 * messages. RecordingPS appends a line to calls for each drawing operation, while its colour and
 * text box queries answer from fixed values and leave no line. ChartWindow creates a parent with
 * the chart under it, gives the chart its RecordingTarget and wraps the chart messages in methods.
 * Spaces opened through the target collect in its spaces vector, whereas DrawInto passes a
 * RecordingPS of its own in the message.
 */
#include "recording_ps.h"

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

namespace kvx::chart::test {
namespace {

std::string Pt(POINTL p) { return std::to_string(p.x) + "," + std::to_string(p.y); }

// FIXED has 16 fraction bits: 46 * 65536 prints as "46", while 98304 leaves a remainder and prints
// as "1.500000", with the six decimals of std::to_string.
std::string Fixed(FIXED f) {
  if (f % 65536 == 0) return std::to_string(f / 65536);
  return std::to_string(f / 65536.0);
}

std::string Points(LONG n, const POINTL* pts) {
  std::string s;
  for (LONG i = 0; i < n; ++i) s += (i ? " " : "") + Pt(pts[i]);
  return s;
}

}  // namespace

// The added blank keeps "PolyLine" from matching PolyLineDisjoint; the equality test catches calls
// recorded without arguments, such as EndArea.
std::vector<std::string> RecordingPS::Named(const std::string& name) const {
  std::vector<std::string> out;
  for (const std::string& c : calls)
    if (c.rfind(name + " ", 0) == 0 || c == name) out.push_back(c);
  return out;
}

void RecordingPS::QueryColorData(LONG* lo, LONG* hi) {
  *lo = 0;
  *hi = hi_;
}

void RecordingPS::QueryTextBox(const char*, LONG n, POINTL box[TXTBOX_COUNT]) {
  // Five bytes give w = 30: corners at x 0 and 30, y 10 and -3, and the concatenation point at
  // 30,0.
  LONG w = n * kCharWidth;
  box[TXTBOX_TOPLEFT] = {0, kAscent};
  box[TXTBOX_BOTTOMLEFT] = {0, -kDescent};
  box[TXTBOX_TOPRIGHT] = {w, kAscent};
  box[TXTBOX_BOTTOMRIGHT] = {w, -kDescent};
  box[TXTBOX_CONCAT] = {w, 0};
}

void RecordingPS::SetColor(LONG colour) { calls.push_back("SetColor " + std::to_string(colour)); }
void RecordingPS::SetMarker(LONG symbol) { calls.push_back("SetMarker " + std::to_string(symbol)); }
void RecordingPS::Move(POINTL pt) { calls.push_back("Move " + Pt(pt)); }
void RecordingPS::PolyLine(LONG n, const POINTL* pts) { calls.push_back("PolyLine " + Points(n, pts)); }
void RecordingPS::PolyLineDisjoint(LONG n, const POINTL* pts) {
  calls.push_back("PolyLineDisjoint " + Points(n, pts));
}
void RecordingPS::Box(LONG control, POINTL corner, LONG hround, LONG vround) {
  calls.push_back("Box " + std::to_string(control) + " " + Pt(corner) +
                  (hround || vround ? " round" : ""));
}
void RecordingPS::CharStringAt(POINTL pt, LONG n, const char* text) {
  calls.push_back("CharStringAt " + Pt(pt) + " " + std::string(text, n));
}
void RecordingPS::BeginArea(ULONG options) { calls.push_back("BeginArea " + std::to_string(options)); }
void RecordingPS::EndArea() { calls.push_back("EndArea"); }
void RecordingPS::PartialArc(POINTL c, FIXED multiplier, FIXED start, FIXED sweep) {
  calls.push_back("PartialArc " + Pt(c) + " r" + Fixed(multiplier) + " a" + Fixed(start) + " s" +
                  Fixed(sweep));
}
void RecordingPS::Marker(POINTL pt) { calls.push_back("Marker " + Pt(pt)); }
void RecordingPS::FillRect(const RECTL& r, LONG colour) {
  calls.push_back("FillRect " + std::to_string(r.xLeft) + "," + std::to_string(r.yBottom) + "," +
                  std::to_string(r.xRight) + "," + std::to_string(r.yTop) + " " +
                  std::to_string(colour));
}

HPS RecordingTarget::OpenPS() {
  // Growing the vector moves only the pointers, not the RecordingPS objects, so handles given out
  // earlier stay valid.
  spaces.push_back(std::make_unique<RecordingPS>());
  return spaces.back().get();
}

ChartWindow::ChartWindow(LONG width, LONG height) {
  hab = WinInitialize(0);
  // The class must be registered before a window of CHART_CLASS can be created below.
  RegisterChartClass(hab);
  HWND desktop = WinQueryDesktopWindow(hab, NULLHANDLE);
  parent = WinCreateWindow(desktop, WC_STATIC, "", 0, 0, 0, 1000, 1000, desktop, HWND_TOP, 0,
                           nullptr, nullptr);
  hwnd = WinCreateWindow(parent, CHART_CLASS, "", 0, 0, 0, width, height, parent, HWND_TOP, kId,
                         nullptr, nullptr);
  WinSetDrawTarget(hwnd, &target);
}

// Members are destroyed after this body, so target still exists while WinTerminate runs.
ChartWindow::~ChartWindow() { WinTerminate(hab); }

namespace {
CHARTITEM Record(const char* label, ULONG value, ULONG flags) {
  CHARTITEM item{};
  // The item starts zeroed and its last byte is never written, so a label that is too long is cut
  // but still terminated.
  std::strncpy(item.label, label, sizeof item.label - 1);
  item.flags = flags;
  item.value = value;
  return item;
}
}  // namespace

ULONG ChartWindow::Insert(const char* label, ULONG value, ULONG flags, ULONG index) {
  CHARTITEM item = Record(label, value, flags);
  return LONGFROMMR(WinSendMsg(hwnd, CHM_INSERTITEM, MPFROMP(&item), MPFROMLONG(index)));
}

ULONG ChartWindow::Change(const char* label, ULONG value, ULONG flags, ULONG index) {
  CHARTITEM item = Record(label, value, flags);
  return LONGFROMMR(WinSendMsg(hwnd, CHM_SETITEM, MPFROMP(&item), MPFROMLONG(index)));
}

MRESULT ChartWindow::QueryRaw(ULONG flags, ULONG index) {
  return WinSendMsg(hwnd, CHM_QUERYITEM, MPFROMLONG(flags), MPFROMLONG(index));
}

const CHARTITEM* ChartWindow::Query(ULONG flags, ULONG index) {
  return static_cast<const CHARTITEM*>(PVOIDFROMMR(QueryRaw(flags, index)));
}

void ChartWindow::Delete(ULONG flags, ULONG index) {
  WinSendMsg(hwnd, CHM_DELETEITEM, MPFROMLONG(flags), MPFROMLONG(index));
}

void ChartWindow::SetInfo(ULONG flags, ULONG maximum, ULONG style) {
  CHARTINFO info{style, 0, flags, maximum};
  WinSendMsg(hwnd, CHM_SETINFO, MPFROMP(&info), nullptr);
}

CHARTINFO ChartWindow::Info() {
  // A field that the query leaves unwritten comes back as 0xDEAD instead of a plausible zero.
  CHARTINFO info{0xDEAD, 0xDEAD, 0xDEAD, 0xDEAD};
  WinSendMsg(hwnd, CHM_QUERYINFO, MPFROMP(&info), nullptr);
  return info;
}

std::vector<std::string> ChartWindow::Labels() {
  std::vector<std::string> out;
  ULONG n = Info().count;
  for (ULONG i = 0; i < n; ++i) out.emplace_back(Query(CHI_INDEX, i)->label);
  return out;
}

RecordingPS ChartWindow::DrawInto(ULONG msg, LONG hi) {
  RecordingPS ps(hi);
  WinSendMsg(hwnd, msg, MPFROMP(&ps), nullptr);
  return ps;
}

std::vector<std::string> ChartWindow::Draw(ULONG msg, LONG hi) { return DrawInto(msg, hi).calls; }

std::vector<std::string> ChartWindow::Button(ULONG msg, LONG x, LONG y) {
  WinSendMsg(hwnd, msg, MPFROM2SHORT(static_cast<USHORT>(x), static_cast<USHORT>(y)), nullptr);
  std::vector<std::string> out;
  QMSG q;
  // Takes out every WM_CONTROL queued for the parent, including any left from before this click,
  // and leaves other messages alone.
  while (WinPeekMsg(hab, &q, parent, WM_CONTROL, WM_CONTROL, PM_REMOVE)) {
    ULONG mp1 = LONGFROMMP(q.mp1);
    EXPECT_EQ(mp1 & 0xFFFF, kId);
    // The low half of mp1 is the window id and the high half the code: 0x00020007 with mp2 1 gives
    // "2/1".
    out.push_back(std::to_string(mp1 >> 16) + "/" + std::to_string(LONGFROMMP(q.mp2)));
  }
  return out;
}

}  // namespace kvx::chart::test
