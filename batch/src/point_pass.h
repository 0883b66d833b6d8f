// The frame of the jobs that visit every point: the netmail area opened and
// locked around the pass, the pass over the point list with its record
// numbers, completeness test and progress line, and the closing "Fertig.".
#ifndef KVX_BATCH_POINT_PASS_H_
#define KVX_BATCH_POINT_PASS_H_

#include <functional>
#include <string>

#include "batch_state.h"
#include "kvx_platform.h"

struct PointJob {
  const char* heading;      // console heading of the pass, with its line ends
  const char* log_heading;  // logged at level 4
  char end_level;           // level of the closing "Fertig." in the log
  bool clear_before_skip;   // clear the console line before a skip text
};

// Called for every complete record with its progress text (as printed, no
// line end), the locked area and the job's date.
using PointVisit = std::function<void(_TPointstruct& point, const std::string& progress,
                                      HAREA area, const kvx::LocalTime& today)>;

// Runs the job: opens the netmail area, walks the point list from the front,
// closes the area and ends with "Fertig." on every path.
void RunPointJob(TBatchState* state, const PointJob& job, const PointVisit& visit);

// How the texts of the jobs name a point: "first last, address", or
// "first, address" when the last name is empty.
std::string PointLabel(const _TPointstruct& point);

#endif  // KVX_BATCH_POINT_PASS_H_
