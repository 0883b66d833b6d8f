// The item list, positions, the maximum and the redraw requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "recording_ps.h"

namespace kvx::chart::test {
namespace {

using Labels = std::vector<std::string>;

// Every test on this fixture starts from A, B, C with the values 1, 2, 3, so from a maximum of 3.
// SetUp inserts without flags or index, and the query test shows that this default appends.
struct ThreeItems : ::testing::Test {
  ChartWindow w{300, 200};
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test sends messages to a
    // window that was not created.
    ASSERT_NE(w.hwnd, NULLHANDLE);
    w.Insert("A", 1);
    w.Insert("B", 2);
    w.Insert("C", 3);
  }
};

// One row: flags and index go to the insert, result is its return value (0 taken, 1 refused for
// want of a position flag), after is the label order expected.
struct InsertCase {
  ULONG flags;
  ULONG index;
  ULONG result;
  Labels after;
};

// CHI_INDEX puts the new item before the one at that index: 1 gives A, X, B, C. The last index and
// anything beyond it append instead. CHI_FIRST wins over CHI_LAST, and both ignore the index.
// CHI_REDRAW alone is no position.
TEST(ChartItems, InsertPositions) {
  const InsertCase cases[] = {
      {CHI_INDEX, 1, 0, {"A", "X", "B", "C"}},
      {CHI_INDEX, 2, 0, {"A", "B", "C", "X"}},  // n - 1 appends after the last
      {CHI_INDEX, 9, 0, {"A", "B", "C", "X"}},
      {CHI_INDEX, 0, 0, {"X", "A", "B", "C"}},
      {CHI_FIRST, 2, 0, {"X", "A", "B", "C"}},
      {CHI_LAST, 0, 0, {"A", "B", "C", "X"}},
      {CHI_FIRST | CHI_LAST, 0, 0, {"X", "A", "B", "C"}},
      {CHI_REDRAW, 1, 1, {"A", "B", "C"}},
      {0, 0, 1, {"A", "B", "C"}},
  };
  for (const InsertCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " index " << c.index);
    // A window per row, because an accepted insert changes both the order and the maximum. The
    // value 50 lies above the 3 already there, so the maximum tells whether the insert was taken.
    ChartWindow fresh(300, 200);
    fresh.Insert("A", 1);
    fresh.Insert("B", 2);
    fresh.Insert("C", 3);
    EXPECT_EQ(fresh.Insert("X", 50, c.flags, c.index), c.result);
    EXPECT_EQ(fresh.Labels(), c.after);
    EXPECT_EQ(fresh.Info().maximum, c.result == 0 ? 50u : 3u);  // a refused insert raises nothing
  }
}

// A query has three outcomes: a pointer to the item, null when no item is at that place, and the
// number 1 when a filled list is asked without a position flag. Callers must rule out 1 before
// they use the result as a pointer.
TEST_F(ThreeItems, QueryPositions) {
  EXPECT_STREQ(w.Query(CHI_FIRST)->label, "A");
  EXPECT_STREQ(w.Query(CHI_LAST)->label, "C");
  EXPECT_STREQ(w.Query(CHI_INDEX, 1)->label, "B");
  EXPECT_STREQ(w.Query(CHI_INDEX, 2)->label, "C");
  EXPECT_EQ(w.QueryRaw(CHI_INDEX, 3), nullptr);
  // The largest ULONG: index + 1 would wrap to 0 here, so a bounds check written that way would
  // let it through.
  EXPECT_EQ(w.QueryRaw(CHI_INDEX, 0xFFFFFFFF), nullptr);
  EXPECT_EQ(LONGFROMMR(w.QueryRaw(0)), 1u);
  EXPECT_EQ(LONGFROMMR(w.QueryRaw(CHI_REDRAW, 1)), 1u);

  ChartWindow empty(300, 200);
  // The same call without a position gives 1 on a filled list. On an empty one the emptiness
  // decides first, and the answer is null.
  EXPECT_EQ(empty.QueryRaw(0), nullptr);
  EXPECT_EQ(empty.QueryRaw(CHI_FIRST), nullptr);
}

TEST_F(ThreeItems, QueriedItemIsTheStoredCopy) {
  const CHARTITEM* b = w.Query(CHI_INDEX, 1);
  EXPECT_EQ(b->value, 2u);
  w.Change("Bee", 7, CHI_INDEX, 1);
  EXPECT_STREQ(b->label, "Bee");  // same storage, still valid
  EXPECT_EQ(b->value, 7u);
  // A change replaces the whole record, the flags of the message included.
  EXPECT_EQ(b->flags, CHI_INDEX);
}

TEST_F(ThreeItems, DeletePositions) {
  w.Delete(CHI_INDEX, 1);
  EXPECT_EQ(w.Labels(), (Labels{"A", "C"}));
  // An index past the end removes nothing, whereas an insert with such an index appends.
  w.Delete(CHI_INDEX, 5);
  EXPECT_EQ(w.Labels(), (Labels{"A", "C"}));
  w.Delete(CHI_LAST);
  EXPECT_EQ(w.Labels(), (Labels{"A"}));
  w.Delete(0);
  EXPECT_EQ(w.Info().count, 0u);
  w.Delete(0);  // empty: nothing happens
  EXPECT_EQ(w.Info().count, 0u);
}

// CHI_REDRAW names no position, so it counts as none given. Insert, change and query refuse that
// on a filled list; delete takes it as the whole list.
TEST_F(ThreeItems, DeleteWithoutPositionClearsTheList) {
  w.Delete(CHI_REDRAW);
  EXPECT_EQ(w.Info().count, 0u);
}

// Deleting the only item must leave the list as if it had never been filled: the next insert is
// accepted without a position and with an index of 17.
TEST(ChartItems, LastItemDeletedThenAnyInsertIsTaken) {
  ChartWindow w(300, 200);
  EXPECT_EQ(w.Insert("only", 4, 0), 0u);  // an empty list ignores the flags
  w.Delete(CHI_LAST);
  EXPECT_EQ(w.Info().count, 0u);
  EXPECT_EQ(w.Insert("next", 1, 0, 17), 0u);
  EXPECT_EQ(w.Labels(), (Labels{"next"}));
}

TEST_F(ThreeItems, ChangeNeedsAPositionOnAFilledList) {
  EXPECT_EQ(w.Change("Z", 99, 0), 1u);
  EXPECT_EQ(w.Labels(), (Labels{"A", "B", "C"}));
  EXPECT_EQ(w.Info().maximum, 3u);
  EXPECT_EQ(w.Change("Z", 99, CHI_INDEX, 3), 0u);  // finds nothing, still raises
  EXPECT_EQ(w.Labels(), (Labels{"A", "B", "C"}));
  EXPECT_EQ(w.Info().maximum, 99u);
  EXPECT_EQ(w.Change("Z", 1, CHI_FIRST), 0u);
  EXPECT_EQ(w.Labels(), (Labels{"Z", "B", "C"}));
}

// Without a position flag a filled list answers 1 and keeps its maximum; an empty one answers 0
// and raises it, though no item is stored.
TEST(ChartItems, ChangeOnEmptyListRaisesTheMaximum) {
  ChartWindow w(300, 200);
  EXPECT_EQ(w.Change("none", 12, 0), 0u);
  EXPECT_EQ(w.Info().count, 0u);
  EXPECT_EQ(w.Info().maximum, 12u);
}

// Insert and change only raise the maximum: after b drops from 9 to 3 it stays 9, and deleting an
// item does not lower it either. Setting 0 recomputes it from the items, any other value is taken
// as given.
TEST(ChartItems, MaximumFollowsInsertChangeAndSetInfo) {
  ChartWindow w(300, 200);
  w.Insert("a", 5);
  w.Insert("b", 9);
  EXPECT_EQ(w.Info().maximum, 9u);
  w.Change("b", 3, CHI_LAST);
  EXPECT_EQ(w.Info().maximum, 9u);
  w.Delete(CHI_FIRST);
  EXPECT_EQ(w.Info().maximum, 9u);
  // The items are now 5 and 3, so the recomputed 5 differs from both the old maximum 9 and the
  // value of the last item.
  w.Insert("a", 5, CHI_FIRST);
  w.SetInfo(CHS_BAR, 0);
  EXPECT_EQ(w.Info().maximum, 5u);
  w.SetInfo(CHS_BAR, 100);
  EXPECT_EQ(w.Info().maximum, 100u);
}

TEST(ChartItems, InfoRoundTrip) {
  ChartWindow w(300, 200);
  w.Insert("a", 1);
  w.Insert("b", 2);
  CHARTINFO in{8, 1234, CHS_PIE | CHS_MARKER, 40};
  WinSendMsg(w.hwnd, CHM_SETINFO, MPFROMP(&in), nullptr);
  CHARTINFO out = w.Info();
  EXPECT_EQ(out.style, 8u);
  EXPECT_EQ(out.count, 2u);  // the item count, not what was set
  EXPECT_EQ(out.flags, CHS_PIE | CHS_MARKER);
  EXPECT_EQ(out.maximum, 40u);
}

TEST(ChartItems, RedrawRequests) {
  ChartWindow w(300, 200);
  // Reads whether an update is pending and then validates the window, so each call reports just
  // what happened since the call before.
  auto invalidated = [&] {
    bool marked = WinQueryUpdateRect(w.hwnd, nullptr);
    WinValidateRect(w.hwnd, nullptr, FALSE);
    return marked;
  };
  // Drops whatever update is still pending from creating the window; otherwise the first check
  // would see it.
  invalidated();
  w.Insert("a", 1, CHI_LAST);
  EXPECT_FALSE(invalidated());
  w.Insert("b", 1, CHI_LAST | CHI_REDRAW);
  EXPECT_TRUE(invalidated());
  w.Change("b", 2, CHI_LAST);
  EXPECT_FALSE(invalidated());
  w.Change("b", 2, CHI_LAST | CHI_REDRAW);
  EXPECT_TRUE(invalidated());
  w.Delete(CHI_FIRST);
  EXPECT_FALSE(invalidated());
  w.Delete(CHI_FIRST | CHI_REDRAW);
  EXPECT_TRUE(invalidated());
  w.SetInfo(CHS_PIE);
  EXPECT_FALSE(invalidated());
  w.SetInfo(CHS_PIE | CHS_REDRAW);
  EXPECT_TRUE(invalidated());
}

TEST(ChartItems, UnterminatedLabelIsStoredCutTo31) {
  ChartWindow w(300, 200);
  CHARTITEM item;
  // Fills the whole label array, so no terminating NUL is left for the control to find.
  std::memset(item.label, 'x', sizeof item.label);
  item.flags = CHI_LAST;
  item.value = 3;
  ASSERT_EQ(LONGFROMMR(WinSendMsg(w.hwnd, CHM_INSERTITEM, MPFROMP(&item), nullptr)), 0u);
  EXPECT_EQ(std::string(w.Query(CHI_FIRST)->label), std::string(31, 'x'));
  ASSERT_EQ(LONGFROMMR(WinSendMsg(w.hwnd, CHM_SETITEM, MPFROMP(&item), nullptr)), 0u);
  EXPECT_EQ(std::string(w.Query(CHI_FIRST)->label), std::string(31, 'x'));
  auto texts = w.Draw(CHM_DRAWPIE);
  // The stored label has 31 characters of 6 pixels: the legend starts at 300 - 186 - 14 = 100 and
  // its text 10 further right, at 110. A label read past the cut would move this position.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "CharStringAt 110,186 " + std::string(31, 'x')),
            texts.end());
}

// A null record answers 2, which keeps it apart from 1, the missing position. The messages without
// a checked result only have to return and leave the list empty.
TEST(ChartItems, NullRecordsAreRefused) {
  ChartWindow w(300, 200);
  EXPECT_EQ(LONGFROMMR(WinSendMsg(w.hwnd, CHM_INSERTITEM, nullptr, nullptr)), 2u);
  EXPECT_EQ(LONGFROMMR(WinSendMsg(w.hwnd, CHM_SETITEM, nullptr, nullptr)), 2u);
  WinSendMsg(w.hwnd, CHM_SETINFO, nullptr, nullptr);
  WinSendMsg(w.hwnd, CHM_QUERYINFO, nullptr, nullptr);
  WinSendMsg(w.hwnd, CHM_DRAWPIE, nullptr, nullptr);
  EXPECT_EQ(w.Info().count, 0u);
}

TEST(ChartItems, DestroyFreesItemsAndStopsMessages) {
  ChartWindow w(300, 200);
  for (int i = 0; i < 100; ++i) w.Insert("i", i);
  HWND hwnd = w.hwnd;
  ASSERT_TRUE(WinDestroyWindow(hwnd));  // the sanitizer build reports leaked items
  EXPECT_FALSE(WinIsWindow(w.hab, hwnd));
  // The handle is dead after the destroy, so the message has to end in null and must not reach the
  // freed items.
  EXPECT_EQ(WinSendMsg(hwnd, CHM_QUERYITEM, MPFROMLONG(CHI_FIRST), nullptr), nullptr);
}

TEST(ChartClass, RegistersOnTopOfTheStaticClass) {
  HAB hab = WinInitialize(0);
  EXPECT_TRUE(RegisterChartClass(hab));
  CLASSINFO stat{}, chart{};
  ASSERT_TRUE(WinQueryClassInfo(hab, WC_STATIC, &stat));
  ASSERT_TRUE(WinQueryClassInfo(hab, CHART_CLASS, &chart));
  // The chart class builds on the static class: it keeps that class's window data and adds 4 bytes
  // of its own behind it.
  EXPECT_EQ(chart.cbWindowData, stat.cbWindowData + 4);
  EXPECT_EQ(chart.flClassStyle, 0u);
  WinTerminate(hab);
  EXPECT_FALSE(RegisterChartClass(hab));  // the anchor is gone
}

}  // namespace
}  // namespace kvx::chart::test
