// The SVG writer: real text, one element per item with its index, agreeing
// with the control's hit test; and figures whose texts never overlap.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kvx_chart_figure.h"
#include "kvx_chart_host.h"
#include "kvx_pm_svg.h"
#include "svg_nodes.h"

namespace kvx::chart {
namespace {

using Node = testing::SvgNode;

std::vector<Node> ParseSvg(const std::string& doc) { return testing::ParseSvgNodes(doc); }

// Compares the whole class attribute, so an element with several classes is not found. The
// document order is kept, and the tests rely on it when they index the result.
std::vector<Node> WithClass(const std::vector<Node>& nodes, const std::string& cls) {
  std::vector<Node> out;
  for (const Node& n : nodes)
    if (n.attrs.count("class") && n.attrs.at("class") == cls) out.push_back(n);
  return out;
}

// A missing attribute or one that is no number throws, which gtest reports as a failure of the
// test.
double Attr(const Node& n, const char* name) { return std::stod(n.attrs.at(name)); }

TEST(Svg, PieHasRealTextAndOneSliceElementPerItemWithAValue) {
  std::string err;
  auto host = OffscreenChart::Create(400, 240, &err);
  ASSERT_NE(host, nullptr) << err;
  // Markup in a label, a code page 850 umlaut, a value of 0 between others.
  ASSERT_TRUE(host->SetItems({{"A&B <x> \"q\"", 3}, {"M\x81ller", 0}, {"Zoe", 1}}, &err));
  host->SetInfo(CHS_PIE);
  const std::vector<Node> nodes = ParseSvg(host->SvgDocument());
  ASSERT_FALSE(nodes.empty());
  EXPECT_EQ(nodes[0].name, "svg");
  std::vector<std::string> texts;
  for (const Node& n : nodes)
    if (n.name == "text") texts.push_back(n.text);
  // The parser has already resolved the entities, so the markup must come back exactly as it was
  // set, and the code page 850 byte as UTF-8.
  EXPECT_EQ(texts, (std::vector<std::string>{"A&B <x> \"q\"", "M\xC3\xBCller", "Zoe"}));

  const auto slices = WithClass(nodes, "slice");
  ASSERT_EQ(slices.size(), 2u);  // the item of value 0 has no slice
  EXPECT_EQ(slices[0].attrs.at("data-item"), "0");
  EXPECT_EQ(slices[1].attrs.at("data-item"), "2");
  EXPECT_EQ(slices[1].attrs.at("fill"), "#E69F00");  // the third colour: the walk counts item 1
  const auto labels = WithClass(nodes, "legend-label");
  ASSERT_EQ(labels.size(), 3u);
  // Unlike the slices, the legend keeps a row for the item of value 0, so the indices run 0, 1, 2
  // without a hole.
  for (size_t i = 0; i < labels.size(); ++i) EXPECT_EQ(labels[i].attrs.at("data-item"), std::to_string(i));
  std::set<std::string> ids;
  for (const Node& n : nodes)
    if (n.attrs.count("id")) {
      // insert() reports false for an id seen before; ids must be unique in the whole document.
      EXPECT_TRUE(ids.insert(n.attrs.at("id")).second) << n.attrs.at("id");
    }
}

TEST(Svg, EveryBarAndLegendRowCarriesTheIndexTheHitTestReports) {
  std::string err;
  const int w = 520, h = 300;
  auto host = OffscreenChart::Create(w, h, &err);
  ASSERT_NE(host, nullptr) << err;
  std::vector<Item> items;
  // The values are 10, 17, 24, 31, 0, 45 and so on to 66: one zero in the middle, so that an index
  // counted over drawn bars instead of items would be off from item 5 on.
  for (uint32_t k = 0; k < 9; ++k) items.push_back({"i" + std::to_string(k), k == 4 ? 0 : 10 + 7 * k});
  ASSERT_TRUE(host->SetItems(items, &err));
  host->SetInfo(CHS_PIE | CHS_BAR);
  const std::vector<Node> nodes = ParseSvg(host->SvgDocument());
  const auto bars = WithClass(nodes, "bar");
  ASSERT_EQ(bars.size(), 8u);  // item 4 (value 0) has no bar
  // Clicks at a point of the page and returns the item index of every notification. There can be
  // several, because pie and bars share the window.
  auto click = [&](double px, double py) {
    // Page (y downward) to window coordinates.
    const auto notes = host->Click(static_cast<int>(px), h - 1 - static_cast<int>(py));
    std::vector<long> hit;
    for (const Notification& n : notes) hit.push_back(static_cast<long>(n.index));
    return hit;
  };
  for (const Node& bar : bars) {
    const double cx = Attr(bar, "x") + Attr(bar, "width") / 2;
    const double cy = Attr(bar, "y") + Attr(bar, "height") / 2;
    const long item = std::stol(bar.attrs.at("data-item"));
    const auto hit = click(cx, cy);
    // The bar only has to be among the hits, as its centre may also lie on a slice of the pie.
    EXPECT_NE(std::find(hit.begin(), hit.end(), item), hit.end()) << "bar " << item;
  }
  const auto rows = WithClass(nodes, "legend-label");
  ASSERT_EQ(rows.size(), items.size());
  for (const Node& row : rows) {
    // The y of a text is its baseline, so 2 to the right and 3 up lands on the letters.
    const auto hit = click(Attr(row, "x") + 2, Attr(row, "y") - 3);
    ASSERT_FALSE(hit.empty());
    // A legend row has to be the first hit reported, which is stricter than the rule for bars.
    EXPECT_EQ(hit.front(), std::stol(row.attrs.at("data-item")));
  }
  // Label and value of every item, in item order.
  const auto values = WithClass(nodes, "value");
  // Nine value texts against eight bars: the 0 of item 4 is written although its bar is missing.
  ASSERT_EQ(values.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(values[i].text, std::to_string(items[i].value));
    EXPECT_EQ(values[i].attrs.at("data-item"), std::to_string(i));
  }
}

TEST(Svg, EscapingKeepsTheDocumentWellFormed) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"<a href='x'>&amp;</a>", "&lt;a href=&#39;x&#39;&gt;&amp;amp;&lt;/a&gt;"},
      {"quote \" here", "quote &quot; here"},
      {std::string("bell\x07" "and\x01nul", 12), "bellandnul"},
  };
  // An ampersand is always escaped, so text that already looks escaped is escaped again and reads
  // the same after parsing. Control characters are dropped, since XML 1.0 has no way to write
  // them.
  for (const auto& c : cases) EXPECT_EQ(pm::XmlEscape(c.in), c.out) << c.in;
  // Title, text and link target each hold markup that would end their element or attribute early
  // if it were written raw. A script node in the parsed document would be the sign of it.
  pm::SvgPage page(10, 10);
  page.title = "x</title><script>alert(1)</script>";
  pm::SvgElement e;
  e.tag = "text";
  e.text = "]]><!-- \x02";
  e.href = "javascript:\"><b";
  page.elements.push_back(e);
  const auto nodes = ParseSvg(page.Document());
  for (const Node& n : nodes) EXPECT_NE(n.name, "script");
}

// A figure with a crowded pie: 15 items with long labels and their shares.
Figure CrowdedPie(int width, int height) {
  // The values fall from 1000 to 160 and add up to 8700, so the shares run from about 11 % down to
  // under 2 %: some slices have room for a text and others hardly any.
  Figure f;
  f.width = width;
  f.height = height;
  // For 800 by 500 this is 500 / 32 = 15 pixels, the shorter side counts; 12 is the lower limit
  // the test below expects.
  f.font_px = FontFor(width, height);
  f.title = "Node 2:240/100 - debts - 17.12.2026";
  Panel p;
  p.left = 10;
  p.top = 60;
  p.width = width - 20;
  p.height = height - 70;
  p.percentages = true;
  for (uint32_t k = 0; k < 15; ++k)
    p.items.push_back({"Point with a long name " + std::to_string(k), 1000 - 60 * k});
  f.panels.push_back(p);
  return f;
}

// Works on the page elements before they are written, since these carry the bounding box of each
// text, and repeats the check for several sizes because the font grows with the picture.
TEST(Figure, TextsNeverOverlapAndSwatchesCarryTheirItem) {
  for (auto [w, h] : {std::pair{800, 500}, std::pair{640, 480}, std::pair{1600, 1000}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    pm::SvgPage page(1, 1);
    std::string err;
    ASSERT_TRUE(BuildSvgPage(CrowdedPie(w, h), &page, &err)) << err;
    std::vector<const pm::SvgElement*> texts;
    for (const auto& e : page.elements)
      if (e.tag == "text") texts.push_back(&e);
    size_t percents = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
      // Adds 1 for each text with the percent role, as the comparison converts to 0 or 1.
      percents += texts[i]->role == "percent";
      EXPECT_GE(texts[i]->left, 0);
      EXPECT_LE(texts[i]->right, w);
      for (size_t j = i + 1; j < texts.size(); ++j) {
        const auto& a = *texts[i];
        const auto& b = *texts[j];
        // The comparisons are strict, so two boxes that merely touch at an edge do not count as
        // overlapping.
        const bool overlap = a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
        EXPECT_FALSE(overlap) << "\"" << a.text << "\" and \"" << b.text << "\"";
      }
    }
    EXPECT_GE(percents, 3u);  // the large slices say their share
    // A set of item indices: 15 different ones are needed, so two swatches for the same item
    // cannot hide a missing one.
    std::set<long> swatches;
    for (const auto& e : page.elements)
      if (e.role == "legend-swatch") swatches.insert(e.item);
    EXPECT_EQ(swatches.size(), 15u);
    // The text grows with the picture.
    EXPECT_EQ(CrowdedPie(w, h).font_px, std::max(12, std::min(w, h) / 32));
  }
}

TEST(Figure, LinksWrapEveryItemElement) {
  Figure f = CrowdedPie(800, 500);
  // Called with the panel and item index. The ampersand in the result has to be escaped in the
  // file; the parser turns it back before the comparison.
  f.link = [](size_t panel, size_t item) {
    return "/points?panel=" + std::to_string(panel) + "&item=" + std::to_string(item);
  };
  std::string svg, err;
  ASSERT_TRUE(FigureToSvg(f, &svg, &err)) << err;
  const auto nodes = ParseSvg(svg);
  size_t links = 0;
  for (const Node& n : nodes) {
    if (n.name != "a") continue;
    ++links;
    // rfind with position 0 looks only at the start, so this is a prefix test.
    EXPECT_EQ(n.attrs.at("href").rfind("/points?panel=0&item=", 0), 0u);
  }
  EXPECT_GE(links, 15u * 4);  // slice, legend box, swatch and label of each item
}

TEST(Figure, PieSlicesCloseTheCircle) {
  // Thirds of 7 cannot be whole degrees: truncated sweeps would leave a gap.
  Figure f;
  f.width = 400, f.height = 300, f.font_px = 12;
  Panel p;
  p.left = 0, p.top = 0, p.width = 400, p.height = 300;
  // The total is 22: 7 / 22 of 360 is 114.5 degrees, 1 / 22 is 16.4. Truncated that makes 3 * 114
  // + 16 = 358, so 2 degrees would stay open before the start line.
  p.items = {{"a", 7}, {"b", 7}, {"c", 7}, {"d", 1}, {"e", 0}};
  f.panels.push_back(p);
  std::string path = ::testing::TempDir() + "closed_pie.png", err;
  ASSERT_TRUE(FigureToPng(f, path, &err)) << err;
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  // Just below the start line (angle 359.5 degrees) the last slice is drawn.
  pm::SvgPage page(1, 1);
  ASSERT_TRUE(BuildSvgPage(f, &page, &err));
  // Slices are in item order, so the last one found belongs to item 3; item 4 has the value 0 and
  // no slice.
  const pm::SvgElement* last = nullptr;
  for (const auto& e : page.elements)
    if (e.role == "slice") last = &e;
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->item, 3);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  // The centre of the pie: the control's layout for this window.
  const pm::TextSize t = pm::MeasureText("a", 12);
  // The same sums as for the control: the legend takes the text width and 14 pixels, the pie half
  // of what remains less a margin of 2 on each side.
  const int x = 400 - t.width - 14, rx = (x - 4) / 2, ry = (300 - 4) / 2, r = std::min(rx, ry);
  // The height limits the radius to 148, so the probe is 111 pixels out. Two rows down is about
  // one degree, which lies inside the gap that truncation would leave.
  const int px = rx + 2 + r * 3 / 4, py = 300 - 1 - (ry + 2) + 2;  // a little below the start line
  uint32_t pixel;
  std::memcpy(&pixel, data + py * stride + px * 4, 4);
  EXPECT_EQ(pixel & 0xFFFFFF, 0xD55E00u) << "the fourth slice (vermillion) reaches 360 degrees";
  cairo_surface_destroy(s);
  std::remove(path.c_str());
}

TEST(Figure, WholePercentagesAddUpToAHundred) {
  struct Case {
    std::vector<uint32_t> values;
    std::vector<uint32_t> shares;
  } cases[] = {
      // Rounded each on its own: 56 + 33 + 12 = 101.
      {{1200, 700, 250}, {56, 32, 12}},
      // 33 + 33 + 33 = 99.
      {{1, 1, 1}, {34, 33, 33}},
      // Six sixths: 17 * 6 = 102.
      {{1, 1, 1, 1, 1, 1}, {17, 17, 17, 17, 16, 16}},
      // 12,5 % four times and 50: 13 * 4 + 50 = 102; equal remainders go to
      // the earlier items.
      {{1, 1, 1, 1, 4}, {13, 13, 12, 12, 50}},
      // Equal remainders, the larger item first.
      {{1, 4, 1}, {17, 67, 16}},
      {{20, 40, 40}, {20, 40, 40}},
      {{0, 3}, {0, 100}},
      {{1, 999}, {0, 100}},
      {{5}, {100}},
      {{0, 0}, {0, 0}},
      {{}, {}},
      {{UINT32_MAX, UINT32_MAX, 1}, {50, 50, 0}},
  };
  // Shares are rounded down and the missing points go to the largest remainders. 1200, 700, 250
  // are 55.8, 32.6 and 11.6 %: 55 + 32 + 11 = 98, and the two points go to .8 and .63. For 1, 4, 1
  // the remainders are equal, so the largest item comes first and then the earlier one.
  for (const Case& c : cases) {
    const std::vector<uint32_t> got = WholePercentages(c.values);
    EXPECT_EQ(got, c.shares) << ::testing::PrintToString(c.values);
    // 64 bits, because the row with two values of UINT32_MAX would overflow a 32-bit total.
    uint64_t sum = 0, total = 0;
    for (uint32_t v : c.values) total += v;
    for (size_t i = 0; i < got.size(); ++i) {
      sum += got[i];
      // Never more than one point from the exact share.
      if (total) {
        // Both sides are multiplied by the total, which avoids a division: the share may differ
        // from the exact one by less than 1.
        EXPECT_LT(std::abs(got[i] * double(total) - c.values[i] * 100.0), double(total));
      }
    }
    // With a total of 0 there is nothing to share out and the percentages stay 0, so the sum is
    // not 100.
    if (total) {
      EXPECT_EQ(sum, 100u);
    }
  }
}

// The rows of column x that hold `rgb`: first and last, -1 when none.
std::pair<int, int> Rows(cairo_surface_t* s, int x, uint32_t rgb) {
  // cairo wants a flush before the pixels are read directly, or pending drawing could be missing
  // from them.
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  int first = -1, last = -1;
  for (int y = 0; y < cairo_image_surface_get_height(s); ++y) {
    uint32_t px;
    std::memcpy(&px, data + y * stride + x * 4, 4);
    if ((px & 0xFFFFFF) != rgb) continue;
    if (first < 0) first = y;
    last = y;
  }
  // Both rows are inclusive and count from the top. Rows of another colour in between go
  // unnoticed.
  return {first, last};
}

TEST(Figure, AMirroredWindowHangsItsBarsFromTheTopInSvgAndPng) {
  for (bool mirrored : {false, true}) {
    SCOPED_TRACE(mirrored ? "mirrored" : "upright");
    Figure f;
    f.width = 300, f.height = 220, f.font_px = 12;
    Panel p;
    p.flags = CHS_BAR;
    p.left = 40, p.top = 20, p.width = 240, p.height = 180;
    p.maximum = 100;
    p.mirrored = mirrored;
    // Every item colour is the same blue, so one search colour finds any bar in the PNG. Item
    // colours start at index 1, which leaves index 0 free to differ.
    p.palette = std::vector<uint32_t>(16, 0x0072B2);
    p.palette[0] = 0xFFFFFF;
    // Maps every label to an empty string. Such texts must vanish from the page, not stay as empty
    // elements, and the loop over the elements checks that.
    p.text_map = [](const std::string&) { return std::string(); };
    p.items = {{"a", 50}, {"b", 0}, {"c", 100}};
    // These replace the numbers over the columns: the text changes, while the bar heights still
    // come from the item values.
    p.column_texts = {"-0,50", "0,00", "-1,00"};
    p.axis_zero_text = "0";
    f.panels.push_back(p);
    pm::SvgPage page(1, 1);
    std::string err;
    ASSERT_TRUE(BuildSvgPage(f, &page, &err)) << err;
    // Keyed by item index, so a second element for the same item would overwrite the first; bars
    // need the key since item 1 has none.
    std::map<long, const pm::SvgElement*> bars, values;
    for (const auto& e : page.elements) {
      if (e.role == "bar") bars[e.item] = &e;
      if (e.role == "value") values[e.item] = &e;
      EXPECT_FALSE(e.tag == "text" && e.text.empty()) << "an empty text stays on the page";
    }
    ASSERT_EQ(bars.size(), 2u);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[1]->text, "0,00");
    const auto& half = *bars[0];
    const auto& full = *bars[2];
    // 100 is twice 50, so the full bar is twice as high. The tolerance of 2 takes up the rounding
    // to whole pixels.
    EXPECT_NEAR(full.bottom - full.top, 2 * (half.bottom - half.top), 2);
    // Both bars start at the value axis: at the top when mirrored.
    if (mirrored) {
      // Page y grows downward, so a shared top edge means that both bars hang from the axis.
      // Upright bars share the bottom edge instead.
      EXPECT_EQ(half.top, full.top);
      EXPECT_LT(full.top, p.top + 30);
      EXPECT_GT(values[2]->top, full.bottom);  // the text under the bar
    } else {
      EXPECT_EQ(half.bottom, full.bottom);
      EXPECT_GT(full.bottom, p.top + p.height - 30);
      EXPECT_LT(values[2]->bottom, full.top);  // the text over the bar
    }
    const std::string path = ::testing::TempDir() + "mirrored_bars.png";
    ASSERT_TRUE(FigureToPng(f, path, &err)) << err;
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
    // The PNG must show the bars in the same rows as the SVG elements say, so both outputs are
    // held to one layout.
    for (const pm::SvgElement* bar : {&half, &full}) {
      const auto [first, last] = Rows(s, static_cast<int>((bar->left + bar->right) / 2), 0x0072B2);
      EXPECT_EQ(first, static_cast<int>(bar->top));
      // The bottom edge is exclusive and the last row found inclusive, hence the 1.
      EXPECT_EQ(last + 1, static_cast<int>(bar->bottom));
    }
    cairo_surface_destroy(s);
    std::remove(path.c_str());
  }
}

}  // namespace
}  // namespace kvx::chart

namespace {
// Frees libxml's global parser state once all tests have run. Doing it inside a single test would
// pull it away from later ones that still parse.
class XmlCleanup : public ::testing::Environment {
 public:
  void TearDown() override { xmlCleanupParser(); }
};
// Registered during static initialisation, before the tests start. gtest takes ownership of the
// object and deletes it, so it must not be freed here.
const auto* const kXmlCleanup = ::testing::AddGlobalTestEnvironment(new XmlCleanup);
}  // namespace
