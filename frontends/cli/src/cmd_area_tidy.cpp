// kvx area delete N... and kvx area purge --answered: messages leave the
// netmail area only under the edit locks (the daily run's lock, then the
// running flag), so that kvx_com never scans an area that changes under it.
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "kvx_admin/edit_session.h"
#include "kvx_text.h"

namespace kvx {
namespace {

// The messages of `area` by UMSGID: message numbers of a Squish or JAM area
// move up when an earlier message goes, ids stay.
UMSGID UidOf(HAREA area, bool msg_area, uint32_t number) {
  uint32_t pos = 0;
  if (msg_area)
    pos = number == 0 ? 0 : MsgUidToMsgn(area, number, UID_EXACT);
  else if (number >= 1 && number <= MsgNumMsg(area))
    pos = number;
  return pos == 0 ? 0 : MsgMsgnToUid(area, pos);
}

// Deletes the messages with these ids; the count deleted, or Fail.
size_t KillAll(HAREA area, const std::vector<UMSGID>& uids) {
  size_t done = 0;
  for (UMSGID uid : uids) {
    const uint32_t pos = MsgUidToMsgn(area, uid, UID_EXACT);
    if (pos == 0 || MsgKillMsg(area, pos) != 0) {
      Tell("%zu message(s) deleted\n", done);
      Console::Out().Flush();
      Fail(kExitFailed, Format(_("a message cannot be deleted (%s); the rest of the area is as it "
                                 "was"),
                               MsgStrError(msgapierr)));
    }
    ++done;
  }
  return done;
}

void LogChange(MailSession* mail, const std::string& text) {
  if (mail->log()) mail->log()->Write(text.c_str(), 3);
}

bool IsMsgArea(const Store& store) { return store.setup.netmail_is_msg != 0; }

void DeleteCommand(const Context& ctx, const std::vector<uint32_t>& numbers) {
  EditSession session("kvx area delete");
  OpenOrFail(ctx, &session);
  std::string mail_error;
  MailSession mail(&session.store(), &mail_error);
  if (!mail.ok()) Fail(kExitFailed, mail_error);
  std::vector<UMSGID> uids;
  std::set<UMSGID> seen;
  for (uint32_t n : numbers) {
    const UMSGID uid = UidOf(mail.area(), IsMsgArea(session.store()), n);
    if (uid == 0)
      Fail(kExitRefused, Format(_("the netmail area holds no message %u (numbers as kvx area list "
                                  "shows them); nothing was deleted"),
                                static_cast<unsigned>(n)));
    if (seen.insert(uid).second) uids.push_back(uid);
  }
  const size_t done = KillAll(mail.area(), uids);
  std::string list;
  for (uint32_t n : numbers) list += " " + std::to_string(n);
  LogChange(&mail, "kvx area delete:" + list);
  Tell("%zu message(s) deleted\n", done);
}

// A request to the robot that it has marked Received, written on or before
// the day of the last daily run.
bool AnsweredRequest(const XMSG& h, uint16_t last_run_day) {
  return FieldText(h.to) == KVX_PRG_SMALL && (h.attr & MSGREAD) != 0 &&
         static_cast<uint16_t>(h.date_written.date) <= last_run_day;
}

void PurgeCommand(const Context& ctx, bool dry_run) {
  EditSession session("kvx area purge");
  OpenOrFail(ctx, &session);
  const _CDATE last = session.store().setup.last_run;
  if (last.year < 1980) {
    Tell("kvx_com has not run yet: nothing is answered\n");
    return;
  }
  const uint16_t last_day = MSGAPI_MKDATE(last.day, last.month, last.year);
  std::string mail_error;
  MailSession mail(&session.store(), &mail_error);
  if (!mail.ok()) Fail(kExitFailed, mail_error);
  HAREA area = mail.area();
  std::vector<UMSGID> uids;
  for (uint32_t pos = 1; pos <= MsgNumMsg(area); ++pos) {
    HMSG msg = MsgOpenMsg(area, MOPEN_READ, pos);
    if (msg == nullptr) continue;  // unreadable: left for kvx area check
    XMSG h{};
    const bool read = MsgReadMsg(msg, &h, 0, 0, nullptr, 0, nullptr) != UINT32_MAX;
    MsgCloseMsg(msg);
    if (read && AnsweredRequest(h, last_day)) uids.push_back(MsgMsgnToUid(area, pos));
  }
  if (dry_run) {
    Tell("%zu answered request(s) would be deleted\n", uids.size());
    return;
  }
  const size_t done = KillAll(area, uids);
  if (done > 0) LogChange(&mail, "kvx area purge --answered: " + std::to_string(done));
  Tell("%zu answered request(s) deleted\n", done);
}

}  // namespace

void AddAreaTidyCommands(CLI::App& app, Context& ctx) {
  static std::vector<uint32_t> numbers;
  static bool answered = false;
  static bool dry_run = false;
  CLI::App* area = app.get_subcommand("area");
  CLI::App* del = area->add_subcommand(
      "delete", _("Delete messages from the netmail area by their numbers as kvx area list shows "
                  "them; a number that is not there deletes nothing"));
  del->add_option("NUMBER", numbers, _("message numbers"))->required();
  del->callback([&ctx] { DeleteCommand(ctx, numbers); });
  CLI::App* purge = area->add_subcommand(
      "purge", "Delete the requests that the robot has answered: messages to " KVX_PRG_SMALL
               " marked Received (kvx_com --mark-answered marks them) and written on or before "
               "the day of the last daily run");
  purge->add_flag("--answered", answered, _("the answered requests (required)"))->required();
  purge->add_flag("--dry-run", dry_run, _("only count them"));
  purge->callback([&ctx] { PurgeCommand(ctx, dry_run); });
}

}  // namespace kvx
