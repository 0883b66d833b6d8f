#include "kvx_admin/mail_session.h"

#include "kvx_netmail_area.h"
#include "kvx_text.h"
#include "kvxsub.h"

namespace kvx {

HAREA OpenNetmailArea(_TGlobsetup* setup, std::string* error) {
  struct _minf minf {};
  minf.req_version = 2;
  minf.def_zone = static_cast<uint16_t>(dll_GetDefaultZone(setup));
  if (MsgOpenApi(&minf) != 0) {
    *error = "the message base cannot be started";
    return nullptr;
  }
  const std::string path = FieldString(setup->netmail_path);
  HAREA area = MsgOpenArea(path.c_str(), MSGAREA_NORMAL,
                           NetmailAreaType(setup->netmail_is_msg != 0, path));
  if (area == nullptr) {
    *error = path + ": the netmail area cannot be opened (" + MsgStrError(msgapierr) + ")";
    MsgCloseApi();
    return nullptr;
  }
  if (MsgLock(area) != 0) {
    *error = path + ": the netmail area cannot be locked (" + MsgStrError(msgapierr) + ")";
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

MailSession::MailSession(Store* store, std::string* error) {
  for (const _TNet& n : store->nets) nets_.PushBack(new _TNet(n));
  if (store->setup.log_on) {
    log_ = std::make_unique<TLog>(FieldString(store->setup.log_path).c_str());
    log_->Open();
  }
  area_ = OpenNetmailArea(&store->setup, error);
}

MailSession::~MailSession() {
  if (area_) CloseNetmailArea(area_);
  if (log_) log_->Close();
}

_CDATE Today() {
  const LocalTime t = Now();
  return _CDATE{static_cast<uint8_t>(t.day), static_cast<uint8_t>(t.month),
                static_cast<uint16_t>(t.year)};
}

}  // namespace kvx
