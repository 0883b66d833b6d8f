#include <ctime>
#include <mutex>

#include "kvx_platform.h"

namespace kvx {
namespace {
std::function<LocalTime()>& TestClock() {
  static std::function<LocalTime()> clock;
  return clock;
}
}  // namespace

LocalTime Now() {
  if (TestClock()) return TestClock()();
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     static_cast<int>(ts.tv_nsec / 10000000)};
}

void SetClockForTesting(std::function<LocalTime()> clock) { TestClock() = std::move(clock); }

}  // namespace kvx
