// The template check and the editor's conversion on any bytes: no crash, and
// what the conversion accepts comes back from code page 850 unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kvx_templates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const kvx::TemplateIssue& i : kvx::CheckTemplate(bytes)) {
    if (i.line < 1 || i.column < 1 || i.message.empty()) std::abort();
  }
  std::string cp850;
  std::vector<kvx::TemplateIssue> refused;
  if (kvx::TemplateFromUtf8(bytes, &cp850, &refused)) {
    std::string_view utf8 = bytes;
    if (utf8.substr(0, 3) == "\xEF\xBB\xBF") utf8.remove_prefix(3);
    if (kvx::TemplateToUtf8(cp850) != utf8) std::abort();
  } else if (refused.empty()) {
    std::abort();
  }
  return 0;
}
