// Changes of one point that the command line and the web administration
// both make: the same checks, the same messages, the same results. The
// caller holds the running flag, has loaded the store under it and saves it.
//
// Contract: a refused change (unknown point, bad value, a duplicate address)
// returns false with kExitRefused and every problem, and leaves the Store as
// it was; nothing here writes a file except the robot letters of an
// activation, written under the netmail area's lock.
#ifndef KVX_ADMIN_POINT_OPS_H_
#define KVX_ADMIN_POINT_OPS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "kvx_undo.h"
#include "kvx_admin/store.h"

namespace kvx {

class EditSession;

// The index of the point other than `except` whose mail address is the
// address of `p`, compared as addresses (2:240/100.01 is 2:240/100.1);
// -1 when there is none.
long PointWithAddressOf(const Store& store, const _TPointstruct& p, long except = -1);

// A new point before its assignments: balance and fee 0,00, created and
// changed today.
_TPointstruct NewPointRecord();

// Makes a point of NAME=VALUE assignments on NewPointRecord() and appends
// it to the store: its mail
// address as the first address of its list (the robots serve those), and
// paid_till derived unless assigned. It needs a first name and a mail
// address that no other point has. False with one message per problem, each
// naming the field; the store is then unchanged.
bool AddPoint(Store* store, const std::vector<std::string>& assignments,
              std::vector<std::string>* errors);

// Removes point `i` from the store.
void DeletePoint(Store* store, size_t i);

// Applies NAME=VALUE assignments to point `i` and stamps its change date;
// a new account or fee derives paid_till again (unless it is assigned too);
// a new mail address must be no other point's. False with one message per
// problem, each naming the field; the point is then unchanged.
bool ChangePoint(Store* store, size_t i, const std::vector<std::string>& assignments,
                 std::vector<std::string>* errors);

struct Payment {
  std::string paid;     // the amount as booked
  std::string balance;  // the new balance
};

// Books a payment on point `i`: the balance, the last payment, its date
// (`date_text` YYYY-MM-DD, empty: today) and the paid-till date. False with
// a message naming the field; the point is then unchanged.
bool BookPayment(Store* store, size_t i, const std::string& amount_text,
                 const std::string& date_text, Payment* result, std::string* error);

// Takes the booked payment of journal entry `id` back on point `i` of the
// session's store, as an entry of its own: the amount leaves the account
// again, and the last payment and its date return to what they were before
// it (when no later payment replaced them). Marks the session as the
// reversal. False with `code` (kExitRefused, kExitFailed) and a message
// ending in "nothing was changed" where that holds; the point is then
// unchanged.
struct Reversal {
  int64_t op = 0;       // the payment's operation in the journal
  std::string amount;   // what was taken back
  std::string balance;  // the new balance
};
bool ReversePayment(EditSession* session, size_t i, int64_t id, Reversal* result, int* code,
                    std::string* error);

// Switches passive point `i` active again: the file and mail robots are
// asked for it by netmail, its stage goes back to 0. Refused (kExitRefused,
// nothing done) for a point that is not passive or has no saved robot
// password, unless `force`.
struct Activation {
  bool any_done = false;   // a robot was told: the point changed, save it
  bool all_done = false;   // both were: the point is active
  bool no_uplink = false;  // an address without an uplink (see the log)
  std::string error;       // !all_done: what failed; the point stays passive
  std::vector<UndoLetter> letters;  // the requests written (EditSession::NoteLetters)
};
bool ActivatePoint(Store* store, size_t i, bool force, Activation* result, int* code,
                   std::string* error);

}  // namespace kvx

#endif  // KVX_ADMIN_POINT_OPS_H_
