/*
 * Exercises the SQLite journal from opening and recording to querying, rolling back and reopening,
 * and the functions that turn two states of point records into events. The fixture opens a new
 * journal in a folder of its own and sets a fixed clock, so that times can be compared exactly.
 * Record writes the new ids back into the caller's events, and these ids then serve as the
 * expected results of the queries. The tests of the point changes need no database and compare the
 * order, texts and cents of the events directly.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>

#include "kvx_journal.h"
#include "kvx_platform.h"
#include "kvx_testing.h"
#include "kvx_text.h"

namespace kvx {
namespace {

using testing::TempDir;

// Leaves the time and the cents unset. Record fills in the time from the clock, and the cents have
// to read back as unknown.
JournalEvent Ev(const char* point, const char* kind, const char* field, const char* old_value,
                const char* new_value) {
  JournalEvent e;
  e.point = point;
  e.kind = kind;
  e.field = field;
  e.old_value = old_value;
  e.new_value = new_value;
  e.source = "test";
  return e;
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Events recorded without a time get this one, which the first test expects back as
    // "2026-12-16 10:00:00".
    SetClockForTesting([] { return LocalTime{2026, 12, 16, 10, 0, 0, 0}; });
    std::string error;
    ASSERT_TRUE(journal.Open(Journal::PathIn(dir.path()), &error)) << error;
  }
  // The clock setting outlives the fixture, so it is reset here; otherwise later tests in the same
  // program would run on the fixed time.
  void TearDown() override { SetClockForTesting(nullptr); }
  std::vector<JournalEvent> Q(const JournalFilter& f) {
    std::vector<JournalEvent> out;
    std::string error;
    EXPECT_TRUE(journal.Query(f, &out, &error)) << error;
    return out;
  }
  // Declared before the journal, so the folder object is destroyed after it.
  TempDir dir;
  Journal journal;
};

TEST_F(JournalTest, RecordsAChangeAsOneOperationAndReadsItBack) {
  std::vector<JournalEvent> pay = {Ev("2:240/100.2", journal_kind::kPayment, "account", "-2,50", "17,50"),
                                   Ev("2:240/100.2", journal_kind::kPayment, "last_paid", "", "20,00")};
  // Quotes, a comment mark and an SQL statement must come back as plain text and must not take
  // effect.
  pay[0].note = "cash; 'quoted' \"text\" -- ; DROP TABLE events";
  pay[0].old_cents = -250;
  pay[0].new_cents = 1750;
  std::string error;
  ASSERT_TRUE(journal.Record(&pay, &error)) << error;
  EXPECT_GT(pay[0].id, 0);
  EXPECT_EQ(pay[1].id, pay[0].id + 1);
  // The events of one Record call share an operation number, the id of the first. With ids 1 and 2
  // both would carry op 1.
  EXPECT_EQ(pay[0].op, pay[0].id);
  EXPECT_EQ(pay[1].op, pay[0].id);

  // A later day for the next event, so that the filter by start day has something to separate.
  SetClockForTesting([] { return LocalTime{2027, 1, 2, 3, 4, 5, 0}; });
  std::vector<JournalEvent> other = {Ev("2:240/100.3", journal_kind::kDeduction, "account", "0,00", "-5,00")};
  other[0].reverses = pay[0].id;
  ASSERT_TRUE(journal.Record(&other, &error)) << error;

  const std::vector<JournalEvent> all = Q({});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].time, "2026-12-16 10:00:00");
  EXPECT_EQ(all[0].note, pay[0].note);
  EXPECT_EQ(all[0].old_cents, -250);
  // Cents that were never set stay unknown and do not turn into 0.
  EXPECT_EQ(all[1].old_cents, std::nullopt);
  EXPECT_EQ(all[2].time, "2027-01-02 03:04:05");

  struct Case {
    JournalFilter filter;
    std::vector<int64_t> ids;
  };
  const int64_t a = pay[0].id, b = pay[1].id, c = other[0].id;
  // The fields set in a filter must all match, and those left at their defaults do not restrict. A
  // start day covers that whole day, because "2026-12-16" sorts before "2026-12-16 10:00:00".
  // Point .2 with op and reverses both set to a finds nothing, since the payments reverse no
  // event.
  const Case cases[] = {
      {{.point = "2:240/100.2"}, {a, b}},
      {{.point = "2:240/100.9"}, {}},
      {{.since = "2027-01-01"}, {c}},
      {{.since = "2026-12-16"}, {a, b, c}},
      {{.kind = "deduction"}, {c}},
      {{.id = b}, {b}},
      {{.op = a}, {a, b}},
      {{.reverses = a}, {c}},
      {{.point = "2:240/100.2' OR '1'='1"}, {}},
      {{.point = "2:240/100.2", .since = "2027-01-01"}, {}},
      {{.point = "2:240/100.3", .since = "2027-01-01", .kind = "deduction"}, {c}},
      {{.point = "2:240/100.2", .op = a, .reverses = a}, {}},
      {{.since = "2026-12-16", .kind = "payment", .id = b}, {b}},
  };
  for (const Case& k : cases) {
    std::vector<int64_t> ids;
    for (const JournalEvent& e : Q(k.filter)) ids.push_back(e.id);
    // Comparing the vectors checks the order as well: events come back in the order of their ids.
    EXPECT_EQ(ids, k.ids) << k.filter.point << k.filter.since << k.filter.kind;
  }
}

TEST_F(JournalTest, ARolledBackTransactionLeavesNoEvent) {
  std::string error;
  ASSERT_TRUE(journal.Begin(&error)) << error;
  std::vector<JournalEvent> ev = {Ev("2:240/100.2", "set", "fee", "5,00", "6,00")};
  ASSERT_TRUE(journal.Record(&ev, &error)) << error;
  journal.Rollback();
  EXPECT_TRUE(Q({}).empty());
  ASSERT_TRUE(journal.Begin(&error)) << error;
  // The event went through Record before the rollback. Recording the same object again must store
  // it, and exactly once.
  ASSERT_TRUE(journal.Record(&ev, &error)) << error;
  ASSERT_TRUE(journal.Commit(&error)) << error;
  EXPECT_EQ(Q({}).size(), 1u);
}

TEST_F(JournalTest, SurvivesReopeningAndRefusesANewerSchema) {
  std::vector<JournalEvent> ev = {Ev("2:240/100.2", "set", "fee", "5,00", "6,00")};
  std::string error;
  ASSERT_TRUE(journal.Record(&ev, &error)) << error;
  // The schema version is the number of migrations, so adding one raises it by itself.
  EXPECT_EQ(journal.schema_version(), static_cast<int>(JournalMigrations().size()));
  journal.Close();
  struct stat st;
  ASSERT_EQ(stat(Journal::PathIn(dir.path()).c_str(), &st), 0);
  // Only the owner may read or write the journal; the mask drops the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Journal again;
  ASSERT_TRUE(again.Open(Journal::PathIn(dir.path()), &error)) << error;
  std::vector<JournalEvent> out;
  ASSERT_TRUE(again.Query({}, &out, &error));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].new_value, "6,00");
  // One version above what the program knows, set directly in the database, stands for a journal
  // written by a later program.
  const std::string bump = "PRAGMA user_version=" + std::to_string(JournalMigrations().size() + 1);
  ASSERT_EQ(sqlite3_exec(again.db(), bump.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  again.Close();
  Journal newer;
  // Opening must fail and say why, not work on tables whose layout it cannot know.
  EXPECT_FALSE(newer.Open(Journal::PathIn(dir.path()), &error));
  EXPECT_NE(error.find("newer than this program knows"), std::string::npos) << error;
}

TEST(JournalOpen, AFileThatIsNoJournalOrCannotBeMadeIsRefused) {
  TempDir dir;
  // A full 4096 bytes that do not begin with the SQLite header. The error has to name the file.
  testing::WriteFile(dir / "junk.db", std::string(4096, 'x'));
  Journal j;
  std::string error;
  EXPECT_FALSE(j.Open(dir / "junk.db", &error));
  EXPECT_NE(error.find("junk.db"), std::string::npos) << error;
  EXPECT_FALSE(j.Open(dir / "missing-dir/journal.db", &error));
  EXPECT_NE(error.find("missing-dir/journal.db"), std::string::npos) << error;
  std::vector<JournalEvent> ev(1);
  // Both attempts to open have failed, so there is no database behind j, and Record must report
  // that by returning false.
  EXPECT_FALSE(j.Record(&ev, &error));
}

_TPointstruct Point(const char* aka, const char* account, const char* fee) {
  _TPointstruct p;
  std::memset(&p, 0, sizeof p);
  SetField(p.firstname, "X");
  SetField(p.mailaka, aka);
  SetField(p.account, account);
  SetField(p.fee, fee);
  p.fee_due = 1;
  return p;
}

TEST(PointChanges, OnlyTheFollowedFieldsThatChanged) {
  _TPointstruct before = Point("2:240/100.2", "10,00", "5,00");
  _TPointstruct after = before;
  SetField(after.account, "5,00");
  // The order is day, month, year: 1, 2, 2027 is reported below as 2027-02-01.
  after.paid_till = _CDATE{1, 2, 2027};
  after.status = 1;
  SetField(after.street, "elsewhere");  // not money
  const auto events = PointChanges(&before, &after, "deduction", "kvx_com");
  // Three events for four changed fields: the street is not followed. They come in a fixed order,
  // not in that of the assignments above.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].field, "account");
  EXPECT_EQ(events[0].old_value, "10,00");
  EXPECT_EQ(events[0].new_value, "5,00");
  EXPECT_EQ(events[0].old_cents, 1000);
  EXPECT_EQ(events[0].new_cents, 500);
  EXPECT_EQ(events[1].old_cents, std::nullopt);  // a date
  EXPECT_EQ(events[1].field, "paid_till");
  // A date that is all zero is written as an empty text.
  EXPECT_EQ(events[1].old_value, "");
  EXPECT_EQ(events[1].new_value, "2027-02-01");
  EXPECT_EQ(events[2].field, "status");
  EXPECT_EQ(events[2].new_value, "1");
  EXPECT_TRUE(PointChanges(&before, &before, "set", "kvx").empty());
}

TEST(PointChanges, ListsMatchedByAddressWhateverTheirOrder) {
  const std::vector<_TPointstruct> before = {Point("2:240/100.1", "1,00", "5,00"),
                                             Point("2:240/100.2", "2,00", "5,00"),
                                             Point("2:240/100.3", "3,00", "5,00")};
  // The order is reversed, .1 is gone, .2 gets a new balance, .3 only moves and .4 is new.
  std::vector<_TPointstruct> after = {before[2], before[1], Point("2:240/100.4", "4,00", "0,00")};
  SetField(after[1].account, "7,00");
  const auto events = PointListChanges(before, after, "import", "kvx import");
  std::vector<std::string> seen;
  for (const auto& e : events) seen.push_back(e.point + " " + e.field + " " + e.old_value + ">" + e.new_value);
  // First come changed and new points in the order of the new list, then the removed ones. Point
  // .3 has only moved and gives no event. A new point has empty old values, a removed one empty
  // new values, so even a fee of "0,00" counts as a change from nothing. Fields empty on both
  // sides, such as paid_till, do not appear.
  const std::vector<std::string> expected = {
      "2:240/100.2 account 2,00>7,00",
      "2:240/100.4 account >4,00", "2:240/100.4 fee >0,00", "2:240/100.4 fee_due >yes",
      "2:240/100.4 status >0",
      "2:240/100.1 account 1,00>", "2:240/100.1 fee 5,00>", "2:240/100.1 fee_due yes>",
      "2:240/100.1 status 0>"};
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace kvx
