#include "kvx_exports.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <tuple>

#include "kvx_platform.h"
#include "kvx_text.h"
#include "kvxsub.h"

extern char** environ;

namespace kvx {
namespace {

constexpr const char* kNames[] = {"binkd", "crashmail", "hpt", "pointlist"};

// A nodelist line may hold at most this many characters (without CR LF).
constexpr size_t kMaxListLine = 157;
// A packet header holds 8 bytes of password.
constexpr size_t kMaxPacketPassword = 8;

constexpr char kCrashmailBegin[] = "; --- Korvex points begin";
constexpr char kCrashmailEnd[] = "; --- Korvex points end";

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool ReadSwitch(const std::string& value, const char* off, const char* on, bool* out) {
  if (value == off) {
    *out = false;
    return true;
  }
  if (value == on) {
    *out = true;
    return true;
  }
  return false;
}

std::string AddressText(const _netaddr& a) {
  std::string s = std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node);
  if (a.point != 0) s += "." + std::to_string(a.point);
  return s;
}

bool ParseAddressText(std::string_view text, _netaddr* a) {
  *a = _netaddr{};
  const std::string s(text);
  ParseNNN(s.c_str(), a, 0);
  return a->zone != 0;
}

std::string Boss(const _netaddr& a) {
  return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node);
}

bool SameNode(const _netaddr& a, const _netaddr& b) {
  return a.zone == b.zone && a.net == b.net && a.node == b.node;
}

// ---------------------------------------------------------------------------
// What every export asks of a point: complete, its address under the node,
// its other addresses point addresses.
struct PointView {
  const _TPointstruct* rec = nullptr;
  std::string label;                 // its address text, or "record N"
  _netaddr main{};                   // mailaka
  std::vector<_netaddr> addresses;   // mailaka first, then the other akas
  bool passive = false;
};

bool Complete(const _TPointstruct& p) {
  return !FieldText(p.firstname).empty() && !FieldText(p.mailaka).empty();
}

// The complete points in the order of their addresses, so that every
// program writes the same file whatever order its list has; `twice` gets
// the addresses that more than one record claims (all of those are left
// out: which one is meant cannot be told).
std::vector<const _TPointstruct*> Ordered(const std::vector<_TPointstruct>& points,
                                          std::vector<std::string>* twice, size_t* incomplete) {
  struct Keyed {
    uint64_t address;  // zone, net, node, point; 0 when it cannot be read
    std::string text;
    const _TPointstruct* point;
  };
  std::vector<Keyed> keyed;
  for (const _TPointstruct& p : points) {
    if (!Complete(p)) {
      ++*incomplete;
      continue;
    }
    _netaddr a{};
    ParseAddressText(FieldText(p.mailaka), &a);
    const uint64_t key = uint64_t{a.zone} << 48 | uint64_t{a.net} << 32 | uint64_t{a.node} << 16 | a.point;
    keyed.push_back({key, FieldString(p.mailaka), &p});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& x, const Keyed& y) {
    return std::tie(x.address, x.text) < std::tie(y.address, y.text);
  });
  auto same = [&keyed](size_t i, size_t j) {
    return j < keyed.size() && keyed[i].address != 0 && keyed[i].address == keyed[j].address;
  };
  std::vector<const _TPointstruct*> out;
  for (size_t i = 0; i < keyed.size(); ++i) {
    if ((i > 0 && same(i, i - 1)) || same(i, i + 1)) {
      twice->push_back(keyed[i].text);
    } else {
      out.push_back(keyed[i].point);
    }
  }
  return out;
}

// False with the problem when the point's addresses cannot be used.
bool ViewPoint(const _TGlobsetup& setup, const _TPointstruct& p, PointView* v, ExportProblem* why) {
  v->rec = &p;
  v->label = FieldString(p.mailaka);
  v->passive = p.status == 3;
  why->point = v->label;
  _netaddr node{};
  if (!ParseAddressText(FieldText(p.mailaka), &v->main) || v->main.point == 0) {
    *why = {v->label, "mailaka", "not a point address", "keine Point-Adresse"};
    return false;
  }
  if (!ParseAddressText(FieldText(setup.mailaka), &node) || !SameNode(node, v->main)) {
    *why = {v->label, "mailaka", "address outside the node " + FieldString(setup.mailaka),
            "Adresse au\xe1" "erhalb des Nodes " + FieldString(setup.mailaka)};
    return false;
  }
  v->addresses.push_back(v->main);
  for (const _netaddr& a : p.akas) {
    if (a.zone == 0) break;
    if (a.point == 0) {
      *why = {v->label, "akas", AddressText(a) + " is not a point address", AddressText(a) + " ist keine Point-Adresse"};
      return false;
    }
    const bool seen = std::any_of(v->addresses.begin(), v->addresses.end(), [&a](const _netaddr& b) {
      return SameNode(a, b) && a.point == b.point;
    });
    if (!seen) v->addresses.push_back(a);
  }
  return true;
}

// A password as a configuration word: printable, no blank, no quote, no
// comment sign, and not "-" (binkd's "none").
bool PasswordWord(std::string_view pw) {
  if (pw == "-") return false;
  return std::all_of(pw.begin(), pw.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != '"' && c != '#' && c != ';';
  });
}

bool CheckPassword(const PointView& v, const char* field, std::string_view pw, size_t max,
                   ExportProblem* why) {
  if (!PasswordWord(pw)) {
    *why = {v.label, field, "holds a blank, a quote, '#', ';', a character outside ASCII or is \"-\"",
            "enth\x84lt ein Leerzeichen, ein Anf\x81hrungszeichen, '#', ';', ein Zeichen au\xe1" "erhalb ASCII oder ist \"-\""};
    return false;
  }
  if (pw.size() > max) {
    *why = {v.label, field, "longer than " + std::to_string(max) + " characters",
            "l\x84nger als " + std::to_string(max) + " Zeichen"};
    return false;
  }
  return true;
}

// Which points go into a mailer or tosser export. A point left out by the
// settings (passive, no password) is no problem; bad input is.
enum class Gate { kIn, kSkipped, kBad };

Gate LinkGate(const ExportSettings& s, const PointView& v) {
  if (v.passive && !s.keep_passive) return Gate::kSkipped;
  if (FieldText(v.rec->pwsession).empty() && !s.keep_without_password) return Gate::kSkipped;
  return Gate::kIn;
}

std::string Header(const char* comment, const char* program, const _TGlobsetup& setup,
                   const std::vector<std::string>& unknown) {
  std::string h;
  h += std::string(comment) + " " + program + ": the points of " + FieldString(setup.mailaka) +
       ", written by Korvex from its point records.\n";
  h += std::string(comment) + " Do not edit: the next change of a point overwrites it.\n";
  for (const std::string& u : unknown) h += std::string(comment) + " Not written: " + u + "\n";
  return h;
}

// ---------------------------------------------------------------------------
// binkd: node ADDR - PASSWORD. Points call their boss, so no host.
void BinkdLines(const PointView& v, std::string* out) {
  const std::string pw = FieldString(v.rec->pwsession);
  for (const _netaddr& a : v.addresses) *out += "node " + AddressText(a) + " - " + (pw.empty() ? "-" : pw) + "\n";
}

bool BinkdPoint(const PointView& v, ExportProblem* why) {
  const std::string_view pw = FieldText(v.rec->pwsession);
  return pw.empty() || CheckPassword(v, "pwsession", pw, 20, why);
}

// crashmail: NODE ADDR "" "PKTPW" PACKNETMAIL [PASSIVE], routed to itself.
void CrashmailLines(const PointView& v, std::string* out) {
  const std::string pw = FieldString(v.rec->pwsession);
  for (const _netaddr& a : v.addresses) {
    *out += "NODE " + AddressText(a) + " \"\" \"" + pw + "\" PACKNETMAIL" + (v.passive ? " PASSIVE" : "") + "\n";
    *out += "ROUTE \"" + AddressText(a) + "\" \"" + AddressText(a) + "\" " + Boss(a) + ".0\n";
  }
}

bool PacketPoint(const PointView& v, ExportProblem* why) {
  const std::string_view pw = FieldText(v.rec->pwsession);
  return pw.empty() || CheckPassword(v, "pwsession", pw, kMaxPacketPassword, why);
}

// hpt: one Link block per address.
bool HptPoint(const PointView& v, ExportProblem* why) {
  if (!PacketPoint(v, why)) return false;
  const std::pair<const char*, std::string_view> robots[] = {{"pwmail", FieldText(v.rec->pwmail)},
                                                             {"pwfile", FieldText(v.rec->pwfile)}};
  for (const auto& [field, pw] : robots) {
    if (!pw.empty() && !CheckPassword(v, field, pw, 20, why)) return false;
  }
  const std::string name = Trim(FieldString(v.rec->firstname) + " " + FieldString(v.rec->name));
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '#') {
      *why = {v.label, "name", "holds a control character or '#'", "enth\x84lt ein Steuerzeichen oder '#'"};
      return false;
    }
  }
  return true;
}

void HptLines(const PointView& v, std::string* out) {
  const std::string name = Trim(FieldString(v.rec->firstname) + " " + FieldString(v.rec->name));
  for (const _netaddr& a : v.addresses) {
    *out += "\nLink " + name + "\n";
    *out += "Aka " + AddressText(a) + "\n";
    *out += "OurAka " + Boss(a) + "\n";
    if (!FieldText(v.rec->pwsession).empty()) *out += "Password " + FieldString(v.rec->pwsession) + "\n";
    if (!FieldText(v.rec->pwmail).empty()) *out += "AreafixPwd " + FieldString(v.rec->pwmail) + "\n";
    if (!FieldText(v.rec->pwfile).empty()) *out += "FilefixPwd " + FieldString(v.rec->pwfile) + "\n";
    if (v.passive) *out += "Pause on\n";
  }
}

// ---------------------------------------------------------------------------
// The point list.

// Seven-bit spellings of the code page 850 letters.
const char* SevenBit(unsigned char c) {
  static const std::map<unsigned char, const char*> kTable = {
      {0x80, "C"},  {0x81, "ue"}, {0x82, "e"},  {0x83, "a"},  {0x84, "ae"}, {0x85, "a"},
      {0x86, "a"},  {0x87, "c"},  {0x88, "e"},  {0x89, "e"},  {0x8A, "e"},  {0x8B, "i"},
      {0x8C, "i"},  {0x8D, "i"},  {0x8E, "Ae"}, {0x8F, "A"},  {0x90, "E"},  {0x91, "ae"},
      {0x92, "AE"}, {0x93, "o"},  {0x94, "oe"}, {0x95, "o"},  {0x96, "u"},  {0x97, "u"},
      {0x98, "y"},  {0x99, "Oe"}, {0x9A, "Ue"}, {0x9B, "o"},  {0x9D, "O"},  {0xA0, "a"},
      {0xA1, "i"},  {0xA2, "o"},  {0xA3, "u"},  {0xA4, "n"},  {0xA5, "N"},  {0xB5, "A"},
      {0xB6, "A"},  {0xB7, "A"},  {0xC6, "a"},  {0xC7, "A"},  {0xD2, "E"},  {0xD3, "E"},
      {0xD4, "E"},  {0xD6, "I"},  {0xD7, "I"},  {0xD8, "I"},  {0xDE, "I"},  {0xE0, "O"},
      {0xE1, "ss"}, {0xE2, "O"},  {0xE3, "O"},  {0xE4, "o"},  {0xE5, "O"},  {0xE9, "U"},
      {0xEA, "U"},  {0xEB, "U"},  {0xEC, "y"},  {0xED, "Y"},
  };
  const auto it = kTable.find(c);
  return it == kTable.end() ? nullptr : it->second;
}

// A free-text field as a list field: blanks become underscores, commas are
// removed; false (with what is wrong) for a character the list cannot hold.
bool ListText(std::string_view in, bool cp850, std::string* out, std::string* what, std::string* was) {
  out->clear();
  for (char ch : Trim(in)) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == ',') continue;
    if (ch == ' ') {
      *out += '_';
    } else if (c < 0x20 || c == 0x7F || c == 0xFF) {
      *what = "holds a control character";
      *was = "enth\x84lt ein Steuerzeichen";
      return false;
    } else if (c < 0x80 || cp850) {
      *out += ch;
    } else if (const char* seven = SevenBit(c)) {
      *out += seven;
    } else {
      *what = "holds the character " + Cp850ToUtf8(std::string(1, ch)) + ", which has no 7-bit spelling";
      *was = "enth\x84lt das Zeichen " + std::string(1, ch) + ", das 7 Bit nicht schreiben k\x94nnen";
      return false;
    }
  }
  return true;
}

// A telephone number as the list writes it: digit groups joined by '-'.
bool ListPhone(std::string_view in, std::string* out) {
  out->clear();
  bool dash = false;
  for (char c : Trim(in)) {
    if (c >= '0' && c <= '9') {
      if (dash && !out->empty()) *out += '-';
      dash = false;
      *out += c;
    } else if (c == '-' || c == ' ' || c == '/' || c == '(' || c == ')' || c == '.') {
      dash = true;
    } else if (c == '+' && out->empty()) {
      continue;
    } else {
      return false;
    }
  }
  return !out->empty();
}

bool ListFlags(std::string_view in, std::string* out) {
  out->clear();
  for (char c : in) {
    if (c == ' ') continue;
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    *out += c;
  }
  while (!out->empty() && out->front() == ',') out->erase(0, 1);
  while (!out->empty() && out->back() == ',') out->pop_back();
  return out->find(",,") == std::string::npos;
}

const char* Keyword(int32_t nl_flag) {
  switch (nl_flag) {
    case 2: return "Down";
    case 3: return "Hold";
    case 4: return "Pvt";
    default: return "";
  }
}

// The point's line, or false with the problem.
bool PointLine(const PointView& v, bool cp850, std::string* line, ExportProblem* why) {
  const _TPointstruct& p = *v.rec;
  auto bad = [&](const char* field, std::string what, std::string was) {
    *why = {v.label, field, std::move(what), std::move(was)};
    return false;
  };
  std::string person, system, location, phone, speed, flags, what, was;
  const std::string sysop = Trim(FieldString(p.firstname) + " " + FieldString(p.name));
  if (!ListText(sysop, cp850, &person, &what, &was)) return bad("name", what, was);
  const std::string_view sysname = FieldText(p.sysname);
  if (!ListText(Trim(sysname).empty() ? sysop : sysname, cp850, &system, &what, &was)) return bad("sysname", what, was);
  if (!ListText(FieldText(p.city), cp850, &location, &what, &was)) return bad("city", what, was);
  if (location.empty()) return bad("city", "empty (the list needs a location)", "leer (die Liste braucht einen Ort)");
  if (person.empty() || system.empty()) return bad("name", "empty after commas were removed", "leer ohne die Kommas");
  if (p.nl_flag == 4 || Trim(FieldText(p.tel_modem)).empty()) {
    phone = "-Unpublished-";
  } else if (!ListPhone(FieldText(p.tel_modem), &phone)) {
    return bad("tel_modem", "not a telephone number (digits, blanks, '-', '/', a leading '+')",
               "keine Telefonnummer (Ziffern, Leerzeichen, '-', '/', ein '+' am Anfang)");
  }
  speed = Trim(FieldText(p.baud));
  if (speed.empty()) speed = "300";
  if (!std::all_of(speed.begin(), speed.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return bad("baud", "not a number", "keine Zahl");
  if (!ListFlags(FieldText(p.flags), &flags)) return bad("flags", "holds a character outside 7-bit ASCII or an empty flag",
               "enth\x84lt ein Zeichen au\xe1" "erhalb 7-Bit-ASCII oder ein leeres Flag");
  *line = std::string(Keyword(p.nl_flag)) + "," + std::to_string(v.main.point) + "," + system + "," +
          location + "," + person + "," + phone + "," + speed + (flags.empty() ? "" : "," + flags);
  if (line->size() > kMaxListLine)
    return bad("flags", "the line would be " + std::to_string(line->size()) + " characters long (at most 157)",
               "die Zeile w\x84re " + std::to_string(line->size()) + " Zeichen lang (h\x94" "chstens 157)");
  return true;
}

std::string PointListText(const _TGlobsetup& setup, const std::vector<_TPointstruct>& points,
                          const ExportSettings& s, const std::string& today, ExportOutput* out) {
  std::vector<std::string> lines;
  size_t incomplete = 0;
  std::vector<std::string> twice;
  for (const _TPointstruct* p : Ordered(points, &twice, &incomplete)) {
    PointView v;
    ExportProblem why;
    std::string line;
    if (!ViewPoint(setup, *p, &v, &why) || !PointLine(v, s.pointlist_cp850, &line, &why)) {
      out->problems.push_back(why);
      continue;
    }
    lines.push_back(line);
    out->points.push_back(v.label);
  }
  for (const std::string& t : twice) out->problems.push_back({t, "mailaka", "address used by another record", "Adresse auch in einem anderen Datensatz"});
  _netaddr node{};
  ParseAddressText(FieldText(setup.mailaka), &node);
  std::string text = ";A Pointlist segment of " + Boss(node) + ", " + today + "\r\n";
  text += ";A Written by Korvex from its point records: " + std::to_string(lines.size()) + " point(s)";
  if (incomplete != 0) text += ", " + std::to_string(incomplete) + " incomplete record(s) left out";
  if (!out->problems.empty()) text += ", " + std::to_string(out->problems.size()) + " left out for bad input";
  text += "\r\n;A Code page: " + std::string(s.pointlist_cp850 ? "850" : "7-bit ASCII") + "\r\n";
  text += "Boss," + Boss(node) + "\r\n";
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// The point list's first line carries the day: it alone is no change.
std::string_view WithoutFirstLine(std::string_view text) {
  const size_t nl = text.find('\n');
  return nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
}

std::string LinkExport(ExportKind kind, const _TGlobsetup& setup,
                       const std::vector<_TPointstruct>& points, const ExportSettings& s,
                       ExportOutput* out) {
  std::string body;
  size_t incomplete = 0;
  std::vector<std::string> twice;
  for (const _TPointstruct* p : Ordered(points, &twice, &incomplete)) {
    PointView v;
    ExportProblem why;
    if (!ViewPoint(setup, *p, &v, &why)) {
      out->problems.push_back(why);
      continue;
    }
    if (LinkGate(s, v) != Gate::kIn) continue;
    const bool ok = kind == ExportKind::kBinkd       ? BinkdPoint(v, &why)
                    : kind == ExportKind::kCrashmail ? PacketPoint(v, &why)
                                                     : HptPoint(v, &why);
    if (!ok) {
      out->problems.push_back(why);
      continue;
    }
    if (kind == ExportKind::kBinkd) BinkdLines(v, &body);
    if (kind == ExportKind::kCrashmail) CrashmailLines(v, &body);
    if (kind == ExportKind::kHpt) HptLines(v, &body);
    out->points.push_back(v.label);
  }
  for (const std::string& t : twice) out->problems.push_back({t, "mailaka", "address used by another record", "Adresse auch in einem anderen Datensatz"});
  const std::string kept =
      std::string(s.keep_passive ? "passive points kept" : "passive points left out") + ", " +
      (s.keep_without_password ? "points without session password kept" : "points without session password left out");
  switch (kind) {
    case ExportKind::kBinkd:
      return Header("#", "binkd", setup,
                    {"domains (binkd's default domain applies)", "hosts (a point calls its boss)"}) +
             "# " + kept + "\n" + body;
    case ExportKind::kCrashmail:
      return std::string(kCrashmailBegin) + "\n" +
             Header(";", "crashmail", setup,
                    {"packer (none)", "groups (DEFAULTGROUP, AREAFIXINFO)", "flavour (crashmail's default)"}) +
             "; " + kept + "\n" + body + kCrashmailEnd + "\n";
    default:
      return Header("#", "hpt", setup,
                    {"packer, groups, flavours (hpt's defaults apply)"}) +
             "# " + kept + "\n" + body;
  }
}

// The configuration words of `line` (blank separated; quotes keep a word).
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size()) break;
    std::string w;
    if (line[i] == '"') {
      const size_t end = line.find('"', i + 1);
      w = std::string(line.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1));
      i = end == std::string_view::npos ? line.size() : end + 1;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') w += line[i++];
    }
    words.push_back(w);
  }
  return words;
}

void CollectIncludes(const std::string& path, int depth, std::vector<std::string>* out) {
  std::string text;
  if (depth > 8 || !ReadFileBytes(path, &text)) return;
  for (const std::string& inc : IncludeLines(text)) {
    std::string full = inc;
    if (!full.empty() && full[0] != '/') full = DirectoryOf(path) + "/" + full;
    if (std::find(out->begin(), out->end(), full) != out->end()) continue;
    out->push_back(full);
    CollectIncludes(full, depth + 1, out);
  }
}

std::string Canonical(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string s = real;
  free(real);
  return s;
}

}  // namespace

const char* ExportName(ExportKind kind) { return kNames[static_cast<int>(kind)]; }

bool ParseExportKind(std::string_view name, ExportKind* kind) {
  for (ExportKind k : kExportKinds) {
    if (name == ExportName(k)) {
      *kind = k;
      return true;
    }
  }
  return false;
}

bool ExportSettings::AnyWanted() const {
  return std::any_of(path.begin(), path.end(), [](const std::string& p) { return !p.empty(); });
}

const std::vector<ExportSettingKey>& ExportSettingKeys() {
  static const std::vector<ExportSettingKey> kKeys = {
      {"export_binkd", "file of binkd's node lines (include it in binkd's configuration); empty: off"},
      {"export_crashmail", "crashmail's configuration file: Korvex keeps its points between two marker lines; empty: off"},
      {"export_hpt", "file of hpt's Link blocks (include it in hpt's configuration); empty: off"},
      {"export_pointlist", "file of the node's point-list segment; empty: off"},
      {"export_binkd_config", "binkd's configuration, for kvx check to find the include"},
      {"export_hpt_config", "hpt's configuration, for kvx check to find the include"},
      {"export_without_password", "points without a session password: omit (default) or keep"},
      {"export_passive", "points switched passive: omit (default) or keep"},
      {"export_pointlist_charset", "ascii (default: umlauts spelt out) or cp850"},
      {"export_hook", "program and words run (no shell) after an export changed; empty: none"},
      {"export_hook_timeout", "seconds the hook may run before it is killed (1..3600, default 30)"},
  };
  return kKeys;
}

bool SetExportSetting(ExportSettings* s, const std::string& name, const std::string& value,
                      std::string* error) {
  const std::string v = Trim(value);
  for (ExportKind k : kExportKinds) {
    if (name == std::string("export_") + ExportName(k)) {
      if (!v.empty() && v[0] != '/') {
        *error = name + ": an absolute path expected";
        return false;
      }
      s->path[static_cast<int>(k)] = v;
      return true;
    }
  }
  if (name == "export_binkd_config" || name == "export_hpt_config") {
    if (!v.empty() && v[0] != '/') {
      *error = name + ": an absolute path expected";
      return false;
    }
    (name == "export_binkd_config" ? s->binkd_config : s->hpt_config) = v;
    return true;
  }
  if (name == "export_without_password" || name == "export_passive") {
    if (ReadSwitch(v, "omit", "keep", name == "export_passive" ? &s->keep_passive : &s->keep_without_password))
      return true;
    *error = name + ": omit or keep expected";
    return false;
  }
  if (name == "export_pointlist_charset") {
    if (ReadSwitch(v, "ascii", "cp850", &s->pointlist_cp850)) return true;
    *error = name + ": ascii or cp850 expected";
    return false;
  }
  if (name == "export_hook") {
    if (!v.empty() && v[0] != '/') {
      *error = name + ": the program's absolute path expected";
      return false;
    }
    s->hook = v;
    return true;
  }
  if (name == "export_hook_timeout") {
    if (v.empty() || v.size() > 4 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(v) < 1 || std::stoi(v) > 3600) {
      *error = name + ": seconds from 1 to 3600 expected";
      return false;
    }
    s->hook_timeout_s = std::stoi(v);
    return true;
  }
  *error = name + ": no such export setting";
  return false;
}

std::string ExportSettingsText(const ExportSettings& s) {
  std::string t = "# What kvx writes for the node's other programs (kvx setup set export_...=...)\n";
  for (ExportKind k : kExportKinds) t += std::string("export_") + ExportName(k) + "=" + s.path[static_cast<int>(k)] + "\n";
  t += "export_binkd_config=" + s.binkd_config + "\n";
  t += "export_hpt_config=" + s.hpt_config + "\n";
  t += std::string("export_without_password=") + (s.keep_without_password ? "keep" : "omit") + "\n";
  t += std::string("export_passive=") + (s.keep_passive ? "keep" : "omit") + "\n";
  t += std::string("export_pointlist_charset=") + (s.pointlist_cp850 ? "cp850" : "ascii") + "\n";
  t += "export_hook=" + s.hook + "\n";
  t += "export_hook_timeout=" + std::to_string(s.hook_timeout_s) + "\n";
  return t;
}

bool ParseExportSettings(std::string_view text, ExportSettings* settings,
                         std::vector<std::string>* errors) {
  const size_t before = errors->size();
  size_t number = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    std::string error;
    if (eq == std::string::npos) {
      errors->push_back("line " + std::to_string(number) + ": NAME=VALUE expected");
    } else if (!SetExportSetting(settings, Trim(line.substr(0, eq)), line.substr(eq + 1), &error)) {
      errors->push_back("line " + std::to_string(number) + ": " + error);
    }
  }
  return errors->size() == before;
}

bool LoadExportSettings(const std::string& dir, ExportSettings* settings, std::string* error) {
  *settings = ExportSettings();
  const std::string path = InstallFile(dir, kExportSettingsFile);
  std::string text;
  if (access(path.c_str(), F_OK) != 0) return true;
  if (!ReadFileBytes(path, &text)) {
    *error = path + ": cannot be read";
    return false;
  }
  std::vector<std::string> errors;
  if (!ParseExportSettings(text, settings, &errors)) {
    *error = path + ": " + errors.front();
    return false;
  }
  return true;
}

bool SaveExportSettings(const std::string& dir, const ExportSettings& settings, std::string* error) {
  return AtomicWriteFile(InstallFile(dir, kExportSettingsFile), ExportSettingsText(settings), error);
}

ExportOutput RenderExport(ExportKind kind, const _TGlobsetup& setup,
                          const std::vector<_TPointstruct>& points, const ExportSettings& settings,
                          const std::string& today) {
  ExportOutput out;
  if (kind == ExportKind::kPointlist) {
    out.text = PointListText(setup, points, settings, today, &out);
  } else {
    out.text = LinkExport(kind, setup, points, settings, &out);
  }
  return out;
}

std::string WhyNotExported(ExportKind kind, const _TGlobsetup& setup, const _TPointstruct& point,
                           const ExportSettings& settings) {
  if (!Complete(point)) return "the record is incomplete (first name or address missing)";
  PointView v;
  ExportProblem why;
  if (!ViewPoint(setup, point, &v, &why)) return why.field + ": " + why.what;
  if (kind == ExportKind::kPointlist) {
    std::string line;
    return PointLine(v, settings.pointlist_cp850, &line, &why) ? "" : why.field + ": " + why.what;
  }
  if (v.passive && !settings.keep_passive) return "switched passive (export_passive=omit)";
  if (FieldText(point.pwsession).empty() && !settings.keep_without_password)
    return "no session password (export_without_password=omit)";
  const bool ok = kind == ExportKind::kBinkd       ? BinkdPoint(v, &why)
                  : kind == ExportKind::kCrashmail ? PacketPoint(v, &why)
                                                   : HptPoint(v, &why);
  return ok ? "" : why.field + ": " + why.what;
}

std::string SpliceCrashmailBlock(std::string_view file, std::string_view block) {
  const size_t begin = file.find(kCrashmailBegin);
  const size_t end = begin == std::string_view::npos ? begin : file.find(kCrashmailEnd, begin);
  if (begin == std::string_view::npos || end == std::string_view::npos ||
      (begin != 0 && file[begin - 1] != '\n')) {
    std::string out(file);
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out + std::string(block);
  }
  size_t after = file.find('\n', end);
  after = after == std::string_view::npos ? file.size() : after + 1;
  return std::string(file.substr(0, begin)) + std::string(block) + std::string(file.substr(after));
}

WriteOutcome WriteExport(ExportKind kind, const std::string& path, const std::string& text,
                         std::string* error) {
  std::string old;
  const bool exists = ReadFileBytes(path, &old);
  std::string wanted = text;
  if (kind == ExportKind::kCrashmail && exists) wanted = SpliceCrashmailBlock(old, text);
  if (exists) {
    const bool same = kind == ExportKind::kPointlist ? WithoutFirstLine(old) == WithoutFirstLine(wanted)
                                                     : old == wanted;
    if (same) return WriteOutcome::kUnchanged;
  } else {
    // A new export is for the mailer's or tosser's group to read: 0640
    // (the atomic save keeps the mode of the file it replaces).
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd >= 0) {
      fchmod(fd, 0640);
      close(fd);
    }
  }
  if (!AtomicWriteFile(path, wanted, error)) return WriteOutcome::kFailed;
  return WriteOutcome::kWritten;
}

std::vector<std::string> IncludeLines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const std::vector<std::string> words = Words(line);
    if (words.size() >= 2 && Lower(words[0]) == "include") out.push_back(words[1]);
  }
  return out;
}

std::vector<std::string> IncludedFiles(const std::string& config_path) {
  std::vector<std::string> out;
  CollectIncludes(config_path, 0, &out);
  for (std::string& p : out) p = Canonical(p);
  return out;
}

int RunHook(const std::string& command, int timeout_s, std::string* error) {
  std::vector<std::string> words;
  for (size_t i = 0; i < command.size();) {
    while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
    size_t j = i;
    while (j < command.size() && command[j] != ' ' && command[j] != '\t') ++j;
    if (j > i) words.push_back(command.substr(i, j - i));
    i = j;
  }
  if (words.empty()) {
    *error = "no program named";
    return -1;
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that a time-out ends what it started too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    *error = words[0] + ": " + std::strerror(rc);
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      *error = words[0] + ": " + std::strerror(errno);
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      *error = words[0] + ": killed after " + std::to_string(timeout_s) + " s";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  *error = words[0] + ": ended by signal " + std::to_string(WTERMSIG(status));
  return -1;
}

std::string TodayText() {
  const LocalTime t = Now();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

ExportReport UpdateExports(const std::string& dir, const _TGlobsetup& setup,
                           const std::vector<_TPointstruct>& points, const std::string& today,
                           bool german) {
  ExportReport report;
  ExportSettings settings;
  std::string error;
  if (!LoadExportSettings(dir, &settings, &error)) {
    report.errors.push_back((german ? "Exporteinstellungen: " : "") + error);
    return report;
  }
  const std::string head = german ? "Export " : "export ";
  std::vector<std::string> changed;
  for (ExportKind k : kExportKinds) {
    const std::string& path = settings.path[static_cast<int>(k)];
    if (path.empty()) continue;
    const std::string name = head + ExportName(k) + ": ";
    const ExportOutput out = RenderExport(k, setup, points, settings, today);
    std::vector<std::string> left_out;
    for (const ExportProblem& p : out.problems) {
      left_out.push_back(german ? name + p.point + " ausgelassen: " + p.field + " " + p.was
                                : name + Cp850ToUtf8(p.point) + " left out: " + p.field + " " + p.what);
    }
    const WriteOutcome outcome = WriteExport(k, path, out.text, &error);
    // A file that stays as it was was reported when it was written.
    auto& into = outcome == WriteOutcome::kUnchanged ? report.known : report.lines;
    into.insert(into.end(), left_out.begin(), left_out.end());
    const std::string count = std::to_string(out.points.size());
    switch (outcome) {
      case WriteOutcome::kUnchanged:
        break;
      case WriteOutcome::kWritten:
        changed.push_back(ExportName(k));
        report.lines.push_back(german ? name + path + " geschrieben (" + count + " Points)"
                                      : name + path + " written (" + count + " point(s))");
        break;
      case WriteOutcome::kFailed:
        report.errors.push_back(name + (german ? "Schreibfehler: " : "cannot write ") + error);
        break;
    }
  }
  if (!changed.empty() && !settings.hook.empty()) {
    const std::string hook = german ? "Export-Programm " : "export hook ";
    const int code = RunHook(settings.hook, settings.hook_timeout_s, &error);
    const std::string exit = (german ? ": R\x81" "ckgabewert " : ": exit code ") + std::to_string(code);
    if (code < 0) {
      report.errors.push_back(hook + error);
    } else if (code != 0) {
      report.errors.push_back(hook + settings.hook + exit);
    } else {
      report.lines.push_back(hook + settings.hook + exit);
    }
  }
  return report;
}

}  // namespace kvx
