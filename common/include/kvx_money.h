// Money: an exact amount in whole cents.
//
// Amounts live in the records as texts ("-12,30"; comma or full stop, see
// below). Every computation with them goes through kvx::Money, a signed
// 64-bit count of cents, so sums, products, quotients and comparisons are
// exact. Arithmetic that would leave the 64-bit range is refused (the
// checked operations return std::nullopt), never wrapped.
//
// Reading and writing follow the library's atod/dtoa/format, without any
// dependence on the C locale:
//
//   Money::Read(text)   reads a text as atod reads it and rounds it to cents
//                       as dtoa/format round, so Read(t)->Text() is what
//                       format(t) writes, for every text whose amount has at
//                       most 15 digits (every money field); a negative zero
//                       such as "-0,001" comes out as "0,00". A text that is no
//                       number reads as 0,00; a number beyond the 64-bit
//                       range of cents is refused.
//   Money::ReadTyped(t) the form a person types and the records hold:
//                       [-]digits[(,|.)d[d]], nothing before or after it.
//   money.Text()        the record form: [-]digits, a comma, two decimals.
//
// Texts of atod's form are read like this (ReadMoneyNumber): at most the
// first 31 characters count; every comma is a decimal point; leading white
// space is skipped; an optional sign, decimal digits with an optional point
// and decimals, an optional exponent; reading stops at the first character
// that does not fit. Decimal only: "0x10" reads as 0, "inf" and "nan" as no
// number. Digits with up to two decimals and no exponent read exactly;
// other forms are rounded to cents through a double as format rounds them.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kvx {

namespace money_detail {

// atod's working copy: at most 31 characters, every comma a point, leading
// white space and the sign taken off. `at` points at what follows the sign.
struct Prepared {
  char copy[32];
  const char* at;
  const char* end;
  bool negative;
  bool number;  // a digit, or a point followed by one, comes first
};

inline void Prepare(std::string_view text, Prepared* p) {
  constexpr size_t kLookedAt = 31;
  size_t n = 0;
  for (; n < text.size() && n < kLookedAt && text[n] != '\0'; ++n) {
    p->copy[n] = text[n] == ',' ? '.' : text[n];
  }
  p->at = p->copy;
  p->end = p->copy + n;
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (p->at < p->end && is_space(*p->at)) ++p->at;
  p->negative = false;
  if (p->at < p->end && (*p->at == '+' || *p->at == '-')) p->negative = *p->at++ == '-';
  // This also keeps out what from_chars would read beyond decimal numbers
  // (inf, nan).
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  p->number = p->at < p->end &&
              (is_digit(*p->at) || (*p->at == '.' && p->at + 1 < p->end && is_digit(p->at[1])));
}

}  // namespace money_detail

// The number at the start of a money text, read as described above: 0 when
// the text holds no number (or one too small for a double), std::nullopt
// when the number is too large for a double.
inline std::optional<double> ReadMoneyNumber(std::string_view text) {
  money_detail::Prepared p;
  money_detail::Prepare(text, &p);
  if (!p.number) return 0.0;
  double value = 0.0;
  const auto result = std::from_chars(p.at, p.end, value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    // Too small for a double is as good as 0; only too large is refused.
    for (const char* e = p.at; e + 1 < result.ptr; ++e) {
      if ((*e == 'e' || *e == 'E') && e[1] == '-') return p.negative ? -0.0 : 0.0;
    }
    return std::nullopt;
  }
  if (result.ec != std::errc()) return 0.0;
  return p.negative ? -value : value;
}

// Writes `value` with two decimals, rounded as printf's "%.2f" rounds, with
// a full stop; returns the length. 320 characters hold any finite double.
inline size_t WriteTwoDecimals(double value, char (&out)[320]) {
  const auto result = std::to_chars(out, out + sizeof out - 1, value, std::chars_format::fixed, 2);
  *result.ptr = '\0';
  return static_cast<size_t>(result.ptr - out);
}

class Money {
 public:
  constexpr Money() noexcept = default;
  static constexpr Money FromCents(int64_t cents) noexcept {
    Money m;
    m.cents_ = cents;
    return m;
  }
  constexpr int64_t Cents() const noexcept { return cents_; }

  // See the top of this file.
  static std::optional<Money> Read(std::string_view text) {
    // Digits with at most two decimals and no exponent are taken exactly;
    // only longer decimals and exponents go through a double and its
    // rounding, as format would.
    money_detail::Prepared p;
    money_detail::Prepare(text, &p);
    if (!p.number) return Money();
    const char* q = p.at;
    while (q < p.end && *q >= '0' && *q <= '9') ++q;
    if (q < p.end && *q == '.') {
      ++q;
      while (q < p.end && *q >= '0' && *q <= '9') ++q;
    }
    const std::string_view plain(p.at, static_cast<size_t>(q - p.at));
    const size_t point = plain.find('.');
    const bool exponent = q + 1 < p.end && (*q == 'e' || *q == 'E') &&
                          ((q[1] >= '0' && q[1] <= '9') ||
                           ((q[1] == '+' || q[1] == '-') && q + 2 < p.end && q[2] >= '0' && q[2] <= '9'));
    if (!exponent && (point == plain.npos || plain.size() - point - 1 <= 2)) {
      std::string digits = plain[0] == '.' ? "0" + std::string(plain) : std::string(plain);
      if (digits.back() == '.') digits.pop_back();
      if (p.negative) digits.insert(digits.begin(), '-');
      return FromDigits(digits, 2, true);
    }
    const std::optional<double> value = ReadMoneyNumber(text);
    if (!value) return std::nullopt;
    return FromDouble(*value);
  }

  // A double rounded to cents as dtoa rounds it; std::nullopt for a value
  // that is not finite or lies beyond the range.
  static std::optional<Money> FromDouble(double value) {
    if (!(value - value == 0.0)) return std::nullopt;  // inf or nan
    char text[320];
    const size_t n = WriteTwoDecimals(value, text);
    return FromDigits(std::string_view(text, n), 2, false);
  }

  static std::optional<Money> ReadTyped(std::string_view text) {
    return FromDigits(text, 2, true);
  }

  // [-]digits,dd
  std::string Text() const {
    const bool negative = cents_ < 0;
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(cents_) : static_cast<uint64_t>(cents_);
    char out[32];
    char* at = out;
    if (negative) *at++ = '-';
    at = std::to_chars(at, out + sizeof out, magnitude / 100).ptr;
    *at++ = ',';
    *at++ = static_cast<char>('0' + magnitude % 100 / 10);
    *at++ = static_cast<char>('0' + magnitude % 10);
    return std::string(out, at);
  }

  // The nearest double, for the exported double interfaces and for scaling
  // drawings; never for computing.
  double ToDouble() const { return static_cast<double>(cents_) / 100.0; }

  // Checked arithmetic: std::nullopt instead of a wrapped result.
  std::optional<Money> Plus(Money other) const {
    int64_t r;
    if (__builtin_add_overflow(cents_, other.cents_, &r)) return std::nullopt;
    return FromCents(r);
  }
  std::optional<Money> Minus(Money other) const {
    int64_t r;
    if (__builtin_sub_overflow(cents_, other.cents_, &r)) return std::nullopt;
    return FromCents(r);
  }
  std::optional<Money> Times(int64_t factor) const {
    int64_t r;
    if (__builtin_mul_overflow(cents_, factor, &r)) return std::nullopt;
    return FromCents(r);
  }
  // How many whole `part`s this amount holds, cut towards zero (10,00 holds
  // 3,30 three times); std::nullopt for a part of 0,00.
  std::optional<int64_t> WholeTimes(Money part) const {
    if (part.cents_ == 0 || (part.cents_ == -1 && cents_ == INT64_MIN)) return std::nullopt;
    return cents_ / part.cents_;
  }

  friend constexpr auto operator<=>(Money, Money) = default;
  friend constexpr bool operator==(Money, Money) = default;

 private:
  // [-]digits[(,|.)decimals] with 1 to `max_decimals` decimals (exactly that
  // many when not `typed`), the whole of `text`.
  static std::optional<Money> FromDigits(std::string_view text, size_t max_decimals, bool typed) {
    size_t at = 0;
    const bool negative = at < text.size() && text[at] == '-';
    if (negative) ++at;
    uint64_t magnitude = 0;
    // Up to 2^63 for a negative amount, 2^63 - 1 otherwise.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    auto add_digit = [&](char c) {
      if (c < '0' || c > '9') return false;
      const uint64_t d = static_cast<uint64_t>(c - '0');
      if (magnitude > (limit - d) / 10) return false;
      magnitude = magnitude * 10 + d;
      return true;
    };
    size_t digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
      if (!add_digit(text[at])) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    size_t decimals = 0;
    if (at < text.size() && (text[at] == '.' || (typed && text[at] == ','))) {
      ++at;
      for (; at < text.size() && decimals < max_decimals; ++at, ++decimals) {
        if (!add_digit(text[at])) return std::nullopt;
      }
      if (decimals == 0) return std::nullopt;
    }
    if (at != text.size() || (!typed && decimals != max_decimals)) return std::nullopt;
    for (; decimals < max_decimals; ++decimals) {
      if (!add_digit('0')) return std::nullopt;
    }
    return FromCents(negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude));
  }

  int64_t cents_ = 0;
};

}  // namespace kvx
