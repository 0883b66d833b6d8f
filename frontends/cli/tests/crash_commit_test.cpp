// kvx killed in the middle of replacing several data files (an import, an
// undo): the next program that opens the installation, whichever it is,
// completes the change, so the files never disagree with each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "installation.h"
#include "kvx_testing.h"
#include "kvx_admin/records_json.h"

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

// A commit list or a log of records written in place is left.
bool CommitPending(const std::string& dir) {
  return std::filesystem::exists(dir + "/kvx-commit.lst") ||
         std::filesystem::exists(dir + "/kvx-records.log");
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

// The data files with the installation's own path (setup.dat names it)
// taken out, so that two installations compare.
std::vector<std::string> DataFilesOf(const Demo& d) {
  std::vector<std::string> files = DataFiles(d.dir.path());
  const std::string dir = d.dir.path();
  for (std::string& f : files)
    for (size_t at = f.find(dir); at != std::string::npos; at = f.find(dir, at)) f.replace(at, dir.size(), "DIR");
  return files;
}

// The journal as kvx shows it, without what a commit gives each event (id,
// op, time): one "point kind field old new" line per event.
std::vector<std::string> JournalLines(const std::string& dir) {
  RunResult r = Kvx(dir, {"journal", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines;
  for (const json& e : json::parse(r.out)) {
    lines.push_back(e["point"].get<std::string>() + " " + e["kind"].get<std::string>() + " " +
                    e["field"].get<std::string>() + " " + e["old"].get<std::string>() + " " +
                    e["new"].get<std::string>());
  }
  return lines;
}

// The calls of `argv` on the twin that decide what a crash leaves: the
// renames and syncs of the data files, the commit list and the journal, and
// the list's removal.
const char kCommitCalls[] = "rename,renameat,renameat2,fsync,fdatasync,unlink,unlinkat";
std::vector<TracedCall> CommitCalls(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<std::string> traced = {kStrace, "-f", "-qq", "-y", "-e",
                                     std::string("trace=") + kCommitCalls, "-o", log};
  traced.insert(traced.end(), argv.begin(), argv.end());
  RunResult r = RunProgram(traced, UnderStrace(KvxOptions()));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<TracedCall> steps;
  for (TracedCall& c : TracedCalls(log)) {
    if (c.line.find("/undo/") != std::string::npos) continue;  // the undo copy, before the change
    // SQLite removes its log files when a connection closes, after its
    // commits; how often it does so is not the same in every run, so a kill
    // there cannot be aimed by its count (and finds the journal committed).
    if (c.name.rfind("unlink", 0) == 0 && (c.line.find("journal.db-wal") != std::string::npos ||
                                           c.line.find("journal.db-shm") != std::string::npos)) {
      continue;
    }
    for (const char* name :
         {"kvx-commit.lst", "kvx-records.log", "journal.db", "setup.dat", "points.dat"}) {
      if (c.line.find(name) != std::string::npos) {
        steps.push_back(std::move(c));
        break;
      }
    }
  }
  return steps;
}

// Killed at every call that matters, the command leaves, once the next
// program has opened the installation, either the files before it and the
// journal before it, or the files after it and every one of its events.
// `first` (may be empty) runs before, on every installation.
void KillAtEveryCommitStep(const std::vector<std::string>& args,
                           const std::vector<std::string>& first = {}) {
  auto with_doc = [](const Demo& d, const std::vector<std::string>& words) {
    std::vector<std::string> v = words;
    for (std::string& a : v)
      if (a == "DOC") a = d.dir / "doc.json";
    return v;
  };
  auto prepare = [&](const Demo& d) {
    if (!first.empty()) {
      ASSERT_EQ(RunProgram(KvxArgv(d.dir.path(), with_doc(d, first)), KvxOptions()).exit_code, 0);
    }
  };
  Demo twin;
  prepare(twin);
  const std::vector<std::string> files_before = DataFilesOf(twin);
  const std::vector<std::string> journal_before = JournalLines(twin.dir.path());
  const std::vector<TracedCall> steps =
      CommitCalls(KvxArgv(twin.dir.path(), with_doc(twin, args)), twin.dir / "strace.log");
  const std::vector<std::string> files_after = DataFilesOf(twin);
  const std::vector<std::string> journal_after = JournalLines(twin.dir.path());
  ASSERT_GT(journal_after.size(), journal_before.size()) << "the command journals nothing";
  ASSERT_GE(steps.size(), 5u);

  int old_state = 0, new_state = 0;
  for (const TracedCall& step : steps) {
    SCOPED_TRACE("killed at " + step.line);
    Demo inst;
    prepare(inst);
    RunResult crash = RunWithFault(KvxArgv(inst.dir.path(), with_doc(inst, args)), KvxOptions(),
                                   step.name, "signal=KILL", step.nth);
    ASSERT_EQ(crash.exit_code, -1) << crash.out << crash.err;
    // A program that only reads completes the commit or leaves the old
    // files; the next writer drops what an uncommitted change left.
    const std::vector<std::string> journal = JournalLines(inst.dir.path());
    const std::vector<std::string> files = DataFilesOf(inst);
    if (files == files_before) {
      ++old_state;
      EXPECT_EQ(journal, journal_before);
    } else {
      ++new_state;
      EXPECT_TRUE(files == files_after) << "the files are neither before nor after the command";
      EXPECT_EQ(journal, journal_after);
    }
    EXPECT_FALSE(CommitPending(inst.dir.path()));
    ASSERT_EQ(Kvx(inst.dir.path(), {"points", "pay", "2:240/100.2", "1,00"}).exit_code, 0);
    std::vector<std::string> expected = files == files_before ? journal_before : journal_after;
    const std::vector<std::string> later = JournalLines(inst.dir.path());
    ASSERT_GT(later.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(later.begin(), later.begin() + static_cast<long>(expected.size())),
              expected)
        << "a later change brought back events of the killed one";
  }
  EXPECT_GT(old_state, 0);
  EXPECT_GT(new_state, 0);
}

TEST(CrashCommit, AnImportKilledAtAnyStepKeepsItsJournalEventsWithItsFiles) {
  KillAtEveryCommitStep({"import", "DOC"});
}

TEST(CrashCommit, AnUndoKilledAtAnyStepKeepsItsJournalEventsWithItsFiles) {
  KillAtEveryCommitStep({"undo"}, {"import", "DOC"});
}

// A payment writes the point's record in place behind its log.
TEST(CrashCommit, APaymentKilledAtAnyStepKeepsItsJournalEventWithTheDatabase) {
  KillAtEveryCommitStep({"points", "pay", "2:240/100.1", "12,50"});
}

// Its undo puts back the record it kept.
TEST(CrashCommit, TheUndoOfAPaymentKilledAtAnyStepKeepsItsJournalEventsWithTheDatabase) {
  KillAtEveryCommitStep({"undo"}, {"points", "pay", "2:240/100.1", "12,50"});
}

// The undo sets kept in the installation, oldest first.
std::vector<std::string> UndoSets(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/undo", ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An undo on a disk that is full from one of its writes on, for every such
// write: once the next program has opened the installation, either the
// import stands and its set is still the last one (the next undo takes it
// back, without --force), or the import is undone and its set is gone (the
// next undo neither refuses nor reports it again).
TEST(CrashCommit, AnUndoOnAFullDiskIsDoneOrNotAndItsSetSaysWhich) {
  const char kWrites[] = "write,pwrite64,fsync,fdatasync";
  Demo twin;
  const std::vector<std::string> before = DataFilesOf(twin);
  ASSERT_EQ(Kvx(twin.dir.path(), {"import", twin.dir / "doc.json"}).exit_code, 0);
  const std::vector<std::string> sets = UndoSets(twin.dir.path());
  ASSERT_FALSE(sets.empty());
  const std::string log = twin.dir / "strace.log";
  TracedCallIndex(KvxArgv(twin.dir.path(), {"undo"}), KvxOptions(), kWrites, "kvx-commit.lst", log);
  std::vector<TracedCall> writes;
  for (TracedCall& c : TracedCalls(log)) {
    if (c.name == "write" && (c.line.find("write(1") != std::string::npos ||
                              c.line.find("write(2") != std::string::npos))
      continue;  // the console
    if (c.line.find("<pipe:") != std::string::npos) continue;  // no disk behind it
    writes.push_back(std::move(c));
  }
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer writes into pipes of its own, also as the program ends;
  // when those fail it ends the program with a code of its own. Here the
  // disk is full for the aimed write only.
  const bool and_later = false;
#else
  const bool and_later = true;
#endif
  ASSERT_GT(writes.size(), 5u);

  // Every third write in CI; every one with KVX_FULL_SWEEP set.
  const size_t step = std::getenv("KVX_FULL_SWEEP") ? 1 : 3;
  int undone = 0, kept = 0;
  for (size_t i = 0; i < writes.size(); i += step) {
    const TracedCall& from = writes[i];
    SCOPED_TRACE("disk full from " + from.line);
    Demo inst;
    ASSERT_EQ(Kvx(inst.dir.path(), {"import", inst.dir / "doc.json"}).exit_code, 0);
    RunResult full = RunWithFault(KvxArgv(inst.dir.path(), {"undo"}), KvxOptions(), from.name,
                                  "error=ENOSPC", from.nth, and_later);
    ASSERT_NE(full.exit_code, -1) << full.out << full.err;
    RunResult list = Kvx(inst.dir.path(), {"points", "list"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_FALSE(CommitPending(inst.dir.path()));
    for (const std::string& set : UndoSets(inst.dir.path()))
      EXPECT_EQ(set.find(".gone"), std::string::npos) << set;
    const bool imported = inst.Name() == "Neumann";
    RunResult again = Kvx(inst.dir.path(), {"undo"});
    if (imported) {
      EXPECT_NE(full.exit_code, 0) << full.out;
      // Not undone: the import's set is the last one and is taken now.
      ++kept;
      EXPECT_EQ(again.exit_code, 0) << again.err;
      EXPECT_NE(again.out.find("Undid kvx import"), std::string::npos) << again.out;
      EXPECT_TRUE(DataFilesOf(inst) == before);
    } else {
      ++undone;
      EXPECT_TRUE(DataFilesOf(inst) == before);
      EXPECT_EQ(UndoSets(inst.dir.path()).size(), sets.size() - 1);
      EXPECT_EQ(again.out.find("kvx import"), std::string::npos) << "reported twice:\n" << again.out;
      EXPECT_EQ(again.err.find("is not undone"), std::string::npos) << again.err;
    }
  }
  EXPECT_GT(kept, 0);
  EXPECT_GT(undone, 0);
}

}  // namespace
}  // namespace kvx::testing
