// Fee accounting: deductions, the paid-till date and the ui_link callback.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "letters_support.h"

namespace {

using namespace kvxtest;  // the fixtures of letters_support.h

// The record leaves its unique_ptr for the list, and the returned pointer lets a test set more
// fields and read the results. Fields not set here keep the zeros of NewPoint, ui_link among them.
_TPointstruct* Payer(TPointList& list, const char* account, const char* fee, int32_t due = 1) {
  _TPointstruct* p = NewPoint("A", "B", "2:240/100.1").release();
  kvx::SetField(p->account, account);
  kvx::SetField(p->fee, fee);
  p->fee_due = due;
  list.PushBack(p);
  return p;
}

// Day in the lowest byte, then month, then year, as the four bytes of a _CDATE read on a
// little-endian machine: 1 June 1997 is 0x07CD0601.
uint32_t Word(uint8_t day, uint8_t month, uint16_t year) {
  return day | (uint32_t{month} << 8) | (uint32_t{year} << 16);
}

TEST(ReCalcTest, PaidTillFromTheBalance) {
  struct Case {
    kvx::LocalTime today;
    const char* account;
    const char* fee;
    uint32_t paid_till;
  };
  // A balance of zero or more pays up to the first of next month, and each whole fee in it adds a
  // month: 240,00 at 10,00 is 24 fees, so 1 January 1998 becomes 1 January 2000. In the last row
  // the year stops at the largest 16-bit value.
  const Case cases[] = {
      {Day(20, 5, 1997), "0,00", "10,00", Word(1, 6, 1997)},
      {Day(20, 5, 1997), "25,00", "10,00", Word(1, 8, 1997)},   // 2.5 fees: two months
      {Day(20, 5, 1997), "-0,01", "10,00", 0},
      {Day(3, 12, 1997), "0,00", "10,00", Word(1, 1, 1998)},
      {Day(3, 12, 1997), "240,00", "10,00", Word(1, 1, 2000)},
      {Day(20, 5, 1997), "50,00", "0,00", Word(1, 6, 1997)},    // no fee: next month
      {Day(20, 5, 1997), "50,00", "kein", Word(1, 6, 1997)},
      {Day(20, 5, 1997), "50,00", "-5,00", Word(1, 6, 1997)},
      {Day(20, 5, 1997), "Geld", "10,00", Word(1, 6, 1997)},     // no number: 0
      {Day(20, 5, 1997), "999999999999", "0,01", Word(1, 12, 65535)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.account) + " / " + c.fee);
    FixedClock clock(c.today);
    auto p = NewPoint("A", "B", "");
    kvx::SetField(p->account, c.account);
    kvx::SetField(p->fee, c.fee);
    // A junk date, so that an expected 0 must have been written and cannot be left over.
    p->paid_till = _CDATE{9, 9, 9};
    EXPECT_EQ(dll_ReCalc(p.get()), c.paid_till);
    uint32_t stored;
    memcpy(&stored, &p->paid_till, 4);
    EXPECT_EQ(stored, c.paid_till);
  }
}

class AbbuchenTest : public ::testing::Test {
 protected:
  AbbuchenTest() : clock_(Day(20, 5, 1997)) {}
  // The callback outlives the test that sets it, so it is taken out before the next one runs.
  ~AbbuchenTest() override { dll_SetUiLinkCallback(nullptr); }
  FixedClock clock_;
  TempDir dir_;
  TPointList points_;
};

TEST_F(AbbuchenTest, DeductsAndCreditsWholeMonths) {
  _TPointstruct* a = Payer(points_, "12,5", "2,5");
  _TPointstruct* b = Payer(points_, "30,00", "10,00");
  _TPointstruct* free = Payer(points_, "4,2", "10,00", 0);
  free->paid_till = _CDATE{1, 2, 1990};
  LogFile log(dir_);

  EXPECT_EQ(dll_Abbuchen(&points_, log.get(), 1), 1);
  EXPECT_STREQ(a->account, "10,00");
  EXPECT_EQ(a->paid_till.month, 10);  // May + 4 fees
  EXPECT_STREQ(b->account, "20,00");
  // Three fees at once: 10,00 - 7,50 leaves 2,50, and 20,00 - 30,00 leaves -10,00, which clears
  // b's date. The two months credited below bring b to 10,00, one whole fee, hence July.
  EXPECT_EQ(dll_Abbuchen(&points_, log.get(), 3), 1);
  EXPECT_STREQ(a->account, "2,50");
  EXPECT_STREQ(b->account, "-10,00");
  EXPECT_EQ(b->paid_till.year, 0);
  EXPECT_EQ(dll_Abbuchen(&points_, nullptr, -2), 1);  // clock set back: credited
  EXPECT_STREQ(b->account, "10,00");
  EXPECT_EQ(b->paid_till.month, 7);
  EXPECT_STREQ(free->account, "4,2");  // not a fee payer: untouched
  EXPECT_EQ(free->paid_till.year, 1990);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{" Beitrag f\x81r 1 Monat(e) abgezogen.",
                                                   " Beitrag f\x81r 3 Monat(e) abgezogen."}));
}

// The new balance, -199999999999,00, needs 16 characters where the old text has 15. The second
// payer shows that the run goes on after the refusal.
TEST_F(AbbuchenTest, BalanceThatDoesNotFitKeepsItsOldText) {
  _TPointstruct* rich = Payer(points_, "-99999999999,00", "100000000000");  // 12 digits
  _TPointstruct* fine = Payer(points_, "5,00", "1,00");
  LogFile log(dir_);
  dll_Abbuchen(&points_, log.get(), 1);
  EXPECT_STREQ(rich->account, "-99999999999,00");
  EXPECT_STREQ(fine->account, "4,00");
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 1), "!");
  EXPECT_NE(lines[0].find("-99999999999,00"), std::string::npos);
}

// Global because the callback is a lambda without captures and has no other place to record its
// calls.
std::vector<std::pair<uint32_t, uint32_t>> g_calls;

TEST_F(AbbuchenTest, UiLinkCallbackGetsTheNewPaidTill) {
  _TPointstruct* linked = Payer(points_, "20,00", "10,00");
  _TPointstruct* unlinked = Payer(points_, "20,00", "10,00");
  linked->ui_link = 77;
  dll_Abbuchen(&points_, nullptr, 1);  // no callback yet: nothing to call
  g_calls.clear();
  dll_SetUiLinkCallback([](uint32_t link, uint32_t paid) { g_calls.emplace_back(link, paid); });
  // The second deduction brings both balances to 0,00, which still pays up to 1 June. Only the
  // record with a nonzero ui_link is reported.
  dll_Abbuchen(&points_, nullptr, 1);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].first, 77u);
  EXPECT_EQ(g_calls[0].second, Word(1, 6, 1997));
  EXPECT_EQ(uint32_t{unlinked->ui_link}, 0u);
}

}  // namespace
