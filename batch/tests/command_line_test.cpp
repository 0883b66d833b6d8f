// kvx_com's command line: options against setup names, and the programs'
// --help/--version as a sysop calls them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line.h"
#include "installation.h"

namespace kvx::testing {
namespace {

// Runs ParseBatchCommandLine over a table of argument lists. The setup name and the mark are
// compared only in the kRun rows; in the help, version and refused rows those two columns are not
// checked.
TEST(BatchCommandLine, OptionsAreNeverSetupNames) {
  // Two names, as in {"a.dat", "b.dat"}, fall back to setup.dat. A "--" ends the options, so
  // "--odd.dat" after it is a name, while "--mark" is refused rather than taken as short for
  // --mark-answered.
  struct Case {
    std::vector<std::string> args;
    BatchCommandLine::Action action;
    const char* setup;
    bool mark;
  } const cases[] = {
      {{}, BatchCommandLine::kRun, "setup.dat", false},
      {{"other.dat"}, BatchCommandLine::kRun, "other.dat", false},
      {{"a.dat", "b.dat"}, BatchCommandLine::kRun, "setup.dat", false},
      {{"--mark-answered"}, BatchCommandLine::kRun, "setup.dat", true},
      {{"--mark-answered", "other.dat"}, BatchCommandLine::kRun, "other.dat", true},
      {{"other.dat", "--mark-answered"}, BatchCommandLine::kRun, "other.dat", true},
      {{"--", "--odd.dat"}, BatchCommandLine::kRun, "--odd.dat", false},
      {{"-x"}, BatchCommandLine::kRun, "-x", false},  // one dash: still a name
      {{"--help"}, BatchCommandLine::kHelp, "setup.dat", false},
      {{"x.dat", "--version"}, BatchCommandLine::kVersion, "setup.dat", false},
      {{"--mark"}, BatchCommandLine::kRefused, "setup.dat", false},
      {{"--setup.dat"}, BatchCommandLine::kRefused, "setup.dat", false},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    const BatchCommandLine cl = ParseBatchCommandLine(c.args);
    EXPECT_EQ(cl.action, c.action) << label;
    if (c.action == BatchCommandLine::kRun) {
      EXPECT_EQ(cl.setup_name, c.setup) << label;
      EXPECT_EQ(cl.mark_answered, c.mark) << label;
    }
    // Looking for args[0] is enough because each refused row has just one argument.
    if (c.action == BatchCommandLine::kRefused) {
      EXPECT_NE(cl.error.find(c.args[0]), std::string::npos);
    }
  }
}

// Options may stand on both sides of the setup name, and mark_answered stays false when only the
// other two are given.
TEST(BatchCommandLine, RequestsOnlyAndAnswerEveryRun) {
  BatchCommandLine cl = ParseBatchCommandLine({"--requests-only", "x.dat", "--answer-every-run"});
  EXPECT_EQ(cl.action, BatchCommandLine::kRun);
  EXPECT_TRUE(cl.requests_only);
  EXPECT_TRUE(cl.answer_every_run);
  EXPECT_FALSE(cl.mark_answered);
  EXPECT_EQ(cl.setup_name, "x.dat");
  cl = ParseBatchCommandLine({});
  EXPECT_FALSE(cl.requests_only || cl.answer_every_run);
}

// The help and version runs go without KVX_PATH, so they must succeed with no installation to
// find; inst serves only the refused option at the end.
TEST(BatchCommandLine, HelpAndVersionNeedNoInstallationAndTouchNothing) {
  Installation inst;  // nothing written: KVX_PATH points at an empty directory
  RunOptions opt;
  opt.unset = {"KVX_PATH"};
  RunResult help = RunProgram({BinDir() + "/kvx_com", "--help"}, opt);
  EXPECT_EQ(help.exit_code, 0);
  // rfind at position 0 matches only a prefix, so nothing may be printed before the usage line.
  EXPECT_EQ(help.out.rfind("Usage: kvx_com [OPTION]... [SETUP]\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("--mark-answered"), std::string::npos);
  EXPECT_EQ(help.out.find("Fehler"), std::string::npos);
  // Every exit code the run ends with (and the man page made from this).
  const size_t status = help.out.find("Exit status:\n");
  ASSERT_NE(status, std::string::npos) << help.out;
  // The search starts at the status heading and wants the code at the start of an indented line,
  // so a digit earlier in the help does not count.
  for (const char* code : {"0", "1", "2", "4", "5", "6"})
    EXPECT_NE(help.out.find(std::string("\n  ") + code + "  ", status), std::string::npos) << code;

  RunResult version = RunProgram({BinDir() + "/kvx_com", "--version"}, opt);
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "kvx_com (Korvex) 1.3\n");

  // A refused option must be reported on stderr alone and leave no kvx.log behind.
  RunResult bad = inst.RunBatch({"--no-such-option"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("--no-such-option"), std::string::npos);
  EXPECT_FALSE(FileExists(inst.dir / "kvx.log"));
}

}  // namespace
}  // namespace kvx::testing
