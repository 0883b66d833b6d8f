// The presentation space that writes SVG elements.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <numbers>

#include "kvx_pm_svg.h"
#include "pm_text.h"

namespace kvx::pm {
namespace {

// Records drawing calls as SVG elements and writes them out as one document. SvgTarget opens an
// SvgPS for a window, and its drawing methods append elements to the shared SvgPage in call order,
// so later ones paint over earlier ones. Each element carries its colour, its window number and
// its bounds on the page, along with the attributes. Lines and arcs inside an area are gathered in
// one path string until EndArea; the bounds grow with the points and are handed over when the
// element is finished. Text is measured by a small Cairo context through the same functions as the
// Cairo target. SvgPage::Document turns the list into text.
constexpr double kMarkerHalf = 3.0;

std::string Num(double v) { return SvgNumber(v); }
std::string Hex(uint32_t rgb) { return SvgColour(rgb); }

// A Cairo context on a tiny image, only for text metrics.
class Meter {
 public:
  explicit Meter(double px)
      : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1)), cr_(cairo_create(surface_)) {
    SelectChartFont(cr_, px);
  }
  ~Meter() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }
  // A copy would hold the same two Cairo handles and destroy them a second time.
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;
  void Box(const std::string& utf8, POINTL box[TXTBOX_COUNT], bool line_height = false) {
    ChartTextBox(cr_, utf8, box, line_height);
  }

 private:
  cairo_surface_t* surface_;
  cairo_t* cr_;
};

// Mirrors the Cairo presentation space call for call, but appends to a page it does not own; page
// and style must both outlive it.
class SvgPS : public PresentationSpace {
 public:
  SvgPS(SvgPage* page, int height, const PageStyle* style, int window)
      : page_(page), style_(style), window_(window), meter_(style->font_px) {
    page_height_ = style->page_height > 0 ? style->page_height : height;
    height_ = height;
    SetColor(CLR_DEFAULT);
  }

  void QueryColorData(LONG* lo, LONG* hi) override {
    *lo = 0;
    *hi = 15;
  }

  void QueryTextBox(const char* text, LONG n, POINTL box[TXTBOX_COUNT]) override {
    // Takes the same route as the Cairo target, so a layout based on text boxes comes out alike
    // for both.
    meter_.Box(Cp850ToUtf8(style_->MapText(text, n)), box, style_->line_height_boxes);
  }

  void SetColor(LONG colour) override {
    // The index is kept beside the resolved colour because Start copies both into each new
    // element.
    colour_ = colour;
    rgb_ = style_->Rgb(colour);
  }
  void SetMarker(LONG symbol) override { marker_ = symbol; }

  void Move(POINTL pt) override {
    cur_ = pt;
    if (inArea_) path_ += "M" + P(pt);
  }

  void PolyLine(LONG n, const POINTL* pts) override {
    // Inside an area path_ already ends at the current point, so only a separate line needs its
    // own "M".
    std::string d = inArea_ ? "" : "M" + P(cur_);
    for (LONG i = 0; i < n; ++i) {
      d += "L" + P(pts[i]);
      Grow(pts[i]);
    }
    // The start point belongs to the bounds too and must be added before cur_ is overwritten.
    Grow(cur_);
    cur_ = pts[n - 1];
    if (inArea_) {
      path_ += d;
      return;
    }
    Stroke(d);
  }

  void PolyLineDisjoint(LONG n, const POINTL* pts) override {
    std::string d;
    for (LONG i = 0; i + 1 < n; i += 2) {
      d += "M" + P(pts[i]) + "L" + P(pts[i + 1]);
      Grow(pts[i]);
      Grow(pts[i + 1]);
    }
    cur_ = pts[n - 1];
    // A single point forms no pair, so it moves the current position without adding an element.
    if (!d.empty()) Stroke(d);
  }

  void Box(LONG control, POINTL corner, LONG, LONG) override {
    double x0 = std::fmin(cur_.x, corner.x);
    double y0 = std::fmin(cur_.y, corner.y);
    double w = std::fabs(double(corner.x) - cur_.x);
    double h = std::fabs(double(corner.y) - cur_.y);
    SvgElement e = Start("rect");
    if (control & DRO_FILL) {
      // Both corner pixels are covered, as on the Cairo target.
      SetBox(&e, x0, y0, x0 + w + 1, y0 + h + 1);
      e.attrs.push_back({"fill", Hex(rgb_)});
    } else {
      SetBox(&e, x0 + 0.5, y0 + 0.5, x0 + 0.5 + w, y0 + 0.5 + h);
      e.attrs.push_back({"fill", "none"});
    }
    if (control & DRO_OUTLINE) {
      e.attrs.push_back({"stroke", Hex(rgb_)});
      e.attrs.push_back({"stroke-width", "1"});
    }
    page_->elements.push_back(std::move(e));
  }

  void CharStringAt(POINTL pt, LONG n, const char* text) override {
    cur_ = pt;
    std::string utf8 = Cp850ToUtf8(style_->MapText(text, n));
    POINTL box[TXTBOX_COUNT];
    // Measured without line_height, so the bounds hug the text even if the style asks for taller
    // boxes in QueryTextBox.
    meter_.Box(utf8, box);
    SvgElement e = Start("text");
    const double x = style_->origin_x + pt.x;
    const double y = PageY(pt.y);
    e.left = x;
    e.right = x + box[TXTBOX_CONCAT].x;
    // Box heights count upward from the baseline and the page counts downward: a baseline at 100
    // with corners at 10 and -3 gives top 90 and bottom 103.
    e.top = y - box[TXTBOX_TOPLEFT].y;
    e.bottom = y - box[TXTBOX_BOTTOMLEFT].y;
    e.attrs = {{"x", Num(x)}, {"y", Num(y)}, {"font-size", Num(style_->font_px)},
               {"fill", Hex(rgb_)}};
    e.text = utf8;
    page_->elements.push_back(std::move(e));
  }

  void BeginArea(ULONG options) override {
    inArea_ = true;
    boundary_ = options & BA_BOUNDARY;
    path_ = "M" + P(cur_);
    // The bounds now collect over all the pieces of the area until EndArea takes them.
    ResetBounds();
    Grow(cur_);
  }

  void EndArea() override {
    if (!inArea_) return;
    inArea_ = false;
    SvgElement e = Start("path");
    e.attrs.push_back({"d", path_ + "Z"});
    // The fill is the colour in force when the area ends, not the one at BeginArea.
    e.attrs.push_back({"fill", Hex(rgb_)});
    if (boundary_) {
      e.attrs.push_back({"stroke", Hex(rgb_)});
      e.attrs.push_back({"stroke-width", "1"});
    }
    TakeBounds(&e);
    page_->elements.push_back(std::move(e));
  }

  void PartialArc(POINTL c, FIXED multiplier, FIXED start, FIXED sweep) override {
    const double r = multiplier / 65536.0;
    const double a0 = start / 65536.0 * std::numbers::pi / 180.0;
    const double s = sweep / 65536.0 * std::numbers::pi / 180.0;
    const double cx = c.x + 0.5;
    const double cy = c.y + 0.5;
    // A separate arc starts its own bounds; within an area they must go on growing with the
    // earlier pieces.
    if (!inArea_) {
      ResetBounds();
      Grow(cur_);
    }
    std::string d = inArea_ ? "" : "M" + P(cur_);
    auto at = [&](double a) { return WinPt(cx + r * std::cos(a), cy + r * std::sin(a)); };
    d += "L" + at(a0);
    // The window turns counter-clockwise with growing angles; on the page
    // (y downward) that is the negative sweep direction. A whole circle is
    // two half arcs.
    const std::string flag = (s >= 0) != style_->mirror_y ? " 0 " : " 1 ";
    // An SVG arc whose two ends coincide draws nothing, so a full turn is split. The small
    // tolerance catches a sweep of 360 degrees that rounding has left just below two pi.
    const int halves = std::fabs(s) >= 2 * std::numbers::pi - 1e-9 ? 2 : 1;
    for (int k = 1; k <= halves; ++k) {
      const double a = a0 + s * k / halves;
      // The large-arc flag tells apart the two arcs that fit the same ends: 270 degrees sets it,
      // while each 180 degree half of a circle does not.
      const bool large = std::fabs(s / halves) > std::numbers::pi;
      d += "A" + Num(r) + " " + Num(r) + " 0" + (large ? " 1" : " 0") + flag + at(a);
    }
    // The bounds: the centre, the ends and every axis point the arc passes.
    GrowD(cx, cy);
    // The bounds come from samples along the arc. For a full turn they lie 5.625 degrees apart, so
    // an extreme point between two samples is missed by at most about 0.0012 of the radius, or
    // 0.12 pixels at radius 100.
    const int steps = 64;
    for (int k = 0; k <= steps; ++k) {
      const double a = a0 + s * k / steps;
      GrowD(cx + r * std::cos(a), cy + r * std::sin(a));
    }
    // Rounded to whole pixels as on the Cairo target, so that whatever follows the arc starts from
    // the same point on both.
    cur_ = POINTL{c.x + static_cast<LONG>(std::lround(r * std::cos(a0 + s))),
                  c.y + static_cast<LONG>(std::lround(r * std::sin(a0 + s)))};
    if (inArea_) {
      path_ += d;
      return;
    }
    Stroke(d);
  }

  void Marker(POINTL pt) override {
    cur_ = pt;
    const double x = pt.x + 0.5, y = pt.y + 0.5, m = kMarkerHalf;
    auto seg = [&](double dx0, double dy0, double dx1, double dy1) {
      return "M" + WinPt(x + dx0, y + dy0) + "L" + WinPt(x + dx1, y + dy1);
    };
    // The closed shapes are built up front because the hollow and the solid symbols share them.
    std::string diamond = "M" + WinPt(x - m, y) + "L" + WinPt(x, y + m) + "L" + WinPt(x + m, y) +
                          "L" + WinPt(x, y - m) + "Z";
    std::string square = "M" + WinPt(x - m, y - m) + "L" + WinPt(x + m, y - m) + "L" +
                         WinPt(x + m, y + m) + "L" + WinPt(x - m, y + m) + "Z";
    std::string d;
    bool filled = false;
    switch (marker_) {
      case MARKSYM_BLANK:
        return;
      case MARKSYM_PLUS: d = seg(-m, 0, m, 0) + seg(0, -m, 0, m); break;
      case MARKSYM_DIAMOND: d = diamond; break;
      case MARKSYM_SQUARE: d = square; break;
      case MARKSYM_SIXPOINTSTAR:
        d = seg(0, -m, 0, m) + seg(-m, -m / 2, m, m / 2) + seg(-m, m / 2, m, -m / 2);
        break;
      case MARKSYM_EIGHTPOINTSTAR:
        d = seg(-m, 0, m, 0) + seg(0, -m, 0, m) + seg(-m, -m, m, m) + seg(-m, m, m, -m);
        break;
      case MARKSYM_SOLIDDIAMOND: d = diamond, filled = true; break;
      case MARKSYM_SOLIDSQUARE: d = square, filled = true; break;
      case MARKSYM_DOT:
        d = "M" + WinPt(x - 1, y - 1) + "L" + WinPt(x + 1, y - 1) + "L" + WinPt(x + 1, y + 1) +
            "L" + WinPt(x - 1, y + 1) + "Z";
        filled = true;
        break;
      case MARKSYM_SMALLCIRCLE:
        // Two half arcs of radius 2 run from the left point to the right one and back, as a single
        // arc could not close on itself.
        d = "M" + WinPt(x - (m - 1), y) + "A" + Num(m - 1) + " " + Num(m - 1) + " 0 1 0 " +
            WinPt(x + m - 1, y) + "A" + Num(m - 1) + " " + Num(m - 1) + " 0 1 0 " +
            WinPt(x - (m - 1), y);
        break;
      default: d = seg(-m, -m, m, m) + seg(-m, m, m, -m); break;
    }
    ResetBounds();
    // The same box of 6 by 6 is recorded for each visible symbol, including the smaller dot and
    // circle.
    GrowD(x - m, y - m);
    GrowD(x + m, y + m);
    SvgElement e = Start("path");
    e.attrs.push_back({"d", d});
    e.attrs.push_back({"fill", filled ? Hex(rgb_) : "none"});
    e.attrs.push_back({"stroke", Hex(rgb_)});
    e.attrs.push_back({"stroke-width", "1"});
    TakeBounds(&e);
    page_->elements.push_back(std::move(e));
  }

  void FillRect(const RECTL& r, LONG colour) override {
    // Empty rectangles add nothing to the page; WinDrawBorder produces them when a border width is
    // 0.
    if (r.xRight <= r.xLeft || r.yTop <= r.yBottom) return;
    SvgElement e = Start("rect");
    // The element records the fill's own colour, while the current colour stays as it was for
    // later calls.
    e.colour = colour;
    e.rgb = style_->Rgb(colour);
    SetBox(&e, r.xLeft, r.yBottom, r.xRight, r.yTop);
    e.attrs.push_back({"fill", Hex(e.rgb)});
    page_->elements.push_back(std::move(e));
  }

 private:
  // Window coordinates (pixel centres added by the caller) to page text.
  std::string WinPt(double x, double y) const {
    return Num(style_->origin_x + x) + "," + Num(PageY(y));
  }
  // A window y on the page (y downward).
  double PageY(double y) const {
    return style_->mirror_y ? page_height_ - style_->origin_y - height_ + y
                            : page_height_ - style_->origin_y - y;
  }
  std::string P(POINTL p) const { return WinPt(p.x + 0.5, p.y + 0.5); }

  // Begins an element with the current colour and the window number; the caller adds geometry,
  // attributes and bounds.
  SvgElement Start(const char* tag) const {
    SvgElement e;
    e.tag = tag;
    e.colour = colour_;
    e.rgb = rgb_;
    e.window = window_;
    return e;
  }

  // A rectangle given in window coordinates [x0, x1] x [y0, y1].
  void SetBox(SvgElement* e, double x0, double y0, double x1, double y1) const {
    e->left = style_->origin_x + x0;
    e->right = style_->origin_x + x1;
    // Which of the two y values lies higher on the page depends on mirror_y, so both orders are
    // handled.
    e->top = std::fmin(PageY(y0), PageY(y1));
    e->bottom = std::fmax(PageY(y0), PageY(y1));
    // Inserted at the front, so the position attributes come before a fill that is already there
    // and the method can be called at any point.
    e->attrs.insert(e->attrs.begin(), {{"x", Num(e->left)}, {"y", Num(e->top)},
                                       {"width", Num(x1 - x0)}, {"height", Num(y1 - y0)}});
  }

  void Stroke(const std::string& d) {
    SvgElement e = Start("path");
    e.attrs = {{"d", d}, {"fill", "none"}, {"stroke", Hex(rgb_)}, {"stroke-width", "1"},
               {"stroke-linecap", "square"}};
    TakeBounds(&e);
    page_->elements.push_back(std::move(e));
  }

  void ResetBounds() {
    // Minimum above maximum marks empty bounds; the first point given to GrowD replaces both.
    minX_ = minY_ = 1e18;
    maxX_ = maxY_ = -1e18;
  }
  void GrowD(double x, double y) {
    minX_ = std::fmin(minX_, x), maxX_ = std::fmax(maxX_, x);
    minY_ = std::fmin(minY_, y), maxY_ = std::fmax(maxY_, y);
  }
  void Grow(POINTL p) { GrowD(p.x + 0.5, p.y + 0.5); }
  void TakeBounds(SvgElement* e) {
    // If no point was added, the current position stands in, so the huge start values never reach
    // an element.
    if (minX_ > maxX_) GrowD(cur_.x + 0.5, cur_.y + 0.5);
    e->left = style_->origin_x + minX_;
    e->right = style_->origin_x + maxX_;
    e->top = std::fmin(PageY(minY_), PageY(maxY_));
    e->bottom = std::fmax(PageY(minY_), PageY(maxY_));
    // PolyLine and PolyLineDisjoint do not reset the bounds themselves and rely on this to start
    // clean.
    ResetBounds();
  }

  SvgPage* page_;
  const PageStyle* style_;
  int window_;
  Meter meter_;
  int page_height_ = 0;
  int height_ = 0;  // the window's
  LONG colour_ = 0;
  uint32_t rgb_ = 0;
  LONG marker_ = MARKSYM_DEFAULT;
  POINTL cur_{0, 0};
  bool inArea_ = false;
  bool boundary_ = false;
  // The path data of the open area, begun by BeginArea and closed with "Z" by EndArea.
  std::string path_;
  double minX_ = 1e18, minY_ = 1e18, maxX_ = -1e18, maxY_ = -1e18;
};

}  // namespace

// Writes at most two decimals and cuts what is not needed: 12.50 becomes 12.5 and 100.00 becomes
// 100, since the stripping stops at the point. A tiny negative such as -0.001 prints as -0.00 and
// ends up as 0.
std::string SvgNumber(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

std::string SvgColour(uint32_t rgb) {
  // Exactly room for '#', six digits and the final NUL; the mask below keeps the number to six
  // digits.
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%06X", rgb & 0xFFFFFF);
  return buf;
}

std::string XmlEscape(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  // The byte must be unsigned: as a negative char, a UTF-8 byte such as 0xC3 would pass the test
  // for control characters and be dropped.
  for (unsigned char c : utf8) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') break;  // not allowed in XML
        out += static_cast<char>(c);
    }
  }
  return out;
}

// Writes the title first and ties it to the drawing through its id, then the elements in list
// order. Texts and attribute values are escaped here, so elements must hold them unescaped; tag
// and attribute names are written as they are.
std::string SvgPage::Document() const {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" +
       std::to_string(width_) + "\" height=\"" + std::to_string(height_) + "\" viewBox=\"0 0 " +
       std::to_string(width_) + " " + std::to_string(height_) +
       "\" font-family=\"DejaVu Sans, Verdana, sans-serif\" role=\"img\"";
  if (!title.empty()) s += " aria-labelledby=\"chart-title\"";
  s += ">\n";
  if (!title.empty()) s += "<title id=\"chart-title\">" + XmlEscape(title) + "</title>\n";
  if (!description.empty()) s += "<desc>" + XmlEscape(description) + "</desc>\n";
  for (const SvgElement& e : elements) {
    std::string el = "<" + e.tag;
    if (!e.id.empty()) el += " id=\"" + XmlEscape(e.id) + "\"";
    if (!e.role.empty()) el += " class=\"" + XmlEscape(e.role) + "\"";
    // A negative item means that the element belongs to no data item.
    if (e.item >= 0) el += " data-item=\"" + std::to_string(e.item) + "\"";
    for (const auto& [name, value] : e.attrs) el += " " + name + "=\"" + XmlEscape(value) + "\"";
    if (e.tag == "text") {
      // Preserved space keeps runs of blanks, which were counted when the text was measured.
      el += " xml:space=\"preserve\">" + XmlEscape(e.text) + "</text>";
    } else {
      el += "/>";
    }
    if (!e.href.empty()) el = "<a href=\"" + XmlEscape(e.href) + "\">" + el + "</a>";
    s += el + "\n";
  }
  s += "</svg>\n";
  return s;
}

// The page is borrowed and must outlive the target; the style is the target's own, and open spaces
// point to it.
SvgTarget::SvgTarget(SvgPage* page, int height, PageStyle style, int window)
    : page_(page), height_(height), style_(std::move(style)), window_(window) {}

HPS SvgTarget::OpenPS() { return new SvgPS(page_, height_, &style_, window_); }

void SvgTarget::ClosePS(HPS hps) { delete hps; }

TextSize MeasureText(const std::string& cp850, double px) {
  Meter meter(px);
  POINTL box[TXTBOX_COUNT];
  meter.Box(Cp850ToUtf8(cp850), box);
  // The lower corner is negative, so the sign is turned to return the descent as a positive
  // height: corners at 10 and -3 give 10 and 3.
  return {box[TXTBOX_CONCAT].x, box[TXTBOX_TOPLEFT].y, -box[TXTBOX_BOTTOMLEFT].y};
}

std::string TextToUtf8(const std::string& cp850) { return Cp850ToUtf8(cp850); }

}  // namespace kvx::pm
