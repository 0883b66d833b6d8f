/*
 * Writes a template letter for one point into the netmail area, previews such a letter, and finds
 * letters noted earlier to report or delete them. Writing goes through a MailSession, which holds
 * the area open and locked for as long as it lives. The preview runs the same writing code on a
 * copy of the store whose netmail path leads to a scratch area, then reads the letter back from
 * there. Letters are recognised by the fingerprint of their identity, since message numbers can
 * change.
 */
#include "kvx_admin/letter_ops.h"

#include <cstring>
#include <map>

#include "kvx_i18n.h"
#include "kvx_admin/mail_session.h"
#include "kvx_admin/document.h"
#include "kvx_fingerprint.h"
#include "kvx_letter_identity.h"
#include "kvx_netmail_area.h"
#include "kvx_point_names.h"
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
      *error = Format(_("%s has no address with a zone; nothing written"), who.c_str());
      return false;
    case 2:
      *code = kExitFailed;
      *error = Format(_("%s: the template cannot be read; nothing written"), path.c_str());
      return false;
    default:
      *code = kExitFailed;
      *error = Format(_("the letter could not be written into the netmail area (result %d)"),
                      static_cast<int>(rc));
      return false;
  }
}

}  // namespace

// The library works on copies of the points, so what it changes in them does not reach
// store->points. `target` has to be the entry inside that list, not the store's own record.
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
    // The inner block ends the session, and with it the area lock, before the result is put into
    // words.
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
    // OpenNetmailArea takes a changeable setup, but the store is const here, hence the copy.
    _TGlobsetup setup = store.setup;
    HAREA real = OpenNetmailArea(&setup, error);
    if (real == nullptr) return false;
    number = MsgNextNumber(real);
    if (type != MSGTYPE_SDM) umsgid = MsgGetNextUid(real);
    // Closed before the scratch area is made: Create opens and closes the message API itself,
    // which would close this area too.
    CloseNetmailArea(real);
  }
  ScratchArea area;
  if (!area.Create(type, error)) return false;
  // Path and log switch are changed in a copy, so the caller's store keeps pointing at the real
  // area and the preview opens no log.
  Store scratch = store;
  SetField(scratch.setup.netmail_path, area.path());
  scratch.setup.log_on = 0;
  if (!WriteLetter(&scratch, i, path, code, error)) return false;
  *view = area.view(store.setup);
  AreaListing listing;
  // The scratch area was made empty just before, so its first message is the letter.
  if (ReadAreaListing(area.path(), *view, {}, &listing, error) != ViewResult::kOk ||
      listing.messages.empty() ||
      ReadAreaMessage(area.path(), *view, listing.messages[0].number, message, error) !=
          ViewResult::kOk) {
    *code = kExitFailed;
    *error = Format(_("the letter cannot be read back: %s"), error->c_str());
    return false;
  }
  // The scratch area's own numbering means nothing to the reader; the numbers taken from the real
  // area replace it.
  message->entry.number = number;
  message->entry.umsgid = umsgid;
  return true;
}

// `now` gets one entry per wanted letter, in the same order, and a letter not found stays kGone.
// With no letters the area is not opened and *code keeps its value.
bool LettersInArea(Store* store, const std::vector<UndoLetter>& letters, bool delete_unsent,
                   std::vector<LetterNow>* now, int* code, std::string* error) {
  now->clear();
  for (const UndoLetter& l : letters) now->push_back({l, LetterNow::State::kGone, 0});
  if (letters.empty()) return true;
  *code = kExitFailed;
  MailSession mail(store, error);
  if (!mail.ok()) return false;
  HAREA area = mail.area();
  const bool msg_area = store->setup.netmail_is_msg != 0;
  // Every message's identity once, by its fingerprint.
  struct Found {
    UMSGID uid;
    bool sent;
    std::string to, dest;
  };
  std::map<std::string, Found> in_area;
  ForEachLetterIdentity(area, [&](uint32_t pos, const XMSG& h, const std::string& identity) {
    // emplace keeps the first message when two share a fingerprint. The uid is stored instead of
    // the position because deletions shift positions.
    in_area.emplace(BytesFingerprint(identity),
                    Found{MsgMsgnToUid(area, pos), (h.attr & MSGSENT) != 0,
                          std::string(FieldText(h.to)), FormatAddress(h.dest)});
  });
  for (LetterNow& l : *now) {
    const auto it = in_area.find(l.letter.identity);
    if (it == in_area.end()) continue;
    l.state = it->second.sent ? LetterNow::State::kSent : LetterNow::State::kUnsent;
    l.letter.to = it->second.to;  // a letter named by its identity alone
    l.letter.dest = it->second.dest;
    // In a *.msg area the uid serves as the number itself; the other formats need the present
    // position looked up.
    l.number = msg_area ? static_cast<uint32_t>(it->second.uid)
                        : MsgUidToMsgn(area, it->second.uid, UID_EXACT);
  }
  if (delete_unsent) {
    for (LetterNow& l : *now) {
      if (l.state != LetterNow::State::kUnsent) continue;
      // Looked up anew for each letter: once message 3 is gone, the former 5 is found at 4.
      const uint32_t pos = MsgUidToMsgn(area, in_area.at(l.letter.identity).uid, UID_EXACT);
      if (pos == 0 || MsgKillMsg(area, pos) != 0) {
        *error = Format(_("the letter to %s (%s) cannot be deleted (%s)"), l.letter.to.c_str(),
                        l.letter.dest.c_str(), MsgStrError(msgapierr));
        // Letters deleted before the failure stay deleted and are marked so in `now`; *code is
        // still kExitFailed.
        return false;
      }
      l.state = LetterNow::State::kDeleted;
      l.number = 0;
    }
    // Numbers of a Squish or JAM area moved up with each deletion.
    for (LetterNow& l : *now) {
      // Gone letters have no entry in in_area, so at() would throw for them; deleted ones keep
      // number 0.
      if (l.state == LetterNow::State::kSent || l.state == LetterNow::State::kUnsent)
        l.number = msg_area ? l.number
                            : MsgUidToMsgn(area, in_area.at(l.letter.identity).uid, UID_EXACT);
    }
  }
  *code = kExitOk;
  return true;
}

}  // namespace kvx
