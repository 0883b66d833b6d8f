// The records as JSON objects with named fields, and back.
//
// Every record type has a table of its fields. A record becomes an object
// with one member per field: texts as UTF-8 strings, money as its text,
// switches as booleans, dates as ISO dates (null when not set; a birth year
// is shown in full), addresses as text, the point's address list as an array.
// Reserved ranges and the interactive program's template entries are hex
// strings (left out when all zero). Bytes that the named value alone cannot
// give back (bytes behind a text's NUL, a switch stored as 7, a date that
// does not exist) go into the member "raw" as the field's full hex bytes, so
// that a record comes back byte for byte.
//
// Contract: conversions in memory only, no lock, no file; a value that does
// not fit its field is refused with a message naming the field.
#ifndef KVX_ADMIN_RECORDS_JSON_H_
#define KVX_ADMIN_RECORDS_JSON_H_

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kvx_records.h"

namespace kvx {

enum class FieldKind {
  kText,     // code page 850 text
  kMoney,    // money text: empty, or [-]digits[,d[d]]
  kAddress,  // empty, or zone:net/node[.point]
  kSwitch,   // 32-bit switch as boolean
  kInt32,
  kUInt32,
  kUInt8,
  kUInt16,
  kDate,     // _CDATE with the full year
  kBorn,     // _CDATE with the year minus 1900
  kAkas,     // 30 numeric addresses, zone 0 ends the list
  kHex,      // bytes kept as they are
};

// One value of a field that takes a few numbers, each with its meaning.
struct FieldChoice {
  int64_t value;
  const char* label;
};

// How a form shows a field: editable, or only read (the run-time and
// interactive-program fields that mean nothing to the sysop's work; the
// command line still takes them by name).
enum class FieldUse { kEdit, kReadOnly };

struct FieldDef {
  const char* name;
  size_t offset;
  size_t width;
  FieldKind kind;
  int64_t min = 0;  // for the integer kinds (min == max: the type's range)
  int64_t max = 0;
  const char* help = "";
  // The words a form shows: its label (empty: the name), the values of an
  // enumeration as choices, and whether it is only read.
  const char* label = "";
  std::vector<FieldChoice> choices = {};
  FieldUse use = FieldUse::kEdit;
};

const std::vector<FieldDef>& SetupFields();
const std::vector<FieldDef>& NetFields();
const std::vector<FieldDef>& KeywordFields();
const std::vector<FieldDef>& PointFields();

const FieldDef* FindField(const std::vector<FieldDef>& fields, const std::string& name);

// The record at `rec` as a JSON object (with "raw" when needed).
nlohmann::ordered_json EncodeRecord(const void* rec, const std::vector<FieldDef>& fields);

// Fills `rec` (size bytes, zeroed first) from `obj`. Every problem is added
// to `errors` as "<where>, field <name>: <what>"; true when there was none.
// Members that are absent leave their bytes zero.
bool DecodeRecord(const nlohmann::ordered_json& obj, const std::vector<FieldDef>& fields, void* rec,
                  size_t size, const std::string& where, std::vector<std::string>* errors);

// One field's value from a command-line text (for `points add/set`): the text
// as the JSON value of the field's kind. False with a message.
bool FieldValueFromText(const FieldDef& f, const std::string& text, nlohmann::ordered_json* value,
                        std::string* error);

// The value of one field as a line of text (for `points show`).
std::string FieldValueText(const nlohmann::ordered_json& value);

// Dates and addresses as the tool writes and reads them.
std::string IsoDate(const _CDATE& d, bool born);
// "YYYY-MM-DD" (or "DD.MM.YYYY", as German readers write it) of a date
// that exists, with the full year; false with a message.
bool ParseDateText(const std::string& text, _CDATE* date, std::string* error);
// A date a person typed: "DD.MM.YYYY" (also "D.M.YYYY") as "YYYY-MM-DD";
// every other text as it is.
std::string IsoDateOfText(const std::string& text);
std::string AddressText(const _netaddr& a);
bool ParseAddress(const std::string& text, _netaddr* a);
// Empty, or an amount as typed: [-]digits with up to two decimals after a
// comma or full stop (kvx::Money::ReadTyped).
bool IsMoneyText(const std::string& text);

}  // namespace kvx

#endif  // KVX_ADMIN_RECORDS_JSON_H_
