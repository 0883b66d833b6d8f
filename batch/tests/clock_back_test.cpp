// A clock that goes back moves nothing: a run dated before the last run or
// before the month of the last fee deduction does no job, deducts and
// credits nothing, writes nothing and ends with exit code 7; a run at a
// right date afterwards deducts each month once.
#include <gtest/gtest.h>

#include <algorithm>

#include "jobs_support.h"

namespace kvx::testing {
namespace {

TEST(ClockBack, ARunBeforeTheLastMovesNoMoneyAndALaterRightRunDeductsOnce) {
  JobsInstallation inst;
  inst.setup.log_on = 1;
  inst.setup.fee_month = 1;
  inst.setup.fee_year = 2027;
  inst.setup.dun1_day = 1;
  inst.setup.dun1_months = 1;
  inst.setup.dun2_day = 1;
  inst.setup.dun2_months = 2;
  inst.points.push_back(JobsInstallation::Debtor("Bernd", "S", "2:240/100.2", "-12,50", "5,00", 1));
  inst.Write();
  auto account = [&inst] { return std::string(inst.SavedPoints().at(0).account); };

  RunResult r = inst.RunBatch({}, RunOptions{.faketime = "2027-02-02 06:15:00"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  ASSERT_EQ(account(), "-17,50");
  const std::string setup = ReadFile(inst.dir / "setup.dat");
  const std::string points = ReadFile(inst.dir / "points.dat");
  const size_t letters = inst.Letters().size();

  // The clock is reset to January: the day before the last run and the
  // month before the last deduction. A run that only answers requests, too.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--requests-only"}}) {
    r = inst.RunBatch(args, RunOptions{.faketime = "2027-01-15 06:15:00"});
    EXPECT_EQ(r.exit_code, 7) << r.out;
    EXPECT_NE(r.out.find("Die Uhr steht vor dem letzten Lauf: heute ist der 15.01.2027, der "
                         "letzte Lauf war am 02.02.2027."),
              std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Beitrag"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Mahnung"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(inst.dir / "setup.dat"), setup);
    EXPECT_EQ(ReadFile(inst.dir / "points.dat"), points);
    EXPECT_EQ(inst.Letters().size(), letters);
  }
  const std::vector<std::string> log = inst.LogEntries();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& e) {
                            return e.rfind("!Die Uhr steht vor dem letzten Lauf", 0) == 0;
                          }),
            2);

  // The right date again: February is not deducted a second time, March once.
  r = inst.RunBatch({}, RunOptions{.faketime = "2027-02-20 06:15:00"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(account(), "-17,50");
  r = inst.RunBatch({}, RunOptions{.faketime = "2027-03-01 06:15:00"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(account(), "-22,50");
  r = inst.RunBatch({}, RunOptions{.faketime = "2027-03-02 06:15:00"});
  EXPECT_EQ(account(), "-22,50");
}

TEST(ClockBack, ARunBeforeTheMonthOfTheLastDeductionDoesNothing) {
  JobsInstallation inst;
  inst.setup.fee_month = 3;  // a run of a clock that ran ahead took March's fees
  inst.setup.fee_year = 2027;
  inst.points.push_back(JobsInstallation::Debtor("Bernd", "S", "2:240/100.2", "-12,50", "5,00", 0));
  inst.Write();
  const std::string points = ReadFile(inst.dir / "points.dat");
  const RunResult r = inst.RunBatch({}, RunOptions{.faketime = "2027-02-20 06:15:00"});
  EXPECT_EQ(r.exit_code, 7) << r.out;
  EXPECT_NE(r.out.find("abgezogen wurde f\x81r 03/2027"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(inst.dir / "points.dat"), points);
}

}  // namespace
}  // namespace kvx::testing
