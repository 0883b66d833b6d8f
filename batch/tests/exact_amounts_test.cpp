// Whole-program tests of amounts that binary fractions get wrong: a debt of
// exactly n fees, and a balance of exactly n fees paid ahead, through the
// deduction, the dunning job, the saved points and the letters.
#include <gtest/gtest.h>

#include "jobs_support.h"

namespace kvx::testing {
namespace {

// Three deductions of 4,10 from 0,00 give -12,30: exactly three fees of debt,
// which is not more than three fees. One cent more is.
TEST(ExactAmounts, DebtOfExactlyThreeFeesTakesNoStage) {
  JobsInstallation inst;
  inst.setup.fee_month = 9;  // September: three months are due in December
  inst.setup.dun1_day = 1;
  inst.setup.dun1_months = 3;
  inst.setup.passive_day = 1;
  inst.setup.passive_months = 3;
  auto& pts = inst.points;  // record #1 is the last one written
  pts.push_back(JobsInstallation::Debtor("Dirk", "D", "2:240/100.4", "-0,01", "4,10", 0));
  pts.push_back(JobsInstallation::Debtor("Carl", "C", "2:240/100.3", "0,00", "4,10", 0));
  pts.push_back(JobsInstallation::Debtor("Berta", "B", "2:240/100.2", "-0,01", "4,10", 2));
  pts.push_back(JobsInstallation::Debtor("Anna", "A", "2:240/100.1", "0,00", "4,10", 2));
  inst.Write();

  RunResult r = inst.RunBatch({}, RunOptions{.faketime = "2026-12-16 09:00:00"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(JobText(r.out, kDunHeading),
            std::string(kDunHeading) +
                "Bearbeite:#1 (Anna A, 2:240/100.1)\n"
                "Bearbeite:#2 (Berta B, 2:240/100.2)"
                "\n ! Konnte keine Mail an den Mailrobot schicken. (Daten sind nicht vollst\x84ndig)\n"
                "\n ! Konnte keine Mail an den Filerobot schicken. (Daten sind nicht vollst\x84ndig)\n"
                " - Mitteilung an den Sysop verschickt.\n"
                " - Passivschaltung durchgef\x81hrt\n"
                "Bearbeite:#3 (Carl C, 2:240/100.3)\n"
                "Bearbeite:#4 (Dirk D, 2:240/100.4) - 1. Mahnung wurde erstellt\n"
                "Fertig.\n");
  struct Expected {
    const char* first;
    const char* account;
    int status;
  };
  const Expected expected[] = {
      {"Anna", "-12,30", 2}, {"Berta", "-12,31", 3}, {"Carl", "-12,30", 0}, {"Dirk", "-12,31", 1}};
  const auto saved = inst.SavedPoints();  // saved in list order, the file's reverse
  ASSERT_EQ(saved.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_STREQ(saved[i].firstname, expected[i].first);
    EXPECT_STREQ(saved[i].account, expected[i].account);
    EXPECT_EQ(+saved[i].status, expected[i].status);
  }
  std::vector<std::string> to;
  for (const Letter& l : inst.Letters()) to.push_back(l.to());
  EXPECT_EQ(to, (std::vector<std::string>{"Berta B", "Hans Muster", "Dirk D"}));
}

// 4,40 less May's fee of 1,10 leaves 3,30: May and three more months are
// paid, up to the first of September. The same run's letters say so, and the
// sysop's totals are exact.
TEST(ExactAmounts, BalanceOfExactlyThreeFeesPaysThreeMonthsAhead) {
  JobsInstallation inst;
  inst.setup.fee_month = 4;
  inst.setup.fee_year = 2027;
  inst.setup.monthinfo_day = inst.setup.sysopinfo_day = 3;
  inst.SetTemplate(kTplMonthInfo, "Info\n\n@D$ACCOUNT@ bis @D$PAID_TILL@\n");
  inst.SetTemplate(kTplSysopInfo, "Sysop\n\nKonten @ACCOUNTSUM@, Einnahmen @GET_IN@\n");
  _TPointstruct paid = JobsInstallation::Debtor("Anna", "A", "2:240/100.1", "4,40", "1,10", 0);
  paid.want_monthinfo = 1;
  inst.points.push_back(JobsInstallation::Debtor("Bert", "B", "2:240/100.2", "0,70", "0,10", 0));
  inst.points.push_back(paid);
  inst.Write();

  RunResult r = inst.RunBatch({}, RunOptions{.faketime = "2027-05-03 09:00:00"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const auto saved = inst.SavedPoints();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_STREQ(saved[0].firstname, "Anna");
  EXPECT_STREQ(saved[0].account, "3,30");
  EXPECT_EQ(+saved[0].paid_till.day, 1);
  EXPECT_EQ(+saved[0].paid_till.month, 9);
  EXPECT_EQ(+saved[0].paid_till.year, 2027);
  EXPECT_STREQ(saved[1].account, "0,60");  // six fees of 0,10: six months
  EXPECT_EQ(+saved[1].paid_till.month, 12);

  const auto letters = inst.Letters();
  ASSERT_EQ(letters.size(), 2u) << r.out;
  EXPECT_NE(letters[0].body.find("3,30 bis 01.09.2027"), std::string::npos) << letters[0].body;
  EXPECT_NE(letters[1].body.find("Konten 3,90, Einnahmen 1,20"), std::string::npos)
      << letters[1].body;
}

// Amounts beyond the range of whole cents are not computed with: the
// deduction keeps the old text, the dunning job names the point, the totals
// stay empty, and the log says why each time.
TEST(ExactAmounts, AmountsBeyondTheRangeAreReportedNotComputed) {
  JobsInstallation inst;
  inst.setup.fee_month = 11;  // one month is due
  inst.setup.sysopinfo_day = 16;
  inst.SetTemplate(kTplSysopInfo, "Sysop\n\nKonten [@ACCOUNTSUM@], Einnahmen [@GET_IN@]\n");
  inst.points.push_back(JobsInstallation::Debtor("Bert", "B", "2:240/100.2", "-5,00", "1e300", 0));
  inst.points.push_back(JobsInstallation::Debtor("Anna", "A", "2:240/100.1", "-1e300", "1,00", 0));
  inst.Write();

  RunResult r = inst.RunBatch();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(JobText(r.out, kDunHeading),
            std::string(kDunHeading) +
                "Bearbeite:#1 (Anna A, 2:240/100.1) ! Der Kontostand ist kein Betrag\n"
                "Bearbeite:#2 (Bert B, 2:240/100.2) ! Der Beitrag ist kein Betrag\n"
                "Fertig.\n");
  const auto saved = inst.SavedPoints();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_STREQ(saved[0].account, "-1e300");
  EXPECT_STREQ(saved[1].account, "-5,00");
  EXPECT_EQ(+saved[0].status, 0);
  EXPECT_EQ(+saved[1].status, 0);
  const auto letters = inst.Letters();
  ASSERT_EQ(letters.size(), 1u);
  EXPECT_NE(letters[0].body.find("Konten [], Einnahmen []"), std::string::npos) << letters[0].body;

  std::vector<std::string> errors;
  for (const std::string& e : inst.LogEntries()) {
    if (e[0] == '!') errors.push_back(e);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "!Kontostand von 2:240/100.1 (-1e300) nicht gebucht: Kontostand oder "
                        "Beitrag ist kein Betrag!",
                        "!Kontostand von 2:240/100.2 (-5,00) nicht gebucht: Kontostand oder "
                        "Beitrag ist kein Betrag!",
                        "!Der Kontostand von Anna A, 2:240/100.1 ist kein Betrag: -1e300",
                        "!Der Beitrag von Bert B, 2:240/100.2 ist kein Betrag: 1e300",
                        "!Die Summe der Konten ist zu gro\xE1!",
                        "!Die Summe der Beitr\x84ge ist zu gro\xE1!"}));
}

}  // namespace
}  // namespace kvx::testing
