// The point records drive the node's other programs: Debian's binkd on
// loopback takes a point's session password from the exported file (and
// refuses it once kvx changed it), crashmail packs netmail for the points
// it reads from its exported block, and nothing is rewritten when nothing
// changed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ftn_packet.h"
#include "kvx_run.h"
#include "kvx_testing.h"

extern char** environ;

namespace kvx::testing {
namespace {

constexpr char kBinkd[] = "/usr/sbin/binkd";

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool Listening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string Conf(const std::string& dir, const std::string& address, const std::string& extra) {
  return "domain fidonet " + dir + "/out 2\n"
         "address " + address + "@fidonet\n"
         "sysname \"Test\"\nsysop \"Test\"\nlocation \"Berlin\"\nnodeinfo 115200,TCP,BINKP\n"
         "inbound " + dir + "/in\ninbound-nonsecure " + dir + "/insecure\n"
         "temp-inbound " + dir + "/tmp\nlog " + dir + "/binkd.log\nloglevel 4\nconlog 0\n"
         "pid-file " + dir + "/binkd.pid\n" + extra;
}

// The node's binkd, serving on a loopback port, with the points' file
// included; a point calls it with a password and sends one file.
class BinkdExport : public DemoInstallationTest {
 protected:
  void SetUp() override {
    if (access(kBinkd, X_OK) != 0) GTEST_SKIP() << "binkd is not installed";
    DemoInstallationTest::SetUp();
    for (const char* d : {"node", "node/in", "node/insecure", "node/tmp", "node/out", "point",
                          "point/in", "point/insecure", "point/tmp"})
      std::filesystem::create_directories(dir / d);
    port = FreePort();
    include = dir / "node/points.inc";
    WriteFile(include, "");
    WriteFile(dir / "node/binkd.conf",
              Conf(dir / "node", "2:240/100", "iport " + std::to_string(port) + "\ninclude " + include + "\n"));
    const std::string conf = dir / "node/binkd.conf";
    std::vector<char*> argv = {const_cast<char*>(kBinkd), const_cast<char*>("-s"), const_cast<char*>(conf.c_str()), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    for (int fd = 0; fd <= 2; ++fd)
      posix_spawn_file_actions_addopen(&quiet, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    const int rc = posix_spawn(&server, kBinkd, &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(rc, 0);
    for (int i = 0; i < 100 && !Listening(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(Listening(port));
  }
  void TearDown() override {
    if (server > 0) {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    }
  }

  // Point 2:240/100.1 calls the node with `password` and offers one file;
  // true when the node took it into its protected inbound.
  bool PointDelivers(const std::string& password, const std::string& file) {
    WriteFile(dir / ("point/" + file), "hello\n");
    std::filesystem::create_directories(dir / "point/out");
    WriteFile(dir / "point/out/00f00064.flo", dir / ("point/" + file) + "\n");
    WriteFile(dir / "point/binkd.conf",
              Conf(dir / "point", "2:240/100.1",
                   "node 2:240/100@fidonet 127.0.0.1:" + std::to_string(port) + " " + password + "\n"));
    RunResult r = RunProgram({"/usr/bin/timeout", "30", kBinkd, "-p", "-P", "2:240/100", dir / "point/binkd.conf"});
    EXPECT_NE(r.exit_code, 124) << "the point's binkd hung";
    return FileExists(dir / ("node/in/" + file));
  }

  // Waits until binkd has re-read its configuration `n` times in all and
  // listens again.
  void WaitForReloads(size_t n) {
    auto count = [](const std::string& text, const std::string& what) {
      size_t c = 0;
      for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++c;
      return c;
    };
    for (int i = 0; i < 400; ++i) {
      const std::string log = ReadFile(dir / "node/binkd.log");
      if (count(log, "Reloading configuration") >= n && count(log, "servmgr listen on") > n) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "binkd did not re-read its configuration:\n" << ReadFile(dir / "node/binkd.log");
  }

  // The sysop's hook: binkd re-reads its configuration on SIGHUP.
  std::string HupHook() {
    const std::string script = dir / "binkd-reread";
    WriteFile(script, "#!/bin/sh\nkill -HUP " + std::to_string(server) + "\n");
    chmod(script.c_str(), 0755);
    return "export_hook=" + script;
  }

  int port = 0;
  pid_t server = 0;
  std::string include;
};

TEST_F(BinkdExport, PointConnectsWithItsPasswordUntilKvxChangesIt) {
  ASSERT_EQ(Kvx({"points", "set", ".1", "pwsession=geheim"}).exit_code, 0);
  // Configuring the export writes it and tells binkd (SIGHUP: it re-reads).
  RunResult r = Kvx({"setup", "set", "export_binkd=" + include,
                     "export_binkd_config=" + (dir / "node/binkd.conf"), HupHook()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(ReadFile(include).find("\nnode 2:240/100.1 - geheim\n"), std::string::npos) << ReadFile(include);
  EXPECT_NE(r.err.find("export hook " + (dir / "binkd-reread") + ": exit code 0"), std::string::npos) << r.err;
  // Points without a session password (the demo's others) are left out.
  EXPECT_EQ(ReadFile(include).find("2:240/100.2"), std::string::npos);
  WaitForReloads(1);

  EXPECT_TRUE(PointDelivers("geheim", "first.txt")) << ReadFile(dir / "node/binkd.log");
  EXPECT_NE(ReadFile(dir / "node/binkd.log").find("pwd protected session"), std::string::npos);
  EXPECT_FALSE(PointDelivers("falsch", "wrong.txt"));
  EXPECT_NE(ReadFile(dir / "node/binkd.log").find("incorrect password"), std::string::npos) << ReadFile(dir / "node/binkd.log");
  EXPECT_FALSE(FileExists(dir / "node/insecure/wrong.txt"));

  r = Kvx({"points", "set", ".1", "pwsession=NEU2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(ReadFile(include).find("\nnode 2:240/100.1 - NEU2\n"), std::string::npos);
  WaitForReloads(2);
  EXPECT_FALSE(PointDelivers("geheim", "old.txt"));
  EXPECT_TRUE(PointDelivers("NEU2", "new.txt")) << ReadFile(dir / "node/binkd.log");

  // binkd's configuration includes the export: kvx check has nothing to say
  // about it; without the include it names the missing line.
  r = Kvx({"check"});
  EXPECT_EQ(r.out.find("points.inc"), std::string::npos) << r.out;
  WriteFile(dir / "node/binkd.conf", Conf(dir / "node", "2:240/100", "iport " + std::to_string(port) + "\n"));
  r = Kvx({"check"});
  EXPECT_NE(r.out.find("does not include " + include), std::string::npos) << r.out;
}

TEST_F(BinkdExport, PassivePointIsLeftOutAndNothingUnchangedIsRewritten) {
  ASSERT_EQ(Kvx({"points", "set", ".1", "pwsession=geheim"}).exit_code, 0);
  RunResult r = Kvx({"setup", "set", "export_binkd=" + include, "export_pointlist=" + (dir / "points.lst"), HupHook()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string ran = "export hook " + (dir / "binkd-reread");
  EXPECT_NE(r.err.find(ran), std::string::npos) << r.err;
  struct stat before, after;
  ASSERT_EQ(stat(include.c_str(), &before), 0);
  // Neither a change of a field no export holds nor the daily run changes
  // the exports: no file is replaced and the hook does not run.
  r = Kvx({"points", "set", ".1", "remark=nichts"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find(ran), std::string::npos) << r.err;
  r = Batch();
  EXPECT_EQ(r.out.find("Export"), std::string::npos) << r.out;
  ASSERT_EQ(stat(include.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // Switched passive (the default: left out), the point gets no protected
  // session any more: binkd takes it as an unknown caller.
  r = Kvx({"points", "set", ".1", "status=3"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find(ran), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(include).find("2:240/100.1"), std::string::npos) << ReadFile(include);
  WaitForReloads(2);
  EXPECT_FALSE(PointDelivers("geheim", "passive.txt"));
  EXPECT_TRUE(FileExists(dir / "node/insecure/passive.txt"));
  // The point list still names it.
  EXPECT_NE(ReadFile(dir / "points.lst").find("\r\nPvt,1,Anna_Beispiel,Musterstadt,Anna_Beispiel,-Unpublished-,300\r\n"),
            std::string::npos) << ReadFile(dir / "points.lst");
  // Undone, the point is back.
  r = Kvx({"undo"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(ReadFile(include).find("\nnode 2:240/100.1 - geheim\n"), std::string::npos) << ReadFile(include);
}

// The daily run switches a point in debt passive and leaves it out of the
// mailer's file, and says so on its console and in the log.
TEST_F(DemoInstallationTest, TheDailyRunRewritesTheExportsItChanged) {
  const std::string binkd = dir / "binkd-points.inc";
  ASSERT_EQ(Kvx({"points", "set", ".4", "pwsession=dieter"}).exit_code, 0);
  ASSERT_EQ(Kvx({"points", "set", ".2", "pwsession=zwei worte"}).exit_code, 0);
  RunResult r = Kvx({"setup", "set", "export_binkd=" + binkd});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string left_out = "export binkd: 2:240/100.2 left out: pwsession holds a blank";
  EXPECT_NE(r.err.find(left_out), std::string::npos) << r.err;
  ASSERT_NE(ReadFile(binkd).find("\nnode 2:240/100.4 - dieter\n"), std::string::npos) << ReadFile(binkd);
  r = Batch();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(ReadFile(binkd).find("2:240/100.4"), std::string::npos) << r.out;
  // The daily run says it in its own language.
  EXPECT_NE(r.out.find("Export binkd: " + binkd + " geschrieben (0 Points)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Export binkd: 2:240/100.2 ausgelassen: pwsession enth\x84lt ein Leerzeichen"),
            std::string::npos) << r.out;
  EXPECT_NE(ReadFile(dir / "kvx.log").find("Export binkd: " + binkd + " geschrieben"), std::string::npos);
  // The next run changes nothing and says nothing of the exports.
  r = Batch();
  EXPECT_EQ(r.exit_code, 2) << r.out;
  EXPECT_EQ(r.out.find("Export "), std::string::npos) << r.out;
}

// The packet crashmail made for a point: BOX.out, or the first file that
// BOX.flo attaches.
std::string PacketFor(const std::string& box) {
  if (FileExists(box + ".out")) return ReadFile(box + ".out");
  const std::string flo = ReadFile(box + ".flo");
  std::string first = flo.substr(0, flo.find_first_of("\r\n"));
  if (!first.empty() && (first[0] == '^' || first[0] == '#' || first[0] == '~')) first.erase(0, 1);
  return first.empty() ? std::string() : ReadFile(first);
}

// crashmail packs the node's netmail for the points of its exported block,
// each packet carrying the point's password.
TEST_F(DemoInstallationTest, CrashmailPacksNetmailWithTheExportedPasswords) {
  if (access(kCrashmail, X_OK) != 0) GTEST_SKIP() << "crashmail is not installed";
  for (const char* d : {"in", "out", "tmp", "pkt"}) std::filesystem::create_directories(dir / d);
  std::string cfg = ReadFile(std::string(KVX_SOURCE_DIR) + "/docs/tossers/crashmail.prefs");
  ASSERT_FALSE(cfg.empty());
  // The documented configuration without its hand-written point.
  const size_t node = cfg.find("NODE 2:240/100.7");
  ASSERT_NE(node, std::string::npos);
  cfg.erase(node, cfg.find("NETMAIL ", node) - node);
  for (size_t at; (at = cfg.find("/var/spool/ftn")) != std::string::npos;) cfg.replace(at, 14, dir.path());
  const std::string prefs = dir / "crashmail.prefs";
  WriteFile(prefs, cfg);

  ASSERT_EQ(Kvx({"points", "set", ".1", "pwsession=anna7"}).exit_code, 0);
  ASSERT_EQ(Kvx({"points", "set", ".5", "pwsession=eva5"}).exit_code, 0);
  RunResult r = Kvx({"setup", "set", "export_crashmail=" + prefs});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string written = ReadFile(prefs);
  EXPECT_EQ(written.substr(0, cfg.size()), cfg);
  EXPECT_NE(written.find("NODE 2:240/100.1 \"\" \"anna7\" PACKNETMAIL\n"), std::string::npos) << written;

  for (const char* p : {".1", ".5"}) {
    r = Kvx({"send", p, "monthinfo", "--yes"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  r = RunProgram({kCrashmail, "SETTINGS", prefs, "SCAN", "NOSECURITY"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const auto& [point, pw] : {std::pair{"00000001", "anna7"}, std::pair{"00000005", "eva5"}}) {
    const std::string pkt = PacketFor(dir / (std::string("out/00f00064.pnt/") + point));
    ASSERT_GE(pkt.size(), sizeof(PacketHeader)) << point << "\n" << ReadFile(dir / "crashmail.log");
    PacketHeader h;
    std::memcpy(&h, pkt.data(), sizeof h);
    EXPECT_EQ(std::string(h.password, strnlen(h.password, 8)), pw) << point;
    EXPECT_EQ(Unpack(pkt).size(), 1u);
  }
}

}  // namespace
}  // namespace kvx::testing
