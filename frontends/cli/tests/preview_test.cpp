// kvx preview shows the letters that kvx_com then writes, letter for letter,
// and writes nothing itself.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "jobs_support.h"
#include "kvx_journal.h"
#include "kvxsub.h"
#include "kvx_testing.h"

namespace kvx::testing {
namespace {

namespace fs = std::filesystem;

// The demo's day: every job writes on it (a birthday, the monthly letters,
// the sysop's mail, three dunning stages, two requests).
constexpr char kDay[] = "2026-12-16";

// A stopped clock, so that the preview and the run stamp the same time.
RunOptions Frozen(const std::string& day = kDay) {
  RunOptions opt;
  opt.env["LD_PRELOAD"] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  opt.env["FAKETIME"] = day + " 10:00:00";
  opt.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  opt.unset = {"KVX_PATH"};
  return opt;
}

// Every file of the installation with its bytes; the lock files that any
// reader of ours may create are no content.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& f : fs::recursive_directory_iterator(dir)) {
    const std::string name = f.path().filename().string();
    if (!f.is_regular_file() || name == "kvx.sem" || name == "kvx_com.lock" ||
        name == "kvx_recover.lock")
      continue;
    files[f.path().string()] = ReadFile(f.path().string());
  }
  return files;
}

// What is random in a letter, made equal: the MSGID serial and the robot
// passwords drawn at passive switching.
std::string WithoutRandom(std::string text) {
  text = std::regex_replace(text, std::regex("(MSGID: [0-9:/]+) [0-9a-f]{8}"), "$1 <serial>");
  text = std::regex_replace(text, std::regex("%PWD [A-Z]{8}"), "%PWD <password>");
  return text;
}

// The number of messages in the netmail area, as kvx area list counts them.
size_t AreaCount(const std::function<RunResult(std::vector<std::string>)>& kvx) {
  const RunResult list = kvx({"area", "list"});
  const std::smatch m = [&] {
    std::smatch found;
    std::regex_search(list.out, found, std::regex(": ([0-9]+) messages"));
    return found;
  }();
  EXPECT_FALSE(m.empty()) << list.out;
  return m.empty() ? 0 : std::stoul(m[1].str());
}

class PreviewTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::vector<std::string> init{BinDir() + "/kvx", "init", dir.path()};
    if (GetParam()) init.push_back("--squish");
    RunResult r = RunProgram(init, Frozen());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  RunResult Kvx(std::vector<std::string> args, const std::string& day = kDay) {
    std::vector<std::string> argv{BinDir() + "/kvx", "--dir", dir.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, Frozen(day));
  }
  RunResult Run(const std::string& day) {
    RunOptions batch = Frozen(day);
    batch.env["KVX_PATH"] = dir.path();
    return RunProgram({BinDir() + "/kvx_com"}, batch);
  }
  TempDir dir;
};

// The letters of a preview, by the message number it gives them.
std::map<std::string, std::string> Letters(const std::string& preview) {
  std::map<std::string, std::string> letters;
  const std::string mark = "\n======== ";
  size_t at = preview.find(mark);
  while (at != std::string::npos) {
    const size_t body = preview.find('\n', at + 1) + 1;
    size_t end = preview.find(mark, body);
    const std::string letter = preview.substr(body, end == std::string::npos ? std::string::npos : end - body);
    const std::string number = letter.substr(10, letter.find(' ', 10) - 10);  // "Message:  N"
    letters[number] = letter;
    at = end;
  }
  return letters;
}

TEST_P(PreviewTest, ShowsLetterForLetterWhatTheRunWrites) {
  const auto before = Files(dir.path());
  RunResult preview = Kvx({"preview", kDay});
  ASSERT_EQ(preview.exit_code, 0) << preview.err;
  EXPECT_EQ(Files(dir.path()), before) << "the preview wrote into the installation";

  for (const char* expected :
       {"reminders: 6 letter(s)", "birthdays: 1 letter(s)", "monthinfo: 3 letter(s)",
        "sysopinfo: 2 letter(s)", "requests: 2 letter(s)",
        "2:240/100.1 Anna Beispiel: deduction, account 25,00 -> 20,00",
        "2:240/100.4 Dieter Passiv: passive, status 2 (second reminder) -> 3 (passive)",
        "2:240/100.2 Bernd Schuldner: reminder, status 0 (no reminder) -> 1 (first reminder)"}) {
    EXPECT_NE(preview.out.find(expected), std::string::npos) << expected << "\n" << preview.out;
  }
  const std::map<std::string, std::string> letters = Letters(preview.out);
  ASSERT_EQ(letters.size(), 14u) << preview.out;

  RunOptions batch = Frozen();
  batch.env["KVX_PATH"] = dir.path();
  RunResult run = RunProgram({BinDir() + "/kvx_com"}, batch);
  ASSERT_EQ(run.exit_code, 0) << run.out;

  RunResult list = Kvx({"area", "list"});
  ASSERT_EQ(list.exit_code, 0);
  EXPECT_NE(list.out.find(": 16 messages"), std::string::npos) << list.out;  // 2 requests + 14
  for (const auto& [number, letter] : letters) {
    RunResult show = Kvx({"area", "show", number});
    ASSERT_EQ(show.exit_code, 0) << number << show.err;
    EXPECT_EQ(WithoutRandom(letter), WithoutRandom(show.out)) << "message " << number;
  }
  // The passwords really are random: the preview's are not the run's.
  EXPECT_NE(WithoutRandom(preview.out), preview.out);
}

// A day weeks ahead of the clock: the new year's first run deducts the
// fees (Anna's paid-till date stays, since it was worked out for her account
// in December), moves Bernd to the second reminder, switches Carla passive
// and greets Eva on her 47th birthday. Every date, age and amount is the
// day's, not the clock's, and the letters carry the numbers that the area
// gives them.
TEST_P(PreviewTest, ADayAheadOfTheClockShowsLetterForLetterWhatTheRunWritesOnIt) {
  ASSERT_EQ(Run(kDay).exit_code, 0);
  const std::string clock = "2026-12-17", day = "2027-01-01";
  ASSERT_EQ(Kvx({"points", "set", ".5", "born=1980-01-01"}, clock).exit_code, 0);
  RunResult preview = Kvx({"preview", day}, clock);
  ASSERT_EQ(preview.exit_code, 0) << preview.err;
  for (const char* expected :
       {"2:240/100.1 Anna Beispiel: deduction, account 20,00 -> 15,00",
        "2:240/100.2 Bernd Schuldner: reminder, status 1 (first reminder) -> 2 (second reminder)",
        "2:240/100.3 Carla Zahlnie: passive, status 2 (second reminder) -> 3 (passive)",
        "zu Deinem 47. Geburtstag", "Date:     2027-01-01 10:00:00"}) {
    EXPECT_NE(preview.out.find(expected), std::string::npos) << expected << "\n" << preview.out;
  }
  EXPECT_EQ(preview.out.find("paid_till"), std::string::npos) << preview.out;
  EXPECT_EQ(preview.out.find("2026-12-17"), std::string::npos) << preview.out;
  const std::map<std::string, std::string> letters = Letters(preview.out);
  ASSERT_EQ(letters.size(), 6u) << preview.out;  // 2 reminders, 3 of the passive switching, 1 birthday

  const size_t before = AreaCount([&](std::vector<std::string> a) { return Kvx(a, day); });
  ASSERT_EQ(Run(day).exit_code, 0);
  EXPECT_EQ(AreaCount([&](std::vector<std::string> a) { return Kvx(a, day); }), before + letters.size());
  for (const auto& [number, letter] : letters) {
    RunResult show = Kvx({"area", "show", number}, day);
    ASSERT_EQ(show.exit_code, 0) << number << show.err;
    EXPECT_EQ(WithoutRandom(letter), WithoutRandom(show.out)) << "message " << number;
  }
  RunResult journal = Kvx({"journal", ".1"}, day);
  EXPECT_EQ(journal.out.find("2027-04-01"), std::string::npos) << journal.out;
}

TEST_P(PreviewTest, PicksByPointAndJobAndKnowsADayThatHasRun) {
  RunResult anna = Kvx({"preview", kDay, "--point", "2:240/100.1"});
  ASSERT_EQ(anna.exit_code, 0) << anna.err;
  // Anna's birthday, her monthly letter and the answer to her request.
  EXPECT_EQ(Letters(anna.out).size(), 3u) << anna.out;
  EXPECT_EQ(anna.out.find("Bernd"), std::string::npos) << anna.out;

  RunResult month = Kvx({"preview", kDay, "--job", "monthinfo"});
  ASSERT_EQ(month.exit_code, 0);
  EXPECT_EQ(Letters(month.out).size(), 3u);
  EXPECT_EQ(Kvx({"preview", kDay, "--job", "payday"}).exit_code, 2);
  EXPECT_EQ(Kvx({"preview", "2026-02-30"}).exit_code, 2);

  // On the next day of the month nothing is due but the requests.
  RunResult next = Kvx({"preview", "2026-12-17"});
  ASSERT_EQ(next.exit_code, 0);
  EXPECT_NE(next.out.find("monthinfo: 0 letter(s)"), std::string::npos) << next.out;
  EXPECT_NE(next.out.find("requests: 2 letter(s)"), std::string::npos) << next.out;

  // After the day's run a preview of that day only answers requests.
  RunOptions batch = Frozen();
  batch.env["KVX_PATH"] = dir.path();
  ASSERT_EQ(RunProgram({BinDir() + "/kvx_com"}, batch).exit_code, 0);
  RunResult again = Kvx({"preview", kDay});
  ASSERT_EQ(again.exit_code, 0);
  EXPECT_NE(again.out.find("only answers requests"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("monthinfo:"), std::string::npos) << again.out;
}

// A run of the day that failed at the first monthly letter (its write
// refused: the job is not done, the other two letters are sent) or died
// there (killed: nothing saved, a later run does the day again): the
// preview of today shows exactly what the next run of the day still
// writes, without the letters already sent. On a *.MSG area, where each
// message is published by one link.
TEST(PreviewOfTheDay, AfterAFailedOrKilledRunShowsWhatTheNextRunOfTheDayStillSends) {
  struct Case {
    const char* fault;
    const char* plan;  // how the preview names the run
    const char* jobs;  // the preview's letters per job
  };
  // The failed run went on to the requests and answered them: the next
  // run does not answer them again.
  for (const Case& c : {Case{"error=ENOSPC", "it repeats the jobs not done (monthinfo)",
                             "  monthinfo: 1 letter(s)\n  requests: 0 letter(s)\n"},
                        Case{"signal=KILL", "The day's first run",
                             "  reminders: 0 letter(s)\n  birthdays: 0 letter(s)\n  monthinfo: 3 "
                             "letter(s)\n  sysopinfo: 2 letter(s)\n  requests: 2 letter(s)\n"}}) {
    SCOPED_TRACE(c.fault);
    TempDir dir;
    ASSERT_EQ(RunProgram({BinDir() + "/kvx", "init", dir.path()}, Frozen()).exit_code, 0);
    const auto kvx = [&](std::vector<std::string> args) {
      std::vector<std::string> argv{BinDir() + "/kvx", "--dir", dir.path()};
      argv.insert(argv.end(), args.begin(), args.end());
      return RunProgram(argv, Frozen());
    };
    // The run's eighth new message is the first monthly letter: six of the
    // reminders and one birthday letter come before it.
    RunOptions faulted;
    faulted.faketime = std::string(kDay) + " 10:00:00";
    faulted.env["KVX_PATH"] = dir.path();
    const RunResult first = RunWithFault({BinDir() + "/kvx_com"}, faulted, "linkat", c.fault, 8);
    EXPECT_NE(first.exit_code, 0) << first.out;
    const size_t before = AreaCount(kvx);

    RunResult preview = kvx({"preview"});
    ASSERT_EQ(preview.exit_code, 0) << preview.err;
    EXPECT_NE(preview.out.find(c.plan), std::string::npos) << preview.out;
    EXPECT_NE(preview.out.find(c.jobs), std::string::npos) << preview.out;
    const std::map<std::string, std::string> letters = Letters(preview.out);

    RunOptions batch = Frozen();
    batch.env["KVX_PATH"] = dir.path();
    RunResult run = RunProgram({BinDir() + "/kvx_com"}, batch);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(AreaCount(kvx), before + letters.size());
    for (const auto& [number, letter] : letters) {
      RunResult show = kvx({"area", "show", number});
      ASSERT_EQ(show.exit_code, 0) << number << show.err;
      EXPECT_EQ(WithoutRandom(letter), WithoutRandom(show.out)) << "message " << number;
    }
  }
}

// A passive switching that an earlier run began and that reached one of the
// mail robot's two uplinks: the preview shows the run completing it, with
// the request to the other uplink only, under the recorded password, and
// records nothing.
TEST(PreviewOfTheDay, ShowsAnOpenPassiveSwitchingAsTheRunCompletesIt) {
  JobsInstallation inst;
  inst.SetRobots();
  _TPointstruct p = JobsInstallation::Debtor("Paul", "Pleite", "2:240/100.7", "-1,00", "5,00", 2);
  ParseNNN("2:240/100.7", &p.akas[0], 0);
  ParseNNN("2:241/200.7", &p.akas[1], 0);
  Put(p.pwmail, "ALTMAIL");
  inst.points.push_back(p);
  inst.Write();
  {
    Journal journal;
    std::string error;
    ASSERT_TRUE(journal.Open(Journal::PathIn(inst.dir.path()), &error)) << error;
    ASSERT_EQ(sqlite3_exec(journal.db(),
                           "INSERT INTO passive_switches (id, point, name, robot, password, begun)"
                           " VALUES (1, '2:240/100.7', 'Paul Pleite', 'MAILROBOT', 'GEMERKT', '');"
                           "INSERT INTO robot_requests VALUES (1, '2:240/100.7', '2:240/100', '');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  const auto before = Files(inst.dir.path());
  RunResult preview = inst.RunKvx({"preview", kDay}, Frozen());
  ASSERT_EQ(preview.exit_code, 0) << preview.err;
  EXPECT_EQ(Files(inst.dir.path()), before) << "the preview wrote into the installation";
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = preview.out.find(text); at != std::string::npos; at = preview.out.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("letter to AreaFix, 2:241/200"), 1u) << preview.out;
  EXPECT_EQ(count("letter to AreaFix"), 1u);
  EXPECT_EQ(count("letter to FileFix"), 2u);
  EXPECT_EQ(count("%PWD GEMERKT"), 1u);
  EXPECT_NE(preview.out.find("2:240/100.7 Paul Pleite: passive, status 2 (second reminder) -> 3 (passive)"),
            std::string::npos);
}

TEST_P(PreviewTest, SendPreviewShowsTheLetterAndWritesNothing) {
  const auto before = Files(dir.path());
  RunResult r = Kvx({"send", "2:240/100.5", "birthday", "--preview"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("To:       Eva, 2:240/100.5"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Subject:  Alles Gute!"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Hallo Eva,"), std::string::npos) << r.out;
  EXPECT_EQ(Files(dir.path()), before);
  // The number the area then gives the letter: after the two requests.
  const std::map<std::string, std::string> number = Letters("\n======== \n" + r.out.substr(r.out.find("Message:")));
  ASSERT_EQ(number.size(), 1u) << r.out;
  EXPECT_EQ(number.begin()->first, GetParam() ? "3" : "4") << r.out;

  // With the setup's show_preview on, send shows the letter and asks first.
  ASSERT_EQ(Kvx({"setup", "set", "show_preview=yes"}).exit_code, 0);
  const auto with_switch = Files(dir.path());
  RunOptions no = Frozen();
  no.stdin_text = "n\n";
  RunResult refused = RunProgram({BinDir() + "/kvx", "--dir", dir.path(), "send", ".5", "birthday"}, no);
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.out.find("Hallo Eva,"), std::string::npos);
  EXPECT_EQ(Files(dir.path()), with_switch);
  RunOptions yes = Frozen();
  yes.stdin_text = "y\n";
  RunResult sent = RunProgram({BinDir() + "/kvx", "--dir", dir.path(), "send", ".5", "birthday"}, yes);
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_NE(Kvx({"area", "list", "--to", "Eva"}).out.find("Alles Gute!"), std::string::npos);
  EXPECT_NE(Kvx({"area", "show", number.begin()->first}).out.find("Hallo Eva,"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(AreaTypes, PreviewTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Squish" : "Msg"; });

}  // namespace
}  // namespace kvx::testing
