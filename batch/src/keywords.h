// setup.key: the keywords that the request robot understands, each with its
// action (a template letter or a program to start), in the order in which the
// robot tries them.
#ifndef KVX_BATCH_KEYWORDS_H_
#define KVX_BATCH_KEYWORDS_H_

#include <string>
#include <string_view>
#include <vector>

#include "kvx_records.h"

// The file: a 10-byte header whose text up to its first NUL is "1.3", then
// whole 539-byte records.
inline constexpr size_t kKeywordHeaderSize = 10;
inline constexpr char kKeywordVersion[] = "1.3";

enum KeywordAction : int32_t {
  kKeywordLetter = 1,   // send the template `file` to the point
  kKeywordNothing = 2,  // no action (any unknown code does nothing as well)
  kKeywordProgram = 3,  // start the program `file` with `params`
};

using TKeywordList = std::vector<_TKeyword>;

// Reads the bytes of a keyword file into `list` (emptied first). Fewer than
// 10 bytes give an empty list; a partial record at the end is dropped.
// Returns false, after printing the version message, when the header is not
// "1.3"; the list stays empty then.
bool ParseKeywords(std::string_view bytes, TKeywordList* list);

// Loads INSTALL_DIR/setup.key. A file that cannot be opened or read gives an
// empty list and success; only a wrong version fails.
bool LoadKeywords(const std::string& install_dir, TKeywordList* list);

#endif  // KVX_BATCH_KEYWORDS_H_
