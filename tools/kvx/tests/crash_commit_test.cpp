// kvx killed in the middle of replacing several data files (an import, an
// undo): the next program that opens the installation, whichever it is,
// completes the change, so the files never disagree with each other.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "installation.h"
#include "kvx_testing.h"
#include "records_json.h"

namespace kvx::testing {
namespace {

using json = nlohmann::ordered_json;

const char* const kDataFiles[] = {"setup.dat", "setup.net", "setup.key", "points.dat"};
const char kRenames[] = "rename,renameat,renameat2";

RunOptions KvxOptions() {
  RunOptions opt;
  opt.faketime = kToday;
  opt.unset = {"KVX_PATH"};
  return opt;
}

std::vector<std::string> KvxArgv(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{BinDir() + "/kvx", "--dir", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

RunResult Kvx(const std::string& dir, const std::vector<std::string>& args) {
  return RunProgram(KvxArgv(dir, args), KvxOptions());
}

std::vector<std::string> DataFiles(const std::string& dir) {
  std::vector<std::string> files;
  for (const char* f : kDataFiles) files.push_back(ReadFile(dir + "/" + f));
  return files;
}

bool CommitPending(const std::string& dir) {
  return std::filesystem::exists(dir + "/kvx-commit.lst");
}

// A demo installation and a document that changes the setup and a point.
struct Demo {
  Demo() {
    RunOptions opt;
    opt.faketime = kToday;
    EXPECT_EQ(RunProgram({BinDir() + "/kvx", "init", dir.path()}, opt).exit_code, 0);
    RunResult exp = Kvx(dir.path(), {"export"});
    EXPECT_EQ(exp.exit_code, 0) << exp.err;
    json doc = json::parse(exp.out);
    doc["setup"]["name"] = "Neumann";
    doc["points"][0]["account"] = "77,00";
    WriteFile(dir / "doc.json", doc.dump());
  }
  std::string Name() const {
    return json::parse(Kvx(dir.path(), {"export"}).out)["setup"]["name"];
  }
  std::string Account(size_t point) const {
    return json::parse(Kvx(dir.path(), {"export"}).out)["points"][point]["account"];
  }
  TempDir dir;
};

// Kills `args` at the second data file's rename: the commit list is synced
// and renamed into place, the first file is replaced, the rest not yet.
// "DOC" in `args` stands for the installation's doc.json.
void KillBetweenTheRenames(const Demo& inst, const Demo& twin, const std::vector<std::string>& args) {
  auto with_doc = [&args](const Demo& d) {
    std::vector<std::string> v = args;
    for (std::string& a : v)
      if (a == "DOC") a = d.dir / "doc.json";
    return KvxArgv(d.dir.path(), v);
  };
  const int list = TracedCallIndex(with_doc(twin), KvxOptions(), kRenames, "kvx-commit.lst\"",
                                   twin.dir / "strace.log");
  ASSERT_GT(list, 0);
  RunResult crash = RunWithFault(with_doc(inst), KvxOptions(), kRenames, "signal=KILL", list + 2);
  ASSERT_EQ(crash.exit_code, -1) << crash.out << crash.err;
  ASSERT_TRUE(CommitPending(inst.dir.path()));
}

// Whatever program comes next completes the change.
struct Completer {
  const char* what;
  std::vector<std::string> kvx_args;  // empty: kvx_com
  const char* account;  // the first point's after an import was completed
};
const std::vector<Completer> kCompleters = {
    {"kvx points list", {"points", "list"}, "77,00"},
    {"kvx points pay", {"points", "pay", "2:240/100.1", "1,00"}, "78,00"},
    {"kvx_com", {}, "-5,00"},  // the demo's months due deducted from 77,00
};

RunResult RunCompleter(const Completer& c, const std::string& dir) {
  if (!c.kvx_args.empty()) return Kvx(dir, c.kvx_args);
  RunOptions opt;
  opt.faketime = kToday;
  opt.env["KVX_PATH"] = dir;
  return RunProgram({BinDir() + "/kvx_com"}, opt);
}

TEST(CrashCommit, AnImportKilledBetweenTheRenamesIsCompletedByTheNextProgram) {
  for (const Completer& c : kCompleters) {
    SCOPED_TRACE(c.what);
    Demo inst, twin;
    KillBetweenTheRenames(inst, twin, {"import", "DOC"});

    RunResult next = RunCompleter(c, inst.dir.path());
    EXPECT_NE(next.exit_code, -1) << next.out << next.err;
    EXPECT_NE((next.out + next.err).find("completed the interrupted save of"), std::string::npos)
        << next.out << next.err;
    EXPECT_FALSE(CommitPending(inst.dir.path()));
    // Both ends of the commit: setup.dat (first) and the point database (last).
    EXPECT_EQ(inst.Name(), "Neumann");
    EXPECT_EQ(inst.Account(0), c.account);
  }
}

TEST(CrashCommit, AnUndoKilledBetweenTheRenamesIsCompletedByTheNextProgram) {
  for (const Completer& c : kCompleters) {
    SCOPED_TRACE(c.what);
    Demo inst, twin;
    const std::vector<std::string> before = DataFiles(inst.dir.path());
    for (Demo* d : {&inst, &twin}) ASSERT_EQ(Kvx(d->dir.path(), {"import", d->dir / "doc.json"}).exit_code, 0);
    KillBetweenTheRenames(inst, twin, {"undo"});

    RunResult next = RunCompleter(c, inst.dir.path());
    EXPECT_NE(next.exit_code, -1) << next.out << next.err;
    EXPECT_FALSE(CommitPending(inst.dir.path()));
    EXPECT_NE(inst.Name(), "Neumann");
    EXPECT_NE(inst.Account(0), "77,00");
    if (c.kvx_args.size() == 2) {
      EXPECT_TRUE(DataFiles(inst.dir.path()) == before) << "not the files before the import";
    }
  }
}

}  // namespace
}  // namespace kvx::testing
