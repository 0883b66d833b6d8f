// A node as it runs: Debian's crashmail as the tosser's own user, kvx_com and
// kvx as the service's user under umask 0077, the netmail area shared
// through the tosser's group, and the sysop's `sudo kvx` on the service's
// installation. The users are real (useradd, runuser), so the tests need
// root, as CI has it; elsewhere they are skipped.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ftn_packet.h"
#include "robot_fixture.h"

namespace kvx::testing {
namespace {

namespace fs = std::filesystem;

const char kRunuser[] = "/usr/sbin/runuser";

bool Shell(const std::string& command) {
  return RunProgram({"/bin/sh", "-c", command}).exit_code == 0;
}

std::string Owner(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "missing";
  const passwd* pw = getpwuid(st.st_uid);
  const group* gr = getgrgid(st.st_gid);
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
  return std::string(pw ? pw->pw_name : "?") + ":" + (gr ? gr->gr_name : "?") + " " + mode;
}

class TwoUsers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0 || access(kCrashmail, X_OK) != 0 || access(kRunuser, X_OK) != 0) return;
    const std::string tag = std::to_string(getpid());
    tosser_ = "kvxt-ftn-" + tag;
    service_ = "kvxt-svc-" + tag;
    const std::string add = "useradd --system --user-group --no-create-home --shell /usr/sbin/nologin ";
    users_ = Shell(add + tosser_) && Shell(add + "-G " + tosser_ + " " + service_);
  }
  static void TearDownTestSuite() {
    if (!service_.empty()) Shell("userdel " + service_ + " 2>/dev/null");
    if (!tosser_.empty()) Shell("userdel " + tosser_ + " 2>/dev/null");
  }

  void SetUp() override {
    if (!users_) GTEST_SKIP() << "needs root, crashmail, runuser and useradd";
    chmod(dir_.path().c_str(), 0755);
    // The tosser's spool: its directories, its group may work in the
    // netmail area (set-group-id, so that new files keep the group).
    spool_ = dir_ / "spool";
    for (const char* d : {"", "/in", "/out", "/tmp", "/pkt", "/netmail"}) fs::create_directories(spool_ + d);
    ASSERT_TRUE(Shell("chown -R " + tosser_ + ":" + tosser_ + " " + spool_ + " && chmod 2770 " +
                      spool_ + "/netmail && chmod 0750 " + spool_));
    // The configuration of docs/tossers, in the tosser's own directory.
    std::string cfg = ReadFile(std::string(KVX_SOURCE_DIR) + "/docs/tossers/crashmail.prefs");
    ASSERT_FALSE(cfg.empty());
    for (size_t at = cfg.find("/var/spool/ftn"); at != std::string::npos; at = cfg.find("/var/spool/ftn", at))
      cfg.replace(at, 14, spool_);
    WriteFile(spool_ + "/crashmail.prefs", cfg);
    ASSERT_TRUE(Shell("chown " + tosser_ + ": " + spool_ + "/crashmail.prefs"));

    // The service's installation: the demo node, its netmail in the
    // tosser's area, one point 2:240/100.7 (the one crashmail knows).
    inst_ = dir_ / "kvx";
    ASSERT_EQ(mkdir(inst_.c_str(), 0750), 0);
    ASSERT_TRUE(Shell("chown " + service_ + ": " + inst_));
    ASSERT_EQ(Kvx({"init", inst_}).exit_code, 0);
    RunResult r = Kvx({"setup", "set", "netmail_path=" + spool_ + "/netmail", "netmail_is_msg=yes"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* p : {".1", ".2", ".3", ".4", ".5", ".6"}) {
      r = Kvx({"points", "delete", p, "--yes"});
      ASSERT_EQ(r.exit_code, 0) << p << r.err;
    }
    r = Kvx({"points", "add", "firstname=Anna", "name=Beispiel", "mailaka=2:240/100.7",
             "pwmail=geheim", "want_monthinfo=yes", "fee_due=yes", "fee=5,00", "account=0,00"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // `argv` as `user` under `umask`, with the environment of the test.
  static RunResult As(const std::string& user, const char* umask, std::vector<std::string> argv,
                      RunOptions opt = {}) {
    std::vector<std::string> a{kRunuser, "-u", user, "--", "/bin/sh", "-c",
                               std::string("umask ") + umask + "; exec \"$@\"", "sh"};
    a.insert(a.end(), argv.begin(), argv.end());
    return RunProgram(a, opt);
  }
  RunResult Kvx(std::vector<std::string> args) const {
    args.insert(args.begin(), {BinDir() + "/kvx", "--dir", inst_});
    return As(service_, "0077", args, RunOptions{.unset = {"KVX_PATH"}});
  }
  RunResult KvxCom(std::vector<std::string> args = {}) const {
    args.insert(args.begin(), BinDir() + "/kvx_com");
    return As(service_, "0077", args, RunOptions{.env = {{"KVX_PATH", inst_}}});
  }
  // crashmail TOSS or SCAN as the tosser, with the common umask 0022 (its
  // files are then the group's to read only) or the 0007 that the README
  // advises.
  void Crashmail(const char* what, const char* umask = "0022") const {
    const RunResult r =
        As(tosser_, umask, {kCrashmail, "SETTINGS", spool_ + "/crashmail.prefs", what, "NOSECURITY"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err << ReadFile(spool_ + "/crashmail.log");
  }

  // Every message packed for 2:240/100.7 so far: the packet named .out, and
  // the packets the flow file lists.
  std::vector<Unpacked> PackedForThePoint() const {
    const std::string box = spool_ + "/out/00f00064.pnt/00000007";
    std::vector<Unpacked> all = Unpack(ReadFile(box + ".out"));
    const std::string flo = ReadFile(box + ".flo");
    size_t pos = 0;
    while (pos < flo.size()) {
      size_t end = flo.find_first_of("\r\n", pos);
      if (end == std::string::npos) end = flo.size();
      std::string line = flo.substr(pos, end - pos);
      pos = end + 1;
      if (!line.empty() && (line[0] == '^' || line[0] == '#' || line[0] == '~')) line.erase(0, 1);
      if (line.empty()) continue;
      for (Unpacked& u : Unpack(ReadFile(line))) all.push_back(u);
    }
    return all;
  }

  std::vector<Netmail> Area() const { return AreaAccess(spool_ + "/netmail", MSGTYPE_SDM).ReadAll(); }

  size_t AnswersToAnna() const {
    size_t n = 0;
    for (const Netmail& m : Area())
      n += std::string(m.hdr.subj) == "Information auf Anfrage" && std::string(m.hdr.to) == "Anna Beispiel";
    return n;
  }

  // A request from the point, tossed by crashmail: a file of the tosser.
  void TossRequest() {
    WriteFile(spool_ + "/in/00000001.pkt",
              RequestPacket("KVX", "geheim",
                            "\x01INTL 2:240/100 2:240/100\r\x01" "FMPT 7\r"
                            "\x01MSGID: 2:240/100.7 11223344\rINFO bitte\r"));
    ASSERT_TRUE(Shell("chown -R " + tosser_ + ": " + spool_ + "/in"));
    Crashmail("TOSS");
  }

  static inline std::string tosser_, service_;
  static inline bool users_ = false;
  TempDir dir_;
  std::string spool_, inst_;
};

TEST_F(TwoUsers, LettersArePackedForThePointMarkedSentAndNeverPackedTwice) {
  RunResult r = KvxCom();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  r = Kvx({"send", ".7", "monthinfo"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Under umask 0077 the letters still are the tosser's group's to read
  // and write.
  for (const auto& e : fs::directory_iterator(spool_ + "/netmail"))
    EXPECT_EQ(Owner(e.path().string()), service_ + ":" + tosser_ + " 0660") << e.path();

  Crashmail("SCAN");
  Crashmail("SCAN");
  std::vector<Unpacked> packed = PackedForThePoint();
  size_t to_anna = 0;
  for (const Unpacked& u : packed) to_anna += u.to == "Anna Beispiel";
  EXPECT_EQ(to_anna, 2u) << ReadFile(spool_ + "/crashmail.log");
  for (const Netmail& m : Area())
    if (std::string(m.hdr.to) == "Anna Beispiel") EXPECT_NE(m.hdr.attr & MSGSENT, 0u) << m.hdr.subj;
  EXPECT_EQ(ReadFile(spool_ + "/crashmail.log").find("Can't open file"), std::string::npos);
}

TEST_F(TwoUsers, ATossedRequestIsAnsweredOnceOverThreeRunsWithAndWithoutMarking) {
  TossRequest();
  std::string request;
  for (const auto& e : fs::directory_iterator(spool_ + "/netmail")) request = e.path().string();
  ASSERT_EQ(Owner(request), tosser_ + ":" + tosser_ + " 0644");
  for (int run = 0; run < 3; ++run) {
    const RunResult r = KvxCom();
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 2) << r.out;
    EXPECT_EQ(AnswersToAnna(), 1u) << "run " << run + 1 << "\n" << r.out;
  }
  // Marking fails, the file being the tosser's; it is said, and the request
  // is still not answered again.
  for (int run = 0; run < 3; ++run) {
    const RunResult r = KvxCom({"--mark-answered"});
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_EQ(AnswersToAnna(), 1u) << r.out;
  }
  // A second request, tossed under the umask 0007 that lets the group
  // write it: marked this time, and answered once all the same.
  WriteFile(spool_ + "/in/00000002.pkt",
            RequestPacket("KVX", "geheim",
                          "\x01INTL 2:240/100 2:240/100\r\x01" "FMPT 7\r"
                          "\x01MSGID: 2:240/100.7 55667788\rINFO noch einmal\r"));
  ASSERT_TRUE(Shell("chown -R " + tosser_ + ": " + spool_ + "/in"));
  Crashmail("TOSS", "0007");
  for (int run = 0; run < 3; ++run) {
    const RunResult r = KvxCom({"--mark-answered"});
    EXPECT_EQ(r.out.find("nicht als empfangen markieren"), std::string::npos) << r.out;
  }
  EXPECT_EQ(AnswersToAnna(), 2u);
  Crashmail("SCAN");
  size_t answers = 0;
  for (const Unpacked& u : PackedForThePoint()) answers += u.subj == "Information auf Anfrage";
  EXPECT_EQ(answers, 2u) << ReadFile(spool_ + "/crashmail.log");
}

TEST_F(TwoUsers, MarkingARequestTheServiceMayNotWriteIsReported) {
  TossRequest();
  RunResult r = KvxCom({"--mark-answered"});
  EXPECT_NE(r.out.find("nicht als empfangen markieren"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("wird nicht noch einmal beantwortet"), std::string::npos) << r.out;
  r = KvxCom({"--mark-answered"});
  EXPECT_EQ(AnswersToAnna(), 1u) << r.out;
}

TEST_F(TwoUsers, SudoKvxLeavesFilesTheServiceReadsAndAnotherUserIsRefused) {
  // The sysop as root, as a newcomer types it.
  RunResult r = RunProgram({BinDir() + "/kvx", "--dir", inst_, "points", "pay", ".7", "5,00"},
                           RunOptions{.unset = {"KVX_PATH"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const auto& e : fs::recursive_directory_iterator(inst_)) {
    const std::string owner = Owner(e.path().string());
    EXPECT_EQ(owner.substr(0, owner.find(' ')), service_ + ":" + service_) << e.path() << " " << owner;
  }
  r = KvxCom();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  r = Kvx({"points", "list"});
  EXPECT_NE(r.out.find("Anna"), std::string::npos) << r.out << r.err;

  // Another user would leave files of its own: refused, naming the owner.
  r = As(tosser_, "0022", {BinDir() + "/kvx", "--dir", inst_, "points", "pay", ".7", "1,00"},
         RunOptions{.unset = {"KVX_PATH"}});
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_NE(r.err.find("belongs to " + service_), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("sudo -u " + service_ + " kvx"), std::string::npos) << r.err;
  r = As(tosser_, "0022", {BinDir() + "/kvx_com"}, RunOptions{.env = {{"KVX_PATH", inst_}}});
  EXPECT_EQ(r.exit_code, 8) << r.out;
}

TEST_F(TwoUsers, CheckNamesWhatStopsTheServiceInTheArea) {
  RunResult r = Kvx({"check"});
  EXPECT_EQ(r.out.find("netmail area's"), std::string::npos) << r.out;

  ASSERT_TRUE(Shell("chmod 2750 " + spool_ + "/netmail"));
  r = RunProgram({BinDir() + "/kvx", "--dir", inst_, "check"}, RunOptions{.unset = {"KVX_PATH"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("the netmail area's directory " + spool_ + "/netmail (owner " + tosser_ +
                       ", group " + tosser_ + ", mode 2750) cannot be searched, read and written by " +
                       service_),
            std::string::npos) << r.out;

  ASSERT_TRUE(Shell("chmod 2770 " + spool_ + "/netmail"));
  TossRequest();
  r = Kvx({"check"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("(owner " + tosser_ + ", group " + tosser_ + ", mode 0644) cannot be read and written by " +
                       service_),
            std::string::npos) << r.out;
}

}  // namespace
}  // namespace kvx::testing
