// kvx's command line as a newcomer meets it: the overview, the version, a
// typo, and the installation directory it falls back to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_words.h"
#include "kvx_testing.h"

namespace kvx::testing {
namespace {

// KVX_PATH is removed so that the environment of whoever runs the tests cannot choose the
// installation. args is taken by value because the program's path is put in front of it.
RunResult KvxNoDir(std::vector<std::string> args) {
  RunOptions opt;
  opt.unset = {"KVX_PATH"};
  args.insert(args.begin(), BinDir() + "/kvx");
  return RunProgram(args, opt);
}

TEST(NearestName, FindsTyposAndRefusesStrangers) {
  const std::vector<std::string> names{"init", "export", "import", "points", "area", "setup", "stats"};
  struct Case {
    const char* word;
    const char* nearest;
  } const cases[] = {
      {"point", "points"}, {"pionts", "points"}, {"exprot", "export"}, {"impot", "import"},
      {"stat", "stats"},   {"aera", "area"},     {"zzzzz", ""},        {"x", ""},
      {"setpu", "setup"},  {"initialise", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NearestName(c.word, names), c.nearest) << c.word;
}

TEST(KvxConventions, OverviewVersionAndTypos) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out;  // expected in standard output
    const char* err;  // expected in standard error
  } const cases[] = {
      {{}, 0, "Subcommands:", ""},
      {{"--dir", "/nowhere"}, 0, "Usage: kvx", ""},
      {{"--version"}, 0, "kvx (Korvex) 1.3\n", ""},
      {{"point", "list"}, 2, "", "kvx: point is no command of kvx; did you mean kvx points?"},
      {{"--dir", "/x", "aera", "list"}, 2, "", "did you mean kvx area?"},
      {{"area", "lst"}, 2, "", "did you mean kvx area list?"},
      {{"frobnicate"}, 2, "", "(see kvx --help)"},
      {{"area"}, 2, "", "Subcommands:"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    RunResult r = KvxNoDir(c.args);
    EXPECT_EQ(r.exit_code, c.code) << label << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << label << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << label << r.err;
  }
}

TEST(KvxConventions, WithoutDirOrKvxPathTheDefaultDirectoryIsUsed) {
  // The command is meant to fail: the path in its error message tells which directory it tried.
  RunResult r = KvxNoDir({"setup", "show"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(std::string(kTestDefaultDir) + "/setup.dat"), std::string::npos) << r.err;
  EXPECT_NE(KvxNoDir({"--help"}).out.find("/var/lib/korvex"), std::string::npos);

  // The directory is empty, so this run fails as well, and its message must now name the directory
  // from KVX_PATH instead of the default.
  TempDir dir;
  RunOptions opt;
  opt.env["KVX_PATH"] = dir.path();
  RunResult env = RunProgram({BinDir() + "/kvx", "setup", "show"}, opt);
  EXPECT_NE(env.err.find(dir / "setup.dat"), std::string::npos) << env.err;
}

// A writing command tells "cannot be opened" (4) from "busy" (3); a command
// that only reads says it cannot read the setup (1).
TEST(KvxConventions, AnInstallationThatCannotBeOpenedIsNotBusy) {
  TempDir dir;
  // A plain file where a directory is expected gives "Not a directory"; a path that does not exist
  // gives "No such file or directory".
  WriteFile(dir / "a-file", "");
  struct Case {
    std::string where;
    std::vector<std::string> args;
    int code;
    const char* err;
  } const cases[] = {
      {dir / "a-file", {"points", "pay", "2:240/100.1", "1,00"}, 4, "a-file/kvx_com.lock: Not a directory"},
      {dir / "missing", {"setup", "set", "name=X"}, 4, "missing/kvx_com.lock: No such file or directory"},
      {dir / "a-file", {"points", "list"}, 1, "setup.dat: cannot be read"},
  };
  for (const Case& c : cases) {
    RunOptions opt;
    opt.env["KVX_PATH"] = c.where;
    std::vector<std::string> argv{BinDir() + "/kvx"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunProgram(argv, opt);
    EXPECT_EQ(r.exit_code, c.code) << c.args[0] << " " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace kvx::testing
