// kvx_com when its own records cannot be written: the journal's writes fail
// with a full disk from some write on (strace's fault injection, aimed at the
// journal's files, so that the netmail area still takes letters), on a day
// with reminders and a passive switching at two uplinks, on every kind of
// netmail area. After the disk has room again, the next run sends exactly
// what is missing: both runs together wrote the letters of an undisturbed
// run, each once, and the point holds the passwords its uplinks were sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>

#include "fault_injection.h"
#include "jobs_support.h"
#include "kvx_journal.h"
#include "kvx_text.h"
#include "kvxsub.h"

namespace kvx::testing {
namespace {

// Otto gets his first reminder, Rita her second, and Paul, with two
// addresses fed by 2:240/100 and 2:241/200, is switched passive: four robot
// requests, his letter with the new passwords and the sysop's note. No stage
// is due the day after (the debts stay below the next stage's threshold).
void Prepare(JobsInstallation* inst, uint16_t type) {
  inst->SetRobots();
  inst->UseBase(type);
  inst->setup.use_msgid = type == MSGTYPE_JAM ? 1 : 0;  // both identities of a letter
  inst->setup.dun1_months = 0;
  inst->setup.dun2_months = 1;
  inst->setup.passive_months = 2;
  inst->SetTemplate(kTplPassive, "Passiv\n\nNeu: @D$PWMAIL@ @D$PWFILE@\n");
  _TPointstruct paul =
      JobsInstallation::Debtor("Paul", "Pleite", "2:240/100.7", "-11,00", "5,00", 2);
  ParseNNN("2:240/100.7", &paul.akas[0], 0);
  ParseNNN("2:241/200.7", &paul.akas[1], 0);
  Put(paul.pwmail, "ALTMAIL");
  Put(paul.pwfile, "ALTFILE");
  inst->points.push_back(paul);
  inst->points.push_back(JobsInstallation::Debtor("Rita", "Rot", "2:240/100.8", "-6,00", "5,00", 1));
  inst->points.push_back(JobsInstallation::Debtor("Otto", "Orange", "2:240/100.9", "-1,00", "5,00", 0));
  inst->Write();
  // The journal of an installation in use: the run's writes are its records.
  kvx::Journal journal;
  std::string error;
  ASSERT_TRUE(journal.Open(inst->dir / "journal.db", &error)) << error;
}

RunOptions On(const JobsInstallation& inst, const char* when) {
  RunOptions opt;
  opt.faketime = when;
  opt.env["KVX_PATH"] = inst.dir.path();
  return opt;
}

const char kNextDay[] = "2026-12-17 10:00:00";

// A letter as the comparison sees it: the new passwords (eight capitals)
// stand as ########, since every run draws its own.
std::string Shown(const Letter& l) {
  static const std::regex password("[A-Z]{8}");
  return l.to() + " -> " + l.dest() + " | " + l.subj() + " | " +
         std::regex_replace(l.body, password, "########");
}

std::vector<std::string> Shown(const std::vector<Letter>& letters) {
  std::vector<std::string> v;
  for (const Letter& l : letters) v.push_back(Shown(l));
  std::sort(v.begin(), v.end());
  return v;
}

// The password a robot request or Paul's letter carries after `tag`.
std::vector<std::string> Passwords(const std::vector<Letter>& letters, const std::string& to,
                                   const std::string& tag) {
  std::vector<std::string> v;
  for (const Letter& l : letters) {
    const size_t at = l.body.find(tag);
    if (l.to() == to && at != std::string::npos) v.push_back(l.body.substr(at + tag.size(), 17));
  }
  return v;
}

// What a completed day leaves for Paul: passive, with the passwords every
// request named, told to him in his letter.
void ExpectPaulSwitched(const JobsInstallation& inst) {
  const std::vector<Letter> letters = inst.Letters();
  _TPointstruct paul{};
  for (const _TPointstruct& p : inst.SavedPoints())
    if (FieldString(p.firstname) == "Paul") paul = p;
  EXPECT_EQ(+paul.status, 3);
  const std::string mail = FieldString(paul.pwmail), file = FieldString(paul.pwfile);
  EXPECT_EQ(FieldString(paul.pwmail_old), "ALTMAIL");
  EXPECT_EQ(FieldString(paul.pwfile_old), "ALTFILE");
  for (const std::string& p : Passwords(letters, "AreaFix", "%PWD ")) EXPECT_EQ(p.substr(0, 8), mail);
  for (const std::string& p : Passwords(letters, "FileFix", "%PWD ")) EXPECT_EQ(p.substr(0, 8), file);
  EXPECT_EQ(Passwords(letters, "Paul Pleite", "Neu: "),
            std::vector<std::string>{mail + " " + file});
}

// The journal's files in an installation.
std::vector<std::string> JournalFiles(const JobsInstallation& inst) {
  const std::string db = inst.dir / "journal.db";
  return {db, db + "-wal", db + "-shm"};
}

// How many writes into the journal's files a run on the twin makes.
size_t JournalWrites(const JobsInstallation& twin) {
  const std::string log = twin.dir / "strace.log";
  std::vector<std::string> traced = {kStrace, "-f", "-qq", "-y", "-e", "trace=pwrite64", "-o", log};
  for (const std::string& p : JournalFiles(twin)) {
    traced.push_back("-P");
    traced.push_back(p);
  }
  traced.push_back(BinDir() + "/kvx_com");
  RunResult r = RunProgram(traced, UnderStrace(On(twin, kToday)));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  size_t writes = 0;
  for (const TracedCall& c : TracedCalls(log)) writes += c.name == "pwrite64";
  return writes;
}

// The writes that a sweep starts the full disk from: every one in the
// sweep of bench/crash/records_full.sh (which sets KVX_FULL_SWEEP), six
// spread over the run in CI.
std::vector<size_t> SweepPoints(size_t writes) {
  std::vector<size_t> at;
  const size_t step = std::getenv("KVX_FULL_SWEEP") ? 1 : std::max<size_t>(1, writes / 6);
  for (size_t i = 0; i < writes; i += step) at.push_back(i);
  return at;
}

void SweepFullDisk(uint16_t type) {
  JobsInstallation twin;
  Prepare(&twin, type);
  const size_t writes = JournalWrites(twin);
  ASSERT_GT(writes, 10u);
  const std::vector<std::string> undisturbed = Shown(twin.Letters());
  ASSERT_EQ(undisturbed.size(), 8u);
  ExpectPaulSwitched(twin);

  int stopped = 0;
  const bool whole = std::getenv("KVX_FULL_SWEEP") != nullptr;
  for (size_t i : SweepPoints(writes)) {
    // The whole sweep repeats each on the same and on the next day; CI
    // takes them in turn.
    std::vector<const char*> days = {kToday, kNextDay};
    if (!whole) days = {i % 2 == 0 ? kToday : kNextDay};
    for (const char* then : days) {
      SCOPED_TRACE("journal full from its write " + std::to_string(i + 1) + " of " +
                   std::to_string(writes) + ", next run at " + then);
      JobsInstallation inst;
      Prepare(&inst, type);
      // From this write on the journal's disk is full; the area still takes
      // what it is given.
      RunResult full = RunWithFault({BinDir() + "/kvx_com"}, On(inst, kToday), "pwrite64",
                                    "error=ENOSPC", static_cast<int>(i + 1), true,
                                    JournalFiles(inst));
      ASSERT_NE(full.exit_code, -1) << full.out;
      if (full.exit_code == 6) {
        ++stopped;
        EXPECT_NE(full.out.find("keine weiteren Briefe in diesem Lauf"), std::string::npos) << full.out;
      }
      const size_t first = inst.Letters().size();

      RunResult next = inst.RunBatch({}, On(inst, then));
      EXPECT_TRUE(next.exit_code == 0 || next.exit_code == 2) << full.out << "\n---\n" << next.out;
      EXPECT_EQ(Shown(inst.Letters()), undisturbed)
          << first << " letters after the full disk\n" << full.out << "\n---\n" << next.out;
      ExpectPaulSwitched(inst);
    }
  }
  EXPECT_GT(stopped, 0) << "no write of the records stopped a run";
}

TEST(RecordsFull, MsgAreaFullDiskSendsEveryLetterOnce) { SweepFullDisk(MSGTYPE_SDM); }
TEST(RecordsFull, SquishFullDiskSendsEveryLetterOnce) { SweepFullDisk(MSGTYPE_SQUISH); }
TEST(RecordsFull, JamFullDiskSendsEveryLetterOnce) { SweepFullDisk(MSGTYPE_JAM); }

// No room for the run's records at the start: nothing is written at all,
// and the run says so; with room, the next run does the whole day.
TEST(RecordsFull, NoRoomForTheRecordsStopsBeforeTheFirstLetter) {
  JobsInstallation inst;
  Prepare(&inst, MSGTYPE_SDM);
  const std::string points = ReadFile(inst.dir / "points.dat");
  const std::string setup = ReadFile(inst.dir / "setup.dat");
  RunResult r =
      RunWithFault({BinDir() + "/kvx_com"}, On(inst, kToday), "fallocate", "error=ENOSPC", 1);
  EXPECT_EQ(r.exit_code, 6) << r.out;
  EXPECT_NE(r.out.find("Kein Platz f\x81r die Aufzeichnungen des Laufs"), std::string::npos) << r.out;
  EXPECT_TRUE(inst.Letters().empty());
  EXPECT_TRUE(ReadFile(inst.dir / "points.dat") == points);
  EXPECT_TRUE(ReadFile(inst.dir / "setup.dat") == setup);

  EXPECT_EQ(inst.RunBatch({}, On(inst, kToday)).exit_code, 0);
  EXPECT_EQ(inst.Letters().size(), 8u);
  ExpectPaulSwitched(inst);
}

}  // namespace
}  // namespace kvx::testing
