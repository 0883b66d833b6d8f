// The library's money routines in a host program that has set a German
// numeric locale (decimal comma), as GUI and web toolkits do: every result
// must be the one of the C locale. A program of its own, because the locale
// is process-wide.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kvx_money.h"
#include "kvx_testing.h"
#include "kvx_text.h"
#include "kvxsub.h"

namespace {

using kvx::testing::TempDir;

constexpr const char* kGerman = "de_DE.UTF-8";

// Sets the German locale. Where the system has not installed it, it is built
// with localedef into `scratch` from the locale sources (Debian: the locales
// package) and found through LOCPATH.
bool SetGermanLocale(const TempDir& scratch, std::string* why) {
  if (std::setlocale(LC_ALL, kGerman)) return true;
  const kvx::testing::RunResult r = kvx::testing::RunProgram(
      {"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", scratch / kGerman});
  setenv("LOCPATH", scratch.path().c_str(), 1);
  if (std::setlocale(LC_ALL, kGerman)) return true;
  *why = "localedef could not build " + std::string(kGerman) + ": " + r.out + r.err;
  return false;
}

// A double's bits as text: no locale can touch it.
std::string Bits(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return std::to_string(bits);
}

// The results of the routines, as texts, for a fixed set of inputs.
std::vector<std::string> Results() {
  std::vector<std::string> v;
  for (const char* text : {"12,5", "12.5", " -7,25", "1.234,50", "0x10", "1e3", "inf", "3,30"}) {
    v.push_back(std::string(text) + " -> " + Bits(atod(text)));
  }
  for (double d : {12.5, -3.0, 0.005, 1234567.891, -0.001}) v.push_back(dtoa(d));
  for (const char* text : {"7", "5,5", "-12,299", "abc"}) {
    char field[16] = {};
    std::strncpy(field, text, sizeof field - 1);
    format(field);
    v.push_back(field);
  }
  TPointList points;
  _TPointstruct* p = new _TPointstruct{};
  kvx::SetField(p->firstname, "Anna");
  kvx::SetField(p->account, "20,50");
  kvx::SetField(p->fee, "2,25");
  p->fee_due = 1;
  points.PushBack(p);
  dll_Abbuchen(&points, nullptr, 1);
  v.push_back(p->account);
  const std::optional<kvx::Money> m = kvx::Money::Read("4,1");
  v.push_back(m ? m->Text() : "refused");
  return v;
}

TEST(NumericLocale, MoneyRoutinesGiveTheResultsOfTheCLocale) {
  ASSERT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
  const std::vector<std::string> in_c = Results();
  EXPECT_EQ(in_c[0], "12,5 -> " + Bits(12.5));
  EXPECT_EQ(in_c[4], "0x10 -> " + Bits(0.0));  // decimal digits only
  EXPECT_EQ(in_c[in_c.size() - 2], "18,25");

  TempDir scratch;
  std::string why;
  if (!SetGermanLocale(scratch, &why)) GTEST_SKIP() << why;
  // The locale really is in force: the C library now writes a comma.
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 2.5);
  ASSERT_STREQ(probe, "2,5");
  const std::vector<std::string> in_german = Results();
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(in_german, in_c);
}

}  // namespace
