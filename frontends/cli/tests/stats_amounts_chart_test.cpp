// The bar charts of amounts that may fall below zero (the account sum per
// month, a point's payments): read as XML, their PNG looked at pixel by
// pixel, their figures against a journal written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kvx_history.h"
#include "kvx_journal.h"
#include "kvx_run.h"
#include "kvx_testing.h"
#ifdef KVX_HAVE_CHART
#include <cairo.h>

#include "kvx_chart_host.h"
#include "kvx_pm_svg.h"
#include "svg_nodes.h"
#endif

namespace kvx::testing {
namespace {

using json = nlohmann::ordered_json;

#ifdef KVX_HAVE_CHART
using Node = chart::testing::SvgNode;

std::vector<Node> ParseSvg(const std::string& doc) { return chart::testing::ParseSvgNodes(doc); }

// The amount texts of a chart by item: what a reader sees at each column.
std::map<long, std::string> ValueTexts(const std::vector<Node>& nodes) {
  std::map<long, std::string> out;
  for (const Node& n : nodes) {
    if (n.name != "text" || n.Get("class") != "value" || n.text.empty()) continue;
    const long item = std::stol(n.Get("data-item"));
    EXPECT_EQ(out.count(item), 0u) << "two amounts at item " << item;
    out[item] = n.text;
  }
  return out;
}

// The bar of `item` whose id starts with `panel` + "-bar-".
const Node* Bar(const std::vector<Node>& nodes, const std::string& panel, long item) {
  for (const Node& n : nodes)
    if (n.Get("id") == panel + "-bar-" + std::to_string(item)) return &n;
  return nullptr;
}

// The page y of the horizontal value axis of a panel: the lowest point of
// the upper window's axis path, read from its bounding numbers.
double ZeroLine(const std::vector<Node>& nodes, const std::string& panel) {
  // The column labels stand right under the upper window's axis; the bars
  // of that window end on it.
  double y = -1;
  for (const Node& n : nodes) {
    if (n.name == "rect" && n.Get("class") == "bar" && n.Get("id").rfind(panel + "-bar-", 0) == 0)
      y = std::max(y, n.Num("y") + n.Num("height"));
  }
  return y;
}

class Png {
 public:
  explicit Png(const std::string& path) : s_(cairo_image_surface_create_from_png(path.c_str())) {}
  ~Png() { cairo_surface_destroy(s_); }
  Png(const Png&) = delete;
  Png& operator=(const Png&) = delete;
  bool ok() const { return cairo_surface_status(s_) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(s_); }
  int height() const { return cairo_image_surface_get_height(s_); }
  uint32_t At(int x, int y) const {
    cairo_surface_flush(s_);
    const unsigned char* row = cairo_image_surface_get_data(s_) + y * cairo_image_surface_get_stride(s_);
    uint32_t px;
    std::memcpy(&px, row + 4 * x, 4);
    return px & 0xFFFFFF;
  }

 private:
  cairo_surface_t* s_;
};

constexpr uint32_t kCreditBlue = 0x0072B2;
constexpr uint32_t kDebitRed = 0xD55E00;

// The rows of column x (page y, downward) that hold `rgb`: first and last, or
// -1 when none.
std::pair<int, int> RowsOf(const Png& png, int x, uint32_t rgb) {
  int first = -1, last = -1;
  for (int y = 0; y < png.height(); ++y) {
    if (png.At(x, y) != rgb) continue;
    if (first < 0) first = y;
    last = y;
  }
  return {first, last};
}
#endif

class StatsAmountsTest : public DemoInstallationTest {
 protected:
  json Json(std::vector<std::string> extra) {
    std::vector<std::string> args{"stats", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = Kvx(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.exit_code == 0 ? json::parse(r.out) : json();
  }
  std::string Write(std::vector<std::string> args, const std::string& name) {
    args.insert(args.begin(), "stats");
    args.push_back("-o");
    args.push_back(dir / name);
    RunResult r = Kvx(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return ReadFile(dir / name);
  }
  void Snapshot(const char* day, std::optional<int64_t> account_cents) {
    Journal journal;
    std::string error;
    ASSERT_TRUE(journal.Open(Journal::PathIn(dir.path()), &error)) << error;
    DailySnapshot s;
    s.day = day;
    s.figures.points = 4;
    s.figures.by_stage[0] = 4;
    s.figures.account_cents = account_cents;
    ASSERT_TRUE(RecordSnapshot(&journal, s, &error)) << error;
  }
};

TEST_F(StatsAmountsTest, AccountSumPerMonthKeepsItsSignAndLeavesMonthsWithoutSnapshotEmpty) {
  // August: two snapshots, the month's last one counts. September: none.
  Snapshot("2026-08-03", 500);
  Snapshot("2026-08-31", -325);
  Snapshot("2026-10-15", 1240);
  Snapshot("2026-11-02", 999);
  Snapshot("2026-11-30", -2005);
  Snapshot("2026-12-16", 710);

  const json j = Json({"--months", "5"});
  const json& months = j["account_sum_by_month"];
  ASSERT_EQ(months.size(), 5u) << j.dump(2);
  const std::vector<std::pair<std::string, json>> want = {
      {"2026-08", "-3,25"}, {"2026-09", nullptr}, {"2026-10", "12,40"},
      {"2026-11", "-20,05"}, {"2026-12", "7,10"}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(months[i]["month"], want[i].first);
    EXPECT_EQ(months[i]["amount"], want[i].second) << months[i].dump();
  }
  EXPECT_EQ(months[0]["snapshot"], "2026-08-31");
  EXPECT_EQ(months[1]["cents"], nullptr);
  EXPECT_EQ(months[3]["cents"], -2005);

#ifdef KVX_HAVE_CHART
  const std::vector<Node> svg = ParseSvg(Write({"--chart", "accounts", "--months", "5"}, "a.svg"));
  // Every amount shown as the JSON has it, to the cent with its sign; the
  // month without a snapshot shows none.
  std::map<long, std::string> shown;
  for (size_t i = 0; i < want.size(); ++i)
    if (!want[i].second.is_null()) shown[static_cast<long>(i)] = want[i].second.get<std::string>();
  EXPECT_EQ(ValueTexts(svg), shown);
  std::vector<std::string> labels;
  for (const Node& n : svg)
    if (n.Get("class") == "label") labels.push_back(n.text);
  EXPECT_EQ(labels, (std::vector<std::string>{"08/26", "09/26", "10/26", "11/26", "12/26"}));
  // Credits are bars of the upper window, debts of the lower one only.
  for (long i : {0L, 3L}) {
    EXPECT_NE(Bar(svg, "accounts-below", i), nullptr) << i;
    EXPECT_EQ(Bar(svg, "accounts", i), nullptr) << i;
  }
  for (long i : {2L, 4L}) {
    EXPECT_NE(Bar(svg, "accounts", i), nullptr) << i;
    EXPECT_EQ(Bar(svg, "accounts-below", i), nullptr) << i;
  }
  EXPECT_EQ(Bar(svg, "accounts", 1), nullptr);
  EXPECT_EQ(Bar(svg, "accounts-below", 1), nullptr);
  // One scale for both windows: -20,05 hangs 20,05/12,40 as far as 12,40
  // rises, give or take a pixel each.
  const Node* up = Bar(svg, "accounts", 2);
  const Node* down = Bar(svg, "accounts-below", 3);
  ASSERT_TRUE(up && down);
  EXPECT_NEAR(down->Num("height"), up->Num("height") * 2005 / 1240, 2.0);
  EXPECT_GT(down->Num("y"), up->Num("y") + up->Num("height"));

  // The PNG: in each column only its own colour, on its own side of the
  // zero line.
  Write({"--chart", "accounts", "--months", "5"}, "a.png");
  Png png(dir / "a.png");
  ASSERT_TRUE(png.ok());
  const double zero = ZeroLine(svg, "accounts");
  ASSERT_GT(zero, 0);
  auto column = [&](const Node* bar) {
    return static_cast<int>(bar->Num("x") + bar->Num("width") / 2);
  };
  const auto [red_top, red_bottom] = RowsOf(png, column(down), kDebitRed);
  EXPECT_GT(red_top, zero) << "the debt starts below the zero line";
  EXPECT_EQ(red_bottom - red_top + 1, static_cast<int>(down->Num("height")));
  EXPECT_EQ(RowsOf(png, column(down), kCreditBlue).first, -1) << "a debt drawn as a credit";
  // Both debts hang from one line just under the labels below zero.
  const Node* small_debt = Bar(svg, "accounts-below", 0);
  const auto [small_top, small_bottom] = RowsOf(png, column(small_debt), kDebitRed);
  EXPECT_EQ(small_top, red_top);
  EXPECT_LT(small_bottom, red_bottom);
  EXPECT_LT(red_top - zero, 3 * pm::MeasureText("0", 15).ascent);
  const auto [blue_top, blue_bottom] = RowsOf(png, column(up), kCreditBlue);
  EXPECT_LT(blue_bottom, zero);
  EXPECT_GE(blue_top, 0);
  EXPECT_EQ(RowsOf(png, column(up), kDebitRed).first, -1);
  // The empty month has neither colour.
  const Node* label = nullptr;
  for (const Node& n : svg)
    if (n.Get("id") == "accounts-label-1") label = &n;
  ASSERT_NE(label, nullptr);
  const int gap_x = static_cast<int>(label->Num("x")) + 3;
  EXPECT_EQ(RowsOf(png, gap_x, kCreditBlue).first, -1);
  EXPECT_EQ(RowsOf(png, gap_x, kDebitRed).first, -1);
#endif
}

TEST_F(StatsAmountsTest, SumsBeyondTheChartsValuesAreDrawnScaledAndWrittenExactly) {
  // Beyond 2^32 cents the bars are divided alike; the texts keep every cent.
  Snapshot("2026-11-30", 900000000000123);
  Snapshot("2026-12-16", -500000000000077);
#ifdef KVX_HAVE_CHART
  const std::vector<Node> svg = ParseSvg(Write({"--chart", "accounts", "--months", "2"}, "big.svg"));
  EXPECT_EQ(ValueTexts(svg), (std::map<long, std::string>{{0, "9000000000001,23"},
                                                          {1, "-5000000000000,77"}}));
  const Node* up = Bar(svg, "accounts", 0);
  const Node* down = Bar(svg, "accounts-below", 1);
  ASSERT_TRUE(up && down);
  EXPECT_NEAR(down->Num("height"), up->Num("height") * 5 / 9, 2.0);
#endif
}

TEST_F(StatsAmountsTest, AccountsWithoutSnapshotsSaySo) {
  RunResult r = Kvx({"stats", "--chart", "accounts", "-o", dir / "a.svg"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("snapshot"), std::string::npos) << r.err;
}

TEST_F(StatsAmountsTest, PointHistoryShowsPaymentsAndReversalsPerMonth) {
  ASSERT_EQ(Kvx({"points", "pay", "2:240/100.2", "10,00"}, "2026-10-20 12:00:00").exit_code, 0);
  ASSERT_EQ(Kvx({"points", "pay", "2:240/100.2", "5,50"}, "2026-11-03 12:00:00").exit_code, 0);
  ASSERT_EQ(Kvx({"points", "pay", "2:240/100.3", "7,00"}, "2026-11-04 12:00:00").exit_code, 0);
  // December takes the October payment back.
  RunResult journal = Kvx({"journal", "2:240/100.2", "--json"});
  ASSERT_EQ(journal.exit_code, 0) << journal.err;
  int64_t october = 0;
  for (const json& e : json::parse(journal.out))
    if (e["kind"] == "payment" && e["field"] == "account" && e["time"].get<std::string>() < "2026-11")
      october = e["id"].get<int64_t>();
  ASSERT_NE(october, 0) << journal.out;
  RunResult rev = Kvx({"points", "pay", "2:240/100.2", "--reverse", std::to_string(october)},
                      "2026-12-02 09:00:00");
  ASSERT_EQ(rev.exit_code, 0) << rev.err;

  const json j = Json({"--chart", "point", "2:240/100.2", "--months", "4"});
  const json& p = j["point_history"];
  ASSERT_TRUE(p.is_object()) << j.dump(2);
  EXPECT_EQ(p["point"], "2:240/100.2");
  std::vector<std::string> months, amounts;
  for (const json& m : p["by_month"]) {
    months.push_back(m["month"]);
    amounts.push_back(m["amount"]);
  }
  EXPECT_EQ(months, (std::vector<std::string>{"2026-09", "2026-10", "2026-11", "2026-12"}));
  EXPECT_EQ(amounts, (std::vector<std::string>{"0,00", "10,00", "5,50", "-10,00"}));
  ASSERT_EQ(p["bookings"].size(), 3u);
  EXPECT_EQ(p["bookings"][2]["kind"], "reversal");
  EXPECT_EQ(p["bookings"][2]["cents"], -1000);
  // As text, month by month.
  RunResult text = Kvx({"stats", "--chart", "point", "2:240/100.2", "--months", "4"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("  2026-11         5,50\n  2026-12       -10,00\n"), std::string::npos)
      << text.out;
  // The point is named by its name as well.
  EXPECT_EQ(Json({"--chart", "point", "Bernd", "--months", "4"})["point_history"]["point"],
            "2:240/100.2");
  // A name with umlauts reaches the console once converted (code page 850
  // under the tests' C locale), not as the document's UTF-8.
  ASSERT_EQ(Kvx({"points", "set", "2:240/100.2", "firstname=B\xC3\xA4rbel", "name=Sch\xC3\xA4" "fer"})
                .exit_code,
            0);
  RunResult named = Kvx({"stats", "--chart", "point", "2:240/100.2", "--months", "4"});
  EXPECT_NE(named.out.find("(B\x84rbel Sch\x84" "fer)"), std::string::npos) << named.out;

#ifdef KVX_HAVE_CHART
  const std::vector<Node> svg =
      ParseSvg(Write({"--chart", "point", "2:240/100.2", "--months", "4"}, "p.svg"));
  // The month without a booking has neither bar nor amount.
  EXPECT_EQ(ValueTexts(svg), (std::map<long, std::string>{
                                 {1, "10,00"}, {2, "5,50"}, {3, "-10,00"}}));
  ASSERT_NE(Bar(svg, "point-below", 3), nullptr);
  EXPECT_EQ(Bar(svg, "point", 3), nullptr);
  EXPECT_EQ(Bar(svg, "point", 0), nullptr);
  const Node* up = Bar(svg, "point", 1);
  const Node* down = Bar(svg, "point-below", 3);
  ASSERT_NE(up, nullptr);
  EXPECT_NEAR(down->Num("height"), up->Num("height"), 1.0);  // -10,00 as far as 10,00

  Write({"--chart", "point", "2:240/100.2", "--months", "4"}, "p.png");
  Png png(dir / "p.png");
  ASSERT_TRUE(png.ok());
  const double zero = ZeroLine(svg, "point");
  const int x = static_cast<int>(down->Num("x") + down->Num("width") / 2);
  EXPECT_GT(RowsOf(png, x, kDebitRed).first, zero);
  EXPECT_EQ(RowsOf(png, x, kCreditBlue).first, -1);
#endif
}

TEST_F(StatsAmountsTest, PointHistoryRefusesUnknownPointsAndPointsWithoutBookings) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* says;
  } cases[] = {
      {{"--chart", "point", "2:240/100.77"}, 1, "no such point"},
      {{"--chart", "point", "2:240/100.4"}, 1, "no payment"},
      {{"--chart", "point", "Nobody-by-that-name"}, 2, ""},
      {{"--chart", "point"}, 2, "which point"},
      {{"--chart", "income", "2:240/100.4"}, 2, "takes no point"},
  };
  for (const Case& c : cases) {
    for (bool as_json : {false, true}) {
      std::vector<std::string> args{"stats"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      if (as_json) args.push_back("--json");
      else args.insert(args.end(), {"-o", dir / "x.svg"});
      RunResult r = Kvx(args);
      EXPECT_EQ(r.exit_code, c.exit_code) << args[3] << " " << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      EXPECT_FALSE(std::filesystem::exists(dir / "x.svg"));
    }
  }
}

}  // namespace
}  // namespace kvx::testing
