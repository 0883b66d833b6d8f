// Template conversion: one template file becomes the subject and the text of
// one letter. Every stage builds its output in a single pass over its input,
// so the cost stays linear in the template's size however many comments and
// macros it holds.
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "kvx_macros.h"
#include "kvx_platform.h"
#include "kvx_text.h"
#include "kvxsub.h"
#include "template_text.h"

namespace kvx {

namespace {

constexpr size_t kSubjectSize = 72;  // the header's subject field

std::string Unsigned(int32_t v) { return std::to_string(static_cast<uint32_t>(v)); }

std::string NodelistWord(int32_t flag) {
  switch (flag) {
    case 2: return "Down";
    case 3: return "Hold";
    case 4: return "Pvt";
    default: return "None";
  }
}

std::string TwoDigits(const char* fmt, int a, int b, int c) {
  char buf[48];
  snprintf(buf, sizeof buf, fmt, a, b, c);
  return buf;
}

// Whole years since the birth date (stored as year - 1900). A birth date
// without a year gives no age at all: the macro then inserts nothing.
std::string AgeText(const _CDATE& born, const LocalTime& now) {
  if (born.year == 0) return std::string();
  int age = now.year - 1900 - born.year;
  if (now.month < born.month || (now.month == born.month && now.day < born.day)) --age;
  return std::to_string(age);
}

template <size_t N>
std::string Field(const char (&field)[N]) {
  return FieldString(field);
}

std::string MacroValue(MacroId id, const TemplateContext& ctx) {
  const _TPointstruct& p = *ctx.point;
  const _TGlobsetup& s = *ctx.setup;
  const LocalTime& t = ctx.now;
  switch (id) {
    case MacroId::kUl: return Unsigned(p.ul);
    case MacroId::kUl1: return Unsigned(p.ul1);
    case MacroId::kUl2: return Unsigned(p.ul2);
    case MacroId::kUlp: return Unsigned(p.ulp);
    case MacroId::kUld: return Unsigned(p.uld);
    case MacroId::kStatus: return Unsigned(p.status);
    case MacroId::kAccount: return Field(p.account);
    case MacroId::kLastPaid: return Field(p.last_paid);
    case MacroId::kFee: return p.fee_due ? Field(p.fee) : std::string("-/-");
    case MacroId::kFirstname: return Field(p.firstname);
    case MacroId::kName: return Field(p.name);
    case MacroId::kSysopName: return Field(s.name);
    case MacroId::kSysopFirstname: return Field(s.firstname);
    case MacroId::kSysopSysname: return Field(s.sysname);
    case MacroId::kFilerobot: return Field(s.filerobot);
    case MacroId::kMailrobot: return Field(s.mailrobot);
    case MacroId::kSysopMailaka: return Field(s.mailaka);
    case MacroId::kMailaka: return Field(p.mailaka);
    case MacroId::kPrgSmall: return KVX_PRG_SMALL;
    case MacroId::kPrgLarge: return KVX_PRG_LARGE;
    case MacroId::kVersion: return KVX_PRG_VERSION;
    case MacroId::kDate: return TwoDigits("%02d.%02d.%02d", t.day, t.month, t.year);
    case MacroId::kTime: return TwoDigits("%02d:%02d:%02d", t.hour, t.minute, t.second);
    case MacroId::kBorn: return DateText(p.born);
    case MacroId::kWarning: return DateText(p.warning);
    case MacroId::kPaidTill: return DateText(p.paid_till);
    case MacroId::kPaidAt: return DateText(p.paid_at);
    case MacroId::kAknowl: return DateText(p.aknowl);
    case MacroId::kCreated: return DateText(p.created);
    case MacroId::kChanged: return DateText(p.changed);
    case MacroId::kAge: return AgeText(p.born, t);
    case MacroId::kPwmail: return Field(p.pwmail);
    case MacroId::kPwfile: return Field(p.pwfile);
    case MacroId::kPwsession: return Field(p.pwsession);
    case MacroId::kTelPriv: return Field(p.tel_priv);
    case MacroId::kTelModem: return Field(p.tel_modem);
    case MacroId::kStreet: return Field(p.street);
    case MacroId::kBaud: return Field(p.baud);
    case MacroId::kNlFlag: return NodelistWord(p.nl_flag);
    case MacroId::kFlags: return Field(p.flags);
    case MacroId::kSysname: return Field(p.sysname);
    case MacroId::kCity: return Field(p.city);
    case MacroId::kCitycode: return Field(p.citycode);
    case MacroId::kCount: return std::to_string(ctx.point_count);
    case MacroId::kAccountSum: return std::string(ctx.account_sum);
    case MacroId::kIncome: return std::string(ctx.income);
    case MacroId::kRemark: return Field(p.remark);
  }
  return std::string();
}

// Every macro's value, in the order of the macro table.
std::array<std::string, kMacroCount> MacroValues(const TemplateContext& ctx) {
  std::array<std::string, kMacroCount> values;
  for (size_t i = 0; i < kMacroCount; ++i) values[i] = MacroValue(kMacros[i].id, ctx);
  return values;
}

// The file's text up to a NUL byte, with the text-mode rules applied and
// every LF turned into the netmail's CR.
std::string NetmailLines(std::string_view file_bytes) {
  size_t nul = file_bytes.find('\0');
  if (nul != std::string_view::npos) file_bytes = file_bytes.substr(0, nul);
  std::string text = TextModeDecode(file_bytes);
  for (char& c : text)
    if (c == '\n') c = '\r';
  return text;
}

// Moves the first line into `subject` and drops it from `text` together with
// its CR and the one character behind it (normally the empty second line).
// A text without any line end is all subject line and leaves no body.
void TakeSubject(std::string& text, char* subject) {
  size_t end = text.find('\r');
  if (end == std::string::npos) end = text.size();
  if (subject) {
    size_t n = end < kSubjectSize - 1 ? end : kSubjectSize - 1;
    memset(subject, 0, kSubjectSize);
    memcpy(subject, text.data(), n);
  }
  size_t drop = end + 2 < text.size() ? end + 2 : text.size();
  text.erase(0, drop);
}

}  // namespace

std::string StripComments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    size_t semi = in.find(';', i);
    if (semi == std::string_view::npos) {
      out.append(in.substr(i));
      break;
    }
    out.append(in.substr(i, semi - i));
    size_t cr = in.find('\r', semi);
    i = cr == std::string_view::npos ? in.size() : cr + 1;
    // The removed line end comes back where the comment ended a line that
    // had text before it and more text follows.
    if (!out.empty() && i < in.size() && in[i] != '\r') out.push_back('\r');
  }
  return out;
}

void ReplaceMacro(std::string& text, std::string_view macro, std::string_view value,
                  std::string& scratch) {
  size_t pos = text.find(macro);
  if (pos == std::string::npos) return;
  scratch.clear();
  scratch.reserve(text.size());
  size_t from = 0;
  while (pos != std::string::npos) {
    scratch.append(text, from, pos - from);
    scratch.append(value);
    from = pos + macro.size();
    pos = text.find(macro, from);
  }
  scratch.append(text, from, std::string::npos);
  text.swap(scratch);
}

std::string DateText(const _CDATE& date) {
  return TwoDigits("%02d.%02d.%02d", date.day, date.month, date.year);
}

std::string ConvertTemplateBytes(std::string_view file_bytes, const TemplateContext& ctx,
                                 char* subject) {
  // Values are fixed before the text is touched: the clock is read once.
  const std::array<std::string, kMacroCount> values = MacroValues(ctx);
  std::string text = StripComments(NetmailLines(file_bytes));
  TakeSubject(text, subject);
  std::string scratch;
  for (size_t i = 0; i < kMacroCount; ++i) ReplaceMacro(text, kMacros[i].name, values[i], scratch);
  text += "\r--- " KVX_PRG_LARGE " " KVX_PRG_VERSION;
  return text;
}

}  // namespace kvx

TConvertTemplate::TConvertTemplate(TPointList* points, const char* account_sum,
                                   const char* income)
    : text_(nullptr),
      points_(points),
      account_sum_(account_sum),
      income_(income),
      date_text_{},
      converted_(0) {}

TConvertTemplate::~TConvertTemplate() { delete text_; }

int TConvertTemplate::Convert(const char* path, _TPointstruct* point, _TGlobsetup* setup,
                              char* subject) {
  std::string bytes;
  if (path == nullptr || !kvx::ReadFileBytes(path, &bytes)) return 0;
  kvx::TemplateContext ctx{point,
                           setup,
                           points_ ? points_->Count() : 0u,
                           account_sum_ ? account_sum_ : "",
                           income_ ? income_ : "",
                           kvx::Now()};
  std::string text = kvx::ConvertTemplateBytes(bytes, ctx, subject);
  delete text_;
  text_ = new std::string(std::move(text));
  converted_ = 1;
  return 1;
}

char* TConvertTemplate::PTR() { return converted_ ? text_->data() : nullptr; }

char* TConvertTemplate::c_cdate_str(_CDATE date) {
  snprintf(date_text_, sizeof date_text_, "%02d.%02d.%02d", date.day, date.month, date.year);
  return date_text_;
}
