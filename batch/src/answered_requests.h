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

#endif  // KVX_BATCH_ANSWERED_REQUESTS_H_
