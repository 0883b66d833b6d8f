// The presentation space on Cairo.
#include <iconv.h>

#include <cmath>
#include <numbers>
#include <string>

#include "kvx_pm_cairo.h"
#include "pm_text.h"

namespace kvx::pm {

// Draws chart windows onto a Cairo surface. CairoTarget holds the surface and the style; OpenPS
// wraps a new Cairo context in a CairoPS, and ClosePS deletes it and flushes the surface. The
// CairoPS constructor sets a transform so that drawing calls can work in window pixels. Those
// calls share a current position, a colour and an open-area flag: between BeginArea and EndArea,
// lines and arcs only extend the path, while outside an area they are stroked at once. Text passes
// through the style's mapping and is converted from code page 850 to UTF-8 before it is measured
// or shown.
std::string Cp850ToUtf8(const std::string& text) {
  std::string out;
  iconv_t cd = iconv_open("UTF-8", "IBM850");
  for (unsigned char c : text) {
    if (c == 0) break;
    // ASCII is the same in both encodings and skips iconv, so plain text survives even when
    // iconv_open failed; only bytes from 0x80 up then turn into '?'.
    if (c < 0x80 || cd == reinterpret_cast<iconv_t>(-1)) {
      out += c < 0x80 ? static_cast<char>(c) : '?';
      continue;
    }
    char in[1] = {static_cast<char>(c)};
    char buf[8];
    char* inp = in;
    char* outp = buf;
    size_t inLeft = 1;
    size_t outLeft = sizeof buf;
    if (iconv(cd, &inp, &inLeft, &outp, &outLeft) == static_cast<size_t>(-1))
      out += '?';
    else
      out.append(buf, outp);
  }
  if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  return out;
}

void SelectChartFont(cairo_t* cr, double px) {
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, px);
  cairo_font_options_t* fo = cairo_font_options_create();
  // Unhinted metrics keep glyph advances fractional, so widths scale with the font size instead of
  // snapping per glyph. CairoPS and the SVG writer's Meter both come through here, which keeps
  // their text boxes equal.
  cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
  cairo_set_font_options(cr, fo);
  cairo_font_options_destroy(fo);
}

void ChartTextBox(cairo_t* cr, const std::string& utf8, POINTL box[TXTBOX_COUNT],
                  bool line_height) {
  cairo_text_extents_t te;
  cairo_text_extents(cr, utf8.c_str(), &te);
  cairo_font_extents_t fe;
  cairo_font_extents(cr, &fe);
  LONG w = static_cast<LONG>(std::ceil(te.x_advance));
  LONG up = static_cast<LONG>(std::ceil(fe.ascent));
  LONG down = -static_cast<LONG>(std::ceil(fe.descent));
  // `down` is negative, so this adds the descent: ascent 9.3 and descent 2.4 give up = 10 and down
  // = -3, and with line_height up becomes 13.
  if (line_height) up -= down;
  box[TXTBOX_TOPLEFT] = {0, up};
  box[TXTBOX_BOTTOMLEFT] = {0, down};
  box[TXTBOX_TOPRIGHT] = {w, up};
  box[TXTBOX_BOTTOMRIGHT] = {w, down};
  box[TXTBOX_CONCAT] = {w, 0};
}

namespace {

constexpr double kMarkerHalf = 3.0;

// Owns its Cairo context but only borrows the style, so the CairoTarget that opened it must
// outlive it.
class CairoPS : public PresentationSpace {
 public:
  CairoPS(cairo_t* cr, int height, const PageStyle* style) : cr_(cr), style_(style) {
    // Window coordinates: y upward, pixel (x, y) is the square [x, x+1] x [y, y+1].
    page_height_ = style->page_height > 0 ? style->page_height : height;
    height_ = height;
    // origin_y counts from the page bottom. With page height 400, origin_y 50 and window height
    // 100, the window covers page rows 250 to 350: mirrored, y = 0 lies at 250 and grows downward;
    // otherwise y = 0 lies at 350 and the scale turns y upward.
    if (style->mirror_y) {
      cairo_translate(cr_, style->origin_x, page_height_ - style->origin_y - height);
    } else {
      cairo_translate(cr_, style->origin_x, page_height_ - style->origin_y);
      cairo_scale(cr_, 1, -1);
    }
    cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
    cairo_set_line_width(cr_, 1.0);
    // With lines running between pixel centres, the square cap adds half a pixel at each end, so
    // both end pixels are covered.
    cairo_set_line_cap(cr_, CAIRO_LINE_CAP_SQUARE);
    SelectChartFont(cr_, style->font_px);
    SetColor(CLR_DEFAULT);
  }
  ~CairoPS() override { cairo_destroy(cr_); }

  void QueryColorData(LONG* lo, LONG* hi) override {
    *lo = 0;
    *hi = 15;
  }

  void QueryTextBox(const char* text, LONG n, POINTL box[TXTBOX_COUNT]) override {
    ChartTextBox(cr_, Cp850ToUtf8(style_->MapText(text, n)), box, style_->line_height_boxes);
  }

  void SetColor(LONG colour) override {
    uint32_t rgb = style_->Rgb(colour);
    cairo_set_source_rgb(cr_, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0,
                         (rgb & 0xFF) / 255.0);
  }

  void SetMarker(LONG symbol) override { marker_ = symbol; }

  // Outside an area only cur_ changes; inside one the move also starts a new subpath.
  void Move(POINTL pt) override {
    cur_ = pt;
    if (inArea_) cairo_move_to(cr_, X(pt), Y(pt));
  }

  // Needs n of at least 1, because the last point becomes the current position; GpiPolyLine
  // filters out 0.
  void PolyLine(LONG n, const POINTL* pts) override {
    if (!inArea_) cairo_move_to(cr_, X(cur_), Y(cur_));
    for (LONG i = 0; i < n; ++i) cairo_line_to(cr_, X(pts[i]), Y(pts[i]));
    cur_ = pts[n - 1];
    if (!inArea_) cairo_stroke(cr_);
  }

  void PolyLineDisjoint(LONG n, const POINTL* pts) override {
    // Points are taken in pairs; an odd last point draws nothing but still becomes the current
    // position.
    for (LONG i = 0; i + 1 < n; i += 2) {
      cairo_move_to(cr_, X(pts[i]), Y(pts[i]));
      cairo_line_to(cr_, X(pts[i + 1]), Y(pts[i + 1]));
    }
    cairo_stroke(cr_);
    cur_ = pts[n - 1];
  }

  void Box(LONG control, POINTL corner, LONG, LONG) override {
    double x0 = std::fmin(cur_.x, corner.x);
    double y0 = std::fmin(cur_.y, corner.y);
    double w = std::fabs(double(corner.x) - cur_.x);
    double h = std::fabs(double(corner.y) - cur_.y);
    if (control & DRO_FILL) {
      // The extra 1 covers both corner pixels: x from 2 to 5 gives w = 3 and fills 2 to 6, that is
      // pixels 2, 3, 4 and 5. The outline below runs from 2.5 to 5.5 and, one pixel wide, reaches
      // the same outer edges.
      cairo_rectangle(cr_, x0, y0, w + 1, h + 1);
      cairo_fill(cr_);
    }
    if (control & DRO_OUTLINE) {
      cairo_rectangle(cr_, x0 + 0.5, y0 + 0.5, w, h);
      cairo_stroke(cr_);
    }
  }

  void CharStringAt(POINTL pt, LONG n, const char* text) override {
    std::string utf8 = Cp850ToUtf8(style_->MapText(text, n));
    cairo_save(cr_);
    // Under the flipped y axis the glyphs would come out upside down, so text is drawn in page
    // coordinates and the window's offset is worked out by hand here.
    cairo_identity_matrix(cr_);
    const double top = page_height_ - double(style_->origin_y) - height_;
    cairo_move_to(cr_, style_->origin_x + pt.x,
                  style_->mirror_y ? top + pt.y : page_height_ - double(style_->origin_y) - pt.y);
    cairo_show_text(cr_, utf8.c_str());
    cairo_restore(cr_);
    cur_ = pt;
  }

  void BeginArea(ULONG options) override {
    inArea_ = true;
    boundary_ = options & BA_BOUNDARY;
    cairo_new_path(cr_);
    cairo_move_to(cr_, X(cur_), Y(cur_));
  }

  void EndArea() override {
    if (!inArea_) return;
    cairo_close_path(cr_);
    // Smoothing is on only while the area is painted; it goes off again below so that straight
    // lines stay crisp.
    cairo_set_antialias(cr_, CAIRO_ANTIALIAS_DEFAULT);
    if (boundary_) {
      cairo_fill_preserve(cr_);
      cairo_stroke(cr_);
    } else {
      cairo_fill(cr_);
    }
    cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
    inArea_ = false;
  }

  void PartialArc(POINTL c, FIXED multiplier, FIXED start, FIXED sweep) override {
    // FIXED has 16 fraction bits, so 50 * 65536 is a radius of 50 pixels, and angles are degrees
    // in the same form.
    double r = multiplier / 65536.0;
    double a0 = start / 65536.0 * std::numbers::pi / 180.0;
    double a1 = a0 + sweep / 65536.0 * std::numbers::pi / 180.0;
    double cx = X(c);
    double cy = Y(c);
    if (!inArea_) cairo_move_to(cr_, X(cur_), Y(cur_));
    cairo_line_to(cr_, cx + r * std::cos(a0), cy + r * std::sin(a0));
    // cairo_arc raises the end angle by full turns until it passes the start, so a sweep of -90
    // degrees would come out as 270 the other way; negative sweeps need the other call.
    if (sweep >= 0)
      cairo_arc(cr_, cx, cy, r, a0, a1);
    else
      cairo_arc_negative(cr_, cx, cy, r, a0, a1);
    cur_ = POINTL{c.x + static_cast<LONG>(std::lround(r * std::cos(a1))),
                  c.y + static_cast<LONG>(std::lround(r * std::sin(a1)))};
    if (!inArea_) cairo_stroke(cr_);
  }

  void Marker(POINTL pt) override {
    cur_ = pt;
    double x = X(pt);
    double y = Y(pt);
    double m = kMarkerHalf;
    auto line = [&](double dx0, double dy0, double dx1, double dy1) {
      cairo_move_to(cr_, x + dx0, y + dy0);
      cairo_line_to(cr_, x + dx1, y + dy1);
    };
    auto diamond = [&] {
      cairo_move_to(cr_, x - m, y);
      cairo_line_to(cr_, x, y + m);
      cairo_line_to(cr_, x + m, y);
      cairo_line_to(cr_, x, y - m);
      cairo_close_path(cr_);
    };
    switch (marker_) {
      case MARKSYM_BLANK:
        return;
      case MARKSYM_PLUS:
        line(-m, 0, m, 0), line(0, -m, 0, m);
        break;
      case MARKSYM_DIAMOND:
        diamond();
        break;
      case MARKSYM_SQUARE:
        cairo_rectangle(cr_, x - m, y - m, 2 * m, 2 * m);
        break;
      case MARKSYM_SIXPOINTSTAR:
        line(0, -m, 0, m), line(-m, -m / 2, m, m / 2), line(-m, m / 2, m, -m / 2);
        break;
      case MARKSYM_EIGHTPOINTSTAR:
        line(-m, 0, m, 0), line(0, -m, 0, m), line(-m, -m, m, m), line(-m, m, m, -m);
        break;
      case MARKSYM_SOLIDDIAMOND:
        // The fill keeps the path, so the stroke after the switch adds the outline; cases that
        // return have painted all they need.
        diamond();
        cairo_fill_preserve(cr_);
        break;
      case MARKSYM_SOLIDSQUARE:
        // Half a pixel more on each side matches what a stroked outline would cover: at pt.x = 10
        // the fill runs from 7 to 14, seven pixels.
        cairo_rectangle(cr_, x - m - 0.5, y - m - 0.5, 2 * m + 1, 2 * m + 1);
        cairo_fill(cr_);
        return;
      case MARKSYM_DOT:
        cairo_rectangle(cr_, x - 1, y - 1, 2, 2);
        cairo_fill(cr_);
        return;
      case MARKSYM_SMALLCIRCLE:
        // Without a new subpath cairo_arc would draw a line from any current point to the circle.
        cairo_new_sub_path(cr_);
        cairo_arc(cr_, x, y, m - 1, 0, 2 * std::numbers::pi);
        break;
      default:  // MARKSYM_CROSS and unknown symbols
        line(-m, -m, m, m), line(-m, m, m, -m);
        break;
    }
    cairo_stroke(cr_);
  }

  void FillRect(const RECTL& r, LONG colour) override {
    // SetColor replaces the source, so a reference is held to bring the caller's colour back
    // afterwards.
    cairo_pattern_t* saved = cairo_pattern_reference(cairo_get_source(cr_));
    SetColor(colour);
    cairo_rectangle(cr_, r.xLeft, r.yBottom, double(r.xRight) - r.xLeft, double(r.yTop) - r.yBottom);
    cairo_fill(cr_);
    cairo_set_source(cr_, saved);
    cairo_pattern_destroy(saved);
  }

 private:
  // Moves a pixel index to the pixel's centre, so a line one pixel wide fills exactly that row or
  // column.
  static double X(POINTL p) { return p.x + 0.5; }
  static double Y(POINTL p) { return p.y + 0.5; }

  cairo_t* cr_;
  const PageStyle* style_;
  int page_height_ = 0;
  int height_ = 0;  // the window's
  // Kept apart from Cairo's own current point, which is lost whenever a stroke or fill clears the
  // path.
  POINTL cur_{0, 0};
  LONG marker_ = MARKSYM_DEFAULT;
  bool inArea_ = false;
  bool boundary_ = false;
};

}  // namespace

CairoTarget::CairoTarget(cairo_surface_t* surface, int height, PageStyle style)
    : surface_(cairo_surface_reference(surface)), height_(height), style_(std::move(style)) {}

CairoTarget::~CairoTarget() { cairo_surface_destroy(surface_); }

HPS CairoTarget::OpenPS() {
  cairo_t* cr = cairo_create(surface_);
  // cairo_create reports failure through the status of the context it returns, and that context
  // must still be destroyed.
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
    cairo_destroy(cr);
    return nullptr;
  }
  return new CairoPS(cr, height_, &style_);
}

void CairoTarget::ClosePS(HPS hps) {
  // The context goes first, then the flush completes pending drawing before the surface's pixels
  // are read.
  delete hps;
  cairo_surface_flush(surface_);
}

}  // namespace kvx::pm
