// A whole installation as one JSON document: the setup, the network entries,
// the keywords and the points, each record with named fields.
#ifndef KVX_TOOLS_DOCUMENT_H_
#define KVX_TOOLS_DOCUMENT_H_

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store.h"

namespace kvx {

inline constexpr char kDocumentFormat[] = "korvex-installation";
inline constexpr int kDocumentVersion = 1;

nlohmann::ordered_json ExportDocument(const Store& store);

// Builds the records of `doc` into `store` (its `dir` is kept). Checks every
// field; false with every problem found in `errors`, each naming the record
// and the field.
bool ImportDocument(const nlohmann::ordered_json& doc, Store* store, std::vector<std::string>* errors);

// "point 3 (Anna Beispiel)": how messages name a point (1-based, file order).
std::string PointLabel(const Store& store, size_t index);

}  // namespace kvx

#endif  // KVX_TOOLS_DOCUMENT_H_
