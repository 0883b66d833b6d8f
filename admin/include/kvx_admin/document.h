// A whole installation as one JSON document: the setup, the network entries,
// the keywords and the points, each record with named fields.
//
// Contract: building the document reads a loaded Store only. Reading one
// back checks every record and the document as a whole and returns false
// with every problem found (naming the record and field); it never writes
// files: the caller commits the result through an EditSession.
#ifndef KVX_ADMIN_DOCUMENT_H_
#define KVX_ADMIN_DOCUMENT_H_

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kvx_admin/store.h"

namespace kvx {

inline constexpr char kDocumentFormat[] = "korvex-installation";
inline constexpr int kDocumentVersion = 1;

nlohmann::ordered_json ExportDocument(const Store& store);

// Builds the records of `doc` into `store` (its `dir` is kept). Checks every
// field; false with every problem found in `errors`, each naming the record
// and the field.
bool ImportDocument(const nlohmann::ordered_json& doc, Store* store, std::vector<std::string>* errors);

// The fingerprints of the installation's four data files as they are now
// (the member "fingerprints" of an exported document). The point database
// is the one `store.setup` names.
nlohmann::ordered_json FileFingerprints(const Store& store);

// The files that changed since the document's export: each as "setup.dat
// (path)". A document without fingerprints counts every existing file as
// changed; a file that does not exist now cannot be overwritten and counts
// as unchanged.
std::vector<std::string> StaleFiles(const nlohmann::ordered_json& doc, const Store& current);

// What writing `after` over `before` changes, one line per point added,
// removed or changed (with the fields) and for the setup, network entries
// and keywords (UTF-8).
std::vector<std::string> DescribeChanges(const Store& before, const Store& after);

// "2:240/100.3 (Anna Beispiel)": how messages name a point (UTF-8).
std::string PointLabel(const Store& store, size_t index);

}  // namespace kvx

#endif  // KVX_ADMIN_DOCUMENT_H_
