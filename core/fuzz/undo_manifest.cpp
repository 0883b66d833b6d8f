// Any bytes as the manifest of an undo set (a file in the installation that
// a restore reads): parsed or refused, and a parsed one only names absolute
// paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kvx_undo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvx::UndoManifest m;
  if (!kvx::ParseUndoManifest(std::string_view(reinterpret_cast<const char*>(data), size), &m)) {
    return 0;
  }
  for (const kvx::UndoManifestFile& f : m.files) {
    if (f.path.empty() || f.path[0] != '/') std::abort();
  }
  return 0;
}
