// Any bytes as the commit list an interrupted save leaves in the
// installation: refused, or every entry renames one of our temporaries onto
// the file it was made for, and the text round-trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kvx_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  long pid = 0;
  std::vector<std::pair<std::string, std::string>> files;
  std::string id;
  if (!kvx::ParseCommitList(text, &pid, &files, &id)) return 0;
  if (files.empty()) std::abort();
  for (const auto& [temp, target] : files) {
    if (temp.compare(0, target.size(), target) != 0) std::abort();
    if (temp.compare(target.size(), 5, ".kvx-") != 0) std::abort();
  }
  if (kvx::CommitListText(pid, files, id) != text) std::abort();
  return 0;
}
