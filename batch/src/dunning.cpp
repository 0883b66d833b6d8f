// Dunning: points that pay a fee and are in debt get a first and a second
// reminder and are finally switched passive at the uplinks' robots. One
// stage per point and run; `status` holds the stage reached (0..3).
//
// Code page 850 in the texts: \x84 a-umlaut, \x81 u-umlaut.
#include <cstring>
#include <optional>

#include "batch_journal.h"
#include "jobs.h"
#include "kvx_money.h"
#include "kvx_platform.h"
#include "kvx_text.h"
#include "letter_record.h"
#include "netmail.h"
#include "passive_record.h"
#include "point_pass.h"

using kvx::Money;
using kvx::Say;

namespace {

// A money field of the point read as an amount; an amount beyond the range
// is reported and the point is not dunned.
std::optional<Money> AmountOrReport(TBatchState* state, const _TPointstruct& point,
                                    const char* what, std::string_view text) {
  const std::optional<Money> m = Money::Read(text);
  if (!m) {
    Say(" ! %s ist kein Betrag\n", what);
    LogLine(state, 1, "%s von %s ist kein Betrag: %.*s", what, PointLabel(point).c_str(),
            static_cast<int>(text.size()), text.data());
  }
  return m;
}

struct Stage {
  uint32_t day;     // due from this day of the month on
  uint32_t months;  // due when the debt exceeds this many fees
  int32_t level;    // stored into `ul`
  int templ;        // template entry
};

// What a request to the robots came to.
enum class Told {
  kAll,        // every request written
  kNotAll,     // an uplink could not be found (the log names it); the rest were told
  kNotWritten  // the message base (or the journal) failed: not every uplink was told
};

// Asks a robot (mode 2 mail robot, 1 file robot) or the sysop (mode 3) by
// netmail, through the journal's record of the switching when there is one;
// reports a failure.
Told RobotPassiv(TBatchState* state, _TPointstruct& point, int32_t mode, HAREA area,
                 PassiveRecord* record) {
  int32_t result;
  if (record != nullptr) {
    // Each request is on record, under its switching and address, before
    // it is written.
    const char* robot = mode == 1 ? "FILEROBOT" : "MAILROBOT";
    LetterInHand hand(state, record->point(),
                      [record, robot](const XMSG& h) { return record->RequestKey(robot, h.orig); });
    result = dll_SetPassivRecorded(state, &point, state->log, &state->nets, mode, area, record);
  } else {
    result = dll_SetPassiv(state, &point, state->log, &state->nets, mode, area);
  }
  switch (result) {
    case 0:
      return Told::kAll;
    case 50:
    case 97: {  // 97: the journal could not keep the new password (logged)
      std::string who(kvx::FieldText(point.firstname));
      if (!kvx::FieldText(point.name).empty()) who += " " + kvx::FieldString(point.name);
      Say("\nBei der Passivschaltung von %s ist ein Fehler aufgetreten ! (->Logdatei)\n",
          who.c_str());
      return result == 50 ? Told::kNotAll : Told::kNotWritten;
    }
    case 98:
      if (msgapierr == MERR_REFUSED) return Told::kNotWritten;  // not recorded (reported)
      ReportMsgApiError(state);
      state->area_failed = true;
      return Told::kNotWritten;
    default:
      return Told::kNotWritten;
  }
}

// The sysop's notice of a switching, recorded like the template letters: a
// run after a crash or a failure does not send it again.
bool NoticeToSysop(TBatchState* state, _TPointstruct& point, HAREA area) {
  const bool recorded = !state->letter_day.empty();
  const std::string to = kvx::FieldString(point.mailaka);
  const std::string letter = "\tPassivschaltung!\tsysop" + state->letter_occasion;
  const std::string since = LetterSince(state);
  if (recorded && (LetterWrittenToday(state, to, letter, since) ||
                   IntendedLetterInArea(state, to, letter, since))) {
    LogLine(state, 3, "Schon verschickt: Passivschaltung! an den Sysop (%s)", to.c_str());
    NoteLetterWritten(state, to, letter);
    return true;
  }
  if (state->records_failed) return false;
  {
    LetterInHand hand(state, recorded ? to : std::string(), letter);
    if (RobotPassiv(state, point, 3, area, nullptr) != Told::kAll) return false;
  }
  if (recorded) NoteLetterWritten(state, to, letter);
  return true;
}

int SendReminder(TBatchState* state, _TPointstruct& point, int k, const Stage& stage,
                 const std::string& progress, uint32_t& totals, HAREA area,
                 const kvx::LocalTime& today) {
  const std::string label = PointLabel(point);
  const std::string templ = kvx::FieldString(state->templates[stage.templ]);
  const char* subject = k == 1 ? "1. Mahnung !!" : "2. Mahnung !!";
  // The letter may print the new stage and level, so they are set before it
  // is written. A letter that was not written takes them back: the record
  // must never claim a reminder that the point did not get.
  const int32_t old_status = point.status;
  const int32_t old_ul = point.ul;
  point.status += 1;
  point.ul = stage.level;
  state->letter_until_saved = true;
  const int sent = SendTemplateMail(state, templ.c_str(), &point, subject, area, totals, nullptr);
  state->letter_until_saved = false;
  if (!sent) {
    point.status = old_status;
    point.ul = old_ul;
    Say(" - %d. Mahnung wurde nicht erstellt!\n", k);
    LogLine(state, 1, "%d. Mahnung an: %s NICHT verschickt!", k, label.c_str());
    return 0;
  }
  point.warning.day = static_cast<uint8_t>(today.day);
  point.warning.month = static_cast<uint8_t>(today.month);
  point.warning.year = static_cast<uint16_t>(today.year);
  if (k == 2) kvx::Console::Out().GotoColumn(static_cast<int>(progress.size()));
  Say(" - %d. Mahnung wurde erstellt\n", k);
  LogLine(state, 3, "%d. Mahnung an: %s", k, label.c_str());
  state->points_changed = 1;
  return 1;
}

// The robots' requests decide the stage: when the message base could not
// write a robot's requests to every uplink, the stage stays and a later run
// tries again. With the journal's record, the point keeps its stage and all
// its robot passwords until every uplink, the point and the sysop were told,
// and the repeat sends only what is missing, with the same new password (a
// run without a usable journal writes no letter at all). An uplink missing
// from setup.net is the sysop's to mend: the others are told, and the log
// names the missing one.
int SwitchPassive(TBatchState* state, _TPointstruct& point, uint32_t& totals, HAREA area,
                  PassiveRecord& record) {
  bool failed = false;
  bool robots_told = true;
  const _TPointstruct before = point;
  PassiveRecord* kept = record.usable() ? &record : nullptr;
  if (kept) kept->Serve(point);
  // The letters may print the new stage and level.
  point.status = 3;
  point.ul = state->ul_passive;

  if (*state->mailrobot && *state->mailrobot_passive && *state->mailrobot_pwcmd) {
    const Told told = RobotPassiv(state, point, 2, area, kept);
    failed = failed || told != Told::kAll;
    robots_told = robots_told && told != Told::kNotWritten;
  } else {
    Say("\n ! Konnte keine Mail an den Mailrobot schicken. (Daten sind nicht vollst\x84ndig)\n");
    LogLine(state, 1, "Konnte keine Mail an den Mailrobot schicken!");
  }
  if (*state->filerobot && *state->filerobot_passive && *state->filerobot_pwcmd) {
    const Told told = RobotPassiv(state, point, 1, area, kept);
    failed = failed || told != Told::kAll;
    robots_told = robots_told && told != Told::kNotWritten;
  } else {
    Say("\n ! Konnte keine Mail an den Filerobot schicken. (Daten sind nicht vollst\x84ndig)\n");
    LogLine(state, 1, "Konnte keine Mail an den Filerobot schicken! (Daten sind nicht vollst\x84ndig)");
  }
  const std::string label = PointLabel(point);
  // The point and the sysop are told once per switching: their letters are
  // recorded under it, whatever day they go out.
  struct Occasion {
    TBatchState* state;
    ~Occasion() { state->letter_occasion.clear(); }
  } occasion{state};
  bool notices_sent = false;
  if (robots_told) {
    if (kept) state->letter_occasion = kept->Occasion(point);
    notices_sent = true;
    const std::string templ = kvx::FieldString(state->templates[kTplPassive]);
    if (SendTemplateMail(state, templ.c_str(), &point, "Passivschaltung !!!", area, totals,
                         nullptr)) {
      LogLine(state, 2, "Passivmeldung an: %s", label.c_str());
    } else {
      notices_sent = false;
      Say(" ! Passivmeldung wurde nicht verschickt\n");
      LogLine(state, 1, "Passivmeldung an: %s NICHT verschickt!", label.c_str());
    }
    if (NoticeToSysop(state, point, area)) {
      Say(" - Mitteilung an den Sysop verschickt.\n");
      LogLine(state, 4, "Mitteilung an den Sysop verschickt.");
    } else {
      Say(" - Mitteilung an den Sysop konnte nicht verschickt werden!\n");
      LogLine(state, 1, "Mitteilung an den Sysop konnte nicht verschickt werden!");
      notices_sent = false;
    }
  }
  // Switched only once every uplink, the point and the sysop were told:
  // until then the point keeps its stage and passwords, the journal keeps
  // the new ones and who was told, and a later run sends the rest.
  const bool on_record = kept != nullptr && !state->letter_occasion.empty();
  if (!robots_told || (!notices_sent && on_record)) {
    point.status = before.status;
    point.ul = before.ul;
    if (kept) {
      std::memcpy(point.pwmail, before.pwmail, sizeof point.pwmail);
      std::memcpy(point.pwmail_old, before.pwmail_old, sizeof point.pwmail_old);
      std::memcpy(point.pwfile, before.pwfile, sizeof point.pwfile);
      std::memcpy(point.pwfile_old, before.pwfile_old, sizeof point.pwfile_old);
    } else {
      state->points_changed = 1;  // the uplinks told know the new password
    }
    Say(" - Fehler bei der Passivschaltung, sie wird sp\x84ter wiederholt !\n");
    LogLine(state, 1, "Passivschaltung von %s nicht abgeschlossen, sie wird wiederholt!",
            label.c_str());
    return 0;
  }
  state->points_changed = 1;  // the robot requests replaced the robot passwords
  if (kept) kept->Complete(point);
  if (failed || !notices_sent) {
    Say(" - Fehler bei der Passivschaltung !\n");
    return 0;
  }
  Say(" - Passivschaltung durchgef\x81hrt\n");
  return 1;
}

// Takes the point's next stage when it is due. Returns 1 when a stage was
// completed without error.
int RemindPoint(TBatchState* state, _TPointstruct& point, Money balance,
                const std::string& progress, uint32_t& totals, HAREA area,
                const kvx::LocalTime& today, PassiveRecord& record) {
  Stage stage;
  switch (point.status) {
    case 0:
      stage = {state->dun1_day, state->dun1_months, state->ul_stage1, kTplReminder1};
      break;
    case 1:
      stage = {state->dun2_day, state->dun2_months, state->ul_stage2, kTplReminder2};
      break;
    case 2:
      stage = {state->passive_day, state->passive_months, state->ul_passive, kTplPassive};
      break;
    default:
      return 0;  // passive (or unknown): left alone
  }
  if (static_cast<uint32_t>(today.day) < stage.day) return 0;
  // One stage per point and day, also when a later run of the day repeats
  // the job: a reminder written today waits for tomorrow's run.
  if (point.warning.day == today.day && point.warning.month == today.month &&
      point.warning.year == today.year)
    return 0;
  const std::optional<Money> fee =
      AmountOrReport(state, point, "Der Beitrag", kvx::FieldText(point.fee));
  if (!fee || !DebtExceeds(balance, *fee, stage.months)) return 0;
  if (point.status == 2) return SwitchPassive(state, point, totals, area, record);
  return SendReminder(state, point, point.status + 1, stage, progress, totals, area, today);
}

}  // namespace

void SendReminders(TBatchState* state) {
  static const PointJob kJob = {"\n*************** Mahnungen ***************\n",
                                "Erstelle Mahnungen:", 5, false};
  PassiveRecord record(state);
  record.CloseCompleted(state->points);
  // The totals over all accounts and fees cannot change during the pass (it
  // touches stages, levels and passwords only), so they are computed once.
  uint32_t totals = 1;
  RunPointJob(state, kJob, [&](_TPointstruct& point, const std::string& progress, HAREA area,
                               const kvx::LocalTime& today) {
    const _TPointstruct before = point;
    if (point.status == 2 && record.HasOpen(point)) {
      // A switching that uplinks were told of is completed, whatever the
      // balance and the day: those uplinks have switched the point already.
      SwitchPassive(state, point, totals, area, record);
    } else {
      if (!point.fee_due) return;
      const std::optional<Money> balance =
          AmountOrReport(state, point, "Der Kontostand", kvx::FieldText(point.account));
      if (!balance || !(*balance < Money())) return;
      RemindPoint(state, point, *balance, progress, totals, area, today, record);
    }
    NoteChanges(state, before, point,
                point.status == 3 ? kvx::journal_kind::kPassive : kvx::journal_kind::kReminder);
  });
}

// A limit beyond the range of amounts lies below every balance (for a fee
// above 0) or above every balance (for a fee below 0).
bool DebtExceeds(Money balance, Money fee, uint32_t fees) {
  const std::optional<Money> limit = fee.Times(fees);
  if (!limit) return fee < Money();
  // balance + limit < 0; a sum that overflows has the sign of both.
  const std::optional<Money> rest = balance.Plus(*limit);
  return rest ? *rest < Money() : balance < Money();
}
