// The request robot, run as the sysop runs kvx_com: requests are posted into
// the netmail area, the replies are read back from it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "robot_fixture.h"

namespace kvx::testing {
namespace {

// Drives kvx_com from outside: a test prepares an installation, posts messages into its netmail
// area, runs the program and judges it by its exit code, its output, kvx.log and the letters it
// added to the area. The order matters in these tests: settings, points and keywords come first,
// then WriteAll, then the posts and the run. Replies(n) is given the number of messages that were
// in the area before the run, so that the letters after them can be checked. The cases cover the
// password check, the keyword search, programs started by a keyword, and scans that end early or
// meet damaged files.
const _netaddr kNode = Addr(2, 240, 100, 0);
const _netaddr kAnna = Addr(2, 240, 100, 7);
const _netaddr kBert = Addr(2, 240, 100, 8);
const _netaddr kCarl = Addr(2, 240, 100, 9);

// Compared as a whole with the text of the reply, so every paragraph end, the tear line and the
// missing carriage return at the end count. The greeting holds a first name, so the constant only
// fits letters to Anna.
const char kWrongPasswordText[] =
    "Hallo Anna!\r\rDu hast fuer Deine Anfrage ein falsches Passwort benutzt !\r"
    "Du musst Deine Anfrage erneut verschicken und diesmal darauf achten, dass im Subjekt "
    "Dein Passwort fuer den Mailzugriff steht.\r\rBye Bye\rDein Verwaltungsprogramm\r"
    "\r--- Korvex 1.3";

// Every test gets its own installation with three points that have a password, so numbers of
// messages and replies start from an empty area. The constructor only fills inst; tests can still
// change the setup or add points before they call WriteAll.
class Robot : public ::testing::Test {
 protected:
  Robot() {
    // Log() reads kvx.log, which the tests check beside the screen output.
    inst.setup.log_on = 1;
    inst.AddPoint("Anna", "Beispiel", "2:240/100.7", "geheim");
    inst.AddPoint("Bert", "", "2:240/100.8", "bertpw");
    inst.AddPoint("Carl", "Clever", "2:240/100.9", "carlpw");
  }

  // Exit code 2 is the normal result here because the day counts as already done and the run only
  // answers requests. The two output checks hold for scans that end early as well: a missing
  // template or program still leads to "Fertig.". The checks are EXPECTs, so a failure still
  // returns the result and the test goes on.
  RunResult Run(int exit_code = 2) {
    RunResult r = inst.RunBatch();
    EXPECT_EQ(r.exit_code, exit_code) << r.out << r.err;
    EXPECT_NE(r.out.find("************ Scanne Netmails ************\n"), std::string::npos);
    EXPECT_NE(r.out.find("Fertig.\n\n"), std::string::npos);
    return r;
  }

  std::string Log() const { return ReadFile(inst.dir / "kvx.log"); }

  RobotInstallation inst;
};

// Does not use the fixture, since each of the three area types needs an installation of its own; a
// shared one would carry messages and settings into the next round.
TEST(RobotAreas, RequestAnsweredWithTheKeywordsLetter) {
  for (uint16_t type : {MSGTYPE_SDM, MSGTYPE_SQUISH, MSGTYPE_JAM}) {
    SCOPED_TRACE(AreaTypeName(type));
    RobotInstallation inst;
    inst.setup.log_on = 1;
    // Only the *.MSG type sets the flag. Squish and JAM both clear it and need a path that names a
    // message base instead of a directory.
    inst.setup.netmail_is_msg = type == MSGTYPE_SDM ? 1 : 0;
    if (type != MSGTYPE_SDM) Put(inst.setup.netmail_path, inst.dir / "netmail/netmail");
    if (type == MSGTYPE_JAM) inst.UseJam();
    // Needed for the MSGID check on the reply's control lines below.
    inst.setup.use_msgid = 1;
    inst.AddPoint("Anna", "Beispiel", "2:240/100.7", "geheim");
    inst.WriteKeywords({Keyword("INFO", inst.Template("info.tpl"), 1)});
    inst.WriteAll();
    // The text is longer than the keyword: INFO only has to occur in it, not to be all of it.
    ASSERT_TRUE(inst.Post(kAnna, kNode, "KVX", "geheim", "INFO bitte\r"));

    RunResult r = inst.RunBatch();
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.out.find("Anzahl der Netmails: 1\n"), std::string::npos) << r.out;
    // A letter sent for a keyword is reported with the same "Monatsinfo an:" line as here in all
    // tests, so its absence elsewhere shows that no such letter went out.
    EXPECT_NE(r.out.find("Monatsinfo an: Anna Beispiel, 2:240/100.7\n"), std::string::npos);
    const std::string log = ReadFile(inst.dir / "kvx.log");
    EXPECT_NE(log.find("KVX Scanne Netmails:"), std::string::npos) << log;
    EXPECT_NE(log.find("KVX Monatsinfo an: Anna Beispiel, 2:240/100.7"), std::string::npos);
    EXPECT_NE(log.find("KVX Fertig."), std::string::npos);

    // One message was posted, so the reply is whatever follows the first message.
    std::vector<Netmail> replies = inst.Replies(1);
    ASSERT_EQ(replies.size(), 1u);
    const Netmail& m = replies[0];
    EXPECT_STREQ(m.hdr.to, "Anna Beispiel");
    EXPECT_STREQ(m.hdr.from, "Hans Muster");
    EXPECT_STREQ(m.hdr.subj, "Information auf Anfrage");
    EXPECT_EQ(AddressKeyOf(m.hdr.dest), AddressKeyOf(kAnna));
    EXPECT_EQ(AddressKeyOf(m.hdr.orig), AddressKeyOf(kNode));
    EXPECT_NE(m.text.find("Hallo Anna,"), std::string::npos) << m.text;
    EXPECT_NE(m.ctrl.find("MSGID: 2:240/100 "), std::string::npos) << m.ctrl;

    // The request itself is left as it was.
    const Netmail req = inst.Netmails()[0];
    EXPECT_STREQ(req.hdr.to, "KVX");
    EXPECT_EQ(req.text, "INFO bitte\r");
  }
}

TEST_F(Robot, WrongPasswordGetsTheFixedLetter) {
  // These two switches lead to the private, crash and hold bits checked below.
  inst.setup.robot_attr_private = 1;
  inst.setup.robot_attr_direct = 1;
  inst.setup.attr_local = 1;  // the letters' switches do not apply
  inst.setup.use_msgid = 1;
  inst.WriteKeywords({Keyword("INFO", inst.Template("info.tpl"), 1)});
  inst.WriteAll();
  // Near misses of "geheim": a trailing space, other case, an empty subject and another point's
  // valid password. The last one has 71 characters, which with its NUL fills the 72-byte subject
  // field.
  const std::vector<std::string> subjects = {"falsch", "geheim ", "GEHEIM", "", "bertpw",
                                             std::string(71, 'g')};
  // All six come from the same point with the same text, yet each must get its own letter.
  for (const std::string& s : subjects) ASSERT_TRUE(inst.Post(kAnna, kNode, "KVX", s, "INFO"));

  RunResult r = Run();
  std::vector<Netmail> replies = inst.Replies(subjects.size());
  ASSERT_EQ(replies.size(), subjects.size()) << r.out;
  EXPECT_EQ(Count(r.out, "Falsches Passwort : Anna Beispiel, 2:240/100.7\n"), 6) << r.out;
  EXPECT_EQ(r.out.find("Monatsinfo"), std::string::npos);
  // The leading "!" and the time belong to the expected log line; the run's clock stands at 16
  // December 2026, 10:00:00.
  EXPECT_EQ(Count(Log(), "! 16 Dec 10.00.00 KVX Falsches Passwort : Anna Beispiel, 2:240/100.7"),
            6)
      << Log();
  for (const Netmail& m : replies) {
    // The sent and local bits are masked out before the comparison; all other bits must match
    // exactly.
    EXPECT_EQ(m.hdr.attr & ~(MSGSENT | MSGLOCAL), MSGPRIVATE | MSGCRASH | MSGHOLD);
    EXPECT_STREQ(m.hdr.from, "KVX");
    EXPECT_STREQ(m.hdr.to, "Anna Beispiel");
    EXPECT_STREQ(m.hdr.subj, "Falsches Passwort !!!");
    EXPECT_EQ(AddressKeyOf(m.hdr.dest), AddressKeyOf(kAnna));
    EXPECT_EQ(AddressKeyOf(m.hdr.orig), AddressKeyOf(kNode));
    EXPECT_EQ(m.hdr.date_written.date, MSGAPI_MKDATE(16, 12, 2026));
    EXPECT_EQ(m.hdr.date_written.time, MSGAPI_MKTIME(10, 0, 0));
    EXPECT_EQ(m.text, kWrongPasswordText);
    // Control lines are joined by \x01, so the one after the version shows that the PID line ends
    // there.
    EXPECT_NE(m.ctrl.find("\x01PID: KVX V1.3\x01"), std::string::npos) << m.ctrl;
    EXPECT_NE(m.ctrl.find("\x01MSGID: 2:240/100 "), std::string::npos) << m.ctrl;
    // INTL carries zone, net and node only. Anna's point number is missing from it, which makes
    // both addresses read 2:240/100.
    EXPECT_NE(m.ctrl.find("\x01INTL 2:240/100 2:240/100"), std::string::npos) << m.ctrl;
  }
}

// The empty subject equals the empty password, so a plain comparison would let the request
// through. The empty keyword would then match and send a letter; getting the wrong-password letter
// instead proves the refusal comes first.
TEST_F(Robot, APointWithoutPasswordIsNeverServed) {
  inst.AddPoint("Emil", "Ohne", "2:240/100.10", "");
  inst.WriteKeywords({Keyword("", inst.Template("info.tpl"), 1)});
  inst.WriteAll();
  ASSERT_TRUE(inst.Post(Addr(2, 240, 100, 10), kNode, "KVX", "", "INFO"));
  RunResult r = Run();
  std::vector<Netmail> replies = inst.Replies(1);
  ASSERT_EQ(replies.size(), 1u) << r.out;
  EXPECT_STREQ(replies[0].hdr.subj, "Falsches Passwort !!!");
  EXPECT_EQ(r.out.find("Monatsinfo"), std::string::npos);
}

// The request goes to 1:100/5, the node of Dora's own address, not to 2:240/100, and the reply
// must come from there. Without a last name the recipient is "Dora" with no trailing space. No
// keywords are written, as a refusal does not need them.
TEST_F(Robot, WrongPasswordToAPointWithoutLastNameInAnotherZone) {
  inst.AddPoint("Dora", "", "1:100/5.3", "dorapw");
  inst.WriteAll();
  ASSERT_TRUE(inst.Post(Addr(1, 100, 5, 3), Addr(1, 100, 5, 0), "KVX", "x", "INFO"));
  Run();
  std::vector<Netmail> replies = inst.Replies(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_STREQ(replies[0].hdr.to, "Dora");
  // Position 0 means the text has to start with the greeting, not just contain it.
  EXPECT_EQ(replies[0].text.find("Hallo Dora!\r"), 0u);
  EXPECT_EQ(AddressKeyOf(replies[0].hdr.dest), AddressKeyOf(Addr(1, 100, 5, 3)));
  EXPECT_EQ(AddressKeyOf(replies[0].hdr.orig), AddressKeyOf(Addr(1, 100, 5, 0)));
}

TEST_F(Robot, MessagesThatAreNoRequestsAreIgnoredSilently) {
  // An empty keyword matches any text, so a missing reply can only come from the recipient or the
  // addresses, not from the keyword search.
  inst.WriteKeywords({Keyword("", inst.Template("info.tpl"), 1)});
  inst.WriteAll();
  struct Case {
    _netaddr orig, dest;
    const char* to;
  } cases[] = {
      {kAnna, kNode, "kvx"},
      {kAnna, kNode, "KVX "},
      {kAnna, kNode, " KVX"},
      {kAnna, kAnna, "KVX"},                         // to the point's own address
      {kAnna, Addr(2, 240, 101, 0), "KVX"},          // to another node
      {Addr(2, 240, 100, 42), kNode, "KVX"},         // no point has this address
      {Addr(2, 240, 200, 0), Addr(0, 0, 0, 0), "KVX"},  // a node without uplink
      {Addr(65535, 65535, 65535, 65535), Addr(65535, 65535, 65535, 0), "KVX"},
      {Addr(0, 0, 0, 0), Addr(0, 0, 0, 0), "KVX"},
  };
  // The subject is Anna's real password, so her cases would be served if name and destination were
  // right.
  for (const Case& c : cases) ASSERT_TRUE(inst.Post(c.orig, c.dest, c.to, "geheim", "INFO"));

  RunResult r = Run();
  // The count covers messages in the area, not requests: all nine are counted though none is
  // answered.
  EXPECT_NE(r.out.find("Anzahl der Netmails: 9\n"), std::string::npos) << r.out;
  EXPECT_EQ(inst.Netmails().size(), 9u);
  EXPECT_EQ(r.out.find("Falsches"), std::string::npos);
  EXPECT_EQ(r.out.find("Monatsinfo"), std::string::npos);
  EXPECT_EQ(Log().find("Falsches"), std::string::npos);
}

// The text "INFO NIX" contains INFO, NIX and INF. The first and third entries each send a letter,
// in file order; NIX with kind 2 and the second INFO with kind 7 send none. That makes two replies
// from four matching entries, and shows that a match does not stop the search.
TEST_F(Robot, EveryMatchingKeywordInFileOrder) {
  inst.WriteKeywords({Keyword("INFO", inst.Template("info.tpl"), 1),
                      Keyword("NIX", inst.Template("info.tpl"), 2),
                      Keyword("INF", inst.Template("hilfe.tpl"), 1),
                      Keyword("INFO", inst.Template("info.tpl"), 7)});
  inst.WriteAll();
  ASSERT_TRUE(inst.Post(kAnna, kNode, "KVX", "geheim", "INFO NIX"));
  Run();
  std::vector<Netmail> replies = inst.Replies(1);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_STREQ(replies[0].hdr.subj, "Information auf Anfrage");
  EXPECT_STREQ(replies[1].hdr.subj, "Hilfe");
}

TEST_F(Robot, KeywordsAreLookedForInTheFirst20Characters) {
  inst.WriteKeywords({Keyword("INFO", inst.Template("info.tpl"), 1)});
  inst.WriteAll();
  struct Case {
    std::string text;
    bool answered;
  } cases[] = {
      {"INFO", true},
      {std::string(16, '.') + "INFO", true},        // characters 17 to 20
      {std::string(17, '.') + "INFO", false},       // ends at character 21
      {std::string(20, '.') + "INFO", false},       // starts at character 21
      {"info", false},                              // compared with case
      {std::string("IN\0FO", 5), false},            // the text ends at a NUL
      {"", false},
      {"\x01" "FMPT 7\rINFO", true},                // control lines are not text
  };
  // Each case runs in a new installation that borrows the fixture's points, so one message is
  // posted and Replies(1) holds only that case's answer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RobotInstallation one;
    one.points = inst.points;
    one.WriteKeywords({Keyword("INFO", one.Template("info.tpl"), 1)});
    one.WriteAll();
    ASSERT_TRUE(one.Post(kAnna, kNode, "KVX", "geheim", c.text));
    RunResult r = one.RunBatch();
    // The exit code is the same whether or not a keyword was found; an unanswered text is not an
    // error.
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(one.Replies(1).size(), c.answered ? 1u : 0u) << r.out;
  }
}

// Bert's request has no text at all and still matches. Carl's is refused before keywords matter,
// so he gets the wrong-password letter and not the help text. Replies follow the order of the
// requests.
TEST_F(Robot, AnEmptyKeywordMatchesEveryRequestWithTheRightPassword) {
  inst.WriteKeywords({Keyword("", inst.Template("hilfe.tpl"), 1)});
  inst.WriteAll();
  ASSERT_TRUE(inst.Post(kAnna, kNode, "KVX", "geheim", "irgendwas"));
  ASSERT_TRUE(inst.Post(kBert, kNode, "KVX", "bertpw", ""));
  ASSERT_TRUE(inst.Post(kCarl, kNode, "KVX", "falsch", "x"));
  Run();
  std::vector<Netmail> replies = inst.Replies(3);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_STREQ(replies[0].hdr.subj, "Hilfe");
  EXPECT_STREQ(replies[0].hdr.to, "Anna Beispiel");
  EXPECT_STREQ(replies[1].hdr.subj, "Hilfe");
  EXPECT_STREQ(replies[1].hdr.to, "Bert");
  EXPECT_STREQ(replies[2].hdr.subj, "Falsches Passwort !!!");
}

// A wrong password between requests does not stop the scan; the replies of
// one scan are not examined by it, and with --answer-every-run every later
// run answers again.
TEST_F(Robot, RequestsAreAnsweredOnEveryRunWhenAsked) {
  // WriteAll(false) goes with this: tests that set last_run themselves pass false.
  inst.setup.last_run = {};  // the first run of the day is a full run
  inst.WriteKeywords({Keyword("INFO", inst.Template("info.tpl"), 1)});
  inst.WriteAll(false);
  ASSERT_TRUE(inst.Post(kAnna, kNode, "KVX", "geheim", "INFO"));
  ASSERT_TRUE(inst.Post(kBert, kNode, "KVX", "falsch", "INFO"));
  ASSERT_TRUE(inst.Post(kCarl, kNode, "KVX", "carlpw", "INFO"));

  RunResult first = inst.RunBatch();
  EXPECT_EQ(first.exit_code, 0) << first.out;
  EXPECT_NE(first.out.find("Anzahl der Netmails: 3\n"), std::string::npos) << first.out;
  std::vector<Netmail> replies = inst.Replies(3);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_STREQ(replies[0].hdr.to, "Anna Beispiel");
  EXPECT_STREQ(replies[1].hdr.subj, "Falsches Passwort !!!");
  EXPECT_STREQ(replies[1].hdr.to, "Bert");
  EXPECT_STREQ(replies[2].hdr.to, "Carl Clever");
  // The scan is the last thing a full run does before saving.
  EXPECT_LT(first.out.find("Scanne Netmails"), first.out.find("Monatsinfo an: Carl"));

  RunResult second = inst.RunBatch({"--answer-every-run"});
  // Three requests and the three replies of the first run make six. The replies are addressed to
  // the points, not to KVX, so the second run adds only three more.
  EXPECT_NE(second.out.find("Anzahl der Netmails: 6\n"), std::string::npos) << second.out;
  replies = inst.Replies(6);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_STREQ(replies[0].hdr.to, "Anna Beispiel");
  EXPECT_STREQ(replies[1].hdr.to, "Bert");
  EXPECT_STREQ(replies[2].hdr.to, "Carl Clever");
}

// One request is checked against both records. "geheim" is wrong for Zwilling, whose password is
// "anderes", and right for Beispiel, so the single message produces a refusal and a letter.
TEST_F(Robot, TwoPointsWithTheSameAddressAreBothServed) {
  inst.AddPoint("Anna", "Zwilling", "2:240/100.7", "anderes");
  inst.WriteKeywords({Keyword("INFO", inst.Template("info.tpl"), 1)});
  inst.WriteAll();
  ASSERT_TRUE(inst.Post(kAnna, kNode, "KVX", "geheim", "INFO"));
  RunResult r = Run();
  std::vector<Netmail> replies = inst.Replies(1);
  ASSERT_EQ(replies.size(), 2u) << r.out;
  // The database is read into the list back to front: the later record first.
  EXPECT_STREQ(replies[0].hdr.subj, "Falsches Passwort !!!");
  EXPECT_STREQ(replies[0].hdr.to, "Anna Zwilling");
  EXPECT_STREQ(replies[1].hdr.subj, "Information auf Anfrage");
}

// A script that writes its arguments, one per line, into the file named by
// its first argument.
std::string ArgumentScript(const RobotInstallation& inst) {
  const std::string path = inst.dir / "args.sh";
  // The script writes to a temporary name and renames it at the end, so whoever waits for the file
  // never finds it half written. The shift drops the output path from the recorded arguments.
  WriteFile(path,
            "#!/bin/sh\nout=\"$1\"\nshift\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > "
            "\"$out.tmp\"\nmv \"$out.tmp\" \"$out\"\n");
  // Without the execute bit the script could not be started as a program.
  chmod(path.c_str(), 0755);
  return path;
}

// The program runs detached from kvx_com; on a loaded test machine it may
// take a while to be started, so the wait is generous.
std::string WaitForFile(const std::string& path) {
  // 6000 rounds of 10 ms give about a minute at least. Running out of time is no failure here; the
  // caller's comparison of the contents decides.
  for (int i = 0; i < 6000 && !FileExists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ReadFile(path);
}

// Kind 3 starts a program. Its parameters are split at runs of spaces and tabs and passed on as
// they are: quotes stay in place, so 'drei vier' arrives as two arguments, and $(touch ...) is not
// executed.
TEST_F(Robot, ProgramStartedWithTheKeywordsParameters) {
  const std::string out = inst.dir / "args.txt";
  inst.WriteKeywords({Keyword("START", ArgumentScript(inst), 3,
                              out + "  eins\tzwei $(touch " + (inst.dir / "pwned") + ") 'drei vier'")});
  inst.WriteAll();
  // The text behind the keyword must not reach the program; the expected arguments hold the
  // keyword's parameters only.
  ASSERT_TRUE(inst.Post(kAnna, kNode, "KVX", "geheim", "START;rm -rf /tmp"));
  RunResult r = Run();
  EXPECT_EQ(r.out.find("DosExecPgm"), std::string::npos) << r.out;
  EXPECT_EQ(WaitForFile(out), "eins\nzwei\n$(touch\n" + (inst.dir / "pwned") + ")\n'drei\nvier'\n");
  // Checked after the wait, when the script has written its output; earlier, a missing file would
  // prove nothing.
  EXPECT_FALSE(FileExists(inst.dir / "pwned"));
  EXPECT_TRUE(inst.Replies(1).empty());
}

// The failed start ends the whole scan, not just this keyword: the second START entry sends Anna
// no letter, and Bert's wrong password gets no answer either. The run still finishes with its
// usual exit code and "Fertig.".
TEST_F(Robot, MissingProgramEndsTheScan) {
  inst.WriteKeywords({Keyword("START", inst.dir / "gibtsnicht", 3, "a b"),
                      Keyword("START", inst.Template("info.tpl"), 1)});
  inst.WriteAll();
  ASSERT_TRUE(inst.Post(kAnna, kNode, "KVX", "geheim", "START"));
  ASSERT_TRUE(inst.Post(kBert, kNode, "KVX", "falsch", "START"));
  RunResult r = Run();
  EXPECT_NE(r.out.find("DosExecPgm error: return code = 2\n"), std::string::npos) << r.out;
  EXPECT_TRUE(inst.Replies(2).empty());
  EXPECT_NE(Log().find("KVX Fertig."), std::string::npos);
}

// Like a missing program, a letter that cannot be made ends the scan, so Bert's later request
// stays without its refusal. The failure is reported on the screen and in the log.
TEST_F(Robot, MissingTemplateEndsTheScan) {
  inst.WriteKeywords({Keyword("INFO", inst.dir / "fehlt.tpl", 1)});
  inst.WriteAll();
  ASSERT_TRUE(inst.Post(kAnna, kNode, "KVX", "geheim", "INFO"));
  ASSERT_TRUE(inst.Post(kBert, kNode, "KVX", "falsch", "INFO"));
  RunResult r = Run();
  EXPECT_NE(r.out.find("Monatsinfo an: Anna Beispiel, 2:240/100.7 NICHT verschickt\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(Log().find("! 16 Dec 10.00.00 KVX Monatsinfo an: Anna Beispiel, 2:240/100.7 NICHT"),
            std::string::npos)
      << Log();
  EXPECT_TRUE(inst.Replies(2).empty());
}

TEST_F(Robot, KeywordFileWithAWrongVersion) {
  // The length of 10 is given because the version field contains NULs; without it the string would
  // end after "1.2".
  WriteFile(inst.dir / "setup.key",
            KeywordFileBytes({Keyword("INFO", inst.Template("info.tpl"), 1)},
                             std::string("1.2\0\0\0\0\0\0\0", 10)));
  inst.WriteAll();
  ASSERT_TRUE(inst.Post(kAnna, kNode, "KVX", "falsch", "INFO"));
  RunResult r = Run();
  // \x81 and \x94 are ü and ö in the DOS code page. The second sentence spells "fuer" out, so the
  // two spellings must not be made alike.
  EXPECT_NE(r.out.find("Die Setupdatei f\x81r die Schl\x81sselw\x94rter hat keine g\x81ltige "
                       "Versionskennung!\nKonnte die Setupdatei fuer die Schl\x81sselw\x94rter "
                       "nicht laden !\n"),
            std::string::npos)
      << r.out;
  // The scan stops before it counts messages, so even the wrong password stays unanswered.
  EXPECT_EQ(r.out.find("Anzahl der Netmails"), std::string::npos);
  EXPECT_TRUE(inst.Replies(1).empty());
  EXPECT_NE(Log().find("KVX Fertig."), std::string::npos);
}

// A missing keyword file counts as an empty list, unlike one with a wrong version. Anna's correct
// request finds no keyword and gets nothing; Bert's refusal works as usual.
TEST_F(Robot, WithoutKeywordFileOnlyWrongPasswordsAreAnswered) {
  inst.WriteAll();
  ASSERT_TRUE(inst.Post(kAnna, kNode, "KVX", "geheim", "INFO"));
  ASSERT_TRUE(inst.Post(kBert, kNode, "KVX", "falsch", "INFO"));
  Run();
  std::vector<Netmail> replies = inst.Replies(2);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_STREQ(replies[0].hdr.to, "Bert");
}

// The requests were not answered: exit 5.
TEST_F(Robot, MissingNetmailAreaIsReported) {
  // The path is left as it was for *.MSG files, so opening it as a Squish base fails.
  inst.setup.netmail_is_msg = 0;  // no Squish base there
  inst.WriteAll();
  RunResult r = Run(5);
  EXPECT_NE(r.out.find("SquishAPI: Der Messagepfad <"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Anzahl der Netmails"), std::string::npos);
}

// *.MSG files written byte for byte: a 190-byte header, then the text.
std::string MsgFile(const std::string& to, const std::string& subj, uint16_t orig_node,
                    uint16_t dest_node, const std::string& body) {
  // Fields that are not set below stay zero, which also ends every text shorter than its field.
  std::string b(190, '\0');
  // Cuts a text at the field's width and adds no NUL. A 36-character name therefore fills its
  // field completely, which the malformed cases rely on.
  auto put = [&](size_t ofs, const std::string& s, size_t width) {
    b.replace(ofs, std::min(s.size(), width), s.substr(0, width));
  };
  // Stores the low byte first: 240 becomes F0 00.
  auto word = [&](size_t ofs, uint16_t v) {
    b[ofs] = char(v & 0xFF);
    b[ofs + 1] = char(v >> 8);
  };
  put(0, "Punkt", 36);
  put(36, to, 36);
  put(72, subj, 72);
  // These 19 characters leave the last of the 20 bytes as the closing NUL.
  put(144, "15 Dec 26  10:00:00", 20);
  // The destination node comes before the origin in the header, the reverse of the parameter
  // order. The point number is not set here; callers give it in an FMPT line at the start of the
  // body.
  word(166, dest_node);
  word(168, orig_node);
  word(172, 240);  // orig net
  word(174, 240);  // dest net
  return b + body + '\0';
}

TEST_F(Robot, DamagedAndMalformedMessagesInTheArea) {
  inst.WriteKeywords({Keyword("INFO", inst.Template("info.tpl"), 1)});
  inst.WriteAll();
  const std::string dir = inst.dir / "netmail/";
  // Six bytes instead of at least 190.
  WriteFile(dir + "2.msg", "kaputt");  // shorter than a header
  // Header texts without their NUL: the name fills the whole field.
  WriteFile(dir + "3.msg", MsgFile("KVX" + std::string(33, 'X'), "geheim", 100, 100,
                                   "\x01" "FMPT 7\rINFO"));
  // A subject that fills its field: longer than any password.
  WriteFile(dir + "4.msg", MsgFile("KVX", std::string(72, 'g'), 100, 100, "\x01" "FMPT 7\rINFO"));
  // No text at all.
  WriteFile(dir + "5.msg", MsgFile("KVX", "geheim", 100, 100, "\x01" "FMPT 7\r"));
  // A proper request at the end is still answered.
  WriteFile(dir + "6.msg", MsgFile("KVX", "bertpw", 100, 100, "\x01" "FMPT 8\rINFO"));

  RunResult r = Run();
  EXPECT_NE(r.out.find("Anzahl der Netmails: 5\n"), std::string::npos) << r.out;
  // The number is the position in the area, not the file's: 2.msg is the first message. The
  // literal is split after \x94 because the f that follows would be read as another hex digit.
  EXPECT_NE(r.out.find("Fehler: Konnte Netmail #1 nicht \x94" "ffnen !\nSquishAPI: "),
            std::string::npos)
      << r.out;
  std::vector<Netmail> replies = inst.Replies(5);
  ASSERT_EQ(replies.size(), 2u) << r.out;
  EXPECT_STREQ(replies[0].hdr.subj, "Falsches Passwort !!!");
  EXPECT_STREQ(replies[0].hdr.to, "Anna Beispiel");
  EXPECT_STREQ(replies[1].hdr.subj, "Information auf Anfrage");
  EXPECT_STREQ(replies[1].hdr.to, "Bert");
}

}  // namespace
}  // namespace kvx::testing
