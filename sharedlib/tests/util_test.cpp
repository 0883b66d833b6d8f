/*
 * Checks the small text helpers of the library: amounts as text with a decimal comma, random
 * passwords and the default zone. dtoa turns a number into text, atod reads it back leniently, and
 * format rewrites a field in place. Two of the functions keep state between calls: dtoa reuses one
 * buffer, and dll_GetDefaultZone remembers the last zone it read, so the order of calls matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "kvx_text.h"
#include "kvxsub.h"

namespace {

TEST(Money, DtoaWritesTwoDecimalsWithComma) {
  struct { double v; const char* text; } cases[] = {
      {12.5, "12,50"}, {-3, "-3,00"}, {0, "0,00"}, {0.005, "0,01"}, {0.004, "0,00"},
      {-0.001, "-0,00"}, {1234567.891, "1234567,89"},
  };
  for (auto& c : cases) EXPECT_STREQ(dtoa(c.v), c.text) << c.v;
  // Very large amounts are written whole, never cut into another number.
  EXPECT_EQ(std::strlen(dtoa(1e30)), 34u);
  char* first = dtoa(1);
  char* second = dtoa(2);
  EXPECT_EQ(first, second);  // one buffer of the library
  // The first result has changed too; a caller must copy a text before the next call.
  EXPECT_STREQ(first, "2,00");
}

TEST(Money, AtodReadsCommaOrFullStop) {
  // Reading stops at the first character that does not fit: in "1.234,50" the full stop is the
  // decimal sign, so the comma ends the number.
  struct { const char* text; double v; } cases[] = {
      {"12,5", 12.5}, {"12.5", 12.5}, {" 12,50", 12.5}, {"abc", 0}, {"", 0},
      {"1.234,50", 1.234}, {"-7,25", -7.25}, {"5", 5}, {"inf", 0}, {"nan", 0},
      {"1e400", 0}, {"+3,1x", 3.1}, {"0x10", 0}, {"1e3", 1000}, {"-,5", -0.5},
  };
  for (auto& c : cases) EXPECT_DOUBLE_EQ(atod(c.text), c.v) << c.text;
  EXPECT_DOUBLE_EQ(atod(nullptr), 0);
  // Only 31 characters are looked at.
  std::string longer = std::string(31, '1') + "9";
  EXPECT_DOUBLE_EQ(atod(longer.c_str()), 1111111111111111111111111111111.0);
}

TEST(Money, FormatNormalisesInPlaceAndNeverOverrunsAField) {
  struct { const char* in; const char* out; } cases[] = {
      {"7", "7,00"}, {"5,5", "5,50"}, {"x", "0,00"}, {"-0,5", "-0,50"},
      {"99999999999999", "99999999999999"},  // 17 characters would not fit a field
  };
  for (auto& c : cases) {
    // 14 digits and ",00" make 17 characters, too many for 16 bytes, so that text stays as it is.
    char field[16] = {};
    std::strncpy(field, c.in, sizeof field - 1);
    format(field);
    EXPECT_STREQ(field, c.out) << c.in;
  }
}

TEST(RandomPassword, EightCapitalsAndDifferentEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string pw = dll_RandomPW();
    ASSERT_EQ(pw.size(), 8u);
    for (char c : pw) EXPECT_TRUE(c >= 'A' && c <= 'Z') << pw;
    seen.insert(pw);
  }
  // A few repeats among the 50 are tolerated.
  EXPECT_GT(seen.size(), 45u);
}

TEST(DefaultZone, ZoneOfTheSystemAddressKeptBetweenCalls) {
  _TGlobsetup setup{};
  kvx::SetField(setup.mailaka, "3:240/100");
  EXPECT_EQ(dll_GetDefaultZone(&setup), 3);
  kvx::SetField(setup.mailaka, "240/100");
  EXPECT_EQ(dll_GetDefaultZone(&setup), 3);  // a text without zone keeps the last one
  kvx::SetField(setup.mailaka, "2:240/100");
  EXPECT_EQ(dll_GetDefaultZone(&setup), 2);
  // All 7s hold no colon and so no zone: the 2 from the call before must come back.
  std::memset(setup.mailaka, '7', sizeof setup.mailaka);  // no NUL in the field
  EXPECT_EQ(dll_GetDefaultZone(&setup), 2);
}

}  // namespace
