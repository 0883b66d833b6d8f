// Changing records field by field from NAME=VALUE texts.
//
// Contract: works on records in memory only; a refused assignment leaves the
// record unchanged and adds every problem, each naming its field.
#ifndef KVX_ADMIN_EDIT_H_
#define KVX_ADMIN_EDIT_H_

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kvx_admin/records_json.h"

namespace kvx {

// Applies NAME=VALUE assignments to the record at `rec`. Checks every
// assignment and the resulting record; false with the problems added to
// `errors` (each naming the field), leaving `rec` unchanged.
bool TryEditRecord(void* rec, size_t size, const std::vector<FieldDef>& fields,
                   const std::vector<std::string>& assignments, const std::string& where,
                   std::vector<std::string>* errors);
// The same on a JSON object (raw bytes of an assigned field are dropped);
// false with messages.
bool ApplyAssignments(nlohmann::ordered_json* obj, const std::vector<FieldDef>& fields,
                      const std::vector<std::string>& assignments, std::vector<std::string>* errors);

}  // namespace kvx

#endif  // KVX_ADMIN_EDIT_H_
