#include "kvx_admin/letter_ops.h"

#include "kvx_admin/mail_session.h"
#include "kvx_admin/document.h"
#include "kvx_netmail_area.h"
#include "kvx_text.h"
#include "kvx_admin/records_json.h"
#include "kvxsub.h"
#include "kvx_admin/preview.h"

namespace kvx {

namespace {

// The library's result as a refusal or failure.
bool LetterResult(int rc, const std::string& who, const std::string& path, int* code,
                  std::string* error) {
  switch (rc) {
    case 0:
      return true;
    case 1:
      *code = kExitRefused;
      *error = who + " has no address with a zone; nothing written";
      return false;
    case 2:
      *code = kExitFailed;
      *error = path + ": the template cannot be read; nothing written";
      return false;
    default:
      *code = kExitFailed;
      *error = "the letter could not be written into the netmail area (result " +
               std::to_string(rc) + ")";
      return false;
  }
}

}  // namespace

bool WriteLetter(Store* store, size_t i, const std::string& path, int* code, std::string* error) {
  TPointList points;
  _TPointstruct* target = nullptr;
  for (size_t k = 0; k < store->points.size(); ++k) {
    auto* copy = new _TPointstruct(store->points[k]);
    points.PushBack(copy);
    if (k == i) target = copy;
  }
  int rc = 0;
  {
    MailSession mail(store, error);
    if (!mail.ok()) {
      *code = kExitFailed;
      return false;
    }
    uint32_t totals = 1;
    rc = dll_SendMsgTempl(&store->setup, mail.log(), &points, nullptr, path.c_str(), target,
                          nullptr, mail.area(), totals, nullptr, mail.nets(), nullptr);
  }
  return LetterResult(rc, PointLabel(*store, i), path, code, error);
}

bool PreviewLetter(const Store& store, size_t i, const std::string& path, Message* message,
                   AreaViewOptions* view, int* code, std::string* error) {
  *code = kExitFailed;
  const uint16_t type =
      NetmailAreaType(store.setup.netmail_is_msg != 0, FieldString(store.setup.netmail_path));
  // The numbers the real area gives the letter, read under its lock as a
  // writer takes it.
  uint32_t number = 0;
  UMSGID umsgid = 0;
  {
    _TGlobsetup setup = store.setup;
    HAREA real = OpenNetmailArea(&setup, error);
    if (real == nullptr) return false;
    number = MsgNextNumber(real);
    if (type != MSGTYPE_SDM) umsgid = MsgGetNextUid(real);
    CloseNetmailArea(real);
  }
  ScratchArea area;
  if (!area.Create(type, error)) return false;
  Store scratch = store;
  SetField(scratch.setup.netmail_path, area.path());
  scratch.setup.log_on = 0;
  if (!WriteLetter(&scratch, i, path, code, error)) return false;
  *view = area.view(store.setup);
  AreaListing listing;
  if (ReadAreaListing(area.path(), *view, {}, &listing, error) != ViewResult::kOk ||
      listing.messages.empty() ||
      ReadAreaMessage(area.path(), *view, listing.messages[0].number, message, error) !=
          ViewResult::kOk) {
    *code = kExitFailed;
    *error = "the letter cannot be read back: " + *error;
    return false;
  }
  message->entry.number = number;
  message->entry.umsgid = umsgid;
  return true;
}

}  // namespace kvx
