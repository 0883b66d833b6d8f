/*
 * Checks the text that TLog puts into a real file in a temporary directory. The fixture sets the
 * library's clock before each test and resets it afterwards, so stamps can be compared literally.
 * Open itself writes a separator entry, which is why the tests count one line more per Open than
 * they write. The cases cover the layout of an entry, its immediate arrival in the file, the
 * stamp, appending, failed opens and the cutting of long texts.
 */
#include <gtest/gtest.h>
#include <fcntl.h>

#include <string>

#include "kvx_platform.h"
#include "kvx_testing.h"
#include "kvxsub.h"

namespace {

using kvx::testing::ReadFile;
using kvx::testing::TempDir;

class LogTest : public ::testing::Test {
 protected:
  // Single digits throughout, so the expected stamp also shows the leading zeros.
  void SetUp() override { SetClock(3, 5, 7, 5, 9); }
  void TearDown() override { kvx::SetClockForTesting(nullptr); }
  void SetClock(int day, int month, int h, int m, int s) {
    kvx::SetClockForTesting([=] { return kvx::LocalTime{2026, month, day, h, m, s, 0}; });
  }
  TempDir dir;
  // Must stay below dir: members are initialised in the order of declaration, and the path is
  // built from it.
  std::string path = dir / "kvx.log";
};

TEST_F(LogTest, EntriesCarryStampMarkAndText) {
  TLog log(path.c_str());
  ASSERT_NE(log.Open(), nullptr);
  // Of these levels only 1 is marked with "!"; WriteInt below is given 1 as well and its line
  // stays unmarked.
  for (char level : {0, 1, 2, 3, 4, 5}) EXPECT_EQ(log.Write("Scanne Netmails:", level), 1);
  EXPECT_EQ(log.WriteInt("Punkte", -42, 1), 1);
  EXPECT_EQ(log.Close(), 0);
  const std::string stamp = " 03 Mai 07.05.09 KVX ";
  EXPECT_EQ(ReadFile(path), " " + stamp + std::string(57, '-') + "\n" +
                                " " + stamp + "Scanne Netmails:\n" +
                                "!" + stamp + "Scanne Netmails:\n" +
                                " " + stamp + "Scanne Netmails:\n" +
                                " " + stamp + "Scanne Netmails:\n" +
                                " " + stamp + "Scanne Netmails:\n" +
                                " " + stamp + "Scanne Netmails:\n" +
                                " " + stamp + "Punkte : -42\n");
}

TEST_F(LogTest, EachEntryIsInTheFileAtOnceAndNotInheritedByPrograms) {
  TLog log(path.c_str());
  FILE* stream = log.Open();
  ASSERT_NE(stream, nullptr);
  EXPECT_NE(fcntl(fileno(stream), F_GETFD) & FD_CLOEXEC, 0);
  // Read while the log is still open, as after a crash: nothing waits in a buffer.
  log.Write("vor dem Absturz", 1);
  EXPECT_NE(ReadFile(path).find("KVX vor dem Absturz\n"), std::string::npos);
  log.WriteInt("Punkte", 7, 0);
  EXPECT_NE(ReadFile(path).find("KVX Punkte : 7\n"), std::string::npos);
  log.Close();
}

TEST_F(LogTest, MonthNamesAndLeadingZeros) {
  const char* expected[12] = {"Jan", "Feb", "Mar", "Apr", "Mai", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  TLog log(path.c_str());
  // 17 characters and the NUL.
  char stamp[18];
  for (int m = 1; m <= 12; ++m) {
    // December takes the last day and a late hour for the two-digit values, the other months the
    // first day at midnight.
    SetClock(m == 12 ? 31 : 1, m, m == 12 ? 23 : 0, m == 12 ? 59 : 0, 0);
    log.GetTime(stamp, 4);
    std::string want = m == 12 ? "  31 Dec 23.59.00" : std::string("  01 ") + expected[m - 1] + " 00.00.00";
    EXPECT_EQ(std::string(stamp), want);
  }
}

TEST_F(LogTest, OpenAppendsAndUnopenedLogIsHarmless) {
  kvx::testing::WriteFile(path, "old\n");
  {
    TLog log(path.c_str());
    log.Open();
    log.Close();
    log.Open();
    log.Close();
  }
  std::string text = ReadFile(path);
  EXPECT_EQ(text.substr(0, 4), "old\n");
  // The old line and one separator for each of the two Opens; Close adds nothing.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);

  TLog broken((dir / "missing-dir/kvx.log").c_str());
  EXPECT_EQ(broken.Open(), nullptr);
  EXPECT_EQ(broken.Write("x", 1), 0);
  EXPECT_EQ(broken.WriteInt("x", 1, 1), 0);
  EXPECT_EQ(broken.Close(), 0);
  EXPECT_EQ(broken.Close(), 0);
}

TEST_F(LogTest, LongTextsAreCutToOneLine) {
  TLog log(path.c_str());
  log.Open();
  const std::string long_text(1000, 'x');
  log.Write(long_text.c_str(), 0);
  log.WriteInt(long_text.c_str(), 123456, 0);
  log.Close();
  std::string text = ReadFile(path);
  size_t first = text.find('\n');
  size_t second = text.find('\n', first + 1);
  size_t third = text.find('\n', second + 1);
  // The text starts after the first newline, which ends the separator: 17 of stamp, 5 for " KVX "
  // and 276 of text.
  EXPECT_EQ(second - first - 1, 17u + 5u + 276u);
  // The label gives way to the number: " : 123456" takes 9 of the 276 characters, which leaves 267
  // for the label.
  EXPECT_EQ(third - second, 299u);  // 300 with the NUL; the value survives
  EXPECT_EQ(text.substr(third - 9, 9), " : 123456");
}

}  // namespace
