// The netmail request robot: points write to "KVX" at their node with their
// mail-robot password as subject and keywords at the start of the text; the
// robot answers with template letters or starts programs on the node, and
// answers a wrong password with a fixed letter.
#ifndef KVX_BATCH_ROBOT_H_
#define KVX_BATCH_ROBOT_H_

#include <cstdint>
#include <vector>

#include "batch_state.h"
#include "keywords.h"

// The address of a point as the robot compares it.
_netaddr PointAddress(const _TPointstruct& point);

// Examines every message that is in the netmail area when the scan starts
// and answers the requests. Returns 1 when all messages were examined, 0 when
// the scan stopped early (keyword file, area, a letter or a program start).
int ScanRequests(TBatchState* state);

// Writes the wrong-password letter to `point` into the open area and puts the
// area's position back where it was. Returns 0, or 98 when the message could
// not be created or written.
int SendWrongPassword(TBatchState* state, HAREA area, _TPointstruct* point);

#endif  // KVX_BATCH_ROBOT_H_
