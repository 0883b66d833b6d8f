// kvx log: dates across the turn of a year, lines without a stamp, the error
// filter; and the command on a real run's log, in UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "kvx_run.h"
#include "kvx_admin/log_view.h"

namespace kvx::testing {
namespace {

const char kLog[] =
    "  30 Dec 06.15.00 KVX Beitrag f\x81r 1 Monat(e) abgezogen.\n"
    "! 31 Dec 06.15.01 KVX Uplinkadresse f\x81r 2:240/5 nicht gefunden\n"
    "a line that some other program wrote\n"
    "  02 Jan 06.15.00 KVX Fertig.\r\n"
    "! 17 Mai 06.15.00 KVX Fehler\n";

TEST(LogViewTest, YearsAreCountedBackFromTheLastEntry) {
  const std::vector<LogEntry> e = ParseLog(kLog, 2027);
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].year, 2026);
  EXPECT_EQ(e[1].year, 2026);
  EXPECT_EQ(e[3].year, 2027);
  EXPECT_EQ(e[4].month, 5);  // "Mai"
  EXPECT_EQ(e[4].year, 2027);
  // The foreign line keeps the date (and mark) of the entry before it.
  EXPECT_EQ(e[2].day, 31);
  EXPECT_EQ(e[2].text, "a line that some other program wrote");
  EXPECT_EQ(e[3].text, "Fertig.");
}

TEST(LogViewTest, FiltersBySinceAndErrorMark) {
  const std::vector<LogEntry> e = ParseLog(kLog, 2027);
  EXPECT_EQ(FormatLog(e, {.since = 20270101}),
            "2027-01-02 06:15:00   Fertig.\n2027-05-17 06:15:00 ! Fehler\n");
  const std::string errors = FormatLog(e, {.level = 1});
  EXPECT_EQ(errors,
            "2026-12-31 06:15:01 ! Uplinkadresse f\x81r 2:240/5 nicht gefunden\n"
            "2026-12-31 06:15:01 ! a line that some other program wrote\n"
            "2027-05-17 06:15:00 ! Fehler\n");
}

TEST(LogViewTest, KvxLogShowsTheRunsLogInUtf8) {
  TempDir dir;
  ASSERT_EQ(InitInstallation(dir.path()).exit_code, 0);
  ASSERT_EQ(RunBatch(dir.path()).exit_code, 0);
  RunResult all = RunKvx(dir.path(), {"log"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  EXPECT_NE(all.out.find("2026-12-16 10:00"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("Beitrag f\xC3\xBCr"), std::string::npos) << all.out;  // "für"
  RunResult later = RunKvx(dir.path(), {"log", "--since", "2026-12-17"});
  EXPECT_EQ(later.exit_code, 0);
  EXPECT_EQ(later.out, "");
  EXPECT_EQ(RunKvx(dir.path(), {"log", "--since", "yesterday"}).exit_code, 2);
}

}  // namespace
}  // namespace kvx::testing
