// The request robot's scan of the netmail area.
//
// A message is a request when it is addressed to "KVX", its destination is
// the uplink of its origin (for a point: the node itself) and a point has the
// origin as its address. The subject must be the point's mail-robot password;
// the keywords are looked for in the first 20 characters of the text. A point
// without a password gets the wrong-password letter for every request.
//
// Everything in a request is outside input: header texts are read only up to
// their field width, the text only up to 20 characters, and nothing of it
// reaches the program start, whose file and parameters come from setup.key.
//
// Requests stay in the area. Every request handled is recorded in the
// journal (answered_requests) and never answered again, whether or not its
// file may be written; a journal that cannot be used stops the scan before
// anything is answered. kvx_com --mark-answered also gives each answered
// request the Received attribute (and skips marked requests); a failed mark
// is reported and changes nothing else. kvx_com --answer-every-run answers
// every request on every run and records nothing.
#include "robot.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "../../sharedlib/src/netmail.h"  // the shared netmail format
#include "answered_requests.h"
#include "jobs.h"
#include "kvx_platform.h"
#include "kvx_point_names.h"
#include "kvx_text.h"
#include "kvxsub.h"
#include "netmail.h"

using kvx::Say;

namespace {

constexpr size_t kKeywordWindow = 20;  // characters of the text searched
constexpr int kReplyNotWritten = 98;

uint64_t AddressKey(const _netaddr& a) {
  return uint64_t(a.zone) << 48 | uint64_t(a.net) << 32 | uint64_t(a.node) << 16 | a.point;
}

bool SameAddress(const _netaddr& a, const _netaddr& b) { return AddressKey(a) == AddressKey(b); }

// Opening message `number` again makes it the area's current message, so
// that the next "next" read continues behind it after a reply was written.
void RestorePosition(HAREA area, uint32_t number) {
  if (number == 0) return;
  HMSG msg = MsgOpenMsg(area, MOPEN_READ, number);
  if (msg != nullptr) MsgCloseMsg(msg);
}

// Sets the Received attribute of message `number` (a header-only rewrite, as
// a mail reader marks what it has read) and leaves the position on it.
bool MarkReceived(HAREA area, uint32_t number) {
  HMSG msg = MsgOpenMsg(area, MOPEN_RW, number);
  if (msg == nullptr) return false;
  XMSG h;
  memset(&h, 0, sizeof h);
  bool ok = MsgReadMsg(msg, &h, 0, 0, nullptr, 0, nullptr) != UINT32_MAX;
  if (ok && !(h.attr & MSGREAD)) {
    h.attr |= MSGREAD;
    ok = MsgWriteMsg(msg, 0, &h, nullptr, 0, 0, 0, nullptr) == 0;
  }
  return MsgCloseMsg(msg) == 0 && ok;
}

// "Monatsinfo an: first last, aka", or without the last name when empty.
std::string LetterLine(const _TPointstruct& p) {
  std::string line = "Monatsinfo an: ";
  line += kvx::FieldText(p.firstname);
  if (!kvx::FieldText(p.name).empty()) {
    line += ' ';
    line += kvx::FieldText(p.name);
  }
  line += ", ";
  line += kvx::FieldText(p.mailaka);
  return line;
}

// One request of a point with the right password: every keyword record in
// file order whose keyword stands in the text. False when the scan must end.
// `answer` receives a line for each thing done. `totals` is the scan's: the
// points do not change while requests are answered, so the account totals
// are summed for the first letter only.
bool RunKeywords(TBatchState* state, HAREA area, const TKeywordList& keywords,
                 std::string_view text, _TPointstruct* point, uint32_t& totals,
                 std::string* answer) {
  for (const _TKeyword& k : keywords) {
    if (text.find(kvx::FieldText(k.keyword)) == std::string_view::npos) continue;
    if (k.action == kKeywordLetter) {
      state->req_msgnum = MsgCurMsg(area);
      const std::string templ = kvx::FieldString(k.file);
      const std::string line = LetterLine(*point);
      if (SendTemplateMail(state, templ.c_str(), point, "Monatliche Information", area, totals,
                           nullptr) != 1) {
        Say("%s NICHT verschickt\n", line.c_str());
        LogLine(state, 1, "%s NICHT verschickt", line.c_str());
        return false;
      }
      Say("%s\n", line.c_str());
      LogLine(state, 3, "%s", line.c_str());
      *answer += "Brief " + templ + " an " + kvx::FieldString(point->mailaka) + "; ";
      RestorePosition(area, state->req_msgnum);
    } else if (k.action == kKeywordProgram) {
      const int rc = state->start_program(kvx::FieldString(k.file), kvx::FieldText(k.params));
      if (rc != 0) {
        Say("DosExecPgm error: return code = %d\n", rc);
        return false;
      }
      *answer += "Programm " + kvx::FieldString(k.file) + " gestartet; ";
    }
  }
  return true;
}

}  // namespace

_netaddr PointAddress(const _TPointstruct& point) {
  _netaddr a{};
  const std::string aka = kvx::FieldString(point.mailaka);
  ParseNNN(aka.c_str(), &a, 0);
  return a;
}

namespace {

// A request's sender among the points: the address `mailaka` reads as into
// a zeroed address; a point without one (zone 0) sends nothing.
bool SenderAddress(const _TPointstruct& point, _netaddr* address) {
  *address = PointAddress(point);
  return address->zone != 0;
}

}  // namespace

int SendWrongPassword(TBatchState* state, HAREA area, _TPointstruct* point) {
  XMSG h;
  memset(&h, 0, sizeof h);
  h.attr = kvx::HeaderAttributes(state->robot_attr_local, state->robot_attr_private,
                                 state->robot_attr_crash, state->robot_attr_kill,
                                 state->robot_attr_direct, 0);
  const std::string who =
      kvx::DisplayName(kvx::FieldText(point->firstname), kvx::FieldText(point->name));
  kvx::SetHeaderText(h.to, sizeof h.to, who);

  const std::string aka = kvx::FieldString(point->mailaka);
  Say("Falsches Passwort : %s, %s\n", who.c_str(), aka.c_str());
  LogLine(state, 1, "Falsches Passwort : %s, %s", who.c_str(), aka.c_str());

  h.date_written = kvx::PackStamp(kvx::Now());
  h.date_arrived = h.date_written;
  kvx::SetHeaderText(h.from, sizeof h.from, KVX_PRG_SMALL);
  kvx::SetHeaderText(h.subj, sizeof h.subj, "Falsches Passwort !!!");
  std::string body = "Hallo ";
  body += kvx::FieldText(point->firstname);
  body +=
      "!\r\rDu hast fuer Deine Anfrage ein falsches Passwort benutzt !\r"
      "Du musst Deine Anfrage erneut verschicken und diesmal darauf achten, dass im Subjekt "
      "Dein Passwort fuer den Mailzugriff steht.\r\rBye Bye\rDein Verwaltungsprogramm\r"
      "\r--- " KVX_PRG_LARGE " " KVX_PRG_VERSION;

  h.dest = PointAddress(*point);
  h.orig = dll_SearchUplink(h.dest, &state->nets);

  state->req_msgnum = MsgCurMsg(area);
  const std::string control = kvx::ControlInfo(state, h.orig, h.dest);
  const kvx::WriteResult written = kvx::WriteNetmail(area, h, body, control);
  RestorePosition(area, state->req_msgnum);
  return written == kvx::WriteResult::kWritten ? 0 : kReplyNotWritten;
}

// The number of the first message the scan must read: the one after the
// mark of the last complete scan, while that message is still there with
// the same header and the area's ids have not started again; else 1. A
// renumbering tosser gives the marked message another id or another header,
// or lowers the next id: then the area is read whole, and the journal's
// answered requests keep anything from being answered twice.
uint32_t FirstUnscanned(TBatchState* state, HAREA area, const std::string& area_name) {
  ScanMark mark;
  if (!LoadScanMark(state, area_name, &mark) || MsgGetNextUid(area) < mark.next_uid) return 1;
  const uint32_t n = MsgUidToMsgn(area, mark.uid, UID_EXACT);
  if (n == 0) return 1;
  HMSG msg = MsgOpenMsg(area, MOPEN_READ, n);
  if (msg == nullptr) return 1;
  XMSG h;
  memset(&h, 0, sizeof h);
  const bool read = MsgReadMsg(msg, &h, 0, 0, nullptr, 0, nullptr) != UINT32_MAX;
  MsgCloseMsg(msg);
  return read && HeaderFingerprint(h) == mark.header ? n + 1 : 1;
}

int ScanRequests(TBatchState* state) {
  TKeywordList keywords;
  if (!LoadKeywords(state->install_dir, &keywords)) {
    Say("Konnte die Setupdatei fuer die Schl\x81sselw\x94rter nicht laden !\n");
    return 0;
  }
  HAREA area = OpenNetmail(state, true);
  if (area == nullptr) return 0;

  // The points by address, in list order (several may share one).
  std::vector<_TPointstruct*> points;
  points.reserve(state->points.Count());
  for (_TPointstruct& p : state->points) points.push_back(&p);
  const kvx::PointIndex index(points, SenderAddress);
  uint32_t totals = 1;
  const std::string area_name =
      state->answered_area.empty() ? kvx::FieldString(state->netmail_path) : state->answered_area;
  const uint32_t count = MsgNumMsg(area);
  Say("Anzahl der Netmails: %u\n", count);
  // Squish and JAM ids only grow: a scan goes on from where the last one
  // ended (see FirstUnscanned). Not when every run answers every request,
  // nor with --mark-answered, which passes over requests that a reader
  // marked and that a run without it answers.
  const bool marked = !state->answer_every_run && !state->mark_answered &&
                      (area->type == MSGTYPE_SQUISH || area->type == MSGTYPE_JAM);
  const uint32_t first = marked ? FirstUnscanned(state, area, area_name) : 1;
  if (first > 1) Say("Neu seit dem letzten Lauf: %u\n", count - std::min(count, first - 1));
  // The mark moves on over messages dealt with, and stops before the first
  // one that is left for the next run.
  ScanMark reached, looked_at;
  bool unbroken = true;

  for (uint32_t i = first; i <= count; ++i) {
    if (unbroken) reached = looked_at;
    HMSG msg = MsgOpenMsg(area, MOPEN_READ, i);
    if (msg == nullptr) {
      Say("Fehler: Konnte Netmail #%u nicht \x94" "ffnen !\n", i);
      ReportMsgApiError(state);
      unbroken = false;
      continue;
    }
    XMSG h;
    memset(&h, 0, sizeof h);
    if (MsgReadMsg(msg, &h, 0, 0, nullptr, 0, nullptr) == UINT32_MAX) {
      Say("Fehler: Konnte Netmail #%u nicht lesen !\n", i);
      ReportMsgApiError(state);
      MsgCloseMsg(msg);
      unbroken = false;
      continue;
    }
    if (marked) looked_at = {MsgMsgnToUid(area, i), HeaderFingerprint(h), 0};
    if (kvx::FieldText(h.to) != KVX_PRG_SMALL ||
        !SameAddress(h.dest, dll_SearchUplink(h.orig, &state->nets)) ||
        (state->mark_answered && (h.attr & MSGREAD))) {
      MsgCloseMsg(msg);
      continue;
    }
    const uint32_t number = MsgCurMsg(area);
    // One byte more than asked for: the read terminates what it returns.
    unsigned char window[kKeywordWindow + 4] = {};
    const uint32_t got = MsgReadMsg(msg, nullptr, 0, kKeywordWindow, window, 0, nullptr);
    MsgCloseMsg(msg);
    const size_t len = got == UINT32_MAX ? 0 : got < kKeywordWindow ? got : kKeywordWindow;
    const std::string_view raw(reinterpret_cast<const char*>(window), len);
    const std::string_view text = raw.substr(0, raw.find('\0'));

    const std::vector<size_t>& senders = index.At(h.orig);
    if (senders.empty()) continue;
    std::string identity;
    if (!state->answer_every_run) {
      msg = MsgOpenMsg(area, MOPEN_READ, number);
      const bool read = msg != nullptr && ReadRequestIdentity(msg, h, &identity);
      if (msg != nullptr) MsgCloseMsg(msg);
      if (!read) {
        Say("Fehler: Konnte Netmail #%u nicht lesen !\n", i);
        ReportMsgApiError(state);
        unbroken = false;
        continue;
      }
      const AnsweredState before = RequestAnsweredBefore(state, area_name, identity);
      if (before == AnsweredState::kAnswered) {
        // Answered by a run without --mark-answered: marked now, quietly (a
        // mark that fails was reported when the request was answered).
        if (state->mark_answered) MarkReceived(area, number);
        continue;
      }
      if (before == AnsweredState::kUnknown) {
        // Without the journal a request would be answered on every run.
        Say("Anfragen nicht beantwortet: das Journal ist nicht nutzbar\n");
        LogLine(state, 1, "Anfragen nicht beantwortet: das Journal ist nicht nutzbar");
        CloseNetmail(state, area);
        return 0;
      }
    }
    const std::string_view subject = kvx::FieldText(h.subj);
    bool answered = true;
    std::string answer;
    for (size_t at : senders) {
      _TPointstruct* point = points[at];
      // A point without a mail password cannot prove who it is: an empty
      // subject would otherwise pass as its password.
      const std::string_view password = kvx::FieldText(point->pwmail);
      if (password.empty() || subject != password) {
        if (SendWrongPassword(state, area, point) != 0) {
          // Not answered: neither recorded nor marked, the next run answers.
          ReportMsgApiError(state);
          state->area_failed = true;
          answered = false;
        } else {
          answer += "Falsches Passwort an " + kvx::FieldString(point->mailaka) + "; ";
        }
        continue;
      }
      if (!RunKeywords(state, area, keywords, text, point, totals, &answer)) {
        CloseNetmail(state, area);
        return 0;
      }
    }
    if (!answered) {
      unbroken = false;
      continue;
    }
    if (!state->answer_every_run &&
        !NoteRequestAnswered(state, area_name, MsgMsgnToUid(area, number), identity,
                             answer.empty() ? "kein Schluesselwort" : answer)) {
      // Not recorded, the next run would answer it again: stop here.
      CloseNetmail(state, area);
      return 0;
    }
    if (state->mark_answered && !MarkReceived(area, number)) {
      Say("Fehler: Konnte Netmail #%u nicht als empfangen markieren !\n", i);
      ReportMsgApiError(state);
      if (!state->answer_every_run)
        Say("Sie ist im Journal als beantwortet vermerkt und wird nicht noch einmal beantwortet.\n");
    }
  }
  if (unbroken) reached = looked_at;
  if (marked && reached.uid != 0) {
    reached.next_uid = MsgGetNextUid(area);
    SaveScanMark(state, area_name, reached);
  }
  CloseNetmail(state, area);
  return 1;
}

void ScanNetmails(TBatchState* state) {
  Say("\n************ Scanne Netmails ************\n");
  LogLine(state, 4, "Scanne Netmails:");
  ScanRequests(state);
  LogLine(state, 5, "Fertig.");
  Say("Fertig.\n\n");
}
