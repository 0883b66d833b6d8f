// The robot between real tossers: crashmail tosses a point's request from a
// packet into the *.MSG netmail directory, kvx_com answers it, and crashmail
// packs the answer into a packet for the point.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ftn_packet.h"
#include "robot_fixture.h"

namespace kvx::testing {
namespace {

// The node's netmail area is a *.MSG directory or a JAM base (the test's
// parameter), as crashmail and kvx_com both see it.
class RobotCrashmail : public ::testing::TestWithParam<uint16_t> {
 protected:
  void SetUp() override {
    if (access(kCrashmail, X_OK) != 0) GTEST_SKIP() << "crashmail is not installed";
    if (GetParam() == MSGTYPE_JAM) inst.UseJam();
    for (const char* d : {"in", "out", "tmp", "pkt"})
      std::filesystem::create_directories(inst.dir / d);
    // The configuration that the README documents, with the test's
    // directories for /var/spool/ftn.
    std::string cfg = ReadFile(std::string(KVX_SOURCE_DIR) + "/docs/tossers/crashmail.prefs");
    ASSERT_FALSE(cfg.empty());
    Replace(&cfg, "MSG \"/var/spool/ftn/netmail\"",
            std::string(GetParam() == MSGTYPE_JAM ? "JAM" : "MSG") + " \"" + inst.AreaPath() + "\"");
    Replace(&cfg, "/var/spool/ftn", inst.dir.path());
    WriteFile(inst.dir / "crashmail.prefs", cfg);
  }

  // Replaces every `from` in `text`; at least one must be there.
  static void Replace(std::string* text, const std::string& from, const std::string& to) {
    size_t at = text->find(from);
    ASSERT_NE(at, std::string::npos) << from;
    for (; at != std::string::npos; at = text->find(from, at + to.size()))
      text->replace(at, from.size(), to);
  }

  void Crashmail(const char* what) {
    RunResult r = RunProgram(
        {kCrashmail, "SETTINGS", inst.dir / "crashmail.prefs", what, "NOSECURITY"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err << ReadFile(inst.dir / "crashmail.log");
  }

  // The packet for 2:240/100.7: sent unpacked as 00000007.out, or attached
  // to 00000007.flo (one path per line, "^" = delete after sending).
  std::string PacketForThePoint() const {
    const std::string box = inst.dir / "out/00f00064.pnt/00000007";
    if (FileExists(box + ".out")) return ReadFile(box + ".out");
    std::string flo = ReadFile(box + ".flo");
    std::string first = flo.substr(0, flo.find_first_of("\r\n"));
    if (!first.empty() && (first[0] == '^' || first[0] == '#' || first[0] == '~'))
      first.erase(0, 1);
    return first.empty() ? std::string() : ReadFile(first);
  }

  RobotInstallation inst;
};

TEST_P(RobotCrashmail, TossedRequestIsAnsweredAndPackedForThePoint) {
  inst.setup.attr_private = 1;
  inst.setup.attr_local = 1;
  inst.AddPoint("Anna", "Beispiel", "2:240/100.7", "geheim");
  inst.WriteKeywords({Keyword("INFO", inst.Template("info.tpl"), 1)});
  inst.WriteAll();
  WriteFile(inst.dir / "in/00000001.pkt",
            RequestPacket("KVX", "geheim",
                          "\x01INTL 2:240/100 2:240/100\r\x01" "FMPT 7\r"
                          "\x01MSGID: 2:240/100.7 11223344\rINFO bitte\r"));
  Crashmail("TOSS");
  ASSERT_EQ(inst.Netmails().size(), 1u) << ReadFile(inst.dir / "crashmail.log");

  RunResult r = inst.RunBatch();
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.out.find("Monatsinfo an: Anna Beispiel, 2:240/100.7\n"), std::string::npos)
      << r.out;
  // The answer waits in the area as a tosser exports it: local, not sent,
  // to the point's full address.
  const std::vector<Netmail> replies = inst.Replies(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].hdr.attr & (MSGLOCAL | MSGSENT), MSGLOCAL);
  EXPECT_EQ(AddressKeyOf(replies[0].hdr.dest), AddressKeyOf(Addr(2, 240, 100, 7)));
  EXPECT_NE(replies[0].ctrl.find("\x01TOPT 7"), std::string::npos) << replies[0].ctrl;

  Crashmail("SCAN");
  if (GetParam() == MSGTYPE_JAM) {
    // Debian's crashmail 1.7 decodes the numbers of a JAM base as sums of
    // signed bytes (docs/msgbase.md): the answer's header lies behind the
    // tossed request at an offset whose low byte is 0x80 or more, so it
    // looks 256 bytes too early, finds no header and exports nothing --
    // without a word in its log. msgapi_crashmail_test shows the same on a
    // base that crashmail wrote alone. The answer stays unsent in the area.
    const std::string jdx = ReadFile(inst.AreaPath() + ".jdx");
    ASSERT_EQ(jdx.size(), 16u);
    EXPECT_GE(uint8_t(jdx[12]), 0x80);
    EXPECT_TRUE(PacketForThePoint().empty());
    const std::string log = ReadFile(inst.dir / "crashmail.log");
    EXPECT_NE(log.find("No messages exported"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to read"), std::string::npos) << log;
    EXPECT_EQ(inst.Replies(1).at(0).hdr.attr & MSGSENT, 0u);
    return;
  }
  const std::string pkt = PacketForThePoint();
  ASSERT_FALSE(pkt.empty()) << ReadFile(inst.dir / "crashmail.log");
  std::vector<Unpacked> msgs = Unpack(pkt);
  ASSERT_EQ(msgs.size(), 1u);
  const Unpacked& m = msgs[0];
  EXPECT_EQ(m.hdr.dest_point, 7);
  EXPECT_EQ(m.hdr.dest_zone, 2);
  EXPECT_EQ(m.msg.dest_net, 240);
  EXPECT_EQ(m.msg.dest_node, 100);
  EXPECT_EQ(m.to, "Anna Beispiel");
  EXPECT_EQ(m.from, "Hans Muster");
  EXPECT_EQ(m.subj, "Information auf Anfrage");
  EXPECT_NE(m.text.find("\x01TOPT 7\r"), std::string::npos) << m.text;
  EXPECT_NE(m.text.find("\x01PID: KVX V1.3\r"), std::string::npos) << m.text;
  EXPECT_NE(m.text.find("Hallo Anna,\rhier ist die Info.\r"), std::string::npos) << m.text;
  EXPECT_NE(m.text.find("--- Korvex 1.3"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Areas, RobotCrashmail, ::testing::Values(MSGTYPE_SDM, MSGTYPE_JAM),
                         [](const auto& info) {
                           return std::string(info.param == MSGTYPE_SDM ? "MsgDir" : "Jam");
                         });

}  // namespace
}  // namespace kvx::testing
