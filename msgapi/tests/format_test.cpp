// What each format looks like on disk, and damaged areas.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "kvx_areacheck.h"
#include "test_util.h"

namespace kvx::msgapi::test {
namespace {

void Patch32(const std::string& path, long ofs, uint32_t v) {
  int fd = open(path.c_str(), O_WRONLY);
  unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  ASSERT_EQ(pwrite(fd, b, 4, ofs), 4);
  close(fd);
}

uint32_t Get32At(const std::string& data, size_t ofs) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(data[ofs + i]);
  return v;
}

class ApiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    StartApi();
  }
  void TearDown() override { MsgCloseApi(); }
  ScratchDir dir_;
};

// ---- *.MSG -------------------------------------------------------------------

using MsgDir = ApiFixture;

TEST_F(MsgDir, NumbersStartAtTwoAndFollowTheHighestName) {
  std::string net = dir_ / "net";
  HAREA a = MsgOpenArea(net.c_str(), MSGAREA_CRIFNEC, MSGTYPE_SDM);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(WriteOne(a, SampleHeader(), "one\r", ""), 0);
  EXPECT_TRUE(std::filesystem::exists(net + "/2.msg"));
  MsgCloseArea(a);

  // An upper-case name counts for numbering but is not a message of ours;
  // a name another writer takes after the scan is skipped.
  Spit(net + "/9.MSG", std::string(190, '\0'));
  a = MsgOpenArea(net.c_str(), MSGAREA_NORMAL, MSGTYPE_SDM);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(MsgNumMsg(a), 1u);
  Spit(net + "/10.msg", std::string(190, '\0'));
  ASSERT_EQ(WriteOne(a, SampleHeader(), "two\r", ""), 0);
  EXPECT_TRUE(std::filesystem::exists(net + "/11.msg"));
  EXPECT_EQ(MsgNumMsg(a), 2u);
  EXPECT_EQ(MsgHighMsg(a), 11u);
  MsgCloseArea(a);
}

TEST_F(MsgDir, StoredBytesCarryAddressLinesAndATrailingNul) {
  std::string net = dir_ / "net";
  HAREA a = MsgOpenArea(net.c_str(), MSGAREA_CRIFNEC, MSGTYPE_SDM);
  ASSERT_NE(a, nullptr);
  XMSG x = SampleHeader();
  x.orig = {1, 105, 42, 3};  // another zone, from a point
  ASSERT_EQ(WriteOne(a, x, "Hi\r", "\x01MSGID: 1:105/42.3 12345678\x01"), 0);
  MsgCloseArea(a);
  std::string f = Slurp(net + "/2.msg");
  ASSERT_GT(f.size(), 190u);
  EXPECT_EQ(uint8_t(f[166]) | (uint8_t(f[167]) << 8), 100);  // destNode
  EXPECT_EQ(uint8_t(f[172]) | (uint8_t(f[173]) << 8), 105);  // origNet
  EXPECT_EQ(f.substr(190),
            std::string("\x01INTL 2:240/100 1:105/42\r\x01" "FMPT 3\r\x01TOPT 7\r"
                        "\x01MSGID: 1:105/42.3 12345678\rHi\r") +
                std::string(1, '\0'));
}

TEST_F(MsgDir, ReadsFilesOfOtherWriters) {
  std::string net = dir_ / "net";
  std::filesystem::create_directories(net);
  std::string hdr(190, '\0');
  memcpy(&hdr[0], "Point User", 10);
  memcpy(&hdr[36], "Sysop\x07Name", 10);  // a control byte becomes a blank
  memcpy(&hdr[72], "Re: hello", 9);
  memcpy(&hdr[144], "01 Feb 25  08:09:10", 19);
  hdr[166] = 100;                      // destNode
  hdr[168] = 100;                      // origNode
  hdr[172] = char(240); hdr[174] = char(240);  // nets
  hdr[176] = 2;  // zone/point words instead of date stamps
  hdr[186] = 0x01;
  std::string body = "\r\x01INTL 2:240/100 2:240/100\r\n\x01" "FMPT 7\r\r\nHello\rWorld\r";
  Spit(net + "/2.msg", hdr + body);              // no trailing NUL
  Spit(net + "/3.msg", hdr.substr(0, 120));      // shorter than its header
  Spit(net + "/4.msg", hdr + "\x01PID: only kludges");
  HAREA a = MsgOpenArea(net.c_str(), MSGAREA_NORMAL, MSGTYPE_SDM);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(MsgNumMsg(a), 3u);
  Stored s;
  ASSERT_TRUE(ReadOne(a, 1, &s));
  EXPECT_STREQ(s.hdr.from, "Point User");
  EXPECT_STREQ(s.hdr.to, "Sysop Name");
  EXPECT_EQ(s.hdr.orig.point, 7);
  EXPECT_EQ(s.hdr.orig.zone, 2);
  EXPECT_EQ(s.hdr.dest.point, 0);
  EXPECT_EQ(s.hdr.date_written.date, MSGAPI_MKDATE(1, 2, 2025));
  EXPECT_EQ(s.ctrl, "\x01INTL 2:240/100 2:240/100\x01" "FMPT 7");
  EXPECT_EQ(s.text, "\r\nHello\rWorld\r");  // blank lines after the kludges are text
  EXPECT_FALSE(ReadOne(a, 2, &s));
  EXPECT_EQ(msgapierr, MERR_BADF);
  ASSERT_TRUE(ReadOne(a, 3, &s));
  EXPECT_EQ(s.ctrl, "\x01PID: only kludges");
  EXPECT_EQ(s.text, "");
  // Walking with "next" gets past the damaged file.
  HMSG m = MsgOpenMsg(a, MOPEN_READ, 0);  // back to "before the first"
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(MsgCurMsg(a), 0u);
  int opened = 0;
  for (int i = 0; i < 3; ++i)
    if ((m = MsgOpenMsg(a, MOPEN_READ, MSGNUM_NEXT)) != nullptr) {
      ++opened;
      MsgCloseMsg(m);
    }
  EXPECT_EQ(opened, 2);
  MsgCloseArea(a);
}

// What a stranger can put into the netmail directory: nothing of it is
// followed or waited for, and numbering goes on past it.
TEST_F(MsgDir, FifosLinksAndDirectoriesAreNeitherReadNorWaitedFor) {
  alarm(30);  // a hang fails the test instead of stopping the run
  std::string net = dir_ / "net";
  HAREA a = MsgOpenArea(net.c_str(), MSGAREA_CRIFNEC, MSGTYPE_SDM);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(WriteOne(a, SampleHeader(), "ours\r", ""), 0);  // 2.msg
  MsgCloseArea(a);
  std::string outside = dir_ / "outside.msg";
  std::filesystem::copy_file(net + "/2.msg", outside);
  ASSERT_EQ(mkfifo((net + "/1.msg").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((net + "/3.msg").c_str(), 0600), 0);
  std::filesystem::create_symlink(outside, net + "/4.msg");
  std::filesystem::create_symlink(net + "/3.msg", net + "/5.msg");
  std::filesystem::create_directory(net + "/6.msg");
  a = MsgOpenArea(net.c_str(), MSGAREA_NORMAL, MSGTYPE_SDM);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(MsgNumMsg(a), 1u);
  EXPECT_EQ(MsgGetHighWater(a), 0u);  // 1.msg is a FIFO
  Stored s;
  ASSERT_TRUE(ReadOne(a, 1, &s));
  EXPECT_EQ(s.text, "ours\r");
  ASSERT_EQ(WriteOne(a, SampleHeader(), "next\r", ""), 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(net + "/7.msg"));
  // A file that turns into a FIFO or a link after the scan is refused when
  // it is opened.
  std::filesystem::remove(net + "/2.msg");
  ASSERT_EQ(mkfifo((net + "/2.msg").c_str(), 0600), 0);
  EXPECT_FALSE(ReadOne(a, 1, &s));
  EXPECT_EQ(msgapierr, MERR_BADF);
  std::filesystem::remove(net + "/7.msg");
  std::filesystem::create_symlink(outside, net + "/7.msg");
  EXPECT_FALSE(ReadOne(a, 2, &s));
  EXPECT_EQ(msgapierr, MERR_BADF);
  MsgCloseArea(a);
  alarm(0);
}

TEST_F(MsgDir, ForeignNumbersAreIgnoredAndReportedOnce) {
  std::string net = dir_ / "net";
  std::filesystem::create_directories(net);
  std::string hdr(190, '\0');
  memcpy(&hdr[72], "foreign", 7);
  const char* foreign[] = {"70000.msg", "65536.msg", "00021.msg", "0.msg", "007.MSG"};
  for (const char* name : foreign) Spit(net + "/" + name, hdr + "x");
  Spit(net + "/21.MSG", hdr + "x");  // upper case: counts for numbering only
  HAREA a = MsgOpenArea(net.c_str(), MSGAREA_NORMAL, MSGTYPE_SDM);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(MsgNumMsg(a), 0u);
  ASSERT_EQ(WriteOne(a, SampleHeader(), "letter\r", ""), 0) << MsgStrError(msgapierr);
  EXPECT_TRUE(std::filesystem::exists(net + "/22.msg"));
  EXPECT_EQ(MsgNumMsg(a), 1u);
  std::vector<std::string> names = ForeignFiles(a);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0.msg", "00021.msg", "007.MSG", "65536.msg", "70000.msg"}));
  ASSERT_EQ(MsgLock(a), 0);  // scans again: nothing new to report
  EXPECT_TRUE(ForeignFiles(a).empty());
  MsgUnlock(a);
  MsgCloseArea(a);
}

// ---- Squish ------------------------------------------------------------------

class SquishDamage : public ApiFixture {
 public:
  // Three messages; the third one long enough to be cut by a truncation.
  void Build() {
    base_ = dir_ / "area";
    HAREA a = MsgOpenArea(base_.c_str(), MSGAREA_CREATE, MSGTYPE_SQUISH);
    ASSERT_NE(a, nullptr);
    for (int i = 1; i <= 3; ++i) {
      XMSG x = SampleHeader();
      snprintf(x.subj, sizeof x.subj, "message %d", i);
      ASSERT_EQ(WriteOne(a, x, std::string(i * 300, 'a' + i), "\x01PID: T 1"), 0);
    }
    ASSERT_EQ(MsgCloseArea(a), 0);
    std::string sqi = Slurp(base_ + ".sqi");
    ASSERT_EQ(sqi.size(), 36u);
    for (int i = 0; i < 3; ++i) frame_[i] = Get32At(sqi, size_t(i) * 12);
  }
  // Which of messages 1..3 can be read.
  std::string Readable(HAREA a) {
    std::string r;
    for (uint32_t n = 1; n <= 3; ++n) {
      Stored s;
      bool ok = ReadOne(a, n, &s);
      EXPECT_TRUE(ok || msgapierr == MERR_BADF) << n << ": " << msgapierr;
      r += ok ? '1' : '0';
    }
    return r;
  }
  std::string base_;
  uint32_t frame_[3] = {};
};

TEST_F(SquishDamage, DamagedPartsFailAndIntactMessagesStayReadable) {
  struct Case {
    const char* what;
    std::function<void(SquishDamage*)> damage;
    const char* readable;
  } cases[] = {
      {"data file cut inside message 3",
       [](SquishDamage* t) { truncate((t->base_ + ".sqd").c_str(), t->frame_[2] + 100); }, "110"},
      {"index entry outside the file",
       [](SquishDamage* t) { Patch32(t->base_ + ".sqi", 12, 0x7FFFFF00); }, "101"},
      {"index entry inside the header",
       [](SquishDamage* t) { Patch32(t->base_ + ".sqi", 12, 8); }, "101"},
      {"length larger than the file",
       [](SquishDamage* t) { Patch32(t->base_ + ".sqd", t->frame_[0] + 16, 0x10000000); }, "011"},
      {"control length larger than the message",
       [](SquishDamage* t) { Patch32(t->base_ + ".sqd", t->frame_[1] + 20, 0xFFFFFFF0); }, "101"},
      {"frame signature wrong",
       [](SquishDamage* t) { Patch32(t->base_ + ".sqd", t->frame_[2], 0); }, "110"},
      {"index file cut", [](SquishDamage* t) { truncate((t->base_ + ".sqi").c_str(), 12); }, "100"},
      // Neither is left behind by a writer that finished: damage, not a lock.
      {"index entry zero", [](SquishDamage* t) { Patch32(t->base_ + ".sqi", 12, 0); }, "101"},
      {"frame left marked as being rewritten",
       [](SquishDamage* t) { Patch32(t->base_ + ".sqd", t->frame_[2] + 24, 3); }, "110"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build();
    c.damage(this);
    HAREA a = MsgOpenArea(base_.c_str(), MSGAREA_NORMAL, MSGTYPE_SQUISH);
    ASSERT_NE(a, nullptr) << msgapierr;
    EXPECT_EQ(Readable(a), c.readable);
    MsgCloseArea(a);
    std::filesystem::remove(base_ + ".sqd");
    std::filesystem::remove(base_ + ".sqi");
  }
}

// The same entries are "busy" while another handle holds the lock, and
// damage again once it lets go; the text of the error says which.
TEST_F(SquishDamage, ZeroIndexEntryIsBusyOnlyUnderAnotherLock) {
  Build();
  Patch32(base_ + ".sqi", 12, 0);
  HAREA a = MsgOpenArea(base_.c_str(), MSGAREA_NORMAL, MSGTYPE_SQUISH);
  HAREA b = MsgOpenArea(base_.c_str(), MSGAREA_NORMAL, MSGTYPE_SQUISH);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(MsgLock(b), 0);
  EXPECT_EQ(MsgOpenMsg(a, MOPEN_READ, 2), nullptr);
  EXPECT_EQ(msgapierr, MERR_SHARE);
  ASSERT_EQ(MsgUnlock(b), 0);
  EXPECT_EQ(MsgOpenMsg(a, MOPEN_READ, 2), nullptr);
  EXPECT_EQ(msgapierr, MERR_BADF);
  EXPECT_NE(std::string(MsgStrError(msgapierr)).find("damaged"), std::string::npos);
  // Our own lock held: nobody else can be writing.
  ASSERT_EQ(MsgLock(a), 0);
  EXPECT_EQ(MsgOpenMsg(a, MOPEN_READ, 2), nullptr);
  EXPECT_EQ(msgapierr, MERR_BADF);
  MsgUnlock(a);
  MsgCloseArea(b);
  MsgCloseArea(a);
}

TEST_F(SquishDamage, BrokenHeaderRefusesTheArea) {
  Build();
  Patch32(base_ + ".sqd", 4, 500);  // num_msg no longer equals high_msg
  EXPECT_EQ(MsgOpenArea(base_.c_str(), MSGAREA_NORMAL, MSGTYPE_SQUISH), nullptr);
  EXPECT_EQ(msgapierr, MERR_BADF);
  truncate((base_ + ".sqd").c_str(), 100);
  EXPECT_EQ(MsgOpenArea(base_.c_str(), MSGAREA_NORMAL, MSGTYPE_SQUISH), nullptr);
  EXPECT_EQ(msgapierr, MERR_BADF);
}

TEST_F(SquishDamage, HeaderTextsWithoutNulAreCut) {
  Build();
  int fd = open((base_ + ".sqd").c_str(), O_WRONLY);
  std::string junk(36 + 36 + 72, 'Z');
  ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), frame_[0] + 28 + 4), ssize_t(junk.size()));
  close(fd);
  HAREA a = MsgOpenArea(base_.c_str(), MSGAREA_NORMAL, MSGTYPE_SQUISH);
  ASSERT_NE(a, nullptr);
  Stored s;
  ASSERT_TRUE(ReadOne(a, 1, &s));
  EXPECT_EQ(strlen(s.hdr.from), 35u);
  EXPECT_EQ(strlen(s.hdr.subj), 71u);
  MsgCloseArea(a);
}

// A loop in the free chain is cut where it turns back; the write goes on
// and what was stored before stays readable.
TEST_F(SquishDamage, FreeChainLoopIsCutAndLosesNothing) {
  Build();
  HAREA a = MsgOpenArea(base_.c_str(), MSGAREA_NORMAL, MSGTYPE_SQUISH);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(MsgKillMsg(a, 1), 0);
  MsgCloseArea(a);
  Patch32(base_ + ".sqd", frame_[0] + 4, frame_[0]);  // free frame points to itself
  a = MsgOpenArea(base_.c_str(), MSGAREA_NORMAL, MSGTYPE_SQUISH);
  ASSERT_NE(a, nullptr);
  XMSG x = SampleHeader();
  snprintf(x.subj, sizeof x.subj, "new");
  EXPECT_EQ(WriteOne(a, x, "new\r", ""), 0) << msgapierr;
  EXPECT_EQ(WriteOne(a, x, std::string(2000, 'n'), ""), 0) << msgapierr;
  ASSERT_EQ(MsgNumMsg(a), 4u);
  const char* subjects[] = {"message 2", "message 3", "new", "new"};
  for (uint32_t n = 1; n <= 4; ++n) {
    Stored s;
    ASSERT_TRUE(ReadOne(a, n, &s)) << n;
    EXPECT_STREQ(s.hdr.subj, subjects[n - 1]);
  }
  MsgCloseArea(a);
}

TEST_F(SquishDamage, FreshBaseMatchesTheKnownLayout) {
  Build();
  std::string sqd = Slurp(base_ + ".sqd");
  EXPECT_EQ(Get32At(sqd, 4), 3u);                 // num_msg
  EXPECT_EQ(Get32At(sqd, 20), 4u);                // next UMSGID
  EXPECT_EQ(Get32At(sqd, 104), 256u);             // begin_frame
  EXPECT_EQ(Get32At(sqd, 108), frame_[2]);        // last_frame
  EXPECT_EQ(Get32At(sqd, 120), uint32_t(sqd.size()));  // end_frame
  EXPECT_EQ(Get32At(sqd, 256), 0xAFAE4453u);      // frame id
  EXPECT_EQ(Get32At(sqd, 256 + 4), frame_[1]);    // next frame
  std::string sqi = Slurp(base_ + ".sqi");
  EXPECT_EQ(Get32At(sqi, 4), 1u);                 // UMSGID of message 1
  EXPECT_EQ(Get32At(sqi, 8), SquishHash("Point User"));
}

}  // namespace
}  // namespace kvx::msgapi::test
