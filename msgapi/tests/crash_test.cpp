// Crash-point sweeps over the structural changes of Squish and JAM bases:
// for every changing file call of an operation, the call fails (once, or as
// a crash that stops all later calls). Afterwards every counted message must be readable, the
// next write must succeed, the checker must find no damage, and a repair
// must give a clean area that keeps every message.
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "kvx_areacheck.h"
#include "kvx_msgapi_io.h"
#include "test_util.h"

namespace kvx::msgapi::test {
namespace {

XMSG Subject(const std::string& subj) {
  XMSG x = SampleHeader();
  snprintf(x.subj, sizeof x.subj, "%s", subj.c_str());
  return x;
}

// The subjects of all counted messages; "<unreadable N>" for one that fails.
std::multiset<std::string> ReadAll(HAREA a) {
  std::multiset<std::string> out;
  for (uint32_t n = 1; n <= MsgNumMsg(a); ++n) {
    Stored s;
    out.insert(ReadOne(a, n, &s) ? std::string(s.hdr.subj) : "<unreadable " + std::to_string(n) + ">");
  }
  return out;
}

std::string Join(const std::multiset<std::string>& s) {
  std::string r;
  for (const std::string& x : s) r += "[" + x + "]";
  return r;
}

struct Sweep {
  const char* what;
  // Letters written before (subject, text size); then the messages killed
  // (by number, in order) to leave free frames as a tosser does.
  std::vector<std::pair<std::string, size_t>> letters;
  std::vector<uint32_t> kills;
  std::function<int(HAREA)> op;
  std::set<std::string> before;  // subjects after the setup
  std::set<std::string> after;   // subjects once the operation is done
};

int WriteLetter(HAREA a, const std::string& subj, size_t size) {
  return WriteOne(a, Subject(subj), std::string(size, 'x'), "\x01PID: T 1");
}

int Replace(HAREA a, uint32_t n, const std::string& subj, size_t size) {
  HMSG m = MsgOpenMsg(a, MOPEN_CREATE, n);
  if (m == nullptr) return -2;
  XMSG x = Subject(subj);
  std::string text(size, 'r');
  int rc = MsgWriteMsg(m, 0, &x, reinterpret_cast<const unsigned char*>(text.data()),
                       uint32_t(text.size()), uint32_t(text.size()), 0, nullptr);
  MsgCloseMsg(m);
  return rc;
}

int Rewrite(HAREA a, uint32_t n, const char* to) {
  HMSG m = MsgOpenMsg(a, MOPEN_RW, n);
  if (m == nullptr) return -2;
  XMSG x;
  int rc = MsgReadMsg(m, &x, 0, 0, nullptr, 0, nullptr) == UINT32_MAX ? -3 : 0;
  x.attr |= MSGSENT;
  snprintf(x.to, sizeof x.to, "%s", to);
  if (rc == 0) rc = MsgWriteMsg(m, 0, &x, nullptr, 0, 0, 0, nullptr);
  MsgCloseMsg(m);
  return rc;
}

class CrashSweep : public ::testing::TestWithParam<std::tuple<FaultMode, uint16_t>> {
 protected:
  FaultMode mode() const { return std::get<0>(GetParam()); }
  uint16_t type() const { return std::get<1>(GetParam()); }

  void SetUp() override {
    StartApi();
    SetSyncEnabled(false);  // thousands of small bases; the syncs prove nothing here
  }
  void TearDown() override {
    ArmFault(FaultMode::kNone, 0);
    SetSyncEnabled(true);
    MsgCloseApi();
  }

  std::string Build(const Sweep& sw) {
    std::string base = dir_ / ("a" + std::to_string(serial_++));
    HAREA a = MsgOpenArea(base.c_str(), MSGAREA_CREATE, type());
    EXPECT_NE(a, nullptr);
    for (const auto& [subj, size] : sw.letters) EXPECT_EQ(WriteLetter(a, subj, size), 0);
    for (uint32_t k : sw.kills) EXPECT_EQ(MsgKillMsg(a, k), 0);
    EXPECT_EQ(MsgCloseArea(a), 0);
    return base;
  }

  void Run(const Sweep& sw) {
    // The operation's changing calls, counted once without a fault.
    std::string base = Build(sw);
    HAREA a = MsgOpenArea(base.c_str(), MSGAREA_NORMAL, type());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Set(ReadAll(a)), sw.before);
    ArmFault(FaultMode::kNone, 0);
    ASSERT_EQ(sw.op(a), 0) << MsgStrError(msgapierr);
    long calls = ChangeCalls();
    EXPECT_EQ(Set(ReadAll(a)), sw.after);
    MsgCloseArea(a);
    ASSERT_GT(calls, 0);
    for (long k = 1; k <= calls; ++k) {
      SCOPED_TRACE(std::string(sw.what) + ", fault at change " + std::to_string(k) + " of " +
                   std::to_string(calls));
      base = Build(sw);
      a = MsgOpenArea(base.c_str(), MSGAREA_NORMAL, type());
      ASSERT_NE(a, nullptr);
      ArmFault(mode(), k);
      // A failed call after the change was committed (a JAM message's
      // index record) does not fail it: the change must then be all there.
      const bool done = sw.op(a) == 0;
      if (mode() == FaultMode::kCrash) {
        MsgCloseArea(a);  // the process is gone: nothing more reaches the files
        ArmFault(FaultMode::kNone, 0);
        a = MsgOpenArea(base.c_str(), MSGAREA_NORMAL, type());
        ASSERT_NE(a, nullptr) << MsgStrError(msgapierr);
      }
      ArmFault(FaultMode::kNone, 0);
      // Every counted message reads; nothing but the operation's own change
      // differs (the operation may have happened or not).
      std::multiset<std::string> got = ReadAll(a);
      EXPECT_EQ(Set(got).size(), got.size()) << Join(got);
      if (done) {
        EXPECT_EQ(Set(got), sw.after) << "reported done: " << Join(got);
      }
      for (const std::string& s : got)
        EXPECT_TRUE(sw.before.count(s) || sw.after.count(s)) << s << " in " << Join(got);
      for (const std::string& s : sw.before) {
        if (sw.after.count(s)) {
          EXPECT_TRUE(got.count(s)) << s << " missing from " << Join(got);
        }
      }
      // What the stop left harms neither other writers nor readers: the one
      // damage allowed is the count of an interrupted Squish kill, which
      // readers already see right.
      for (const AreaFinding& f : CheckArea(type(), base).findings) {
        if (f.level == AreaFinding::kDamage) {
          EXPECT_TRUE(type() == MSGTYPE_SQUISH && f.text.find("interrupted kill") != std::string::npos)
              << f.text;
        }
      }
      // The next write goes through, and nothing is damaged after it.
      ASSERT_EQ(WriteLetter(a, "next", 700), 0) << MsgStrError(msgapierr);
      std::multiset<std::string> later = ReadAll(a);
      EXPECT_EQ(later.count("next"), 1u) << Join(later);
      EXPECT_EQ(later.size(), got.size() + 1) << Join(later);
      ASSERT_EQ(MsgCloseArea(a), 0);
      AreaCheck check = CheckArea(type(), base);
      EXPECT_FALSE(check.Damaged()) << Describe(check);
      EXPECT_EQ(check.messages, later.size());
      // A repair leaves a clean area with every message.
      AreaRepair rep = RepairArea(type(), base);
      ASSERT_TRUE(rep.ok) << rep.error;
      AreaCheck fixed = CheckArea(type(), base);
      EXPECT_TRUE(fixed.Clean()) << Describe(fixed);
      a = MsgOpenArea(base.c_str(), MSGAREA_NORMAL, type());
      ASSERT_NE(a, nullptr);
      std::multiset<std::string> repaired = ReadAll(a);
      for (const std::string& s : later)
        EXPECT_TRUE(repaired.count(s)) << s << " lost by the repair: " << Join(repaired);
      ASSERT_EQ(WriteLetter(a, "after repair", 100), 0);
      MsgCloseArea(a);
    }
  }

  static std::set<std::string> Set(const std::multiset<std::string>& m) { return {m.begin(), m.end()}; }
  static std::string Describe(const AreaCheck& c) {
    std::string r = c.readable ? "" : "unreadable; ";
    for (const AreaFinding& f : c.findings) r += std::to_string(int(f.level)) + ": " + f.text + "; ";
    return r;
  }

  ScratchDir dir_;
  int serial_ = 0;
};

// Four letters, the 1st and 3rd killed: two free frames, as a tosser leaves
// them after sending netmail (the 3rd is the larger one).
const std::vector<std::pair<std::string, size_t>> kFour = {
    {"m1", 300}, {"m2", 400}, {"m3", 2000}, {"m4", 500}};

TEST_P(CrashSweep, ReusingAFreeFrame) {
  Sweep cases[] = {
      {"reuse the head of the free chain", kFour, {1, 2},
       [](HAREA a) { return WriteLetter(a, "new", 200); }, {"m2", "m4"}, {"m2", "m4", "new"}},
      {"reuse the tail of the free chain", kFour, {1, 2},
       [](HAREA a) { return WriteLetter(a, "new", 1500); }, {"m2", "m4"}, {"m2", "m4", "new"}},
      {"reuse the only free frame", kFour, {3},
       [](HAREA a) { return WriteLetter(a, "new", 1000); },
       {"m1", "m2", "m4"}, {"m1", "m2", "m4", "new"}},
      {"replace a message", kFour, {1, 2},
       [](HAREA a) { return Replace(a, 1, "m2b", 250); }, {"m2", "m4"}, {"m2b", "m4"}},
  };
  for (const Sweep& sw : cases) Run(sw);
}

TEST_P(CrashSweep, KillingAMessage) {
  Sweep cases[] = {
      {"kill in the middle with free frames about", kFour, {1},
       [](HAREA a) { return MsgKillMsg(a, 2); }, {"m2", "m3", "m4"}, {"m2", "m4"}},
      {"kill the first", kFour, {},
       [](HAREA a) { return MsgKillMsg(a, 1); }, {"m1", "m2", "m3", "m4"}, {"m2", "m3", "m4"}},
      {"kill the last", kFour, {},
       [](HAREA a) { return MsgKillMsg(a, 4); }, {"m1", "m2", "m3", "m4"}, {"m1", "m2", "m3"}},
      {"kill the only one", {{"m1", 100}}, {},
       [](HAREA a) { return MsgKillMsg(a, 1); }, {"m1"}, {}},
  };
  for (const Sweep& sw : cases) Run(sw);
}

TEST_P(CrashSweep, RewritingAHeader) {
  Sweep cases[] = {
      {"mark sent, the header stays where it is", kFour, {},
       [](HAREA a) { return Rewrite(a, 2, "Point User"); },
       {"m1", "m2", "m3", "m4"}, {"m1", "m2", "m3", "m4"}},
      {"mark sent with a longer recipient (a JAM header moves)", kFour, {1},
       [](HAREA a) { return Rewrite(a, 2, "A recipient with a much longer name"); },
       {"m2", "m3", "m4"}, {"m2", "m3", "m4"}},
  };
  for (const Sweep& sw : cases) Run(sw);
}

TEST_P(CrashSweep, GrowingTheBase) {
  Sweep cases[] = {
      {"append to an empty base", {}, {},
       [](HAREA a) { return WriteLetter(a, "new", 100); }, {}, {"new"}},
      {"append behind messages and a small free frame", kFour, {1},
       [](HAREA a) { return WriteLetter(a, "new", 5000); },
       {"m2", "m3", "m4"}, {"m2", "m3", "m4", "new"}},
  };
  for (const Sweep& sw : cases) Run(sw);
}

// The area's files reach the disk once per job: at the unlock that ends
// the job (or the close), not once per letter; a failed sync is reported.
TEST(Durability, OneSyncPerJobAndAFailedSyncIsReported) {
  struct Case {
    uint16_t type;
    long syncs;  // per job: Squish syncs .sqd and .sqi, *.MSG its file system
  } cases[] = {{MSGTYPE_SQUISH, 2}, {MSGTYPE_SDM, 1}, {MSGTYPE_JAM, 3}};
  ScratchDir dir;
  StartApi();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::string path = dir / ("area" + std::to_string(c.type));
    HAREA a = MsgOpenArea(path.c_str(), MSGAREA_CRIFNEC, c.type);
    ASSERT_NE(a, nullptr);
    ArmFault(FaultMode::kNone, 0);
    ASSERT_EQ(MsgLock(a), 0);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(WriteLetter(a, "job", 100), 0);
    EXPECT_EQ(SyncCalls(), 0);
    ASSERT_EQ(MsgUnlock(a), 0);
    EXPECT_EQ(SyncCalls(), c.syncs);
    // A job that writes nothing syncs nothing; a close after a synced job
    // syncs nothing more.
    ASSERT_EQ(MsgLock(a), 0);
    ASSERT_EQ(MsgUnlock(a), 0);
    EXPECT_EQ(SyncCalls(), c.syncs);
    // A letter written without the lock is synced at the close; a sync
    // that fails makes the close fail with MERR_NODS.
    ASSERT_EQ(WriteLetter(a, "single", 100), 0);
    ArmFault(FaultMode::kFail, 1);  // the next changing call: the first sync
    EXPECT_EQ(MsgCloseArea(a), -1);
    EXPECT_EQ(msgapierr, MERR_NODS);
    ArmFault(FaultMode::kNone, 0);
  }
  MsgCloseApi();
}

INSTANTIATE_TEST_SUITE_P(Faults, CrashSweep,
                         ::testing::Combine(::testing::Values(FaultMode::kCrash, FaultMode::kFail),
                                            ::testing::Values(MSGTYPE_SQUISH, MSGTYPE_JAM)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == FaultMode::kCrash ? "Crash" : "Fail") +
                                  (std::get<1>(info.param) == MSGTYPE_SQUISH ? "Squish" : "Jam");
                         });

}  // namespace
}  // namespace kvx::msgapi::test
