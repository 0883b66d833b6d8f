// Any bytes as an installation document: the import either refuses them with
// messages or builds records that export gives back as the same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kvx_admin/document.h"
#include "kvx_admin/records_json.h"

using json = nlohmann::ordered_json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const json doc = json::parse(data, data + size, nullptr, false);
  if (doc.is_discarded()) return 0;
  kvx::Store store;
  std::vector<std::string> errors;
  if (!kvx::ImportDocument(doc, &store, &errors)) {
    if (errors.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  // What was accepted is stable: export, import again, same records.
  kvx::Store again;
  std::vector<std::string> errors2;
  if (!kvx::ImportDocument(kvx::ExportDocument(store), &again, &errors2)) std::abort();
  if (std::memcmp(&store.setup, &again.setup, sizeof store.setup) != 0) std::abort();
  if (store.points.size() != again.points.size()) std::abort();
  for (size_t i = 0; i < store.points.size(); ++i) {
    if (std::memcmp(&store.points[i], &again.points[i], sizeof store.points[i]) != 0) std::abort();
  }
  // Single field values as typed on the command line.
  const std::string text(reinterpret_cast<const char*>(data), size < 64 ? size : 64);
  for (const kvx::FieldDef& f : kvx::PointFields()) {
    json value;
    std::string error;
    if (kvx::FieldValueFromText(f, text, &value, &error)) {
      json obj = {{f.name, value}};
      _TPointstruct p;
      std::vector<std::string> field_errors;
      kvx::DecodeRecord(obj, kvx::PointFields(), &p, sizeof p, "point", &field_errors);
    }
  }
  return 0;
}
