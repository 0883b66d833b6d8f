/*
 * Pins down how kvx::Money turns texts and doubles into cents, writes them back and computes with
 * them. Most tests walk a table whose expected value is an optional count of cents, where
 * std::nullopt means the input must be refused. Read is held to atod's lenient reading, ReadTyped
 * to the strict typed form, and the two limits of int64_t recur throughout because refusal has to
 * begin exactly one cent beyond them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "kvx_money.h"

namespace {

using kvx::Money;

constexpr int64_t kMax = INT64_MAX;
constexpr int64_t kMin = INT64_MIN;

// What the record texts and atod's other forms read as; std::nullopt = refused.
TEST(Money, ReadsTextsAsTheLibraryReadsThem) {
  // Three decimals send a text through a double: "92233720368547758,071" becomes
  // 92233720368547760.00 there, which is past the range, while the same amount with two decimals
  // is read digit by digit and fits. "1e17" is a fine double but 10^19 cents, so it is refused
  // only when its digits are gathered.
  struct { const char* text; std::optional<int64_t> cents; } cases[] = {
      {"12,30", 1230}, {"12.30", 1230}, {"-12,30", -1230}, {"4,1", 410},
      {"  7", 700}, {"\t+3,1x", 310}, {"0,005", 1}, {"0,004", 0},
      {"1,005", 100},     // 1.00499999999999989... rounds down as "%.2f" does
      {"0,125", 12},      // an exact tie rounds to even
      {"1.234,50", 123},  // reading stops at the second separator
      {"1e3", 100000}, {"2,5E-1", 25}, {"1e-400", 0}, {"5.", 500}, {",5", 50},
      {"", 0}, {"abc", 0}, {"-", 0}, {".", 0}, {"+-5", 0},
      {"0x10", 0}, {"inf", 0}, {"-nan", 0},  // decimal digits only
      {"999999999999,99", 99999999999999},    // the largest field text, exact
      {"-99999999999,99", -9999999999999},
      {"92233720368547758,07", kMax},  // plain digits are taken exactly
      {"-92233720368547758,08", kMin}, {"92233720368547758,08", std::nullopt},
      {"12,345", 1235}, {"92233720368547758,071", std::nullopt},
      {"1e17", std::nullopt}, {"-1e17", std::nullopt}, {"1e400", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<Money> m = Money::Read(c.text);
    // ASSERT leaves the test on a mismatch, so c.cents is known to hold a value wherever m does
    // below.
    ASSERT_EQ(m.has_value(), c.cents.has_value()) << c.text;
    if (m) {
      EXPECT_EQ(m->Cents(), *c.cents) << c.text;
    }
  }
  // Only the first 31 characters count: the 32nd digit does not make it larger.
  EXPECT_EQ(kvx::ReadMoneyNumber(std::string(31, '0') + "7"), 0.0);
  // Thirty zeros put the 7 in 31st place, the last character that Prepare copies.
  EXPECT_EQ(kvx::ReadMoneyNumber(std::string(30, '0') + "7"), 7.0);
}

TEST(Money, ReadsTypedAmountsExactlyOrRefusesThem) {
  // A single decimal is padded, so "15,5" gathers 155 and then a zero, 1550. In "15,555" the third
  // decimal is left over, which refuses the text instead of rounding it.
  struct { const char* text; std::optional<int64_t> cents; } cases[] = {
      {"15", 1500}, {"15,5", 1550}, {"15.05", 1505}, {"-0,01", -1}, {"0", 0},
      {"92233720368547758,07", kMax}, {"-92233720368547758,08", kMin},
      {"92233720368547758,08", std::nullopt}, {"-92233720368547758,09", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt}, {"-", std::nullopt}, {"15,", std::nullopt}, {",5", std::nullopt},
      {"15,555", std::nullopt}, {"+15", std::nullopt}, {" 15", std::nullopt},
      {"15 ", std::nullopt}, {"1.234,50", std::nullopt}, {"1e3", std::nullopt},
      {"0x10", std::nullopt}, {"--1", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<Money> m = Money::ReadTyped(c.text);
    ASSERT_EQ(m.has_value(), c.cents.has_value()) << c.text;
    if (m) {
      EXPECT_EQ(m->Cents(), *c.cents) << c.text;
    }
  }
}

TEST(Money, WritesTheRecordForm) {
  // -5 needs its sign written separately, since its whole part is 0. The magnitude of kMin, 2^63,
  // does not fit int64_t, so Text negates it as unsigned.
  struct { int64_t cents; const char* text; } cases[] = {
      {0, "0,00"}, {5, "0,05"}, {-5, "-0,05"}, {-1230, "-12,30"}, {100, "1,00"},
      {kMax, "92233720368547758,07"}, {kMin, "-92233720368547758,08"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Money::FromCents(c.cents).Text(), c.text);
    // A refused text would fail here too, as an empty optional never equals a Money.
    EXPECT_EQ(Money::ReadTyped(c.text), Money::FromCents(c.cents)) << c.text;
  }
}

TEST(Money, RoundsDoublesAsDtoaDoes) {
  // 4.1 * 3 falls just below 12.3 as a double and must still give 1230. Infinity and nan are
  // caught because value - value is then nan, not 0.
  struct { double v; std::optional<int64_t> cents; } cases[] = {
      {12.5, 1250}, {-3, -300}, {0.005, 1}, {-0.001, 0}, {4.1 * 3, 1230},
      {1e30, std::nullopt}, {1.0 / 0.0, std::nullopt}, {0.0 / 0.0, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<Money> m = Money::FromDouble(c.v);
    ASSERT_EQ(m.has_value(), c.cents.has_value()) << c.v;
    if (m) {
      EXPECT_EQ(m->Cents(), *c.cents) << c.v;
    }
  }
  EXPECT_EQ(Money::FromCents(-1230).ToDouble(), -12.3);
}

TEST(Money, ArithmeticIsExactAndRefusesOverflow) {
  const Money fee = Money::FromCents(410);
  EXPECT_EQ(fee.Times(3), Money::FromCents(1230));
  EXPECT_EQ(Money::FromCents(-1230).Plus(*fee.Times(3)), Money());
  EXPECT_EQ(Money::FromCents(2050).Minus(Money::FromCents(225)), Money::FromCents(1825));
  EXPECT_EQ(Money::FromCents(330).WholeTimes(Money::FromCents(110)), 3);
  EXPECT_EQ(Money::FromCents(329).WholeTimes(Money::FromCents(110)), 2);
  EXPECT_EQ(Money::FromCents(-329).WholeTimes(Money::FromCents(110)), -2);  // towards zero
  EXPECT_LT(Money::FromCents(-1231), Money::FromCents(-1230));

  EXPECT_EQ(Money::FromCents(kMax).Plus(Money::FromCents(1)), std::nullopt);
  EXPECT_EQ(Money::FromCents(kMin).Minus(Money::FromCents(1)), std::nullopt);
  // kMax / 2 + 1 is 2^62, so doubling it gives 2^63, one more than kMax.
  EXPECT_EQ(Money::FromCents(kMax / 2 + 1).Times(2), std::nullopt);
  EXPECT_EQ(Money::FromCents(kMin).Times(-1), std::nullopt);
  // This quotient would also be 2^63, and the division itself would be undefined, so WholeTimes
  // has to test for it beforehand.
  EXPECT_EQ(Money::FromCents(kMin).WholeTimes(Money::FromCents(-1)), std::nullopt);
  EXPECT_EQ(Money::FromCents(500).WholeTimes(Money()), std::nullopt);
  EXPECT_EQ(Money::FromCents(kMax).Minus(Money::FromCents(1)), Money::FromCents(kMax - 1));
}

}  // namespace
