// Daily snapshots and the income per month, against a journal built here.
#include <gtest/gtest.h>

#include <cstring>

#include "kvx_history.h"
#include "kvx_platform.h"
#include "kvx_testing.h"

namespace kvx {
namespace {

using testing::TempDir;

_TPointstruct Point(const char* address, const char* account, int32_t status, const char* fee,
                    bool pays) {
  // Everything starts as zero and each copy stops one byte short of its field, so the texts stay
  // terminated.
  _TPointstruct p{};
  std::strncpy(p.mailaka, address, sizeof p.mailaka - 1);
  std::strncpy(p.account, account, sizeof p.account - 1);
  std::strncpy(p.fee, fee, sizeof p.fee - 1);
  p.fee_due = pays;
  p.status = status;
  return p;
}

// Gives each test its own folder with an open journal. The folder is declared before the journal
// and so outlives it: members are destroyed in reverse order.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(journal.Open(Journal::PathIn(dir.path()), &error)) << error;
  }
  std::vector<DailySnapshot> All() {
    std::vector<DailySnapshot> out;
    std::string error;
    // An empty start day sets no lower limit.
    EXPECT_TRUE(QuerySnapshots(&journal, "", &out, &error)) << error;
    return out;
  }
  // A payment (or with a negative amount a reversal) booked at `time`.
  void Pay(const char* time, int64_t old_cents, int64_t new_cents, const char* kind = nullptr,
           const char* field = "account") {
    JournalEvent e;
    e.time = time;
    e.point = "2:240/100.1";
    // Without an explicit kind the direction decides: 1750 to 1745 is a reversal, 0 to 5 a
    // payment.
    e.kind = kind ? kind : new_cents >= old_cents ? journal_kind::kPayment : journal_kind::kReversal;
    e.field = field;
    e.old_cents = old_cents;
    e.new_cents = new_cents;
    e.old_value = "x";
    e.new_value = "y";
    e.source = "test";
    std::vector<JournalEvent> events{e};
    std::string error;
    ASSERT_TRUE(journal.Record(&events, &error)) << error;
  }
  TempDir dir;
  Journal journal;
};

TEST_F(HistoryTest, FiguresAreExactToTheCent) {
  PointFigures f;
  f.Add(Point("2:240/100.1", "-0,10", 1, "5,00", true));
  f.Add(Point("2:240/100.2", "-0,20", 3, "5,55", true));
  f.Add(Point("2:240/100.3", "0,30", 0, "9,99", false));  // pays no fee
  f.Add(Point("2:240/100.4", "1,00", 7, "", true));       // an unknown stage
  EXPECT_EQ(f.points, 4);
  EXPECT_EQ(f.by_stage[0], 1);
  EXPECT_EQ(f.by_stage[1], 1);
  EXPECT_EQ(f.by_stage[3], 1);
  // Stage 7 has no counter of its own, but the point still counts in the total and in the sums.
  EXPECT_EQ(f.other_stage, 1);
  EXPECT_EQ(f.account_cents, 100);  // -0,10 - 0,20 + 0,30 + 1,00 exactly
  // Only accounts below zero add up here: -10 and -20 cents. The credit of .3 does not reduce the
  // debt.
  EXPECT_EQ(f.debt_cents, -30);
  // 500 and 555 cents. The 9,99 is left out because that point pays no fee, and an empty fee adds
  // nothing.
  EXPECT_EQ(f.income_cents, 1055);
  // A sum beyond the range of amounts is unknown, not wrong.
  for (int k = 0; k < 100; ++k) f.Add(Point("2:240/100.5", "999999999999999", 0, "", false));
  EXPECT_EQ(f.account_cents, std::nullopt);
}

TEST_F(HistoryTest, OneSnapshotPerDayTheLastOneWins) {
  TPointList points;
  points.PushFront(new _TPointstruct(Point("2:240/100.1", "-5,00", 2, "5,00", true)));
  std::string error;
  ASSERT_TRUE(WriteDailySnapshot(dir.path(), "2026-11-30", points, &error)) << error;
  ASSERT_TRUE(WriteDailySnapshot(dir.path(), "2026-12-01", points, &error)) << error;
  // The same day again (a run repeated after a crash), with a changed point.
  points.First()->rec->status = 3;
  ASSERT_TRUE(WriteDailySnapshot(dir.path(), "2026-12-01", points, &error)) << error;
  // Writing the same content once more must succeed too and still leave one row for the day.
  ASSERT_TRUE(WriteDailySnapshot(dir.path(), "2026-12-01", points, &error)) << error;
  const auto snaps = All();
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[0].day, "2026-11-30");
  // The earlier day keeps stage 2 although the record itself has been changed since.
  EXPECT_EQ(snaps[0].figures.by_stage[2], 1);
  EXPECT_EQ(snaps[1].day, "2026-12-01");
  EXPECT_EQ(snaps[1].figures.by_stage[2], 0);
  EXPECT_EQ(snaps[1].figures.by_stage[3], 1);
  EXPECT_EQ(snaps[1].figures.debt_cents, -500);
  EXPECT_EQ(snaps[1].figures.income_cents, 500);
  std::vector<DailySnapshot> since;
  // A month works as a start as well: "2026-12" sorts after "2026-11-30" and before "2026-12-01".
  ASSERT_TRUE(QuerySnapshots(&journal, "2026-12", &since, &error));
  EXPECT_EQ(since.size(), 1u);
}

TEST_F(HistoryTest, IncomePerMonthIsPaymentsLessReversalsWithEmptyMonths) {
  Pay("2026-09-30 23:59:59", 0, 1000);     // before the range
  Pay("2026-10-01 00:00:00", -250, 1750);  // 20,00
  Pay("2026-10-15 12:00:00", 0, 5);        // 0,05
  Pay("2026-10-20 12:00:00", 1750, 1745);  // reversal of 0,05
  Pay("2026-12-31 23:59:59", 0, 333);
  Pay("2026-12-01 00:00:00", 333, 0, journal_kind::kDeduction);       // fees are no income
  // A payment also changes last_paid. Counting that field too would book the same money twice, so
  // only the account counts.
  Pay("2026-12-02 00:00:00", 0, 500, journal_kind::kPayment, "last_paid");
  Pay("2027-01-01 00:00:00", 0, 1);        // after the range
  std::vector<MonthAmount> months;
  std::string error;
  ASSERT_TRUE(IncomeByMonth(&journal, "2026-10", "2026-12", &months, &error)) << error;
  ASSERT_EQ(months.size(), 3u);
  EXPECT_EQ(months[0].month, "2026-10");
  // 2000 and 5 paid less 5 reversed leave 2000. The payments one second before October and at the
  // start of 2027 fall outside the range.
  EXPECT_EQ(months[0].cents, 2000);
  EXPECT_EQ(months[1].month, "2026-11");
  // A month without payments is still listed, with zero.
  EXPECT_EQ(months[1].cents, 0);
  EXPECT_EQ(months[2].cents, 333);
  // A month that does not exist and a range that runs backwards are refused, not answered with an
  // empty list.
  EXPECT_FALSE(IncomeByMonth(&journal, "2026-13", "2026-12", &months, &error));
  EXPECT_FALSE(IncomeByMonth(&journal, "2026-12", "2026-10", &months, &error));
}

// A negative count goes forward, so -1 from December 2026 gives January 2027. A malformed month
// gives an empty text even when the count is 0.
TEST(MonthBefore, CountsAcrossYears) {
  const struct {
    const char* month;
    int n;
    const char* want;
  } cases[] = {{"2026-03", 2, "2026-01"}, {"2026-01", 1, "2025-12"}, {"2026-12", -1, "2027-01"},
               {"2026-05", 24, "2024-05"}, {"2026-13", 0, ""},       {"26-01", 1, ""},
               {"0000-01", 1, ""}};
  for (const auto& c : cases) EXPECT_EQ(MonthBefore(c.month, c.n), c.want) << c.month << " " << c.n;
}

}  // namespace
}  // namespace kvx
