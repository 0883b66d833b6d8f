// Faults from the kernel's side for whole-program tests: strace runs the
// installed program and fails or kills one chosen system call.
#ifndef KVX_BATCH_TESTS_FAULT_INJECTION_H_
#define KVX_BATCH_TESTS_FAULT_INJECTION_H_

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kvx_testing.h"

namespace kvx::testing {

// Installed by scripts/install-deps.sh.
inline const std::string kStrace = "/usr/bin/strace";

// The leak checker of a sanitizer build cannot work under strace's ptrace.
inline RunOptions UnderStrace(RunOptions opt) {
  opt.env["ASAN_OPTIONS"] = "detect_leaks=0";
  return opt;
}

// The 1-based position, among the calls that strace traces with `trace`, of
// the first call whose line contains `marker`, when `argv` runs with `opt`
// (on a twin installation, so that the real one is untouched). 0 when no
// call names it.
inline int TracedCallIndex(const std::vector<std::string>& argv, const RunOptions& opt,
                           const std::string& trace, const std::string& marker,
                           const std::string& log) {
  std::vector<std::string> traced = {kStrace, "-f", "-qq", "-y", "-e", "trace=" + trace, "-o", log};
  traced.insert(traced.end(), argv.begin(), argv.end());
  RunResult r = RunProgram(traced, UnderStrace(opt));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::ifstream in(log);
  std::string line;
  int index = 0;
  while (std::getline(in, line)) {
    if (line.find("resumed>") != std::string::npos) continue;
    ++index;
    if (line.find(marker) != std::string::npos) return index;
  }
  ADD_FAILURE() << "no traced call names " << marker;
  return 0;
}

// One call of a trace that TracedCallIndex wrote: the system call's name,
// its position among the calls of that name (strace counts `when` for each
// system call of an injection on its own) and the line.
struct TracedCall {
  std::string name;
  int nth = 0;
  std::string line;
};
inline std::vector<TracedCall> TracedCalls(const std::string& log) {
  std::ifstream in(log);
  std::string line;
  std::vector<TracedCall> calls;
  std::map<std::string, int> seen;
  while (std::getline(in, line)) {
    if (line.find("resumed>") != std::string::npos) continue;
    // "PID  name(args) = result"
    const size_t start = line.find_first_not_of("0123456789 ");
    const size_t paren = line.find('(', start);
    if (start == std::string::npos || paren == std::string::npos) continue;
    TracedCall c;
    c.name = line.substr(start, paren - start);
    c.nth = ++seen[c.name];
    c.line = line;
    calls.push_back(std::move(c));
  }
  return calls;
}

// Runs `argv` with call number `when` of `calls` (strace's syscall list)
// failed with `what`: "error=EIO", "signal=KILL", ...
// `and_later`: that call and every later one of `calls` (a disk that is
// full from that write on). `paths`: only the calls on these files count and
// fail.
inline RunResult RunWithFault(const std::vector<std::string>& argv, const RunOptions& opt,
                              const std::string& calls, const std::string& what, int when,
                              bool and_later = false, const std::vector<std::string>& paths = {}) {
  std::vector<std::string> traced = {kStrace, "-f", "-qq", "-o", "/dev/null", "-e",
                                     "trace=" + calls, "-e",
                                     "inject=" + calls + ":" + what + ":when=" + std::to_string(when) +
                                         (and_later ? "+" : "")};
  for (const std::string& p : paths) {
    traced.push_back("-P");
    traced.push_back(p);
  }
  traced.insert(traced.end(), argv.begin(), argv.end());
  return RunProgram(traced, UnderStrace(opt));
}

}  // namespace kvx::testing

#endif  // KVX_BATCH_TESTS_FAULT_INJECTION_H_
