/*
 * Adds, changes, deletes and activates points of the store in memory, and books or reverses
 * payments. Adding and changing work on a separate record that enters the store only after the
 * checks, so a refused edit leaves the store as it was. Payments are calculated as Money before
 * the record's text fields are set, and dll_ReCalc follows once the balance is in place. A
 * reversal takes its amount from the journal, while activation writes to the robots through a
 * MailSession.
 */
#include "kvx_admin/point_ops.h"

#include "kvx_i18n.h"

#include <optional>

#include "kvx_admin/mail_session.h"
#include "kvx_admin/document.h"
#include "kvx_admin/edit.h"
#include "kvx_admin/edit_session.h"
#include "kvx_journal.h"
#include "kvx_money.h"
#include "kvx_point_names.h"
#include "kvx_text.h"
#include "kvxsub.h"
#include "kvx_admin/records_json.h"

namespace kvx {

namespace {

// The paid-till date follows the balance and the fee whenever either is set
// (unless the change sets paid_till itself).
bool TouchesMoney(const std::vector<std::string>& assignments) {
  // "fee=2,50" alone gives true; together with a paid_till assignment it gives false, so the date
  // typed by the user is not overwritten.
  bool money = false, till = false;
  for (const std::string& a : assignments) {
    const std::string name = a.substr(0, a.find('='));
    if (name == "account" || name == "fee") money = true;
    if (name == "paid_till") till = true;
  }
  return money && !till;
}

bool Assigns(const std::vector<std::string>& assignments, const std::string& field) {
  for (const std::string& a : assignments) {
    // The "=" is part of the comparison, so a longer field name with the same beginning does not
    // match.
    if (a.rfind(field + "=", 0) == 0) return true;
  }
  return false;
}

// The refusal of a mail address that another point has.
bool AddressIsFree(const Store& store, const _TPointstruct& p, long except,
                   const std::string& where, std::vector<std::string>* errors) {
  const long other = PointWithAddressOf(store, p, except);
  if (other < 0) return true;
  errors->push_back(Format(_("%s, field mailaka: %s is already the address of %s"), where.c_str(),
                           FieldString(p.mailaka).c_str(),
                           PointLabel(store, static_cast<size_t>(other)).c_str()));
  return false;
}

}  // namespace

// Compares the address texts and returns the lowest matching index, or -1 when no other point has
// the address. `except` is the index of the point being edited, which would otherwise match
// itself; -1 leaves none out.
long PointWithAddressOf(const Store& store, const _TPointstruct& p, long except) {
  const std::string address = PointAddressText(p);
  for (size_t k = 0; k < store.points.size(); ++k) {
    if (static_cast<long>(k) != except && PointAddressText(store.points[k]) == address) {
      return static_cast<long>(k);
    }
  }
  return -1;
}

// The money fields start as written-out zeros, because the balance is later read back from its
// text when a payment is booked.
_TPointstruct NewPointRecord() {
  _TPointstruct p{};
  SetField(p.account, "0,00");
  SetField(p.fee, "0,00");
  p.created = p.changed = Today();
  return p;
}

bool AddPoint(Store* store, const std::vector<std::string>& assignments,
              std::vector<std::string>* errors) {
  _TPointstruct p = NewPointRecord();
  if (!TryEditRecord(&p, sizeof p, PointFields(), assignments, _("the new point"), errors)) {
    return false;
  }
  if (FieldText(p.firstname).empty() || FieldText(p.mailaka).empty()) {
    errors->push_back(_("a point needs at least firstname=... and mailaka=..."));
    return false;
  }
  if (!AddressIsFree(*store, p, -1, _("the new point"), errors)) return false;
  // The first aka is taken from the mail address only if the assignments gave it no zone.
  if (p.akas[0].zone == 0) ParseAddress(FieldString(p.mailaka), &p.akas[0]);
  // Unlike a change, a new point is recalculated even when no money field was assigned, unless
  // paid_till was given.
  if (!Assigns(assignments, "paid_till")) dll_ReCalc(&p);
  store->points.push_back(p);
  return true;
}

// `i` must be a valid index. The points behind it move down by one, so indexes and references to
// them no longer fit.
void DeletePoint(Store* store, size_t i) {
  store->points.erase(store->points.begin() + static_cast<std::ptrdiff_t>(i));
}

bool ChangePoint(Store* store, size_t i, const std::vector<std::string>& assignments,
                 std::vector<std::string>* errors) {
  _TPointstruct p = store->points[i];
  if (!TryEditRecord(&p, sizeof p, PointFields(), assignments, PointLabel(*store, i), errors)) {
    return false;
  }
  // Checked only when the address changes, so a point that already shares its address can still
  // have other fields edited.
  if (PointAddressText(p) != PointAddressText(store->points[i]) &&
      !AddressIsFree(*store, p, static_cast<long>(i), PointLabel(*store, i), errors)) {
    return false;
  }
  if (TouchesMoney(assignments)) dll_ReCalc(&p);
  p.changed = Today();
  store->points[i] = p;
  return true;
}

// `p` is the store's own record, so every check comes before the first SetField; a refused payment
// changes nothing.
bool BookPayment(Store* store, size_t i, const std::string& amount_text,
                 const std::string& date_text, Payment* result, std::string* error) {
  _TPointstruct& p = store->points[i];
  const std::optional<Money> amount = Money::ReadTyped(amount_text);
  if (!amount || amount_text.size() > 15) {
    *error = Format(_("amount: \"%s\" is no amount (digits with up to two decimals after a comma, "
                      "e.g. 15,00)"),
                    amount_text.c_str());
    return false;
  }
  const std::optional<Money> old_balance = Money::Read(FieldText(p.account));
  if (!old_balance) {
    *error = Format(_("amount: the balance \"%s\" is no amount"), FieldString(p.account).c_str());
    return false;
  }
  const std::string paid = amount->Text();
  // A balance of "10,00" and a payment of "15,00" give "25,00"; no value comes back when the sum
  // is out of range.
  const std::optional<Money> new_balance = old_balance->Plus(*amount);
  const std::string balance = new_balance ? new_balance->Text() : std::string(_("beyond range"));
  // One byte of each field is kept for the terminating zero, so a text that would be cut off is
  // refused.
  if (!new_balance || balance.size() > sizeof p.account - 1 || paid.size() > sizeof p.last_paid - 1) {
    *error = Format(_("amount: the new balance %s does not fit the account field"), balance.c_str());
    return false;
  }
  // The date as the form or the command line names it.
  _CDATE paid_at = Today();
  std::string date_error;
  // Without a date text the payment counts as made today.
  if (!date_text.empty() && !ParseDateText(date_text, &paid_at, &date_error)) {
    *error = Format(_("date: %s"), date_error.c_str());
    return false;
  }
  SetField(p.account, balance);
  SetField(p.last_paid, paid);
  p.paid_at = paid_at;
  p.changed = Today();
  // Has to come after the new balance is set, since it calculates from the record.
  dll_ReCalc(&p);
  result->paid = paid;
  result->balance = balance;
  return true;
}

// Takes back a booked payment, named by the id of one of its journal entries. Trouble with the
// journal gives kExitFailed, while a payment that may not be reversed gives kExitRefused. The
// point is changed only after all checks have passed.
bool ReversePayment(EditSession* session, size_t i, int64_t id, Reversal* result, int* code,
                    std::string* error) {
  Store& store = session->store();
  _TPointstruct& p = store.points[i];
  *code = kExitFailed;
  Journal journal;
  std::vector<JournalEvent> found;
  if (!journal.Open(Journal::PathIn(store.dir), error) ||
      !journal.Query({.id = id}, &found, error)) {
    return false;
  }
  *code = kExitRefused;
  if (found.empty() || found[0].kind != journal_kind::kPayment) {
    *error = Format(_("journal entry %lld is no payment; nothing was changed"),
                    static_cast<long long>(id));
    return false;
  }
  // One payment leaves an entry per changed field, tied together by `op`; the second query finds
  // an earlier reversal of the same operation.
  std::vector<JournalEvent> payment, reversals;
  if (!journal.Query({.op = found[0].op}, &payment, error) ||
      !journal.Query({.reverses = found[0].op}, &reversals, error)) {
    *code = kExitFailed;
    return false;
  }
  // The id alone could belong to another point's payment, so the journal's address must match this
  // one.
  if (found[0].point != PointAddressText(p)) {
    *error = Format(_("journal entry %lld is a payment of %s, not of %s; nothing was changed"),
                    static_cast<long long>(id), found[0].point.c_str(), PointAddressText(p).c_str());
    return false;
  }
  if (!reversals.empty()) {
    *error = Format(_("the payment %lld was already reversed (journal entry %lld); nothing was "
                      "changed"),
                    static_cast<long long>(found[0].op), static_cast<long long>(reversals[0].id));
    return false;
  }
  const JournalEvent* account = nullptr;
  for (const JournalEvent& e : payment) {
    if (e.field == "account") account = &e;
  }
  if (account == nullptr || !account->old_cents || !account->new_cents) {
    *error = Format(_("journal entry %lld names no amount; nothing was changed"),
                    static_cast<long long>(id));
    return false;
  }
  // The difference is subtracted from today's balance instead of restoring the old one, so later
  // bookings survive: a payment from 1000 to 2500 cents is 15,00, and a balance now at 20,00 goes
  // back to 5,00.
  const Money amount = Money::FromCents(*account->new_cents - *account->old_cents);
  const std::optional<Money> now = Money::Read(FieldText(p.account));
  const std::optional<Money> back = now ? now->Minus(amount) : std::nullopt;
  if (!back || !FitsField(p.account, back->Text())) {
    *error = _("the balance after the reversal does not fit the account field; nothing was changed");
    return false;
  }
  SetField(p.account, back->Text());
  for (const JournalEvent& e : payment) {
    // Only what this payment set and nothing has replaced since.
    if (e.field == "last_paid" && FieldText(p.last_paid) == e.new_value) {
      SetField(p.last_paid, e.old_value);
    } else if (e.field == "paid_at" && JournalFieldValue(p, "paid_at") == e.new_value) {
      unsigned y = 0, m = 0, d = 0;  // the journal's form, or "" for no date
      // An empty old value matches nothing, so all three parts stay 0 and the date is cleared.
      std::sscanf(e.old_value.c_str(), "%4u-%2u-%2u", &y, &m, &d);
      p.paid_at = _CDATE{static_cast<uint8_t>(d), static_cast<uint8_t>(m), static_cast<uint16_t>(y)};
    }
  }
  p.changed = Today();
  dll_ReCalc(&p);
  session->SetKind(journal_kind::kReversal);
  // Stores the operation that the query by `reverses` above asks for, which is how a second
  // reversal is refused.
  session->SetReverses(found[0].op);
  result->op = found[0].op;
  result->amount = amount.Text();
  result->balance = back->Text();
  return true;
}

// True does not mean that both robots were told: the caller must look at all_done and error in the
// result. `force` skips both refusals, the one for the stage and the one for missing saved
// passwords.
bool ActivatePoint(Store* store, size_t i, bool force, Activation* result, int* code,
                   std::string* error) {
  _TPointstruct& p = store->points[i];
  *code = kExitRefused;
  if (p.status != 3 && !force) {
    // Activation gives back the saved robot passwords; on a point that was
    // never switched passive those are stale or empty.
    *error = Format(_("%s is not passive (dunning stage %d); --force activates it anyway"),
                    PointLabel(*store, i).c_str(), static_cast<int>(p.status));
    return false;
  }
  if ((FieldText(p.pwmail_old).empty() || FieldText(p.pwfile_old).empty()) && !force) {
    // The robots would be told an empty password, and the point's own would
    // be gone.
    *error = Format(_("%s has no saved robot password (pwmail_old, pwfile_old); activation would "
                      "clear its passwords. --force activates it anyway"),
                    PointLabel(*store, i).c_str());
    return false;
  }
  *result = Activation();
  result->all_done = true;
  {
    MailSession mail(store, error);
    if (!mail.ok()) {
      *code = kExitFailed;
      return false;
    }
    // Mode 1 is the file robot and mode 2 the mail robot; if the first fails, the second is not
    // tried.
    for (uint32_t mode : {1u, 2u}) {
      // Taken anew in each round, so undoing a failed mail robot step keeps what the file robot
      // step changed.
      const _TPointstruct before = p;
      const int32_t rc = dll_SetAktiv(&store->setup, &p, mail.log(), mail.nets(), mode, mail.area());
      if (rc == 98) {
        p = before;  // that robot was not told; keep its password as it was
        result->all_done = false;
        result->error = mode == 1 ? _("a netmail to the file robot could not be written")
                                  : _("a netmail to the mail robot could not be written");
        break;
      }
      result->any_done = true;
      // Result 50 still counts as done; it only adds the note about the missing uplink.
      if (rc == 50) result->no_uplink = true;
    }
    // Fetched while the session still exists, and also after a failure, so letters already written
    // are reported.
    result->letters = mail.letters();
  }
  // The stage goes back to 0 only when both steps succeeded; one success is enough to renew the
  // change date.
  if (result->all_done) p.status = 0;
  if (result->any_done) p.changed = Today();
  return true;
}

}  // namespace kvx
