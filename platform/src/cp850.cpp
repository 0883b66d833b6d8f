// Code page 850 <-> UTF-8. Bytes below 0x80 are ASCII in both.
#include <array>
#include <unordered_map>

#include "kvx_platform.h"

namespace kvx {
namespace {

// Indexed by byte minus 0x80: byte 0x84 reads entry 4, U+00E4. Both directions use this table, so
// a change here alters reading and writing alike.
constexpr std::array<char16_t, 128> kHigh = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,  // B0
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,  // D0
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,  // E0
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,  // F0
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// Two bytes below U+0800, three above: U+00E4 gives C3 A4, U+2500 gives E2 94 80. There is no
// four-byte form, which is enough because the entries of kHigh are 16-bit values outside the
// surrogate range.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The inverse of kHigh, built on the first call and only read afterwards. ASCII is absent, so
// callers must handle it before looking here.
const std::unordered_map<char32_t, char>& ReverseTable() {
  static const std::unordered_map<char32_t, char> table = [] {
    std::unordered_map<char32_t, char> t;
    for (size_t i = 0; i < kHigh.size(); ++i) t[kHigh[i]] = static_cast<char>(0x80 + i);
    return t;
  }();
  return table;
}

}  // namespace

std::string Cp850ToUtf8(std::string_view cp850) {
  std::string out;
  out.reserve(cp850.size() + cp850.size() / 4);
  // The unsigned type matters: with a signed char, high bytes would be negative, pass the ASCII
  // test and never reach the table.
  for (unsigned char b : cp850) {
    if (b < 0x80) out.push_back(static_cast<char>(b));
    else AppendUtf8(out, kHigh[b - 0x80]);
  }
  return out;
}

// Never fails: malformed input is read as Latin-1 byte by byte, and a character that code page 850
// lacks becomes a question mark. Text that mixes UTF-8 and Latin-1 therefore still comes through.
std::string Utf8ToCp850(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  const auto& rev = ReverseTable();
  size_t i = 0;
  while (i < utf8.size()) {
    unsigned char b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t c = 0;
    size_t len = 0;
    if ((b & 0xE0) == 0xC0) { c = b & 0x1F; len = 2; }
    else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; len = 3; }
    else if ((b & 0xF8) == 0xF0) { c = b & 0x07; len = 4; }
    // A stray continuation byte leaves len at 0, and a sequence cut off by the end of the text
    // fails the length test, so the loop below never reads past the end.
    bool valid = len != 0 && i + len <= utf8.size();
    for (size_t k = 1; valid && k < len; ++k) {
      unsigned char cb = static_cast<unsigned char>(utf8[i + k]);
      if ((cb & 0xC0) != 0x80) valid = false;
      else c = (c << 6) | (cb & 0x3F);
    }
    if (!valid) {  // not UTF-8: take the byte as Latin-1
      c = b;
      // Only the lead byte is consumed, so the bytes after it are examined afresh. A lone E4
      // before a space becomes U+00E4, written as 0x84, and the space survives.
      len = 1;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      auto it = rev.find(c);
      // One question mark for the whole sequence, not one for each byte: the three bytes of U+20AC
      // give a single one.
      out.push_back(it == rev.end() ? '?' : it->second);
    }
    i += len;
  }
  return out;
}

// Control bytes become caret notation, so ESC (0x1B) shows as ^[ and cannot steer a terminal.
// Bytes from 0x80 up pass unchanged. Outside kBody, line breaks and tabs are spelled out too, LF
// as ^J.
std::string VisibleText(std::string_view in, VisibleMode mode) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (mode == VisibleMode::kBody) {
      // CR LF and a lone CR both end up as one LF; skipping the LF of a pair keeps it from
      // counting as a second line.
      if (c == '\r') {
        out.push_back('\n');
        if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
        continue;
      }
      if (c == '\n' || c == '\t') {
        out.push_back(static_cast<char>(c));
        continue;
      }
    }
    if (c < 0x20) {
      out.push_back('^');
      out.push_back(static_cast<char>(c + 0x40));
    } else if (c == 0x7F) {
      out += "^?";
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace kvx
