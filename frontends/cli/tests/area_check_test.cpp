// kvx area check / area repair on the installation's netmail area: damage is
// named and gives exit code 1, a repair keeps every message and a backup,
// and the area takes letters again afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "installation.h"
#include "kvx_testing.h"
#include "kvx_platform.h"
#include "msgapi.h"

namespace kvx::testing {
namespace {

namespace fs = std::filesystem;

// Each test runs once per message base format, given by the parameter. SetUp builds an
// installation whose netmail area holds three messages, and Damage then spoils its files so that
// check and repair have something to find.
class AreaCheckTest : public ::testing::TestWithParam<uint16_t> {
 protected:
  bool base() const { return GetParam() != MSGTYPE_SDM; }

  void SetUp() override {
    // A Squish or JAM base is a set of files sharing this name, a *.MSG area is the directory
    // itself; Damage relies on that when it appends .sqi, .jdx or a message name.
    area_ = base() ? inst_.dir / "netmail/netmail" : inst_.dir / "netmail";
    if (base()) {
      Put(inst_.setup.netmail_path, area_);
      inst_.setup.netmail_is_msg = 0;
    }
    // Written after the setup fields are changed, so that the files carry the area's path and kind
    // for the kvx runs.
    inst_.Write();
    struct _minf mi {};
    mi.req_version = 2;
    mi.def_zone = 2;
    MsgOpenApi(&mi);
    HAREA a = MsgOpenArea(area_.c_str(), MSGAREA_CRIFNEC, GetParam());
    ASSERT_NE(a, nullptr);
    for (const char* subj : {"first", "second", "third"}) {
      XMSG x{};
      x.attr = MSGLOCAL;
      Put(x.from, "Sysop");
      Put(x.to, "Point");
      Put(x.subj, subj);
      x.orig = {2, 240, 100, 0};
      x.dest = {2, 240, 100, 1};
      HMSG m = MsgOpenMsg(a, MOPEN_CREATE, 0);
      // A failed ASSERT leaves SetUp, and GoogleTest then skips the test body.
      ASSERT_NE(m, nullptr);
      ASSERT_EQ(MsgWriteMsg(m, 0, &x, reinterpret_cast<const unsigned char*>("Hi\r"), 3, 3, 0, nullptr), 0);
      MsgCloseMsg(m);
    }
    // Closed before the test body starts, so that the files are complete when Damage alters them
    // and kvx opens them.
    MsgCloseArea(a);
    MsgCloseApi();
  }

  RunResult Kvx(std::vector<std::string> args) { return inst_.RunKvx(std::move(args)); }

  // Damage a reader or a writer stumbles over: the Squish index cut short,
  // a partial record after the JAM index, or a *.MSG file shorter than its
  // header and a FIFO under a message name.
  void Damage() {
    if (GetParam() == MSGTYPE_SQUISH) {
      // An index entry takes 12 bytes, so one of the three is left.
      ASSERT_EQ(truncate((area_ + ".sqi").c_str(), 12), 0);
    } else if (GetParam() == MSGTYPE_JAM) {
      // This lengthens the file: three entries of 8 bytes make 24, and 27 adds 3 bytes of a
      // fourth.
      ASSERT_EQ(truncate((area_ + ".jdx").c_str(), 3 * 8 + 3), 0);
    } else {
      WriteFile(area_ + "/9.msg", "short");
      // Opening a FIFO for reading normally waits for a writer, so a check that opened each name
      // blindly would hang here.
      ASSERT_EQ(mkfifo((area_ + "/10.msg").c_str(), 0600), 0);
    }
  }

  Installation inst_;
  std::string area_;
};

TEST_P(AreaCheckTest, DamageIsNamedAndRepairedWithABackup) {
  RunResult ok = Kvx({"area", "check"});
  EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("3 messages, in order"), std::string::npos) << ok.out;
  const std::string kind = GetParam() == MSGTYPE_SQUISH ? "Squish base "
                           : GetParam() == MSGTYPE_JAM  ? "JAM base "
                                                        : "*.MSG directory ";
  // Searching backwards from position 0 tests for a prefix: the report has to begin with the kind.
  EXPECT_EQ(ok.out.rfind(kind, 0), 0u) << ok.out;

  Damage();
  RunResult bad = Kvx({"area", "check"});
  EXPECT_EQ(bad.exit_code, 1) << bad.out << bad.err;
  EXPECT_NE(bad.out.find("damage: "), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("DAMAGED"), std::string::npos) << bad.out;

  RunResult rep = Kvx({"area", "repair"});
  EXPECT_EQ(rep.exit_code, 0) << rep.out << rep.err;
  EXPECT_NE(rep.out.find("The original is kept as "), std::string::npos) << rep.out;
  // The count is still three, since the damage changed an index or added stray files but touched
  // no stored message.
  EXPECT_NE(rep.out.find("3 messages, in order"), std::string::npos) << rep.out;
  RunResult again = Kvx({"area", "check"});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  // A repair of an intact area is no error: it says so and exits with 0.
  RunResult nothing = Kvx({"area", "repair"});
  EXPECT_EQ(nothing.exit_code, 0);
  EXPECT_NE(nothing.out.find("Nothing to repair."), std::string::npos) << nothing.out;

  RunResult list = Kvx({"area", "list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  for (const char* subj : {"first", "second", "third"})
    EXPECT_NE(list.out.find(subj), std::string::npos) << list.out;
}

TEST_P(AreaCheckTest, RepairIsRefusedWhileTheRunningFlagIsHeld) {
  Damage();
  kvx::RunningFlag flag;
  std::string error;
  // The test holds the flag until its scope ends, so the repair, run without --wait, has to be
  // refused with code 3.
  ASSERT_TRUE(flag.Acquire(inst_.dir.path(), false, &error)) << error;
  RunResult busy = Kvx({"area", "repair"});
  EXPECT_EQ(busy.exit_code, 3) << busy.out << busy.err;
  // Code 1 shows that the damage is still there, and that a check can run while the flag is held.
  EXPECT_EQ(Kvx({"area", "check"}).exit_code, 1);  // nothing was changed
}

// The generator gives the runs readable names; GoogleTest wants them unique and without spaces or
// punctuation, so "*.MSG" becomes Msg.
INSTANTIATE_TEST_SUITE_P(Formats, AreaCheckTest,
                         ::testing::Values(MSGTYPE_SDM, MSGTYPE_SQUISH, MSGTYPE_JAM),
                         [](const auto& info) {
                           return std::string(info.param == MSGTYPE_SDM      ? "Msg"
                                              : info.param == MSGTYPE_SQUISH ? "Squish"
                                                                             : "Jam");
                         });

}  // namespace
}  // namespace kvx::testing
