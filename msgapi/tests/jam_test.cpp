// JAM bases on disk: what we write byte for byte, what other tools write and
// we read, damaged bases, and the lock that other JAM tools honour.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "../src/jam.h"
#include "test_util.h"

namespace kvx::msgapi::test {
namespace {

// The loop runs from the high byte down, so the result is the little-endian value whatever the
// host's byte order. The uint8_t cast keeps bytes above 0x7F from being sign-extended into the
// upper bits. The caller must make sure that ofs + 4 lies within the string, as operator[] does
// not check it.
uint32_t U32(const std::string& b, size_t ofs) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(b[ofs + i]);
  return v;
}

// Inverse of U32: the low byte goes first, so 1024 becomes 00 04 00 00.
std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = char(v >> (8 * i));
  return s;
}

// The braces matter: they build a string of these two characters, while parentheses would mean a
// count and a fill character.
std::string Le16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }

// One JAM subfield. Only the low 16 bits of its id are kept: HdrBytes writes the high word as 0
// and ParseSubs skips it.
struct Sub {
  uint16_t lo;
  std::string data;
  bool operator==(const Sub& o) const { return lo == o.lo && data == o.data; }
};

// Lets gtest print a readable list when two subfield vectors differ.
std::ostream& operator<<(std::ostream& os, const Sub& s) { return os << s.lo << ":" << s.data; }

// Walks len bytes of subfields from ofs. Each record is an 8-byte head and its data with no
// padding, so "Sysop" takes 13 bytes and the next record starts right behind it. Stored order is
// kept, which lets the tests compare the order too; a len of 0 gives an empty vector.
std::vector<Sub> ParseSubs(const std::string& b, size_t ofs, uint32_t len) {
  std::vector<Sub> out;
  for (size_t at = ofs; at + 8 <= ofs + len;) {
    uint32_t n = U32(b, at + 4);
    out.push_back({uint16_t(uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8)), b.substr(at + 8, n)});
    at += 8 + n;
  }
  return out;
}

// A message header as another tool would store it.
struct Hdr {
  uint32_t attr = 0x02000005;  // TYPENET | PRIVATE | LOCAL
  // BaseBuilder::Add overwrites msgnum, and below it txt_ofs and txt_len, so values set by a test
  // for these are lost.
  uint32_t attr2 = 0, written = 0, processed = 0, msgnum = 0;
  uint32_t reply_to = 0, reply_1st = 0, reply_next = 0, times_read = 0, cost = 0;
  uint32_t txt_ofs = 0, txt_len = 0;
  std::vector<Sub> subs;
};

// Lays out the 76-byte fixed header followed by the subfields. The tests rely on these offsets: 8
// subfield length, 36 date written, 48 message number, 52 and 56 the attribute words, 60 and 64
// text offset and length. Both checksum fields, at 16 and 20, stay 0xFFFFFFFF even when the
// subfields hold a MSGID or REPLY.
std::string HdrBytes(const Hdr& h) {
  std::string subs;
  for (const Sub& s : h.subs) subs += Le16(s.lo) + Le16(0) + Le32(uint32_t(s.data.size())) + s.data;
  // The explicit length keeps the NUL of the signature; without it the string would end after
  // three characters and shift every later field by one.
  return std::string("JAM\0", 4) + Le16(1) + Le16(0) + Le32(uint32_t(subs.size())) +
         Le32(h.times_read) + Le32(0xFFFFFFFF) + Le32(0xFFFFFFFF) + Le32(h.reply_to) +
         Le32(h.reply_1st) + Le32(h.reply_next) + Le32(h.written) + Le32(0) +
         Le32(h.processed) + Le32(h.msgnum) + Le32(h.attr) + Le32(h.attr2) + Le32(h.txt_ofs) +
         Le32(h.txt_len) + Le32(0xFFFFFFFF) + Le32(h.cost) + subs;
}

// A base built by hand: messages in order, each with its text; `deleted`
// index records get no header.
class BaseBuilder {
 public:
  // Takes the header by value, so filling in the number and text position leaves the caller's copy
  // as it was. The number comes from the index size at 8 bytes a record, so a record added by
  // AddHardDeleted uses up a number as well.
  void Add(Hdr h, const std::string& text) {
    h.msgnum = 1 + uint32_t(jdx_.size() / 8);
    h.txt_ofs = uint32_t(jdt_.size());
    h.txt_len = uint32_t(text.size());
    jdt_ += text;
    std::string to;
    for (const Sub& s : h.subs)
      if (s.lo == 3) to = s.data;
    // Must come before the header is appended: jhr_.size() is still the place where this header
    // will start. The 1024 is the base header that Save puts in front.
    jdx_ += Le32(JamCrc(to)) + Le32(uint32_t(1024 + jhr_.size()));
    jhr_ += HdrBytes(h);
    // A message with the deleted bit keeps its header, text and index record but is left out of
    // the active count.
    if (!(h.attr & 0x80000000u)) ++active_;
  }
  // All eight bytes 0xFF: no recipient checksum and no header offset. The active count is not
  // touched.
  void AddHardDeleted() { jdx_ += Le32(0xFFFFFFFF) + Le32(0xFFFFFFFF); }
  // The base header, with the modification counter at 8 (here 7), the active count at 12, the
  // first message number at 20 and the high-water mark at 24. The 28 bytes of fields are padded to
  // 1024.
  std::string Base() const {
    std::string b = std::string("JAM\0", 4) + Le32(0x5F000000) + Le32(7) + Le32(active_) +
                    Le32(0xFFFFFFFF) + Le32(1) + Le32(0);
    b += std::string(1024 - b.size(), '\0');
    b[1000] = 'R';  // reserved bytes other tools may use
    return b;
  }
  // Call it after the last Add, since Base() takes the active count as it stands at that moment.
  void Save(const std::string& base) const {
    Spit(base + ".jhr", Base() + jhr_);
    Spit(base + ".jdt", jdt_);
    Spit(base + ".jdx", jdx_);
    Spit(base + ".jlr", jlr_);
  }
  // One 16-byte record, public so that a test can check that the file still holds exactly these
  // bytes.
  std::string jlr_ = Le32(0x12345678) + Le32(1) + Le32(2) + Le32(2);

 private:
  std::string jhr_, jdt_, jdx_;
  uint32_t active_ = 0;
};

class Jam : public ::testing::Test {
 protected:
  void SetUp() override {
    struct _minf mi {};
    mi.req_version = 2;
    mi.def_zone = 2;
    MsgOpenApi(&mi);
  }
  void TearDown() override { MsgCloseApi(); }
  // The default mode opens only a base that exists; tests that start from an empty directory pass
  // MSGAREA_CRIFNEC to have it created.
  HAREA Open(uint16_t mode = MSGAREA_NORMAL) {
    return MsgOpenArea(base_.c_str(), mode, MSGTYPE_JAM);
  }
  std::string Jhr() const { return Slurp(base_ + ".jhr"); }

  ScratchDir dir_;
  // Built from dir_, so it has to be declared after it: members are initialised in order of
  // declaration.
  std::string base_ = dir_ / "netmail";
};

// The values are the usual CRC-32 without its final inversion: "123456789" has 0xCBF43926,
// inverted 0x340BC6D9. The empty string therefore leaves the start value 0xFFFFFFFF, the same
// pattern that a header carries where it has no REPLY.
TEST(JamCrc, MatchesTheIndexesOfOtherTools) {
  const struct {
    const char* text;
    uint32_t crc;
  } kCases[] = {
      {"", 0xFFFFFFFF},         {"a", 0x174841BC},         {"123456789", 0x340BC6D9},
      {"Sysop", 0x754FADB6},    {"SYSOP", 0x754FADB6},     {"John Doe", 0x54FCCA8F},
      {"All", 0xC4E78E22},      {"Joe Point", 0x76D53031}, {"2:240/100 5e3a1b2c", 0xAF4475D1},
  };
  // (Values checked against zlib: crc32 of the lower-cased text, inverted.)
  for (const auto& c : kCases) EXPECT_EQ(JamCrc(c.text), c.crc) << c.text;
  // Only A-Z are folded: bytes above 0x7F keep their case in every locale.
  EXPECT_NE(JamCrc("\x8E"), JamCrc("\x84"));
}

// One netmail from a point to its node, as it lies on disk.
TEST_F(Jam, WrittenMessageLayout) {
  HAREA a = Open(MSGAREA_CRIFNEC);
  ASSERT_NE(a, nullptr) << MsgStrError(msgapierr);
  XMSG x{};
  x.attr = MSGLOCAL | MSGPRIVATE;
  strcpy(x.from, "Joe Point");
  strcpy(x.to, "Sysop");
  strcpy(x.subj, "Test");
  x.orig = {2, 240, 100, 7};
  x.dest = {2, 240, 100, 0};
  // The packed time has a resolution of two seconds, so an even second is chosen here to come
  // through unchanged.
  x.date_written = {MSGAPI_MKDATE(15, 3, 2024), MSGAPI_MKTIME(13, 45, 42)};
  // The literal is split after \x01 where the next letter is a hex digit, as in FMPT and CHRS;
  // otherwise that letter would be read as part of the escape.
  const std::string ctrl = "\x01INTL 2:240/100 2:240/100\x01" "FMPT 7\x01MSGID: 2:240/100.7 65f1a2b3"
                           "\x01PID: MyTool 1.0\x01TZUTC: 0100\x01" "CHRS: CP850 2";
  ASSERT_EQ(WriteOne(a, x, "Hello.\r--- \r", ctrl), 0) << MsgStrError(msgapierr);
  ASSERT_EQ(MsgCloseArea(a), 0);

  // First the checksum of "Sysop", 0x754FADB6 with its low byte first, then the header offset
  // 1024.
  EXPECT_EQ(Slurp(base_ + ".jdx"), std::string("\xb6\xad\x4f\x75\x00\x04\x00\x00", 8));
  EXPECT_EQ(Slurp(base_ + ".jdt"), "Hello.\r--- \r");
  EXPECT_EQ(Slurp(base_ + ".jlr"), "");
  const std::string h = Jhr();
  ASSERT_GE(h.size(), 1024u + 76u);
  EXPECT_EQ(h.substr(0, 4), std::string("JAM\0", 4));
  EXPECT_EQ(U32(h, 8), 2u);  // modification counter: created 1, one message
  EXPECT_EQ(U32(h, 12), 1u);  // active messages
  EXPECT_EQ(U32(h, 16), 0xFFFFFFFFu);
  EXPECT_EQ(U32(h, 20), 1u);  // base message number
  EXPECT_EQ(h.substr(24, 1000), std::string(1000, '\0'));
  const size_t m = 1024;
  EXPECT_EQ(h.substr(m, 8), std::string("JAM\0\1\0\0\0", 8));
  EXPECT_EQ(U32(h, m + 8), h.size() - m - 76);  // subfield length
  EXPECT_EQ(U32(h, m + 16), 0xD755A1B6u);       // checksum of the MSGID
  EXPECT_EQ(U32(h, m + 20), 0xFFFFFFFFu);       // no REPLY
  // The wall-clock time is counted as if it were UTC: midnight of that day is 1710460800, and
  // 13:45:42 adds 49542 seconds. The TZUTC line does not shift it.
  EXPECT_EQ(U32(h, m + 36), 0x65F45106u);       // 2024-03-15 13:45:42 local
  EXPECT_EQ(U32(h, m + 48), 1u);
  EXPECT_EQ(U32(h, m + 52), 0x02000005u);  // netmail, private, local
  EXPECT_EQ(U32(h, m + 60), 0u);
  // "Hello.\r" is 7 bytes and "--- \r" is 5; no terminating NUL is stored or counted.
  EXPECT_EQ(U32(h, m + 64), 12u);
  EXPECT_EQ(U32(h, m + 68), 0xFFFFFFFFu);
  // The address lines live in the address subfields only.
  const std::vector<Sub> want = {{2, "Joe Point"},  {3, "Sysop"},
                                 {6, "Test"},       {0, "2:240/100.7"},
                                 {1, "2:240/100"},  {4, "2:240/100.7 65f1a2b3"},
                                 {7, "MyTool 1.0"}, {2000, "TZUTC: 0100"},
                                 {2000, "CHRS: CP850 2"}};
  // The vectors must agree in order as well. MSGID and PID lose their names because the subfield
  // number says what they are, while lines without a number of their own, such as TZUTC and CHRS,
  // go into 2000 with the name kept.
  EXPECT_EQ(ParseSubs(h, m + 76, U32(h, m + 8)), want);
}

TEST_F(Jam, AttributeWordsBothWays) {
  const struct {
    uint32_t xmsg, jam;
  } kBits[] = {
      {MSGPRIVATE, 0x4},     {MSGCRASH, 0x100},    {MSGREAD, 0x8},        {MSGSENT, 0x10},
      {MSGFILE, 0x2000},     {MSGFWD, 0x2},        {MSGORPHAN, 0x40000},  {MSGKILL, 0x20},
      {MSGLOCAL, 0x1},       {MSGHOLD, 0x80},      {MSGXX2, 0x400},       {MSGFRQ, 0x1000},
      {MSGRRQ, 0x10000},     {MSGCPT, 0x20000},    {MSGIMM, 0x200},       {MSGLOCKED, 0x40000000},
  };
  HAREA a = Open(MSGAREA_CRIFNEC);
  ASSERT_NE(a, nullptr);
  for (const auto& b : kBits) {
    XMSG x = SampleHeader();
    x.attr = b.xmsg;
    ASSERT_EQ(WriteOne(a, x, "t\r", ""), 0);
  }
  // Messages are appended in table order, so message n holds the bit of entry n - 1.
  for (uint32_t n = 1; n <= std::size(kBits); ++n) {
    SCOPED_TRACE(n);
    Stored s;
    ASSERT_TRUE(ReadOne(a, n, &s));
    // Reading adds MSGUID to the attributes, so it is masked out before comparing. The unary plus
    // makes a temporary value, so the macro binds no reference to the header field itself.
    EXPECT_EQ(+s.hdr.attr & ~MSGUID, kBits[n - 1].xmsg);
  }
  MsgCloseArea(a);
  // On disk every message is netmail plus the one bit.
  const std::string h = Jhr(), x = Slurp(base_ + ".jdx");
  // Headers differ in length, so each is found through the offset in the second half of its index
  // record; for i = 1 that is at byte 12. The attribute word lies 52 bytes into the header, and
  // MSGPRIVATE for example must read 0x02000004.
  for (size_t i = 0; i < std::size(kBits); ++i)
    EXPECT_EQ(U32(h, U32(x, i * 8 + 4) + 52), 0x02000000u | kBits[i].jam) << i;
}

// Fields that only some callers fill: reply links, counters kept in the
// reply array, the read-timer bit, odd seconds, file attaches.
TEST_F(Jam, EveryHeaderFieldRoundTrips) {
  HAREA a = Open(MSGAREA_CRIFNEC);
  ASSERT_NE(a, nullptr);
  XMSG x = SampleHeader();
  x.attr = MSGLOCAL | MSGFILE | MSGREADTMR;
  // With MSGFILE set the subject is a list of files: each name is stored as a subfield 9 of its
  // own, and reading joins them again with a space.
  strcpy(x.subj, "/tmp/a.zip /tmp/b.txt");
  x.replyto = 17;
  x.replies[0] = 18;
  x.replies[6] = 250;  // cost
  x.replies[7] = 3;    // times read
  x.replies[8] = 19;
  x.date_arrived = {MSGAPI_MKDATE(16, 3, 2024), MSGAPI_MKTIME(8, 0, 2)};
  ASSERT_EQ(WriteOne(a, x, "files\r", "\x01REPLY: 2:240/100.7 11111111"), 0);
  Stored s;
  ASSERT_TRUE(ReadOne(a, 1, &s));
  EXPECT_STREQ(s.hdr.subj, "/tmp/a.zip /tmp/b.txt");
  EXPECT_EQ(+s.hdr.attr, MSGLOCAL | MSGFILE | MSGREADTMR | MSGUID);
  EXPECT_EQ(+s.hdr.replyto, 17u);
  EXPECT_EQ(+s.hdr.replies[0], 18u);
  EXPECT_EQ(+s.hdr.replies[6], 250u);
  EXPECT_EQ(+s.hdr.replies[7], 3u);
  EXPECT_EQ(+s.hdr.replies[8], 19u);
  EXPECT_EQ(+s.hdr.umsgid, 1u);
  EXPECT_EQ(memcmp(&s.hdr.date_arrived, &x.date_arrived, sizeof x.date_arrived), 0);
  // Only the REPLY line was passed in; INTL and TOPT are made from the addresses when the message
  // is read.
  EXPECT_EQ(s.ctrl, "\x01INTL 2:240/100 2:240/100\x01TOPT 7\x01REPLY: 2:240/100.7 11111111");
  MsgCloseArea(a);
  const std::string h = Jhr();
  std::vector<Sub> subs = ParseSubs(h, 1024 + 76, U32(h, 1024 + 8));
  EXPECT_NE(std::find(subs.begin(), subs.end(), Sub{9, "/tmp/a.zip"}), subs.end());
  EXPECT_NE(std::find(subs.begin(), subs.end(), Sub{9, "/tmp/b.txt"}), subs.end());
  // The checksum covers the text behind "REPLY: " only, not the name of the line.
  EXPECT_EQ(U32(h, 1024 + 20), JamCrc("2:240/100.7 11111111"));
  // This bit lives in the second attribute word, at 56, and not with the others at 52.
  EXPECT_EQ(U32(h, 1024 + 56), 0x800u);  // the read-timer bit
}

TEST_F(Jam, KludgeLinesInTheTextBecomeSubfields) {
  HAREA a = Open(MSGAREA_CRIFNEC);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(WriteOne(a, SampleHeader(), "\x01" "CHRS: CP850 2\rHello\r\x01Via 2:240/100 @x\rSEEN-BY: 240/1\r",
                     ""),
            0);
  Stored s;
  ASSERT_TRUE(ReadOne(a, 1, &s));
  // Via and SEEN-BY are put back behind the text, so the caller sees them where they were written,
  // while the leading CHRS line has moved to the control information.
  EXPECT_EQ(s.text, "Hello\r\x01Via 2:240/100 @x\rSEEN-BY: 240/1\r");
  EXPECT_NE(s.ctrl.find("\x01" "CHRS: CP850 2"), std::string::npos) << s.ctrl;
  MsgCloseArea(a);
  // Just the body line is left in the text file; the three other lines are held as subfields in
  // the .jhr.
  EXPECT_EQ(Slurp(base_ + ".jdt"), "Hello\r");
}

// A base written by other tools: subfields of every kind, both ways of
// deleting, fields we have no use for.
class ForeignBase : public Jam {
 protected:
  void SetUp() override {
    Jam::SetUp();
    Hdr full;
    full.attr = 0x02000005 | 0x100 | 0x40;  // + CRASH, ARCHIVESENT
    full.attr2 = 0x800;
    full.written = 0x65F45107;    // 2024-03-15 13:45:43
    full.processed = 0x65F5A280;  // 2024-03-16 13:45:04
    full.reply_to = 4;
    full.reply_1st = 5;
    full.reply_next = 6;
    full.times_read = 7;
    full.cost = 8;
    // The order is mixed on purpose of the checks below: 2000 holds both control lines and a Via
    // line, and 4711 is a number the reader has no meaning for. Its data starts with a NUL, hence
    // the explicit length of 9.
    full.subs = {{2, "Joe Point"},
                 {3, "Sysop"},
                 {6, "Re: Test"},
                 {0, "2:240/100.7@fidonet"},
                 {1, "2:240/100"},
                 {4711, std::string("\x00\x01unknown", 9)},
                 {4, "2:240/100.7 65f1a2b3"},
                 {5, "2:240/100 0badcafe"},
                 {7, "Other 2.0"},
                 {2000, "INTL 9:9/9 9:9/9"},
                 {2000, "CHRS: CP850 2"},
                 {2003, "DIR"},
                 {2004, "0100"},
                 {8, "2:240/100 @20240315.134542.UTC hpt"},
                 {2000, "Via crashmail 1.7"},
                 {2002, "240/100"},
                 {2001, "240/100"}};
    Hdr simple;
    simple.subs = {{2, "Anna"}, {3, "KVX"}, {6, "pw"}, {0, "2:240/100.1"}, {1, "2:240/100"}};
    Hdr gone = simple;
    gone.attr |= 0x80000000u;
    // The order fixes the JAM numbers: 1 is full, 2 has no header, 3 is marked deleted and 4 is
    // simple. Message 2 as the API counts is therefore JAM number 4.
    b_.Add(full, "Body line\r");
    b_.AddHardDeleted();
    b_.Add(gone, "gone\r");
    b_.Add(simple, std::string("INFO\r\0", 6));
    b_.Save(base_);
  }
  // Rewrites the header of message 1 after `edit`, as a tosser marks it.
  void RewriteHeader(HAREA a, const std::function<void(XMSG&)>& edit) {
    // The header is read first so that edit changes only what it means to and the rest is written
    // back as it was. A null text with zero lengths makes the write a header-only change.
    HMSG m = MsgOpenMsg(a, MOPEN_RW, 1);
    ASSERT_NE(m, nullptr);
    XMSG x;
    ASSERT_NE(MsgReadMsg(m, &x, 0, 0, nullptr, 0, nullptr), UINT32_MAX);
    edit(x);
    EXPECT_EQ(MsgWriteMsg(m, 0, &x, nullptr, 0, 0, 0, nullptr), 0) << MsgStrError(msgapierr);
    MsgCloseMsg(m);
  }
  BaseBuilder b_;
};

TEST_F(ForeignBase, EveryFieldIsRead) {
  HAREA a = Open();
  ASSERT_NE(a, nullptr) << MsgStrError(msgapierr);
  ASSERT_EQ(MsgNumMsg(a), 2u);  // the two deleted ones are not counted
  Stored s;
  ASSERT_TRUE(ReadOne(a, 1, &s));
  EXPECT_STREQ(s.hdr.from, "Joe Point");
  EXPECT_STREQ(s.hdr.to, "Sysop");
  EXPECT_STREQ(s.hdr.subj, "Re: Test");
  EXPECT_EQ(+s.hdr.orig.zone, 2);
  EXPECT_EQ(+s.hdr.orig.point, 7);
  EXPECT_EQ(+s.hdr.dest.node, 100);
  EXPECT_EQ(+s.hdr.dest.point, 0);
  // CRASH comes from 0x100 and MSGREADTMR from 0x800 in the second word; the ARCHIVESENT bit 0x40
  // shows up in no attribute here.
  EXPECT_EQ(+s.hdr.attr, MSGPRIVATE | MSGLOCAL | MSGCRASH | MSGREADTMR | MSGUID);
  // The date string keeps the odd second 43, while the packed time below can only hold 42.
  EXPECT_STREQ(s.hdr.__ftsc_date, "15 Mar 24  13:45:43");
  EXPECT_EQ(+s.hdr.date_written.date, MSGAPI_MKDATE(15, 3, 2024));
  EXPECT_EQ(+s.hdr.date_written.time, MSGAPI_MKTIME(13, 45, 42));
  EXPECT_EQ(+s.hdr.date_arrived.date, MSGAPI_MKDATE(16, 3, 2024));
  EXPECT_EQ(+s.hdr.replyto, 4u);
  EXPECT_EQ(+s.hdr.replies[0], 5u);
  EXPECT_EQ(+s.hdr.replies[8], 6u);
  EXPECT_EQ(+s.hdr.replies[7], 7u);
  EXPECT_EQ(+s.hdr.replies[6], 8u);
  // Address lines first (a stored INTL is not repeated), then stored order.
  EXPECT_EQ(s.ctrl,
            "\x01INTL 2:240/100 2:240/100\x01" "FMPT 7\x01MSGID: 2:240/100.7 65f1a2b3"
            "\x01REPLY: 2:240/100 0badcafe\x01PID: Other 2.0\x01" "CHRS: CP850 2\x01" "FLAGS DIR"
            "\x01TZUTC: 0100");
  // Both kinds of Via, subfield 8 and a 2000 line, follow the body, then 2002 as PATH and 2001 as
  // SEEN-BY.
  EXPECT_EQ(s.text,
            "Body line\r\x01Via 2:240/100 @20240315.134542.UTC hpt\r\x01Via crashmail 1.7\r"
            "\x01PATH: 240/100\rSEEN-BY: 240/100\r");
  ASSERT_TRUE(ReadOne(a, 2, &s));
  EXPECT_STREQ(s.hdr.from, "Anna");
  EXPECT_EQ(s.text, "INFO\r");  // the stored NUL is not text
  EXPECT_EQ(s.ctrl, "\x01INTL 2:240/100 2:240/100\x01" "FMPT 1");
  // UMSGIDs are the JAM numbers.
  EXPECT_EQ(MsgMsgnToUid(a, 1), 1u);
  EXPECT_EQ(MsgMsgnToUid(a, 2), 4u);
  EXPECT_EQ(MsgUidToMsgn(a, 4, UID_EXACT), 2u);
  // Number 2 is a deleted record: an exact search gives 0, UID_NEXT goes on to JAM number 4, which
  // is message 2, and UID_PREV from 3 falls back to message 1.
  EXPECT_EQ(MsgUidToMsgn(a, 2, UID_EXACT), 0u);
  EXPECT_EQ(MsgUidToMsgn(a, 2, UID_NEXT), 2u);
  EXPECT_EQ(MsgUidToMsgn(a, 3, UID_PREV), 1u);
  // Deleted records count here: four index records make the next number 5.
  EXPECT_EQ(MsgGetNextUid(a), 5u);
  MsgCloseArea(a);
}

TEST_F(ForeignBase, HeaderRewriteKeepsWhatItDoesNotKnow) {
  const std::string before = Jhr();
  HAREA a = Open();
  ASSERT_NE(a, nullptr);
  RewriteHeader(a, [](XMSG& x) { x.attr |= MSGSENT; });
  MsgCloseArea(a);
  const std::string after = Jhr();
  // No subfield changed, so the header is written over itself and the file does not grow.
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(U32(after, 8), 8u);   // modification counter moved on
  EXPECT_EQ(U32(after, 12), 2u);  // active count exact
  EXPECT_EQ(after[1000], 'R');
  // Only the attribute word changed: SENT added, ARCHIVESENT and TYPENET kept.
  EXPECT_EQ(U32(after, 1024 + 52), 0x02000005u | 0x100 | 0x40 | 0x10);
  // Everything from byte 1080 on, including the unknown subfield and the other messages, must be
  // identical.
  EXPECT_EQ(after.substr(1024 + 56), before.substr(1024 + 56));
  EXPECT_EQ(Slurp(base_ + ".jlr"), b_.jlr_);
}

TEST_F(ForeignBase, ANewRecipientMovesTheHeaderAndKeepsUnknownSubfields) {
  HAREA a = Open();
  ASSERT_NE(a, nullptr);
  // The name grows from 5 to 23 bytes, so the header no longer fits in its old place and has to be
  // written elsewhere.
  RewriteHeader(a, [](XMSG& x) { strcpy(x.to, "A much longer recipient"); });
  Stored s;
  ASSERT_TRUE(ReadOne(a, 1, &s));
  EXPECT_STREQ(s.hdr.to, "A much longer recipient");
  EXPECT_EQ(s.text.substr(0, 10), "Body line\r");
  EXPECT_NE(s.ctrl.find("\x01PID: Other 2.0"), std::string::npos);
  EXPECT_EQ(MsgNumMsg(a), 2u);
  MsgCloseArea(a);
  const std::string h = Jhr(), idx = Slurp(base_ + ".jdx");
  // The checksum in the index must follow the new name, or a search by recipient would miss the
  // message. The record itself stays first, so the message keeps its number.
  EXPECT_EQ(U32(idx, 0), JamCrc("A much longer recipient"));
  uint32_t at = U32(idx, 4);
  EXPECT_GT(at, 1024u);
  std::vector<Sub> subs = ParseSubs(h, at + 76, U32(h, at + 8));
  EXPECT_NE(std::find(subs.begin(), subs.end(), Sub{4711, std::string("\x00\x01unknown", 9)}),
            subs.end());
  EXPECT_TRUE(U32(h, 1024 + 52) & 0x80000000u);  // the old copy is dead
  // The text now belongs to the new header; the dead one must claim none of it.
  EXPECT_EQ(U32(h, 1024 + 64), 0u);
}

TEST_F(ForeignBase, KillMarksHeaderAndIndex) {
  HAREA a = Open();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(MsgKillMsg(a, 1), 0);
  EXPECT_EQ(MsgNumMsg(a), 1u);
  Stored s;
  ASSERT_TRUE(ReadOne(a, 1, &s));
  EXPECT_STREQ(s.hdr.from, "Anna");
  // A new message gets the next JAM number, and the high-water mark is a UMSGID.
  ASSERT_EQ(WriteOne(a, SampleHeader(), "new\r", ""), 0);
  EXPECT_EQ(MsgMsgnToUid(a, 2), 5u);
  // Set by message number but stored as the UMSGID: message 2 is JAM number 5, which is what
  // offset 24 holds further down.
  ASSERT_EQ(MsgSetHighWater(a, 2), 0);
  EXPECT_EQ(MsgGetHighWater(a), 2u);
  MsgCloseArea(a);
  const std::string h = Jhr(), idx = Slurp(base_ + ".jdx");
  // The same pattern as AddHardDeleted writes, so the number stays used and later records do not
  // shift.
  EXPECT_EQ(idx.substr(0, 8), std::string(8, '\xff'));
  EXPECT_EQ(U32(h, 1024 + 52) & 0x80000000u, 0x80000000u);
  EXPECT_EQ(U32(h, 1024 + 64), 0u);
  // Two were active, one was killed and one written.
  EXPECT_EQ(U32(h, 12), 2u);
  EXPECT_EQ(U32(h, 24), 5u);
  EXPECT_EQ(idx.size(), 5u * 8);
}

// Damage of every kind: what still reads, and that nothing is written.
TEST_F(Jam, DamagedBases) {
  struct Case {
    const char* what;
    std::function<void(const std::string& base)> damage;
    bool opens;
    std::vector<bool> readable;  // per message, walking with "next"
    // A torn index, or an offset beyond the header file, stops all writing; damage inside one
    // message's header or text costs just that message.
    bool writable;
  };
  auto patch = [](const std::string& path, size_t ofs, const std::string& bytes) {
    // Replaces as many bytes as it is given, so the file keeps its size and only the content is
    // damaged.
    std::string d = Slurp(path);
    d.replace(ofs, bytes.size(), bytes);
    Spit(path, d);
  };
  // Bytes at `field` of the second message's header.
  auto second = [&](size_t field, const std::string& bytes) {
    // Captures by copy, because the returned function runs after field and bytes are gone. The
    // header offset is read from byte 12 of the index, the second half of record two.
    return [=](const std::string& b) { patch(b + ".jhr", U32(Slurp(b + ".jdx"), 12) + field, bytes); };
  };
  // Fields hit in the second header: 0 signature, 8 length of all subfields, 60 text offset, and
  // 76 + 4 the length of the first subfield.
  const Case kCases[] = {
      {"intact", [](const std::string&) {}, true, {true, true, true}, true},
      // A tosser that decodes stored numbers through a signed char writes
      // this for 130 messages; readers count from the index anyway.
      {"active count as a tosser leaves it", [&](const std::string& b) { patch(b + ".jhr", 12, Le32(0xFEFEFE82)); },
       true, {true, true, true}, true},
      {"partial index record",
       [&](const std::string& b) { Spit(b + ".jdx", Slurp(b + ".jdx") + "\x01\x02"); }, true,
       {true, true, true}, false},
      {"index offset beyond the header file",
       [&](const std::string& b) { patch(b + ".jdx", 12, Le32(0x7FFFFFF0)); }, true,
       {true, false, true}, false},
      {"bad base signature", [&](const std::string& b) { patch(b + ".jhr", 0, "MAJ"); }, false,
       {}, false},
      {"header signature", second(0, "XXXX"), true, {true, false, true}, true},
      {"subfield longer than the subfields", second(76 + 4, Le32(5000)), true,
       {true, false, true}, true},
      {"subfield length past the file", second(8, Le32(0x00FFFFFF)), true, {true, false, true},
       true},
      {"text beyond the text file", second(60, Le32(0x10000)), true, {true, false, true}, true},
      {"two index records on one header",
       [&](const std::string& b) { patch(b + ".jdx", 12, Slurp(b + ".jdx").substr(4, 4)); },
       true, {true, false, true}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string base = dir / "net";
    HAREA a = MsgOpenArea(base.c_str(), MSGAREA_CRIFNEC, MSGTYPE_JAM);
    ASSERT_NE(a, nullptr);
    for (int i = 1; i <= 3; ++i) {
      XMSG x = SampleHeader();
      snprintf(x.subj, sizeof x.subj, "message %d", i);
      ASSERT_EQ(WriteOne(a, x, "text\r", "\x01PID: X 1"), 0);
    }
    MsgCloseArea(a);
    c.damage(base);
    // Taken after the damage, as the state that a refused write must leave behind.
    const std::string files = Slurp(base + ".jhr") + Slurp(base + ".jdt") + Slurp(base + ".jdx");
    a = MsgOpenArea(base.c_str(), MSGAREA_NORMAL, MSGTYPE_JAM);
    ASSERT_EQ(a != nullptr, c.opens);
    if (a == nullptr) {
      EXPECT_EQ(msgapierr, MERR_BADF);
      continue;
    }
    // The count comes from the index records, so neither a wrong active count nor an unreadable
    // message changes it.
    ASSERT_EQ(MsgNumMsg(a), c.readable.size());
    for (size_t i = 0; i < c.readable.size(); ++i) {
      HMSG m = MsgOpenMsg(a, MOPEN_READ, MSGNUM_NEXT);
      EXPECT_EQ(m != nullptr, c.readable[i]) << "message " << i + 1;
      if (m == nullptr) {
        EXPECT_EQ(msgapierr, MERR_BADF);
      } else {
        // One byte more than the 20 asked for, since the text is NUL-terminated in the buffer.
        // "text\r" gives the 5 below.
        unsigned char t[21];
        EXPECT_EQ(MsgReadMsg(m, nullptr, 0, 20, t, 0, nullptr), 5u);
        MsgCloseMsg(m);
      }
      // The position moves even when opening fails; if it did not, a caller using "next" would
      // meet the same damaged message forever.
      EXPECT_EQ(MsgCurMsg(a), i + 1);  // the walk goes on past a damaged one
    }
    int rc = WriteOne(a, SampleHeader(), "more\r", "");
    EXPECT_EQ(rc == 0, c.writable);
    if (c.writable) {
      // In the case with the wrong active count, 0xFEFEFE82 has to become 4 after this write.
      EXPECT_EQ(U32(Slurp(base + ".jhr"), 12), MsgNumMsg(a));  // the count put right
    }
    if (!c.writable) {
      EXPECT_EQ(msgapierr, MERR_BADF);
      EXPECT_EQ(MsgKillMsg(a, 1), -1);
      EXPECT_EQ(Slurp(base + ".jhr") + Slurp(base + ".jdt") + Slurp(base + ".jdx"), files);
    }
    MsgCloseArea(a);
  }
}

TEST_F(Jam, LastreadFileIsCreatedAndNeverChanged) {
  HAREA a = Open(MSGAREA_CRIFNEC);
  ASSERT_NE(a, nullptr);
  MsgCloseArea(a);
  ASSERT_EQ(unlink((base_ + ".jlr").c_str()), 0);
  a = Open();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Slurp(base_ + ".jlr"), "");  // created again, empty
  const std::string lastread = Le32(0x754FADB6) + Le32(1) + Le32(1) + Le32(1);
  // Put there while the area is open, so both the write and the kill that follow would show if
  // either touched it.
  Spit(base_ + ".jlr", lastread);
  ASSERT_EQ(WriteOne(a, SampleHeader(), "x\r", ""), 0);
  ASSERT_EQ(MsgKillMsg(a, 1), 0);
  MsgCloseArea(a);
  EXPECT_EQ(Slurp(base_ + ".jlr"), lastread);
}

// Other JAM tools lock byte 0 of the .jhr with a classic fcntl record lock.
TEST_F(Jam, LockIsTheOneOtherToolsTake) {
  HAREA a = Open(MSGAREA_CRIFNEC);
  ASSERT_NE(a, nullptr);
  // While we hold MsgLock another process cannot take its lock ...
  ASSERT_EQ(MsgLock(a), 0);
  // A second process is needed: fcntl locks belong to a process, so the holder would never be
  // refused its own lock, and closing another descriptor of the file here would even drop it.
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open((base_ + ".jhr").c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    // F_SETLK returns at once instead of waiting. Exit code 0 means refused as expected, 1 that
    // the lock was granted, 2 some other error. _exit leaves without running the parent's gtest
    // and exit handlers.
    _exit(fcntl(fd, F_SETLK, &fl) == 0 ? 1 : (errno == EAGAIN || errno == EACCES) ? 0 : 2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(MsgUnlock(a), 0);

  // ... and while it holds its lock, our writer waits for it.
  int go[2];
  // The child sends a byte once it holds the lock; without that the parent could write first and
  // measure no wait at all.
  ASSERT_EQ(pipe(go), 0);
  pid = fork();
  if (pid == 0) {
    int fd = open((base_ + ".jhr").c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    if (fcntl(fd, F_SETLK, &fl) != 0) _exit(3);
    char c = 'x';
    if (write(go[1], &c, 1) != 1) _exit(4);
    usleep(700 * 1000);
    _exit(0);  // the lock goes with the process
  }
  char c;
  ASSERT_EQ(read(go[0], &c, 1), 1);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(WriteOne(a, SampleHeader(), "after\r", ""), 0);
  auto waited = std::chrono::steady_clock::now() - start;
  // The child sleeps 700 ms after its signal; asking for only 400 leaves room for the parent being
  // scheduled late.
  EXPECT_GE(waited, std::chrono::milliseconds(400));
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(go[0]);
  close(go[1]);
  MsgCloseArea(a);
}

}  // namespace
}  // namespace kvx::msgapi::test
