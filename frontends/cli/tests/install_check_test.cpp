// kvx check: one broken installation per problem it must find, each made from
// the demo node by one change; the demo itself (in each netmail format) is
// clean; and the command's exit codes and the warnings of kvx setup set.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "kvx_admin/check.h"
#include "kvx_admin/install.h"
#include "kvx_run.h"
#include "kvx_text.h"

namespace kvx::testing {
namespace {

// One line per problem, with the advice behind " -- ", so a searched part may stand in either
// half. An empty list gives "", which the test of the clean demo compares with.
std::string Joined(const std::vector<InstallProblem>& problems) {
  std::string all;
  for (const InstallProblem& p : problems) all += p.problem + " -- " + p.advice + "\n";
  return all;
}

// Creates the demo node in dir and loads it back. The checks are EXPECT, as ASSERT cannot be used
// in a function that returns a value; after a failure the caller still gets a store, perhaps an
// incomplete one.
Store Demo(const std::string& dir, bool squish = false, bool jam = false) {
  InitOptions init;
  init.dir = dir;
  init.squish = squish;
  init.jam = jam;
  std::string error;
  EXPECT_TRUE(CreateInstallation(init, &error)) << error;
  Store store;
  EXPECT_TRUE(LoadStore(dir, &store, &error)) << error;
  return store;
}

// The pointer leads into the store's own list, so a case changes the record through it; the loop
// takes references for that reason. An unknown word fails the test and falls back to the first
// keyword, which needs a list that is not empty.
_TKeyword* Keyword(Store* s, std::string_view word) {
  for (_TKeyword& k : s->keywords)
    if (FieldText(k.keyword) == word) return &k;
  ADD_FAILURE() << "no keyword " << word;
  return &s->keywords.at(0);
}

struct BrokenCase {
  const char* name;
  // Changes to fields stay in memory, as the changed store itself is checked; a case that needs a
  // file on disk writes it below s->dir.
  std::function<void(Store*)> breakit;  // one change to the demo node
  std::vector<const char*> expected;    // what the one line (problem -- advice) says
};

// Each row must raise exactly one problem, so a change that would also trip a second check has to
// remove that one too, as the row for the missing sysop name does.
const BrokenCase kCases[] = {
    {"netmail area missing",
     [](Store* s) { SetField(s->setup.netmail_path, s->dir + "/nowhere"); },
     {"netmail area (*.MSG)", "does not exist", "netmail_path"}},
    {"Squish area missing",
     [](Store* s) {
       // This case and the next both clear netmail_is_msg. Here no base file is written and the
       // message names Squish; there a .jhr file exists and it names JAM.
       s->setup.netmail_is_msg = 0;
       SetField(s->setup.netmail_path, s->dir + "/netmail/base");
     },
     {"(Squish)", "does not exist"}},
    {"JAM base that does not open",
     [](Store* s) {
       s->setup.netmail_is_msg = 0;
       SetField(s->setup.netmail_path, s->dir + "/broken");
       // The header file is there but lacks the JAM signature at its start, so the complaint is
       // about opening, not about a missing file.
       WriteFile(s->dir + "/broken.jhr", std::string(40, 'x'));
     },
     {"(JAM)", "cannot be opened"}},
    {"point database relative",
     [](Store* s) { SetField(s->setup.db_path, "points.dat"); },
     {"db_path", "relative"}},
    {"point database missing",
     [](Store* s) { SetField(s->setup.db_path, s->dir + "/gone.dat"); },
     {"db_path", "does not exist"}},
    {"log in a missing directory",
     [](Store* s) { SetField(s->setup.log_path, s->dir + "/no/kvx.log"); },
     {"log_path", "does not exist"}},
    {"template missing",
     [](Store* s) { SetField(s->setup.templates[kTplBirthday], "/nonexistent/x.tpl"); },
     {"template_birthday", "/nonexistent/x.tpl", "does not exist"}},
    {"template in UTF-8",
     [](Store* s) {
       // Overwrites the demo's own template, so the path in the setup stays valid. The literal is
       // split before "e" because a hex escape takes every hex digit that follows: \x9Fe would be
       // one number, too large for a char.
       WriteFile(FieldString(s->setup.templates[kTplMonthInfo]),
                 "Monatsinfo\r\n\r\nGr\xC3\xBC\xC3\x9F" "e @D$FIRSTNAME@\r\n");
     },
     {"template_monthinfo", "UTF-8"}},
    {"template with an unknown macro",
     [](Store* s) {
       WriteFile(FieldString(s->setup.templates[kTplReminder1]),
                 "Mahnung\r\n\r\nHallo @D$FIRSTNAM@\r\n");
     },
     {"template_reminder1", "@D$FIRSTNAM@", "no macro"}},
    {"template of another installation",
     [](Store* s) {
       // A setup.dat next to the templates directory makes this look like a second installation.
       // The directories come first, since both files go into them.
       const std::string other = s->dir + "/old";
       std::filesystem::create_directories(other + "/templates");
       WriteFile(other + "/setup.dat", "x");
       // A copy of the real letter keeps the complaint to where the template lies, not what it
       // holds. The source path must be read before the field is overwritten below.
       std::filesystem::copy_file(FieldString(s->setup.templates[kTplPassive]),
                                  other + "/templates/passiv.tpl");
       SetField(s->setup.templates[kTplPassive], other + "/templates/passiv.tpl");
     },
     {"template_passive", "another installation"}},
    {"monthly letter on the 30th",
     [](Store* s) { s->setup.monthinfo_day = 30; },
     {"monthinfo_day=30", "February"}},
    {"reminder day past any month",
     [](Store* s) { s->setup.dun1_day = 40; },
     {"dun1_day=40", "no day of a month"}},
    {"complete point without addresses",
     [](Store* s) { std::memset(s->points[0].akas, 0, sizeof s->points[0].akas); },
     {"no address", "akas"}},
    {"complete point with a bad mail address",
     [](Store* s) { SetField(s->points[0].mailaka, "Anna"); },
     {"no FidoNet address"}},
    {"node address without an uplink entry",
     [](Store* s) { s->points[0].akas[1] = _netaddr{3, 33, 3, 0}; },
     {"no uplink entry covers 3:33/3", "50"}},
    {"keyword letter missing",
     [](Store* s) { SetField(Keyword(s, "INFO")->file, s->dir + "/templates/none.tpl"); },
     {"keyword \"INFO\"", "does not exist"}},
    {"keyword with an unknown action",
     [](Store* s) { Keyword(s, "INFO")->action = 2; },
     {"keyword \"INFO\"", "action 2"}},
    {"keyword program that cannot run",
     [](Store* s) {
       _TKeyword* k = Keyword(s, "INFO");
       k->action = 3;
       // The script exists but gets no chmod here, so the expected text is "cannot be run" and not
       // "does not exist".
       WriteFile(s->dir + "/prog.sh", "#!/bin/sh\n");
       SetField(k->file, s->dir + "/prog.sh");
     },
     {"keyword \"INFO\"", "cannot be run"}},
    {"sysop without a name",
     [](Store* s) {
       // Both name fields have to go. The address moves off 2:240/100 because a nameless node
       // there is also told that it uses the example address, which would be a second problem.
       SetField(s->setup.firstname, "");
       SetField(s->setup.name, "");
       SetField(s->setup.mailaka, "2:240/150");
     },
     {"no sysop name", "kvx setup set firstname="}},
    {"no uplink for the node's own address",
     [](Store* s) { s->nets.clear(); },
     {"no uplink entry covers the node's address 2:240/100", "\"kind\": 4"}},
    {"an enabled letter without template",
     [](Store* s) { SetField(s->setup.templates[kTplSysopInfo], ""); },
     {"template_sysopinfo is empty although sysopinfo_day is set"}},
    {"birthday greetings wanted without template",
     [](Store* s) { SetField(s->setup.templates[kTplBirthday], ""); },
     {"template_birthday is empty although points want a birthday greeting"}},
    {"the clock before the last run",
     [](Store* s) { s->setup.last_run = {1, 1, 2999}; },
     {"stands before the last run of kvx_com (2999-01-01)", "exit code 7"}},
    {"point database readable by everyone",
     [](Store* s) { chmod(FieldString(s->setup.db_path).c_str(), 0644); },
     {"mode 0644", "chmod o-rwx"}},
};

TEST(InstallCheckTest, EachBrokenInstallationGivesItsOneProblem) {
  for (const BrokenCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row, so that files written by one case cannot show up in the next.
    TempDir dir;
    Store store = Demo(dir.path());
    c.breakit(&store);
    const std::vector<InstallProblem> problems = CheckStore(store, true);
    // A wrong count ends the whole test, so later rows do not run; it also guards the access to
    // problems[0] below.
    ASSERT_EQ(problems.size(), 1u) << Joined(problems);
    const std::string line = Joined(problems);
    for (const char* part : c.expected)
      EXPECT_NE(line.find(part), std::string::npos) << "missing \"" << part << "\" in: " << line;
    // Checked separately, because the expected parts could all be found in the problem text alone.
    EXPECT_FALSE(problems[0].advice.empty());
  }
}

TEST(InstallCheckTest, TheDemoIsCleanInEveryNetmailFormat) {
  // In order: *.MSG, Squish and JAM. A failure prints the two flags joined, so JAM reads
  // "falsetrue".
  const struct {
    bool squish, jam;
  } kinds[] = {{false, false}, {true, false}, {false, true}};
  for (const auto& k : kinds) {
    TempDir dir;
    Store store = Demo(dir.path(), k.squish, k.jam);
    EXPECT_EQ(Joined(CheckStore(store, true)), "") << k.squish << k.jam;
  }
}

// kvx init --empty: the node as the package path begins it names every
// thing that would make it send nothing or the wrong thing.
TEST(InstallCheckTest, ABlankNodeIsNotClean) {
  TempDir dir;
  ASSERT_EQ(InitInstallation(dir.path(), {"--empty"}).exit_code, 0);
  const RunResult r = RunKvx(dir.path(), {"check"});
  EXPECT_EQ(r.exit_code, 1);
  for (const char* part : {"no sysop name", "mailaka is 2:240/100, the example address",
                           "every day is 0"})
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
  // The closing line of a clean check must not appear together with problems.
  EXPECT_EQ(r.out.find("no problems found"), std::string::npos);
}

TEST(InstallCheckTest, KvxCheckExitsWithOneWhenSetupSetWarnedOfTheSameProblems) {
  TempDir dir;
  ASSERT_EQ(InitInstallation(dir.path()).exit_code, 0);
  // The fresh demo passes first, so the problems found later come from the two settings changed
  // below.
  RunResult clean = RunKvx(dir.path(), {"check"});
  EXPECT_EQ(clean.exit_code, 0) << clean.out << clean.err;
  EXPECT_NE(clean.out.find("no problems found"), std::string::npos);

  // Bad paths only cause warnings: the command exits with 0 and stores the values, as the later
  // check, a separate run, finds them again.
  RunResult set = RunKvx(dir.path(), {"setup", "set", "netmail_path=/nonexistent",
                                      "template_birthday=/nonexistent/x.tpl"});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_NE(set.err.find("warning: the netmail area (*.MSG) /nonexistent does not exist"),
            std::string::npos) << set.err;
  EXPECT_NE(set.err.find("warning: template_birthday"), std::string::npos) << set.err;

  // The same problems now come on standard output and with exit code 1, while setup set wrote its
  // warnings to standard error.
  RunResult broken = RunKvx(dir.path(), {"check"});
  EXPECT_EQ(broken.exit_code, 1) << broken.err;
  EXPECT_NE(broken.out.find("/nonexistent does not exist -- set netmail_path"),
            std::string::npos) << broken.out;
  EXPECT_NE(broken.out.find("template_birthday"), std::string::npos) << broken.out;

  // This directory was never created. The exit code is 1 here as well, so only the text, which
  // points to kvx init, tells it from an installation with problems.
  RunResult none = RunKvx(dir.path() + "/none", {"check"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.out.find("kvx init"), std::string::npos) << none.out;
}

}  // namespace
}  // namespace kvx::testing
