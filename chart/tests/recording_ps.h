// Test support: a presentation space that records every call with its
// coordinates, with fixed text metrics, and a chart window around it.
#ifndef KVX_CHART_TESTS_RECORDING_PS_H_
#define KVX_CHART_TESTS_RECORDING_PS_H_

#include <memory>
#include <string>
#include <vector>

#include "piebar.h"

namespace kvx::chart::test {

// Text boxes: kCharWidth per byte wide, kAscent up, kDescent down.
constexpr LONG kCharWidth = 6;
constexpr LONG kAscent = 10;
constexpr LONG kDescent = 3;

// Calls are recorded as text, e.g. "Move 12,30", "Box 1 17,34",
// "PartialArc 50,50 r46 a0 s120", "CharStringAt 22,30 Gamma",
// "FillRect 0,0,300,200 -34". Text boxes are not recorded.
class RecordingPS : public kvx::pm::PresentationSpace {
 public:
  explicit RecordingPS(LONG hi = 15) : hi_(hi) {}
  std::vector<std::string> calls;

  // The calls that begin with `name` followed by a blank.
  std::vector<std::string> Named(const std::string& name) const;

  void QueryColorData(LONG* lo, LONG* hi) override;
  void QueryTextBox(const char* text, LONG n, POINTL box[TXTBOX_COUNT]) override;
  void SetColor(LONG colour) override;
  void SetMarker(LONG symbol) override;
  void Move(POINTL pt) override;
  void PolyLine(LONG n, const POINTL* pts) override;
  void PolyLineDisjoint(LONG n, const POINTL* pts) override;
  void Box(LONG control, POINTL corner, LONG hround, LONG vround) override;
  void CharStringAt(POINTL pt, LONG n, const char* text) override;
  void BeginArea(ULONG options) override;
  void EndArea() override;
  void PartialArc(POINTL centre, FIXED multiplier, FIXED start, FIXED sweep) override;
  void Marker(POINTL pt) override;
  void FillRect(const RECTL& rect, LONG colour) override;

 private:
  LONG hi_;
};

// Hands out one RecordingPS after the other; all stay readable.
class RecordingTarget : public kvx::pm::DrawTarget {
 public:
  HPS OpenPS() override;
  void ClosePS(HPS) override {}
  std::vector<std::unique_ptr<RecordingPS>> spaces;
};

// A PIE.BAR window of the given size under a static parent, with a
// RecordingTarget so that painting and the legend hit test can measure text.
class ChartWindow {
 public:
  static constexpr USHORT kId = 7;
  ChartWindow(LONG width, LONG height);
  ~ChartWindow();

  HAB hab = NULLHANDLE;
  HWND parent = NULLHANDLE;
  HWND hwnd = NULLHANDLE;
  RecordingTarget target;

  ULONG Insert(const char* label, ULONG value, ULONG flags = CHI_LAST, ULONG index = 0);
  ULONG Change(const char* label, ULONG value, ULONG flags, ULONG index = 0);
  const CHARTITEM* Query(ULONG flags, ULONG index = 0);
  MRESULT QueryRaw(ULONG flags, ULONG index = 0);
  void Delete(ULONG flags, ULONG index = 0);
  void SetInfo(ULONG flags, ULONG maximum = 0, ULONG style = 0);
  CHARTINFO Info();
  std::vector<std::string> Labels();  // the stored labels in order
  // Sends a drawing message with a fresh RecordingPS and returns its calls.
  std::vector<std::string> Draw(ULONG msg, LONG hi = 15);
  RecordingPS DrawInto(ULONG msg, LONG hi = 15);
  // Sends a button message at (x, y); returns the WM_CONTROL mp1/mp2 pairs
  // that reached the parent, as "code/index" texts, e.g. "2/1".
  std::vector<std::string> Button(ULONG msg, LONG x, LONG y);
};

}  // namespace kvx::chart::test

#endif  // KVX_CHART_TESTS_RECORDING_PS_H_
