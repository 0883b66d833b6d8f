// kvx_com --mark-answered: answered requests get the Received attribute and
// are skipped by later runs; without the option every run answers them all.
#include <gtest/gtest.h>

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

  // Without the option every request is answered again, the marked ones too.
  r = inst.RunBatch();
  EXPECT_EQ(r.exit_code, 2);
  after = inst.Netmails();
  ASSERT_EQ(after.size(), 10u) << r.out;
  EXPECT_STREQ(after[9].hdr.to, "Carl Clever");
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

INSTANTIATE_TEST_SUITE_P(BothAreaKinds, Marking, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Squish" : "Msg";
                         });

}  // namespace
}  // namespace kvx::testing
