/*
 * Changes a record from command line assignments and prints records and field lists, each driven
 * by a table of FieldDef entries. Hex fields are left out of both listings.
 */
#include "record_edit.h"

#include <cstdio>

#include "commands.h"
#include "kvx_admin/edit.h"
#include "kvx_platform.h"
#include "kvx_text.h"

namespace kvx {

using json = nlohmann::ordered_json;

void EditRecord(void* rec, size_t size, const std::vector<FieldDef>& fields,
                const std::vector<std::string>& assignments, const std::string& where) {
  std::vector<std::string> errors;
  if (!TryEditRecord(rec, size, fields, assignments, where, &errors)) {
    for (const std::string& e : errors) std::fprintf(stderr, "%s\n", e.c_str());
    Fail(kExitRefused, _("nothing was changed"));
  }
}

void PrintRecord(const json& obj, const std::vector<FieldDef>& fields) {
  for (const FieldDef& f : fields) {
    if (f.kind == FieldKind::kHex) continue;
    auto v = obj.find(f.name);
    // A field missing from the object is skipped, so a partial object prints just what it holds.
    if (v == obj.end()) continue;
    // Values are UTF-8 here; the console takes code page 850.
    Say("%-20s %s\n", f.name, Utf8ToCp850(FieldValueText(*v)).c_str());
  }
}

void PrintFieldHelp(const std::vector<FieldDef>& fields) {
  // Indexed by the numeric value of FieldKind, so the order must follow the enum and a new kind
  // needs its entry here.
  static const char* kinds[] = {"text", "amount", "address", "yes/no", "number", "number",
                                "number", "number", "date", "date", "addresses", "hex"};
  for (const FieldDef& f : fields) {
    if (f.kind == FieldKind::kHex) continue;
    // The length column is filled just for text fields wider than 8, with one less than the width:
    // 36 shows 35, and 8 shows nothing.
    Say("%-20s %-4s %-10s %s\n", f.name,
                f.width > 8 && f.kind == FieldKind::kText ? std::to_string(f.width - 1).c_str() : "",
                kinds[static_cast<int>(f.kind)],
                *f.help != '\0' ? Utf8ToCp850(_(f.help)).c_str() : "");
  }
}

}  // namespace kvx
