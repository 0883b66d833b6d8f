#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "kvx_journal.h"
#include "kvx_record_log.h"
#include "kvx_recovery.h"
#include "kvx_testing.h"

namespace kvx {
namespace {

using testing::FileExists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

JournalEvent Payment(const char* point) {
  JournalEvent e;
  e.point = point;
  e.kind = journal_kind::kPayment;
  e.field = "account";
  e.old_value = "0,00";
  e.new_value = "5,00";
  e.old_cents = 0;
  e.new_cents = 500;
  e.source = "test";
  return e;
}

std::vector<JournalEvent> Events(Journal* journal) {
  std::vector<JournalEvent> out;
  std::string error;
  EXPECT_TRUE(journal->Query({}, &out, &error)) << error;
  return out;
}

class RecordLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(file, "HEADER" + std::string(10, 'a') + std::string(10, 'b') + std::string(10, 'c'));
    std::string error;
    ASSERT_TRUE(journal.Open(Journal::PathIn(dir.path()), &error)) << error;
  }
  TempDir dir;
  const std::string file = dir / "points.dat";
  Journal journal;
};

TEST_F(RecordLogTest, WritesTheRecordsAndTheirEventsAndLeavesNoLog) {
  std::vector<JournalEvent> events = {Payment("2:240/100.1"), Payment("2:240/100.3")};
  bool decided = false;
  std::string error;
  ASSERT_TRUE(WriteRecordsInPlace(dir.path(), file,
                                  {{6, std::string(10, 'a'), std::string(10, 'A')},
                                   {26, std::string(10, 'c'), std::string(10, 'C')}},
                                  &journal, &events, &decided, &error))
      << error;
  EXPECT_TRUE(decided);
  EXPECT_EQ(ReadFile(file),
            "HEADER" + std::string(10, 'A') + std::string(10, 'b') + std::string(10, 'C'));
  EXPECT_EQ(Events(&journal).size(), 2u);
  EXPECT_FALSE(HasRecordLog(dir.path()));
}

TEST_F(RecordLogTest, ARecordThatIsNotTheOneTheChangeWasMadeForChangesNothing) {
  const std::string before = ReadFile(file);
  struct Case {
    const char* what;
    RecordChange change;
  };
  const Case cases[] = {
      {"another record there", {6, std::string(10, 'x'), std::string(10, 'A')}},
      {"beyond the end", {30, std::string(10, 'c'), std::string(10, 'C')}},
  };
  for (const Case& c : cases) {
    std::vector<JournalEvent> events = {Payment("2:240/100.1")};
    bool decided = true;
    std::string error;
    EXPECT_FALSE(WriteRecordsInPlace(dir.path(), file, {c.change}, &journal, &events, &decided,
                                     &error))
        << c.what;
    EXPECT_FALSE(decided) << c.what;
    EXPECT_EQ(ReadFile(file), before) << c.what;
    EXPECT_FALSE(HasRecordLog(dir.path())) << c.what;
  }
  // Nor are the events left pending for a later start to record.
  std::vector<std::string> done;
  std::string error;
  ASSERT_TRUE(RecoverOnOpen(dir.path(), true, &done, &error)) << error;
  EXPECT_TRUE(Events(&journal).empty());
}

// A log that a crash cut short was never synced whole: nothing was written
// in place, and the change's pending events go too.
TEST_F(RecordLogTest, ALogCutShortIsDroppedWithItsEvents) {
  std::vector<JournalEvent> events = {Payment("2:240/100.1")};
  std::string error;
  ASSERT_TRUE(journal.RecordPending("1-dead", &events, &error)) << error;
  const std::string before = ReadFile(file);
  for (const std::string& log :
       {std::string("KVXRLOG1\x06\0\0\0" "1-dead", 18), std::string("KVX"), std::string()}) {
    WriteFile(dir / kRecordLogFile, log);
    std::vector<std::string> done;
    ASSERT_TRUE(RecoverOnOpen(dir.path(), false, &done, &error)) << error;
    EXPECT_FALSE(HasRecordLog(dir.path()));
    EXPECT_EQ(ReadFile(file), before);
    EXPECT_TRUE(Events(&journal).empty());
  }
}

// The log of a change whose writer died after it was synced (its records
// not yet written), and the same log coming back after its change was
// completed (its removal lost by a power failure): the change is made once,
// its events are recorded once, and a later change of the same records
// stands.
TEST_F(RecordLogTest, AWholeLogIsCompletedOnceAndAReturningLogChangesNothing) {
  const std::string before = ReadFile(file);
  const std::string after = "HEADER" + std::string(10, 'A') + std::string(10, 'b') + std::string(10, 'c');
  // The log's bytes, kept through a second name of the file it is written to.
  WriteFile(dir / kRecordLogFile, "");
  ASSERT_EQ(link((dir / kRecordLogFile).c_str(), (dir / "kept.log").c_str()), 0);
  std::vector<JournalEvent> events = {Payment("2:240/100.1")};
  bool decided = false;
  std::string error;
  ASSERT_TRUE(WriteRecordsInPlace(dir.path(), file, {{6, std::string(10, 'a'), std::string(10, 'A')}},
                                  &journal, &events, &decided, &error))
      << error;
  const std::string log = ReadFile(dir / "kept.log");
  ASSERT_FALSE(log.empty());
  ASSERT_EQ(Events(&journal).size(), 1u);

  // The change made again by hand the same way, then undone: the log comes back.
  WriteFile(file, after);
  WriteFile(file, before);
  WriteFile(dir / kRecordLogFile, log);
  std::vector<std::string> done;
  ASSERT_TRUE(RecoverOnOpen(dir.path(), false, &done, &error)) << error;
  EXPECT_FALSE(HasRecordLog(dir.path()));
  EXPECT_EQ(ReadFile(file), before) << "a log of a completed change was rolled forward";
  EXPECT_EQ(Events(&journal).size(), 1u);

  // A journal that has not got the change: the log is rolled forward and
  // its events (with the time the change was made) recorded, once.
  journal.Close();
  std::filesystem::remove(Journal::PathIn(dir.path()));
  ASSERT_TRUE(journal.Open(Journal::PathIn(dir.path()), &error)) << error;
  for (int round = 0; round < 2; ++round) {
    WriteFile(dir / kRecordLogFile, log);
    done.clear();
    ASSERT_TRUE(RecoverOnOpen(dir.path(), false, &done, &error)) << error;
    EXPECT_FALSE(HasRecordLog(dir.path()));
    EXPECT_EQ(ReadFile(file), after);
    const std::vector<JournalEvent> recorded = Events(&journal);
    ASSERT_EQ(recorded.size(), 1u) << "round " << round;
    EXPECT_EQ(recorded[0].time, events[0].time);
    EXPECT_EQ(recorded[0].new_cents, events[0].new_cents);
  }
}

TEST(SlotsFingerprint, FollowsTheSlotsAndTheSizeOnly) {
  TempDir dir;
  const std::string f = dir / "f";
  WriteFile(f, "0123456789");
  const std::vector<std::pair<uint64_t, uint32_t>> slots = {{2, 3}};
  const std::string first = SlotsFingerprint(f, slots);
  EXPECT_EQ(first.rfind("records:", 0), 0u);
  WriteFile(f, "X123456789");  // outside the slot
  EXPECT_EQ(SlotsFingerprint(f, slots), first);
  WriteFile(f, "X12x456789");
  EXPECT_NE(SlotsFingerprint(f, slots), first);
  WriteFile(f, "0123456789a");
  EXPECT_NE(SlotsFingerprint(f, slots), first);
  EXPECT_EQ(SlotsFingerprint(dir / "missing", slots), "none");
}

}  // namespace
}  // namespace kvx
