// Whole-program tests of the dunning job: the day rules and debt thresholds
// of the stages, passive switching at the robots, and failed letters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "jobs_support.h"
#include "kvx_text.h"
#include "kvxsub.h"

namespace kvx::testing {
namespace {

using Log = std::vector<std::string>;

// Makes a std::string of a record's char field, so that the comparisons below look at the
// characters and not at pointers.
std::string Text(const char* field) { return field; }

// One installation runs on three days in a row, and each run starts from the points file the one
// before left behind. The checks therefore build on each other and cannot be reordered.
TEST(Dunning, DayRulesThresholdsAndOneStagePerRun) {
  JobsInstallation inst;
  inst.setup.dun1_day = 5;
  inst.setup.dun1_months = 1;
  inst.setup.dun2_day = 5;
  inst.setup.dun2_months = 2;
  inst.setup.passive_day = 28;
  inst.setup.passive_months = 3;
  // The runs take place in December, so no month is due and no fee is deducted. The debts meet the
  // thresholds exactly as they are written below.
  inst.setup.fee_month = 12;
  auto& pts = inst.points;  // record #1 is the last one written
  pts.push_back(JobsInstallation::Debtor("Gerd", "G", "2:240/100.7", "-100,00", "10,00", 2));
  pts.push_back(JobsInstallation::Debtor("Fritz", "F", "2:240/100.6", "-20,01", "10,00", 1));
  // Ten fees of debt would meet any of the thresholds above; only the cleared fee_due keeps this
  // point out.
  _TPointstruct e = JobsInstallation::Debtor("Emil", "E", "2:240/100.5", "-100,00", "10,00", 0);
  e.fee_due = 0;
  pts.push_back(e);
  pts.push_back(JobsInstallation::Debtor("Dana", "D", "2:240/100.4", "-100,00", "10,00", 3));
  // Four fees of debt exceed the first threshold of one fee and the second of two at once, which
  // shows that a run takes a point one stage further and no more.
  pts.push_back(JobsInstallation::Debtor("Carl", "", "2:240/100.3", "-40,00", "10,00", 0));
  pts.push_back(JobsInstallation::Debtor("Berta", "B", "2:240/100.2", "-10,00", "10,00", 0));
  pts.push_back(JobsInstallation::Debtor("Anna", "A", "2:240/100.1", "-10,01", "10,00", 0));
  inst.Write();
  // Taken after Write(), so that the comparison after the first run covers the whole file byte for
  // byte.
  const std::string untouched = ReadFile(inst.dir / "points.dat");

  // The 4th: no stage is due yet, nothing is written or saved.
  RunResult r = inst.RunBatch({}, RunOptions{.faketime = "2026-12-04 09:00:00"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(inst.Letters().empty());
  EXPECT_TRUE(ReadFile(inst.dir / "points.dat") == untouched);

  // The 5th: first reminders for Anna (-10,01 < -10) and Carl, none for
  // Berta (-10,00 is not below -10); Fritz gets his second; Gerd's passive
  // switching waits for the 28th; Dana (passive) and Emil (no fee) are left.
  r = inst.RunBatch({}, RunOptions{.faketime = "2026-12-05 09:00:00"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(JobText(r.out, kDunHeading),
            std::string(kDunHeading) +
                "Bearbeite:#1 (Anna A, 2:240/100.1) - 1. Mahnung wurde erstellt\n"
                "Bearbeite:#2 (Berta B, 2:240/100.2)\n"
                "Bearbeite:#3 (Carl, 2:240/100.3) - 1. Mahnung wurde erstellt\n"
                "Bearbeite:#4 (Dana D, 2:240/100.4)\n"
                "Bearbeite:#5 (Emil E, 2:240/100.5)\n"
                "Bearbeite:#6 (Fritz F, 2:240/100.6) - 2. Mahnung wurde erstellt\n"
                "Bearbeite:#7 (Gerd G, 2:240/100.7)\n"
                "Fertig.\n");
  // The first character of an entry is its kind: a space for these ordinary ones, '!' for the
  // errors in the last test.
  EXPECT_EQ(JobLog(inst.LogEntries(), "Erstelle Mahnungen:"),
            (Log{" 1. Mahnung an: Anna A, 2:240/100.1", " 1. Mahnung an: Carl, 2:240/100.3",
                 " 2. Mahnung an: Fritz F, 2:240/100.6"}));
  std::vector<std::string> letters;
  // Recipient and subject are joined, so one comparison covers the number of letters, their order
  // and the template each point got.
  for (const Letter& l : inst.Letters()) letters.push_back(l.to() + "|" + l.subj());
  EXPECT_EQ(letters, (std::vector<std::string>{"Anna A|Vorlage 1", "Carl|Vorlage 1",
                                               "Fritz F|Vorlage 2"}));

  struct Want {
    const char* first;
    int32_t status;
    int32_t ul;
    // True expects the date of the run that check() is told about, false a date that is still
    // unset (day 0).
    bool warned;
  };
  // Reads the saved points afresh on each call and finds them by first name, so a call may name
  // just some of them in any order. The day applies to all points of one call; points warned on
  // different days need separate calls.
  auto check = [&](const std::vector<Want>& wants, int day) {
    auto saved = inst.SavedPoints();
    for (const Want& w : wants) {
      SCOPED_TRACE(w.first);
      auto it = std::find_if(saved.begin(), saved.end(),
                             [&](const _TPointstruct& p) { return Text(p.firstname) == w.first; });
      // Leaves the lambda before the end iterator is dereferenced. It ends only this call of
      // check(), not the test around it.
      ASSERT_NE(it, saved.end());
      // The unary plus yields a promoted temporary: gtest binds no reference to the record's field
      // and prints a number even where the field is as small as a char.
      EXPECT_EQ(+it->status, w.status);
      EXPECT_EQ(+it->ul, w.ul);
      if (w.warned) {
        EXPECT_EQ(+it->warning.day, day);
        EXPECT_EQ(+it->warning.month, 12);
        EXPECT_EQ(+it->warning.year, 2026);
      } else {
        EXPECT_EQ(+it->warning.day, 0);
      }
    }
  };
  check({{"Anna", 1, 11, true}, {"Berta", 0, 0, false}, {"Carl", 1, 11, true},
         {"Dana", 3, 0, false}, {"Emil", 0, 0, false}, {"Fritz", 2, 12, true},
         {"Gerd", 2, 0, false}},
        5);

  // The 6th: Carl's debt already meets the second stage; Anna's does not.
  r = inst.RunBatch({}, RunOptions{.faketime = "2026-12-06 09:00:00"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("(Carl, 2:240/100.3) - 2. Mahnung wurde erstellt\n"), std::string::npos);
  // The letters of earlier runs are still there: three from the 5th and Carl's second. A repeated
  // reminder to Anna would make it five.
  EXPECT_EQ(inst.Letters().size(), 4u);
  check({{"Carl", 2, 12, true}}, 6);
  // Anna's 10,01 exceeds one fee of 10,00 but not two, so she keeps the stage and the date of the
  // 5th.
  check({{"Anna", 1, 11, true}}, 5);
}

// With zero months the threshold is zero fees: -0,01 is below it, 0,00 is not. With day 0 even a
// run on the 1st is late enough.
TEST(Dunning, NoDebtCountAndNoDayMeanAnyDebtAnyDay) {
  JobsInstallation inst;  // dun1_day 0, dun1_months 0
  inst.points.push_back(JobsInstallation::Debtor("Null", "N", "2:240/100.2", "0,00", "10,00", 0));
  inst.points.push_back(JobsInstallation::Debtor("Cent", "C", "2:240/100.1", "-0,01", "10,00", 0));
  inst.Write();
  RunResult r = inst.RunBatch({}, RunOptions{.faketime = "2026-12-01 09:00:00"});
  EXPECT_EQ(JobText(r.out, kDunHeading),
            std::string(kDunHeading) +
                "Bearbeite:#1 (Cent C, 2:240/100.1) - 1. Mahnung wurde erstellt\n"
                "Bearbeite:#2 (Null N, 2:240/100.2)\n"
                "Fertig.\n");
}

// Passive switching of a point with a point address and a node address.
struct PassiveCase {
  const char* name;
  bool robots;         // robot texts in the setup
  bool uplink;         // setup.net knows the node address's uplink
  const char* last;    // the point's last name
  // What follows the point's name and address up to "Fertig.", line ends included.
  std::string console;
  std::vector<std::string> letters;  // to|dest
};

// Holds nothing of its own; it ties the parameter type to the test below and to the list of cases.
class Passive : public ::testing::TestWithParam<PassiveCase> {};

TEST_P(Passive, SwitchesAndReports) {
  const PassiveCase& c = GetParam();
  JobsInstallation inst;
  if (c.robots) {
    inst.SetRobots();
  }
  if (c.uplink) {
    _TNet n;
    // Clears the whole record first, since only three of its fields are set here.
    std::memset(&n, 0, sizeof n);
    Put(n.uplink, "2:250/1");
    // The mask covers the point's second address, 2:250/3, so its robot letters go to the uplink
    // 2:250/1.
    Put(n.downlink_mask, "2:250/?");
    n.kind = 4;
    inst.nets.push_back(n);
  }
  // The debt of 1,00 is less than one fee of 5,00. The point is switched only because the default
  // setup asks for no whole month of debt.
  _TPointstruct p = JobsInstallation::Debtor("Paul", c.last, "2:240/100.7", "-1,00", "5,00", 2);
  ParseNNN("2:240/100.7", &p.akas[0], 0);
  // The second address has no point number. Robot letters for the first go to its own node,
  // 2:240/100.0, but for this one the uplink has to be found in the nets.
  ParseNNN("2:250/3", &p.akas[1], 0);
  Put(p.pwmail, "ALTMAIL");
  Put(p.pwfile, "ALTFILE");
  p.warning = _CDATE{1, 11, 2026};
  inst.points.push_back(p);
  inst.Write();

  RunResult r = inst.RunBatch();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // Without a last name there must be no trailing space either.
  const std::string who = std::string("Paul") + (*c.last ? std::string(" ") + c.last : "");
  EXPECT_EQ(JobText(r.out, kDunHeading),
            std::string(kDunHeading) + "Bearbeite:#1 (" + who + ", 2:240/100.7)" + c.console +
                "Fertig.\n");
  std::vector<std::string> letters;
  for (const Letter& l : inst.Letters()) letters.push_back(l.to() + "|" + l.dest());
  // The order counts: AreaFix for each address, FileFix for each address, then the point itself
  // and the sysop last.
  EXPECT_EQ(letters, c.letters);

  auto saved = inst.SavedPoints();
  ASSERT_EQ(saved.size(), 1u);
  // Expected in all three cases, so the point becomes passive even where the console reports an
  // error for want of an uplink.
  EXPECT_EQ(+saved[0].status, 3);
  EXPECT_EQ(+saved[0].ul, 13);
  EXPECT_EQ(+saved[0].warning.day, 1);  // passive switching leaves the date alone
  // With robot texts the old passwords move to the _old fields and a new mail password of eight
  // characters takes over, also when one uplink is unknown. Without them the password stays.
  if (c.robots) {
    EXPECT_EQ(Text(saved[0].pwmail_old), "ALTMAIL");
    EXPECT_EQ(Text(saved[0].pwfile_old), "ALTFILE");
    EXPECT_EQ(Text(saved[0].pwmail).size(), 8u);
    EXPECT_NE(Text(saved[0].pwmail), "ALTMAIL");
  } else {
    EXPECT_EQ(Text(saved[0].pwmail), "ALTMAIL");
  }
}

// Console text is in code page 437, where 0x84 is a-umlaut and 0x81 u-umlaut. The escapes keep
// those bytes whatever the encoding of the source, and the letter after an escape must not be a
// hex digit, or it would become part of it.
const std::string kIncomplete =
    "\n ! Konnte keine Mail an den Mailrobot schicken. (Daten sind nicht vollst\x84ndig)\n"
    "\n ! Konnte keine Mail an den Filerobot schicken. (Daten sind nicht vollst\x84ndig)\n";

// Two robots times two addresses, plus the point and the sysop, make the six letters of the
// complete case. Without an uplink the two letters for the node address drop out, and the error
// appears twice, once for each robot.
INSTANTIATE_TEST_SUITE_P(
    Cases, Passive,
    ::testing::Values(
        PassiveCase{"Complete", true, true, "Pleite",
                    " - Mitteilung an den Sysop verschickt.\n - Passivschaltung durchgef\x81hrt\n",
                    {"AreaFix|2:240/100.0", "AreaFix|2:250/1.0", "FileFix|2:240/100.0",
                     "FileFix|2:250/1.0", "Paul Pleite|2:240/100.7", "Hans Muster|2:240/100.0"}},
        PassiveCase{"NoRobotTexts", false, true, "",
                    kIncomplete +
                        " - Mitteilung an den Sysop verschickt.\n"
                        " - Passivschaltung durchgef\x81hrt\n",
                    {"Paul|2:240/100.7", "Hans Muster|2:240/100.0"}},
        PassiveCase{"NoUplink", true, false, "",
                    "\nBei der Passivschaltung von Paul ist ein Fehler aufgetreten ! (->Logdatei)\n"
                    "\nBei der Passivschaltung von Paul ist ein Fehler aufgetreten ! (->Logdatei)\n"
                    " - Mitteilung an den Sysop verschickt.\n"
                    " - Fehler bei der Passivschaltung !\n",
                    {"AreaFix|2:240/100.0", "FileFix|2:240/100.0", "Paul|2:240/100.7",
                     "Hans Muster|2:240/100.0"}}),
    [](const auto& info) { return info.param.name; });

// No message can be created: the 65535th file number of a *.MSG area is the
// last one. Every letter fails and says why; without robot texts the passive
// switching still counts, the failed first reminder leaves the point's stage
// where it was, and the job is not done (exit 5).
TEST(Dunning, FailedLettersAreReportedAndDoNotAdvanceReminders) {
  JobsInstallation inst;
  inst.points.push_back(JobsInstallation::Debtor("Otto", "O", "2:240/100.2", "-9,00", "5,00", 2));
  inst.points.push_back(JobsInstallation::Debtor("Ida", "I", "2:240/100.1", "-9,00", "5,00", 0));
  // Ida is written last and so becomes record #1 and saved[0]. The start value differs from 0, so
  // the check at the end can tell an untouched field from a cleared one.
  inst.points[1].ul = 4;
  inst.Write();
  // An empty file is enough, because its name alone takes up the last number.
  WriteFile(inst.dir / "netmail/65535.msg", "");

  RunResult r = inst.RunBatch();
  ASSERT_EQ(r.exit_code, 5) << r.out;
  // Expected three times on the console and in the log: for Ida's reminder, Otto's notice and the
  // sysop's letter. The robot mails fail earlier, for their missing texts, and do not reach this
  // limit.
  const std::string limit = "SquishAPI: Die Nachrichtennummern der Messagearea <" +
                            (inst.dir / "netmail") + "> sind ersch\x94pft!";
  EXPECT_EQ(JobText(r.out, kDunHeading),
            std::string(kDunHeading) + "Bearbeite:#1 (Ida I, 2:240/100.1)" + limit +
                "\n - 1. Mahnung wurde nicht erstellt!\n"
                "Bearbeite:#2 (Otto O, 2:240/100.2)" + kIncomplete + limit +
                "\n ! Passivmeldung wurde nicht verschickt\n" + limit + "\n" +
                " - Mitteilung an den Sysop konnte nicht verschickt werden!\n"
                " - Fehler bei der Passivschaltung !\n"
                "Fertig.\n");
  EXPECT_EQ(JobLog(inst.LogEntries(), "Erstelle Mahnungen:"),
            (Log{"!" + limit, "!1. Mahnung an: Ida I, 2:240/100.1 NICHT verschickt!",
                 "!Konnte keine Mail an den Mailrobot schicken!",
                 "!Konnte keine Mail an den Filerobot schicken! (Daten sind nicht vollst\x84ndig)",
                 "!" + limit, "!Passivmeldung an: Otto O, 2:240/100.2 NICHT verschickt!",
                 "!" + limit,
                 "!Mitteilung an den Sysop konnte nicht verschickt werden!"}));
  auto saved = inst.SavedPoints();  // saved because of the passive switching
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(Text(saved[0].firstname), "Ida");
  // Otto's change makes the job write the file, Ida's record included. Her old values show that
  // the failed reminder did not alter her record in memory either.
  EXPECT_EQ(+saved[0].status, 0);
  EXPECT_EQ(+saved[0].ul, 4);
  EXPECT_EQ(+saved[0].warning.day, 0);
  EXPECT_EQ(+saved[1].status, 3);
}

}  // namespace
}  // namespace kvx::testing
