// Changes of one point that the command line and the web administration
// both make: the same checks, the same messages, the same results. The
// caller holds the running flag, has loaded the store under it and saves it.
#ifndef KVX_TOOLS_POINT_OPS_H_
#define KVX_TOOLS_POINT_OPS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "store.h"

namespace kvx {

// Applies NAME=VALUE assignments to point `i` and stamps its change date;
// a new account or fee derives paid_till again (unless it is assigned too).
// False with one message per problem, each naming the field; the point is
// then unchanged.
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

}  // namespace kvx

#endif  // KVX_TOOLS_POINT_OPS_H_
