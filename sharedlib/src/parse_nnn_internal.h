// Pieces of the address parser that the tests reach directly.
#ifndef KVX_SHAREDLIB_PARSE_NNN_INTERNAL_H_
#define KVX_SHAREDLIB_PARSE_NNN_INTERNAL_H_

#include <cstdint>

namespace kvx {

// The start of the n-th word of `text`, words being separated by runs of
// any of `delimiters` (the end of the text delimits too); null when the text
// has fewer than n words.
const char* FindWord(const char* text, const char* delimiters, int n);

// The decimal number at `p` (blanks, sign, digits; 0 when there is none),
// taken modulo 2^16 as an address part.
uint16_t AddressNumber(const char* p);

}  // namespace kvx

#endif
