// A draw target that writes a window's presentation spaces as SVG elements
// with real text: each text is a <text> element (selectable, searchable,
// read by screen readers), each filled area, box, line and marker an element
// of its own. The elements stay editable until the page is written, so that a
// host can tell which chart item an element shows, add its own elements and
// make elements links.
//
// Geometry follows the Cairo target pixel for pixel (same text metrics, same
// pixel squares), so a PNG and an SVG of a window have one layout.
#ifndef KVX_CHART_PM_SVG_H_
#define KVX_CHART_PM_SVG_H_

#include <string>
#include <utility>
#include <vector>

#include "kvx_pm.h"

namespace kvx::pm {

struct SvgElement {
  std::string tag;  // "rect", "path" or "text"
  // Attribute names and plain values; values are escaped when written.
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;  // UTF-8 content of a text element
  // Its box on the page, y downward (a text: advance width, ascent, descent).
  double left = 0, top = 0, right = 0, bottom = 0;
  LONG colour = 0;     // the colour value it was drawn in
  uint32_t rgb = 0;
  int window = 0;      // which window drew it (the target's number)
  // Set by a host: what it shows (written as class), the chart item
  // (data-item), a unique id and a link target.
  std::string role;
  long item = -1;
  std::string id;
  std::string href;
  bool by_host = false;  // drawn by the host around the windows, not by one
};

class KVX_PM_API SvgPage {
 public:
  SvgPage(int width, int height) : width_(width), height_(height) {}
  int width() const { return width_; }
  int height() const { return height_; }
  std::vector<SvgElement> elements;
  std::string title;        // the document's <title>; empty: none
  std::string description;  // its <desc>; empty: none

  // The whole document, UTF-8.
  std::string Document() const;

 private:
  int width_;
  int height_;
};

// Appends the elements that one window draws to `page`. The page must live
// while the target is set on a window.
class KVX_PM_API SvgTarget : public DrawTarget {
 public:
  // `height` is the window height; `window` numbers the elements it draws.
  SvgTarget(SvgPage* page, int height, PageStyle style = {}, int window = 0);
  HPS OpenPS() override;
  void ClosePS(HPS hps) override;
  const PageStyle& style() const { return style_; }

 private:
  SvgPage* page_;
  int height_;
  PageStyle style_;
  int window_;
};

// Escapes &, <, >, " and ' for XML text and attribute values; drops control
// characters that XML 1.0 does not allow.
KVX_PM_API std::string XmlEscape(const std::string& utf8);

// A coordinate as SVG writes it (at most two decimals) and an RGB colour as
// "#RRGGBB".
KVX_PM_API std::string SvgNumber(double v);
KVX_PM_API std::string SvgColour(uint32_t rgb);

// The text box of a code page 850 text in the chart font at `px` pixels:
// width (advance), ascent and descent in whole pixels.
struct TextSize {
  LONG width;
  LONG ascent;
  LONG descent;
};
KVX_PM_API TextSize MeasureText(const std::string& cp850, double px);
KVX_PM_API std::string TextToUtf8(const std::string& cp850);

}  // namespace kvx::pm

#endif  // KVX_CHART_PM_SVG_H_
