// Netmail area access for the jobs. Console and log texts are code page 850:
// \x81 u-umlaut, \x94 o-umlaut.
#include "netmail.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "batch_journal.h"
#include "kvx_netmail_area.h"
#include "kvx_platform.h"
#include "kvx_text.h"
#include "kvxsub.h"
#include "letter_record.h"

using kvx::Say;

void LogLine(TBatchState* state, char level, const char* fmt, ...) {
  if (state->log == nullptr) return;
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  state->log->Write(text, level);
}

HAREA OpenNetmail(TBatchState* state, bool robot_variant) {
  std::memset(&state->minf, 0, sizeof state->minf);
  state->minf.req_version = 2;
  state->minf.def_zone = static_cast<uint16_t>(dll_GetDefaultZone(state));
  if (MsgOpenApi(&state->minf) != 0) {
    if (robot_variant) {
      Say("Konnte SquishAPI nicht initialisieren!");
    } else {
      Say("SquishAPI: Konnte SquishAPI nicht initialisieren!\n");
      LogLine(state, 1, "Konnte SquishAPI nicht \x94" "ffnen!");
    }
    state->area_failed = true;
    return nullptr;
  }
  const std::string path = kvx::FieldString(state->netmail_path);
  HAREA area = MsgOpenArea(path.c_str(), MSGAREA_NORMAL,
                           kvx::NetmailAreaType(state->netmail_is_msg != 0, path));
  if (area == nullptr) {
    ReportMsgApiError(state);
    MsgCloseApi();
    state->area_failed = true;
    return nullptr;
  }
  if (!LockNetmail(state, area)) {
    ReportMsgApiError(state);
    MsgCloseArea(area);
    MsgCloseApi();
    state->area_failed = true;
    return nullptr;
  }
  GuardLetters(state, area);
  return area;
}

bool LockNetmail(TBatchState* state, HAREA area) {
  // First without waiting; while another program (a tosser) holds the
  // area, wait for it as long as the setting says, once per run: when the
  // wait ran out, the later jobs of the run only try.
  const uint32_t old_wait = MsgSetLockWait(0);
  bool locked = MsgLock(area) == 0;
  if (!locked && msgapierr == MERR_SHARE && !state->area_wait_expired && state->area_wait_s > 0) {
    Say("Warte auf die Netmailarea (von einem anderen Programm gesperrt, h\x94" "chstens %u s) ...",
        state->area_wait_s);
    kvx::Console::Out().Flush();
    MsgSetLockWait(state->area_wait_s * 1000);
    locked = MsgLock(area) == 0;
    if (locked) {
      Say("ok\n");
    } else {
      Say("\n");
      state->area_wait_expired = msgapierr == MERR_SHARE;
    }
  }
  MsgSetLockWait(old_wait);
  return locked;
}

bool CloseNetmail(TBatchState* state, HAREA area) {
  UnguardLetters(state);
  // The unlock writes the area's index and syncs it: a failure there means
  // the letters of the job may not be on the disk.
  bool ok = MsgUnlock(area) == 0;
  if (!ok) ReportMsgApiError(state);
  if (MsgCloseArea(area) != 0 && ok) {
    ok = false;
    ReportMsgApiError(state);
  }
  MsgCloseApi();
  if (!ok) state->area_failed = true;
  return ok;
}

void ReportMsgApiError(TBatchState* state) {
  const std::string path = kvx::FieldString(state->netmail_path);
  std::string text;
  const char* log_text = nullptr;  // only where the log's wording differs
  switch (msgapierr) {
    case MERR_BADH:
      text = "SquishAPI: Es wurde ein falscher Handle \x81" "bergeben!";
      break;
    case MERR_BADF:
      text = "SquishAPI: Die Messagearea ist strukturell besch\x84" "digt!";
      break;
    case MERR_NOMEM:
      text = "SquishAPI: Es konnte nicht gen\x81" "gend Speicher reserviert werden!";
      break;
    case MERR_NODS:
      text = "SquishAPI: Die Messagearea <" + path +
             "> konnte nicht geschrieben werden (Platte voll oder E/A-Fehler)!";
      break;
    case MERR_SHARE:
      text = "SquishAPI: Die Messagearea <" + path +
             "> ist von einem anderen Programm gesperrt (Wartezeit abgelaufen)!";
      break;
    case MERR_LIMIT:
      text = "SquishAPI: Die Nachrichtennummern der Messagearea <" + path + "> sind ersch\x94pft!";
      break;
    case MERR_EACCES:
      text = "SquishAPI: Keine Zugriffsrechte auf die Messagearea <" + path + ">!";
      break;
    case MERR_NOENT:
      text = "SquishAPI: Der Messagepfad <" + path + "> existiert nicht!";
      break;
    case MERR_EOPEN:
      text = "SquishAPI: Es gibt noch offene Nachrichten in dieser Area und kann deshalb nicht "
             "geschlossen werden!";
      log_text = "SquishAPI: Es gibt noch offene Nachrichten in dieser Area und kann deshalb "
                 "nicht geschlossen werden";
      break;
    default:
      text = "SquishAPI: Undefinierter Fehler!";
      break;
  }
  kvx::Console::Out().Write(text + "\n");
  if (state->log) state->log->Write(log_text ? log_text : text.c_str(), 1);
}

int SendTemplateMail(TBatchState* state, const char* templ, _TPointstruct* point,
                     const char* subject, HAREA area, uint32_t& totals_flag,
                     const char* from_name) {
  // A letter of the day's jobs is recorded before it is written and once it
  // is written; a letter that an earlier run wrote is not written again.
  const bool recorded = !state->letter_day.empty();
  std::string to, letter;
  if (recorded) {
    to = point ? kvx::FieldString(point->mailaka) : std::string();
    letter = std::string(templ ? templ : "") + "\t" + (subject ? subject : "") + "\t" +
             (from_name ? from_name : "") + state->letter_occasion;
    const std::string since = LetterSince(state);
    if (LetterWrittenToday(state, to, letter, since)) {
      LogLine(state, 3, "Schon verschickt: %s an %s", subject ? subject : "", to.c_str());
      return 1;
    }
    if (IntendedLetterInArea(state, to, letter, since)) {
      // Written by a run that could not note it: noted now.
      LogLine(state, 3, "Schon verschickt: %s an %s", subject ? subject : "", to.c_str());
      NoteLetterWritten(state, to, letter);
      return 1;
    }
  }
  if (state->records_failed) return 0;
  int result;
  {
    LetterInHand hand(state, recorded ? to : std::string(), letter);
    result = dll_SendMsgTempl(state, state->log, &state->points, nullptr, templ, point, subject,
                              area, totals_flag, nullptr, &state->nets, from_name);
  }
  switch (result) {
    case 0:
      if (recorded) NoteLetterWritten(state, to, letter);
      return 1;
    case 1:
      Say("\nEs wurde keine Adresse f\x81r das System eingestellt!\n");
      return 0;
    case 2:
      Say("\nKonnte die Templatedatei \"%s\" nicht \x94" "ffnen!\n", templ ? templ : "");
      return 0;
    case 3:   // the message could not be created
    case 98:  // or not written
      if (msgapierr == MERR_REFUSED) return 0;  // not recorded: RecordsFailed said so
      ReportMsgApiError(state);
      state->area_failed = true;
      return 0;
    default:
      return 0;
  }
}
