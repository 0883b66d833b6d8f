/*
 * Converts a whole Store to one JSON document and back. Both directions go through the same field
 * tables, so a field added to a table is exported and imported alike. The import does not stop at
 * the first problem: it collects messages in the caller's list and fills the store as it goes.
 * After a false return the store may therefore be partly overwritten and must not be saved.
 * PointLabel supplies the wording with which messages name a point.
 */
#include "document.h"

#include <cstring>

#include "kvx_platform.h"
#include "kvx_text.h"
#include "records_json.h"

using json = nlohmann::ordered_json;

namespace kvx {
namespace {

// The result stays in the record's code page 850; PointLabel converts it. A missing part leaves no
// stray blank.
std::string DisplayName(const _TPointstruct& p) {
  std::string first = FieldString(p.firstname), last = FieldString(p.name);
  if (last.empty()) return first;
  if (first.empty()) return last;
  return first + " " + last;
}

// Empties `out` before looking at the document, so records already in the store are gone even when
// the member is absent or not a list.
template <typename Rec>
void ImportList(const json& doc, const char* member, const char* what,
                const std::vector<FieldDef>& fields, std::vector<Rec>* out,
                std::vector<std::string>* errors) {
  out->clear();
  auto it = doc.find(member);
  if (it == doc.end()) return;  // an absent list is an empty one
  if (!it->is_array()) {
    errors->push_back(std::string(member) + ": a list is expected");
    return;
  }
  size_t n = 0;
  for (const json& item : *it) {
    ++n;
    Rec rec;
    std::string where = std::string(what) + " " + std::to_string(n);
    if (item.is_object()) {
      // Names are added only when both are JSON strings, because get<std::string>() throws on
      // another type. They are UTF-8 already and need no conversion.
      auto first = item.find("firstname");
      auto last = item.find("name");
      if (first != item.end() && first->is_string() && last != item.end() && last->is_string())
        where += " (" + first->get<std::string>() + " " + last->get<std::string>() + ")";
    }
    // The result can be ignored: a failed decode leaves its messages in `errors`, and
    // ImportDocument counts those. The record is appended either way.
    DecodeRecord(item, fields, &rec, sizeof rec, where, errors);
    out->push_back(rec);
  }
}

}  // namespace

// `index` counts from 0 and must be below the number of points; index 2 gives "point 3".
std::string PointLabel(const Store& store, size_t index) {
  std::string s = "point " + std::to_string(index + 1);
  const std::string name = DisplayName(store.points[index]);
  if (!name.empty()) s += " (" + Cp850ToUtf8(name) + ")";
  return s;
}

json ExportDocument(const Store& store) {
  json doc;
  doc["format"] = kDocumentFormat;
  doc["version"] = kDocumentVersion;
  doc["setup"] = EncodeRecord(&store.setup, SetupFields());
  // Without this an empty list would be exported as null, which ImportList refuses.
  doc["networks"] = json::array();
  for (const _TNet& n : store.nets) doc["networks"].push_back(EncodeRecord(&n, NetFields()));
  doc["keywords"] = json::array();
  for (const _TKeyword& k : store.keywords)
    doc["keywords"].push_back(EncodeRecord(&k, KeywordFields()));
  doc["point_db_header"] = store.db_header_value;
  doc["points"] = json::array();
  for (const _TPointstruct& p : store.points)
    doc["points"].push_back(EncodeRecord(&p, PointFields()));
  return doc;
}

bool ImportDocument(const json& doc, Store* store, std::vector<std::string>* errors) {
  // The list may hold earlier messages, so success means that it did not grow: with 2 on entry, 2
  // must remain.
  const size_t before = errors->size();
  if (!doc.is_object()) {
    errors->push_back("the document is not a JSON object");
    return false;
  }
  auto format = doc.find("format");
  if (format == doc.end() || *format != kDocumentFormat) {
    errors->push_back(std::string("format: \"") + kDocumentFormat + "\" expected");
  }
  auto version = doc.find("version");
  if (version == doc.end() || *version != kDocumentVersion) {
    errors->push_back("version: " + std::to_string(kDocumentVersion) + " expected");
  }
  // A misspelt "point" would otherwise pass as an absent "points" list and import an installation
  // without points.
  for (const auto& [key, value] : doc.items()) {
    if (key != "format" && key != "version" && key != "setup" && key != "networks" &&
        key != "keywords" && key != "point_db_header" && key != "points") {
      errors->push_back(key + ": no such part of an installation document");
    }
  }

  auto setup = doc.find("setup");
  if (setup == doc.end()) {
    // Unlike the lists, the setup is required. Its contents are checked only once the record has
    // decoded.
    errors->push_back("setup: missing");
  } else if (DecodeRecord(*setup, SetupFields(), &store->setup, sizeof store->setup, "setup",
                          errors)) {
    if (FieldText(store->setup.version) != KVX_VERSION_TAG)
      errors->push_back("setup, field version: \"" KVX_VERSION_TAG "\" expected");
    if (FieldText(store->setup.db_path).empty())
      errors->push_back("setup, field db_path: the point database needs a path");
  }

  ImportList(doc, "networks", "network entry", NetFields(), &store->nets, errors);
  ImportList(doc, "keywords", "keyword", KeywordFields(), &store->keywords, errors);
  ImportList(doc, "points", "point", PointFields(), &store->points, errors);

  store->db_header_value = 0;
  auto header = doc.find("point_db_header");
  if (header != doc.end()) {
    // Negative numbers and fractions are not unsigned in the parsed document. The range test comes
    // before the narrowing to 32 bits, which would turn 4294967296 into 0.
    if (!header->is_number_unsigned() || header->get<uint64_t>() > 0xFFFFFFFFu) {
      errors->push_back("point_db_header: a whole number from 0 to 4294967295 is expected");
    } else {
      store->db_header_value = header->get<uint32_t>();
    }
  }
  return errors->size() == before;
}

}  // namespace kvx
