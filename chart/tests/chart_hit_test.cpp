// Hit tests and the WM_CONTROL notifications ("code/index").
#include <gtest/gtest.h>

#include "recording_ps.h"

namespace kvx::chart::test {
namespace {

using Notes = std::vector<std::string>;

// 300x200, labels of one letter: X = 280, rows hit for 281 < x < 296 and
// 186 < y < 196 (row 0), 176 < y < 186 (row 1), 166 < y < 176 (row 2).
struct Legend : ::testing::Test {
  ChartWindow w{300, 200};
  void SetUp() override {
    for (const char* l : {"a", "b", "c"}) w.Insert(l, 1);
    w.SetInfo(CHS_PIE);
  }
};

TEST_F(Legend, ClickAndDoubleClickOnTheSecondRow) {
  EXPECT_EQ(w.Button(WM_BUTTON1DBLCLK, 283, 180), (Notes{"1/1"}));
  EXPECT_EQ(w.Button(WM_BUTTON1UP, 283, 180), (Notes{"2/1"}));
  EXPECT_EQ(w.Button(WM_BUTTON1UP, 295, 190), (Notes{"2/0"}));
  EXPECT_EQ(w.Button(WM_BUTTON1UP, 290, 167), (Notes{"2/2"}));
}

TEST_F(Legend, EdgesAndOtherButtonsHitNothing) {
  struct {
    ULONG msg;
    LONG x, y;
  } misses[] = {
      {WM_BUTTON1UP, 281, 180},   // left edge
      {WM_BUTTON1UP, 296, 180},   // right edge
      {WM_BUTTON1UP, 283, 186},   // the line between rows 0 and 1
      {WM_BUTTON1UP, 283, 166},   // bottom of row 2
      {WM_BUTTON1UP, 100, 100},   // the pie itself
      {WM_BUTTON1DOWN, 283, 180}, // not a notifying button message
  };
  for (const auto& m : misses)
    EXPECT_EQ(w.Button(m.msg, m.x, m.y), Notes{}) << m.x << "," << m.y;
}

TEST_F(Legend, RowsBelowTheBottomStillHit) {
  ChartWindow low(300, 30);  // baselines 16, 6, -4
  for (const char* l : {"a", "b", "c"}) low.Insert(l, 1);
  low.SetInfo(CHS_PIE);
  EXPECT_EQ(low.Button(WM_BUTTON1UP, 283, -1), (Notes{"2/2"}));
}

TEST(BarHits, ClickInsideABar) {
  ChartWindow w(300, 200);
  w.Insert("a", 5);
  w.Insert("b", 9);
  w.Insert("z", 0);
  w.SetInfo(CHS_BAR, 100);
  w.Draw(CHM_DRAWBAR);  // stores margins and gap: A 18, B 10, G 2, CW 90
  // x = 20, 112, 204; tops 18, 25, 10; hit for B + 2 = 12 < y < top.
  EXPECT_EQ(w.Button(WM_BUTTON1UP, 150, 20), (Notes{"2/1"}));
  EXPECT_EQ(w.Button(WM_BUTTON1DBLCLK, 21, 17), (Notes{"1/0"}));
  for (auto [x, y] : {std::pair{150, 25}, {150, 12}, {112, 20}, {202, 20}, {250, 11}, {110, 20}})
    EXPECT_EQ(w.Button(WM_BUTTON1UP, x, y), Notes{}) << x << "," << y;
}

TEST(BarHits, LegendAndBarBothNotify) {
  ChartWindow w(300, 200);
  w.Insert("a", 5);
  w.Insert("b", 9);
  w.Insert("c", 100);
  w.SetInfo(CHS_PIE | CHS_BAR, 100);
  w.Draw(CHM_DRAWBAR);
  // Bar 2 spans 204 < x < 294 and 12 < y < 186; legend row 1 is 176 < y < 186.
  EXPECT_EQ(w.Button(WM_BUTTON1UP, 285, 180), (Notes{"2/1", "2/2"}));
}

TEST(BarHits, NothingToHit) {
  ChartWindow empty(300, 200);
  empty.SetInfo(CHS_PIE | CHS_BAR);
  EXPECT_EQ(empty.Button(WM_BUTTON1UP, 150, 50), Notes{});

  ChartWindow zeros(300, 200);  // maximum 0
  zeros.Insert("a", 0);
  zeros.Insert("b", 0);
  zeros.SetInfo(CHS_BAR);
  zeros.Draw(CHM_DRAWBAR);
  for (LONG y : {0, 10, 11, 12, 13, 100})
    EXPECT_EQ(zeros.Button(WM_BUTTON1UP, 50, y), Notes{}) << y;

  ChartWindow crowded(300, 200);  // columns narrower than a pixel
  for (int i = 0; i < 500; ++i) crowded.Insert("x", 10);
  crowded.SetInfo(CHS_BAR);
  crowded.Draw(CHM_DRAWBAR);
  EXPECT_EQ(crowded.Button(WM_BUTTON1UP, 100, 50), Notes{});
}

TEST(BarHits, NotificationGoesToTheParentOnly) {
  ChartWindow w(300, 200);
  w.Insert("a", 1);
  w.SetInfo(CHS_PIE);
  WinSendMsg(w.hwnd, WM_BUTTON1UP, MPFROM2SHORT(290, 190), nullptr);
  QMSG q;
  ASSERT_TRUE(WinPeekMsg(w.hab, &q, NULLHANDLE, 0, 0, PM_REMOVE));
  EXPECT_EQ(q.hwnd, w.parent);
  EXPECT_EQ(q.msg, WM_CONTROL);
  EXPECT_EQ(SHORT1FROMMP(q.mp1), ChartWindow::kId);
  EXPECT_EQ(SHORT2FROMMP(q.mp1), CHN_CLICK);
  EXPECT_EQ(LONGFROMMP(q.mp2), 0u);
  EXPECT_FALSE(WinPeekMsg(w.hab, &q, NULLHANDLE, 0, 0, PM_REMOVE));
}

}  // namespace
}  // namespace kvx::chart::test
