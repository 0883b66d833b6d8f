/*
 * Applies NAME=VALUE assignments to a record by way of its JSON form. TryEditRecord encodes the
 * record, lets ApplyAssignments change the object, and decodes that into a separate buffer, which
 * replaces the record only if neither step added an error.
 */
#include "kvx_admin/edit.h"

#include <cstdio>
#include <cstring>

#include "kvx_admin/store.h"
#include "kvx_i18n.h"
#include "kvx_text.h"

using json = nlohmann::ordered_json;

namespace kvx {

// A bad assignment is reported and the rest are still tried, so on false `obj` may already hold
// some new values.
bool ApplyAssignments(json* obj, const std::vector<FieldDef>& fields,
                      const std::vector<std::string>& assignments, std::vector<std::string>* errors) {
  const size_t before = errors->size();
  for (const std::string& a : assignments) {
    // Only the first '=' separates: "a=b=c" gives field "a" the text "b=c".
    const size_t eq = a.find('=');
    if (eq == std::string::npos) {
      errors->push_back(Format(_("\"%s\": NAME=VALUE expected"), a.c_str()));
      continue;
    }
    const std::string name = a.substr(0, eq);
    const FieldDef* f = FindField(fields, name);
    if (f == nullptr) {
      errors->push_back(Format(_("%s: no such field"), name.c_str()));
      continue;
    }
    json value;
    std::string error;
    if (!FieldValueFromText(*f, a.substr(eq + 1), &value, &error)) {
      errors->push_back(error);
      continue;
    }
    (*obj)[name] = value;
    // Drops the field's entry under "raw", so that no former value stays beside the new one.
    auto raw = obj->find("raw");
    if (raw != obj->end()) {
      raw->erase(name);
      if (raw->empty()) obj->erase("raw");
    }
  }
  return errors->size() == before;
}

bool TryEditRecord(void* rec, size_t size, const std::vector<FieldDef>& fields,
                   const std::vector<std::string>& assignments, const std::string& where,
                   std::vector<std::string>* errors) {
  json obj = EncodeRecord(rec, fields);
  const size_t before = errors->size();
  std::vector<unsigned char> result(size);
  if (ApplyAssignments(&obj, fields, assignments, errors)) {
    DecodeRecord(obj, fields, result.data(), size, where, errors);
  }
  if (errors->size() != before) return false;
  std::memcpy(rec, result.data(), size);
  return true;
}

}  // namespace kvx
