// Fee accounting: monthly deductions and the paid-till date.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "kvx_letters.h"
#include "kvx_money.h"
#include "kvx_platform.h"
#include "kvx_text.h"
#include "kvxsub.h"

namespace {

TUiLinkCallback g_ui_link_callback = nullptr;

// The furthest month a paid-till date can name: December of year 65535, the
// largest year its 16 bits hold.
constexpr int64_t kLastMonthIndex = 65535LL * 12 + 11;

uint32_t DateWord(const _CDATE& d) {
  uint32_t v;
  static_assert(sizeof v == sizeof d);
  memcpy(&v, &d, sizeof v);
  return v;
}

// Stores the new balance, unless there is none (an amount that could not be
// read, or a result beyond the range of amounts) or its text would not fit
// the 15 characters of the field; then the old text stays and the log says
// why.
void StoreBalance(_TPointstruct& p, const std::optional<kvx::Money>& balance, bool readable,
                  TLog* log) {
  const std::string text = balance ? balance->Text() : std::string();
  if (!text.empty() && kvx::FitsField(p.account, text)) {
    kvx::SetField(p.account, text);
    return;
  }
  if (log) {
    char line[200];
    snprintf(line, sizeof line, "Kontostand von %s (%s) nicht gebucht: %s",
             kvx::FieldString(p.mailaka).c_str(), kvx::FieldString(p.account).c_str(),
             readable ? "der neue Betrag passt nicht ins Feld!"
                      : "Kontostand oder Beitrag ist kein Betrag!");
    log->Write(line, 1);
  }
}

}  // namespace

extern "C" uint32_t dll_ReCalc(_TPointstruct* point) {
  const kvx::LocalTime now = kvx::Now();
  const std::optional<kvx::Money> balance = kvx::Money::Read(kvx::FieldText(point->account));
  const std::optional<kvx::Money> fee = kvx::Money::Read(kvx::FieldText(point->fee));

  // A debt, or a balance beyond the range of amounts, pays for nothing.
  if (!balance || *balance < kvx::Money()) {
    point->paid_till = _CDATE{0, 0, 0};
    return 0;
  }
  // Whole months the balance covers beyond the current one, an exact
  // quotient in cents. A fee that is not above 0 covers nothing further: the
  // point stays paid up to the end of the current month, month after month;
  // so does a fee too large to read.
  int64_t months = 0;
  if (fee && *fee > kvx::Money()) months = balance->WholeTimes(*fee).value_or(0);
  int64_t index = int64_t{now.year} * 12 + (now.month - 1) + 1;  // the next month
  index += std::min(months, kLastMonthIndex);
  if (index > kLastMonthIndex) index = kLastMonthIndex;

  point->paid_till.day = 1;
  point->paid_till.month = static_cast<uint8_t>(index % 12 + 1);
  point->paid_till.year = static_cast<uint16_t>(index / 12);
  return DateWord(point->paid_till);
}

extern "C" int dll_Abbuchen(TPointList* points, TLog* log, int32_t months) {
  if (points) {
    for (_TPointstruct& p : *points) {
      if (!p.fee_due) continue;
      // balance - fee x months, exact in cents; a negative count credits.
      const std::optional<kvx::Money> balance = kvx::Money::Read(kvx::FieldText(p.account));
      const std::optional<kvx::Money> fee = kvx::Money::Read(kvx::FieldText(p.fee));
      const std::optional<kvx::Money> deduction = fee ? fee->Times(months) : std::nullopt;
      StoreBalance(p, balance && deduction ? balance->Minus(*deduction) : std::nullopt,
                   balance && fee, log);
      const uint32_t paid_till = dll_ReCalc(&p);
      if (p.ui_link != 0 && g_ui_link_callback) g_ui_link_callback(p.ui_link, paid_till);
    }
  }
  if (log) {
    char line[80];
    snprintf(line, sizeof line, "Beitrag f\x81r %d Monat(e) abgezogen.", static_cast<int>(months));
    log->Write(line, 3);
  }
  return 1;
}

extern "C" void dll_SetUiLinkCallback(TUiLinkCallback callback) { g_ui_link_callback = callback; }
