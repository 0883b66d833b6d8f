// Passive switching that reaches only some uplinks (a failed or interrupted
// write between two of them): the point keeps its stage and passwords, and a
// later run tells exactly the uplinks not yet told, with the new password the
// others already know, before the point becomes passive with that password.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include "fault_injection.h"
#include "jobs_support.h"
#include "kvx_text.h"
#include "kvxsub.h"

namespace kvx::testing {
namespace {

// Paul has two addresses, fed by 2:240/100 and 2:241/200; mail and file
// robot each get one request per uplink, the mail robot's first.
void Prepare(JobsInstallation* inst) {
  inst->SetRobots();
  _TPointstruct p = JobsInstallation::Debtor("Paul", "Pleite", "2:240/100.7", "-1,00", "5,00", 2);
  ParseNNN("2:240/100.7", &p.akas[0], 0);
  ParseNNN("2:241/200.7", &p.akas[1], 0);
  Put(p.pwmail, "ALTMAIL");
  Put(p.pwfile, "ALTFILE");
  Put(p.pwmail_old, "VORHER");
  p.ul = 12;
  inst->points.push_back(p);
  inst->Write();
}

// The password that a request's body tells the robot ("%PASSIVE\r%PWD X\r").
std::string Told(const Letter& l) {
  const size_t at = l.body.find("%PWD ");
  return at == std::string::npos ? std::string() : l.body.substr(at + 5, 8);
}

// The robots' requests as "robot -> uplink (subject)", in message order.
std::vector<std::string> Requests(const std::vector<Letter>& letters) {
  std::vector<std::string> v;
  for (const Letter& l : letters) {
    if (l.to() == "AreaFix" || l.to() == "FileFix") v.push_back(l.to() + " -> " + l.dest() + " (" + l.subj() + ")");
  }
  return v;
}

std::vector<Letter> Since(const std::vector<Letter>& all, size_t known) {
  return std::vector<Letter>(all.begin() + static_cast<std::ptrdiff_t>(std::min(known, all.size())), all.end());
}

// The first column of every row that `sql` selects from the journal.
std::vector<std::string> JournalRows(const JobsInstallation& inst, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open((inst.dir / "journal.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// What a run that completes the switching leaves: stage 3 with the passwords
// the uplinks were told, the old ones saved, and no password in the log.
void ExpectPassiveWith(const JobsInstallation& inst, const std::string& mail, const std::string& file) {
  const std::vector<_TPointstruct> saved = inst.SavedPoints();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(+saved[0].status, 3);
  EXPECT_EQ(+saved[0].ul, 13);
  EXPECT_EQ(FieldString(saved[0].pwmail), mail);
  EXPECT_EQ(FieldString(saved[0].pwmail_old), "ALTMAIL");
  EXPECT_EQ(FieldString(saved[0].pwfile), file);
  EXPECT_EQ(FieldString(saved[0].pwfile_old), "ALTFILE");
  const std::string log = ReadFile(inst.dir / "kvx.log");
  for (const std::string& secret : {mail, file, std::string("ALTMAIL"), std::string("ALTFILE")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
  }
  // The journal keeps who was told, but no password once the point
  // database holds them: every switching is closed.
  EXPECT_EQ(JournalRows(inst, "SELECT robot || ' ' || aka || ' ' || uplink FROM robot_requests"
                              " JOIN passive_switches ON id = switch ORDER BY robot, aka"),
            (std::vector<std::string>{"FILEROBOT 2:240/100.7 2:240/100", "FILEROBOT 2:241/200.7 2:241/200",
                                      "MAILROBOT 2:240/100.7 2:240/100", "MAILROBOT 2:241/200.7 2:241/200"}));
  EXPECT_EQ(JournalRows(inst, "SELECT id FROM passive_switches WHERE closed IS NULL OR password <> ''"),
            std::vector<std::string>{});
}

// Today's run on `inst` with `what` done to the second request's write:
// the link that publishes message file 3.msg of the *.MSG area (the area's
// first message is 2.msg, 1 is the high-water mark's), found on a twin.
RunResult RunWithSecondRequestFaulted(const JobsInstallation& inst, const std::string& what) {
  JobsInstallation twin;
  Prepare(&twin);
  RunOptions opt;
  opt.faketime = kToday;
  opt.env["KVX_PATH"] = twin.dir.path();
  const int second =
      TracedCallIndex({BinDir() + "/kvx_com"}, opt, "linkat", "/3.msg\"", twin.dir / "strace.log");
  EXPECT_GT(second, 0);
  opt.env["KVX_PATH"] = inst.dir.path();
  return RunWithFault({BinDir() + "/kvx_com"}, opt, "linkat", what, second);
}

TEST(PassiveResume, TheSecondUplinkFailsAndTheNextDayTellsOnlyIt) {
  JobsInstallation inst;
  Prepare(&inst);
  RunResult r = RunWithSecondRequestFaulted(inst, "error=ENOSPC");
  EXPECT_EQ(r.exit_code, 5) << r.out;
  EXPECT_NE(r.out.find("Fehler bei der Passivschaltung, sie wird sp\x84ter wiederholt"),
            std::string::npos) << r.out;

  // The mail robot at 2:240/100 was told; 2:241/200's request failed; the
  // file robot's requests both went out (the fault hit one write only).
  const std::vector<Letter> first = inst.Letters();
  EXPECT_EQ(Requests(first), (std::vector<std::string>{"AreaFix -> 2:240/100.0 (ALTMAIL)",
                                                       "FileFix -> 2:240/100.0 (ALTFILE)",
                                                       "FileFix -> 2:241/200.0 (ALTFILE)"}));
  ASSERT_EQ(first.size(), 3u);
  const std::string mail = Told(first[0]), file = Told(first[1]);
  ASSERT_EQ(mail.size(), 8u);
  EXPECT_EQ(Told(first[2]), file);
  // Nothing is final yet: the stage and every password stay.
  std::vector<_TPointstruct> saved = inst.SavedPoints();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(+saved[0].status, 2);
  EXPECT_EQ(+saved[0].ul, 12);
  EXPECT_EQ(FieldString(saved[0].pwmail), "ALTMAIL");
  EXPECT_EQ(FieldString(saved[0].pwmail_old), "VORHER");
  EXPECT_EQ(FieldString(saved[0].pwfile), "ALTFILE");

  // The next day: only 2:241/200's mail robot, with the old password as the
  // subject and the new one the other uplink knows; then the notices.
  RunOptions next;
  next.faketime = "2026-12-17 10:00:00";
  RunResult r2 = inst.RunBatch({}, next);
  EXPECT_EQ(r2.exit_code, 0) << r2.out;
  EXPECT_NE(r2.out.find("Passivschaltung durchgef\x81hrt"), std::string::npos) << r2.out;
  const std::vector<Letter> added = Since(inst.Letters(), first.size());
  EXPECT_EQ(Requests(added), (std::vector<std::string>{"AreaFix -> 2:241/200.0 (ALTMAIL)"}));
  ASSERT_FALSE(added.empty());
  EXPECT_EQ(Told(added[0]), mail);
  std::vector<std::string> to;
  for (const Letter& l : added) to.push_back(l.to());
  EXPECT_EQ(to, (std::vector<std::string>{"AreaFix", "Paul Pleite", "Hans Muster"}));
  ExpectPassiveWith(inst, mail, file);
  // The log says which uplinks were told when.
  const std::vector<std::string> log = inst.LogEntries();
  EXPECT_NE(std::find(log.begin(), log.end(), " Passivschaltung ging schon fr\x81her an : 2:240/100"),
            log.end());

  // A run that ended between saving the points and closing the switching
  // left it open: the next run closes it, as the point holds its password.
  ASSERT_EQ(JournalRows(inst, "UPDATE passive_switches SET closed = NULL, password = '" + mail +
                                  "' WHERE robot = 'MAILROBOT' RETURNING id").size(), 1u);

  // Passive now: a later day sends the robots nothing more.
  RunOptions later;
  later.faketime = "2026-12-18 10:00:00";
  const size_t known = inst.Letters().size();
  EXPECT_EQ(inst.RunBatch({}, later).exit_code, 0);
  EXPECT_TRUE(Since(inst.Letters(), known).empty());
  ExpectPassiveWith(inst, mail, file);
}

// Killed right after the first uplink's request: the run of the same day
// completes the switching without asking that uplink again.
TEST(PassiveResume, AKillBetweenTheUplinksIsCompletedByTheNextRun) {
  JobsInstallation inst;
  Prepare(&inst);
  RunResult killed = RunWithSecondRequestFaulted(inst, "signal=KILL");
  EXPECT_NE(killed.exit_code, 0) << killed.out;
  const std::vector<Letter> first = inst.Letters();
  ASSERT_EQ(Requests(first), (std::vector<std::string>{"AreaFix -> 2:240/100.0 (ALTMAIL)"}));
  const std::string mail = Told(first[0]);

  RunResult r = inst.RunBatch();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const std::vector<Letter> added = Since(inst.Letters(), first.size());
  EXPECT_EQ(Requests(added), (std::vector<std::string>{"AreaFix -> 2:241/200.0 (ALTMAIL)",
                                                       "FileFix -> 2:240/100.0 (ALTFILE)",
                                                       "FileFix -> 2:241/200.0 (ALTFILE)"}));
  ASSERT_EQ(added.size(), 5u);
  EXPECT_EQ(Told(added[0]), mail);
  const std::string file = Told(added[1]);
  EXPECT_EQ(Told(added[2]), file);
  ExpectPassiveWith(inst, mail, file);
}

}  // namespace
}  // namespace kvx::testing
