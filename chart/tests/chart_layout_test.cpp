// Layout numbers of the three charts, read from a recording presentation
// space (text: 6 pixels per character, 10 up; colour table 0..15 unless set).
#include <gtest/gtest.h>

#include <algorithm>

#include "recording_ps.h"

namespace kvx::chart::test {
namespace {

using Calls = std::vector<std::string>;

struct SliceCase {
  std::vector<ULONG> values;
  Calls arcs;
};

// 300x200 window, one-letter labels: X = 300 - 6 - 14 = 280, rx = 138,
// ry = 98, centre (140, 100), radius 98.
TEST(PieLayout, SliceAngles) {
  const SliceCase cases[] = {
      {{1, 1, 1},
       {"PartialArc 140,100 r98 a0 s120", "PartialArc 140,100 r98 a120 s120",
        "PartialArc 140,100 r98 a240 s120"}},
      {{1, 1, 2},
       {"PartialArc 140,100 r98 a0 s90", "PartialArc 140,100 r98 a90 s90",
        "PartialArc 140,100 r98 a180 s180"}},
      {{1, 2}, {"PartialArc 140,100 r98 a0 s120", "PartialArc 140,100 r98 a120 s240"}},
      // Truncated sweeps leave a gap before 360 degrees.
      {{1, 1, 1, 1, 1, 1, 1},
       {"PartialArc 140,100 r98 a0 s51", "PartialArc 140,100 r98 a51 s51",
        "PartialArc 140,100 r98 a102 s51", "PartialArc 140,100 r98 a153 s51",
        "PartialArc 140,100 r98 a204 s51", "PartialArc 140,100 r98 a255 s51",
        "PartialArc 140,100 r98 a306 s51"}},
      // Values past 2^31 and a sum past 2^32.
      {{4000000000u, 4000000000u},
       {"PartialArc 140,100 r98 a0 s180", "PartialArc 140,100 r98 a180 s180"}},
  };
  for (const SliceCase& c : cases) {
    ChartWindow w(300, 200);
    for (ULONG v : c.values) w.Insert("A", v);
    EXPECT_EQ(w.DrawInto(CHM_DRAWPIE).Named("PartialArc"), c.arcs) << c.values.size() << " items";
  }
}

TEST(PieLayout, ZeroItemKeepsItsRowAndPassesItsColourOn) {
  ChartWindow w(300, 200);
  w.Insert("Ab", 1);
  w.Insert("C", 0);
  w.Insert("D", 2);
  // M = 12, X = 274, L = 10; rx = 135, ry = 98: centre (137, 100), radius 98.
  const Calls expected = {
      "SetColor -41", "Move 274,2", "PolyLine 274,197 298,197",
      "SetColor -39", "PolyLine 298,2 274,2",
      "SetColor 1", "Move 275,186", "Box 1 279,190", "SetColor -27", "CharStringAt 284,186 Ab",
      "SetColor 2", "Move 275,176", "Box 1 279,180", "SetColor -27", "CharStringAt 284,176 C",
      "SetColor 3", "Move 275,166", "Box 1 279,170", "SetColor -27", "CharStringAt 284,166 D",
      "SetColor 1", "Move 137,100", "BeginArea 1", "PartialArc 137,100 r98 a0 s120", "EndArea",
      "SetColor 3", "Move 137,100", "BeginArea 1", "PartialArc 137,100 r98 a120 s240", "EndArea",
  };
  EXPECT_EQ(w.Draw(CHM_DRAWPIE), expected);
}

TEST(PieLayout, ColourIndexWalkRestartsOnlyWhenDrawing) {
  // A table of 0..3: colours 1, 2, 3, then back to 1. The walk steps for
  // every item; the zero item draws no slice, so the index only goes back
  // to 1 at the next item drawn.
  ChartWindow w(300, 200);
  for (ULONG v : {1u, 1u, 1u, 0u, 1u}) w.Insert("A", v);
  RecordingPS ps = w.DrawInto(CHM_DRAWPIE, 3);
  Calls colours = ps.Named("SetColor");
  colours.erase(std::remove(colours.begin(), colours.end(), "SetColor -27"), colours.end());
  const Calls expected = {"SetColor -41", "SetColor -39",
                          // legend rows: every row is drawn
                          "SetColor 1", "SetColor 2", "SetColor 3", "SetColor 1", "SetColor 2",
                          // slices: item 3 is skipped, item 4 has index 5 > 3
                          "SetColor 1", "SetColor 2", "SetColor 3", "SetColor 1"};
  EXPECT_EQ(colours, expected);
}

TEST(PieLayout, RowsBelowTheBottomAreSkipped) {
  ChartWindow w(300, 40);  // baselines 26, 16, 6, -4
  for (const char* l : {"a", "b", "c", "d"}) w.Insert(l, 1);
  EXPECT_EQ(w.DrawInto(CHM_DRAWPIE).Named("CharStringAt"),
            (Calls{"CharStringAt 290,26 a", "CharStringAt 290,16 b", "CharStringAt 290,6 c"}));
}

TEST(PieLayout, NothingToSliceOrNoRoom) {
  ChartWindow zeros(300, 200);
  zeros.Insert("a", 0);
  zeros.Insert("b", 0);
  RecordingPS z = zeros.DrawInto(CHM_DRAWPIE);
  EXPECT_TRUE(z.Named("PartialArc").empty());
  EXPECT_EQ(z.Named("CharStringAt").size(), 2u);

  ChartWindow empty(300, 200);
  EXPECT_EQ(empty.Draw(CHM_DRAWPIE),
            (Calls{"SetColor -41", "Move 286,2", "PolyLine 286,197 298,197", "SetColor -39",
                   "PolyLine 298,2 286,2"}));

  ChartWindow narrow(40, 200);  // a legend of 31-character labels is wider than the window
  narrow.Insert("0123456789012345678901234567890", 5);
  EXPECT_TRUE(narrow.DrawInto(CHM_DRAWPIE).Named("PartialArc").empty());
}

// Items 5 and 9, maximum 100: T = "100", A = 18, B = 10, PW = 278, PH = 176.
struct BarChart : ::testing::Test {
  ChartWindow w{300, 200};
  void SetUp() override {
    w.Insert("A", 5);
    w.Insert("B", 9);
  }
};

TEST_F(BarChart, Layout) {
  w.SetInfo(CHS_BAR, 100);
  // G = 2, CW = (278 - 4) / 2 = 137; x = 20 and 159; tops 10 + 8 and 10 + 15.
  const Calls expected = {
      "SetColor -27", "PolyLineDisjoint 18,10 296,10 18,10 18,186",
      "CharStringAt 2,12 0", "CharStringAt 2,186 100",
      "CharStringAt 20,2 A", "CharStringAt 20,20 5", "CharStringAt 159,2 B", "CharStringAt 159,27 9",
      "SetColor 1", "Move 20,12", "Box 1 157,18",
      "SetColor 2", "Move 159,12", "Box 1 296,25",
  };
  EXPECT_EQ(w.Draw(CHM_DRAWBAR), expected);
}

TEST_F(BarChart, StyleChoosesTheBoxAndOutlineColour) {
  struct {
    ULONG style;
    Calls boxes;
  } cases[] = {
      {0, {"SetColor 1", "Box 1 157,18", "SetColor 2", "Box 1 296,25"}},
      {2, {"SetColor -27", "Box 2 157,18", "SetColor -27", "Box 2 296,25"}},
      {3, {"SetColor 1", "Box 3 157,18", "SetColor 2", "Box 3 296,25"}},
      {8, {"SetColor 1", "Box 1 157,18", "SetColor 2", "Box 1 296,25"}},  // a marker style
  };
  for (const auto& c : cases) {
    w.SetInfo(CHS_BAR, 100, c.style);
    Calls calls = w.Draw(CHM_DRAWBAR);
    // The bars follow the last text; keep their colours and boxes.
    auto last_text = std::find_if(calls.rbegin(), calls.rend(), [](const std::string& call) {
      return call.rfind("CharStringAt", 0) == 0;
    });
    Calls got;
    for (auto it = last_text.base(); it != calls.end(); ++it)
      if (it->rfind("Move", 0) != 0) got.push_back(*it);
    EXPECT_EQ(got, c.boxes) << "style " << c.style;
  }
}

TEST_F(BarChart, MarkersUseTheGapOnlyAfterABarChart) {
  w.SetInfo(CHS_MARKER, 100);
  // No bar chart yet: G = 0, CW = 139, x = 18 and 157.
  EXPECT_EQ(w.DrawInto(CHM_DRAWMARKER).Named("Marker"), (Calls{"Marker 18,18", "Marker 157,25"}));
  w.Draw(CHM_DRAWBAR);
  RecordingPS ps = w.DrawInto(CHM_DRAWMARKER);
  EXPECT_EQ(ps.Named("Marker"), (Calls{"Marker 20,18", "Marker 159,25"}));
  EXPECT_EQ(ps.Named("SetMarker"), (Calls{"SetMarker 1", "SetMarker 1"}));
  w.SetInfo(CHS_MARKER, 100, MARKSYM_SOLIDSQUARE);
  EXPECT_EQ(w.DrawInto(CHM_DRAWMARKER).Named("SetMarker"), (Calls{"SetMarker 8", "SetMarker 8"}));
}

TEST(BarLayout, ZeroValuesGetMarkersButNoBars) {
  ChartWindow w(300, 200);
  w.Insert("a", 0);
  w.Insert("b", 0);  // maximum 0: "0" is T, every top is the axis
  RecordingPS bar = w.DrawInto(CHM_DRAWBAR);
  EXPECT_TRUE(bar.Named("Box").empty());
  EXPECT_EQ(w.DrawInto(CHM_DRAWMARKER).Named("Marker"), (Calls{"Marker 8,10", "Marker 153,10"}));
}

TEST(BarLayout, LargeValuesStayInsideThePlot) {
  ChartWindow w(300, 200);
  w.Insert("a", 4294967295u);
  w.Insert("b", 2147483648u);
  // T = "4294967295": A = 60, B = 10, PH = 176; tops 186 and 98.
  RecordingPS ps = w.DrawInto(CHM_DRAWBAR);
  EXPECT_EQ(ps.Named("Box"), (Calls{"Box 1 178,186", "Box 1 296,98"}));
  Calls texts = ps.Named("CharStringAt");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "CharStringAt 180,100 2147483648"), texts.end());
}

TEST(BarLayout, TooSmallOrTooManyDrawsAxesOnly) {
  ChartWindow many(300, 200);
  for (int i = 0; i < 3000; ++i) many.Insert("x", i);
  RecordingPS ps = many.DrawInto(CHM_DRAWBAR);
  EXPECT_EQ(ps.Named("PolyLineDisjoint"), (Calls{"PolyLineDisjoint 24,10 296,10 24,10 24,186"}));
  EXPECT_TRUE(ps.Named("Box").empty());
  EXPECT_EQ(ps.Named("CharStringAt").size(), 2u);  // "0" and T
  EXPECT_TRUE(many.DrawInto(CHM_DRAWMARKER).Named("Marker").empty());
  RecordingPS pie = many.DrawInto(CHM_DRAWPIE);
  EXPECT_EQ(pie.Named("CharStringAt").size(), 19u);  // rows 0..18 lie at 4 or above
  EXPECT_EQ(pie.Named("PartialArc").size(), 2999u);

  ChartWindow tiny(10, 10);
  tiny.Insert("a", 3);
  RecordingPS t = tiny.DrawInto(CHM_DRAWBAR);  // PW and PH below 0 count as 0
  EXPECT_EQ(t.Named("PolyLineDisjoint"), (Calls{"PolyLineDisjoint 6,10 6,10 6,10 6,10"}));
  EXPECT_TRUE(t.Named("Box").empty());
  EXPECT_TRUE(tiny.DrawInto(CHM_DRAWPIE).Named("PartialArc").empty());
}

TEST(Paint, BackgroundBorderThenChartsInOrder) {
  ChartWindow w(300, 200);
  w.Insert("a", 1);
  w.SetInfo(CHS_MARKER | CHS_BAR | CHS_PIE | CHS_REDRAW);
  ASSERT_TRUE(WinUpdateWindow(w.hwnd));
  ASSERT_FALSE(w.target.spaces.empty());
  const Calls& calls = w.target.spaces.back()->calls;
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(calls[0], "FillRect 0,0,300,200 -34");
  // Depressed border of one pixel: light at the bottom and right, dark at the
  // top and left.
  EXPECT_EQ(Calls(calls.begin() + 1, calls.begin() + 5),
            (Calls{"FillRect 0,0,300,1 -41", "FillRect 299,0,300,200 -41",
                   "FillRect 0,199,300,200 -39", "FillRect 0,0,1,200 -39"}));
  auto first = [&](const std::string& name) {
    return std::find_if(calls.begin(), calls.end(),
                        [&](const std::string& c) { return c.rfind(name, 0) == 0; }) -
           calls.begin();
  };
  EXPECT_LT(first("PartialArc"), first("PolyLineDisjoint"));  // pie, then bar axes
  EXPECT_LT(first("Box 1 296,186"), first("Marker"));  // the bar, then the markers
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.rfind("PolyLineDisjoint", 0) == 0; }),
            2);
  EXPECT_FALSE(WinQueryUpdateRect(w.hwnd, nullptr));
}

}  // namespace
}  // namespace kvx::chart::test
