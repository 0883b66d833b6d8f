// Template conversion: one template file becomes the subject and the text of
// one letter. Every stage builds its output in a single pass over its input,
// so the cost stays linear in the template's size however many comments and
// macros it holds.
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "kvx_platform.h"
#include "kvx_text.h"
#include "kvxsub.h"
#include "template_text.h"

namespace kvx {

namespace {

constexpr size_t kSubjectSize = 72;  // the header's subject field
constexpr size_t kMacroCount = 47;

struct Macro {
  const char* name;
  std::string value;
};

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

// The macros in the order in which they are replaced. The order is part of
// the template language: text inserted by one macro is seen only by the
// macros after it.
std::array<Macro, kMacroCount> MacroTable(const TemplateContext& ctx) {
  const _TPointstruct& p = *ctx.point;
  const _TGlobsetup& s = *ctx.setup;
  const LocalTime& t = ctx.now;
  return {{
      {"@D$UL@", Unsigned(p.ul)},
      {"@D$UL1@", Unsigned(p.ul1)},
      {"@D$UL2@", Unsigned(p.ul2)},
      {"@D$ULP@", Unsigned(p.ulp)},
      {"@D$ULD@", Unsigned(p.uld)},
      {"@D$STATUS@", Unsigned(p.status)},
      {"@D$ACCOUNT@", Field(p.account)},
      {"@D$LAST_PAID@", Field(p.last_paid)},
      {"@D$FEE@", p.fee_due ? Field(p.fee) : std::string("-/-")},
      {"@D$FIRSTNAME@", Field(p.firstname)},
      {"@D$NAME@", Field(p.name)},
      {"@S$NAME@", Field(s.name)},
      {"@S$FIRSTNAME@", Field(s.firstname)},
      {"@S$SYSNAME@", Field(s.sysname)},
      {"@FILEROBOT@", Field(s.filerobot)},
      {"@MAILROBOT@", Field(s.mailrobot)},
      {"@S$MAILAKA@", Field(s.mailaka)},
      {"@D$MAILAKA@", Field(p.mailaka)},
      {"@PRGSMALL@", KVX_PRG_SMALL},
      {"@PRGLARGE@", KVX_PRG_LARGE},
      {"@VER@", KVX_PRG_VERSION},
      {"@DATE@", TwoDigits("%02d.%02d.%02d", t.day, t.month, t.year)},
      {"@TIME@", TwoDigits("%02d:%02d:%02d", t.hour, t.minute, t.second)},
      {"@D$BORN@", DateText(p.born)},
      {"@D$WARNING@", DateText(p.warning)},
      {"@D$PAID_TILL@", DateText(p.paid_till)},
      {"@D$PAID_AT@", DateText(p.paid_at)},
      {"@D$AKNOWL@", DateText(p.aknowl)},
      {"@D$CREATED@", DateText(p.created)},
      {"@D$CHANGED@", DateText(p.changed)},
      {"@D$AGE@", AgeText(p.born, t)},
      {"@D$PWMAIL@", Field(p.pwmail)},
      {"@D$PWFILE@", Field(p.pwfile)},
      {"@D$PWSESSION@", Field(p.pwsession)},
      {"@D$TEL_PRIV@", Field(p.tel_priv)},
      {"@D$TEL_MODEM@", Field(p.tel_modem)},
      {"@D$STREET@", Field(p.street)},
      {"@D$BAUD@", Field(p.baud)},
      {"@D$NL_FLAG@", NodelistWord(p.nl_flag)},
      {"@D$FLAGS@", Field(p.flags)},
      {"@D$SYSNAME@", Field(p.sysname)},
      {"@D$CITY@", Field(p.city)},
      {"@D$CITYCODE@", Field(p.citycode)},
      {"@COUNT@", std::to_string(ctx.point_count)},
      {"@ACCOUNTSUM@", std::string(ctx.account_sum)},
      {"@GET_IN@", std::string(ctx.income)},
      {"@D$REMARK@", Field(p.remark)},
  }};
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
  const std::array<Macro, kMacroCount> macros = MacroTable(ctx);
  std::string text = StripComments(NetmailLines(file_bytes));
  TakeSubject(text, subject);
  std::string scratch;
  for (const Macro& m : macros) ReplaceMacro(text, m.name, m.value, scratch);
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
