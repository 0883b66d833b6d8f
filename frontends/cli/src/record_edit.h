// Records edited and shown on the command line.
#ifndef KVX_CLI_RECORD_EDIT_H_
#define KVX_CLI_RECORD_EDIT_H_

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kvx_admin/records_json.h"

namespace kvx {

// TryEditRecord for a command: on any error prints them and Fails with
// kExitRefused.
void EditRecord(void* rec, size_t size, const std::vector<FieldDef>& fields,
                const std::vector<std::string>& assignments, const std::string& where);

// "name  value" lines of a record's named fields (reserved bytes left out).
void PrintRecord(const nlohmann::ordered_json& obj, const std::vector<FieldDef>& fields);
void PrintFieldHelp(const std::vector<FieldDef>& fields);

}  // namespace kvx

#endif  // KVX_CLI_RECORD_EDIT_H_
