// kvx_com under faults: a save that fails, a crash between the renames of
// the point database and setup.dat, a crash amid the letters. Faults come
// from the kernel's side (strace's fault injection, a file size limit), so
// the program under test is the one that is installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fault_injection.h"
#include "installation.h"
#include "jobs_support.h"
#include "kvx_journal.h"
#include "kvx_platform.h"
#include "kvx_recovery.h"

namespace kvx::testing {
namespace {

// A December run that deducts November's fee from two points.
void Prepare(Installation* inst) {
  inst->setup.fee_month = 11;
  inst->setup.log_on = 1;
  for (const char* aka : {"2:240/100.1", "2:240/100.2"}) {
    _TPointstruct p = Installation::Point("Paul", "Punkt", aka);
    Put(p.account, "100,00");
    Put(p.fee, "5,00");
    p.fee_due = 1;
    inst->points.push_back(p);
  }
  inst->Write();
}

std::vector<std::string> Accounts(const Installation& inst) {
  std::string b = ReadFile(inst.dir / "points.dat");
  std::vector<std::string> out;
  for (size_t at = 14; at + sizeof(_TPointstruct) <= b.size(); at += sizeof(_TPointstruct)) {
    _TPointstruct p;
    std::memcpy(&p, b.data() + at, sizeof p);
    out.emplace_back(p.account);
  }
  return out;
}

// Our temporaries and an unfinished commit list left in the installation.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (name.find(".kvx-") != std::string::npos || name == "kvx-commit.lst") names.push_back(name);
  }
  return names;
}

RunOptions Options(const Installation& inst) {
  RunOptions opt;
  opt.faketime = kToday;
  opt.env["KVX_PATH"] = inst.dir.path();
  return opt;
}

// The position of the first traced call naming `marker` in a run of
// kvx_com on `twin`.
int CallIndex(const Installation& twin, const std::string& trace, const std::string& marker) {
  return TracedCallIndex({BinDir() + "/kvx_com"}, Options(twin), trace, marker,
                         twin.dir / "strace.log");
}

TEST(CrashSafety, FailedPointSaveLeavesSetupUnchangedAndSaysSo) {
  struct Case {
    const char* error;    // injected into the point database's fsync
    const char* message;  // what the console and the log say
  };
  const std::vector<Case> cases = {
      {"EIO", "Input/output error"},
      {"ENOSPC", "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Installation inst;
    Prepare(&inst);
    const std::string setup_before = ReadFile(inst.dir / "setup.dat");
    const std::string points_before = ReadFile(inst.dir / "points.dat");
    Installation twin;
    Prepare(&twin);
    const int when = CallIndex(twin, "fsync", "points.dat.kvx-");
    ASSERT_GT(when, 0);
    RunResult r = RunWithFault({BinDir() + "/kvx_com"}, Options(inst), "fsync",
                               std::string("error=") + c.error, when);
    EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
    EXPECT_NE(r.out.find("Konnte die Daten nicht speichern!"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_NE(ReadFile(inst.dir / "kvx.log").find(c.message), std::string::npos) << ReadFile(inst.dir / "kvx.log");
    EXPECT_TRUE(ReadFile(inst.dir / "setup.dat") == setup_before);
    EXPECT_TRUE(ReadFile(inst.dir / "points.dat") == points_before);
    EXPECT_EQ(Leftovers(inst.dir.path()), std::vector<std::string>{});
  }
}

TEST(CrashSafety, CrashBetweenTheRenamesDeductsExactlyOnce) {
  Installation inst;
  Prepare(&inst);
  // Killed as it renames setup.dat's temporary: points.dat is already new.
  Installation twin;
  Prepare(&twin);
  const int when = CallIndex(twin, "rename,renameat,renameat2", "setup.dat.kvx-");
  ASSERT_GT(when, 0);
  RunResult crash = RunWithFault({BinDir() + "/kvx_com"}, Options(inst),
                                 "rename,renameat,renameat2", "signal=KILL", when);
  ASSERT_EQ(crash.exit_code, -1) << crash.out << crash.err;
  EXPECT_TRUE(FileExists(inst.dir / "kvx-commit.lst"));
  EXPECT_EQ(Accounts(inst), (std::vector<std::string>{"95,00", "95,00"}));

  // The next run of the day completes the save: setup.dat now says the month
  // is paid and the day done, so nothing is deducted again.
  RunResult next = inst.RunBatch();
  EXPECT_EQ(next.exit_code, 2) << next.out;
  EXPECT_NE(next.out.find("completed the interrupted save of " + (inst.dir / "setup.dat")),
            std::string::npos)
      << next.out;
  EXPECT_EQ(Accounts(inst), (std::vector<std::string>{"95,00", "95,00"}));
  EXPECT_EQ(Leftovers(inst.dir.path()), std::vector<std::string>{});
  // And the next day deducts nothing either: December is still paid.
  EXPECT_EQ(inst.RunBatch({}, RunOptions{.faketime = "2026-12-17 10:00:00"}).exit_code, 0);
  EXPECT_EQ(Accounts(inst), (std::vector<std::string>{"95,00", "95,00"}));
}

// The deductions the journal holds, one "point old new" line each.
std::vector<std::string> Deductions(const Installation& inst) {
  kvx::Journal journal;
  std::vector<kvx::JournalEvent> events;
  std::string error;
  std::vector<std::string> out;
  if (!FileExists(inst.dir / "journal.db")) return out;
  EXPECT_TRUE(journal.Open(inst.dir / "journal.db", &error) &&
              journal.Query({.kind = kvx::journal_kind::kDeduction}, &events, &error))
      << error;
  for (const kvx::JournalEvent& e : events)
    if (e.field == "account") out.push_back(e.point + " " + e.old_value + " " + e.new_value);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CrashSafety, KilledAtAnyStepOfTheSaveTheDeductionsAreJournaledOnceWithTheAccounts) {
  const std::string calls = "rename,renameat,renameat2,fsync,fdatasync,unlink,unlinkat";
  Installation twin;
  Prepare(&twin);
  // From the sync of the new point database to the end of the run.
  const int first = CallIndex(twin, calls, "points.dat.kvx-");
  ASSERT_GT(first, 0);
  const std::vector<TracedCall> steps = TracedCalls(twin.dir / "strace.log");
  const std::vector<std::string> deducted = {"2:240/100.1 100,00 95,00",
                                             "2:240/100.2 100,00 95,00"};
  EXPECT_EQ(Deductions(twin), deducted);
  int before = 0, after = 0;
  for (size_t i = static_cast<size_t>(first - 1); i < steps.size(); ++i) {
    const TracedCall& step = steps[i];
    SCOPED_TRACE("killed at " + step.line);
    Installation inst;
    Prepare(&inst);
    RunResult crash =
        RunWithFault({BinDir() + "/kvx_com"}, Options(inst), step.name, "signal=KILL", step.nth);
    ASSERT_EQ(crash.exit_code, -1) << crash.out << crash.err;
    // What a program that only reads finds.
    std::vector<std::string> done;
    std::string error;
    ASSERT_TRUE(kvx::RecoverOnOpen(inst.dir.path(), false, &done, &error)) << error;
    if (Accounts(inst) == std::vector<std::string>{"100,00", "100,00"}) {
      ++before;
      EXPECT_EQ(Deductions(inst), std::vector<std::string>{});
    } else {
      ++after;
      EXPECT_EQ(Accounts(inst), (std::vector<std::string>{"95,00", "95,00"}));
      EXPECT_EQ(Deductions(inst), deducted);
    }
    // The run repeated: deducted once, journaled once.
    RunResult next = inst.RunBatch();
    EXPECT_NE(next.exit_code, -1) << next.out;
    EXPECT_EQ(Accounts(inst), (std::vector<std::string>{"95,00", "95,00"}));
    EXPECT_EQ(Deductions(inst), deducted);
    EXPECT_EQ(Leftovers(inst.dir.path()), std::vector<std::string>{});
  }
  EXPECT_GT(before, 0);
  EXPECT_GT(after, 0);
}

TEST(CrashSafety, CrashAmidTheLettersSendsOnlyTheMissingOnesNext) {
  auto birthday_children = [](JobsInstallation* inst) {
    for (const char* name : {"Anna", "Bert", "Cora", "Dirk", "Emil"}) {
      _TPointstruct p = Installation::Point(name, "", "2:240/100." + std::to_string(name[0] - 'A' + 1));
      p.born = _CDATE{16, 12, 90};
      p.want_birthday = 1;
      inst->points.push_back(p);
    }
    inst->Write();
  };
  JobsInstallation inst;
  birthday_children(&inst);
  JobsInstallation twin;
  birthday_children(&twin);
  // Killed as the third letter (the first is 2.msg) is linked to its name:
  // two letters are out.
  const int when = CallIndex(twin, "linkat", "netmail/4.msg");
  ASSERT_GT(when, 0);
  RunResult crash =
      RunWithFault({BinDir() + "/kvx_com"}, Options(inst), "linkat", "signal=KILL", when);
  ASSERT_EQ(crash.exit_code, -1) << crash.out << crash.err;
  ASSERT_EQ(inst.Letters().size(), 2u);

  RunResult next = inst.RunBatch();
  EXPECT_EQ(next.exit_code, 0) << next.out;
  std::vector<std::string> to;
  for (const Letter& l : inst.Letters()) to.push_back(l.to());
  std::sort(to.begin(), to.end());
  EXPECT_EQ(to, (std::vector<std::string>{"Anna", "Bert", "Cora", "Dirk", "Emil"}));
}

}  // namespace
}  // namespace kvx::testing
