// The batch side of the fee deduction: months due and the deduction itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "batch_state.h"
#include "fees.h"
#include "kvx_platform.h"
#include "kvx_text.h"

namespace {

// Fixes the library's clock at the 20th of the given month, 08:00, for as long as the object
// lives. The destructor removes the fixed clock and does not bring back an earlier one, so objects
// of this class must not be nested.
class ClockAt {
 public:
  ClockAt(int month, int year) {
    kvx::SetClockForTesting([=] { return kvx::LocalTime{year, month, 20, 8, 0, 0, 0}; });
  }
  ~ClockAt() { kvx::SetClockForTesting(nullptr); }
};

// The difference counts whole months across years: from 11/1996 to 5/1997 is 12 + 5 - 11 = 6. A
// negative one, as from 7/1997, gives 0 and leaves the record alone.
TEST(MonthsDueTest, CountsAndRecordsTheMonth) {
  struct Case {
    const char* name;
    uint8_t fee_month;
    uint16_t fee_year;
    int due;
    int32_t setup_changed;
  };
  const Case cases[] = {
      {"same month", 5, 1997, 0, 0},
      {"three months later", 2, 1997, 3, 0},
      {"over the turn of the year", 11, 1996, 6, 0},
      {"clock set back: nothing credited", 7, 1997, 0, 0},
      {"never recorded", 0, 0, 0, 1},
      {"year never recorded", 3, 0, 0, 1},
  };
  ClockAt clock(5, 1997);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBatchState state;
    state.fee_month = c.fee_month;
    state.fee_year = c.fee_year;
    EXPECT_EQ(MonthsDue(&state), c.due);
    // The month is recorded when something is due or when month or year was missing. Only the
    // second case sets setup_changed here; after a deduction, DeductFees has set it.
    const bool recorded = c.due != 0 || c.setup_changed;
    EXPECT_EQ(state.fee_month, recorded ? 5 : c.fee_month);
    EXPECT_EQ(int{state.fee_year}, recorded ? 1997 : c.fee_year);
    EXPECT_EQ(state.setup_changed, c.setup_changed);
    EXPECT_EQ(MonthsDue(&state), 0);  // a second run in the month: nothing due
  }
}

class DeductFeesTest : public ::testing::Test {
 protected:
  DeductFeesTest() : clock_(5, 1997) {
    auto* p = new _TPointstruct;
    memset(p, 0, sizeof *p);
    kvx::SetField(p->account, "30,00");
    kvx::SetField(p->fee, "10,00");
    p->fee_due = 1;
    state_.points.PushFront(p);
    // The same object that is in the list, so the tests see at once what DeductFees did to it.
    point_ = p;
  }
  std::string Run(int months) {
    testing::internal::CaptureStdout();
    DeductFees(&state_, months);
    // The console buffers its text; without the flush it could miss the capture.
    kvx::Console::Out().Flush();
    return testing::internal::GetCapturedStdout();
  }
  ClockAt clock_;
  TBatchState state_;
  _TPointstruct* point_;
};

TEST_F(DeductFeesTest, NothingDueDoesNothing) {
  EXPECT_EQ(Run(0), "");
  EXPECT_STREQ(point_->account, "30,00");
  EXPECT_EQ(state_.points_changed, 0);
  EXPECT_EQ(state_.setup_changed, 0);
}

TEST_F(DeductFeesTest, ThreeMonthsAtOnceThenCreditedBack) {
  std::string out = Run(3);
  EXPECT_NE(out.find("r 3 Monat(e) abgezogen.\n"), std::string::npos) << out;
  // rfind from position 0 tests the beginning only. The two searches leave out the umlaut between
  // "f" and "r", so its encoding does not matter.
  EXPECT_EQ(out.rfind("Beitrag f", 0), 0u) << out;
  EXPECT_STREQ(point_->account, "0,00");
  EXPECT_EQ(state_.points_changed, 1);
  EXPECT_EQ(state_.setup_changed, 1);
  // A negative count credits fees: 0,00 plus twice 10,00 is 20,00.
  out = Run(-2);
  EXPECT_NE(out.find("r -2 Monat(e) abgezogen.\n"), std::string::npos) << out;
  EXPECT_STREQ(point_->account, "20,00");
}

}  // namespace
