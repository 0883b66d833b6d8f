// kvx stats as a sysop runs it: the charts' SVG (real text, item indices,
// no overlapping texts, amounts to the cent), the figures as JSON and the
// history from kvx_com's daily snapshots and the journal's payments.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "kvx_run.h"
#include "kvx_testing.h"
#include "kvx_platform.h"
#ifdef KVX_HAVE_CHART
#include <cairo.h>

#include "kvx_chart_host.h"
#include "kvx_pm_svg.h"
#endif

namespace kvx::testing {
namespace {

using json = nlohmann::ordered_json;

// The box is in the SVG's own units, where y grows downward, so top is smaller than bottom. An
// item of -1 stands for an element without a data-item attribute.
struct SvgText {
  std::string cls;
  long item = -1;
  std::string text;
  double left, top, right, bottom;
};

// d holds the path data and stays empty for an element that has none, such as a rect.
struct SvgShape {
  std::string tag, cls, d;
  long item = -1;
};

// The blank before the name is part of the pattern: asked for "d", it finds ' d="..."' but not the
// tail of ' id="..."'. The name goes into the regex unescaped, so it must hold no regex
// characters. A missing attribute and an empty one both give "".
std::string Attr(const std::string& el, const std::string& name) {
  std::smatch m;
  if (std::regex_search(el, m, std::regex(" " + name + "=\"([^\"]*)\""))) return m[1];
  return "";
}

std::string Unescape(std::string s) {
  // "&amp;" has to come last. "&amp;lt;" stands for the text "&lt;" and stays that way here; with
  // "&amp;" first it would be turned into "&lt;" and then, wrongly, into "<".
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, std::strlen(from), to);
  }
  return s;
}

#ifdef KVX_HAVE_CHART
// The texts of a document with their boxes, measured as the writer measures.
std::vector<SvgText> Texts(const std::string& svg) {
  std::vector<SvgText> out;
  // Matches only text elements whose content is plain characters; one with a child element inside
  // would not be found.
  const std::regex text_re("<text([^>]*)>([^<]*)</text>");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), text_re); it != std::sregex_iterator();
       ++it) {
    const std::string attrs = (*it)[1];
    SvgText t;
    t.cls = Attr(attrs, "class");
    const std::string item = Attr(attrs, "data-item");
    t.item = item.empty() ? -1 : std::stol(item);
    t.text = Unescape((*it)[2]);
    // std::stod throws on an empty string, so a text without x, y or font-size fails the test
    // instead of getting a made-up box.
    const double x = std::stod(Attr(attrs, "x")), y = std::stod(Attr(attrs, "y"));
    // The measuring works on code page 850 bytes, hence the conversion back from the document's
    // UTF-8.
    const pm::TextSize size = pm::MeasureText(Utf8ToCp850(t.text), std::stod(Attr(attrs, "font-size")));
    // x is taken as the left edge and y as the baseline: the box reaches up by the ascent and down
    // by the descent.
    t.left = x, t.right = x + size.width, t.top = y - size.ascent, t.bottom = y + size.descent;
    out.push_back(t);
  }
  return out;
}

// Finds self-closing rect and path elements in document order. The class attribute must equal cls
// as a whole; an element with two classes would not match either of them.
std::vector<SvgShape> Shapes(const std::string& svg, const std::string& cls) {
  std::vector<SvgShape> out;
  const std::regex el_re("<(rect|path)([^>]*)/>");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), el_re); it != std::sregex_iterator();
       ++it) {
    const std::string attrs = (*it)[2];
    if (Attr(attrs, "class") != cls) continue;
    const std::string item = Attr(attrs, "data-item");
    out.push_back({(*it)[1], cls, Attr(attrs, "d"), item.empty() ? -1L : std::stol(item)});
  }
  return out;
}

// Keeps the document order, so a comparison with a list checks the order of the texts as well as
// their wording.
std::vector<std::string> TextsOf(const std::vector<SvgText>& texts, const std::string& cls) {
  std::vector<std::string> out;
  for (const SvgText& t : texts)
    if (t.cls == cls) out.push_back(t.text);
  return out;
}

// Compares each pair once. Two boxes overlap when they do so both across and down; the comparisons
// are strict, so boxes that just touch, such as 0 to 10 and 10 to 20, pass. Empty texts draw
// nothing and are left out.
void ExpectNoOverlap(const std::vector<SvgText>& texts) {
  for (size_t i = 0; i < texts.size(); ++i) {
    for (size_t j = i + 1; j < texts.size(); ++j) {
      const SvgText& a = texts[i];
      const SvgText& b = texts[j];
      if (a.text.empty() || b.text.empty()) continue;
      const bool overlap =
          a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
      EXPECT_FALSE(overlap) << "\"" << a.text << "\" (" << a.cls << ") and \"" << b.text << "\" ("
                            << b.cls << ")";
    }
  }
}
#endif

// Two ways to the same statistics: Json gives the figures and Svg the chart, so a test can hold
// one against the other.
class StatsChartTest : public DemoInstallationTest {
 protected:
  json Json(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"stats", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = Kvx(args);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so do not
    // compile in a function that returns one. After a failed run, the parse below may still throw.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out);
  }
  std::string Svg(std::vector<std::string> args) {
    args.insert(args.begin(), "stats");
    args.push_back("-o");
    // Every call writes the same chart.svg. The caller gets the contents as a string, so an
    // earlier chart stays usable after a later call.
    args.push_back(dir / "chart.svg");
    RunResult r = Kvx(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return ReadFile(dir / "chart.svg");
  }
};

TEST_F(StatsChartTest, DebtLabelsAgreeWithTheFiguresToTheCentInAStableOrder) {
  const json j = Json();
  ASSERT_EQ(j["debtors"].size(), 3u);
  // The three debts together: 12,00 + 7,00 + 2,50 = 21,50, as text with a decimal comma and the
  // sign of a debt.
  EXPECT_EQ(j["debt_sum"], "-21,50");
  EXPECT_EQ(j["journal"], false);  // a statistic creates no journal
#ifdef KVX_HAVE_CHART
  const std::string svg = Svg({"--chart", "debts"});
  const auto texts = Texts(svg);
  std::vector<std::string> want;
  // Builds each label from the JSON, name and balance with one blank between. The legend is then
  // held against fixed texts and against this list, so chart and figures can neither drift apart
  // nor both change unnoticed.
  for (const json& d : j["debtors"]) {
    want.push_back(d["name"].get<std::string>() + " " + d["balance"].get<std::string>());
  }
  EXPECT_EQ(TextsOf(texts, "legend-label"),
            (std::vector<std::string>{"Dieter -12,00", "Carla -7,00", "Bernd -2,50"}));
  EXPECT_EQ(TextsOf(texts, "legend-label"), want);
  const auto slices = Shapes(svg, "slice");
  ASSERT_EQ(slices.size(), 3u);
  // A slice's item is the position of its debtor in the list: 0 for the largest debt, 2 for the
  // smallest.
  for (size_t i = 0; i < slices.size(); ++i) EXPECT_EQ(slices[i].item, static_cast<long>(i));
  // Shares to the whole percent that add up to 100: 12/21,5, 7/21,5,
  // 2,5/21,5 (rounded each on its own they would be 56 + 33 + 12).
  EXPECT_EQ(TextsOf(texts, "percent"), (std::vector<std::string>{"56 %", "32 %", "12 %"}));
  // The title names the node and the day.
  EXPECT_NE(svg.find("<title id=\"chart-title\">Debts - Korvex Demo Node (2:240/100) - 2026-12-16</title>"),
            std::string::npos)
      << svg.substr(0, 600);
  ExpectNoOverlap(texts);
#endif
}

#ifdef KVX_HAVE_CHART
TEST_F(StatsChartTest, TheLegendHasRoomInItsFrameAndNoDebtorIsSaidNotDrawn) {
  const std::string svg = Svg({"--chart", "debts"});
  // The frame is a path, so its right edge is found as the greatest x that follows an M or L
  // command. Numbers belonging to curve commands are not looked at.
  double frame_right = 0;
  for (const SvgShape& frame : Shapes(svg, "legend-frame")) {
    const std::regex x_re("[ML] *([0-9.]+)");
    for (auto it = std::sregex_iterator(frame.d.begin(), frame.d.end(), x_re);
         it != std::sregex_iterator(); ++it) {
      frame_right = std::max(frame_right, std::stod((*it)[1]));
    }
  }
  // Still 0 means that no frame with such a command was found; the label check below would then
  // have nothing to measure against.
  ASSERT_GT(frame_right, 0) << svg.substr(0, 2000);
  const auto texts = Texts(svg);
  ASSERT_EQ(TextsOf(texts, "legend-label").size(), 3u);
  for (const SvgText& t : texts) {
    // Asks for at least 4 units between the end of a label and the right edge of the frame.
    if (t.cls == "legend-label") EXPECT_LE(t.right, frame_right - 4) << t.text;
  }

  // Each point pays exactly what it owes (2,50, 7,00 and 12,00), which leaves no debtor for the
  // next chart.
  for (const auto& [point, amount] : {std::pair{"2:240/100.2", "2,50"}, {"2:240/100.3", "7,00"},
                                      {"2:240/100.4", "12,00"}}) {
    ASSERT_EQ(Kvx({"points", "pay", point, amount}).exit_code, 0);
  }
  const std::string none = Svg({"--chart", "debts"});
  EXPECT_TRUE(Shapes(none, "slice").empty());
  EXPECT_TRUE(Shapes(none, "legend-frame").empty());  // no empty frame
  EXPECT_EQ(TextsOf(Texts(none), "note"), (std::vector<std::string>{"No point owes money."}));
  // The search starts at "<svg" because Attr returns the first match in the text it is given.
  // std::stoi reads the leading number only, so a unit after it does no harm. The low limit shows
  // that the page shrinks to its note.
  EXPECT_LT(std::stoi(Attr(none.substr(none.find("<svg")), "height")), 120);
}
#endif

TEST_F(StatsChartTest, IncomeAndStagesOverTimeComeFromTheJournal) {
  // The node made in October (a run before the month of its last fee
  // deduction would do nothing); three daily runs, one a month, and
  // payments in two of the months.
  RunOptions october;
  // The clock is set an hour before the first daily run on the same day.
  october.faketime = "2026-10-05 07:00:00";
  ASSERT_EQ(RunProgram({BinDir() + "/kvx", "init", dir.path(), "--force"}, october).exit_code, 0);
  ASSERT_EQ(Batch("2026-10-05 08:00:00").exit_code, 0);
  ASSERT_EQ(Kvx({"points", "pay", "2:240/100.2", "10,00"}, "2026-10-20 12:00:00").exit_code, 0);
  ASSERT_EQ(Batch("2026-11-05 08:00:00").exit_code, 0);
  ASSERT_EQ(Kvx({"points", "pay", "2:240/100.3", "2,55"}, "2026-12-01 12:00:00").exit_code, 0);
  ASSERT_EQ(Batch(kToday).exit_code, 0);
  // A second run the same day answers requests only and keeps the snapshot.
  ASSERT_EQ(Batch(kToday).exit_code, 2);

  // Three months, counting the current one: October, November and December, with the oldest first.
  const json j = Json({"--months", "3"});
  EXPECT_EQ(j["journal"], true);
  ASSERT_EQ(j["income_by_month"].size(), 3u);
  EXPECT_EQ(j["income_by_month"][0]["month"], "2026-10");
  EXPECT_EQ(j["income_by_month"][0]["amount"], "10,00");
  // November had no payment but keeps its entry with 0 cents, so the index still follows the
  // month.
  EXPECT_EQ(j["income_by_month"][1]["cents"], 0);
  EXPECT_EQ(j["income_by_month"][2]["amount"], "2,55");
  ASSERT_EQ(j["stages_by_month"].size(), 3u);
  EXPECT_EQ(j["stages_by_month"][0]["snapshot"], "2026-10-05");
  EXPECT_EQ(j["stages_by_month"][2]["snapshot"], "2026-12-16");
  // Each month's stage counts must add up to its number of points.
  for (const json& m : j["stages_by_month"]) {
    int64_t sum = 0;
    for (const json& n : m["stages"]) sum += n.get<int64_t>();
    EXPECT_EQ(sum, m["points"].get<int64_t>()) << m.dump();
  }
  // Today's snapshot holds today's figures.
  EXPECT_EQ(j["stages_by_month"][2]["debt_sum_cents"], j["debt_sum_cents"]);

#ifdef KVX_HAVE_CHART
  const std::string svg = Svg({"--chart", "income", "--months", "3"});
  const auto texts = Texts(svg);
  EXPECT_EQ(TextsOf(texts, "label"), (std::vector<std::string>{"10/26", "11/26", "12/26"}));
  // A month without money has no bar and no "0,00" over the axis.
  EXPECT_EQ(TextsOf(texts, "value"), (std::vector<std::string>{"10,00", "2,55"}));
  const auto bars = Shapes(svg, "bar");
  ASSERT_EQ(bars.size(), 2u);  // November has no bar
  // The item counts months, not bars: the second bar drawn is December and carries item 2, as
  // November is skipped.
  EXPECT_EQ(bars[0].item, 0);
  EXPECT_EQ(bars[1].item, 2);
  ExpectNoOverlap(texts);

  // A year of months still leaves every text on its own.
  ExpectNoOverlap(Texts(Svg({"--chart", "income", "--months", "24", "--width", "300"})));

  const std::string history = Svg({"--chart", "stages-history", "--months", "3"});
  const auto htexts = Texts(history);
  EXPECT_EQ(TextsOf(htexts, "heading"),
            (std::vector<std::string>{"no reminder", "first reminder", "second reminder", "passive"}));
  // k is both the position in the JSON's "stages" array and the number in the element ids,
  // "stage0-value-..." to "stage3-value-...". Each stage's texts must equal the JSON's counts
  // month by month, so a count of zero has to be shown here, unlike in the income chart.
  for (int k = 0; k < 4; ++k) {
    std::vector<std::string> counts;
    for (const json& m : j["stages_by_month"]) counts.push_back(std::to_string(m["stages"][k].get<int>()));
    std::vector<std::string> shown;
    const std::regex value_re("id=\"stage" + std::to_string(k) + "-value-\\d+\"[^>]*>([^<]*)<");
    for (auto it = std::sregex_iterator(history.begin(), history.end(), value_re);
         it != std::sregex_iterator(); ++it) {
      shown.push_back((*it)[1]);
    }
    EXPECT_EQ(shown, counts) << "stage " << k;
  }
  ExpectNoOverlap(htexts);

  // PNG by extension, SVG by --format; anything else is refused.
  EXPECT_EQ(Kvx({"stats", "--chart", "income", "-o", dir / "i.png"}).exit_code, 0);
  // Reading the file back with cairo proves that it is a PNG and not just named like one. On
  // failure cairo still returns a surface that carries the error, so the status check and the
  // destroy call are valid either way.
  cairo_surface_t* png = cairo_image_surface_create_from_png((dir / "i.png").c_str());
  EXPECT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(png);
  // The extension .out names no format, so --format decides.
  EXPECT_EQ(Kvx({"stats", "-o", dir / "c.out", "--format", "svg"}).exit_code, 0);
  // rfind with position 0 looks at the start of the text only: the file must begin with the XML
  // declaration.
  EXPECT_EQ(ReadFile(dir / "c.out").rfind("<?xml", 0), 0u);
  EXPECT_EQ(Kvx({"stats", "-o", dir / "c.gif"}).exit_code, 2);
#endif
}

// Calls Kvx directly, because Svg expects exit code 0. No daily run has been made here, so there
// is no snapshot to draw from; the answer is exit code 1 with a reason, not an empty chart.
TEST_F(StatsChartTest, StagesOverTimeWithoutSnapshotsSaysSo) {
  RunResult r = Kvx({"stats", "--chart", "stages-history", "-o", dir / "h.svg"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("snapshot"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kvx::testing
