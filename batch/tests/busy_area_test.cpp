// A netmail area that another program holds (a tosser's Squish lock) or that
// cannot be written: the day's jobs that could not do their work are not
// done, kvx_com says so by its exit code, and a later run of the same day
// does them, once, without deducting the month again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "fault_injection.h"
#include "jobs_support.h"
#include "kvx_text.h"
#include "kvxsub.h"

namespace kvx::testing {
namespace {

// The lock a tosser takes: a classic fcntl lock on byte 0 of the .sqd file.
class TosserLock {
 public:
  explicit TosserLock(const std::string& sqd) : fd_(open(sqd.c_str(), O_RDWR)) {
    EXPECT_GE(fd_, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    EXPECT_EQ(fcntl(fd_, F_SETLK, &fl), 0);
  }
  ~TosserLock() { close(fd_); }

 private:
  int fd_;
};

// Two points with a birthday and the monthly letter today, and November's
// fee still to deduct.
void Prepare(JobsInstallation* inst) {
  inst->UseSquish();
  inst->setup.fee_month = 11;
  inst->setup.monthinfo_day = 16;
  for (const char* name : {"Anna", "Bert"}) {
    _TPointstruct p = Installation::Point(name, "", std::string("2:240/100.") + (name[0] == 'A' ? "1" : "2"));
    p.born = _CDATE{16, 12, 90};
    p.want_birthday = 1;
    p.want_monthinfo = 1;
    p.fee_due = 1;
    Put(p.account, "100,00");
    Put(p.fee, "5,00");
    inst->points.push_back(p);
  }
  inst->Write();
}

std::vector<std::string> Sent(const JobsInstallation& inst) {
  std::vector<std::string> v;
  for (const Letter& l : inst.Letters()) v.push_back(l.to() + "|" + l.subj());
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> Accounts(const JobsInstallation& inst) {
  std::vector<std::string> v;
  for (const _TPointstruct& p : inst.SavedPoints()) v.push_back(FieldString(p.account));
  return v;
}

// The monthly (template 3) and birthday (template 7) letters.
const std::vector<std::string> kDayLetters = {"Anna|Vorlage 3", "Anna|Vorlage 7", "Bert|Vorlage 3",
                                              "Bert|Vorlage 7"};

TEST(BusyArea, AHeldLockLeavesTheDayUndoneAndTheNextRunOfTheDaySendsItOnce) {
  JobsInstallation inst;
  Prepare(&inst);
  RunOptions no_wait;
  no_wait.env["KVX_AREA_WAIT"] = "0";
  {
    TosserLock tosser(inst.dir / "netmail/net.sqd");
    RunResult r = inst.RunBatch({}, no_wait);
    EXPECT_EQ(r.exit_code, 5) << r.out;
    EXPECT_NE(r.out.find("> ist von einem anderen Programm gesperrt (Wartezeit abgelaufen)!"),
              std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Undefinierter Fehler"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Nicht abgeschlossen: birthdays"), std::string::npos) << r.out;
    const std::vector<std::string> log = inst.LogEntries();
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "!Nicht abgeschlossen: monthinfo (wird beim n\x84" "chsten Lauf heute wiederholt)"),
              log.end());
    EXPECT_TRUE(Sent(inst).empty());
    EXPECT_EQ(Accounts(inst), (std::vector<std::string>{"95,00", "95,00"}));
  }
  // The tosser is done: the same day's next run does the jobs left undone.
  RunResult second = inst.RunBatch({}, no_wait);
  EXPECT_EQ(second.exit_code, 0) << second.out;
  EXPECT_NE(second.out.find("Wiederhole \"birthdays\""), std::string::npos) << second.out;
  EXPECT_EQ(Sent(inst), kDayLetters);
  EXPECT_EQ(Accounts(inst), (std::vector<std::string>{"95,00", "95,00"}));
  // Everything is done now: a third run only answers requests.
  RunResult third = inst.RunBatch({}, no_wait);
  EXPECT_EQ(third.exit_code, 2) << third.out;
  EXPECT_EQ(Sent(inst), kDayLetters);
  EXPECT_EQ(Accounts(inst), (std::vector<std::string>{"95,00", "95,00"}));
}

TEST(BusyArea, TheRunWaitsForATosserThatFinishesWithinTheWait) {
  JobsInstallation inst;
  Prepare(&inst);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t tosser = fork();
  ASSERT_GE(tosser, 0);
  if (tosser == 0) {
    close(ready[0]);
    {
      TosserLock lock(inst.dir / "netmail/net.sqd");
      (void)!write(ready[1], "x", 1);
      usleep(1500 * 1000);
    }
    _exit(0);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  RunOptions wait;
  wait.env["KVX_AREA_WAIT"] = "60";
  RunResult r = inst.RunBatch({}, wait);
  int status = 0;
  waitpid(tosser, &status, 0);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Warte auf die Netmailarea (von einem anderen Programm gesperrt, h\x94" "chstens 60 s) ...ok"),
            std::string::npos) << r.out;
  EXPECT_EQ(Sent(inst), kDayLetters);
}

// The area's final sync at the end of a job fails: kvx_com does not take the
// job for done, says why and ends with exit 5; the next run of the day
// finishes the day without writing the letters already recorded again.
TEST(BusyArea, AFailedSyncOfTheAreaIsNoSuccess) {
  auto prepare = [](JobsInstallation* inst) {
    inst->UseSquish();
    _TPointstruct p = Installation::Point("Anna", "", "2:240/100.1");
    p.born = _CDATE{16, 12, 90};
    p.want_birthday = 1;
    inst->points.push_back(p);
    inst->Write();
  };
  JobsInstallation inst, twin;
  prepare(&inst);
  prepare(&twin);
  RunOptions opt;
  opt.faketime = kToday;
  const int when = TracedCallIndex({BinDir() + "/kvx_com"},
                                   [&] { RunOptions o = opt; o.env["KVX_PATH"] = twin.dir.path(); return o; }(),
                                   "fsync,fdatasync", "net.sqd", twin.dir / "strace.log");
  ASSERT_GT(when, 0);
  opt.env["KVX_PATH"] = inst.dir.path();
  RunResult r = RunWithFault({BinDir() + "/kvx_com"}, opt, "fsync,fdatasync", "error=EIO", when);
  EXPECT_EQ(r.exit_code, 5) << r.out;
  EXPECT_NE(r.out.find("> konnte nicht geschrieben werden (Platte voll oder E/A-Fehler)!"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Nicht abgeschlossen: birthdays"), std::string::npos) << r.out;

  RunResult next = inst.RunBatch();
  EXPECT_EQ(next.exit_code, 0) << next.out;
  EXPECT_EQ(Sent(inst), (std::vector<std::string>{"Anna|Vorlage 7"}));
}

// The robots' requests cannot be written (the area's message numbers are
// used up): the point stays at stage 2 with its passwords, nobody was told
// anything, and the next run of the day switches it passive for real.
TEST(BusyArea, PassiveSwitchingThatCouldNotBeWrittenIsRetried) {
  JobsInstallation inst;
  inst.SetRobots();
  _TPointstruct p = JobsInstallation::Debtor("Paul", "Pleite", "2:240/100.7", "-1,00", "5,00", 2);
  ParseNNN("2:240/100.7", &p.akas[0], 0);
  Put(p.pwmail, "ALTMAIL");
  Put(p.pwfile, "ALTFILE");
  p.ul = 12;
  p.warning = _CDATE{1, 11, 2026};
  inst.points.push_back(p);
  inst.Write();
  WriteFile(inst.dir / "netmail/65535.msg", "");

  RunResult r = inst.RunBatch();
  EXPECT_EQ(r.exit_code, 5) << r.out;
  EXPECT_NE(r.out.find("Fehler bei der Passivschaltung, sie wird sp\x84ter wiederholt"), std::string::npos)
      << r.out;
  std::vector<_TPointstruct> saved = inst.SavedPoints();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(+saved[0].status, 2);
  EXPECT_EQ(+saved[0].ul, 12);
  EXPECT_EQ(FieldString(saved[0].pwmail), "ALTMAIL");
  EXPECT_EQ(FieldString(saved[0].pwfile), "ALTFILE");
  const std::vector<std::string> log = inst.LogEntries();
  for (const char* tag : {"MAILROBOT", "FILEROBOT"}) {
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "!Passivschaltung an 2:240/100 (" + std::string(tag) +
                            ") konnte nicht geschrieben werden"),
              log.end());
  }
  EXPECT_TRUE(inst.Letters().size() <= 1u);  // only 65535.msg itself

  std::remove((inst.dir / "netmail/65535.msg").c_str());
  RunResult again = inst.RunBatch();
  EXPECT_EQ(again.exit_code, 0) << again.out;
  saved = inst.SavedPoints();
  EXPECT_EQ(+saved[0].status, 3);
  EXPECT_EQ(+saved[0].ul, 13);
  EXPECT_EQ(FieldString(saved[0].pwmail_old), "ALTMAIL");
  EXPECT_NE(FieldString(saved[0].pwmail), "ALTMAIL");
  std::vector<std::string> to;
  for (const Letter& l : inst.Letters()) to.push_back(l.to());
  EXPECT_EQ(to, (std::vector<std::string>{"AreaFix", "FileFix", "Paul Pleite", "Hans Muster"}));
}

}  // namespace
}  // namespace kvx::testing
