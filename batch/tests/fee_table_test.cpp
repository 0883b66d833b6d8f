// Every fee from 0,01 to 30,00 with 0 to 12 months, checked against plain
// integer arithmetic in cents: the deduction, the dunning threshold and the
// months a balance covers.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "jobs.h"
#include "kvx_money.h"
#include "kvx_text.h"
#include "kvxsub.h"

namespace {

using kvx::Money;

// The record form of an amount in cents, written independently of Money.
std::string Text(int64_t cents) {
  char b[32];
  const int64_t m = cents < 0 ? -cents : cents;
  std::snprintf(b, sizeof b, "%s%" PRId64 ",%02" PRId64, cents < 0 ? "-" : "", m / 100, m % 100);
  return b;
}

TEST(FeeTable, DeductionThresholdAndMonthsAreExact) {
  auto month_index = [](const _CDATE& d) { return int64_t{d.year} * 12 + d.month - 1; };
  TPointList list;
  _TPointstruct* p = new _TPointstruct{};
  p->fee_due = 1;
  list.PushBack(p);
  // The library reads its own clock: a balance of 0,00 pays up to the next
  // month, whatever month it is today.
  kvx::SetField(p->account, "0,00");
  kvx::SetField(p->fee, "1,00");
  dll_ReCalc(p);
  const int64_t next_month = month_index(p->paid_till);

  for (int64_t fee = 1; fee <= 3000; ++fee) {
    const std::string fee_text = Text(fee);
    kvx::SetField(p->fee, fee_text);
    for (int32_t n = 0; n <= 12; ++n) {
      SCOPED_TRACE("fee " + fee_text + ", " + std::to_string(n) + " months");
      // n deductions from 0,00 at once: exactly n fees of debt.
      kvx::SetField(p->account, "0,00");
      dll_Abbuchen(&list, nullptr, n);
      EXPECT_EQ(std::string(p->account), Text(-fee * n));
      // Exactly n fees of debt does not exceed n fees; one cent more does.
      const Money balance = *Money::Read(p->account), f = *Money::Read(p->fee);
      EXPECT_FALSE(DebtExceeds(balance, f, static_cast<uint32_t>(n)));
      EXPECT_TRUE(DebtExceeds(Money::FromCents(-fee * n - 1), f, static_cast<uint32_t>(n)));
      // A balance of exactly n fees pays n months beyond the current one, one
      // cent less pays n - 1, and anything below the next fee still n.
      for (int64_t extra : {int64_t{0}, int64_t{-1}, fee - 1}) {
        const int64_t cents = fee * n + extra;
        if (cents < 0) continue;
        kvx::SetField(p->account, Text(cents));
        dll_ReCalc(p);
        EXPECT_EQ(month_index(p->paid_till), next_month + cents / fee) << p->account;
      }
    }
    if (HasFailure()) break;  // the first wrong fee tells enough
  }
}

}  // namespace
