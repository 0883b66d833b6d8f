// Behaviour shared by all formats: round trips, numbering, "next", counts,
// error codes and locking.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "test_util.h"

namespace kvx::msgapi::test {
namespace {

// Runs `body` in a child process with its own start of the library; the
// child's exit code is body's result.
pid_t Spawn(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    StartApi();
    _exit(body());
  }
  return pid;
}

int ExitCode(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A message whose text can be told from its subject, so that a read of
// one message's header with another's text shows.
int WriteTagged(HAREA a, const std::string& tag) {
  XMSG x = SampleHeader();
  snprintf(x.subj, sizeof x.subj, "%s", tag.c_str());
  return WriteOne(a, x, "text of " + tag + "\r", "\x01MSGID: 2:240/100 " + tag);
}

bool IsTagged(const Stored& s) { return s.text == "text of " + std::string(s.hdr.subj) + "\r"; }

// A new subject for message n, written as a header-only change (the JAM
// subfield of the same length is rewritten in place).
void Rename(HAREA a, uint32_t n, const char* subj) {
  HMSG m = MsgOpenMsg(a, MOPEN_RW, n);
  ASSERT_NE(m, nullptr);
  XMSG x;
  ASSERT_NE(MsgReadMsg(m, &x, 0, 0, nullptr, 0, nullptr), UINT32_MAX);
  snprintf(x.subj, sizeof x.subj, "%s", subj);
  ASSERT_EQ(MsgWriteMsg(m, 0, &x, nullptr, 0, 0, 0, nullptr), 0);
  MsgCloseMsg(m);
}

class AreaTest : public ::testing::TestWithParam<uint16_t> {
 protected:
  void SetUp() override {
    struct _minf mi {};
    mi.req_version = 2;
    mi.def_zone = 2;
    ASSERT_EQ(MsgOpenApi(&mi), 0);
    EXPECT_EQ(mi.haveshare, 1);
    area_path_ = dir_ / "net";
    area_ = MsgOpenArea(area_path_.c_str(), MSGAREA_CRIFNEC, GetParam());
    ASSERT_NE(area_, nullptr) << MsgStrError(msgapierr);
  }
  void TearDown() override {
    if (area_ != nullptr) {
      EXPECT_EQ(MsgCloseArea(area_), 0);
    }
    MsgCloseApi();
  }
  bool locking() const { return GetParam() != MSGTYPE_SDM; }  // *.MSG has no lock
  void Reopen() {
    ASSERT_EQ(MsgCloseArea(area_), 0);
    area_ = MsgOpenArea(area_path_.c_str(), MSGAREA_NORMAL, GetParam());
    ASSERT_NE(area_, nullptr) << MsgStrError(msgapierr);
  }
  void WriteNumbered(int count) {
    for (int i = 1; i <= count; ++i) {
      XMSG x = SampleHeader();
      snprintf(x.subj, sizeof x.subj, "message %d", i);
      ASSERT_EQ(WriteOne(area_, x, "text " + std::to_string(i) + "\r", ""), 0);
    }
  }
  std::string Subject(uint32_t n) {
    Stored s;
    return ReadOne(area_, n, &s) ? s.hdr.subj : "<unreadable>";
  }

  ScratchDir dir_;
  std::string area_path_;
  HAREA area_ = nullptr;
};

TEST_P(AreaTest, RoundTripKeepsHeaderControlAndText) {
  std::string cp850 = "Gr\x81\xe1" "e \x84\x94\x81 \xb0\xdb\r";
  std::string longtext;
  for (int i = 0; longtext.size() < 200000; ++i) longtext += "Line " + std::to_string(i) + "\r";
  const std::string texts[] = {"", "Hello\rWorld\r", cp850, longtext};
  const std::string ctrl = "\x01PID: KVX V1.3\x01MSGID: 2:240/100 0badcafe\x01";
  for (const std::string& text : texts) {
    XMSG x = SampleHeader();
    x.attr |= MSGCRASH | MSGRRQ;
    snprintf(x.__ftsc_date, sizeof x.__ftsc_date, "15 Mar 24  13:45:42");
    ASSERT_EQ(WriteOne(area_, x, text, ctrl), 0) << MsgStrError(msgapierr);
  }
  Reopen();
  ASSERT_EQ(MsgNumMsg(area_), 4u);
  for (uint32_t n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    Stored s;
    ASSERT_TRUE(ReadOne(area_, n, &s)) << MsgStrError(msgapierr);
    EXPECT_EQ(s.text, texts[n - 1]);
    EXPECT_STREQ(s.hdr.from, "Sysop Name");
    EXPECT_STREQ(s.hdr.to, "Point User");
    EXPECT_STREQ(s.hdr.subj, "Monthly information");
    EXPECT_EQ(s.hdr.attr & 0xFFFF, MSGPRIVATE | MSGLOCAL | MSGKILL | MSGCRASH | MSGRRQ);
    const XMSG ref = SampleHeader();
    EXPECT_EQ(memcmp(&s.hdr.orig, &ref.orig, sizeof(NETADDR)), 0);
    EXPECT_EQ(memcmp(&s.hdr.dest, &ref.dest, sizeof(NETADDR)), 0);
    EXPECT_EQ(s.hdr.date_written.date, MSGAPI_MKDATE(15, 3, 2024));
    EXPECT_EQ(s.hdr.date_written.time, MSGAPI_MKTIME(13, 45, 42));
    EXPECT_STREQ(s.hdr.__ftsc_date, "15 Mar 24  13:45:42");
    EXPECT_NE(s.ctrl.find("\x01PID: KVX V1.3"), std::string::npos);
    EXPECT_NE(s.ctrl.find("\x01MSGID: 2:240/100 0badcafe"), std::string::npos);
    // The letter goes to a point: the reader finds it through TOPT.
    EXPECT_NE(s.ctrl.find("\x01TOPT 7"), std::string::npos);
  }
}

TEST_P(AreaTest, LongNamesAreCutAndTerminated) {
  XMSG x = SampleHeader();
  memset(x.from, 'F', sizeof x.from);  // no NUL at all
  memset(x.subj, 'S', sizeof x.subj);
  ASSERT_EQ(WriteOne(area_, x, "t", ""), 0);
  Stored s;
  ASSERT_TRUE(ReadOne(area_, 1, &s));
  EXPECT_EQ(std::string(s.hdr.from), std::string(35, 'F'));
  EXPECT_EQ(std::string(s.hdr.subj), std::string(71, 'S'));
}

TEST_P(AreaTest, NextWalksForwardFromTheCurrentMessage) {
  WriteNumbered(5);
  EXPECT_EQ(MsgCurMsg(area_), 0u);
  for (int i = 1; i <= 5; ++i) {
    HMSG m = MsgOpenMsg(area_, MOPEN_READ, MSGNUM_NEXT);
    ASSERT_NE(m, nullptr) << i;
    XMSG x;
    ASSERT_NE(MsgReadMsg(m, &x, 0, 0, nullptr, 0, nullptr), UINT32_MAX);
    EXPECT_EQ(std::string(x.subj), "message " + std::to_string(i));
    EXPECT_EQ(MsgCurMsg(area_), uint32_t(i));
    MsgCloseMsg(m);
  }
  EXPECT_EQ(MsgOpenMsg(area_, MOPEN_READ, MSGNUM_NEXT), nullptr);
  EXPECT_EQ(msgapierr, MERR_NOENT);

  // Opening by number moves the position; a new message does not.
  HMSG m = MsgOpenMsg(area_, MOPEN_READ, 2);
  ASSERT_NE(m, nullptr);
  MsgCloseMsg(m);
  WriteNumbered(1);
  EXPECT_EQ(MsgCurMsg(area_), 2u);
  EXPECT_EQ(MsgNumMsg(area_), 6u);
  m = MsgOpenMsg(area_, MOPEN_READ, MSGNUM_NEXT);
  ASSERT_NE(m, nullptr);
  MsgCloseMsg(m);
  EXPECT_EQ(MsgCurMsg(area_), 3u);
}

TEST_P(AreaTest, TextIsReadInPiecesAndNulTerminated) {
  const std::string text = "Hello this is the request text\r";
  ASSERT_EQ(WriteOne(area_, SampleHeader(), text, "\x01PID: X 1\x01"), 0);
  HMSG m = MsgOpenMsg(area_, MOPEN_READ, 1);
  ASSERT_NE(m, nullptr);
  unsigned char buf[21];
  memset(buf, 'x', sizeof buf);
  ASSERT_EQ(MsgReadMsg(m, nullptr, 0, 20, buf, 0, nullptr), 20u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), text.substr(0, 20));
  ASSERT_EQ(MsgReadMsg(m, nullptr, 25, 20, buf, 0, nullptr), text.size() - 25);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), text.substr(25));
  EXPECT_EQ(MsgReadMsg(m, nullptr, 500, 20, buf, 0, nullptr), 0u);
  EXPECT_EQ(buf[0], 0);
  MsgCloseMsg(m);
}

TEST_P(AreaTest, KillRenumbersAndCountsStayRight) {
  WriteNumbered(4);
  ASSERT_EQ(MsgKillMsg(area_, 2), 0);
  EXPECT_EQ(MsgNumMsg(area_), 3u);
  EXPECT_EQ(Subject(2), "message 3");
  WriteNumbered(1);  // a killed frame may be reused
  Reopen();
  ASSERT_EQ(MsgNumMsg(area_), 4u);
  EXPECT_EQ(Subject(1), "message 1");
  EXPECT_EQ(Subject(2), "message 3");
  EXPECT_EQ(Subject(3), "message 4");
  EXPECT_EQ(Subject(4), "message 1");
  EXPECT_EQ(MsgKillMsg(area_, 9), -1);
  EXPECT_EQ(msgapierr, MERR_NOENT);
}

TEST_P(AreaTest, HeaderRewriteMarksSentAndKeepsTheBody) {
  ASSERT_EQ(WriteOne(area_, SampleHeader(), "body stays\r", "\x01PID: X 1"), 0);
  HMSG m = MsgOpenMsg(area_, MOPEN_RW, 1);
  ASSERT_NE(m, nullptr);
  XMSG x;
  ASSERT_NE(MsgReadMsg(m, &x, 0, 0, nullptr, 0, nullptr), UINT32_MAX);
  x.attr |= MSGSENT;
  ASSERT_EQ(MsgWriteMsg(m, 0, &x, nullptr, 0, 0, 0, nullptr), 0);
  MsgCloseMsg(m);
  Reopen();
  Stored s;
  ASSERT_TRUE(ReadOne(area_, 1, &s));
  EXPECT_TRUE(s.hdr.attr & MSGSENT);
  EXPECT_EQ(s.text, "body stays\r");
  EXPECT_NE(s.ctrl.find("\x01PID: X 1"), std::string::npos);
}

TEST_P(AreaTest, CreateOverAnExistingNumberReplacesIt) {
  WriteNumbered(3);
  HMSG m = MsgOpenMsg(area_, MOPEN_CREATE, 2);
  ASSERT_NE(m, nullptr);
  XMSG x = SampleHeader();
  snprintf(x.subj, sizeof x.subj, "replaced");
  std::string t(5000, 'r');
  ASSERT_EQ(MsgWriteMsg(m, 0, &x, reinterpret_cast<const unsigned char*>(t.data()), t.size(),
                        t.size(), 0, nullptr),
            0);
  MsgCloseMsg(m);
  Reopen();
  EXPECT_EQ(MsgNumMsg(area_), 3u);
  EXPECT_EQ(Subject(1), "message 1");
  EXPECT_EQ(Subject(2), "replaced");
  EXPECT_EQ(Subject(3), "message 3");
}

TEST_P(AreaTest, ErrorCodes) {
  // Missing path with MSGAREA_NORMAL: 5, and nothing is created.
  std::string missing = dir_ / "nope";
  EXPECT_EQ(MsgOpenArea(missing.c_str(), MSGAREA_NORMAL, GetParam()), nullptr);
  EXPECT_EQ(msgapierr, MERR_NOENT);
  EXPECT_FALSE(MsgValidate(GetParam(), missing.c_str()));
  EXPECT_EQ(MsgOpenArea(missing.c_str(), MSGAREA_NORMAL, 0x03), nullptr);
  EXPECT_EQ(msgapierr, MERR_BADA);
  EXPECT_EQ(MsgOpenArea("", MSGAREA_NORMAL, GetParam()), nullptr);
  EXPECT_EQ(msgapierr, MERR_BADNAME);

  WriteNumbered(1);
  EXPECT_EQ(MsgOpenMsg(area_, MOPEN_READ, 0), nullptr);
  EXPECT_EQ(msgapierr, MERR_NOENT);
  EXPECT_EQ(MsgOpenMsg(area_, MOPEN_READ, 2), nullptr);
  EXPECT_EQ(msgapierr, MERR_NOENT);

  HMSG m = MsgOpenMsg(area_, MOPEN_READ, 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(msgapierr, MERR_NONE);
  EXPECT_EQ(MsgWriteMsg(m, 0, nullptr, nullptr, 0, 0, 0, nullptr), -1);
  EXPECT_EQ(msgapierr, MERR_EACCES);
  // Closing an area with an open message: 7, and the area stays usable.
  EXPECT_EQ(MsgCloseArea(area_), -1);
  EXPECT_EQ(msgapierr, MERR_EOPEN);
  EXPECT_EQ(MsgCloseMsg(m), 0);
  EXPECT_EQ(MsgUnlock(area_), -1);
  EXPECT_EQ(msgapierr, MERR_NOLOCK);

  HMSG c = MsgOpenMsg(area_, MOPEN_CREATE, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(MsgWriteMsg(c, 0, nullptr, nullptr, 0, 0, 0, nullptr), -1);
  EXPECT_EQ(msgapierr, MERR_BADA);
  MsgCloseMsg(c);
  EXPECT_EQ(MsgNumMsg(area_), 1u);  // an unwritten message leaves nothing
}

// Two processes: the second writer waits for the first one's lock, and
// neither loses a message.
TEST_P(AreaTest, LockMakesASecondProcessWait) {
  ASSERT_EQ(MsgLock(area_), 0);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    StartApi();
    HAREA a = MsgOpenArea(area_path_.c_str(), MSGAREA_NORMAL, GetParam());
    if (a == nullptr) _exit(10);
    auto start = std::chrono::steady_clock::now();
    if (MsgLock(a) != 0) _exit(11);
    long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count());
    if (write(pipefd[1], &ms, sizeof ms) != sizeof ms) _exit(12);
    XMSG x = SampleHeader();
    snprintf(x.subj, sizeof x.subj, "from child");
    if (WriteOne(a, x, "child\r", "") != 0) _exit(13);
    MsgUnlock(a);
    MsgCloseArea(a);
    _exit(0);
  }
  close(pipefd[1]);
  WriteNumbered(3);
  usleep(600 * 1000);
  ASSERT_EQ(MsgUnlock(area_), 0);
  long waited = 0;
  ASSERT_EQ(read(pipefd[0], &waited, sizeof waited), ssize_t(sizeof waited));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  if (locking()) {
    EXPECT_GE(waited, 400);  // *.MSG areas have no lock to wait for
  }
  ASSERT_EQ(MsgLock(area_), 0);  // re-reads the area
  ASSERT_EQ(MsgNumMsg(area_), 4u);
  if (locking()) {
    EXPECT_EQ(Subject(4), "from child");
    EXPECT_EQ(Subject(3), "message 3");
  } else {
    // Without a lock the two writers may come in either order; neither is lost.
    std::multiset<std::string> subjects{Subject(1), Subject(2), Subject(3), Subject(4)};
    EXPECT_EQ(subjects, (std::multiset<std::string>{"from child", "message 1", "message 2",
                                                     "message 3"}));
  }
  MsgUnlock(area_);
}

// Two processes write into one area at the same time, message by message,
// many rounds: every message arrives once, whole.
TEST_P(AreaTest, TwoWritersLoseNothing) {
  const int kEach = 150;
  auto writer = [&](const char* who) {
    return Spawn([&, who] {
      HAREA a = MsgOpenArea(area_path_.c_str(), MSGAREA_NORMAL, GetParam());
      if (a == nullptr) return 10;
      for (int i = 0; i < kEach; ++i)
        if (WriteTagged(a, std::string(who) + std::to_string(i)) != 0) return 11;
      return MsgCloseArea(a) == 0 ? 0 : 12;
    });
  };
  pid_t one = writer("one "), two = writer("two ");
  ASSERT_EQ(ExitCode(one), 0);
  ASSERT_EQ(ExitCode(two), 0);
  ASSERT_EQ(MsgLock(area_), 0);
  ASSERT_EQ(MsgNumMsg(area_), uint32_t(2 * kEach));
  std::set<std::string> seen;
  for (uint32_t n = 1; n <= MsgNumMsg(area_); ++n) {
    Stored s;
    ASSERT_TRUE(ReadOne(area_, n, &s)) << n;
    EXPECT_TRUE(IsTagged(s)) << s.hdr.subj << " / " << s.text;
    seen.insert(s.hdr.subj);
  }
  EXPECT_EQ(seen.size(), size_t(2 * kEach));
  MsgUnlock(area_);
}

// A message with a 64 MB control block: the robot's reads (header, the
// first characters of the text, a short piece of the control information)
// take memory that does not grow with it. Measured in a child process, whose
// peak resident size starts at its size when forked.
TEST_P(AreaTest, HugeControlBlockIsReadInBoundedMemory) {
  // JAM keeps a message's subfields whole and takes more than 16 MB of them
  // as damage: bounded, but not by this measure.
  if (GetParam() == MSGTYPE_JAM) GTEST_SKIP() << "JAM caps subfields at 16 MB instead";
  const size_t kHuge = size_t(64) << 20;
  if (GetParam() != MSGTYPE_SDM) {
    std::string ctrl = "\x01MSGID: 2:240/100 1\x01X-BIG: " + std::string(kHuge, 'K');
    ASSERT_EQ(WriteOne(area_, SampleHeader(), "Hello robot\r", ctrl), 0);
  } else {
    std::ofstream out(area_path_ + "/2.msg", std::ios::binary);
    std::string hdr(OMSG_SIZE, '\0');
    memcpy(&hdr[72], "huge", 4);
    out << hdr << "\x01MSGID: 2:240/100 1\r\x01X-BIG: ";
    std::string chunk(1 << 20, 'K');
    for (size_t i = 0; i < kHuge / chunk.size(); ++i) out << chunk;
    out << "\r\x01TOPT 7\rHello robot\r" << '\0';
  }
  Reopen();
  pid_t pid = fork();
  if (pid == 0) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    long before = ru.ru_maxrss;
    HMSG m = MsgOpenMsg(area_, MOPEN_READ, 1);
    if (m == nullptr) _exit(10);
    XMSG x;
    unsigned char text[21], ctrl[65];
    if (MsgReadMsg(m, &x, 0, 20, text, 64, ctrl) != 12) _exit(11);
    if (std::string(reinterpret_cast<char*>(text)) != "Hello robot\r") _exit(12);
    if (std::string(reinterpret_cast<char*>(ctrl)).find("\x01MSGID: 2:240/100 1\x01X-BIG: KKK") == std::string::npos)
      _exit(13);
    if (MsgGetCtrlLen(m) < kHuge) _exit(14);
    if (GetParam() == MSGTYPE_SDM && x.dest.point != 7) _exit(15);  // TOPT behind the big line
    MsgCloseMsg(m);
    getrusage(RUSAGE_SELF, &ru);
    _exit(ru.ru_maxrss - before < 8 * 1024 ? 0 : 20);  // KB
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "20: the peak grew by 8 MB or more";
}

INSTANTIATE_TEST_SUITE_P(Formats, AreaTest,
                         ::testing::Values(MSGTYPE_SDM, MSGTYPE_SQUISH, MSGTYPE_JAM),
                         [](const auto& info) {
                           return std::string(info.param == MSGTYPE_SDM      ? "Msg"
                                              : info.param == MSGTYPE_SQUISH ? "Squish"
                                                                             : "Jam");
                         });

// ---- Readers without the lock and other writers --------------------------------

class UnlockedReader : public ::testing::TestWithParam<uint16_t> {
 protected:
  void SetUp() override {
    StartApi();
    Build();
  }
  void TearDown() override {
    Close();
    MsgCloseApi();
  }
  // A new area of four messages, open twice: as writer and as reader.
  void Build() {
    static int serial = 0;
    path_ = dir_ / ("net" + std::to_string(serial++));
    writer_ = MsgOpenArea(path_.c_str(), MSGAREA_CRIFNEC, GetParam());
    ASSERT_NE(writer_, nullptr);
    for (int i = 1; i <= 4; ++i) ASSERT_EQ(WriteTagged(writer_, "m" + std::to_string(i)), 0);
    reader_ = MsgOpenArea(path_.c_str(), MSGAREA_NORMAL, GetParam());
    ASSERT_NE(reader_, nullptr);
  }
  void Close() {
    if (reader_ != nullptr) MsgCloseArea(reader_);
    if (writer_ != nullptr) MsgCloseArea(writer_);
    reader_ = writer_ = nullptr;
  }
  // The file whose header a reader watches, as if last written an hour ago.
  void AgeDataFile() {
    struct timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    const char* ext = GetParam() == MSGTYPE_JAM ? ".jhr" : ".sqd";
    ASSERT_EQ(utimensat(AT_FDCWD, (path_ + ext).c_str(), old, 0), 0);
  }
  // Subjects as the reader sees them without taking the lock.
  std::string Subjects() {
    std::string r;
    for (uint32_t n = 1;; ++n) {
      Stored s;
      if (!ReadOne(reader_, n, &s)) break;
      r += std::string(s.hdr.subj) + (IsTagged(s) ? " " : "! ");
    }
    return r;
  }

  ScratchDir dir_;
  std::string path_;
  HAREA writer_ = nullptr, reader_ = nullptr;
};

// The reader keeps its copy of the header while the data file looks
// unchanged; each kind of change by another writer still shows at once,
// the kill and the rewrite into a free frame leave the file's size as it was.
TEST_P(UnlockedReader, SeesEveryChangeOfAnotherWriter) {
  struct Case {
    const char* what;
    std::function<void(HAREA)> change;
    const char* after;
  } cases[] = {
      {"append", [](HAREA w) { WriteTagged(w, "new"); }, "m1 m2 m3 m4 new "},
      {"kill", [](HAREA w) { MsgKillMsg(w, 2); }, "m1 m3 m4 "},
      {"header rewritten in place", [](HAREA w) { Rename(w, 2, "x2"); }, "m1 x2! m3 m4 "},
      {"replace into the frame a kill freed",
       [](HAREA w) {
         MsgKillMsg(w, 4);
         HMSG m = MsgOpenMsg(w, MOPEN_CREATE, 1);
         XMSG x = SampleHeader();
         snprintf(x.subj, sizeof x.subj, "r1");
         std::string text = "text of r1\r";
         MsgWriteMsg(m, 0, &x, reinterpret_cast<const unsigned char*>(text.data()),
                     uint32_t(text.size()), uint32_t(text.size()), 0, nullptr);
         MsgCloseMsg(m);
       },
       "r1 m2 m3 "},
  };
  Close();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build();
    AgeDataFile();
    EXPECT_EQ(Subjects(), "m1 m2 m3 m4 ");  // now settled on the old time
    c.change(writer_);
    EXPECT_EQ(Subjects(), c.after);
    EXPECT_EQ(MsgNumMsg(reader_), MsgNumMsg(writer_));
    Close();
  }
}

// A reader that holds the lock and changes a message itself reads the
// change at once, in the same lock, however much it read ahead before.
TEST_P(UnlockedReader, OwnChangeUnderTheLockShowsAtOnce) {
  AgeDataFile();
  ASSERT_EQ(MsgLock(reader_), 0);
  EXPECT_EQ(Subjects(), "m1 m2 m3 m4 ");
  Rename(reader_, 3, "x3");
  EXPECT_EQ(Subjects(), "m1 m2 x3! m4 ");
  ASSERT_EQ(MsgKillMsg(reader_, 1), 0);
  EXPECT_EQ(Subjects(), "m2 x3! m4 ");
  ASSERT_EQ(MsgUnlock(reader_), 0);
}

// Another process appends while we read without the lock: every message we
// open is whole, no header read is torn, and after our next lock we count
// all of them.
TEST_P(UnlockedReader, AppendingProcessNeverShowsAHalfWrittenArea) {
  const int kAppends = 300;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = Spawn([&] {
    HAREA a = MsgOpenArea(path_.c_str(), MSGAREA_NORMAL, GetParam());
    if (a == nullptr) return 10;
    for (int i = 0; i < kAppends; ++i) {
      if (WriteTagged(a, "c" + std::to_string(i)) != 0) return 11;
      if (i == 0 && write(go[1], "x", 1) != 1) return 12;
    }
    return MsgCloseArea(a) == 0 ? 0 : 13;
  });
  char x;
  ASSERT_EQ(read(go[0], &x, 1), 1);
  close(go[0]);
  close(go[1]);
  // One lock shows the first message of the child at least.
  ASSERT_EQ(MsgLock(reader_), 0);
  EXPECT_GE(MsgNumMsg(reader_), 5u);
  ASSERT_EQ(MsgUnlock(reader_), 0);
  int status = 0;
  for (bool running = true; running;) {
    running = waitpid(child, &status, WNOHANG) == 0;
    for (uint32_t n = 1; n <= MsgNumMsg(reader_); ++n) {
      Stored s;
      ASSERT_TRUE(ReadOne(reader_, n, &s)) << "message " << n << ": " << MsgStrError(msgapierr);
      ASSERT_TRUE(IsTagged(s)) << s.hdr.subj;
    }
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(MsgLock(reader_), 0);
  EXPECT_EQ(MsgNumMsg(reader_), uint32_t(4 + kAppends));
  MsgUnlock(reader_);
}

INSTANTIATE_TEST_SUITE_P(Formats, UnlockedReader, ::testing::Values(MSGTYPE_SQUISH, MSGTYPE_JAM),
                         [](const auto& info) {
                           return std::string(info.param == MSGTYPE_SQUISH ? "Squish" : "Jam");
                         });

TEST(MsgApi, SquishHashMatchesTheStoredIndexes) {
  struct {
    const char* name;
    uint32_t hash;
  } cases[] = {{"", 0},
               {"A", 0x61},
               {"All", 0x682C},
               {"ALL", 0x682C},
               {"Sysop", 0x007B0A60},
               {"Point User", 0x0567FFC2},
               {"Sysop Name", 0x2628F8B5},
               {"abcdefghi", 0x09ABEFE9},
               {"\xC0\xE0", 0xCE0}};
  for (const auto& c : cases) EXPECT_EQ(SquishHash(c.name), c.hash) << c.name;
}

}  // namespace
}  // namespace kvx::msgapi::test
