// A netmail area shared with a tosser that runs as a user of its own: the
// files we create take the area directory's group and group read/write
// whatever the umask, and a rewritten message keeps its owner, group and
// mode. The tests change users and so need root (CI runs as root).
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "test_util.h"

namespace kvx::msgapi::test {
namespace {

namespace fs = std::filesystem;

// Ids that no account of the machine needs to have.
constexpr uid_t kTosser = 47311;    // owns the area
constexpr gid_t kArea = 47311;      // the area's group
constexpr uid_t kService = 47312;   // a member of kArea

// Runs `body` in a child process as `uid` with the supplementary group
// kArea and umask 0077; the child's exit code is body's result.
int RunAs(uid_t uid, const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    const gid_t groups[] = {kArea};
    if (setgroups(1, groups) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(90);
    umask(0077);
    StartApi();
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Owner(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "missing";
  char text[48];
  snprintf(text, sizeof text, "%u:%u %04o", unsigned(st.st_uid), unsigned(st.st_gid),
           unsigned(st.st_mode & 07777));
  return text;
}

class SharedAreaTest : public ::testing::TestWithParam<uint16_t> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "changing users needs root";
    // The tosser's directory: its group may write, the process umask would
    // take every group bit away.
    area_dir_ = dir_ / "spool";
    ASSERT_EQ(mkdir(area_dir_.c_str(), 0700), 0);
    ASSERT_EQ(chown(area_dir_.c_str(), kTosser, kArea), 0);
    ASSERT_EQ(chmod(area_dir_.c_str(), 0770), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    area_ = GetParam() == MSGTYPE_SDM ? area_dir_ : area_dir_ + "/netmail";
  }

  // Writes one message as `uid` (creating the base when it is missing).
  int WriteAs(uid_t uid) {
    return RunAs(uid, [this] {
      HAREA a = MsgOpenArea(area_.c_str(), MSGAREA_CRIFNEC, GetParam());
      if (a == nullptr) return 10;
      const int rc = WriteOne(a, SampleHeader(), "shared\r", "");
      MsgCloseArea(a);
      return rc == 0 ? 0 : 11;
    });
  }

  ScratchDir dir_;
  std::string area_dir_, area_;
};

TEST_P(SharedAreaTest, FilesWeCreateTakeTheAreasGroupAndGroupWrite) {
  ASSERT_EQ(WriteAs(kService), 0);
  ASSERT_EQ(WriteAs(kTosser), 0);
  int files = 0;
  for (const auto& e : fs::directory_iterator(area_dir_)) {
    ++files;
    const std::string owner = Owner(e.path().string());
    // Made by the service when it created the base, or by the message's
    // writer on *.MSG: either way the area's group may read and write.
    EXPECT_TRUE(owner == std::to_string(kService) + ":" + std::to_string(kArea) + " 0660" ||
                owner == std::to_string(kTosser) + ":" + std::to_string(kArea) + " 0660")
        << e.path() << ": " << owner;
  }
  EXPECT_GE(files, 2);
}

TEST_P(SharedAreaTest, RootGivesNewFilesTheDirectorysOwner) {
  ASSERT_EQ(RunAs(0, [this] {
              HAREA a = MsgOpenArea(area_.c_str(), MSGAREA_CRIFNEC, GetParam());
              if (a == nullptr) return 10;
              const int rc = WriteOne(a, SampleHeader(), "by root\r", "");
              MsgCloseArea(a);
              return rc == 0 ? 0 : 11;
            }),
            0);
  for (const auto& e : fs::directory_iterator(area_dir_))
    EXPECT_EQ(Owner(e.path().string()),
              std::to_string(kTosser) + ":" + std::to_string(kArea) + " 0660")
        << e.path();
}

INSTANTIATE_TEST_SUITE_P(Formats, SharedAreaTest,
                         ::testing::Values(MSGTYPE_SDM, MSGTYPE_SQUISH, MSGTYPE_JAM),
                         [](const auto& info) {
                           return std::string(info.param == MSGTYPE_SDM      ? "Msg"
                                              : info.param == MSGTYPE_SQUISH ? "Squish"
                                                                             : "Jam");
                         });

// A message body rewritten by another user than its file's owner: root keeps
// the owner, group and mode; a group member may not take the file away from
// its owner and leaves it untouched.
TEST(SharedArea, RewrittenMessageKeepsItsOwnerOrStaysAsItIs) {
  if (geteuid() != 0) GTEST_SKIP() << "changing users needs root";
  ScratchDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string area = dir / "netmail";
  ASSERT_EQ(mkdir(area.c_str(), 0700), 0);
  ASSERT_EQ(chown(area.c_str(), kTosser, kArea), 0);
  ASSERT_EQ(chmod(area.c_str(), 0770), 0);
  StartApi();
  HAREA a = MsgOpenArea(area.c_str(), MSGAREA_NORMAL, MSGTYPE_SDM);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(WriteOne(a, SampleHeader(), "tossed\r", ""), 0);
  MsgCloseArea(a);
  MsgCloseApi();
  const std::string file = area + "/2.msg";
  ASSERT_EQ(chown(file.c_str(), kTosser, kArea), 0);
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  const std::string before = Slurp(file);

  auto rewrite = [&area] {
    HAREA a = MsgOpenArea(area.c_str(), MSGAREA_NORMAL, MSGTYPE_SDM);
    if (a == nullptr) return 10;
    HMSG m = MsgOpenMsg(a, MOPEN_RW, 1);
    if (m == nullptr) return 11;
    XMSG x = SampleHeader();
    const std::string text = "a new body\r";
    const int rc = MsgWriteMsg(m, 0, &x, reinterpret_cast<const unsigned char*>(text.data()),
                               uint32_t(text.size()), uint32_t(text.size()), 0, nullptr);
    const uint16_t err = msgapierr;
    MsgCloseMsg(m);
    MsgCloseArea(a);
    return rc == 0 ? 0 : err == MERR_EACCES ? 12 : 13;
  };
  // The group member can open the file for reading only: the rewrite is
  // refused before anything is replaced.
  EXPECT_EQ(RunAs(kService, rewrite), 11);
  ASSERT_EQ(chmod(file.c_str(), 0660), 0);
  EXPECT_EQ(RunAs(kService, rewrite), 12);
  EXPECT_EQ(Slurp(file), before);
  EXPECT_EQ(Owner(file), std::to_string(kTosser) + ":" + std::to_string(kArea) + " 0660");

  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  EXPECT_EQ(RunAs(0, rewrite), 0);
  EXPECT_NE(Slurp(file), before);
  EXPECT_EQ(Owner(file), std::to_string(kTosser) + ":" + std::to_string(kArea) + " 0640");
}

}  // namespace
}  // namespace kvx::msgapi::test
