/*
 * Opens and locks the netmail area, and keeps it so for the life of a MailSession. The session
 * also holds copies of the store's nets, the log if it is switched on, and a note of each new
 * message, which the write guard collects in letters_.
 */
#include "kvx_admin/mail_session.h"

#include "kvx_fingerprint.h"
#include "kvx_letter_identity.h"
#include "kvx_i18n.h"
#include "kvx_netmail_area.h"
#include "kvx_point_names.h"
#include "kvx_text.h"
#include "kvxsub.h"

namespace kvx {

// A non-null result means API started, area open and locked, and must be given to
// CloseNetmailArea. Each failure undoes the earlier steps itself, so a null result needs no
// closing.
HAREA OpenNetmailArea(_TGlobsetup* setup, std::string* error) {
  struct _minf minf {};
  minf.req_version = 2;
  minf.def_zone = static_cast<uint16_t>(dll_GetDefaultZone(setup));
  if (MsgOpenApi(&minf) != 0) {
    *error = _("the message base cannot be started");
    return nullptr;
  }
  const std::string path = FieldString(setup->netmail_path);
  HAREA area = MsgOpenArea(path.c_str(), MSGAREA_NORMAL,
                           NetmailAreaType(setup->netmail_is_msg != 0, path));
  if (area == nullptr) {
    *error = Format(_("%s: the netmail area cannot be opened (%s)"), path.c_str(),
                    MsgStrError(msgapierr));
    MsgCloseApi();
    return nullptr;
  }
  if (MsgLock(area) != 0) {
    *error = Format(_("%s: the netmail area cannot be locked (%s)"), path.c_str(),
                    MsgStrError(msgapierr));
    MsgCloseArea(area);
    MsgCloseApi();
    return nullptr;
  }
  return area;
}

void CloseNetmailArea(HAREA area) {
  MsgUnlock(area);
  MsgCloseArea(area);
  MsgCloseApi();
}

namespace {

// Notes each new message as the area is about to store it.
int NoteLetter(void* ctx, const XMSG* header, const unsigned char* control, uint32_t clen) {
  auto* letters = static_cast<std::vector<UndoLetter>*>(ctx);
  std::string_view ctrl(reinterpret_cast<const char*>(control), control ? clen : 0);
  // The identity is taken from the control text up to its first NUL; without one the whole text
  // counts.
  ctrl = ctrl.substr(0, ctrl.find('\0'));
  letters->push_back({BytesFingerprint(LetterIdentity(*header, ctrl)),
                      std::string(FieldText(header->to)), FormatAddress(header->dest)});
  return 0;
}

}  // namespace

MailSession::MailSession(Store* store, std::string* error) {
  for (const _TNet& n : store->nets) nets_.PushBack(new _TNet(n));
  if (store->setup.log_on) {
    log_ = std::make_unique<TLog>(FieldString(store->setup.log_path).c_str());
    log_->Open();
  }
  area_ = OpenNetmailArea(&store->setup, error);
  // The guard holds a pointer into this session, so letters_ must exist until the area is closed.
  if (area_) MsgSetWriteGuard(area_, NoteLetter, &letters_);
}

MailSession::~MailSession() {
  // After a failed opening area_ is null and there is nothing to close, but the log may still be
  // open.
  if (area_) CloseNetmailArea(area_);
  if (log_) log_->Close();
}

_CDATE Today() {
  const LocalTime t = Now();
  return _CDATE{static_cast<uint8_t>(t.day), static_cast<uint8_t>(t.month),
                static_cast<uint16_t>(t.year)};
}

}  // namespace kvx
