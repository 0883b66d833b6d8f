// The local time as the journal and the undo sets write it.
#ifndef KVX_CORE_LOCAL_TIME_TEXT_H_
#define KVX_CORE_LOCAL_TIME_TEXT_H_

#include <cstdio>
#include <string>

#include "kvx_platform.h"

namespace kvx {

// "YYYY-MM-DD HH:MM:SS"
inline std::string LocalTimeText() {
  const LocalTime t = Now();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

}  // namespace kvx

#endif  // KVX_CORE_LOCAL_TIME_TEXT_H_
