// Running kvx and kvx_com on an installation directory in the program tests:
// at the test day, with KVX_PATH taken away from kvx (the directory is named
// with --dir) and given to kvx_com.
#ifndef KVX_CLI_TESTS_KVX_RUN_H_
#define KVX_CLI_TESTS_KVX_RUN_H_

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installation.h"
#include "kvx_testing.h"

namespace kvx::testing {

inline const char* const kDataFiles[] = {"setup.dat", "setup.net", "setup.key", "points.dat"};

inline RunResult RunKvx(const std::string& dir, std::vector<std::string> args,
                        const char* when = kToday, const std::string& stdin_text = "") {
  RunOptions opt;
  opt.faketime = when;
  opt.unset = {"KVX_PATH"};
  opt.stdin_text = stdin_text;
  std::vector<std::string> argv{BinDir() + "/kvx", "--dir", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, opt);
}

inline RunResult RunBatch(const std::string& dir, const char* when = kToday,
                          std::vector<std::string> args = {}) {
  RunOptions opt;
  opt.faketime = when;
  opt.env["KVX_PATH"] = dir;
  args.insert(args.begin(), BinDir() + "/kvx_com");
  return RunProgram(args, opt);
}

// kvx init DIR [extra...] at the test day.
inline RunResult InitInstallation(const std::string& dir, std::vector<std::string> extra = {}) {
  RunOptions opt;
  opt.faketime = kToday;
  std::vector<std::string> argv{BinDir() + "/kvx", "init", dir};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return RunProgram(argv, opt);
}

// A demo installation made fresh for each test, with kvx and kvx_com run on it.
class DemoInstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunResult r = InitInstallation(dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  RunResult Kvx(std::vector<std::string> args, const char* when = kToday) {
    return RunKvx(dir.path(), std::move(args), when);
  }
  RunResult Batch(const char* when = kToday) { return RunBatch(dir.path(), when); }
  TempDir dir;
};

// The bytes of the four data files.
inline std::vector<std::string> DataFileBytes(const std::string& dir) {
  std::vector<std::string> files;
  for (const char* f : kDataFiles) files.push_back(ReadFile(dir + "/" + f));
  return files;
}

}  // namespace kvx::testing

#endif  // KVX_CLI_TESTS_KVX_RUN_H_
