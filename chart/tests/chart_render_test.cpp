// Rendering through the off-screen host: pixels of the written PNG files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sstream>
#include <vector>

#include "kvx_chart_host.h"
#include "kvx_pm_cairo.h"

namespace kvx::chart {
namespace {

// The colours of the first four items: bluish green, yellow, orange, vermillion.
constexpr uint32_t kBlue = 0x009E73, kRed = 0xF0E442, kPink = 0xE69F00, kGreen = 0xD55E00;
// What a pixel shows where no chart has drawn. Colours are compared as 0xRRGGBB, without the top
// byte of the pixel.
constexpr uint32_t kBackground = 0xCCCCCC;

// The process id keeps test processes that run side by side from overwriting each other's files.
std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "chart_" + std::to_string(getpid()) + "_" + name;
}

// A PNG read back from disk; pixels addressed in window coordinates.
class Png {
 public:
  // On failure cairo returns a surface in an error state, not null, so the destructor may always
  // destroy it. Check ok() before reading pixels.
  explicit Png(const std::string& path) : s_(cairo_image_surface_create_from_png(path.c_str())) {}
  ~Png() { cairo_surface_destroy(s_); }
  bool ok() const { return cairo_surface_status(s_) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(s_); }
  int height() const { return cairo_image_surface_get_height(s_); }
  // Window y grows upward, image rows run downward: in a picture 240 high, y = 0 reads row 239.
  // The stride is asked for because rows may be padded. Coordinates are not checked and must lie
  // inside the picture.
  uint32_t At(int x, int y) const {
    const unsigned char* row =
        cairo_image_surface_get_data(s_) + (height() - 1 - y) * cairo_image_surface_get_stride(s_);
    uint32_t px;
    std::memcpy(&px, row + 4 * x, 4);
    // The top byte is alpha or unused, depending on the surface format, and would spoil the
    // comparison.
    return px & 0xFFFFFF;
  }

 private:
  cairo_surface_t* s_;
};

// Width and height of a text as the Cairo presentation space measures it.
std::pair<LONG, LONG> CairoTextSize(const std::string& text) {
  // One pixel is enough, as the surface is only needed to measure text and nothing is drawn.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
  pm::CairoTarget target(s, 1);
  HPS hps = target.OpenPS();
  POINTL box[TXTBOX_COUNT];
  GpiQueryTextBox(hps, static_cast<LONG>(text.size()), text.c_str(), TXTBOX_COUNT, box);
  target.ClosePS(hps);
  cairo_surface_destroy(s);
  // The box is relative to the start of the baseline, so the right corner's x is the width and the
  // upper corner's y the height above the baseline.
  return {box[TXTBOX_BOTTOMRIGHT].x, box[TXTBOX_TOPLEFT].y};
}

TEST(Render, PieSlicesAtKnownAngles) {
  // Empty labels: the legend is 14 pixels wide, X = 386; rx = 191, ry = 118:
  // centre (193, 120), radius 118. Values 1, 1, 2: 0-90, 90-180, 180-360.
  std::string path = TempPath("pie.png");
  ASSERT_TRUE(RenderToPng(path, 400, 240, CHS_PIE, {{"", 1}, {"", 1}, {"", 2}}));
  Png png(path);
  ASSERT_TRUE(png.ok());
  ASSERT_EQ(png.width(), 400);
  // Degrees run counterclockwise from the right, as the slices do. The probe lies 80 pixels out,
  // well inside the radius of 118: 45 degrees reads pixel (250, 177).
  auto at_angle = [&](double degrees) {
    double a = degrees * std::numbers::pi / 180;
    return png.At(193 + static_cast<int>(std::lround(80 * std::cos(a))),
                  120 + static_cast<int>(std::lround(80 * std::sin(a))));
  };
  EXPECT_EQ(at_angle(45), kBlue);
  EXPECT_EQ(at_angle(135), kRed);
  EXPECT_EQ(at_angle(200), kPink);
  EXPECT_EQ(at_angle(340), kPink);
  // x = 318 is past the circle, which ends at 311, and still left of the legend at 386.
  EXPECT_EQ(png.At(193 + 125, 120), kBackground);  // outside the radius
  EXPECT_EQ(png.At(1, 239 - 5), kBackground);
  EXPECT_EQ(png.At(0, 100), 0x808080u);  // border: dark on the left
  EXPECT_EQ(png.At(399, 100), 0xFFFFFFu);  // light on the right
  std::remove(path.c_str());
}

TEST(Render, BarTopsAndOutlineStyle) {
  auto [a, b] = CairoTextSize("100");
  const int w = 300, h = 200;
  // The control's layout redone with the measured text, since font sizes differ between machines.
  // With a = 18 and b = 10 it gives pw = 278, ph = 176 and, after a gap of 2 per bar, cw = 137.
  const LONG pw = w - a - 4, ph = h - 2 * b - 4, cw = (pw - 2 * 2) / 2;
  const LONG x1 = a + 2 * 2 + cw;
  // With the same numbers the tops are 176 * 50 / 100 + 10 = 98 and 186. The integer division has
  // to match the control's, or the checks one row above the top would fail.
  const LONG top0 = ph * 50 / 100 + b, top1 = ph + b;
  std::string path = TempPath("bar.png");
  ASSERT_TRUE(RenderToPng(path, w, h, CHS_BAR, {{"", 50}, {"", 100}}));
  Png png(path);
  ASSERT_TRUE(png.ok());
  LONG mid0 = a + 2 + cw / 2, mid1 = x1 + cw / 2;
  EXPECT_EQ(png.At(mid0, top0), kBlue);
  EXPECT_EQ(png.At(mid0, top0 + 1), kBackground);
  EXPECT_EQ(png.At(mid0, b + 2), kBlue);
  EXPECT_EQ(png.At(mid1, top1), kRed);
  EXPECT_EQ(png.At(mid1, top1 + 1), kBackground);

  // The same bars as outline: the edge takes the text colour and the inside stays background, so a
  // probe halfway up tells the two styles apart.
  ASSERT_TRUE(RenderToPng(path, w, h, CHS_BAR, {{"", 50}, {"", 100}}, nullptr, DRO_OUTLINE));
  Png outline(path);
  EXPECT_EQ(outline.At(mid0, top0), 0x000000u);
  EXPECT_EQ(outline.At(mid0, (top0 + b) / 2), kBackground);
  std::remove(path.c_str());
}

TEST(Render, MarkersSitOnTheirValues) {
  auto [a, b] = CairoTextSize("8");
  const int w = 300, h = 200;
  const LONG pw = w - a - 4, ph = h - 2 * b - 4, cw = pw / 4;  // no bar chart: no gap
  std::string path = TempPath("marker.png");
  ASSERT_TRUE(RenderToPng(path, w, h, CHS_MARKER, {{"", 8}, {"", 0}, {"", 4}, {"", 2}}, nullptr,
                          MARKSYM_SOLIDSQUARE));
  Png png(path);
  ASSERT_TRUE(png.ok());
  const uint32_t colours[] = {kBlue, kRed, kPink, kGreen};
  const ULONG values[] = {8, 0, 4, 2};
  for (int i = 0; i < 4; ++i) {
    // Markers sit at the left edge of their column. With ph = 176 and b = 10 the tops are 186, 10,
    // 98 and 54; the value 0 still gets its marker, right on the axis.
    LONG x = a + i * cw, top = ph * static_cast<LONG>(values[i]) / 8 + b;
    EXPECT_EQ(png.At(x, top), colours[i]) << "item " << i;
    // Two pixels off the centre must have the colour too, which shows a filled square and not just
    // a dot.
    EXPECT_EQ(png.At(x + 2, top + 2), colours[i]) << "item " << i;
  }
  std::remove(path.c_str());
}

TEST(ColourTable, ItemColoursStandOutAndStagesMeanWhatTheySay) {
  const uint32_t background = pm::ColourRgb(SYSCLR_DIALOGBACKGROUND);
  const uint32_t text = pm::ColourRgb(SYSCLR_OUTPUTTEXT);
  // The chart's colour walk uses the indices 1..15.
  for (LONG i = 1; i <= 15; ++i) {
    EXPECT_NE(pm::ColourRgb(i), background) << "index " << i;
    EXPECT_NE(pm::ColourRgb(i), text) << "index " << i;
    EXPECT_NE(pm::ColourRgb(i), pm::ColourRgb(SYSCLR_BUTTONDARK)) << "index " << i;
    // Compares each index with all smaller ones, so every pair among the 15 colours is covered
    // once.
    for (LONG j = 1; j < i; ++j) EXPECT_NE(pm::ColourRgb(i), pm::ColourRgb(j)) << i << " " << j;
  }
  // Stages 0..3 are items 0..3, indices 1..4: no reminder is the green,
  // passive the vermillion alarm colour.
  EXPECT_EQ(pm::ColourRgb(1), 0x009E73u);
  EXPECT_EQ(pm::ColourRgb(4), 0xD55E00u);
}

TEST(Render, NoBarInTheBackgroundColourBeyondTheColourTable) {
  // 20 equal bars: the colour walk wraps after 15 items and must skip the
  // background both times round.
  const int n = 20, w = 640, h = 200;
  auto [a, b] = CairoTextSize("100");
  // Each of the 20 columns gives up 2 pixels for its gap before the rest is divided, so
  // neighbouring bars are cw + 2 apart.
  const LONG pw = w - a - 4, ph = h - 2 * b - 4, cw = (pw - 2 * n) / n;
  std::vector<Item> items(n, Item{"", 100});
  std::string path = TempPath("many.png");
  ASSERT_TRUE(RenderToPng(path, w, h, CHS_BAR, items));
  Png png(path);
  ASSERT_TRUE(png.ok());
  const uint32_t background = pm::ColourRgb(SYSCLR_DIALOGBACKGROUND);
  for (int i = 0; i < n; ++i) {
    const LONG mid = a + 2 + i * (cw + 2) + cw / 2, y = b + ph / 2;
    EXPECT_NE(png.At(mid, y), background) << "bar " << i;
    // Items 0 to 14 take the indices 1 to 15, item 15 starts again at 1 and item 19 ends at 5.
    // Index 0 is never used for a bar.
    EXPECT_EQ(png.At(mid, y), pm::ColourRgb(1 + i % 15)) << "bar " << i;
  }
  std::remove(path.c_str());
}

TEST(Render, SvgFileHoldsTheDrawing) {
  std::string path = TempPath("all.svg");
  std::string err;
  ASSERT_TRUE(RenderToSvg(path, 500, 300, CHS_PIE | CHS_BAR | CHS_MARKER,
                          {{"Aktiv", 30}, {"Passiv", 10}}, &err))
      << err;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("<svg"), std::string::npos);
  EXPECT_NE(text.str().find("width=\"500\" height=\"300\""), std::string::npos);
  EXPECT_NE(text.str().find("fill=\"#009E73\""), std::string::npos);  // the green of item 0
  // The label directly before the closing tag shows that it is written as one piece of text, not
  // as glyph shapes.
  EXPECT_NE(text.str().find(">Passiv</text>"), std::string::npos);
  std::remove(path.c_str());
}

TEST(Render, FailuresAreReportedAndLeaveNoFile) {
  std::string err;
  EXPECT_FALSE(RenderToPng("/nonexistent-dir/x.png", 100, 100, CHS_PIE, {{"a", 1}}, &err));
  EXPECT_NE(err.find("/nonexistent-dir/x.png"), std::string::npos) << err;
  EXPECT_FALSE(RenderToSvg("/nonexistent-dir/x.svg", 100, 100, CHS_PIE, {{"a", 1}}, &err));
  EXPECT_FALSE(RenderToPng(TempPath("zero.png"), 0, 100, CHS_PIE, {}, &err));
  EXPECT_NE(err.find("outside 1..32767"), std::string::npos) << err;
  // The upper bound is 32767, so a width of 40000 yields no host at all.
  EXPECT_EQ(OffscreenChart::Create(40000, 10, &err), nullptr);

  std::string path = TempPath("keep.png");
  std::ofstream(path) << "old";
  // A rename onto a directory fails: the temporary file must go as well.
  std::string dir = TempPath("dir.png");
  // The picture is first written to the name plus .tmp and then renamed. With a directory in the
  // way the writing succeeds and only the rename fails, the one case in which a finished temporary
  // file must be removed.
  ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
  EXPECT_FALSE(RenderToPng(dir, 50, 50, CHS_BAR, {{"a", 1}}, &err));
  EXPECT_NE(access((dir + ".tmp").c_str(), F_OK), 0);
  rmdir(dir.c_str());
  std::remove(path.c_str());
}

TEST(Render, HostClicksAndOddLabels) {
  std::string err;
  auto host = OffscreenChart::Create(300, 200, &err);
  ASSERT_NE(host, nullptr) << err;
  // Code page 850 bytes, a label longer than 31 bytes and an inner NUL.
  std::string inner("ab\0cd", 5);
  ASSERT_TRUE(host->SetItems({{"Gr\x94\xE1" "e", 3}, {std::string(40, 'L'), 2}, {inner, 1}}, &err));
  host->SetInfo(CHS_BAR);
  // Click takes window coordinates, y upward, so 20 is near the bottom, where a bar of value 2 out
  // of 3 is surely hit.
  auto notes = host->Click(150, 20);  // the middle column, low on the bar
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].code, CHN_CLICK);
  EXPECT_EQ(notes[0].index, 1u);
  EXPECT_EQ(notes[0].id, OffscreenChart::kChartId);
  auto* second = static_cast<const CHARTITEM*>(PVOIDFROMMR(
      WinSendMsg(host->window(), CHM_QUERYITEM, MPFROMLONG(CHI_INDEX), MPFROMLONG(1))));
  // The label of 40 characters is cut to 31; the one with the inner NUL ends at it, as the next
  // check shows.
  EXPECT_EQ(std::string(second->label), std::string(31, 'L'));
  auto* third = static_cast<const CHARTITEM*>(PVOIDFROMMR(
      WinSendMsg(host->window(), CHM_QUERYITEM, MPFROMLONG(CHI_LAST), nullptr)));
  EXPECT_STREQ(third->label, "ab");
  std::string path = TempPath("odd.png");
  EXPECT_TRUE(host->WritePng(path, &err)) << err;
  std::remove(path.c_str());
}

}  // namespace
}  // namespace kvx::chart
