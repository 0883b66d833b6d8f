// An off-screen host for the chart control: one "PIE.BAR" window on a Cairo
// image surface, for programs that draw statistics to files (PNG, SVG) and for
// tests that click at coordinates.
//
// Coordinates are window coordinates: origin at the lower-left corner, y
// upward. Not thread-safe; use a host from one thread.
#ifndef KVX_CHART_HOST_H_
#define KVX_CHART_HOST_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kvx_pm.h"
#include "piebar.h"

struct _cairo_surface;  // cairo_surface_t

namespace kvx::chart {

struct Item {
  std::string label;  // code page 850; cut to 31 bytes and at an inner NUL
  uint32_t value = 0;
};

// A WM_CONTROL that the chart posted to its parent.
struct Notification {
  USHORT id;     // the chart window's identifier
  USHORT code;   // CHN_CLICK or CHN_DBLCLK
  ULONG index;   // 0-based index of the item hit
};

class OffscreenChart {
 public:
  static constexpr USHORT kChartId = 1;

  // A chart window of width x height pixels, both 1..32767, drawn with
  // `style` (its placement is ignored: the image is the window). Returns
  // nullptr and sets *err when the window or its surface cannot be made.
  static std::unique_ptr<OffscreenChart> Create(int width, int height, std::string* err,
                                                kvx::pm::PageStyle style = {});
  ~OffscreenChart();
  OffscreenChart(const OffscreenChart&) = delete;
  OffscreenChart& operator=(const OffscreenChart&) = delete;

  HAB hab() const { return hab_; }
  HWND window() const { return chart_; }

  // Replaces every item by `items`, in order. False (and *err) when an item
  // could not be stored; the items stored before it stay.
  bool SetItems(const std::vector<Item>& items, std::string* err);
  // CHM_SETINFO with CHS_REDRAW added: the next rendering or click repaints.
  void SetInfo(ULONG flags, ULONG style = 0, ULONG maximum = 0);

  // Paints the window if it needs it and writes it. Each file is written
  // under a temporary name and renamed into place, so a failed write leaves
  // an existing file as it was. False and *err on failure. The SVG has real
  // text and marks every slice, bar, marker and legend row with its item
  // index (see kvx_chart_figure.h).
  bool WritePng(const std::string& path, std::string* err);
  bool WriteSvg(const std::string& path, std::string* err);
  // The SVG document of the window.
  std::string SvgDocument();

  // Paints the window once into another target (an SVG page, a larger
  // picture); the window's own image is left as it was.
  void PaintInto(kvx::pm::DrawTarget* target);

  // The image surface holding the last painting (CAIRO_FORMAT_RGB24).
  ::_cairo_surface* surface() const { return image_; }

  // Paints if needed (the bar hit test uses the margins of the last
  // drawing), sends WM_BUTTON1UP or WM_BUTTON1DBLCLK at (x, y) and returns
  // the notifications that reached the parent, oldest first.
  std::vector<Notification> Click(int x, int y);
  std::vector<Notification> DoubleClick(int x, int y);

 private:
  OffscreenChart() = default;
  std::vector<Notification> Button(ULONG msg, int x, int y);
  void Paint();

  HAB hab_ = NULLHANDLE;
  HWND parent_ = NULLHANDLE;
  HWND chart_ = NULLHANDLE;
  int width_ = 0;
  int height_ = 0;
  ULONG flags_ = 0;
  std::vector<Item> items_;
  kvx::pm::PageStyle style_;
  ::_cairo_surface* image_ = nullptr;
  std::unique_ptr<kvx::pm::DrawTarget> target_;
};

// One-call renderings: a chart of `flags` (CHS_PIE, CHS_BAR, CHS_MARKER,
// combined as wished) and `style` over `items` into a PNG or SVG file.
// False and *err (when err is given) on failure.
bool RenderToPng(const std::string& path, int width, int height, ULONG flags,
                 const std::vector<Item>& items, std::string* err = nullptr, ULONG style = 0);
bool RenderToSvg(const std::string& path, int width, int height, ULONG flags,
                 const std::vector<Item>& items, std::string* err = nullptr, ULONG style = 0);

// Frees the process-wide font and drawing caches of Cairo and fontconfig.
// Call it once at the end of a program, after every OffscreenChart is gone
// and before leak checkers run; drawing afterwards is not allowed.
void ReleaseGraphicsCaches();

}  // namespace kvx::chart

#endif  // KVX_CHART_HOST_H_
