// Feeds arbitrary bytes to the setup.key parser, then matches every loaded
// keyword against a request text as the robot does.
#include <cstdint>
#include <string>
#include <string_view>

#include "keywords.h"
#include "kvx_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TKeywordList list;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!ParseKeywords(bytes, &list)) return 0;
  const size_t whole = size < kKeywordHeaderSize ? 0 : (size - kKeywordHeaderSize) / sizeof(_TKeyword);
  if (list.size() != whole) __builtin_trap();
  size_t hits = 0;
  for (const _TKeyword& k : list) {
    const std::string_view text = "INFO HILFE LISTE";
    if (text.find(kvx::FieldText(k.keyword)) != std::string_view::npos) ++hits;
    if (kvx::FieldString(k.file).size() > sizeof k.file) __builtin_trap();
    if (kvx::FieldText(k.params).size() > sizeof k.params) __builtin_trap();
  }
  return hits > list.size() ? 1 : 0;
}
