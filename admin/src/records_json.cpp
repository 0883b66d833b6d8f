/*
 * Converts the fixed-layout binary records of setup, networks, keywords and points to JSON and
 * back, and typed text to field values. A table of FieldDef entries per record type gives each
 * field's name, offset, width and kind; EncodeRecord and DecodeRecord walk such a table and leave
 * single fields to EncodeValue and DecodeValue. Encoding decodes each value again as a test, and
 * where the bytes do not come back exactly it adds them as hex under "raw", so that a round trip
 * keeps them. Input from a person goes through FieldValueFromText first, which only shapes the
 * value; ranges and formats are checked when the record is decoded.
 */
#include "kvx_admin/records_json.h"

#include <cctype>
#include <cstring>
#include <limits>

#include "kvx_i18n.h"
#include "kvx_money.h"
#include "kvx_platform.h"

using json = nlohmann::ordered_json;

namespace kvx {
namespace {

// The member's name becomes the JSON key through #f, so renaming a struct member changes the JSON
// format as well. The trailing arguments are minimum, maximum and help text; where they are left
// out, FieldDef's remaining members are value-initialized or take their defaults.
#define F(T, f, kind, ...) FieldDef{#f, offsetof(T, f), sizeof(T::f), FieldKind::kind, __VA_ARGS__}
// Takes the key separately, because for an array element #f would give "templates[0]" as the name.
#define FN(name, T, f, kind, ...) \
  FieldDef{name, offsetof(T, f), sizeof(T::f), FieldKind::kind, __VA_ARGS__}

constexpr int64_t kNoRange = 0;

// Two lower-case digits per byte, high half first and in memory order: the bytes 0x0a 0xff give
// "0aff". A multi-byte number therefore appears in the byte order of the machine that holds it.
std::string Hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Returns 0 to 15, or -1 for a character that is no hex digit. Both letter cases are accepted,
// although Hex writes lower case only.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text must cover exactly n bytes; shorter text is not padded. If a bad digit turns up later
// on, the bytes before it have already been written to `out`, so after a failure the target must
// not be used.
bool Unhex(const std::string& text, unsigned char* out, size_t n, std::string* error) {
  if (text.size() != 2 * n) {
    *error = Format(_("hex bytes: %zu digits, %zu expected"), text.size(), static_cast<size_t>(2 * n));
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    // Each byte comes from the digits at 2i and 2i+1: for "0aff" and i = 1 these are 'f' and 'f',
    // which give 15 * 16 + 15 = 255.
    int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      *error = Format(_("hex bytes: \"%s\" is not a hex byte"), text.substr(2 * i, 2).c_str());
      return false;
    }
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

bool AllZero(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// Widens a stored number to int64_t, which holds the full range of each kind. Signedness matters
// here: four bytes of 0xff read as -1 for kInt32 but as 4294967295 for kUInt32. The copy through
// memcpy lets `p` point anywhere in a byte buffer, without regard to alignment.
int64_t ReadInt(const unsigned char* p, FieldKind kind) {
  switch (kind) {
    case FieldKind::kInt32: { int32_t v; std::memcpy(&v, p, 4); return v; }
    case FieldKind::kSwitch:
    case FieldKind::kUInt32: { uint32_t v; std::memcpy(&v, p, 4); return v; }
    case FieldKind::kUInt16: { uint16_t v; std::memcpy(&v, p, 2); return v; }
    case FieldKind::kUInt8: return p[0];
    default: return 0;
  }
}

// Narrows without any check, so the caller must have tested the range before: 256 written as
// kUInt8 would be stored as 0. A switch takes four bytes, like kUInt32.
void WriteInt(unsigned char* p, FieldKind kind, int64_t v) {
  switch (kind) {
    case FieldKind::kInt32: { int32_t x = static_cast<int32_t>(v); std::memcpy(p, &x, 4); break; }
    case FieldKind::kSwitch:
    case FieldKind::kUInt32: { uint32_t x = static_cast<uint32_t>(v); std::memcpy(p, &x, 4); break; }
    case FieldKind::kUInt16: { uint16_t x = static_cast<uint16_t>(v); std::memcpy(p, &x, 2); break; }
    case FieldKind::kUInt8: p[0] = static_cast<unsigned char>(v); break;
    default: break;
  }
}

// The limits used for a number field whose table entry sets no range of its own. Kinds that are
// not plain numbers get 0 to 0.
void TypeRange(FieldKind kind, int64_t* lo, int64_t* hi) {
  switch (kind) {
    case FieldKind::kInt32: *lo = std::numeric_limits<int32_t>::min(); *hi = std::numeric_limits<int32_t>::max(); break;
    case FieldKind::kUInt32: *lo = 0; *hi = std::numeric_limits<uint32_t>::max(); break;
    case FieldKind::kUInt16: *lo = 0; *hi = 65535; break;
    case FieldKind::kUInt8: *lo = 0; *hi = 255; break;
    default: *lo = *hi = 0; break;
  }
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table directly. Both callers test the month earlier in
// the same condition and rely on short-circuit evaluation.
int DaysIn(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// "YYYY-MM-DD" of an existing date into `d`.
bool ParseIsoDate(const std::string& s, bool born, _CDATE* d, std::string* error) {
  // Does no bounds check of its own; it may be called only after the length of 10 is established,
  // which the condition below does first.
  auto digits = [&](size_t at, size_t n) {
    for (size_t i = at; i < at + n; ++i)
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
  };
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !digits(0, 4) || !digits(5, 2) ||
      !digits(8, 2)) {
    *error = Format(_("\"%s\" is not a date of the form YYYY-MM-DD"), s.c_str());
    return false;
  }
  // The form check has left digits only, so std::stoi cannot throw here.
  int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(5, 2)), day = std::stoi(s.substr(8, 2));
  // The month has to be tested before DaysIn uses it as an index. 1900-02-29 is refused, because
  // 1900 is divisible by 100 but not by 400; 2000-02-29 passes.
  if (m < 1 || m > 12 || day < 1 || day > DaysIn(y, m) || y < 1) {
    *error = Format(_("\"%s\" is no date that exists"), s.c_str());
    return false;
  }
  // Birth years are stored as an offset from 1900 in an unsigned field: 1965 becomes 65, and 1899
  // would wrap around to a huge number.
  if (born && y < 1900) {
    *error = Format(_("\"%s\": a birth year before 1900 cannot be stored"), s.c_str());
    return false;
  }
  d->day = static_cast<uint8_t>(day);
  d->month = static_cast<uint8_t>(m);
  d->year = static_cast<uint16_t>(born ? y - 1900 : y);
  return true;
}

// Reads decimal digits from *at onwards and leaves *at on the first character that is not one, so
// that ParseAddress can go on from there. No digit at all counts as failure. `*v` is set only if
// the number stays within 65535.
bool ParseNumber(const std::string& s, size_t* at, uint32_t* v) {
  size_t start = *at;
  uint64_t n = 0;
  while (*at < s.size() && std::isdigit(static_cast<unsigned char>(s[*at]))) {
    n = n * 10 + static_cast<uint64_t>(s[*at] - '0');
    // Tested after every digit, so `n` cannot overflow however long the run of digits is, and the
    // result fits the 16-bit parts of an address.
    if (n > 65535) return false;
    ++*at;
  }
  *v = static_cast<uint32_t>(n);
  return *at > start;
}

// The JSON value of one field's bytes.
json EncodeValue(const FieldDef& f, const unsigned char* p) {
  switch (f.kind) {
    case FieldKind::kText:
    case FieldKind::kMoney:
    case FieldKind::kAddress: {
      // strnlen stops at the field's width, as a stored text may fill the field without a closing
      // NUL. Bytes behind the NUL do not show up in the value; EncodeRecord notices them when it
      // compares.
      std::string_view text(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), f.width));
      return Cp850ToUtf8(text);
    }
    // Any nonzero number reads as true, but DecodeValue writes 1. A stored 2 therefore gives true
    // plus a raw entry.
    case FieldKind::kSwitch: return ReadInt(p, f.kind) != 0;
    case FieldKind::kInt32:
    case FieldKind::kUInt32:
    case FieldKind::kUInt8:
    case FieldKind::kUInt16: return ReadInt(p, f.kind);
    case FieldKind::kDate:
    case FieldKind::kBorn: {
      _CDATE d;
      std::memcpy(&d, p, sizeof d);
      std::string iso = IsoDate(d, f.kind == FieldKind::kBorn);
      // Both an empty date and one that does not exist, such as 31 February, become null. Null
      // decodes to zeros, so the impossible date differs from its bytes and survives in "raw".
      return iso.empty() ? json(nullptr) : json(iso);
    }
    case FieldKind::kAkas: {
      json list = json::array();
      // The loop does not consult f.width. The 30 here, the limit in DecodeValue and the size of
      // the address array have to agree.
      for (size_t i = 0; i < 30; ++i) {
        _netaddr a;
        std::memcpy(&a, p + i * sizeof a, sizeof a);
        // Zone 0 ends the list; a list of 30 entries has no end mark. ParseAddress refuses zone 0,
        // so an entry that comes from JSON cannot cut the list short.
        if (a.zone == 0) break;
        list.push_back(AddressText(a));
      }
      return list;
    }
    case FieldKind::kHex: return Hex(p, f.width);
  }
  return nullptr;
}

// Stores `v` into the zeroed bytes `p` of field `f`.
bool DecodeValue(const FieldDef& f, const json& v, unsigned char* p, std::string* error) {
  // The cases below write only the bytes they need and count on the rest being zero: the NUL after
  // a text, the end of an address list, an empty date. Passing a buffer with old contents would
  // leave remains of them in the record.
  switch (f.kind) {
    case FieldKind::kText:
    case FieldKind::kMoney:
    case FieldKind::kAddress: {
      if (!v.is_string()) {
        *error = _("a text is expected");
        return false;
      }
      const std::string utf8 = v.get<std::string>();
      const std::string text = Utf8ToCp850(utf8);
      if (text.find('\0') != std::string::npos) {
        *error = _("the text holds a NUL character");
        return false;
      }
      // Converting back and comparing finds characters that were lost or replaced in code page
      // 850, so such a text is refused instead of being stored changed.
      if (Cp850ToUtf8(text) != utf8) {
        *error = Format(_("\"%s\" holds a character that code page 850 does not have"), utf8.c_str());
        return false;
      }
      // One byte is reserved for the closing NUL: a field of width 16 takes 15 characters. The
      // count is of code page 850 bytes, not UTF-8 bytes, so an umlaut counts once.
      if (text.size() > f.width - 1) {
        *error = Format(_("\"%s\" has %zu characters, the field holds at most %zu"), utf8.c_str(),
                        text.size(), static_cast<size_t>(f.width - 1));
        return false;
      }
      if (f.kind == FieldKind::kMoney && !IsMoneyText(text)) {
        *error = Format(_("\"%s\" is no amount (digits with up to two decimals after a comma, e.g. "
                          "-2,50)"),
                        utf8.c_str());
        return false;
      }
      _netaddr a{};
      // The parsed address serves as a check only; the field keeps the text as it was given. An
      // empty text is allowed and means no address.
      if (f.kind == FieldKind::kAddress && !text.empty() && !ParseAddress(text, &a)) {
        *error = Format(_("\"%s\" is no address of the form zone:net/node.point"), utf8.c_str());
        return false;
      }
      std::memcpy(p, text.data(), text.size());
      return true;
    }
    case FieldKind::kSwitch:
      if (!v.is_boolean()) {
        *error = _("true or false is expected");
        return false;
      }
      WriteInt(p, f.kind, v.get<bool>() ? 1 : 0);
      return true;
    case FieldKind::kInt32:
    case FieldKind::kUInt32:
    case FieldKind::kUInt8:
    case FieldKind::kUInt16: {
      int64_t lo = f.min, hi = f.max;
      // Equal limits, 0 and 0 in the tables, mean that the field has no range of its own, so the
      // range of its type applies. A field can thus not be limited to one single value.
      if (lo == hi) TypeRange(f.kind, &lo, &hi);
      // The unsigned comparison must come before get<int64_t>(): 18446744073709551615 would turn
      // into -1 there and pass the upper limit. A number with a fraction, even 5.0, is refused
      // because it is not an integer in JSON.
      if (!v.is_number_integer() ||
          (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(hi)) ||
          v.get<int64_t>() < lo || v.get<int64_t>() > hi) {
        *error = Format(_("%s is not a whole number from %lld to %lld"),
                        (v.is_number() ? v.dump() : std::string(_("the value"))).c_str(),
                        static_cast<long long>(lo), static_cast<long long>(hi));
        return false;
      }
      WriteInt(p, f.kind, v.get<int64_t>());
      return true;
    }
    case FieldKind::kDate:
    case FieldKind::kBorn: {
      // The bytes are already zero, which is how a missing date is stored.
      if (v.is_null()) return true;
      if (!v.is_string()) {
        *error = _("a date YYYY-MM-DD or null is expected");
        return false;
      }
      _CDATE d{};
      if (!ParseIsoDate(v.get<std::string>(), f.kind == FieldKind::kBorn, &d, error)) return false;
      std::memcpy(p, &d, sizeof d);
      return true;
    }
    case FieldKind::kAkas: {
      if (!v.is_array() || v.size() > 30) {
        *error = _("a list of at most 30 addresses is expected");
        return false;
      }
      // Entries are written as they are parsed, so a bad third entry leaves the first two in the
      // buffer. The caller has to discard the record on failure.
      for (size_t i = 0; i < v.size(); ++i) {
        _netaddr a{};
        if (!v[i].is_string() || !ParseAddress(v[i].get<std::string>(), &a)) {
          *error = Format(_("entry %zu %s is no address of the form zone:net/node.point"), i + 1,
                          v[i].dump().c_str());
          return false;
        }
        std::memcpy(p + i * sizeof a, &a, sizeof a);
      }
      return true;
    }
    case FieldKind::kHex:
      if (!v.is_string()) {
        *error = _("a text of hex bytes is expected");
        return false;
      }
      return Unhex(v.get<std::string>(), p, f.width, error);
  }
  return false;
}

}  // namespace

// Accepts DD.MM.YYYY as well as YYYY-MM-DD. Text in neither form passes through IsoDateOfText
// unchanged and gets its error message from ParseIsoDate. The year is stored in full, not as an
// offset from 1900.
bool ParseDateText(const std::string& text, _CDATE* date, std::string* error) {
  return ParseIsoDate(IsoDateOfText(text), false, date, error);
}

// Only rearranges: "1.2.1999" becomes "1999-02-01", and "99.99.1999" becomes "1999-99-99", which
// is left for ParseIsoDate to refuse. Anything not in the form D.M.YYYY is returned as it came.
std::string IsoDateOfText(const std::string& text) {
  unsigned d = 0, m = 0, y = 0;
  int end = 0;
  // sscanf alone is too lenient: %u also takes signs and leading blanks, hence the search for
  // them, and %n shows whether text is left over. The last test demands a four-digit year: in
  // "1.2.1999" the last dot is at 3 and 8 - 3 = 5, while "1.2.99" gives 3 and stays unchanged.
  if (text.size() > 10 || std::sscanf(text.c_str(), "%2u.%2u.%4u%n", &d, &m, &y, &end) != 3 ||
      static_cast<size_t>(end) != text.size() || text.find_first_of("+- ") != std::string::npos ||
      text.size() - text.rfind('.') != 5) {
    return text;
  }
  char iso[16];
  std::snprintf(iso, sizeof iso, "%04u-%02u-%02u", y, m, d);
  return iso;
}

// Returns an empty string for an unset date and equally for one that does not exist, so callers
// cannot tell the two apart. With `born` the stored year counts from 1900, so 65 is shown as 1965.
std::string IsoDate(const _CDATE& d, bool born) {
  if (d.day == 0 && d.month == 0 && d.year == 0) return "";
  const int year = born ? d.year + 1900 : d.year;
  // The order matters: DaysIn may only see a month from 1 to 12. The limit of 9999 keeps the year
  // at four digits, the only length ParseIsoDate reads.
  if (d.month < 1 || d.month > 12 || d.day < 1 || year < 1 || year > 9999 ||
      d.day > DaysIn(year, d.month)) {
    return "";
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, d.month, d.day);
  return buf;
}

std::string AddressText(const _netaddr& a) {
  std::string s = std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node);
  // Point 0 is left out, so "2:240/100.0" comes back as "2:240/100".
  if (a.point) s += "." + std::to_string(a.point);
  return s;
}

// Takes zone:net/node with an optional .point, each part up to 65535. For "2:240/100.10" the steps
// read 2, 240, 100 and 10, and each `at++` moves past a separator. `*a` is written only on
// success.
bool ParseAddress(const std::string& s, _netaddr* a) {
  size_t at = 0;
  uint32_t zone, net, node, point = 0;
  if (!ParseNumber(s, &at, &zone) || at >= s.size() || s[at++] != ':') return false;
  if (!ParseNumber(s, &at, &net) || at >= s.size() || s[at++] != '/') return false;
  if (!ParseNumber(s, &at, &node)) return false;
  // Without a point part `point` keeps its 0. A dot with no digits after it is an error.
  if (at < s.size()) {
    if (s[at++] != '.' || !ParseNumber(s, &at, &point)) return false;
  }
  // Trailing characters are refused, and so is zone 0, which marks the end of an address list in
  // the record.
  if (at != s.size() || zone == 0) return false;
  *a = _netaddr{static_cast<uint16_t>(zone), static_cast<uint16_t>(net),
                static_cast<uint16_t>(node), static_cast<uint16_t>(point)};
  return true;
}

// An empty text passes, so an amount may be left blank.
bool IsMoneyText(const std::string& s) { return s.empty() || Money::ReadTyped(s).has_value(); }

// Built at the first call and kept for the life of the program, so references to the table and
// pointers from FindField stay valid; the other tables work the same way. The order of entries is
// the order of the keys in the JSON. A pair 0, 0 means no special range.
const std::vector<FieldDef>& SetupFields() {
  using T = _TGlobsetup;
  static const std::vector<FieldDef> fields = {
      F(T, res_0, kHex),
      F(T, copy_aka, kAddress, 0, 0, N_("address that receives a copy of the sysop mail")),
      F(T, copy_name, kText, 0, 0, N_("recipient name of that copy")),
      F(T, attr_local, kSwitch, 0, 0, N_("letters: local")),
      F(T, attr_private, kSwitch, 0, 0, N_("letters: private")),
      F(T, attr_crash, kSwitch, 0, 0, N_("letters: crash")),
      F(T, attr_kill, kSwitch, 0, 0, N_("letters: kill/sent")),
      F(T, attr_direct, kSwitch, 0, 0, N_("letters: hold and crash")),
      F(T, attr_rrq, kSwitch, 0, 0, N_("letters: return receipt request")),
      F(T, robot_attr_local, kSwitch, 0, 0, N_("robot mails: local")),
      F(T, robot_attr_private, kSwitch, 0, 0, N_("robot mails: private")),
      F(T, robot_attr_crash, kSwitch, 0, 0, N_("robot mails: crash")),
      F(T, robot_attr_kill, kSwitch, 0, 0, N_("robot mails: kill/sent")),
      F(T, robot_attr_direct, kSwitch, 0, 0, N_("robot mails: hold and crash")),
      F(T, res_177, kHex),
      F(T, show_preview, kSwitch, 0, 0, N_("interactive program only")),
      F(T, res_213, kHex),
      F(T, use_msgid, kSwitch, 0, 0, N_("write MSGID lines")),
      F(T, dun1_day, kUInt32, 0, 31, N_("first reminder not before this day")),
      F(T, dun2_day, kUInt32, 0, 31, N_("second reminder not before this day")),
      F(T, passive_day, kUInt32, 0, 31, N_("passive switching not before this day")),
      F(T, dun1_months, kUInt32, 0, 0, N_("first reminder when the debt exceeds this many fees")),
      F(T, dun2_months, kUInt32, 0, 0, N_("the same for the second reminder")),
      F(T, passive_months, kUInt32, 0, 0, N_("the same for passive switching")),
      F(T, monthinfo_day, kInt32, 0, 31, N_("day of the monthly information (0: never)")),
      F(T, ul_stage1, kInt32, 0, 0, N_("level at the first reminder")),
      F(T, ul_stage2, kInt32, 0, 0, N_("level at the second reminder")),
      F(T, ul_passive, kInt32, 0, 0, N_("level when passive")),
      F(T, res_265, kHex),
      F(T, sysopinfo_day, kInt32, 0, 31, N_("day of the sysop information (0: never)")),
      F(T, log_on, kSwitch, 0, 0, N_("keep a log file")),
      F(T, res_277, kHex),
      F(T, mailaka, kAddress, 0, 0, N_("the system's own address")),
      F(T, res_333, kHex),
      F(T, name, kText, 0, 0, N_("the sysop's last name")),
      F(T, firstname, kText, 0, 0, N_("the sysop's first name")),
      F(T, res_476, kHex),
      F(T, sysname, kText, 0, 0, N_("the system's name")),
      F(T, mailrobot, kText, 0, 0, N_("name of the uplinks' mail robot")),
      F(T, mailrobot_active, kText),
      F(T, mailrobot_passive, kText),
      F(T, mailrobot_pwcmd, kText),
      F(T, filerobot, kText, 0, 0, N_("name of the uplinks' file robot")),
      F(T, filerobot_active, kText),
      F(T, filerobot_passive, kText),
      F(T, filerobot_pwcmd, kText),
      F(T, res_1088, kHex),
      F(T, db_path, kText, 0, 0, N_("the point database")),
      F(T, log_path, kText, 0, 0, N_("the log file")),
      F(T, netmail_path, kText, 0, 0, N_("the netmail area")),
      F(T, res_4423, kHex),
      F(T, netmail_is_msg, kSwitch, 0, 0, N_("*.MSG directory (false: Squish)")),
      FN("template_0", T, templates[0], kHex),
      FN("template_reminder1", T, templates[kTplReminder1], kText),
      FN("template_reminder2", T, templates[kTplReminder2], kText),
      FN("template_monthinfo", T, templates[kTplMonthInfo], kText),
      FN("template_4", T, templates[4], kHex),
      FN("template_passive", T, templates[kTplPassive], kText),
      FN("template_6", T, templates[6], kHex),
      FN("template_birthday", T, templates[kTplBirthday], kText),
      FN("template_8", T, templates[8], kHex),
      FN("template_sysopinfo", T, templates[kTplSysopInfo], kText),
      F(T, res_7001, kHex),
      F(T, fee_month, kUInt8, 0, 12, N_("month of the last fee deduction")),
      F(T, fee_year, kUInt16, 0, 0, N_("year of the last fee deduction")),
      F(T, res_7005, kHex),
      F(T, last_run, kDate, 0, 0, N_("date of the last daily run")),
      F(T, version, kText),
  };
  return fields;
}

const std::vector<FieldDef>& NetFields() {
  using T = _TNet;
  // `kind` has no range here, so any 32-bit number is accepted, not just the one that the help
  // text explains.
  static const std::vector<FieldDef> fields = {
      F(T, res_0, kHex),
      F(T, uplink, kAddress, 0, 0, N_("address of the uplink")),
      F(T, downlink_mask, kText, 0, 0, N_("addresses served through it, ? for any one character")),
      F(T, kind, kInt32, 0, 0, N_("4: an uplink entry")),
      F(T, res_559, kHex),
  };
  return fields;
}

const std::vector<FieldDef>& KeywordFields() {
  using T = _TKeyword;
  static const std::vector<FieldDef> fields = {
      F(T, keyword, kText, 0, 0, N_("the keyword (empty matches every request)")),
      F(T, file, kText, 0, 0, N_("template (action 1) or program (action 3)")),
      F(T, params, kText, 0, 0, N_("parameters of action 3")),
      F(T, action, kInt32, 0, 0, N_("1 letter, 3 program, other: nothing")),
  };
  return fields;
}

// The point's fields with the words of the forms: a label, a line of help
// and, for the numbers that stand for a state, their meanings.
#define P(f, kind, lo, hi, label, help, ...) \
  FieldDef{#f, offsetof(T, f), sizeof(T::f), FieldKind::kind, lo, hi, help, label, __VA_ARGS__}

// P takes the label before the help text, while FieldDef holds them the other way round; the macro
// swaps them. Optional extras are the meanings of a number and then the field's use, so a
// read-only field without meanings needs an empty {} in between. Neither EncodeRecord nor
// DecodeRecord looks at these extras.
const std::vector<FieldDef>& PointFields() {
  using T = _TPointstruct;
  constexpr FieldUse kOnlyRead = FieldUse::kReadOnly;
  static const std::vector<FieldDef> fields = {
      P(akas, kAkas, 0, 0, N_("All addresses"),
        N_("The point's addresses in every network, separated by commas; the robots get one request "
        "for each")),
      P(nl_flag, kInt32, 0, 0, N_("Point list status"),
        N_("How the point list shows the point: normal, down, on hold or private (no telephone)"),
        {{0, N_("normal")}, {2, N_("Down")}, {3, N_("Hold")}, {4, N_("Pvt (private)")}}),
      F(T, res_244, kHex),
      P(name, kText, 0, 0, N_("Last name"), N_("May stay empty; then the first name alone is used")),
      P(firstname, kText, 0, 0, N_("First name"), N_("Needed: a point without it is incomplete")),
      P(mailaka, kAddress, 0, 0, N_("Point address"),
        N_("zone:net/node.point, where the letters go; no other point may have it")),
      P(street, kText, 0, 0, N_("Street"), N_("Street and house number")),
      P(city, kText, 0, 0, N_("City"), N_("Also the location in the point list")),
      P(pwmail, kText, 0, 0, N_("Mail robot password"),
        N_("The point's password at the area robot; its requests carry it as subject")),
      P(pwfile, kText, 0, 0, N_("File robot password"), N_("The point's password at the file robot")),
      P(pwsession, kText, 0, 0, N_("Session password"), N_("The mailer's password for the point's calls")),
      P(flags, kText, 0, 0, N_("Point list flags"), N_("Written to the point list as they are, e.g. XA,CM")),
      P(pwmail_old, kText, 0, 0, N_("Saved mail robot password"),
        N_("Kept while the point is passive; activation gives it back")),
      P(pwfile_old, kText, 0, 0, N_("Saved file robot password"),
        N_("Kept while the point is passive; activation gives it back")),
      P(tel_modem, kText, 0, 0, N_("Modem telephone"), N_("The number the point list shows")),
      P(tel_priv, kText, 0, 0, N_("Private telephone"), N_("For you only")),
      F(T, res_671, kHex),
      P(baud, kText, 0, 0, N_("Modem speed"), N_("In bits per second, e.g. 33600")),
      P(citycode, kText, 0, 0, N_("Postcode"), N_("The postcode of the city")),
      P(account, kMoney, 0, 0, N_("Balance"),
        N_("Below zero the point owes money; book payments above rather than changing it here")),
      P(last_paid, kMoney, 0, 0, N_("Last payment amount"), N_("Set by each payment booked"), {},
        kOnlyRead),
      P(fee, kMoney, 0, 0, N_("Monthly fee"), N_("Deducted at the first run of each month, e.g. 5,00")),
      P(sysname, kText, 0, 0, N_("System name"), N_("The name of the point's system")),
      P(remark, kText, 0, 0, N_("Remark"), N_("Free notes for you")),
      P(fee_due, kSwitch, 0, 0, N_("Pays a monthly fee"),
        N_("Yes: the fee is deducted every month and reminders follow a debt")),
      P(want_monthinfo, kSwitch, 0, 0, N_("Monthly information"),
        N_("Yes: the point gets the monthly information letter")),
      F(T, res_1354, kHex),
      P(want_birthday, kSwitch, 0, 0, N_("Birthday greeting"),
        N_("Yes: the point gets a letter on its birthday")),
      F(T, res_1362, kHex),
      P(born, kBorn, 0, 0, N_("Birthday"), N_("Date of birth, YYYY-MM-DD")),
      P(paid_at, kDate, 0, 0, N_("Last payment on"), N_("Date of the last payment, YYYY-MM-DD")),
      P(paid_till, kDate, 0, 0, N_("Paid until"),
        N_("Worked out from the balance and the fee; YYYY-MM-DD")),
      P(aknowl, kDate, 0, 0, N_("Acknowledged (old program)"),
        N_("A date the old administration program keeps; nothing here uses it"), {}, kOnlyRead),
      P(warning, kDate, 0, 0, N_("Last reminder on"), N_("Date of the last reminder, YYYY-MM-DD")),
      P(created, kDate, 0, 0, N_("Created on"), N_("Set when the point was added"), {}, kOnlyRead),
      P(changed, kDate, 0, 0, N_("Changed on"), N_("Set at every change"), {}, kOnlyRead),
      P(ul1, kInt32, 0, 0, N_("Level 1 (old program)"), N_("Kept for the old administration program"),
        {}, kOnlyRead),
      P(ul2, kInt32, 0, 0, N_("Level 2 (old program)"), N_("Kept for the old administration program"),
        {}, kOnlyRead),
      P(ulp, kInt32, 0, 0, N_("Passive level (old program)"),
        N_("Kept for the old administration program"), {}, kOnlyRead),
      P(uld, kInt32, 0, 0, N_("Default level (old program)"),
        N_("Kept for the old administration program"), {}, kOnlyRead),
      P(status, kInt32, 0, 3, N_("Dunning stage"),
        N_("Where the point stands in the reminders; the daily run moves it on"),
        {{0, N_("no reminder")}, {1, N_("first reminder sent")}, {2, N_("second reminder sent")},
         {3, N_("switched passive")}}),
      P(ul, kInt32, 0, 0, N_("Level"),
        N_("Set from the setup at each dunning stage, for the old administration program"), {},
        kOnlyRead),
      F(T, res_1422, kHex),
      P(ui_link, kUInt32, 0, 0, N_("Display link (old program)"),
        N_("Means nothing in the file; always 0 there"), {}, kOnlyRead),
      F(T, res_1430, kHex),
  };
  return fields;
}

#undef P
#undef F
#undef FN

// Compares names exactly, including case, and returns null for an unknown one. The pointer leads
// into `fields` and lives no longer than that vector.
const FieldDef* FindField(const std::vector<FieldDef>& fields, const std::string& name) {
  for (const FieldDef& f : fields)
    if (name == f.name) return &f;
  return nullptr;
}

json EncodeRecord(const void* rec, const std::vector<FieldDef>& fields) {
  const auto* bytes = static_cast<const unsigned char*>(rec);
  json obj = json::object();
  json raw = json::object();
  std::vector<unsigned char> check;
  for (const FieldDef& f : fields) {
    const unsigned char* p = bytes + f.offset;
    // A hex field of zeros is left out to keep the JSON short. DecodeRecord starts from a zeroed
    // record, so a missing key gives the same bytes.
    if (f.kind == FieldKind::kHex && AllZero(p, f.width)) continue;
    json v = EncodeValue(f, p);
    // Does the value alone give the bytes back?
    check.assign(f.width, 0);
    std::string ignored;
    // Values that DecodeValue refuses also end up here. A stored dun1_day of 40 is outside 0 to
    // 31, so it is written as 40 and additionally as raw bytes, and can still be restored exactly.
    if (!DecodeValue(f, v, check.data(), &ignored) || std::memcmp(check.data(), p, f.width) != 0) {
      raw[f.name] = Hex(p, f.width);
    }
    obj[f.name] = std::move(v);
  }
  // "raw" shares the object with the field names, so no field may have that name.
  if (!raw.empty()) obj["raw"] = std::move(raw);
  return obj;
}

// Collects every problem it finds instead of stopping at the first, each with `where` and the
// field's name. Fields missing from `obj` become zero; nothing of the old record is kept. When it
// returns false, `rec` may be partly filled.
bool DecodeRecord(const json& obj, const std::vector<FieldDef>& fields, void* rec, size_t size,
                  const std::string& where, std::vector<std::string>* errors) {
  // The list may already hold errors from earlier records, so success means that this call added
  // none.
  const size_t errors_before = errors->size();
  auto fail = [&](const std::string& field, const std::string& what) {
    errors->push_back(Format(_("%s, field %s: %s"), where.c_str(), field.c_str(), what.c_str()));
  };
  std::memset(rec, 0, size);
  if (!obj.is_object()) {
    errors->push_back(Format(_("%s: an object is expected"), where.c_str()));
    return false;
  }
  auto* bytes = static_cast<unsigned char*>(rec);
  json raw = json::object();
  // Unknown keys are errors, so a misspelt field name is reported rather than silently storing
  // zero for the real field.
  for (const auto& [key, value] : obj.items()) {
    if (key == "raw") {
      if (!value.is_object()) fail("raw", _("an object is expected"));
      else raw = value;
    } else if (!FindField(fields, key)) {
      fail(key, _("no such field"));
    }
  }
  for (const auto& [key, value] : raw.items()) {
    if (!FindField(fields, key)) fail("raw." + key, _("no such field"));
  }
  for (const FieldDef& f : fields) {
    unsigned char* p = bytes + f.offset;
    std::string error;
    auto r = raw.find(f.name);
    auto v = obj.find(f.name);
    // Raw bytes take precedence and skip the range and format checks of DecodeValue, since they
    // exist to carry what those checks refuse.
    if (r != raw.end()) {
      if (!r->is_string() || !Unhex(r->get<std::string>(), p, f.width, &error)) {
        fail(std::string("raw.") + f.name, error.empty() ? _("a text of hex bytes is expected") : error);
        continue;
      }
      // With both present, the value must be what the raw bytes show. Someone who changes the
      // value but leaves the raw entry gets an error; otherwise the old bytes would win and the
      // change would be lost.
      if (v != obj.end() && EncodeValue(f, p) != *v) {
        fail(f.name, Format(_("the value differs from its raw bytes; remove raw.%s to store the new "
                              "value"),
                            f.name));
      }
    } else if (v != obj.end() && !DecodeValue(f, *v, p, &error)) {
      fail(f.name, error);
    }
  }
  return errors->size() == errors_before;
}

// Turns typed text into the JSON form that DecodeValue expects. Success does not mean the value is
// valid: "40" for a day limited to 31 passes here and fails on decoding.
bool FieldValueFromText(const FieldDef& f, const std::string& text, json* value,
                        std::string* error) {
  switch (f.kind) {
    case FieldKind::kSwitch: {
      std::string t;
      for (char c : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (t == "yes" || t == "true" || t == "on" || t == "1") *value = true;
      else if (t == "no" || t == "false" || t == "off" || t == "0") *value = false;
      else {
        *error = Format(_("%s: \"%s\" is not yes or no"), f.name, text.c_str());
        return false;
      }
      return true;
    }
    case FieldKind::kInt32:
    case FieldKind::kUInt32:
    case FieldKind::kUInt8:
    case FieldKind::kUInt16: {
      size_t at = 0;
      long long n = 0;
      // std::stoll throws both for text without a number and for one beyond 64 bits; either way
      // `at` becomes 0 and the common message follows. For "12x" it stops at 2, short of the
      // length 3, which is refused as well.
      try {
        n = std::stoll(text, &at, 10);
      } catch (...) {
        at = 0;
      }
      if (at == 0 || at != text.size()) {
        *error = Format(_("%s: \"%s\" is not a whole number"), f.name, text.c_str());
        return false;
      }
      *value = static_cast<int64_t>(n);
      return true;
    }
    case FieldKind::kDate:
    case FieldKind::kBorn:
      // "-" is what FieldValueText prints for null, so a displayed empty date can be entered again
      // unchanged.
      if (text.empty() || text == "-" || text == "none") *value = nullptr;
      else *value = IsoDateOfText(text);
      return true;
    case FieldKind::kAkas: {
      json list = json::array();
      size_t start = 0;
      while (start < text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string item = text.substr(start, comma - start);
        while (!item.empty() && item.front() == ' ') item.erase(0, 1);
        while (!item.empty() && item.back() == ' ') item.pop_back();
        // Empty items are dropped, so a doubled or trailing comma does no harm, and an empty text
        // gives an empty list, which clears the addresses.
        if (!item.empty()) list.push_back(item);
        start = comma + 1;
      }
      *value = list;
      return true;
    }
    case FieldKind::kMoney: {
      // An amount as typed (12.5, 12,50, -3) is stored in the records' own
      // form, 12,50; what is no amount is left for the field's check.
      const std::optional<Money> amount = text.size() <= 15 ? Money::ReadTyped(text) : std::nullopt;
      *value = amount ? amount->Text() : text;
      return true;
    }
    default:
      *value = text;
      return true;
  }
}

// The counterpart of FieldValueFromText for display: null as "-", switches as yes or no. Lists are
// joined with ", ", which that function splits at the comma and trims again. Numbers take their
// JSON form.
std::string FieldValueText(const json& value) {
  if (value.is_null()) return "-";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
  if (value.is_array()) {
    std::string s;
    for (const auto& item : value) s += (s.empty() ? "" : ", ") + FieldValueText(item);
    return s;
  }
  return value.dump();
}

}  // namespace kvx
