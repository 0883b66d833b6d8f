// Interoperation with a real tosser (crashmail) on a *.MSG and a JAM netmail
// area: what we write is packed for the point, what it tosses we read.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "../src/jam.h"
#include "test_util.h"

namespace kvx::msgapi::test {
namespace {

const char* kCrashmail = "/usr/bin/crashmail";

uint16_t Word(const std::string& b, size_t ofs) {
  return uint16_t(uint8_t(b[ofs]) | (uint8_t(b[ofs + 1]) << 8));
}

void PutWord(std::string* b, uint16_t v) {
  *b += char(v & 0xFF);
  *b += char(v >> 8);
}

// One packed message out of a packet.
struct Packed {
  uint16_t orig_node, dest_node, orig_net, dest_net, attr;
  std::string date, to, from, subj, text;
};

// A type 2+ packet from 2:240/100.7 to 2:240/100 with one message per
// (to, subject, body), all from "Point User", written 15 Dec 26 18:00:00.
std::string PointPacket(const std::vector<std::array<std::string, 3>>& msgs) {
  std::string pkt;
  PutWord(&pkt, 100);   // origNode
  PutWord(&pkt, 100);   // destNode
  for (int v : {2025, 1, 1, 8, 9, 10, 0, 2}) PutWord(&pkt, uint16_t(v));  // date, baud, version 2
  PutWord(&pkt, 240);   // origNet
  PutWord(&pkt, 240);   // destNet
  pkt += std::string(2, '\0');  // product code low, revision
  pkt += std::string(8, '\0');  // password
  PutWord(&pkt, 2);     // qorigZone
  PutWord(&pkt, 2);     // qdestZone
  PutWord(&pkt, 0);     // auxNet
  PutWord(&pkt, 0x0100);  // capability word, byte-swapped copy
  pkt += std::string(2, '\0');
  PutWord(&pkt, 0x0001);  // capability word
  PutWord(&pkt, 2);     // origZone
  PutWord(&pkt, 2);     // destZone
  PutWord(&pkt, 7);     // origPoint
  PutWord(&pkt, 0);     // destPoint
  pkt += std::string(4, '\0');
  for (const auto& [to, subj, body] : msgs) {
    PutWord(&pkt, 2);
    for (int v : {100, 100, 240, 240, int(MSGPRIVATE), 0}) PutWord(&pkt, uint16_t(v));
    pkt += std::string("15 Dec 26  18:00:00") + '\0';
    pkt += to + '\0' + "Point User" + '\0' + subj + '\0' + body + '\0';
  }
  PutWord(&pkt, 0);
  return pkt;
}

// Node 2:240/100 with its point 7; the point is set up as a link so that
// netmail to it is packed into a packet that the point's flow file names.
class CrashmailTest : public ::testing::TestWithParam<uint16_t> {
 protected:
  bool jam() const { return GetParam() == MSGTYPE_JAM; }
  // The *.MSG directory, or the JAM base inside it.
  std::string Area() const { return jam() ? dir_ / "net/netmail" : dir_ / "net"; }
  HAREA OpenArea() { return MsgOpenArea(Area().c_str(), MSGAREA_CRIFNEC, GetParam()); }

  void SetUp() override {
    if (access(kCrashmail, X_OK) != 0) GTEST_SKIP() << "crashmail is not installed";
    for (const char* d : {"in", "out", "tmp", "pkt", "net"})
      std::filesystem::create_directories(dir_ / d);
    std::ofstream cfg(dir_ / "crashmail.prefs");
    cfg << "SYSOP \"Sysop Name\"\n"
        << "LOGFILE \"" << (dir_ / "crashmail.log") << "\"\nLOGLEVEL 6\n"
        << "DUPEFILE \"" << (dir_ / "dupes") << "\" 200\nDUPEMODE IGNORE\n"
        << "DEFAULTZONE 2\n"
        << "INBOUND \"" << (dir_ / "in") << "\"\n"
        << "OUTBOUND \"" << (dir_ / "out") << "\"\n"
        << "TEMPDIR \"" << (dir_ / "tmp") << "\"\n"
        << "CREATEPKTDIR \"" << (dir_ / "tmp") << "\"\n"
        << "PACKETDIR \"" << (dir_ / "pkt") << "\"\n"
        << "STATSFILE \"" << (dir_ / "stats") << "\"\n"
        << "AKA 2:240/100.0\nDOMAIN \"FidoNet\"\n"
        << "NODE 2:240/100.7 \"\" \"\" PACKNETMAIL\n"
        << "ROUTE \"2:240/100.7\" \"2:240/100.7\" 2:240/100.0\n"
        << "NETMAIL \"NETMAIL\" 2:240/100.0 " << (jam() ? "JAM" : "MSG") << " \"" << Area()
        << "\"\n";
    struct _minf mi {};
    mi.req_version = 2;
    mi.def_zone = 2;
    MsgOpenApi(&mi);
  }
  void TearDown() override { MsgCloseApi(); }

  void Run(const char* what) {
    pid_t pid = fork();
    if (pid == 0) {
      std::string log = dir_ / "crashmail.out";
      freopen(log.c_str(), "a", stdout);
      freopen(log.c_str(), "a", stderr);
      std::string cfg = dir_ / "crashmail.prefs";
      execl(kCrashmail, "crashmail", "SETTINGS", cfg.c_str(), what, "NOSECURITY", (char*)nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << Slurp(dir_ / "crashmail.out") << Slurp(dir_ / "crashmail.log");
  }

  // The packet for the point: with no packer its flow file names it.
  std::string PacketOut() const {
    std::string flo = Slurp(dir_ / "out/00f00064.pnt/00000007.flo");
    if (flo.find('/') == std::string::npos) return {};
    std::string path = flo.substr(flo.find('/'));
    return Slurp(path.substr(0, path.find_first_of("\r\n")));
  }

  static std::vector<Packed> Unpack(const std::string& pkt, uint16_t* dest_point) {
    std::vector<Packed> out;
    if (pkt.size() < 58) return out;
    *dest_point = Word(pkt, 52);
    size_t p = 58;
    auto cstr = [&](size_t max) {
      size_t end = pkt.find('\0', p);
      if (end == std::string::npos || end - p > max) end = std::min(pkt.size(), p + max);
      std::string s = pkt.substr(p, end - p);
      p = std::min(pkt.size(), end + 1);
      return s;
    };
    while (p + 14 <= pkt.size() && Word(pkt, p) == 2) {
      Packed m{};
      m.orig_node = Word(pkt, p + 2);
      m.dest_node = Word(pkt, p + 4);
      m.orig_net = Word(pkt, p + 6);
      m.dest_net = Word(pkt, p + 8);
      m.attr = Word(pkt, p + 10);
      p += 14;
      m.date = pkt.substr(p, 19);
      p += 20;
      m.to = cstr(36);
      m.from = cstr(36);
      m.subj = cstr(72);
      m.text = cstr(pkt.size());
      out.push_back(m);
    }
    return out;
  }

  ScratchDir dir_;
};

// Debian's crashmail 1.7 reads the numbers of a JAM base through a signed
// char: a stored number with a byte of 0x80 or more comes out wrong (offsets,
// lengths and dates alike), whoever wrote it, and the message is then skipped
// as unreadable. So the letter here is the first of its base, with short
// fields and a date whose stored bytes all stay below 0x80; what is proven is
// what crashmail makes of our header, subfields and text.
TEST_P(CrashmailTest, OurNetmailToAPointIsPackedForThePoint) {
  HAREA a = OpenArea();
  ASSERT_NE(a, nullptr);
  XMSG x = SampleHeader();
  x.attr = MSGPRIVATE | MSGLOCAL;
  snprintf(x.subj, sizeof x.subj, "Info");
  snprintf(x.__ftsc_date, sizeof x.__ftsc_date, "09 Dec 23  11:35:34");
  x.date_written = {};
  std::string text = "Hallo Gr\x81\xe1" "e\r\rZeile zwei\r--- KVX 1.3\r";
  ASSERT_EQ(WriteOne(a, x, text, "\x01PID: KVX V1.3\x01MSGID: 2:240/100 0badcafe\x01"), 0);
  ASSERT_EQ(MsgCloseArea(a), 0);

  Run("SCAN");
  std::string pkt = PacketOut();
  ASSERT_FALSE(pkt.empty()) << Slurp(dir_ / "crashmail.log");
  uint16_t dest_point = 0;
  std::vector<Packed> msgs = Unpack(pkt, &dest_point);
  ASSERT_EQ(msgs.size(), 1u);
  const Packed& m = msgs[0];
  EXPECT_EQ(dest_point, 7);
  EXPECT_EQ(m.orig_net, 240);
  EXPECT_EQ(m.orig_node, 100);
  EXPECT_EQ(m.dest_net, 240);
  EXPECT_EQ(m.dest_node, 100);
  EXPECT_EQ(m.from, "Sysop Name");
  EXPECT_EQ(m.to, "Point User");
  EXPECT_EQ(m.subj, "Info");
  EXPECT_EQ(m.date, "09 Dec 23  11:35:34");
  EXPECT_NE(m.text.find("\x01TOPT 7\r"), std::string::npos) << m.text;
  EXPECT_NE(m.text.find("\x01PID: KVX V1.3\r"), std::string::npos);
  EXPECT_NE(m.text.find("\x01MSGID: 2:240/100 0badcafe\r"), std::string::npos);
  EXPECT_NE(m.text.find(text), std::string::npos);

  // The tosser marked our message Sent and left the body alone.
  a = OpenArea();
  ASSERT_NE(a, nullptr);
  Stored s;
  ASSERT_TRUE(ReadOne(a, 1, &s));
  EXPECT_TRUE(s.hdr.attr & MSGSENT);
  EXPECT_EQ(s.text, text);
  MsgCloseArea(a);
}

TEST_P(CrashmailTest, ATossedNetmailFromThePointIsReadBack) {
  if (jam()) MsgCloseArea(OpenArea());  // the node's base exists before mail arrives
  std::string body = "\x01INTL 2:240/100 2:240/100\r\x01" "FMPT 7\r\x01MSGID: 2:240/100.7 11223344\r"
                     "Bitte Info\r";
  std::ofstream(dir_ / "in/00000001.pkt", std::ios::binary) << PointPacket({{"Sysop Name", "secret", body}});

  Run("TOSS");
  HAREA a = OpenArea();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(MsgNumMsg(a), 1u) << Slurp(dir_ / "crashmail.log");
  Stored s;
  ASSERT_TRUE(ReadOne(a, 1, &s));
  EXPECT_STREQ(s.hdr.from, "Point User");
  EXPECT_STREQ(s.hdr.to, "Sysop Name");
  EXPECT_STREQ(s.hdr.subj, "secret");
  EXPECT_EQ(s.hdr.orig.zone, 2);
  EXPECT_EQ(s.hdr.orig.net, 240);
  EXPECT_EQ(s.hdr.orig.node, 100);
  EXPECT_EQ(s.hdr.orig.point, 7);
  EXPECT_EQ(s.hdr.dest.zone, 2);
  EXPECT_EQ(s.hdr.dest.point, 0);
  EXPECT_EQ(s.hdr.date_written.date, MSGAPI_MKDATE(15, 12, 2026));
  EXPECT_NE(s.ctrl.find("\x01MSGID: 2:240/100.7 11223344"), std::string::npos);
  EXPECT_NE(s.ctrl.find("\x01" "FMPT 7"), std::string::npos);
  EXPECT_EQ(s.text.find("Bitte Info\r"), 0u) << s.text;
  // "next" from the start reaches it, as the request robot reads it.
  EXPECT_EQ(MsgOpenMsg(a, MOPEN_READ, 0), nullptr);
  HMSG m = MsgOpenMsg(a, MOPEN_READ, MSGNUM_NEXT);
  ASSERT_NE(m, nullptr);
  unsigned char first[21];
  ASSERT_NE(MsgReadMsg(m, nullptr, 0, 20, first, 0, nullptr), UINT32_MAX);
  EXPECT_STREQ(reinterpret_cast<char*>(first), "Bitte Info\r");
  MsgCloseMsg(m);
  MsgCloseArea(a);
}

// What Debian's crashmail 1.7 makes of JAM bases, its own included. Its JAM
// reader decodes every stored number as the sum of its bytes taken as signed
// chars: a byte of 0x80 or more in any but the top byte of a 32-bit number
// (the low byte of a 16-bit one) takes 256, 65536 or 16777216 off it.
class CrashmailJam : public CrashmailTest {
 protected:
  static uint32_t U32(const std::string& b, size_t ofs) {
    return uint8_t(b[ofs]) | (uint8_t(b[ofs + 1]) << 8) | (uint8_t(b[ofs + 2]) << 16) |
           (uint32_t(uint8_t(b[ofs + 3])) << 24);
  }
};

// The smallest case: crashmail tosses two echomails into a JAM area it
// creates, and sends them again (RESCAN) to the point. The second header
// lies behind the first at an offset whose low byte is 0x80 or more, and
// the date has such a byte: crashmail sends the first message 65536 seconds
// early and, for the second, an empty message dated 1970 -- and says it
// rescanned two messages. Every base-header write also moves the area
// password checksum away from "none" (FFFFFFFF). We read the base right.
TEST_P(CrashmailJam, MisreadsTheBaseItWroteItself) {
  const std::string echo = dir_ / "net/echo";
  std::ofstream(dir_ / "crashmail.prefs", std::ios::app)
      << "AREA \"TEST\" 2:240/100.0 JAM \"" << echo << "\"\nEXPORT 2:240/100.7\n";
  std::vector<std::array<std::string, 3>> msgs;
  for (const char* n : {"0", "1"})
    msgs.push_back({"All", std::string("Thema ") + n,
                    std::string("AREA:TEST\r\x01MSGID: 2:240/100.7 5566770") + n + "\rText " + n +
                        "\r--- \r * Origin: Point (2:240/100.7)\rSEEN-BY: 240/100\r\x01PATH: 240/100\r"});
  std::ofstream(dir_ / "in/00000001.pkt", std::ios::binary) << PointPacket(msgs);
  Run("TOSS");

  const std::string jhr = Slurp(echo + ".jhr"), jdx = Slurp(echo + ".jdx");
  ASSERT_EQ(jdx.size(), 16u) << Slurp(dir_ / "crashmail.log");
  EXPECT_EQ(U32(jdx, 4), 1024u);
  EXPECT_GE(U32(jdx, 12) & 0xFF, 0x80u);            // the second header's offset
  EXPECT_EQ(U32(jhr, 1024 + 36), 0x6B218020u);      // 15 Dec 2026 18:00:00: a byte 0x80
  EXPECT_EQ(U32(jhr, 16), 0xFDFDFDFFu);             // "no password", after three writes
  EXPECT_NE(U32(jdx, 0), JamCrc("All"));            // its recipient checksum is another one
  HAREA a = MsgOpenArea(echo.c_str(), MSGAREA_NORMAL, MSGTYPE_JAM | MSGTYPE_ECHO);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(MsgNumMsg(a), 2u);
  for (uint32_t n = 1; n <= 2; ++n) {
    Stored s;
    ASSERT_TRUE(ReadOne(a, n, &s));
    EXPECT_EQ(std::string(s.hdr.subj), "Thema " + std::to_string(n - 1));
    EXPECT_STREQ(s.hdr.__ftsc_date, "15 Dec 26  18:00:00");
  }
  MsgCloseArea(a);

  pid_t pid = fork();
  if (pid == 0) {
    std::string log = dir_ / "crashmail.out", cfg = dir_ / "crashmail.prefs";
    freopen(log.c_str(), "a", stdout);
    execl(kCrashmail, "crashmail", "SETTINGS", cfg.c_str(), "RESCAN", "TEST", "RESCANNODE",
          "2:240/100.7", "NOSECURITY", (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(Slurp(dir_ / "crashmail.out").find("Rescanned 2 messages"), std::string::npos);
  uint16_t dest_point = 0;
  std::vector<Packed> out = Unpack(PacketOut(), &dest_point);
  ASSERT_EQ(out.size(), 2u) << Slurp(dir_ / "crashmail.log");
  EXPECT_EQ(out[0].subj, "Thema 0");
  EXPECT_EQ(out[0].date, "14 Dec 26  23:47:44");  // 65536 seconds early
  EXPECT_EQ(out[1].from, "");                      // read 256 bytes before its header
  EXPECT_EQ(out[1].subj, "");
  EXPECT_EQ(out[1].date, "01 Jan 70  00:00:00");
  EXPECT_EQ(out[1].text.find("Text 1"), std::string::npos);
}

// Past 127 messages crashmail stores the active count wrong (and the
// modification counter); we count from the index and write the right one.
TEST_P(CrashmailJam, ActiveCountPast127IsPutRightByOurNextLetter) {
  std::vector<std::array<std::string, 3>> msgs;
  for (int i = 0; i < 130; ++i)
    msgs.push_back({"Sysop Name", "r" + std::to_string(i),
                    "\x01MSGID: 2:240/100.7 " + std::to_string(10000 + i) + "\rINFO\r"});
  std::ofstream(dir_ / "in/00000001.pkt", std::ios::binary) << PointPacket(msgs);
  Run("TOSS");
  EXPECT_EQ(U32(Slurp(Area() + ".jhr"), 12), 0xFEFEFE82u);  // 130 as crashmail leaves it
  HAREA a = OpenArea();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(MsgNumMsg(a), 130u);
  ASSERT_EQ(WriteOne(a, SampleHeader(), "Antwort\r", "\x01PID: KVX 1"), 0);
  ASSERT_EQ(MsgCloseArea(a), 0);
  EXPECT_EQ(U32(Slurp(Area() + ".jhr"), 12), 131u);
}

INSTANTIATE_TEST_SUITE_P(Jam, CrashmailJam, ::testing::Values(MSGTYPE_JAM));

INSTANTIATE_TEST_SUITE_P(Formats, CrashmailTest, ::testing::Values(MSGTYPE_SDM, MSGTYPE_JAM),
                         [](const auto& info) {
                           return std::string(info.param == MSGTYPE_SDM ? "Msg" : "Jam");
                         });

}  // namespace
}  // namespace kvx::msgapi::test
