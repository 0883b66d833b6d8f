/*
 * Turns a store into one JSON document and back, and describes in words how one store differs from
 * another. Export and import go through the same field tables, so a record is written and read by
 * the same definitions. Import fills the caller's store as it goes and gathers errors in a list,
 * so one run can report several. Fingerprints tie a document to the data files: a caller puts the
 * result of FileFingerprints under "fingerprints", and StaleFiles later compares that part with
 * the files on disk.
 */
#include "kvx_admin/document.h"

#include <cstring>

#include "kvx_fingerprint.h"
#include "kvx_platform.h"
#include "kvx_point_names.h"
#include "kvx_text.h"
#include "kvx_admin/records_json.h"

using json = nlohmann::ordered_json;

namespace kvx {
namespace {

// Replaces *out with the records under `member`. A record that fails to decode is still appended,
// so the list is usable only if no error was added.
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
  // Entries are counted from 1 in messages: the third point is "point 3", followed by its names in
  // parentheses when the entry has both as strings.
  size_t n = 0;
  for (const json& item : *it) {
    ++n;
    Rec rec;
    std::string where = std::string(what) + " " + std::to_string(n);
    if (item.is_object()) {
      auto first = item.find("firstname");
      auto last = item.find("name");
      if (first != item.end() && first->is_string() && last != item.end() && last->is_string())
        where += " (" + first->get<std::string>() + " " + last->get<std::string>() + ")";
    }
    DecodeRecord(item, fields, &rec, sizeof rec, where, errors);
    out->push_back(rec);
  }
}

}  // namespace

std::string PointLabel(const Store& store, size_t index) {
  std::string s = PointAddressText(store.points[index]);
  const std::string name = PointDisplayName(store.points[index]);
  if (!name.empty()) s += " (" + Cp850ToUtf8(name) + ")";
  return s;
}

// Writes every part that ImportDocument reads, with an empty list as []. The fingerprints are left
// to the caller.
json ExportDocument(const Store& store) {
  json doc;
  doc["format"] = kDocumentFormat;
  doc["version"] = kDocumentVersion;
  doc["setup"] = EncodeRecord(&store.setup, SetupFields());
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

// Returns true when this call added no error; errors already in the list do not count. On false
// the store may be partly overwritten, so the caller must not go on using it.
bool ImportDocument(const json& doc, Store* store, std::vector<std::string>* errors) {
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
  // An unknown key is an error because an absent list counts as empty: "keyword" instead of
  // "keywords" would otherwise silently drop all keywords. "fingerprints" is accepted here but not
  // read.
  for (const auto& [key, value] : doc.items()) {
    if (key != "format" && key != "version" && key != "setup" && key != "networks" &&
        key != "keywords" && key != "point_db_header" && key != "points" &&
        key != "fingerprints") {
      errors->push_back(key + ": no such part of an installation document");
    }
  }

  auto setup = doc.find("setup");
  if (setup == doc.end()) {
    errors->push_back("setup: missing");
  } else if (DecodeRecord(*setup, SetupFields(), &store->setup, sizeof store->setup, "setup",
                          errors)) {
    // These two fields are looked at only after the setup decoded without error, so a bad record
    // does not bring follow-up messages.
    if (FieldText(store->setup.version) != KVX_VERSION_TAG)
      errors->push_back("setup, field version: \"" KVX_VERSION_TAG "\" expected");
    if (FieldText(store->setup.db_path).empty())
      errors->push_back("setup, field db_path: the point database needs a path");
  }

  ImportList(doc, "networks", "network entry", NetFields(), &store->nets, errors);
  ImportList(doc, "keywords", "keyword", KeywordFields(), &store->keywords, errors);
  ImportList(doc, "points", "point", PointFields(), &store->points, errors);

  // A document without this part gives 0, not the value the store held before.
  store->db_header_value = 0;
  auto header = doc.find("point_db_header");
  if (header != doc.end()) {
    // The unsigned test turns away negative numbers, fractions and strings. The value is compared
    // as 64 bits before it is narrowed, since 4294967296 would become 0 in 32 bits.
    if (!header->is_number_unsigned() || header->get<uint64_t>() > 0xFFFFFFFFu) {
      errors->push_back("point_db_header: a whole number from 0 to 4294967295 is expected");
    } else {
      store->db_header_value = header->get<uint32_t>();
    }
  }
  return errors->size() == before;
}

namespace {

struct DataFile {
  const char* key;
  std::string path;
};

// The keys link a recorded fingerprint to its file, so FileFingerprints and StaleFiles both take
// them from here.
std::vector<DataFile> DataFilesOf(const Store& store) {
  return {{"setup", store.SetupPath()},
          {"networks", store.NetPath()},
          {"keywords", store.KeywordPath()},
          {"points", store.PointPath()}};
}

// The named fields whose values differ, as "name: old -> new".
std::vector<std::string> FieldChanges(const void* before, const void* after, size_t size,
                                      const std::vector<FieldDef>& fields) {
  const json a = EncodeRecord(before, fields), b = EncodeRecord(after, fields);
  std::vector<std::string> out;
  for (const FieldDef& f : fields) {
    auto x = a.find(f.name), y = b.find(f.name);
    // A field missing from the encoded record counts as empty text.
    const std::string old_text = x == a.end() ? "" : FieldValueText(*x);
    const std::string new_text = y == b.end() ? "" : FieldValueText(*y);
    if (old_text == new_text) continue;
    // Passwords are named, never shown.
    if (std::string(f.name).rfind("pw", 0) == 0) out.push_back(std::string(f.name) + " (changed)");
    else if (f.kind == FieldKind::kHex) out.push_back(std::string(f.name) + " (bytes changed)");
    else out.push_back(std::string(f.name) + ": " + old_text + " -> " + new_text);
  }
  // Bytes can differ where no field's text does; this line keeps such a change from going
  // unreported.
  if (out.empty() && std::memcmp(before, after, size) != 0) out.push_back("(stored bytes changed)");
  return out;
}

}  // namespace

json FileFingerprints(const Store& store) {
  json out = json::object();
  for (const DataFile& f : DataFilesOf(store)) out[f.key] = FileFingerprint(f.path);
  return out;
}

// Lists the files that differ from what the document recorded. A file that does not exist is
// skipped, while an existing one without a recorded fingerprint counts as stale, because `then`
// stays empty.
std::vector<std::string> StaleFiles(const json& doc, const Store& current) {
  std::vector<std::string> stale;
  auto recorded = doc.find("fingerprints");
  for (const DataFile& f : DataFilesOf(current)) {
    const std::string now = FileFingerprint(f.path);
    if (now == kNoFile) continue;
    std::string then;
    if (recorded != doc.end() && recorded->is_object()) {
      auto it = recorded->find(f.key);
      if (it != recorded->end() && it->is_string()) then = it->get<std::string>();
    }
    if (then != now) {
      // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
      const std::string name = f.path.substr(f.path.rfind('/') + 1);
      stale.push_back(name + " (" + f.path + ")");
    }
  }
  return stale;
}

// The setup is compared field by field, networks and keywords each as a whole, and points one by
// one by address.
std::vector<std::string> DescribeChanges(const Store& before, const Store& after) {
  std::vector<std::string> lines;
  for (const std::string& c : FieldChanges(&before.setup, &after.setup, sizeof(_TGlobsetup), SetupFields())) {
    lines.push_back("setup: " + c);
  }
  // The sizes are compared first, so memcmp never reads past the shorter list. An edit that keeps
  // the count reads "3 -> 3 (replaced)".
  if (before.nets.size() != after.nets.size() ||
      std::memcmp(before.nets.data(), after.nets.data(), before.nets.size() * sizeof(_TNet)) != 0) {
    lines.push_back("network entries: " + std::to_string(before.nets.size()) + " -> " +
                    std::to_string(after.nets.size()) + " (replaced)");
  }
  if (before.keywords.size() != after.keywords.size() ||
      std::memcmp(before.keywords.data(), after.keywords.data(),
                  before.keywords.size() * sizeof(_TKeyword)) != 0) {
    lines.push_back("keywords: " + std::to_string(before.keywords.size()) + " -> " +
                    std::to_string(after.keywords.size()) + " (replaced)");
  }
  // A point is the same point when its address is; an address that two
  // points of the old list share names neither.
  const PointIndex old_points(before.points);
  std::vector<bool> matched(before.points.size(), false);
  for (size_t i = 0; i < after.points.size(); ++i) {
    const std::vector<size_t>& old = old_points.At(FieldText(after.points[i].mailaka));
    // With two old points at one address, a new point there is listed as "add" and both old ones
    // as "remove", even if nothing changed. A point given a new, unused address likewise shows as
    // one add and one remove.
    if (old.size() != 1) {
      lines.push_back("add " + PointLabel(after, i));
      continue;
    }
    matched[old[0]] = true;
    const _TPointstruct& was = before.points[old[0]];
    if (std::memcmp(&was, &after.points[i], sizeof was) == 0) continue;
    const std::vector<std::string> changes =
        FieldChanges(&was, &after.points[i], sizeof(_TPointstruct), PointFields());
    if (!changes.empty()) {
      std::string line = "change " + PointLabel(after, i) + ":";
      for (const std::string& c : changes) line += "\n    " + c;
      lines.push_back(line);
    }
  }
  for (size_t i = 0; i < before.points.size(); ++i) {
    if (!matched[i]) lines.push_back("remove " + PointLabel(before, i));
  }
  return lines;
}

}  // namespace kvx
