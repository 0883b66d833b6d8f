// The batch program's access to the netmail area: opening and locking it for
// one job, closing it again, turning the message base's error word into the
// operator's messages, and having a template letter written to a point.
#ifndef KVX_BATCH_NETMAIL_H_
#define KVX_BATCH_NETMAIL_H_

#include <cstdint>

#include "batch_state.h"

// Starts the message API, opens the existing netmail area of the setup
// (*.MSG directory, JAM or Squish base: kvx::NetmailAreaType) and locks it. Every
// failure is reported, cleaned up and marks the job as not done
// (state->area_failed); the result is then null. A non-null
// area must be given to CloseNetmail exactly once. `robot_variant` selects
// the request robot's shorter start-up failure report (no line end, no log).
HAREA OpenNetmail(TBatchState* state, bool robot_variant);

// Locks the open area, waiting up to state->area_wait_s seconds (with a
// message) while another program holds it. False with the message base's
// error word set.
bool LockNetmail(TBatchState* state, HAREA area);

// Unlocks and closes the area and closes the message API. A failure of the
// unlock or close (the area's final write and sync) is reported and marks
// the job as not done (state->area_failed); false then.
bool CloseNetmail(TBatchState* state, HAREA area);

// Prints the text for the message base's current error word and logs it at
// level 1.
void ReportMsgApiError(TBatchState* state);

// Writes the letter of template file `templ` to `point` into the open area.
// `totals_flag` 1 recomputes the totals over all points (and is cleared);
// `from_name` null sends in the sysop's name. Prints the failure reasons the
// caller does not know about; returns 1 when the letter was written, else 0.
// A letter the message base could not write marks the job as not done.
int SendTemplateMail(TBatchState* state, const char* templ, _TPointstruct* point,
                     const char* subject, HAREA area, uint32_t& totals_flag,
                     const char* from_name);

// Writes one printf-formatted line to the run's log, when there is one.
void LogLine(TBatchState* state, char level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

#endif  // KVX_BATCH_NETMAIL_H_
