// Bounded access to the fixed-width text fields of the records.
//
// A field read from a file may lack its NUL; every reader therefore stops at
// the field's width. Every writer cuts the text to width - 1 bytes and
// terminates it, so that a field written by Korvex is always terminated.
#ifndef KVX_COMMON_TEXT_H_
#define KVX_COMMON_TEXT_H_

#include <cstring>
#include <string>
#include <string_view>

namespace kvx {

// The text of a fixed-width field, up to its first NUL or its width.
template <size_t N>
inline std::string_view FieldText(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

// Stores `text` into the field, cut to N - 1 bytes; the rest is zero-filled
// so that no stale bytes of an earlier, longer value remain behind the NUL.
template <size_t N>
inline void SetField(char (&field)[N], std::string_view text) {
  size_t n = text.size() < N - 1 ? text.size() : N - 1;
  if (n) std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, N - n);
}

// True when `text` fits the field without being cut.
template <size_t N>
inline bool FitsField(const char (&)[N], std::string_view text) {
  return text.size() <= N - 1;
}

// A terminated copy of the field, for calls that need a C string.
template <size_t N>
inline std::string FieldString(const char (&field)[N]) {
  return std::string(FieldText(field));
}

}  // namespace kvx

#endif  // KVX_COMMON_TEXT_H_
