// Robot requests: switching a point passive or active at the mail and file
// robots of its uplinks, and the sysop's notice of a passive switching.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "kvx_letters.h"
#include "kvx_text.h"
#include "kvxsub.h"
#include "netmail.h"

namespace {

constexpr int32_t kAllWritten = 0;
constexpr int32_t kNoUplink = 50;
constexpr int32_t kRecordFailure = 97;
constexpr int32_t kMsgBaseFailure = 98;
constexpr size_t kMaxAkas = 30;

enum class Robot { kFile, kMail };
enum class Switch { kPassive, kActive };

// The setup's texts and the point's password fields of one robot.
struct RobotFields {
  const char* tag;            // "FILEROBOT" / "MAILROBOT" in the log
  const char (*name)[51];     // addressee
  const char (*command)[51];  // passive or active command
  const char (*pwcmd)[51];    // password command
  char (*password)[21];       // the point's current password
  char (*saved)[21];          // the point's saved password
};

RobotFields FieldsFor(_TGlobsetup& s, _TPointstruct& p, Robot robot, Switch sw) {
  if (robot == Robot::kFile)
    return {"FILEROBOT", &s.filerobot,
            sw == Switch::kPassive ? &s.filerobot_passive : &s.filerobot_active,
            &s.filerobot_pwcmd, &p.pwfile, &p.pwfile_old};
  return {"MAILROBOT", &s.mailrobot,
          sw == Switch::kPassive ? &s.mailrobot_passive : &s.mailrobot_active,
          &s.mailrobot_pwcmd, &p.pwmail, &p.pwmail_old};
}

void LogLine(TLog* log, char level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void LogLine(TLog* log, char level, const char* fmt, ...) {
  if (!log) return;
  char line[300];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  log->Write(line, level);
}

// Text of a record field, cut at its width even when it lacks its NUL.
template <size_t N>
std::string Text(const char (&field)[N]) {
  return kvx::FieldString(field);
}

// The header common to a robot's requests and the sysop notice.
XMSG RobotHeader(const _TGlobsetup& s) {
  XMSG h;
  memset(&h, 0, sizeof h);
  h.attr = kvx::HeaderAttributes(s.robot_attr_local, s.robot_attr_private, s.robot_attr_crash,
                                  s.robot_attr_kill, s.robot_attr_direct, 0);
  h.date_written = kvx::PackStamp(kvx::Now());
  h.date_arrived = h.date_written;
  return h;
}

// The password step: passive saves the current password and replaces it by
// a random one; active takes the saved one back.
void CyclePassword(const RobotFields& f, Switch sw) {
  if (sw == Switch::kPassive) {
    const std::string fresh = dll_RandomPW();
    kvx::SetField(*f.saved, kvx::FieldText(*f.password));
    kvx::SetField(*f.password, fresh);
  } else {
    kvx::SetField(*f.password, kvx::FieldText(*f.saved));
  }
}

// One request per address of the point, to that address's uplink. With a
// record (passivation only), the new password and the uplinks told are kept
// there, and the point's password fields change only once every uplink has
// been told.
int32_t SendRobotRequests(_TGlobsetup* setup, _TPointstruct* point, TLog* log, TNetList* nets,
                          Robot robot, Switch sw, HAREA area, TRobotRecord* record) {
  const RobotFields f = FieldsFor(*setup, *point, robot, sw);
  const char* verb = sw == Switch::kPassive ? "Passivschaltung" : "Aktivschaltung";
  const std::string who = kvx::DisplayName(kvx::FieldText(point->firstname),
                                           kvx::FieldText(point->name));
  XMSG h = RobotHeader(*setup);
  kvx::SetHeaderText(h.from, sizeof h.from, who);

  // The new password of a recorded switching: the one an earlier attempt
  // chose (some uplinks may know it already), or a fresh one that is on
  // record before any uplink hears of it.
  std::string recorded;
  bool resumed = false;
  if (record != nullptr) {
    recorded = record->Pending(f.tag);
    resumed = !recorded.empty();
    if (!resumed) {
      recorded = dll_RandomPW();
      if (!record->Begin(f.tag, recorded)) {
        LogLine(log, 1, "%s von %s nicht begonnen (%s): das neue Kennwort konnte nicht "
                        "festgehalten werden", verb, who.c_str(), f.tag);
        return kRecordFailure;
      }
    }
  }
  LogLine(log, 0, resumed ? "%s von %s wird fortgesetzt (%s) ..." : "%s von %s beginnt (%s) ...",
          verb, who.c_str(), f.tag);

  kvx::SetHeaderText(h.to, sizeof h.to, Text(*f.name));
  kvx::SetHeaderText(h.subj, sizeof h.subj, kvx::FieldText(*f.password));
  // The point's passwords as they were: when no request reaches a robot,
  // no robot knows the new password, and the point keeps its old ones.
  const std::string old_password = Text(*f.password), old_saved = Text(*f.saved);
  if (record != nullptr) {
    kvx::SetField(*f.saved, old_password);
    kvx::SetField(*f.password, recorded);
  } else {
    CyclePassword(f, sw);
  }
  const std::string body =
      Text(*f.command) + "\r" +
      Text(*f.pwcmd) + " " + Text(*f.password) + "\r";

  int32_t result = kAllWritten;
  int written = 0, earlier = 0;
  for (size_t i = 0; i < kMaxAkas && point->akas[i].zone != 0; ++i) {
    const _netaddr aka = point->akas[i];
    h.orig = aka;
    h.dest = aka.point != 0 ? _netaddr{aka.zone, aka.net, aka.node, 0}
                            : dll_SearchUplink(aka, nets);
    if (h.dest.zone == 0) {
      LogLine(log, 1, "Uplinkadresse f\x81r %u:%u/%u nicht gefunden", aka.zone, aka.net,
              aka.node);
      result = kNoUplink;
      continue;
    }
    if (record != nullptr && record->WasTold(f.tag, aka)) {
      ++earlier;
      LogLine(log, 0, "%s ging schon fr\x81her an : %u:%u/%u", verb, h.dest.zone, h.dest.net,
              h.dest.node);
      continue;
    }
    const std::string control = kvx::ControlInfo(setup, h.orig, h.dest);
    if (kvx::WriteNetmail(area, h, body, control) != kvx::WriteResult::kWritten) {
      LogLine(log, 1, "%s an %u:%u/%u (%s) konnte nicht geschrieben werden", verb, h.dest.zone,
              h.dest.net, h.dest.node, f.tag);
      result = kMsgBaseFailure;
      break;
    }
    ++written;
    if (record != nullptr) record->Told(f.tag, aka, h.dest);
    LogLine(log, 0, "%s ging an : %u:%u/%u", verb, h.dest.zone, h.dest.net, h.dest.node);
  }
  const int told = written + earlier;
  if (record != nullptr && result == kMsgBaseFailure) {
    // The switching is open: the uplinks told know the recorded password,
    // the others still the old one, which stays the point's until all know.
    kvx::SetField(*f.password, old_password);
    kvx::SetField(*f.saved, old_saved);
    LogLine(log, 1, "%s von %s: %d Uplink(s) benachrichtigt (%s), die \x81" "brigen folgen "
                    "beim n\x84" "chsten Versuch mit demselben neuen Kennwort",
            verb, who.c_str(), told, f.tag);
  } else if (told == 0 && result != kAllWritten) {
    kvx::SetField(*f.password, old_password);
    kvx::SetField(*f.saved, old_saved);
    LogLine(log, 1, "%s von %s: kein Uplink benachrichtigt, Kennw\x94rter (%s) unver\x84ndert",
            verb, who.c_str(), f.tag);
  } else if (result != kAllWritten) {
    LogLine(log, 1, "%s von %s: nur %d Uplink(s) benachrichtigt (%s), sie kennen das neue Kennwort",
            verb, who.c_str(), told, f.tag);
  }
  if (result == kMsgBaseFailure) return result;
  LogLine(log, 0, "%s von %s beendet (%s) ...", verb, who.c_str(), f.tag);
  return result;
}

int32_t SendSysopNotice(_TGlobsetup* setup, _TPointstruct* point, HAREA area) {
  XMSG h = RobotHeader(*setup);
  kvx::SetHeaderText(h.from, sizeof h.from, KVX_PRG_SMALL);
  kvx::SetHeaderText(h.to, sizeof h.to,
                     Text(setup->firstname) + " " + Text(setup->name));
  kvx::SetHeaderText(h.subj, sizeof h.subj, "Passivschaltung!");
  ParseNNN(Text(setup->mailaka).c_str(), &h.orig, 0);
  h.dest = h.orig;
  const std::string body =
      "Der Downlink " +
      kvx::DisplayName(kvx::FieldText(point->firstname), kvx::FieldText(point->name)) +
      " wurde heute auf Passiv geschaltet !\r";
  const std::string control = kvx::ControlInfo(setup, h.orig, h.dest);
  return kvx::WriteNetmail(area, h, body, control) == kvx::WriteResult::kWritten
             ? kAllWritten
             : kMsgBaseFailure;
}

}  // namespace

extern "C" int32_t dll_SetPassiv(_TGlobsetup* setup, _TPointstruct* point, TLog* log,
                                 TNetList* nets, int32_t mode, HAREA area) {
  switch (mode) {
    case 1: return SendRobotRequests(setup, point, log, nets, Robot::kFile, Switch::kPassive, area, nullptr);
    case 2: return SendRobotRequests(setup, point, log, nets, Robot::kMail, Switch::kPassive, area, nullptr);
    case 3: return SendSysopNotice(setup, point, area);
    default: return kAllWritten;
  }
}

extern "C" int32_t dll_SetPassivRecorded(_TGlobsetup* setup, _TPointstruct* point, TLog* log,
                                         TNetList* nets, int32_t mode, HAREA area,
                                         TRobotRecord* record) {
  switch (mode) {
    case 1: return SendRobotRequests(setup, point, log, nets, Robot::kFile, Switch::kPassive, area, record);
    case 2: return SendRobotRequests(setup, point, log, nets, Robot::kMail, Switch::kPassive, area, record);
    default: return dll_SetPassiv(setup, point, log, nets, mode, area);
  }
}

extern "C" int32_t dll_SetAktiv(_TGlobsetup* setup, _TPointstruct* point, TLog* log,
                                TNetList* nets, uint32_t mode, HAREA area) {
  const Robot robot = mode == 1 ? Robot::kFile : Robot::kMail;
  return SendRobotRequests(setup, point, log, nets, robot, Switch::kActive, area, nullptr);
}
