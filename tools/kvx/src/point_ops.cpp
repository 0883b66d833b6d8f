/*
 * Edits one point in a loaded store and keeps its derived data in step. Both operations check
 * everything first and touch the point only when nothing can be refused any more. Then they
 * recalculate through dll_ReCalc where money changed and stamp the change date. Nothing is written
 * to disk here.
 */
#include "point_ops.h"

#include <optional>

#include "commands.h"
#include "document.h"
#include "edit.h"
#include "kvx_money.h"
#include "kvx_text.h"
#include "kvxsub.h"
#include "records_json.h"

namespace kvx {

namespace {

// The paid-till date follows the balance and the fee whenever either is set
// (unless the change sets paid_till itself).
bool TouchesMoney(const std::vector<std::string>& assignments) {
  // "fee=5,00" alone gives true; together with any paid_till assignment the result is false,
  // whatever their order.
  bool money = false, till = false;
  for (const std::string& a : assignments) {
    const std::string name = a.substr(0, a.find('='));
    if (name == "account" || name == "fee") money = true;
    if (name == "paid_till") till = true;
  }
  return money && !till;
}

}  // namespace

bool ChangePoint(Store* store, size_t i, const std::vector<std::string>& assignments,
                 std::vector<std::string>* errors) {
  _TPointstruct& p = store->points[i];
  if (!TryEditRecord(&p, sizeof p, PointFields(), assignments, PointLabel(*store, i), errors)) {
    return false;
  }
  // Must follow the edit, since the calculation works on the balance and fee now in the record.
  if (TouchesMoney(assignments)) dll_ReCalc(&p);
  p.changed = Today();
  return true;
}

bool BookPayment(Store* store, size_t i, const std::string& amount_text,
                 const std::string& date_text, Payment* result, std::string* error) {
  _TPointstruct& p = store->points[i];
  const std::optional<Money> amount = Money::ReadTyped(amount_text);
  if (!amount || amount_text.size() > 15) {
    *error = "amount: \"" + amount_text +
             "\" is no amount (digits with up to two decimals after a comma, e.g. 15,00)";
    return false;
  }
  // The stored balance must be readable too, or there is nothing to add to. 77,00 and a payment of
  // 1,00 give 78,00.
  const std::optional<Money> old_balance = Money::Read(FieldText(p.account));
  if (!old_balance) {
    *error = "amount: the balance \"" + FieldString(p.account) + "\" is no amount";
    return false;
  }
  const std::string paid = amount->Text();
  const std::optional<Money> new_balance = old_balance->Plus(*amount);
  const std::string balance = new_balance ? new_balance->Text() : std::string("beyond range");
  // One byte of each field stays free for the closing NUL. The placeholder "beyond range" only
  // reaches the message, as a missing sum is refused first.
  if (!new_balance || balance.size() > sizeof p.account - 1 || paid.size() > sizeof p.last_paid - 1) {
    *error = "amount: the new balance " + balance + " does not fit the account field";
    return false;
  }
  _CDATE paid_at = Today();
  if (!date_text.empty()) {
    // The same check as every date field of a point.
    _TPointstruct probe = p;
    // The edit runs on the copy, so a bad date leaves the point alone; only paid_at is taken from
    // it.
    std::vector<std::string> errors;
    if (!TryEditRecord(&probe, sizeof probe, PointFields(), {"paid_at=" + date_text},
                       PointLabel(*store, i), &errors)) {
      *error = errors.front();
      return false;
    }
    paid_at = probe.paid_at;
  }
  // No step from here on can refuse, which keeps a failed payment from being half booked. The
  // balance has to be in place before dll_ReCalc.
  SetField(p.account, balance);
  SetField(p.last_paid, paid);
  p.paid_at = paid_at;
  p.changed = Today();
  dll_ReCalc(&p);
  result->paid = paid;
  result->balance = balance;
  return true;
}

}  // namespace kvx
