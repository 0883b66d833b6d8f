// Changing records field by field from NAME=VALUE texts, and showing them.
#ifndef KVX_TOOLS_EDIT_H_
#define KVX_TOOLS_EDIT_H_

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "records_json.h"

namespace kvx {

// Applies NAME=VALUE assignments to the record at `rec`. Checks every
// assignment and the resulting record; false with the problems added to
// `errors` (each naming the field), leaving `rec` unchanged.
bool TryEditRecord(void* rec, size_t size, const std::vector<FieldDef>& fields,
                   const std::vector<std::string>& assignments, const std::string& where,
                   std::vector<std::string>* errors);
// The same for a command: on any error prints them and Fails with
// kExitRefused.
void EditRecord(void* rec, size_t size, const std::vector<FieldDef>& fields,
                const std::vector<std::string>& assignments, const std::string& where);

// The same on a JSON object (raw bytes of an assigned field are dropped);
// false with messages.
bool ApplyAssignments(nlohmann::ordered_json* obj, const std::vector<FieldDef>& fields,
                      const std::vector<std::string>& assignments, std::vector<std::string>* errors);

// "name  value" lines of a record's named fields (reserved bytes left out).
void PrintRecord(const nlohmann::ordered_json& obj, const std::vector<FieldDef>& fields);
void PrintFieldHelp(const std::vector<FieldDef>& fields);

}  // namespace kvx

#endif  // KVX_TOOLS_EDIT_H_
