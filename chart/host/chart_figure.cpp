// Figures: chart windows on a page with the host's title, headings, legend
// swatches and slice shares, as SVG with real text or as PNG.
#include "kvx_chart_figure.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "kvx_pm_cairo.h"

namespace kvx::chart {
namespace {

// Inset of the title, subtitle and notes from the page edges. Panels carry their own left and top
// and are not moved by it.
constexpr int kMargin = 10;

// A null err is allowed; the caller then learns of the failure from the return value alone.
void SetError(std::string* err, const std::string& text) {
  if (err) *err = text;
}

std::string Hex(uint32_t rgb) { return pm::SvgColour(rgb); }
std::string Num(double v) { return pm::SvgNumber(v); }

// The style of a panel's window; on the page when `page_height` is given.
pm::PageStyle PanelStyle(const Figure& f, const Panel& p, bool on_page) {
  pm::PageStyle s;
  if (on_page) {
    s.page_height = f.height;
    s.origin_x = p.left;
    // Distance from the page's bottom edge up to the window's: on a page 400 high, a panel with
    // top 50 and height 300 gets 50.
    s.origin_y = f.height - (p.top + p.height);
  }
  s.font_px = f.font_px;
  s.line_height_boxes = true;
  s.palette = p.palette;
  // WindowItems makes the same test, and the two must stay alike: only a window showing nothing
  // but a pie gets padded labels and whole degrees.
  const bool pie_only = (p.flags & CHS_PIE) && !(p.flags & (CHS_BAR | CHS_MARKER));
  s.text_map = pie_only ? PaddedLegendText(p.text_map) : p.text_map;
  s.mirror_y = p.mirrored;
  // A white window whose frame lines stay visible on it.
  s.dialog_background = 0xFFFFFF;
  s.button_light = 0xB8B8B8;
  s.button_dark = 0x707070;
  return s;
}

// A text of the host at a baseline on the page.
pm::SvgElement HostText(double x, double baseline, double px, uint32_t rgb,
                        const std::string& cp850, const std::string& role) {
  // Measuring takes the code page bytes, while the element keeps UTF-8, so the conversion must not
  // come first.
  const pm::TextSize t = pm::MeasureText(cp850, px);
  pm::SvgElement e;
  e.tag = "text";
  e.text = pm::TextToUtf8(cp850);
  e.rgb = rgb;
  // The box comes from the text metrics. The slice fit and overlap tests in AddPercentages rely on
  // it.
  e.left = x;
  e.right = x + t.width;
  e.top = baseline - t.ascent;
  e.bottom = baseline + t.descent;
  e.attrs = {{"x", Num(x)}, {"y", Num(baseline)}, {"font-size", Num(px)}, {"fill", Hex(rgb)}};
  e.role = role;
  // Keeps the element a host element for IsHostElement even after a caller gives it a window
  // number, so FigureToPng still draws it.
  e.by_host = true;
  return e;
}

// Takes page coordinates, with y counting down, so bottom must not be less than top or the height
// turns negative.
pm::SvgElement HostRect(double left, double top, double right, double bottom, uint32_t rgb,
                        const std::string& role) {
  pm::SvgElement e;
  e.tag = "rect";
  e.rgb = rgb;
  e.left = left, e.top = top, e.right = right, e.bottom = bottom;
  e.attrs = {{"x", Num(left)}, {"y", Num(top)}, {"width", Num(right - left)},
             {"height", Num(bottom - top)}, {"fill", Hex(rgb)}};
  e.role = role;
  e.by_host = true;
  return e;
}

// The comparisons are strict, so boxes that merely share an edge do not overlap.
bool Overlap(const pm::SvgElement& a, const pm::SvgElement& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Black or white, whichever reads better on `rgb`.
uint32_t TextOn(uint32_t rgb) {
  const double r = ((rgb >> 16) & 0xFF) / 255.0, g = ((rgb >> 8) & 0xFF) / 255.0,
               b = (rgb & 0xFF) / 255.0;
  // Weighted brightness from 0 to 1: pure green gives 0.587 and takes black text, pure red gives
  // 0.299 and takes white.
  return 0.299 * r + 0.587 * g + 0.114 * b > 0.5 ? 0x000000 : 0xFFFFFF;
}

// Declared ahead because AddPercentages needs the values the window was really given, not the raw
// ones.
std::vector<Item> WindowItems(const Panel& p);

// Each slice's share on the slice, where the text fits inside it and does not
// touch another; the slice geometry is the control's pie layout.
void AddPercentages(const Figure& f, size_t k, const Panel& p, const pm::PageStyle& style,
                    pm::SvgPage* page) {
  // The sum is 64 bits wide because a few large 32-bit values would overflow a 32-bit one.
  uint64_t sum = 0;
  LONG widest = 0;
  for (const Item& it : p.items) {
    sum += it.value;
    // Cuts the label at its first NUL or at 31 bytes. Without a NUL, find gives npos and the
    // minimum picks 31.
    std::string label = it.label.substr(0, std::min<size_t>(it.label.find('\0'), 31));
    widest = std::max(widest, pm::MeasureText(style.text_map ? style.text_map(label) : label,
                                              f.font_px).width);
  }
  // A pie of zeros has no slices to label. Leaving here also keeps drawn_sum, a divisor below,
  // from being zero.
  if (sum == 0) return;
  // The legend takes the right side, so the pie's width depends on the widest label. With width
  // 400 and widest 86, x is 300 and rx 148; a height of 304 gives ry 150, so the radius is 148.
  const LONG x = p.width - widest - 14;
  const LONG rx = (x - 4) / 2, ry = (p.height - 4) / 2;
  const double r = rx < ry ? rx : ry;
  if (r < 8) return;
  // Window point to page point.
  const double cx = p.left + rx + 2 + 0.5;
  // The window counts y up from its bottom edge and the page counts down, hence the subtraction.
  // The half pixel aims at a pixel's centre.
  const double cy = p.top + p.height - (ry + 2 + 0.5);
  // Tells whether a page point lies in the slice between angles a0 and a1, in degrees counted
  // anticlockwise from the right. The point must be at least a pixel inside the rim and strictly
  // between the edges.
  auto inside = [&](double px, double py, double a0, double a1) {
    const double dx = px - cx, dy = cy - py;  // window orientation
    if (dx * dx + dy * dy >= (r - 1) * (r - 1)) return false;
    double a = std::atan2(dy, dx) * 180 / std::numbers::pi;
    // atan2 gives negative angles for the lower half; -90 becomes 270 to match the running slice
    // angles.
    if (a < 0) a += 360;
    return a > a0 && a < a1;
  };
  std::vector<pm::SvgElement> placed;
  std::vector<uint32_t> values;
  for (const Item& it : p.items) values.push_back(it.value);
  // The texts come from the raw values and the angles from the drawn ones, so rounding to degrees
  // does not alter a printed share.
  const std::vector<uint32_t> shares = WholePercentages(values);
  const std::vector<Item> drawn = WindowItems(p);
  uint64_t drawn_sum = 0;
  for (const Item& it : drawn) drawn_sum += it.value;
  uint64_t start = 0;
  for (size_t i = 0; i < p.items.size(); ++i) {
    const uint64_t v = p.items[i].value;
    // Truncated like the control's own sweep. When the window holds only a pie, drawn_sum is 360
    // and the sweep is simply the item's degrees.
    const uint64_t sweep = uint64_t{drawn[i].value} * 360 / drawn_sum;
    const uint64_t a0 = start;
    // Moved on before any skip, so that an unlabelled slice still pushes the following ones round.
    start += sweep;
    if (v == 0 || sweep == 0) continue;
    const uint32_t pct = shares[i];
    // A share rounded to zero still belongs to a real item. With values 1 and 999 the shares are 0
    // and 100, and the first reads "<1 %".
    const std::string text = (pct == 0 ? std::string("<1") : std::to_string(pct)) + " %";
    const double mid = (a0 + sweep / 2.0) * std::numbers::pi / 180;
    const pm::TextSize t = pm::MeasureText(text, f.font_px);
    const double tx = cx + 0.62 * r * std::cos(mid) - t.width / 2.0;
    // Puts the middle of the text box at 62 percent of the radius. With ascent 12 and descent 4
    // the baseline goes 4 below that point, so the box reaches 8 up and 8 down.
    const double base = cy - 0.62 * r * std::sin(mid) + (t.ascent - t.descent) / 2.0;
    // Slice colours run through indexes 1 to 15 and then repeat: item 14 has 15, item 15 has 1
    // again. The text colour is chosen against this fill.
    const uint32_t fill = style.Rgb(static_cast<LONG>(1 + i % 15));
    pm::SvgElement e = HostText(tx, base, f.font_px, TextOn(fill), text, "percent");
    const bool fits = inside(e.left, e.top, a0, a0 + sweep) &&
                      inside(e.right, e.top, a0, a0 + sweep) &&
                      inside(e.left, e.bottom, a0, a0 + sweep) &&
                      inside(e.right, e.bottom, a0, a0 + sweep);
    if (!fits) continue;
    // Only texts already accepted count, so of two that collide the earlier item keeps its text.
    if (std::any_of(placed.begin(), placed.end(), [&](const auto& o) { return Overlap(o, e); }))
      continue;
    e.item = static_cast<long>(i);
    e.window = static_cast<int>(k + 1);
    e.id = p.id + "-percent-" + std::to_string(i);
    placed.push_back(e);
  }
  for (auto& e : placed) page->elements.push_back(std::move(e));
}

// The legend's labels without the blanks that made room around them: the
// text starts where its first letter was drawn.
void TrimLegendLabels(double px, size_t from, pm::SvgPage* page) {
  // Starts at the window's first element, so labels of earlier panels are not trimmed again.
  for (size_t e = from; e < page->elements.size(); ++e) {
    pm::SvgElement& el = page->elements[e];
    if (el.role != "legend-label") continue;
    const size_t first = el.text.find_first_not_of(' ');
    const size_t last = el.text.find_last_not_of(' ');
    // A label of blanks alone has no first letter to start at and stays as it is.
    if (first == std::string::npos) continue;
    const double shift = pm::MeasureText(std::string(first, ' '), px).width;
    // Must come before the text is cut, because the count of trailing blanks is taken from the
    // full length.
    el.right -= pm::MeasureText(std::string(el.text.size() - 1 - last, ' '), px).width;
    el.text = el.text.substr(first, last - first + 1);
    el.left += shift;
    for (auto& [name, value] : el.attrs) {
      // The x attribute has to move by the same shift as the box, or the two would name different
      // starting points.
      if (name == "x") value = Num(std::stod(value) + shift);
    }
  }
}

// The host's elements are those of no window (window 0).
bool IsHostElement(const pm::SvgElement& e) { return e.window == 0 || e.by_host; }

// The host's texts at the columns of bar window `k` (its elements start at
// `from`): each item's column text over the bar's top (under its end when
// the window is mirrored) or at the value axis, and the axis texts right
// aligned left of the window. The window's empty texts leave the page.
void AddColumnTexts(const Figure& f, size_t k, const Panel& p, size_t from, pm::SvgPage* page) {
  auto& els = page->elements;
  // -1 stands for a position not found in the window's elements.
  double axis_y = -1, axis_end = -1;
  std::vector<double> x(p.items.size(), -1), end(p.items.size(), -1);
  for (size_t e = from; e < els.size(); ++e) {
    const pm::SvgElement& el = els[e];
    const bool item = el.item >= 0 && static_cast<size_t>(el.item) < p.items.size();
    if (el.role == "axis") {
      // A mirrored window has its zero line at the top, so the two ends of the axis box swap
      // roles.
      axis_y = p.mirrored ? el.top : el.bottom;
      axis_end = p.mirrored ? el.bottom : el.top;
    } else if (el.role == "label" && item) {
      // The label element gives the column's left edge even when its text is empty, so the scan
      // must run before the empty texts are erased.
      x[static_cast<size_t>(el.item)] = el.left;
    } else if (el.role == "bar" && item) {
      end[static_cast<size_t>(el.item)] = p.mirrored ? el.bottom : el.top;
    }
  }
  // Done before the axis check below, so the empty texts go even when the window had no room for
  // an axis.
  els.erase(std::remove_if(els.begin() + static_cast<std::ptrdiff_t>(from), els.end(),
                           [](const pm::SvgElement& e) { return e.tag == "text" && e.text.empty(); }),
            els.end());
  if (axis_y < 0) return;  // no room for an axis
  const double px = f.font_px;
  // Baseline that centres a text on height y.
  auto middle = [&](const std::string& text, double y) {
    const pm::TextSize t = pm::MeasureText(text, px);
    return y + (t.ascent - t.descent) / 2.0;
  };
  auto axis_text = [&](const std::string& text, double y) {
    if (text.empty()) return;
    const double w = pm::MeasureText(text, px).width;
    // Right aligned, with the text ending 4 pixels left of the window. The panel's left must leave
    // room for it.
    els.push_back(HostText(p.left - 4 - w, middle(text, y), px, 0x000000, text, "axis-label"));
  };
  axis_text(p.axis_zero_text, axis_y);
  axis_text(p.axis_end_text, axis_end);
  for (size_t i = 0; i < p.column_texts.size() && i < x.size(); ++i) {
    const std::string& text = p.column_texts[i];
    // A column that had no label element has no known position, so its text is left out.
    if (text.empty() || x[i] < 0) continue;
    const pm::TextSize t = pm::MeasureText(text, px);
    // An item of value zero has no bar element, so its text sits at the axis instead.
    const double from_y = end[i] >= 0 ? end[i] : axis_y;
    // Leaves 3 pixels between text box and bar. For a bar top at 100 and a descent of 4 the
    // baseline is 93 and the box ends at 97.
    const double base = p.mirrored ? from_y + 3 + t.ascent : from_y - 3 - t.descent;
    pm::SvgElement e = HostText(x[i], base, px, 0x000000, text, "value");
    // Item and window number let BuildSvgPage give this text the same link as its bar.
    e.item = static_cast<long>(i);
    e.window = static_cast<int>(k + 1);
    e.id = p.id + "-value-" + std::to_string(i);
    e.attrs.push_back({"aria-label", pm::TextToUtf8(p.items[i].label.substr(0, 31)) + ": " +
                                         pm::TextToUtf8(text)});
    els.push_back(std::move(e));
  }
}

// A pie's items with whole degrees as values, apportioned by the largest
// remainders so that they add up to 360: the slices close the circle (the
// control truncates each sweep to whole degrees). The labels stay.
std::vector<Item> PieDegrees(const std::vector<Item>& items) {
  uint64_t sum = 0;
  for (const Item& it : items) sum += it.value;
  // Without this the division by sum below would fail; a pie of zeros goes to the window
  // unchanged.
  if (sum == 0) return items;
  std::vector<Item> out = items;
  std::vector<std::pair<uint64_t, size_t>> rest;  // remainder, index
  uint64_t given = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    // Widened first, because a value above about 11.9 million times 360 no longer fits 32 bits.
    const uint64_t scaled = uint64_t{items[i].value} * 360;
    out[i].value = static_cast<uint32_t>(scaled / sum);
    given += out[i].value;
    // Items of zero are kept out, so a spare degree cannot give them a slice.
    if (items[i].value != 0) rest.push_back({scaled % sum, i});
  }
  std::stable_sort(rest.begin(), rest.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // Values 1, 1 and 5 give 51, 51 and 257 degrees with remainders 3, 3 and 1. One degree is
  // missing and goes to the first item. Fewer degrees are missing than there are entries in rest,
  // so no item gets two.
  for (size_t k = 0; given < 360 && k < rest.size(); ++k, ++given) ++out[rest[k].second].value;
  return out;
}

// The items the window of a panel holds.
std::vector<Item> WindowItems(const Panel& p) {
  // A window that also shows bars or markers keeps the raw values, since both kinds of chart draw
  // from the same items.
  return (p.flags & CHS_PIE) && !(p.flags & (CHS_BAR | CHS_MARKER)) ? PieDegrees(p.items)
                                                                     : p.items;
}

}  // namespace

// Wraps a text map so that "Rent" becomes " Rent  ", which makes the control reserve more width
// for the label. An empty inner function leaves the text itself unmapped. TrimLegendLabels takes
// the blanks off again.
std::function<std::string(const std::string&)> PaddedLegendText(
    std::function<std::string(const std::string&)> inner) {
  return [inner = std::move(inner)](const std::string& t) {
    return " " + (inner ? inner(t) : t) + "  ";
  };
}

std::vector<uint32_t> WholePercentages(const std::vector<uint32_t>& values) {
  uint64_t sum = 0;
  for (uint32_t v : values) sum += v;
  std::vector<uint32_t> out(values.size(), 0);
  // All shares stay zero when there is nothing to divide.
  if (sum == 0) return out;
  std::vector<std::pair<uint64_t, size_t>> rest;  // remainder, index
  uint64_t given = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const uint64_t scaled = uint64_t{values[i]} * 100;
    out[i] = static_cast<uint32_t>(scaled / sum);
    given += out[i];
    // An item of zero cannot receive a spare percent and stays at 0.
    if (values[i] != 0) rest.push_back({scaled % sum, i});
  }
  // Equal remainders: the larger item first, then the earlier one.
  std::stable_sort(rest.begin(), rest.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return values[a.second] > values[b.second];
  });
  // Hands out what truncation lost, one percent per item. Three equal values give 33 each with 1
  // missing, and the first becomes 34.
  for (size_t k = 0; given < 100 && k < rest.size(); ++k, ++given) ++out[rest[k].second];
  return out;
}

double FontFor(int width, int height) {
  // The division is in integers: 640 by 480 gives 15. Shorter sides below 416 end at 12, and those
  // from 1280 up at 40.
  return std::clamp(std::min(width, height) / 32, 12, 40);
}

// Gives roles to a window's elements purely by their order and tag, with i as a cursor that moves
// on at each match. It therefore depends on the control's drawing order, and a change there must
// be followed here. Call it right after painting, with from as the page's element count before it,
// and before host elements are appended.
void AnnotateWindow(pm::SvgPage* page, size_t from, ULONG flags, const std::vector<Item>& items,
                    const std::string& id) {
  auto& els = page->elements;
  size_t i = from;
  auto next_is = [&](const char* tag) { return i < els.size() && els[i].tag == tag; };
  // Names the element at the cursor and steps past it. The cursor must stand on an element, which
  // the callers check with next_is.
  auto mark = [&](const std::string& role, long item) {
    pm::SvgElement& e = els[i++];
    e.role = role;
    e.item = item;
    // Parts that belong to no item pass -1 and get neither an id nor a spoken label.
    if (item >= 0) {
      e.id = id + "-" + role + "-" + std::to_string(item);
      const std::string& label = items[static_cast<size_t>(item)].label;
      e.attrs.push_back({"aria-label", pm::TextToUtf8(label.substr(0, 31))});
    }
  };
  if (next_is("rect")) mark("background", -1);
  for (int k = 0; k < 4 && next_is("rect"); ++k) mark("frame", -1);
  if (flags & CHS_PIE) {
    for (int k = 0; k < 2 && next_is("path"); ++k) mark("legend-frame", -1);
    long row = 0;
    // The bound on row also protects mark, which reads the label of that item.
    while (next_is("rect") && static_cast<size_t>(row) < items.size()) {
      mark("legend-box", row);
      if (next_is("text")) mark("legend-label", row);
      ++row;
    }
    for (size_t k = 0; k < items.size(); ++k) {
      // A zero item has no slice; without the skip each later slice would be credited to the item
      // before its own.
      if (items[k].value == 0) continue;
      // Once an expected slice is missing the cursor can no longer be trusted, so the walk ends
      // here, bars and markers included.
      if (!next_is("path")) return;
      mark("slice", static_cast<long>(k));
    }
  }
  for (ULONG chart : {ULONG{CHS_BAR}, ULONG{CHS_MARKER}}) {
    if (!(flags & chart)) continue;
    if (next_is("path")) mark("axis", -1);
    for (int k = 0; k < 2 && next_is("text"); ++k) mark("axis-label", -1);
    if (!next_is("text")) continue;  // no room for columns
    for (size_t k = 0; k < items.size(); ++k) {
      // Label and value alternate per column, so they must be taken in pairs.
      if (next_is("text")) mark("label", static_cast<long>(k));
      if (next_is("text")) mark("value", static_cast<long>(k));
    }
    for (size_t k = 0; k < items.size(); ++k) {
      // Only bars leave out zero items; a marker is expected for each item, zero or not.
      if (chart == CHS_BAR && items[k].value == 0) continue;
      if (!next_is(chart == CHS_BAR ? "rect" : "path")) break;
      mark(chart == CHS_BAR ? "bar" : "marker", static_cast<long>(k));
    }
  }
}

// The page is replaced at the start, so a false return leaves it partly filled. Elements are
// appended in drawing order, which puts later ones on top.
bool BuildSvgPage(const Figure& f, pm::SvgPage* page, std::string* err) {
  *page = pm::SvgPage(f.width, f.height);
  page->title = pm::TextToUtf8(f.title);
  page->description = pm::TextToUtf8(f.subtitle);
  page->elements.push_back(HostRect(0, 0, f.width, f.height, 0xFFFFFF, "page"));
  // The title in a larger size, made smaller as far as needed to fit.
  double title_px = std::round(f.font_px * 1.4);
  // Stops at the body size: a title still too wide there is kept at that size and runs past the
  // margin.
  while (title_px > f.font_px && kMargin + pm::MeasureText(f.title, title_px).width > f.width - kMargin)
    --title_px;
  double y = kMargin;
  if (!f.title.empty()) {
    const pm::TextSize t = pm::MeasureText(f.title, title_px);
    // y moves to the baseline by the ascent, then past the letters by the descent, so the subtitle
    // starts below the title.
    y += t.ascent;
    page->elements.push_back(HostText(kMargin, y, title_px, 0x000000, f.title, "title"));
    y += t.descent;
  }
  if (!f.subtitle.empty()) {
    const pm::TextSize t = pm::MeasureText(f.subtitle, f.font_px);
    y += t.ascent + 2;
    page->elements.push_back(HostText(kMargin, y, f.font_px, 0x404040, f.subtitle, "subtitle"));
  }
  for (size_t k = 0; k < f.panels.size(); ++k) {
    const Panel& p = f.panels[k];
    if (!p.heading.empty()) {
      const pm::TextSize t = pm::MeasureText(p.heading, f.font_px);
      // The heading lies above the panel's own area, ending 2 pixels over it; p.top must leave
      // that room.
      page->elements.push_back(
          HostText(p.left, p.top - t.descent - 2, f.font_px, 0x000000, p.heading, "heading"));
    }
    auto host = OffscreenChart::Create(p.width, p.height, err, PanelStyle(f, p, false));
    if (!host || !host->SetItems(WindowItems(p), err)) return false;
    host->SetInfo(p.flags, p.style, p.maximum);
    // Taken after the heading was added, since AnnotateWindow would otherwise count the heading
    // among the window's elements.
    const size_t from = page->elements.size();
    // Windows are numbered from 1 because 0 marks the elements of no window.
    pm::SvgTarget target(page, p.height, PanelStyle(f, p, true), static_cast<int>(k + 1));
    host->PaintInto(&target);
    // The roles set here are what the trimming, the swatches and the column texts look for, so
    // this comes first.
    AnnotateWindow(page, from, p.flags, p.items, p.id);
    TrimLegendLabels(f.font_px, from, page);
    // Swatches a text line high over the control's small legend boxes; they
    // end before the label, which starts 9 pixels right of the box.
    const pm::PageStyle style = PanelStyle(f, p, true);
    const pm::TextSize line = pm::MeasureText("X", f.font_px);
    // The end is fixed beforehand, because the loop appends swatches to the list it walks.
    for (size_t e = from, n = page->elements.size(); e < n; ++e) {
      // A copy, as the push_back below may move the elements and leave a reference dangling.
      const pm::SvgElement box = page->elements[e];
      if (box.role != "legend-box") continue;
      // Three quarters of the ascent, at least 5: an ascent of 12 gives a swatch 9 high, growing
      // upward from the box's bottom edge.
      const double h = std::max<double>(5, std::round(line.ascent * 0.75));
      pm::SvgElement s = HostRect(box.left, box.bottom - h, box.left + 8, box.bottom, box.rgb,
                                  "legend-swatch");
      s.item = box.item;
      s.window = box.window;
      s.id = p.id + "-legend-swatch-" + std::to_string(box.item);
      page->elements.push_back(std::move(s));
    }
    if ((p.flags & CHS_PIE) && p.percentages) AddPercentages(f, k, p, style, page);
    if ((p.flags & CHS_BAR) && (!p.column_texts.empty() || !p.axis_zero_text.empty() ||
                                !p.axis_end_text.empty())) {
      AddColumnTexts(f, k, p, from, page);
    }
  }
  double bottom = f.height - kMargin;
  // Placed from the last note upward, so the last one ends at the bottom margin and the notes
  // still read in order.
  for (auto it = f.notes.rbegin(); it != f.notes.rend(); ++it) {
    const pm::TextSize t = pm::MeasureText(*it, f.font_px);
    bottom -= t.descent;
    page->elements.push_back(HostText(kMargin, bottom, f.font_px, 0x404040, *it, "note"));
    bottom -= t.ascent + 2;
  }
  if (f.link) {
    for (pm::SvgElement& e : page->elements) {
      // The page, titles, frames and axes belong to no item and get no link.
      if (e.item < 0 || e.window < 1) continue;
      // The callback receives the panel's index counted from 0, one less than the window number.
      e.href = f.link(static_cast<size_t>(e.window - 1), static_cast<size_t>(e.item));
    }
  }
  return true;
}

// *svg is written only on success.
bool FigureToSvg(const Figure& f, std::string* svg, std::string* err) {
  pm::SvgPage page(f.width, f.height);
  if (!BuildSvgPage(f, &page, err)) return false;
  *svg = page.Document();
  return true;
}

// Finds the item under a page point by replaying the click in a fresh window of the panel. False
// means either that nothing was hit or that a window could not be made; only the latter sets *err.
bool FigureHitTest(const Figure& f, int x, int y, FigureHit* hit, std::string* err) {
  // Runs from the last panel to the first, as later panels are painted over earlier ones. A click
  // that meets no item goes on to the panels beneath.
  for (size_t k = f.panels.size(); k-- > 0;) {
    const Panel& p = f.panels[k];
    if (x < p.left || x >= p.left + p.width || y < p.top || y >= p.top + p.height) continue;
    auto host = OffscreenChart::Create(p.width, p.height, err, PanelStyle(f, p, false));
    if (!host || !host->SetItems(WindowItems(p), err)) return false;
    host->SetInfo(p.flags, p.style, p.maximum);
    // Window coordinates count up from the window's bottom edge, which a
    // mirrored window has at its top on the page.
    const int wx = x - p.left;
    // For top 50 and height 300, page row 349 becomes 0 and row 50 becomes 299; mirrored, it is
    // the other way round.
    const int wy = p.mirrored ? y - p.top : p.top + p.height - 1 - y;
    for (const Notification& n : host->Click(wx, wy)) {
      if (n.code != CHN_CLICK || n.index >= p.items.size()) continue;
      hit->panel = k;
      hit->item = n.index;
      return true;
    }
  }
  return false;
}

// Paints three layers on one surface: the page rectangle, the windows through cairo, and the
// host's texts and swatches. BuildSvgPage runs first only to work out where the host's elements
// go.
bool FigureToPng(const Figure& f, const std::string& path, std::string* err) {
  pm::SvgPage page(f.width, f.height);
  if (!BuildSvgPage(f, &page, err)) return false;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, f.width, f.height);
  // cairo returns an error surface rather than null, so the status must be asked before drawing.
  cairo_status_t st = cairo_surface_status(surface);
  bool ok = st == CAIRO_STATUS_SUCCESS;
  if (!ok) SetError(err, std::string("picture: ") + cairo_status_to_string(st));
  auto draw_host = [&](bool page_only) {
    cairo_t* cr = cairo_create(surface);
    for (const pm::SvgElement& e : page.elements) {
      // Window elements are skipped because the windows paint themselves on the surface.
      if (!IsHostElement(e) || (e.role == "page") != page_only) continue;
      cairo_set_source_rgb(cr, ((e.rgb >> 16) & 0xFF) / 255.0, ((e.rgb >> 8) & 0xFF) / 255.0,
                           (e.rgb & 0xFF) / 255.0);
      if (e.tag == "rect") {
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
        cairo_rectangle(cr, e.left, e.top, e.right - e.left, e.bottom - e.top);
        cairo_fill(cr);
      } else if (e.tag == "text") {
        double px = 12, x = e.left, y = e.bottom;
        for (const auto& [name, value] : e.attrs) {
          if (name == "font-size") px = std::stod(value);
          if (name == "x") x = std::stod(value);
          // The y attribute is the baseline cairo_move_to needs; the box's bottom, the fallback,
          // lies lower by the descent.
          if (name == "y") y = std::stod(value);
        }
        pm::SelectChartFont(cr, px);
        cairo_move_to(cr, x, y);
        cairo_show_text(cr, e.text.c_str());
      }
    }
    cairo_destroy(cr);
  };
  if (ok) {
    draw_host(true);
    for (size_t k = 0; ok && k < f.panels.size(); ++k) {
      const Panel& p = f.panels[k];
      auto host = OffscreenChart::Create(p.width, p.height, err, PanelStyle(f, p, false));
      ok = host && host->SetItems(WindowItems(p), err);
      if (!ok) break;
      host->SetInfo(p.flags, p.style, p.maximum);
      // Draws straight onto the shared surface; the on-page style carries the panel's place.
      pm::CairoTarget target(surface, p.height, PanelStyle(f, p, true));
      host->PaintInto(&target);
    }
  }
  if (ok) {
    // After the windows, or these would cover the shares and swatches.
    draw_host(false);
    cairo_surface_flush(surface);
    // Written beside the target and then renamed, so a failed write does not damage an existing
    // picture.
    const std::string tmp = path + ".tmp";
    st = cairo_surface_write_to_png(surface, tmp.c_str());
    if (st != CAIRO_STATUS_SUCCESS) {
      SetError(err, path + ": " + cairo_status_to_string(st));
      std::remove(tmp.c_str());
      ok = false;
    } else if (std::rename(tmp.c_str(), path.c_str()) != 0) {
      SetError(err, path + ": cannot be written");
      std::remove(tmp.c_str());
      ok = false;
    }
  }
  // Reached on success and on each failure after the surface was created, so it is released
  // exactly once.
  cairo_surface_destroy(surface);
  return ok;
}

}  // namespace kvx::chart
