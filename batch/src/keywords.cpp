// Loading setup.key.
#include "keywords.h"

#include <cstring>

#include "kvx_platform.h"

bool ParseKeywords(std::string_view bytes, TKeywordList* list) {
  list->clear();
  if (bytes.size() < kKeywordHeaderSize) return true;
  const std::string_view header = bytes.substr(0, kKeywordHeaderSize);
  // Without a NUL in the header, find gives npos and all 10 bytes are compared, which cannot
  // match.
  if (header.substr(0, header.find('\0')) != kKeywordVersion) {
    kvx::Say("Die Setupdatei f\x81r die Schl\x81sselw\x94rter hat keine g\x81ltige "
             "Versionskennung!\n");
    return false;
  }
  // A file of 1188 bytes has 1178 after the header: 2 records, and the last 100 bytes are dropped.
  const size_t count = (bytes.size() - kKeywordHeaderSize) / sizeof(_TKeyword);
  list->resize(count);
  // The data() of an empty vector may be null, so memcpy is skipped then.
  if (count) memcpy(list->data(), bytes.data() + kKeywordHeaderSize, count * sizeof(_TKeyword));
  return true;
}

bool LoadKeywords(const std::string& install_dir, TKeywordList* list) {
  list->clear();
  std::string bytes;
  if (!kvx::ReadFileBytes(kvx::InstallFile(install_dir, "setup.key"), &bytes)) return true;
  return ParseKeywords(bytes, list);
}
