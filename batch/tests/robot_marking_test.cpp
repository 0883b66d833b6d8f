// Each request is answered once: kvx_com records the requests it answered in
// the journal; --mark-answered also gives them the Received attribute and
// skips marked ones; --answer-every-run answers them all on every run.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "robot_fixture.h"

namespace kvx::testing {
namespace {

const _netaddr kNode = Addr(2, 240, 100, 0);

// The header without the attributes, to see that marking changed nothing else.
std::string HeaderBytesBesideAttr(XMSG h) {
  h.attr = 0;
  return Bytes(&h, sizeof h);
}

class Marking : public ::testing::TestWithParam<bool> {
 protected:
  Marking() {
    if (GetParam()) {
      inst.setup.netmail_is_msg = 0;
      Put(inst.setup.netmail_path, inst.dir / "netmail/netmail");
    }
    inst.AddPoint("Anna", "Beispiel", "2:240/100.7", "geheim");
    inst.AddPoint("Bert", "", "2:240/100.8", "bertpw");
    inst.AddPoint("Carl", "Clever", "2:240/100.9", "carlpw");
  }
  RobotInstallation inst;
};

TEST_P(Marking, AnsweredRequestsAreMarkedAndAnsweredOnce) {
  inst.WriteKeywords({Keyword("INFO", inst.Template("info.tpl"), 1)});
  inst.WriteAll();
  ASSERT_TRUE(inst.Post(Addr(2, 240, 100, 7), kNode, "KVX", "geheim", "INFO\r"));   // 1 letter
  ASSERT_TRUE(inst.Post(Addr(2, 240, 100, 8), kNode, "KVX", "falsch", "INFO\r"));   // 2 wrong pw
  ASSERT_TRUE(inst.Post(Addr(2, 240, 100, 55), kNode, "KVX", "x", "INFO\r"));       // 3 no point
  ASSERT_TRUE(inst.Post(Addr(2, 240, 100, 9), kNode, "Hans", "carlpw", "INFO\r"));  // 4 no request
  {  // 5: Carl's request, marked already (by an earlier run or a reader)
    XMSG h{};
    h.attr = MSGPRIVATE | MSGREAD;
    std::strcpy(h.to, "KVX");
    std::strcpy(h.subj, "carlpw");
    h.orig = Addr(2, 240, 100, 9);
    h.dest = kNode;
    AreaAccess a(inst.AreaPath(), inst.AreaType());
    ASSERT_TRUE(a.Write(h, "INFO\r"));
  }
  const std::vector<Netmail> before = inst.Netmails();
  ASSERT_EQ(before.size(), 5u);

  RunResult r = inst.RunBatch({"--mark-answered"});
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  std::vector<Netmail> after = inst.Netmails();
  ASSERT_EQ(after.size(), 7u) << r.out;
  EXPECT_STREQ(after[5].hdr.to, "Anna Beispiel");
  EXPECT_STREQ(after[6].hdr.subj, "Falsches Passwort !!!");
  const bool marked[] = {true, true, false, false, true};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((after[i].hdr.attr & MSGREAD) != 0, marked[i]) << "message " << i + 1;
    EXPECT_EQ(after[i].hdr.attr & ~MSGREAD, before[i].hdr.attr & ~MSGREAD) << i + 1;
    EXPECT_EQ(HeaderBytesBesideAttr(after[i].hdr), HeaderBytesBesideAttr(before[i].hdr)) << i + 1;
    EXPECT_EQ(after[i].text, before[i].text) << i + 1;
    EXPECT_EQ(after[i].ctrl, before[i].ctrl) << i + 1;
  }
  // The replies themselves are not marked.
  EXPECT_EQ(after[5].hdr.attr & MSGREAD, 0u);

  // A second marking run answers nothing.
  r = inst.RunBatch({"--mark-answered"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(inst.Netmails().size(), 7u) << r.out;

  // A run without the option goes by the journal alone: what it answered
  // stays answered, and Carl's request, which a reader marked but nobody
  // answered, gets its answer now.
  r = inst.RunBatch();
  EXPECT_EQ(r.exit_code, 2);
  after = inst.Netmails();
  ASSERT_EQ(after.size(), 8u) << r.out;
  EXPECT_STREQ(after[7].hdr.to, "Carl Clever");
  r = inst.RunBatch();
  EXPECT_EQ(inst.Netmails().size(), 8u) << r.out;

  // --answer-every-run answers every request again, the marked ones too.
  r = inst.RunBatch({"--answer-every-run"});
  EXPECT_EQ(r.exit_code, 2);
  after = inst.Netmails();
  ASSERT_EQ(after.size(), 11u) << r.out;
  EXPECT_STREQ(after[10].hdr.to, "Carl Clever");
}

TEST_P(Marking, ARequestWhoseLetterFailedStaysUnmarked) {
  inst.WriteKeywords({Keyword("INFO", inst.Template("missing.tpl"), 1)});
  inst.WriteAll();
  ASSERT_TRUE(inst.Post(Addr(2, 240, 100, 7), kNode, "KVX", "geheim", "INFO\r"));
  RunResult r = inst.RunBatch({"--mark-answered"});
  EXPECT_NE(r.out.find("NICHT verschickt"), std::string::npos) << r.out;
  EXPECT_EQ(inst.Netmails()[0].hdr.attr & MSGREAD, 0u);

  // Once the template is there, the next run answers and marks it.
  WriteFile(inst.Template("missing.tpl"), "Info\n\nHallo @D$FIRSTNAME@\n");
  r = inst.RunBatch({"--mark-answered"});
  const std::vector<Netmail> all = inst.Netmails();
  ASSERT_EQ(all.size(), 2u) << r.out;
  EXPECT_NE(all[0].hdr.attr & MSGREAD, 0u);
}

// The answer to a wrong password that could not be written (the *.MSG
// file's link into the area fails): the run says so, the request stays
// unmarked, and the next run answers it once.
TEST(MarkingFault, ARequestWhoseWrongPasswordAnswerFailedStaysUnmarked) {
  RobotInstallation inst;
  inst.AddPoint("Bert", "", "2:240/100.8", "bertpw");
  inst.WriteKeywords({});
  inst.WriteAll();
  ASSERT_TRUE(inst.Post(Addr(2, 240, 100, 8), kNode, "KVX", "falsch", "INFO\r"));
  RunOptions opt;
  opt.faketime = kToday;
  opt.env["KVX_PATH"] = inst.dir.path();
  RunResult r = RunWithFault({BinDir() + "/kvx_com", "--mark-answered"}, opt, "linkat",
                             "error=ENOSPC", 1);
  EXPECT_EQ(r.exit_code, 5) << r.out;
  ASSERT_EQ(inst.Netmails().size(), 1u) << r.out;
  EXPECT_EQ(inst.Netmails()[0].hdr.attr & MSGREAD, 0u);

  r = inst.RunBatch({"--mark-answered"});
  EXPECT_EQ(r.exit_code, 2) << r.out;
  r = inst.RunBatch({"--mark-answered"});
  const std::vector<Netmail> all = inst.Netmails();
  ASSERT_EQ(all.size(), 2u) << r.out;
  EXPECT_NE(all[0].hdr.attr & MSGREAD, 0u);
  EXPECT_STREQ(all[1].hdr.subj, "Falsches Passwort !!!");
}

// Without --mark-answered: three runs (the first a full run, then runs that
// only answer) give each request one answer, the wrong password included;
// a new request from the same point with the same text but its own MSGID
// is a request of its own.
TEST_P(Marking, EachRequestIsAnsweredOnceOverThreeRuns) {
  inst.setup.last_run = {};
  inst.WriteKeywords({Keyword("INFO", inst.Template("info.tpl"), 1)});
  inst.WriteAll(false);
  ASSERT_TRUE(inst.Post(Addr(2, 240, 100, 7), kNode, "KVX", "geheim", "INFO\r"));
  ASSERT_TRUE(inst.Post(Addr(2, 240, 100, 8), kNode, "KVX", "falsch", "INFO\r"));
  for (int run = 0; run < 3; ++run) {
    const RunResult r = inst.RunBatch();
    EXPECT_EQ(r.exit_code, run == 0 ? 0 : 2) << r.out << r.err;
    EXPECT_EQ(inst.Netmails().size(), 4u) << "run " << run + 1 << "\n" << r.out;
  }
  {
    XMSG h{};
    h.attr = MSGPRIVATE;
    std::strcpy(h.to, "KVX");
    std::strcpy(h.subj, "geheim");
    h.orig = Addr(2, 240, 100, 7);
    h.dest = kNode;
    AreaAccess a(inst.AreaPath(), inst.AreaType());
    ASSERT_TRUE(a.Write(h, "INFO\r", "\x01MSGID: 2:240/100.7 0000abcd"));
  }
  const RunResult r = inst.RunBatch();
  EXPECT_EQ(r.exit_code, 2);
  const std::vector<Netmail> all = inst.Netmails();
  ASSERT_EQ(all.size(), 6u) << r.out;
  EXPECT_STREQ(all[5].hdr.to, "Anna Beispiel");
  // The journal says what each request got.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((inst.dir / "journal.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT number, answer FROM answered_requests ORDER BY rowid",
                               -1, &q, nullptr),
            SQLITE_OK);
  std::vector<std::string> rows;
  while (sqlite3_step(q) == SQLITE_ROW)
    rows.push_back(std::to_string(sqlite3_column_int(q, 0)) + " " +
                   reinterpret_cast<const char*>(sqlite3_column_text(q, 1)));
  sqlite3_finalize(q);
  sqlite3_close(db);
  ASSERT_EQ(rows.size(), 3u);
  // The number in the area: the file's number of a *.MSG area.
  EXPECT_EQ(rows[0], (GetParam() ? "1" : "2") + std::string(" Brief ") + inst.Template("info.tpl") +
                         " an 2:240/100.7; ");
  EXPECT_EQ(rows[1].substr(rows[1].find(' ')), " Falsches Passwort an 2:240/100.8; ");
}

// The timer every ten minutes: --requests-only answers on a day whose daily
// jobs have not run yet and with a month's fees due, and leaves both to the
// daily run (no letter of a job, no deduction, setup and points untouched).
TEST_P(Marking, RequestsOnlyLeavesTheDayAndTheFeesToTheDailyRun) {
  inst.setup.last_run = {15, 12, 2026};
  inst.setup.fee_month = 11;
  inst.setup.monthinfo_day = 16;
  Put(inst.setup.templates[kTplMonthInfo], inst.Template("info.tpl"));
  inst.points[0].want_monthinfo = 1;
  inst.points[0].fee_due = 1;
  Put(inst.points[0].fee, "5,00");
  inst.WriteKeywords({Keyword("INFO", inst.Template("hilfe.tpl"), 1)});
  inst.WriteAll(false);
  ASSERT_TRUE(inst.Post(Addr(2, 240, 100, 7), kNode, "KVX", "geheim", "INFO\r"));
  const std::string setup = ReadFile(inst.dir / "setup.dat");
  const std::string points = ReadFile(inst.dir / "points.dat");
  RunResult r = inst.RunBatch({"--requests-only"});
  EXPECT_EQ(r.exit_code, 2) << r.out;
  EXPECT_EQ(r.out.find("Beitrag"), std::string::npos) << r.out;
  std::vector<Netmail> all = inst.Netmails();
  ASSERT_EQ(all.size(), 2u) << r.out;
  EXPECT_STREQ(all[1].hdr.subj, "Hilfe");
  EXPECT_EQ(ReadFile(inst.dir / "setup.dat"), setup);
  EXPECT_EQ(ReadFile(inst.dir / "points.dat"), points);

  // The daily run at its time does the day and the fees, and does not
  // answer the request a second time.
  r = inst.RunBatch();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Beitrag f\x81r 1 Monat(e) abgezogen."), std::string::npos) << r.out;
  all = inst.Netmails();
  ASSERT_EQ(all.size(), 3u) << r.out;
  EXPECT_STREQ(all[2].hdr.subj, "Information auf Anfrage");
}

// A journal that cannot be used stops the robot before it answers anything:
// answering without it would answer again on every run.
TEST_P(Marking, NoAnswerWithoutAJournal) {
  inst.setup.log_on = 1;
  inst.WriteKeywords({Keyword("INFO", inst.Template("info.tpl"), 1)});
  inst.WriteAll();
  ASSERT_EQ(mkdir((inst.dir / "journal.db").c_str(), 0755), 0);
  ASSERT_TRUE(inst.Post(Addr(2, 240, 100, 7), kNode, "KVX", "geheim", "INFO\r"));
  const RunResult r = inst.RunBatch();
  EXPECT_NE(r.out.find("Anfragen nicht beantwortet"), std::string::npos) << r.out;
  EXPECT_EQ(inst.Netmails().size(), 1u);
  EXPECT_NE(ReadFile(inst.dir / "kvx.log").find("Journal nicht"), std::string::npos);
}

// A later run reads a Squish or JAM base only from where the last complete
// scan ended; a tosser that renumbers the base never hides a request from
// it, whether the marked id now belongs to another message or new mail was
// put before the marked message and the ids started again.
TEST(ScanMark, LaterRunsReadOnlyNewMailAndRenumberingHidesNoRequest) {
  struct Renumbering {
    const char* what;
    // The base's messages after the tosser, from those before it (A, its
    // answer, B, its answer) and the new requests.
    std::vector<size_t> keep_before;  // indexes into the old messages; SIZE_MAX: new request
    size_t answered;                  // letters the next run writes
  };
  constexpr size_t kNew = SIZE_MAX, kFiller = SIZE_MAX - 1;
  const Renumbering cases[] = {
      {"the marked id is another message now", {2, 3, kNew, kNew, kNew}, 3},
      {"new mail before the marked message, ids started again", {kNew, kFiller, 2}, 1},
  };
  for (const bool jam : {false, true}) {
    for (const Renumbering& c : cases) {
      SCOPED_TRACE(std::string(jam ? "JAM: " : "Squish: ") + c.what);
      RobotInstallation inst;
      if (jam) {
        inst.UseJam();
      } else {
        inst.setup.netmail_is_msg = 0;
        Put(inst.setup.netmail_path, inst.dir / "netmail/netmail");
      }
      inst.AddPoint("Anna", "Beispiel", "2:240/100.7", "geheim");
      inst.AddPoint("Bert", "", "2:240/100.8", "bertpw");
      inst.WriteKeywords({Keyword("INFO", inst.Template("info.tpl"), 1)});
      inst.WriteAll();
      const uint16_t type = inst.AreaType();
      ASSERT_EQ(type, jam ? MSGTYPE_JAM : MSGTYPE_SQUISH);

      ASSERT_TRUE(inst.Post(Addr(2, 240, 100, 7), kNode, "KVX", "geheim", "INFO\r"));
      RunResult r = inst.RunBatch();
      ASSERT_EQ(inst.Netmails().size(), 2u) << r.out;
      EXPECT_EQ(r.out.find("Neu seit dem letzten Lauf"), std::string::npos) << r.out;
      ASSERT_TRUE(inst.Post(Addr(2, 240, 100, 8), kNode, "KVX", "bertpw", "INFO\r"));
      r = inst.RunBatch();
      // Read: the first answer and Bert's request; Anna's request is not.
      EXPECT_NE(r.out.find("Neu seit dem letzten Lauf: 2"), std::string::npos) << r.out;
      const std::vector<Netmail> old = inst.Netmails();
      ASSERT_EQ(old.size(), 4u) << r.out;

      // The tosser builds the base anew.
      for (const char* ext : {".sqd", ".sqi", ".jhr", ".jdt", ".jdx", ".jlr"})
        std::remove((inst.AreaPath() + ext).c_str());
      {
        AreaAccess a(inst.AreaPath(), type);
        int serial = 0;
        for (size_t k : c.keep_before) {
          if (k == kNew || k == kFiller) {
            XMSG h{};
            h.attr = MSGPRIVATE;
            std::strcpy(h.from, "Punkt");
            std::strcpy(h.to, k == kNew ? "KVX" : "Hans");
            std::strcpy(h.subj, "geheim");
            h.orig = Addr(2, 240, 100, 7);
            h.dest = kNode;
            h.date_written.date = MSGAPI_MKDATE(16, 12, 2026);
            h.date_arrived = h.date_written;
            ASSERT_TRUE(a.Write(h, "INFO\rnoch einmal " + std::to_string(serial++) + "\r"));
          } else {
            ASSERT_TRUE(a.Write(old[k].hdr, old[k].text, old[k].ctrl));
          }
        }
      }
      const size_t posted = c.keep_before.size();
      r = inst.RunBatch();
      EXPECT_EQ(inst.Replies(posted).size(), c.answered) << r.out;
      // And once only.
      r = inst.RunBatch();
      EXPECT_EQ(inst.Replies(posted).size(), c.answered) << r.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothAreaKinds, Marking, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Squish" : "Msg";
                         });

}  // namespace
}  // namespace kvx::testing
