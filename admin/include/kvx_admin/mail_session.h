// The node's netmail area as the sysop's operations write into it.
//
// Contract: OpenNetmailArea starts the message base and opens and locks the
// setup's netmail area exactly as kvx_com does (the area's own lock, held
// until CloseNetmailArea); on failure it returns null with a message naming
// the area and the message base's reason, and leaves nothing open.
// MailSession bundles what a letter-writing operation needs; it takes no lock
// of the installation itself (callers hold the edit locks).
#ifndef KVX_ADMIN_MAIL_SESSION_H_
#define KVX_ADMIN_MAIL_SESSION_H_

#include <memory>
#include <string>
#include <vector>

#include "kvx_lists.h"
#include "kvx_platform.h"
#include "kvx_undo.h"
#include "kvx_admin/store.h"
#include "kvxsub.h"
#include "msgapi.h"

namespace kvx {

// The netmail area of the setup, opened and locked as kvx_com opens it; null
// with a message on failure. CloseNetmailArea unlocks and closes it.
HAREA OpenNetmailArea(_TGlobsetup* setup, std::string* error);
void CloseNetmailArea(HAREA area);

// What a command that writes netmails needs: the network entries as the
// library's list, the log (when the setup keeps one) and the netmail area,
// opened and locked; closes all at its end. Every new message written into
// the area meanwhile is noted in letters(), for the change's undo set.
class MailSession {
 public:
  // ok() false and `error` says why when the area cannot be opened.
  MailSession(Store* store, std::string* error);
  bool ok() const { return area_ != nullptr; }
  ~MailSession();
  MailSession(const MailSession&) = delete;
  MailSession& operator=(const MailSession&) = delete;
  TNetList* nets() { return &nets_; }
  TLog* log() { return log_.get(); }
  HAREA area() { return area_; }
  const std::vector<UndoLetter>& letters() const { return letters_; }

 private:
  TNetList nets_;
  std::unique_ptr<TLog> log_;
  HAREA area_ = nullptr;
  std::vector<UndoLetter> letters_;
};

// Today as a date record.
_CDATE Today();

}  // namespace kvx

#endif  // KVX_ADMIN_MAIL_SESSION_H_
