// Whole-program tests of the monthly information, the birthday greetings and
// the sysop mail: console bytes, log entries and the letters in the area.
#include <gtest/gtest.h>

#include "jobs_support.h"
#include "kvxsub.h"

namespace kvx::testing {
namespace {

using Log = std::vector<std::string>;

// Runs the batch twice on one installation, first on the configured day and then a day later. The
// five points cover the outcomes: two get a letter, one is skipped as incomplete, one did not ask
// for it, and one fails because of its address.
TEST(MonthInfo, SentOnTheDayToThoseWhoWantIt) {
  JobsInstallation inst;
  inst.setup.monthinfo_day = 16;
  // The list holds the file in reverse, so the last one written is record #1.
  auto wants = [](_TPointstruct p) { p.want_monthinfo = 1; return p; };
  // The address cannot be parsed, so Dora passes the wish check and fails only while the letter is
  // being sent.
  inst.points.push_back(wants(Installation::Point("Dora", "D", "kaputt")));
  inst.points.push_back(Installation::Point("Cora", "C", "2:240/100.3"));
  inst.points.push_back(wants(Installation::Point("", "Ohne", "2:240/100.9")));
  inst.points.push_back(wants(Installation::Point("Bert", "", "2:240/100.2")));
  inst.points.push_back(wants(Installation::Point("Anna", "A", "2:240/100.1")));
  inst.Write();

  // RunBatch falls back to kToday, the 16th, which matches monthinfo_day.
  RunResult r = inst.RunBatch();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Cora's line ends after the address because she did not ask for the info, while Dora's is
  // followed by the reason and the failure. Umlauts are single DOS code page bytes. The literal is
  // split after \x9A because the b that follows is a hex digit and would otherwise be read as part
  // of the escape.
  EXPECT_EQ(JobText(r.out, kMonthHeading),
            std::string(kMonthHeading) +
                "Bearbeite:#1 (Anna A, 2:240/100.1) - Monatsinfo verschickt\n"
                "Bearbeite:#2 (Bert, 2:240/100.2) - Monatsinfo verschickt\n"
                "\x9A" "berspringe Datensatz #3 - Nicht Vollst\x84ndig!\n"
                "Bearbeite:#4 (Cora C, 2:240/100.3)\n"
                "Bearbeite:#5 (Dora D, kaputt)\n"
                "Es wurde keine Adresse f\x81r das System eingestellt!\n"
                " - Monatsinfo NICHT verschickt\n"
                "Fertig.\n");
  // JobLog drops the heading and the closing entry, so just the job's own entries remain. A point
  // that did not ask for the info leaves no entry, but a skipped record and a failed letter are
  // both logged as errors.
  EXPECT_EQ(JobLog(inst.LogEntries(), "Erstelle Monatsinfo's:"),
            (Log{" Monatsinfo an: Anna A, 2:240/100.1", " Monatsinfo an: Bert, 2:240/100.2",
                 "!\x9A" "berspringe #3 - Daten nicht vollst\x84ndig",
                 "!Monatsinfo an: Dora D, kaputt NICHT verschickt!"}));
  const auto letters = inst.Letters();
  ASSERT_EQ(letters.size(), 2u);
  EXPECT_EQ(letters[0].to(), "Anna A");
  EXPECT_EQ(letters[0].dest(), "2:240/100.1");
  EXPECT_EQ(letters[0].from(), "Hans Muster");
  // The fixture's template has a first name placeholder, so finding "Anna" shows that the template
  // was expanded and not copied as it stands.
  EXPECT_NE(letters[0].body.find("Brief 3 an Anna"), std::string::npos) << letters[0].body;
  EXPECT_EQ(letters[1].to(), "Bert");
  // The job changes no record.
  EXPECT_EQ(r.out.find("Schreibe"), std::string::npos);

  // Any other day: the pass shows its progress lines and sends nothing.
  RunResult next = inst.RunBatch({}, RunOptions{.faketime = "2026-12-17 10:00:00"});
  // The run of the 16th does not block this one, because the date differs. Dora's address causes
  // no error now, since no letter is attempted for her.
  ASSERT_EQ(next.exit_code, 0);
  EXPECT_EQ(JobText(next.out, kMonthHeading),
            std::string(kMonthHeading) +
                "Bearbeite:#1 (Anna A, 2:240/100.1)\n"
                "Bearbeite:#2 (Bert, 2:240/100.2)\n"
                "\x9A" "berspringe Datensatz #3 - Nicht Vollst\x84ndig!\n"
                "Bearbeite:#4 (Cora C, 2:240/100.3)\n"
                "Bearbeite:#5 (Dora D, kaputt)\n"
                "Fertig.\n");
  // Letters stay in the area between runs, so a total that is still two means the second run added
  // none.
  EXPECT_EQ(inst.Letters().size(), 2u);
}

// Two separate installations: one without any points, and one whose only point wants the info but
// whose template cannot be opened.
TEST(MonthInfo, EmptyListAndMissingTemplate) {
  JobsInstallation inst;
  inst.setup.monthinfo_day = 16;
  inst.Write();
  RunResult r = inst.RunBatch();
  EXPECT_EQ(JobText(r.out, kMonthHeading), std::string(kMonthHeading) + "Fertig.\n");
  EXPECT_TRUE(JobLog(inst.LogEntries(), "Erstelle Monatsinfo's:").empty());

  JobsInstallation missing;
  missing.setup.monthinfo_day = 16;
  // Replaces the path that the JobsInstallation constructor stored with one that is never written,
  // so opening the template has to fail.
  Put(missing.setup.templates[kTplMonthInfo], missing.dir / "weg.tpl");
  _TPointstruct p = Installation::Point("Anna", "A", "2:240/100.1");
  p.want_monthinfo = 1;
  missing.points.push_back(p);
  missing.Write();
  r = missing.RunBatch();
  // A missing template does not stop the batch: the reason is printed, the point is marked as not
  // sent, and the job still reaches its "Fertig.".
  EXPECT_EQ(JobText(r.out, kMonthHeading),
            std::string(kMonthHeading) + "Bearbeite:#1 (Anna A, 2:240/100.1)\n" +
                "Konnte die Templatedatei \"" + (missing.dir / "weg.tpl") +
                "\" nicht \x94" "ffnen!\n - Monatsinfo NICHT verschickt\nFertig.\n");
  EXPECT_EQ(JobLog(missing.LogEntries(), "Erstelle Monatsinfo's:"),
            (Log{"!Konnte die Templatedatei \"" + (missing.dir / "weg.tpl") +
                     "\" nicht \x94" "ffnen!",
                 "!Monatsinfo an: Anna A, 2:240/100.1 NICHT verschickt!"}));
  EXPECT_TRUE(missing.Letters().empty());
}

// Greetings depend on day and month alone, and a birthday on 29 February is not moved to a
// neighbouring day in ordinary years. The same installation is used for four runs, so letters, log
// entries and the order of the records carry over from one run to the next.
TEST(Birthday, DayAndMonthOnlyWithTheTwentyNinthOfFebruary) {
  JobsInstallation inst;
  auto born = [](_TPointstruct p, uint8_t day, uint8_t month, int wants) {
    p.born = _CDATE{day, month, 88};
    p.want_birthday = wants;
    return p;
  };
  // Uwe wants a greeting but has day and month 0, which no calendar date matches. Nina shares
  // Lea's birthday without wanting a greeting, so she shows that the wish is checked as well as
  // the date.
  inst.points.push_back(born(Installation::Point("Uwe", "U", "2:240/100.4"), 0, 0, 1));
  inst.points.push_back(born(Installation::Point("Nina", "N", "2:240/100.3"), 29, 2, 0));
  inst.points.push_back(born(Installation::Point("Ben", "", "2:240/100.2"), 1, 3, 1));
  inst.points.push_back(born(Installation::Point("Lea", "L", "2:240/100.1"), 29, 2, 1));
  inst.Write();

  struct Case {
    const char* now;
    std::vector<std::string> greeted;
  };
  // 2027 has no 29 February, so Lea gets nothing on 28 February or on 1 March, when only Ben is
  // due. In the leap year 2028 she is greeted on the day itself.
  const Case cases[] = {
      {"2027-02-28 08:00:00", {}},
      {"2027-03-01 08:00:00", {"Ben"}},
      {"2028-02-29 08:00:00", {"Lea L"}},
  };
  // Number of letters already in the area before the current run. Starting the comparison there
  // keeps earlier greetings out of each case.
  size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    RunResult r = inst.RunBatch({}, RunOptions{.faketime = c.now});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const auto letters = inst.Letters();
    std::vector<std::string> greeted;
    for (size_t i = before; i < letters.size(); ++i) greeted.push_back(letters[i].to());
    before = letters.size();
    EXPECT_EQ(greeted, c.greeted);
  }
  // Every saved run writes the list back front to back, which turns the
  // file's order around: the fee deductions above saved three times.
  RunResult last = inst.RunBatch({}, RunOptions{.faketime = "2032-02-29 08:00:00"});
  // The file starts as Uwe, Nina, Ben, Lea and is loaded in reverse. Three saves leave it as Lea,
  // Ben, Nina, Uwe, so the fourth run lists Uwe as #1 and Lea as #4.
  EXPECT_EQ(JobText(last.out, kBirthHeading),
            std::string(kBirthHeading) +
                "Bearbeite:#1 (Uwe U, 2:240/100.4)\n"
                "Bearbeite:#2 (Nina N, 2:240/100.3)\n"
                "Bearbeite:#3 (Ben, 2:240/100.2)\n"
                "Bearbeite:#4 (Lea L, 2:240/100.1) - GeburtstagsMSG verschickt\n"
                "Fertig.\n");
  // The log is appended to by every run, so it holds the greetings of all four: Ben in 2027, then
  // Lea in 2028 and again in 2032.
  Log greetings;
  for (const auto& e : inst.LogEntries())
    if (e.find("GeburtstagsMSG an") != std::string::npos) greetings.push_back(e);
  EXPECT_EQ(greetings, (Log{" GeburtstagsMSG an: Ben, 2:240/100.2",
                            " GeburtstagsMSG an: Lea L, 2:240/100.1",
                            " GeburtstagsMSG an: Lea L, 2:240/100.1"}));
}

// The copy's recipient is built from the first two words of copy_name. Repeated or leading spaces
// do not count as words, a third word is dropped, and a missing second word is filled with the
// sysop's own last name, so " Petra" becomes "Petra Muster".
TEST(SysopInfo, MailAndCopyByTheCopyName) {
  struct Case {
    const char* copy_name;
    const char* copy_aka;
    const char* copy_to;  // null: no copy
  };
  const Case cases[] = {
      {"Petra  Kasse Dritte", "2:240/100.99", "Petra Kasse"},
      {" Petra", "2:240/100.99", "Petra Muster"},
      {"Petra Kasse", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copy_name);
    JobsInstallation inst;
    inst.setup.sysopinfo_day = 16;
    Put(inst.setup.copy_name, c.copy_name);
    Put(inst.setup.copy_aka, c.copy_aka);
    inst.Write();
    RunResult r = inst.RunBatch();
    ASSERT_EQ(r.exit_code, 0);
    // There are no points, so the month job's heading is followed directly by its "Fertig.". The
    // sysop mail has no heading of its own and reports right after that.
    std::string expected = "Fertig.\n\n - Sysop-Info-Mail verschickt\n";
    if (c.copy_to) expected += " - Sysop-Info-Mail (Kopie) verschickt\n";
    EXPECT_NE(r.out.find(std::string(kMonthHeading) + expected), std::string::npos) << r.out;
    if (!c.copy_to) {
      EXPECT_EQ(r.out.find("Kopie"), std::string::npos);
    }

    const auto letters = inst.Letters();
    // Stops here on a wrong count, because the checks below index letters[0] and, with a copy,
    // letters[1].
    ASSERT_EQ(letters.size(), c.copy_to ? 2u : 1u);
    EXPECT_EQ(letters[0].to(), "Hans Muster");
    EXPECT_EQ(letters[0].from(), "KVX");
    // The setup's address 2:240/100 names no point, which comes out as point 0.
    EXPECT_EQ(letters[0].dest(), "2:240/100.0");
    EXPECT_NE(letters[0].body.find("Brief 9 an Hans"), std::string::npos);
    if (c.copy_to) {
      EXPECT_EQ(letters[1].to(), c.copy_to);
      EXPECT_EQ(letters[1].from(), "KVX");
      EXPECT_EQ(letters[1].dest(), "2:240/100.99");
    }
    Log expected_log{" Sysop-Info-Mail wurde verschickt."};
    if (c.copy_to) expected_log.push_back(" Sysop-Info-Mail (Kopie) wurde verschickt.");
    // The log also holds the entries of the other jobs, so only the lines about this mail are
    // compared, in their order.
    const Log log = inst.LogEntries();
    Log tail;
    for (const auto& e : log)
      if (e.find("Sysop-Info") != std::string::npos) tail.push_back(e);
    EXPECT_EQ(tail, expected_log);
  }
}

TEST(SysopInfo, NothingOnOtherDaysOrWithoutSysopAddress) {
  JobsInstallation inst;
  inst.setup.sysopinfo_day = 15;
  inst.Write();
  RunResult r = inst.RunBatch();
  EXPECT_EQ(r.out.find("Sysop-Info"), std::string::npos);
  EXPECT_TRUE(inst.Letters().empty());

  // Here the day does match, so it is the changed mailaka that keeps the mail back. The job then
  // stays silent and prints no failure line.
  JobsInstallation noaddr;
  noaddr.setup.sysopinfo_day = 16;
  Put(noaddr.setup.mailaka, "");
  noaddr.Write();
  r = noaddr.RunBatch();
  EXPECT_EQ(r.out.find("Sysop-Info"), std::string::npos);
  EXPECT_TRUE(noaddr.Letters().empty());
}

// A full run in which every job writes, in every kind of area.
class EveryJob : public ::testing::TestWithParam<uint16_t> {};

// Checks the order of letters across all jobs and the status changes that are saved with them,
// once for each storage type.
TEST_P(EveryJob, WritesEveryKindOfLetter) {
  JobsInstallation inst;
  // Has to come before Write, because it changes netmail_path and netmail_is_msg, which Write
  // stores in setup.dat.
  inst.UseBase(GetParam());
  inst.setup.monthinfo_day = inst.setup.sysopinfo_day = 16;
  Put(inst.setup.copy_name, "Petra Kasse");
  Put(inst.setup.copy_aka, "2:240/100.99");
  // The three debtors owe the same amount and differ in the stage already reached: 0, 1 and 2. One
  // run should move each of them up by exactly one stage.
  _TPointstruct a = JobsInstallation::Debtor("Anna", "A", "2:240/100.1", "-6,00", "5,00", 0);
  a.want_monthinfo = 1;
  a.want_birthday = 1;
  a.born = _CDATE{16, 12, 70};
  inst.points.push_back(a);
  inst.points.push_back(JobsInstallation::Debtor("Bert", "B", "2:240/100.2", "-6,00", "5,00", 1));
  _TPointstruct c = JobsInstallation::Debtor("Carl", "C", "2:240/100.3", "-6,00", "5,00", 2);
  ParseNNN("2:240/100.3", &c.akas[0], 0);
  inst.points.push_back(c);
  inst.Write();

  RunResult r = inst.RunBatch();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::vector<std::string> seen;
  for (const Letter& l : inst.Letters()) seen.push_back(l.to() + "|" + l.subj());
  // Subjects come from the first line of each template, so the number tells which template was
  // used. The list is the reverse of the file, so Carl comes first and Anna last among the
  // debtors.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "Carl C|Vorlage 5", "Hans Muster|Passivschaltung!",  // notices
                      "Bert B|Vorlage 2", "Anna A|Vorlage 1",              // reminders
                      "Anna A|Vorlage 7", "Anna A|Vorlage 3",              // greeting, info
                      "Hans Muster|Vorlage 9", "Petra Kasse|Vorlage 9"}))
      << r.out;
  const auto saved = inst.SavedPoints();
  ASSERT_EQ(saved.size(), 3u);  // saved in list order: Carl, Bert, Anna
  // Unary plus yields a temporary int, so the macro binds its reference to that and not to the
  // field inside the record.
  EXPECT_EQ(+saved[0].status, 3);
  EXPECT_EQ(+saved[1].status, 2);
  EXPECT_EQ(+saved[2].status, 1);
}

INSTANTIATE_TEST_SUITE_P(Areas, EveryJob,
                         ::testing::Values(MSGTYPE_SDM, MSGTYPE_SQUISH, MSGTYPE_JAM),
                         [](const auto& info) {
                           // The result becomes part of the test name, which googletest requires
                           // to be unique and free of punctuation. Any value other than the first
                           // two is labelled "Jam", so a new type in the list needs its own
                           // branch.
                           return std::string(info.param == MSGTYPE_SDM      ? "MsgDir"
                                              : info.param == MSGTYPE_SQUISH ? "Squish"
                                                                             : "Jam");
                         });

// When the netmail path does not exist, each of the four jobs reports it and is listed as not
// completed, and the run ends with its own exit code so that the jobs are repeated later that day.
TEST(NetmailArea, MissingPathIsReportedByEveryJob) {
  JobsInstallation inst;
  Put(inst.setup.netmail_path, inst.dir / "nirgends");
  inst.setup.sysopinfo_day = 16;
  inst.points.push_back(JobsInstallation::Debtor("Anna", "A", "2:240/100.1", "-6,00", "5,00", 0));
  inst.Write();
  const std::string before = ReadFile(inst.dir / "points.dat");
  RunResult r = inst.RunBatch();
  ASSERT_EQ(r.exit_code, 5);  // the day's jobs are not done
  const std::string report = "SquishAPI: Der Messagepfad <" + (inst.dir / "nirgends") +
                             "> existiert nicht!\n";
  // Builds the line for one unfinished job. The literal is split after \x84 because the c that
  // follows is a hex digit.
  auto undone = [](const char* job) {
    return std::string("Nicht abgeschlossen: ") + job +
           " (wird beim n\x84" "chsten Lauf heute wiederholt)\n";
  };
  // The pieces are compared as one string, so nothing else may be printed between them, not even
  // the job headings. The sysop mail comes last and has no "Fertig." of its own.
  const std::string bytes = "Bearbeite " + (inst.dir / "points.dat") + ".\n" + report +
                            "Fertig.\n" + undone("reminders") + report + "Fertig.\n" +
                            undone("birthdays") + report + "Fertig.\n" + undone("monthinfo") +
                            report + undone("sysopinfo");
  EXPECT_NE(r.out.find(bytes), std::string::npos) << r.out;
  // Anna's status must not advance when her reminder could not be written, or the repeated run
  // would skip that stage. Comparing inside EXPECT_TRUE keeps binary data out of a failure
  // message.
  EXPECT_TRUE(ReadFile(inst.dir / "points.dat") == before);
  Log errors;
  for (const auto& e : inst.LogEntries())
    if (e[0] == '!') errors.push_back(e);
  ASSERT_GE(errors.size(), 4u);
  // The log entry is the console message with the error mark in front and without its line break,
  // hence the shortened substring.
  EXPECT_EQ(errors[0], "!" + report.substr(0, report.size() - 1));
}

}  // namespace
}  // namespace kvx::testing
