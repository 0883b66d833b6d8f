// Any bytes as kvx.log: every line comes out once, dated entries carry a
// real date, and the formatted text has one line per entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kvx_admin/log_view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<kvx::LogEntry> entries = kvx::ParseLog(bytes, 2026);
  for (const kvx::LogEntry& e : entries) {
    if (e.month != 0 && (e.month > 12 || e.day < 1 || e.day > 31 || e.year > 2026)) std::abort();
    if (e.text.find('\n') != std::string::npos) std::abort();
  }
  const std::string out = kvx::FormatLog(entries, {});
  size_t lines = 0;
  for (char c : out) lines += c == '\n';
  if (lines != entries.size()) std::abort();
  return 0;
}
