// Money texts read three ways must agree: kvx::Money against the C library
// (strtod and "%.2f" in the C locale, which this process never changes), and
// the typed form against the general one. Every amount written reads back.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kvx_money.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<double> number = kvx::ReadMoneyNumber(text);
  const std::optional<kvx::Money> money = kvx::Money::Read(text);

  // The C library's reading of the same 31 characters, where it reads only
  // decimal numbers (it also knows hexadecimal, inf and nan).
  std::string copy = text.substr(0, std::min<size_t>(strnlen(text.c_str(), size), 31));
  for (char& c : copy) c = c == ',' ? '.' : c;
  if (copy.find_first_of("xXiInN") == std::string::npos) {
    errno = 0;
    const double expected = std::strtod(copy.c_str(), nullptr);
    if (errno == ERANGE && std::fabs(expected) > 1) {
      Check(!number && !money);
    } else if (errno == ERANGE) {
      Check(number && std::fabs(*number) < 1e-300);
    } else {
      Check(number && *number == expected);
      char printed[400];
      std::snprintf(printed, sizeof printed, "%.2f", expected);
      // Plain digits are read exactly, the rest through the double: the
      // two agree wherever a double holds the amount in cents exactly.
      size_t digits = 0;
      for (const char* c = printed; *c; ++c) digits += *c >= '0' && *c <= '9';
      const std::optional<kvx::Money> typed = kvx::Money::ReadTyped(printed);
      if (digits <= 15) Check(typed.has_value() && typed == money);
    }
  }

  if (money) Check(kvx::Money::ReadTyped(money->Text()) == money);
  // A typed amount reads the same both ways (within atod's 31 characters).
  const std::optional<kvx::Money> typed = kvx::Money::ReadTyped(text);
  if (typed && text.size() <= 31) Check(money == typed);
  return 0;
}
