// The one clock of a process. Every date and time that a program of ours
// computes comes from Now(): the letters' dates, ages, paid-till dates, the
// dunning days, the message base's stamps.
//
// libkvxsub.so carries its own copy of this layer, hidden behind its export
// list. So that a day set for a preview (or by a test) reaches the library's
// code as well, every copy asks the clock of the program it runs in: the
// program exports kvx_process_clock (see the platform's CMake rules), and a
// copy that finds it by name uses it instead of its own. A program that loads
// the library without exporting it simply gets the library's own clock,
// which reads the same C library time.
#include <dlfcn.h>

#include <ctime>
#include <mutex>

#include "kvx_platform.h"

namespace kvx {
namespace {

std::function<LocalTime()>& TestClock() {
  static std::function<LocalTime()> clock;
  return clock;
}

// A day set for the calling thread only (ThreadDay).
thread_local const LocalTime* t_day = nullptr;

LocalTime SystemTime() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     static_cast<int>(ts.tv_nsec / 10000000)};
}

}  // namespace
}  // namespace kvx

extern "C" __attribute__((visibility("default"))) void kvx_process_clock(kvx::LocalTime* out) {
  if (kvx::t_day != nullptr) {
    *out = *kvx::t_day;
  } else if (kvx::TestClock()) {
    *out = kvx::TestClock()();
  } else {
    *out = kvx::SystemTime();
  }
}

namespace kvx {
namespace {

using ClockFunction = void (*)(LocalTime*);

ClockFunction ProcessClock() {
  static const ClockFunction clock = [] {
    void* found = dlsym(RTLD_DEFAULT, "kvx_process_clock");
    return found != nullptr ? reinterpret_cast<ClockFunction>(found) : &kvx_process_clock;
  }();
  return clock;
}

}  // namespace

LocalTime Now() {
  LocalTime t{};
  ProcessClock()(&t);
  return t;
}

void SetClockForTesting(std::function<LocalTime()> clock) { TestClock() = std::move(clock); }

ThreadDay::ThreadDay(const LocalTime& t) : time_(t), outer_(t_day) { t_day = &time_; }
ThreadDay::~ThreadDay() { t_day = outer_; }

}  // namespace kvx
