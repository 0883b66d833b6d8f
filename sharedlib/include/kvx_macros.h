// The macros of the template language: every macro, in the order in which
// the conversion replaces them, with what it inserts. This one table serves
// the conversion itself, the template check, `kvx template macros` and the
// user reference (docs/templates.md).
//
// The order is part of the language: text inserted by one macro is searched
// again by every macro after it, never by the ones before. Macros are
// matched with exact case.
#ifndef KVX_SHAREDLIB_MACROS_H_
#define KVX_SHAREDLIB_MACROS_H_

#include <cstddef>
#include <string_view>

namespace kvx {

enum class MacroId {
  kUl, kUl1, kUl2, kUlp, kUld, kStatus, kAccount, kLastPaid, kFee, kFirstname, kName,
  kSysopName, kSysopFirstname, kSysopSysname, kFilerobot, kMailrobot, kSysopMailaka, kMailaka,
  kPrgSmall, kPrgLarge, kVersion, kDate, kTime, kBorn, kWarning, kPaidTill, kPaidAt, kAknowl,
  kCreated, kChanged, kAge, kPwmail, kPwfile, kPwsession, kTelPriv, kTelModem, kStreet, kBaud,
  kNlFlag, kFlags, kSysname, kCity, kCitycode, kCount, kAccountSum, kIncome, kRemark,
};

struct MacroInfo {
  MacroId id;
  const char* name;     // as written in a template, with both at-signs
  const char* inserts;  // what it stands for, for the user reference
};

inline constexpr MacroInfo kMacros[] = {
    {MacroId::kUl, "@D$UL@", "the point's user level (`ul`), a number"},
    {MacroId::kUl1, "@D$UL1@", "the point's level `ul1`, a number"},
    {MacroId::kUl2, "@D$UL2@", "the point's level `ul2`, a number"},
    {MacroId::kUlp, "@D$ULP@", "the point's level `ulp`, a number"},
    {MacroId::kUld, "@D$ULD@", "the point's level `uld`, a number"},
    {MacroId::kStatus, "@D$STATUS@", "the point's dunning stage: 0 none, 1 first reminder, 2 second reminder, 3 passive"},
    {MacroId::kAccount, "@D$ACCOUNT@", "the point's balance as stored, e.g. `-2,50`"},
    {MacroId::kLastPaid, "@D$LAST_PAID@", "the amount of the point's last payment"},
    {MacroId::kFee, "@D$FEE@", "the point's monthly fee, or `-/-` when it pays none"},
    {MacroId::kFirstname, "@D$FIRSTNAME@", "the point's first name"},
    {MacroId::kName, "@D$NAME@", "the point's last name"},
    {MacroId::kSysopName, "@S$NAME@", "the sysop's last name"},
    {MacroId::kSysopFirstname, "@S$FIRSTNAME@", "the sysop's first name"},
    {MacroId::kSysopSysname, "@S$SYSNAME@", "the name of the node"},
    {MacroId::kFilerobot, "@FILEROBOT@", "the name of the uplinks' file robot"},
    {MacroId::kMailrobot, "@MAILROBOT@", "the name of the uplinks' area robot"},
    {MacroId::kSysopMailaka, "@S$MAILAKA@", "the node's own address"},
    {MacroId::kMailaka, "@D$MAILAKA@", "the point's address"},
    {MacroId::kPrgSmall, "@PRGSMALL@", "the program's short name, `KVX`"},
    {MacroId::kPrgLarge, "@PRGLARGE@", "the program's name, `Korvex`"},
    {MacroId::kVersion, "@VER@", "the program's version, `1.3`"},
    {MacroId::kDate, "@DATE@", "the date of the run, `DD.MM.YYYY`"},
    {MacroId::kTime, "@TIME@", "the time of the run, `HH:MM:SS`"},
    {MacroId::kBorn, "@D$BORN@", "the point's birth date, `DD.MM.YY` (the year counted from 1900: 1980 is `80`, 2001 is `101`)"},
    {MacroId::kWarning, "@D$WARNING@", "the date of the point's last reminder, `DD.MM.YYYY`"},
    {MacroId::kPaidTill, "@D$PAID_TILL@", "the date the point has paid till, `DD.MM.YYYY`"},
    {MacroId::kPaidAt, "@D$PAID_AT@", "the date of the point's last payment, `DD.MM.YYYY`"},
    {MacroId::kAknowl, "@D$AKNOWL@", "the point's acknowledgement date, `DD.MM.YYYY`"},
    {MacroId::kCreated, "@D$CREATED@", "the date the point's record was created, `DD.MM.YYYY`"},
    {MacroId::kChanged, "@D$CHANGED@", "the date the point's record was last changed, `DD.MM.YYYY`"},
    {MacroId::kAge, "@D$AGE@", "the point's age in whole years (nothing when no birth year is stored)"},
    {MacroId::kPwmail, "@D$PWMAIL@", "the point's password at the area robot and for requests"},
    {MacroId::kPwfile, "@D$PWFILE@", "the point's password at the file robot"},
    {MacroId::kPwsession, "@D$PWSESSION@", "the point's mailer session password"},
    {MacroId::kTelPriv, "@D$TEL_PRIV@", "the point's private telephone number"},
    {MacroId::kTelModem, "@D$TEL_MODEM@", "the point's modem telephone number"},
    {MacroId::kStreet, "@D$STREET@", "the point's street"},
    {MacroId::kBaud, "@D$BAUD@", "the point's modem speed"},
    {MacroId::kNlFlag, "@D$NL_FLAG@", "the point's nodelist status: `Down`, `Hold`, `Pvt` or `None`"},
    {MacroId::kFlags, "@D$FLAGS@", "the point's nodelist flags"},
    {MacroId::kSysname, "@D$SYSNAME@", "the name of the point's system"},
    {MacroId::kCity, "@D$CITY@", "the point's city"},
    {MacroId::kCitycode, "@D$CITYCODE@", "the point's postal code"},
    {MacroId::kCount, "@COUNT@", "the number of points in the database"},
    {MacroId::kAccountSum, "@ACCOUNTSUM@", "the sum of all points' balances"},
    {MacroId::kIncome, "@GET_IN@", "the sum of the monthly fees of the points that pay one"},
    {MacroId::kRemark, "@D$REMARK@", "the remark stored with the point"},
};

inline constexpr size_t kMacroCount = sizeof kMacros / sizeof kMacros[0];

// The table entry of a macro name (with its at-signs), or null.
inline const MacroInfo* FindMacro(std::string_view name) {
  for (const MacroInfo& m : kMacros)
    if (name == m.name) return &m;
  return nullptr;
}

}  // namespace kvx

#endif  // KVX_SHAREDLIB_MACROS_H_
