// The requests the robot has answered, kept in the journal (table
// answered_requests): a request is answered once, whoever owns its file and
// whether or not it could be marked Received, and a timer may start the
// robot as often as it likes.
#ifndef KVX_BATCH_ANSWERED_REQUESTS_H_
#define KVX_BATCH_ANSWERED_REQUESTS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "batch_state.h"

// What tells a request from every other: its origin and MSGID, or, for a
// request without one, its origin, date, subject and a hash of its whole
// text (FNV-1a, 64 bits).
std::string RequestIdentity(const XMSG& header, std::string_view control, std::string_view text);

// The identity of message `msg` (open for reading; its header in `header`),
// read whole. False when its text or control information cannot be read.
bool ReadRequestIdentity(HMSG msg, const XMSG& header, std::string* identity);

enum class AnsweredState { kNew, kAnswered, kUnknown };

// Whether the request of `identity` in the netmail area `area` was answered
// by an earlier run. kUnknown when the journal cannot be read (reported).
AnsweredState RequestAnsweredBefore(TBatchState* state, const std::string& area,
                                    const std::string& identity);

// Records the answer (a short text of what was written) of the request that
// has `identity` and the message number `number` (its number in the area:
// the file number of a *.MSG area). Nothing in a preview. False when it could
// not be recorded (reported).
bool NoteRequestAnswered(TBatchState* state, const std::string& area, uint32_t number,
                         const std::string& identity, const std::string& answer);

// Where the robot's last complete scan of a Squish or JAM area ended (table
// request_scan_marks), so that the next run reads only what came after it.
// A *.MSG area is read whole on every run: tossers reuse and renumber its
// file numbers, so no number tells what is new.
struct ScanMark {
  UMSGID uid = 0;       // the last message that was looked at
  std::string header;   // what it was: HeaderFingerprint of it
  UMSGID next_uid = 0;  // the area's next id then
};

// A fingerprint of a message's header (addresses, names, subject, date).
std::string HeaderFingerprint(const XMSG& header);

// The mark of `area`; false when there is none or it cannot be read (the
// area is then read whole).
bool LoadScanMark(TBatchState* state, const std::string& area, ScanMark* mark);

// Keeps the mark of `area` (nothing in a preview). A mark that cannot be
// written is reported; the next run reads the area whole.
void SaveScanMark(TBatchState* state, const std::string& area, const ScanMark& mark);

#endif  // KVX_BATCH_ANSWERED_REQUESTS_H_
