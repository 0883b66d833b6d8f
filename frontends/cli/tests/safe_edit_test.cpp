// The sysop's data is never lost: points named by what does not change,
// kvx and kvx_com excluding each other, stale imports refused, every money
// change in the journal, undo. Whole programs on the demo installation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "installation.h"
#include "kvx_run.h"
#include "kvx_run_lock.h"
#include "kvx_testing.h"

namespace kvx::testing {
namespace {

using json = nlohmann::ordered_json;

// Runs commands as a sysop would and judges them by exit code and message, by the state read back
// through kvx, and by the raw bytes of the data files. Export and Point give the present values,
// Journal the recorded changes; a Snapshot taken before a command that must be refused is compared
// with one taken after it. The tests of waiting hold a lock in the test process while a thread
// starts the other program, then release the lock and join before they read the result. Expected
// figures rest on the demo data and on 2026-12-16 as the day of the run.
class SafeEditTest : public DemoInstallationTest {
 protected:
  // EXPECT does not stop here: after a failed export the parse of unusable output throws, which
  // fails the test as well.
  json Export() {
    RunResult r = Kvx({"export"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out);
  }
  // Exports anew at every call, so two calls around a command see the state before and after it.
  // Yields a null json when no point has exactly this address, which is how the tests check for a
  // deleted point.
  json Point(const std::string& aka) {
    const json doc = Export();
    for (const json& p : doc["points"])
      if (p["mailaka"] == aka) return p;
    return json();
  }
  // The arguments are the filters (a point, --since) and end up between "journal" and --json;
  // without them the whole journal is returned.
  json Journal(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "journal");
    args.push_back("--json");
    RunResult r = Kvx(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out);
  }
  std::vector<std::string> Snapshot() { return DataFileBytes(dir.path()); }
};

// The run reverses the stored order, so a number taken as a position in the file would now reach
// another point. ".4" and ".2" have to keep meaning the point number within the address.
TEST_F(SafeEditTest, AfterTheDailyRunDeleteAndPayStillReachTheNamedPoint) {
  // kvx_com writes the database back in reverse order.
  ASSERT_EQ(Batch().exit_code, 0);
  const json before = Export();
  ASSERT_EQ(before["points"][0]["mailaka"], "2:240/100.6");

  RunResult list = Kvx({"points", "list"});
  ASSERT_EQ(list.exit_code, 0);
  EXPECT_NE(list.out.find("\n.2     2:240/100.2        Bernd Schuldner"), std::string::npos) << list.out;

  RunResult del = Kvx({"points", "delete", ".4", "--yes"});
  ASSERT_EQ(del.exit_code, 0) << del.err;
  EXPECT_NE(del.out.find("Deleted 2:240/100.4 (Dieter Passiv)"), std::string::npos) << del.out;
  EXPECT_TRUE(Point("2:240/100.4").is_null());
  // The neighbour is checked too, since a delete that was off by one would take it instead.
  EXPECT_FALSE(Point("2:240/100.3").is_null());

  // Three ways to name one point: short number, full address, and part of the name in other case.
  // The account goes from -7,50 after the run to -6,50, -5,50 and -4,50.
  for (const char* name : {".2", "2:240/100.2", "schuldner"}) {
    const std::string account = Point("2:240/100.2")["account"];
    RunResult pay = Kvx({"points", "pay", name, "1,00"});
    ASSERT_EQ(pay.exit_code, 0) << name << pay.err;
    EXPECT_NE(pay.out.find("2:240/100.2 (Bernd Schuldner): paid 1,00"), std::string::npos) << pay.out;
  }
  // -2,50, one fee of 5,00 deducted by the run, three payments.
  EXPECT_EQ(Point("2:240/100.2")["account"], "-4,50");
}

// The document is exported before a payment and imported after it, so applying it would silently
// take the payment back.
TEST_F(SafeEditTest, AStaleImportIsRefusedAndForceAppliesIt) {
  ASSERT_EQ(Kvx({"export", "-o", dir / "node.json"}).exit_code, 0);
  json doc = json::parse(ReadFile(dir / "node.json"));
  for (json& p : doc["points"])
    if (p["mailaka"] == "2:240/100.3") p["fee"] = "6,00";
  // The edit touches the fee of .3 alone, but the document still carries the account of .2 as it
  // was at export, -2,50.
  WriteFile(dir / "edited.json", doc.dump());
  // This makes the document stale: points.dat changes after the export, and the account of .2
  // becomes -2,50 + 15,00 = 12,50.
  ASSERT_EQ(Kvx({"points", "pay", "2:240/100.2", "15,00"}).exit_code, 0);
  const std::vector<std::string> paid = Snapshot();

  RunResult r = Kvx({"import", dir / "edited.json"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("points.dat (" + dir / "points.dat" + ") changed since the document was exported"),
            std::string::npos) << r.err;
  // The refusal still lists what the import would do, both the intended fee change and the account
  // of .2 that the sysop never edited.
  EXPECT_NE(r.out.find("change 2:240/100.3 (Carla Zahlnie):\n    fee: 5,00 -> 6,00"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("account: 12,50 -> -2,50"), std::string::npos) << r.out;
  // With both options given, --dry-run wins over --force: the exit code is 0, yet the files stay
  // as they were.
  RunResult dry = Kvx({"import", dir / "edited.json", "--dry-run", "--force"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_NE(dry.out.find("Nothing was written"), std::string::npos);
  EXPECT_EQ(Snapshot(), paid);

  RunResult forced = Kvx({"import", dir / "edited.json", "--force"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(Point("2:240/100.3")["fee"], "6,00");
  EXPECT_EQ(Point("2:240/100.2")["account"], "-2,50");  // the sysop asked for the old state
  // ... and the journal knows what the import took away.
  bool seen = false;
  // One forced import can record several changes, so the entry is searched for rather than
  // expected at a fixed place.
  for (const json& e : Journal({".2"}))
    seen |= e["kind"] == "import" && e["field"] == "account" && e["old"] == "12,50" && e["new"] == "-2,50";
  EXPECT_TRUE(seen);
}

TEST_F(SafeEditTest, AnImportNeverWindsTheDailyRunOrTheFeeMonthBack) {
  // A document exported before the first daily run, then edited: its
  // fingerprints match a file that is no more.
  ASSERT_EQ(Batch().exit_code, 0);
  // Exported after the run, so the document is current and holds 2026-12-16 and month 12. What is
  // refused below is the step back in the setup, not the age of the document.
  json doc = Export();
  struct Case {
    const char* field;
    json value;
    const char* message;
  };
  const Case cases[] = {
      {"last_run", "2026-12-15", "last_run would move back from 2026-12-16 to 2026-12-15"},
      {"fee_month", 11, "the recorded fee month would move back from 12/2026 to 11/2026"},
  };
  const std::vector<std::string> before = Snapshot();
  for (const Case& c : cases) {
    // A fresh copy per case, so that one field at a time moves back and the message can be tied to
    // it.
    json edited = doc;
    edited["setup"][c.field] = c.value;
    WriteFile(dir / "doc.json", edited.dump());
    RunResult r = Kvx({"import", dir / "doc.json"});
    EXPECT_EQ(r.exit_code, 2) << c.field;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Makes sure that the refusal does not come from the check for stale documents, which would
    // hide a missing date check.
    EXPECT_EQ(r.err.find("changed since"), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(), before);
  }
  // doc.json still holds the last case, the one with fee month 11; the same file that was refused
  // goes through with --force.
  ASSERT_EQ(Kvx({"import", dir / "doc.json", "--force"}).exit_code, 0);
  EXPECT_EQ(Export()["setup"]["fee_month"], 11);
}

TEST_F(SafeEditTest, AWriteDuringTheDailyRunIsRefusedOrWaitsAndIsNotLost) {
  const std::vector<std::string> before = Snapshot();
  RunLock daily;  // kvx_com at work
  std::string error;
  ASSERT_EQ(daily.Acquire(dir.path(), false, &error), LockResult::kHeld) << error;
  // The test process holds the lock itself and marks it as the daily run's, so kvx has to answer
  // as if kvx_com were at work.
  ASSERT_TRUE(daily.MarkDailyRun());

  // Every command here would write. Undo is among them although this test has changed nothing yet:
  // exit code 3 instead of 2 for "nothing to undo" shows that the lock is tried first.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"points", "pay", ".2", "50,00"},
                                             {"points", "set", ".2", "fee=1,00"},
                                             {"points", "delete", ".2", "--yes"},
                                             {"setup", "set", "dun1_day=3"},
                                             {"undo"}}) {
    RunResult r = Kvx(args);
    EXPECT_EQ(r.exit_code, 3) << args[1];
    EXPECT_NE(r.err.find("the daily run (kvx_com) is in progress"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Snapshot(), before);

  RunResult waited;
  // The thread writes `waited`, so it may be read only after join. Up to the join the checks use
  // EXPECT: a failing ASSERT would return from the test with the thread still joinable, and its
  // destructor would then call std::terminate.
  std::thread t([&] { waited = Kvx({"--wait", "points", "pay", ".2", "50,00"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Snapshot(), before);  // still waiting
  // The run saves its own change of the point, then ends.
  json doc = Export();
  for (json& p : doc["points"])
    if (p["mailaka"] == "2:240/100.2") p["account"] = "-7,50";
  WriteFile(dir / "run.json", doc.dump());
  // Must come before join, which otherwise waits for a process that is itself waiting for this
  // lock.
  daily.Release();
  t.join();
  ASSERT_EQ(waited.exit_code, 0) << waited.err;
  // The waiting payment is booked once: -2,50 + 50,00 = 47,50.
  EXPECT_EQ(Point("2:240/100.2")["account"], "47,50");
}

// Writing a letter and rebuilding the area are changes like any other: not
// while the daily run writes the same area.
TEST_F(SafeEditTest, SendingALetterAndRepairingTheAreaWaitForTheDailyRun) {
  // Counts the .msg files of the netmail area, one per letter; the comparison adds 1 or 0 for each
  // directory entry.
  auto letters = [this] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir / "netmail"))
      n += e.path().extension() == ".msg";
    return n;
  };
  const int before = letters();
  RunLock daily;  // kvx_com at work
  std::string error;
  ASSERT_EQ(daily.Acquire(dir.path(), false, &error), LockResult::kHeld) << error;
  ASSERT_TRUE(daily.MarkDailyRun());
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"send", "2:240/100.5", "birthday", "--yes"}, {"area", "repair"}}) {
    RunResult r = Kvx(args);
    EXPECT_EQ(r.exit_code, 3) << args[0] << r.out << r.err;
    EXPECT_NE(r.err.find("the daily run (kvx_com) is in progress"), std::string::npos) << r.err;
  }
  EXPECT_EQ(letters(), before);

  RunResult waited;
  std::thread t([&] { waited = Kvx({"--wait", "send", "2:240/100.5", "birthday", "--yes"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(letters(), before);  // still waiting
  daily.Release();
  t.join();
  EXPECT_EQ(waited.exit_code, 0) << waited.err;
  // Exactly one more: the refused send left no letter behind, and the waiting one wrote its letter
  // once.
  EXPECT_EQ(letters(), before + 1);
}

// The opposite direction: an edit holds the locks and kvx_com has to wait. It does so unasked,
// where kvx waits only with --wait.
TEST_F(SafeEditTest, TheDailyRunWaitsForAnEditInProgress) {
  EditLocks edit;
  std::string error;
  ASSERT_EQ(edit.Acquire(dir.path(), false, &error), LockResult::kHeld) << error;
  RunResult run;
  std::thread t([&] { run = Batch(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // last_run is null until a first daily run has finished its work, so null here means the run has
  // not got past the lock. Export itself is not held up by the edit locks.
  EXPECT_TRUE(Export()["setup"]["last_run"].is_null());  // not started its work
  edit.Release();
  t.join();
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_NE(run.out.find("Warte auf den laufenden Durchlauf ...ok\n"), std::string::npos) << run.out;
  EXPECT_EQ(Export()["setup"]["last_run"], "2026-12-16");
}

TEST_F(SafeEditTest, TheJournalHoldsTheDeductionThePaymentAndItsReversal) {
  // With November as the recorded fee month, the run on 2026-12-16 deducts one month from .1:
  // 25,00 - 5,00 = 20,00.
  ASSERT_EQ(Kvx({"setup", "set", "fee_month=11"}).exit_code, 0);
  ASSERT_EQ(Batch().exit_code, 0);
  RunResult pay = Kvx({"points", "pay", ".1", "15,00", "--note", "Überweisung", "--date", "2026-12-10"});
  ASSERT_EQ(pay.exit_code, 0) << pay.err;
  ASSERT_EQ(Kvx({"points", "pay", ".1", "15,00", "--note", "twice by mistake"}).exit_code, 0);

  json events = Journal({"2:240/100.1"});
  int64_t second = 0;
  std::vector<std::string> seen;
  for (const json& e : events) {
    // Flattens an entry to "kind field old>new source note". A field that was unset has nothing
    // before the ">", and the run's entries have an empty note, hence the trailing blank in the
    // expected texts.
    seen.push_back(e["kind"].get<std::string>() + " " + e["field"].get<std::string>() + " " +
                   e["old"].get<std::string>() + ">" + e["new"].get<std::string>() + " " +
                   e["source"].get<std::string>() + " " + e["note"].get<std::string>());
    // A payment writes several entries, one per changed field; the id of its account entry is the
    // one handed to --reverse.
    if (e["note"] == "twice by mistake" && e["field"] == "account") second = e["id"];
  }
  // Only fields that change are recorded: the second payment has no last_paid entry because the
  // amount is 15,00 again. paid_till follows from account and fee: 35,00 / 5,00 gives 7 months,
  // counted from 2027-01-01 to 2027-08-01. Without --date the payment gets the day of the test,
  // 2026-12-16.
  const std::vector<std::string> expected = {
      "deduction account 25,00>20,00 kvx_com ",
      "deduction paid_till >2027-05-01 kvx_com ",
      "payment account 20,00>35,00 kvx points pay Überweisung",
      "payment last_paid >15,00 kvx points pay Überweisung",
      "payment paid_at >2026-12-10 kvx points pay Überweisung",
      "payment paid_till 2027-05-01>2027-08-01 kvx points pay Überweisung",
      "payment account 35,00>50,00 kvx points pay twice by mistake",
      "payment paid_at 2026-12-10>2026-12-16 kvx points pay twice by mistake",
      "payment paid_till 2027-08-01>2027-11-01 kvx points pay twice by mistake"};
  EXPECT_EQ(seen, expected);
  ASSERT_NE(second, 0);
  EXPECT_EQ(events[0]["old_cents"], 2500);
  EXPECT_EQ(events[0]["new_cents"], 2000);

  RunResult rev = Kvx({"points", "pay", ".1", "--reverse", std::to_string(second), "--note", "booked twice"});
  ASSERT_EQ(rev.exit_code, 0) << rev.err;
  // Reversing the second payment brings back the state after the first: 50,00 - 15,00 = 35,00,
  // again 7 months.
  const json anna = Point("2:240/100.1");
  EXPECT_EQ(anna["account"], "35,00");
  EXPECT_EQ(anna["last_paid"], "15,00");
  EXPECT_EQ(anna["paid_at"], "2026-12-10");  // the first payment's date again
  EXPECT_EQ(anna["paid_till"], "2027-08-01");
  const json last = Journal({".1", "--since", "2026-12-16"}).back();
  EXPECT_EQ(last["kind"], "reversal");
  // The new entry points to the id it takes back; this link is what a second attempt at the same
  // reversal runs into below.
  EXPECT_EQ(last["reverses"], second);
  EXPECT_EQ(last["note"], "booked twice");

  // The dunning stages of the run, by other points.
  bool passive = false;
  for (const json& e : Journal({"dieter"}))
    passive |= e["kind"] == "passive" && e["field"] == "status" && e["old"] == "2" && e["new"] == "3";
  EXPECT_TRUE(passive);

  const std::vector<std::string> before = Snapshot();
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The id before the second payment's account entry still belongs to a payment of .1, so naming
  // .2 with it must fail. Entry 1 exists but is not a payment; 99999 does not exist and gets the
  // same answer.
  const Case refused[] = {
      {{"points", "pay", ".1", "--reverse", std::to_string(second)}, "was already reversed"},
      {{"points", "pay", ".2", "--reverse", std::to_string(second - 1)}, "is a payment of 2:240/100.1"},
      {{"points", "pay", ".1", "--reverse", "1"}, "is no payment"},
      {{"points", "pay", ".1", "--reverse", "99999"}, "is no payment"},
      {{"journal", "--since", "16/12/2026"}, "YYYY-MM-DD"},
  };
  for (const Case& c : refused) {
    RunResult r = Kvx(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args.back();
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(Snapshot(), before);
  EXPECT_NE(ReadFile(dir / "kvx.log").find(" KVX kvx points pay --reverse"), std::string::npos);
}

TEST_F(SafeEditTest, AJournalThatCannotBeWrittenStopsKvxAndTheDailyRunsLetters) {
  // A directory in the journal's place makes opening it fail while the rest of the installation
  // stays writable.
  ASSERT_EQ(mkdir((dir / "journal.db").c_str(), 0700), 0);
  ASSERT_EQ(Kvx({"setup", "set", "fee_month=11"}).exit_code, 0);  // not a money change
  const std::vector<std::string> before = Snapshot();
  RunResult r = Kvx({"points", "pay", ".1", "5,00"});
  // Exit code 1, a failure of the installation, not 2 as for a request that is refused.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("journal.db: the journal cannot be opened"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r.err;
  EXPECT_EQ(Snapshot(), before);

  // The daily run writes no letter it cannot record, and says so; the
  // month's deduction is saved all the same, once, and the day is not
  // counted as run, so the next run with a journal does its letters.
  const std::string area_before = Kvx({"area", "list"}).out;
  RunResult run = Batch();
  EXPECT_EQ(run.exit_code, 6) << run.out;
  EXPECT_NE(run.out.find("keine weiteren Briefe in diesem Lauf"), std::string::npos) << run.out;
  EXPECT_EQ(Point("2:240/100.1")["account"], "20,00");  // the deduction was made
  EXPECT_NE(ReadFile(dir / "kvx.log").find("! 16 Dec 10.00.00 KVX Journal nicht geschrieben: "),
            std::string::npos);
  EXPECT_EQ(Kvx({"area", "list"}).out, area_before);
  // Gives the journal its place back for the next run. rmdir takes only an empty directory, so
  // this also shows that nothing was put into it.
  ASSERT_EQ(rmdir((dir / "journal.db").c_str()), 0);
  RunResult next = Batch();
  EXPECT_EQ(next.exit_code, 0) << next.out;
  // Still 20,00, not 15,00: the second run must not deduct the month again, though the first did
  // not count as a finished day.
  EXPECT_EQ(Point("2:240/100.1")["account"], "20,00");
  EXPECT_NE(Kvx({"area", "list"}).out, area_before);
}

// Three changes are made and taken back one at a time, newest first; the snapshots between them
// show that each undo goes back a single step.
TEST_F(SafeEditTest, UndoPutsBackTheFilesByteForByte) {
  const std::vector<std::string> original = Snapshot();
  ASSERT_EQ(Kvx({"points", "pay", ".2", "20,00"}).exit_code, 0);
  const std::vector<std::string> paid = Snapshot();
  ASSERT_EQ(Kvx({"points", "set", "bernd", "fee=7,00", "street=Weg 1"}).exit_code, 0);
  ASSERT_EQ(Kvx({"points", "delete", ".5", "--yes"}).exit_code, 0);

  RunResult u = Kvx({"undo"});
  ASSERT_EQ(u.exit_code, 0) << u.err;
  EXPECT_NE(u.out.find("Undid kvx points delete"), std::string::npos) << u.out;
  EXPECT_NE(u.out.find("restored " + dir / "points.dat"), std::string::npos) << u.out;
  ASSERT_EQ(Kvx({"undo"}).exit_code, 0);
  // Two undos have taken back the delete and the edit of .2, and the payment still stands.
  EXPECT_EQ(Snapshot(), paid);
  ASSERT_EQ(Kvx({"undo"}).exit_code, 0);
  EXPECT_EQ(Snapshot(), original);
  RunResult none = Kvx({"undo"});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_NE(none.err.find("nothing to undo"), std::string::npos);

  // The journal holds the money that undo moved back.
  const json last = Journal({".2"}).back();
  EXPECT_EQ(last["kind"], "undo");

  // A change after the kept one (the daily run) is not thrown away.
  ASSERT_EQ(Kvx({"points", "pay", ".2", "20,00"}).exit_code, 0);
  ASSERT_EQ(Batch().exit_code, 0);
  const std::vector<std::string> after_run = Snapshot();
  // The run has rewritten points.dat since the payment, so putting back the kept file would drop
  // the run's deductions too. The message names the file that differs.
  RunResult refused = Kvx({"undo"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.err.find("points.dat"), std::string::npos) << refused.err;
  EXPECT_EQ(Snapshot(), after_run);
}

TEST_F(SafeEditTest, PaidTillFollowsTheAccountAndTheFee) {
  struct Case {
    std::vector<std::string> args;
    const char* point;
    const char* paid_till;
  };
  // The cases build on each other and must run in this order. paid_till counts full months from
  // 2027-01-01: 12,00 / 5,00 gives 2 (the rest of 2,00 does not count), so 2027-03-01; 30,00 /
  // 5,00 gives 6; 30,00 / 10,00 gives 3. A debt has no date. In the last case a date given along
  // with the fee is kept, not replaced by a computed one.
  const Case cases[] = {
      {{"points", "add", "firstname=Frank", "mailaka=2:240/100.7", "fee_due=yes", "fee=5,00",
        "account=12,00"}, "2:240/100.7", "2027-03-01"},
      {{"points", "set", ".7", "account=30,00"}, "2:240/100.7", "2027-07-01"},
      {{"points", "set", ".7", "fee=10,00"}, "2:240/100.7", "2027-04-01"},
      {{"points", "set", ".7", "account=-1,00"}, "2:240/100.7", ""},
      {{"points", "set", ".1", "fee=5,00", "paid_till=2030-01-01"}, "2:240/100.1", "2030-01-01"},
  };
  for (const Case& c : cases) {
    RunResult r = Kvx(c.args);
    ASSERT_EQ(r.exit_code, 0) << c.args[1] << r.err;
    const json p = Point(c.point);
    // An empty expected text stands for no date at all, which the export writes as null.
    if (*c.paid_till) EXPECT_EQ(p["paid_till"], c.paid_till) << c.args.back();
    else EXPECT_TRUE(p["paid_till"].is_null()) << c.args.back();
  }
}

TEST_F(SafeEditTest, AmbiguousNamesListTheCandidatesAndChangeNothing) {
  // A second Anna makes the first name ambiguous.
  ASSERT_EQ(Kvx({"points", "add", "firstname=Anna", "name=Andere", "mailaka=2:240/100.8"}).exit_code, 0);
  const std::vector<std::string> before = Snapshot();
  RunResult r = Kvx({"points", "pay", "anna", "5,00"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("\"anna\" fits 2 points; name one by its address:\n  2:240/100.1 (Anna Beispiel)\n"
                       "  2:240/100.8 (Anna Andere)"),
            std::string::npos) << r.err;
  EXPECT_EQ(Snapshot(), before);
  // First name and surname together fit one point again, so the longer name is enough without the
  // address.
  RunResult show = Kvx({"points", "show", "anna andere"});
  EXPECT_EQ(show.exit_code, 0) << show.err;
}

}  // namespace
}  // namespace kvx::testing
