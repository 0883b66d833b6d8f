// FidoNet address texts: zone:net/node.point, with the words All and World
// when the caller asks for wildcards.
#include <cctype>
#include <climits>
#include <cstring>

#include "kvxsub.h"
#include "parse_nnn_internal.h"

namespace kvx {

const char* FindWord(const char* text, const char* delimiters, int n) {
  if (!text || n < 1) return nullptr;
  const char* p = text;
  for (int word = 1;; ++word) {
    while (*p && std::strchr(delimiters, *p)) ++p;
    // Delimiters are skipped before a word is counted, so leading ones and runs make no empty
    // words: word 2 of "2::240" at ":" is "240". The result points into `text` and runs to its
    // end, not to the end of the word.
    if (!*p) return nullptr;
    if (word == n) return p;
    while (*p && !std::strchr(delimiters, *p)) ++p;
  }
}

uint16_t AddressNumber(const char* p) {
  // The ordinary decimal conversion: blanks, a sign, digits; 0 when none.
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long v = 0;
  while (*p >= '0' && *p <= '9') {
    // Growth stops once the value reaches INT_MAX, so a long row of digits cannot overflow `v`,
    // while the loop still consumes them.
    if (v < INT_MAX) v = v * 10 + (*p - '0');
    ++p;
  }
  if (v > INT_MAX) v = INT_MAX;
  int value = static_cast<int>(negative ? -v : v);
  // The cast keeps the low 16 bits: 70000 becomes 4464 and -1 becomes 65535.
  return static_cast<uint16_t>(value);
}

}  // namespace kvx

namespace {

bool IsA(const char* p) { return std::toupper(static_cast<unsigned char>(*p)) == 'A'; }

}  // namespace

// The cursor moves through zone, net, node and point. "2:240/5.3" gives zone 2, moves to "240/5.3"
// for the net, to "5.3" for the node, then over the digits to ".3" for the point. A text that ends
// early returns with the remaining parts untouched.
extern "C" void ParseNNN(const char* text, _netaddr* address, uint16_t all) {
  if (!text || !address) return;
  const char* cursor = text;
  const bool has_colon = std::strchr(text, ':') != nullptr;

  // Preset to the wildcard, so with `all` an address without a point part covers every point; a
  // point given later overwrites it.
  if (all) address->point = KVX_ADDR_ALL;
  if (all && std::toupper(static_cast<unsigned char>(text[0])) == 'W') {
    address->zone = address->net = address->node = KVX_ADDR_ALL;
    return;
  }
  if (has_colon) {
    address->zone = (all && IsA(cursor)) ? KVX_ADDR_ALL : kvx::AddressNumber(cursor);
    cursor = kvx::FindWord(text, ":", 2);
    if (!cursor) return;
  }
  if (*cursor) {
    // Without a slash a number is a node, not a net: "2:5" sets zone 2 and node 5 and keeps the
    // caller's net.
    if (std::strchr(text, '/')) {
      address->net = (all && IsA(cursor)) ? KVX_ADDR_ALL : kvx::AddressNumber(cursor);
      cursor = kvx::FindWord(cursor, "/", 2);
      if (!cursor) return;
    } else if (all && IsA(cursor)) {
      // "All" alone also opens the zone, whereas "2:All" keeps zone 2.
      if (!has_colon) address->zone = KVX_ADDR_ALL;
      address->net = address->node = KVX_ADDR_ALL;
      // Step over the word "All", never past the end of the text.
      for (int i = 0; i < 3 && *cursor; ++i) ++cursor;
    }
  }
  // A text such as ".7" names only a point, so the caller's node must stay.
  if (*cursor && text[0] != '.') {
    if (all && IsA(cursor)) {
      address->node = KVX_ADDR_ALL;
      address->point = KVX_ADDR_ALL;
    } else {
      address->node = kvx::AddressNumber(cursor);
    }
  }
  while (*cursor >= '0' && *cursor <= '9') ++cursor;
  if (*cursor == '.') {
    // A bare trailing full stop means point 0, the node itself, even where the wildcard was
    // preset.
    if (cursor[1] == '\0') address->point = 0;
    else address->point = (all && IsA(cursor + 1)) ? KVX_ADDR_ALL : kvx::AddressNumber(cursor + 1);
  }
}
