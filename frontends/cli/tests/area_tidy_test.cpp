// kvx area delete and kvx area purge --answered on the demo node's netmail
// area in each format, read back through our message base; both refuse while
// the daily run holds its lock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvx_areaview.h"
#include "kvx_run.h"
#include "kvx_run_lock.h"

namespace kvx::testing {
namespace {

// One row per message base format: SetUp passes init_flag to kvx init and joins area to the
// temporary directory, and the suite instantiation at the end makes the test suffix from name.
// init_flag must not be null, because SetUp reads its first character.
struct Format {
  const char* name;
  const char* init_flag;  // for kvx init, or ""
  const char* area;       // the netmail path below the installation
};
const Format kFormats[] = {{"*.MSG", "", "netmail"},
                           {"Squish", "--squish", "netmail/netmail"},
                           {"JAM", "--jam", "netmail/netmail"}};

std::vector<MessageEntry> Messages(const std::string& path) {
  AreaListing listing;
  std::string error;
  // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value. After a failed read the callers still get a list, so they check its size before they
  // index it.
  EXPECT_EQ(ReadAreaListing(path, AreaViewOptions{}, AreaFilter{}, &listing, &error),
            ViewResult::kOk)
      << error;
  return listing.messages;
}

// The tests compare subjects and not numbers, because the numbers of a Squish or JAM area shift
// after a deletion while the subjects and their order stay.
std::vector<std::string> Subjects(const std::vector<MessageEntry>& messages) {
  std::vector<std::string> out;
  for (const MessageEntry& m : messages) out.push_back(m.header.subj);
  return out;
}

class AreaTidyTest : public ::testing::TestWithParam<Format> {
 protected:
  void SetUp() override {
    std::vector<std::string> extra;
    // An empty flag is left out altogether; passed on, it would reach kvx init as an empty
    // argument.
    if (*GetParam().init_flag) extra.push_back(GetParam().init_flag);
    RunResult r = InitInstallation(dir.path(), extra);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    area = dir / GetParam().area;
  }
  TempDir dir;
  std::string area;
};

TEST_P(AreaTidyTest, DeleteTakesTheNumbersOfTheListingEvenWhenTheyMoveUp) {
  ASSERT_EQ(RunBatch(dir.path()).exit_code, 0);
  const std::vector<MessageEntry> before = Messages(area);
  // Index 2 must exist, and a fourth message behind it is what a wrongly shifted deletion would
  // hit.
  ASSERT_GE(before.size(), 4u);
  // The first and the third: in a Squish or JAM area the third is number 2
  // once the first is gone.
  RunResult r = RunKvx(dir.path(), {"area", "delete", std::to_string(before[0].number),
                                    std::to_string(before[2].number)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> expected = Subjects(before);
  // The later index goes first, so that the earlier one still fits: A B C D becomes A B D, then B
  // D. A command that applied the listed number 3 after the area had closed up would take D and
  // leave B C.
  expected.erase(expected.begin() + 2);
  expected.erase(expected.begin());
  EXPECT_EQ(Subjects(Messages(area)), expected);
}

TEST_P(AreaTidyTest, DeleteOfAMissingNumberOrDuringTheDailyRunDeletesNothing) {
  ASSERT_EQ(RunBatch(dir.path()).exit_code, 0);
  const std::vector<MessageEntry> listed = Messages(area);
  ASSERT_FALSE(listed.empty());
  const std::vector<std::string> before = Subjects(listed);
  // The valid number stands before 9999, so a command that deleted while it was still checking its
  // arguments would already have lost a message.
  RunResult missing =
      RunKvx(dir.path(), {"area", "delete", std::to_string(listed[0].number), "9999"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("no message 9999"), std::string::npos) << missing.err;
  EXPECT_EQ(Subjects(Messages(area)), before);

  // The test process itself holds the lock while the kvx commands below run. They must answer 3,
  // which keeps a busy installation apart from the 2 of a wrong number.
  RunLock daily_run;
  std::string error;
  ASSERT_EQ(daily_run.Acquire(dir.path(), false, &error), LockResult::kHeld) << error;
  EXPECT_EQ(RunKvx(dir.path(), {"area", "delete", "2"}).exit_code, 3);
  EXPECT_EQ(RunKvx(dir.path(), {"area", "purge", "--answered"}).exit_code, 3);
  EXPECT_EQ(Subjects(Messages(area)), before);
}

TEST_P(AreaTidyTest, PurgeRemovesExactlyTheRequestsTheRobotMarkedAnswered) {
  // Without the marking nothing counts as answered.
  ASSERT_EQ(RunBatch(dir.path()).exit_code, 0);
  RunResult none = RunKvx(dir.path(), {"area", "purge", "--answered"});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_NE(none.out.find("0 answered"), std::string::npos) << none.out;

  RunResult marked = RunBatch(dir.path(), kToday, {"--mark-answered"});
  ASSERT_EQ(marked.exit_code, 2) << marked.out;  // the day's work was done
  const std::vector<MessageEntry> before = Messages(area);
  std::vector<std::string> kept;
  size_t requests = 0;
  for (const MessageEntry& m : before) {
    // A request is known by its addressee. The conversion to std::string makes this a comparison
    // of the text and not of pointers.
    const bool request = std::string(m.header.to) == "KVX";
    if (request) {
      EXPECT_TRUE(m.header.attr & MSGREAD) << m.header.subj;
      ++requests;
    } else {
      kept.push_back(m.header.subj);
    }
  }
  // With no request in the area the purge would have nothing to delete and the checks below would
  // prove nothing.
  ASSERT_GE(requests, 1u);
  RunResult purge = RunKvx(dir.path(), {"area", "purge", "--answered"});
  ASSERT_EQ(purge.exit_code, 0) << purge.err;
  EXPECT_NE(purge.out.find(std::to_string(requests) + " answered request(s) deleted"),
            std::string::npos) << purge.out;
  EXPECT_EQ(Subjects(Messages(area)), kept);
}

INSTANTIATE_TEST_SUITE_P(Formats, AreaTidyTest, ::testing::ValuesIn(kFormats),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, so the star and the dot of "*.MSG" have to go.
                           std::string n = info.param.name;
                           return n == "*.MSG" ? std::string("Msg") : n;
                         });

}  // namespace
}  // namespace kvx::testing
