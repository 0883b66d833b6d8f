// Robot requests: the password cycle, one request per address, the sysop
// notice, the results and the log lines.
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "letters_support.h"

namespace {

using namespace kvxtest;  // the fixtures of letters_support.h

// A point with three addresses. The first two match a net each and go to its uplink; the third,
// 2:240/100.5, matches none and goes to its own node, 2:240/100. The setup gives the two robots
// different names and commands, so a mix-up shows in the written text.
class RobotTest : public ::testing::Test {
 protected:
  RobotTest() : clock_(Day(14, 12, 1996, 21, 40, 31)) {
    _TGlobsetup& s = *setup_;
    kvx::SetField(s.mailrobot, "AreaFix");
    kvx::SetField(s.mailrobot_passive, "%PASSIVE");
    kvx::SetField(s.mailrobot_active, "%ACTIVE");
    kvx::SetField(s.mailrobot_pwcmd, "%PWD");
    kvx::SetField(s.filerobot, "FileFix");
    kvx::SetField(s.filerobot_passive, "%PAUSE");
    kvx::SetField(s.filerobot_active, "%RESUME");
    kvx::SetField(s.filerobot_pwcmd, "%PASSWORD");
    // Kill and direct together give the 0x282 the tests expect: MSGKILL 0x80, MSGCRASH 0x02 and
    // MSGHOLD 0x200. MSGPRIVATE, 0x01, must stay out although attr_private is set.
    s.robot_attr_kill = 1;
    s.robot_attr_direct = 1;
    s.attr_private = 1;  // the letters' switches do not count here
    nets_.PushBack(NewNet(4, "2:246/17", "2:246/1"));
    nets_.PushBack(NewNet(4, "1:100/5", "1:100/1"));
    kvx::SetField(point_->pwmail, "GEHEIM");
    kvx::SetField(point_->pwfile, "DATEI");
    SetAkas({{2, 246, 17, 0}, {1, 100, 5, 0}, {2, 240, 100, 5}});
  }
  // The whole array is cleared first, so that a shorter list ends at a zone-0 entry and no address
  // of an earlier call remains behind it.
  void SetAkas(std::vector<_netaddr> akas) {
    memset(point_->akas, 0, sizeof point_->akas);
    for (size_t i = 0; i < akas.size(); ++i) point_->akas[i] = akas[i];
  }
  // Mode 1 addresses the file robot, 2 the mail robot, and 3 writes a notice to the sysop; other
  // modes return 0 and do nothing.
  int32_t Passiv(int32_t mode, HAREA area, TLog* log = nullptr) {
    return dll_SetPassiv(setup_.get(), point_.get(), log, &nets_, mode, area);
  }
  // Here only mode 1 means the file robot; any other value tested goes to the mail robot.
  int32_t Aktiv(uint32_t mode, HAREA area, TLog* log = nullptr) {
    return dll_SetAktiv(setup_.get(), point_.get(), log, &nets_, mode, area);
  }
  // Prints the point even when it is 0, so that a request sent to a point instead of its node
  // would show.
  static std::string Addr(const _netaddr& a) {
    return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node) +
           "." + std::to_string(a.point);
  }

  FixedClock clock_;
  TempDir dir_;
  TNetList nets_;
  // Both records are made by their member initialisers, before the constructor's body fills them.
  std::unique_ptr<_TGlobsetup> setup_ = NewSetup();
  std::unique_ptr<_TPointstruct> point_ = NewPoint("Anna", "Berg", "2:240/100.5");
};

TEST_F(RobotTest, PassiveThenActiveAtTheMailRobot) {
  FakeArea fake;
  LogFile log(dir_);
  ASSERT_EQ(Passiv(2, fake.get(), log.get()), 0);
  // The new password is random, so it is read back and checked only for its form. It has to be a
  // copy, because the activation below overwrites the field.
  const std::string fresh = point_->pwmail;
  EXPECT_TRUE(std::regex_match(fresh, std::regex("[A-Z]{8}"))) << fresh;
  EXPECT_STREQ(point_->pwmail_old, "GEHEIM");
  EXPECT_STREQ(point_->pwfile, "DATEI");  // the other robot's password stays

  ASSERT_EQ(fake.written.size(), 3u);
  // Origin and destination for each address, in the order of the point's list.
  const char* routes[][2] = {{"2:246/17.0", "2:246/1.0"},
                             {"1:100/5.0", "1:100/1.0"},
                             {"2:240/100.5", "2:240/100.0"}};
  for (size_t i = 0; i < 3; ++i) {
    const kvxtest::StoredMsg& m = fake.written[i];
    EXPECT_EQ(m.header.attr, 0x282u);
    EXPECT_STREQ(m.header.from, "Anna Berg");
    EXPECT_STREQ(m.header.to, "AreaFix");
    EXPECT_STREQ(m.header.subj, "GEHEIM");  // the password the robot knows
    EXPECT_EQ(Addr(m.header.orig), routes[i][0]);
    EXPECT_EQ(Addr(m.header.dest), routes[i][1]);
    EXPECT_EQ(m.header.date_written.date, MSGAPI_MKDATE(14, 12, 1996));
    // Two commands, each ended by a carriage return: the switch itself, then the change to the new
    // password.
    EXPECT_EQ(m.text, "%PASSIVE\r%PWD " + fresh + "\r");
  }
  EXPECT_EQ(fake.written[1].control, "\x01PID: KVX V1.3\x01");  // zone 1: no INTL
  // INTL names zone, net and node without the point, so both of its addresses are the same when a
  // point writes to its own node.
  EXPECT_EQ(fake.written[2].control, "\x01PID: KVX V1.3\x01INTL 2:240/100 2:240/100\x01");

  // The way back swaps the roles: the subject carries the random password, which the robots know
  // by now, and the body sets the saved one again. pwmail_old is not cleared.
  ASSERT_EQ(Aktiv(2, fake.get(), log.get()), 0);
  EXPECT_STREQ(point_->pwmail, "GEHEIM");
  EXPECT_STREQ(point_->pwmail_old, "GEHEIM");
  ASSERT_EQ(fake.written.size(), 6u);
  EXPECT_EQ(fake.written[3].text, "%ACTIVE\r%PWD GEHEIM\r");
  EXPECT_EQ(std::string(fake.written[3].header.subj), fresh);

  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             " Passivschaltung von Anna Berg beginnt (MAILROBOT) ...",
                             " Passivschaltung ging an : 2:246/1",
                             " Passivschaltung ging an : 1:100/1",
                             " Passivschaltung ging an : 2:240/100",
                             " Passivschaltung von Anna Berg beendet (MAILROBOT) ...",
                             " Aktivschaltung von Anna Berg beginnt (MAILROBOT) ...",
                             " Aktivschaltung ging an : 2:246/1",
                             " Aktivschaltung ging an : 1:100/1",
                             " Aktivschaltung ging an : 2:240/100",
                             " Aktivschaltung von Anna Berg beendet (MAILROBOT) ...",
                         }));
}

TEST_F(RobotTest, FileRobotCycleAndModes) {
  FakeArea fake;
  SetAkas({{2, 240, 100, 5}});
  ASSERT_EQ(Passiv(1, fake.get()), 0);
  EXPECT_STREQ(point_->pwfile_old, "DATEI");
  EXPECT_STREQ(point_->pwmail, "GEHEIM");
  const std::string first = point_->pwfile;
  ASSERT_EQ(Passiv(1, fake.get()), 0);  // twice: the saved one is the first random one
  EXPECT_EQ(std::string(point_->pwfile_old), first);
  EXPECT_STREQ(fake.written.at(0).header.to, "FileFix");
  EXPECT_EQ(fake.written.at(0).text, "%PAUSE\r%PASSWORD " + first + "\r");

  // None of these modes may write a message or touch a password.
  for (int32_t mode : {0, 4, -1}) EXPECT_EQ(Passiv(mode, fake.get()), 0);
  EXPECT_EQ(fake.written.size(), 2u);
  EXPECT_STREQ(point_->pwmail, "GEHEIM");

  // Brings back the first random password and not "DATEI", since the second passive switching had
  // overwritten the saved one.
  ASSERT_EQ(Aktiv(1, fake.get()), 0);
  EXPECT_EQ(std::string(point_->pwfile), first);
  for (uint32_t mode : {0u, 3u, 9u}) ASSERT_EQ(Aktiv(mode, fake.get()), 0);
  // Two passive requests, one activation of the file robot and three of the mail robot; the last
  // three start at index 3.
  ASSERT_EQ(fake.written.size(), 6u);
  for (size_t i = 3; i < 6; ++i) EXPECT_STREQ(fake.written[i].header.to, "AreaFix");
}

// Without a passive switching before it, pwmail_old is still empty. The activation takes it as it
// is: GEHEIM gives way to an empty password, and the command keeps its trailing blank.
TEST_F(RobotTest, ActivationWithEmptySavedPassword) {
  FakeArea fake;
  ASSERT_EQ(Aktiv(2, fake.get()), 0);
  EXPECT_STREQ(point_->pwmail, "");
  EXPECT_EQ(fake.written.at(0).text, "%ACTIVE\r%PWD \r");
}

TEST_F(RobotTest, AddressWithoutUplinkIsLoggedAndTheOthersServed) {
  FakeArea fake;
  LogFile log(dir_);
  // No net covers 2:246/99, the only one in 2:246 being for node 17. The walk goes on past such an
  // address and still logs its end line, but the result is 50 instead of 0.
  SetAkas({{2, 240, 100, 5}, {2, 246, 99, 0}});
  EXPECT_EQ(Passiv(2, fake.get(), log.get()), 50);
  ASSERT_EQ(fake.written.size(), 1u);
  EXPECT_EQ(Addr(fake.written[0].header.dest), "2:240/100.0");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             " Passivschaltung von Anna Berg beginnt (MAILROBOT) ...",
                             " Passivschaltung ging an : 2:240/100",
                             "!Uplinkadresse f\x81r 2:246/99 nicht gefunden",
                             "!Passivschaltung von Anna Berg: nur 1 Uplink(s) benachrichtigt "
                             "(MAILROBOT), sie kennen das neue Kennwort",
                             " Passivschaltung von Anna Berg beendet (MAILROBOT) ...",
                         }));
}

TEST_F(RobotTest, AddressListBounds) {
  FakeArea fake;
  SetAkas({});
  EXPECT_EQ(Passiv(2, fake.get()), 0);  // no address: only the password step
  EXPECT_TRUE(fake.written.empty());
  EXPECT_STRNE(point_->pwmail, "GEHEIM");

  // Equal addresses are not merged: thirty copies of one address make thirty requests to the same
  // uplink.
  std::vector<_netaddr> all(30, _netaddr{2, 246, 17, 0});
  SetAkas(all);  // no zone-0 entry ends the list: the walk stops at 30
  EXPECT_EQ(Passiv(2, fake.get()), 0);
  EXPECT_EQ(fake.written.size(), 30u);
}

TEST_F(RobotTest, MessageBaseFailureStopsAtOnce) {
  LogFile log(dir_);
  FakeArea broken;
  broken.fail_create = true;
  // The first message cannot even be created, so no uplink has been told anything and both
  // password fields must stay as they were.
  EXPECT_EQ(Passiv(2, broken.get(), log.get()), 98);
  // No robot was told a new password: the point keeps its passwords.
  EXPECT_STREQ(point_->pwmail, "GEHEIM");
  EXPECT_STREQ(point_->pwmail_old, "");
  FakeArea flaky;
  // The first request is stored, the second fails, and the third is not tried. The failed message
  // is closed too, hence two closes for one stored message.
  flaky.fail_write_at = 1;
  EXPECT_EQ(Aktiv(2, flaky.get()), 98);
  EXPECT_EQ(flaky.written.size(), 1u);
  EXPECT_EQ(flaky.closes, 2);
  // The sysop notice reports the same failure code. Like the activation above it gets no log, so
  // the entries below come from the first call alone.
  EXPECT_EQ(Passiv(3, broken.get()), 98);
  // The failed uplink and the kept passwords are logged; no end line.
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                " Passivschaltung von Anna Berg beginnt (MAILROBOT) ...",
                "!Passivschaltung an 2:246/1 (MAILROBOT) konnte nicht geschrieben werden",
                "!Passivschaltung von Anna Berg: kein Uplink benachrichtigt, Kennw\x94rter (MAILROBOT) "
                "unver\x84ndert"}));
}

// The caller's record of a switching, in memory.
class MemoryRecord : public TRobotRecord {
 public:
  // For a robot not yet on record, operator[] adds an empty entry and returns it.
  std::string Pending(const char* robot) override { return pending[robot]; }
  // Called before any request goes out, so a refusal can still stop the switching without a trace;
  // the caller then gets 97. The password is kept here because a repeat must send the same one.
  bool Begin(const char* robot, const std::string& password) override {
    if (refuse) return false;
    pending[robot] = password;
    return true;
  }
  // The key joins the robot's name and the full address, so what the mail robot was told says
  // nothing about the file robot.
  bool WasTold(const char* robot, const _netaddr& aka) override {
    return told.count(std::string(robot) + " " + Key(aka)) != 0;
  }
  // Keyed by the point's own address and not by the uplink, which is ignored: two addresses may
  // share an uplink, and each has its own request.
  void Told(const char* robot, const _netaddr& aka, const _netaddr&) override {
    told.insert(std::string(robot) + " " + Key(aka));
  }
  static std::string Key(const _netaddr& a) {
    return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node) +
           "." + std::to_string(a.point);
  }
  // Nothing is ever removed from either container, so one object can stand for one switching per
  // robot only.
  std::map<std::string, std::string> pending;
  std::set<std::string> told;
  bool refuse = false;
};

// A recorded switching that fails at the second uplink keeps the point's
// passwords; the repeat asks only the two uplinks left, with the password the
// first one was told and the old one as subject, and only then the point
// takes the new password.
TEST_F(RobotTest, RecordedSwitchingRepeatsOnlyTheUplinksNotTold) {
  LogFile log(dir_);
  MemoryRecord record;
  FakeArea flaky;
  // The write at index 1 fails, so exactly the first of the three addresses has been told when the
  // run stops with 98.
  flaky.fail_write_at = 1;
  EXPECT_EQ(dll_SetPassivRecorded(setup_.get(), point_.get(), log.get(), &nets_, 2, flaky.get(),
                                  &record), 98);
  EXPECT_STREQ(point_->pwmail, "GEHEIM");
  EXPECT_STREQ(point_->pwmail_old, "");
  // Only the record knows the new password at this moment, as the point still holds GEHEIM.
  const std::string fresh = record.pending["MAILROBOT"];
  ASSERT_EQ(fresh.size(), 8u);
  ASSERT_EQ(flaky.written.size(), 1u);
  EXPECT_EQ(flaky.written[0].text, "%PASSIVE\r%PWD " + fresh + "\r");
  EXPECT_EQ(record.told, (std::set<std::string>{"MAILROBOT 2:246/17.0"}));

  // A fresh area, so that its indexes count the messages of the repeat alone.
  FakeArea area;
  EXPECT_EQ(dll_SetPassivRecorded(setup_.get(), point_.get(), log.get(), &nets_, 2, area.get(),
                                  &record), 0);
  ASSERT_EQ(area.written.size(), 2u);
  EXPECT_EQ(Addr(area.written[0].header.dest), "1:100/1.0");
  EXPECT_EQ(Addr(area.written[1].header.dest), "2:240/100.0");
  for (const auto& m : area.written) {
    EXPECT_STREQ(m.header.subj, "GEHEIM");
    EXPECT_EQ(m.text, "%PASSIVE\r%PWD " + fresh + "\r");
  }
  // Only now, with all three uplinks told, does the point change over; the password of the other
  // robot is left alone.
  EXPECT_EQ(std::string(point_->pwmail), fresh);
  EXPECT_STREQ(point_->pwmail_old, "GEHEIM");
  EXPECT_STREQ(point_->pwfile, "DATEI");
  // Two literals below are split after an umlaut byte because a hex escape takes in every hex
  // digit that follows: "\x81b" would be read as one escape. Before an r or n no split is needed.
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                " Passivschaltung von Anna Berg beginnt (MAILROBOT) ...",
                " Passivschaltung ging an : 2:246/1",
                "!Passivschaltung an 1:100/1 (MAILROBOT) konnte nicht geschrieben werden",
                "!Passivschaltung von Anna Berg: 1 Uplink(s) benachrichtigt (MAILROBOT), die "
                "\x81" "brigen folgen beim n\x84" "chsten Versuch mit demselben neuen Kennwort",
                " Passivschaltung von Anna Berg wird fortgesetzt (MAILROBOT) ...",
                " Passivschaltung ging schon fr\x81her an : 2:246/1",
                " Passivschaltung ging an : 1:100/1",
                " Passivschaltung ging an : 2:240/100",
                " Passivschaltung von Anna Berg beendet (MAILROBOT) ...",
            }));

  // A record that cannot keep the new password: nothing is sent or changed.
  MemoryRecord refusing;
  refusing.refuse = true;
  FakeArea untouched;
  // Mode 1 is used because the file passwords are still those of the fixture, while the mail ones
  // were changed above.
  EXPECT_EQ(dll_SetPassivRecorded(setup_.get(), point_.get(), nullptr, &nets_, 1,
                                  untouched.get(), &refusing), 97);
  EXPECT_TRUE(untouched.written.empty());
  EXPECT_STREQ(point_->pwfile, "DATEI");
  EXPECT_STREQ(point_->pwfile_old, "");
}

// Runs each test once per message-base format; the parameter is the area type given to RealArea.
class RobotAreaTest : public RobotTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(RobotAreaTest, SysopNoticeReadsBack) {
  // A local, so the area is closed before the fixture's dir_ removes the directory under it.
  RealArea area(dir_, GetParam());
  ASSERT_NE(area.get(), nullptr);
  setup_->use_msgid = 1;
  // The notice is one message however many addresses the point has, and it changes no password.
  // Origin and destination are both the sysop's own address from the setup.
  ASSERT_EQ(Passiv(3, area.get()), 0);
  EXPECT_STREQ(point_->pwmail, "GEHEIM");
  const std::vector<kvxtest::StoredMsg> msgs = area.ReadAll();
  ASSERT_EQ(msgs.size(), 1u);
  const XMSG& h = msgs[0].header;
  // Only these four bits are compared; others in the stored header do not matter here.
  EXPECT_EQ(h.attr & (MSGKILL | MSGCRASH | MSGHOLD | MSGPRIVATE), 0x282u);
  EXPECT_STREQ(h.from, "KVX");
  EXPECT_STREQ(h.to, "Hans Sysop");
  EXPECT_STREQ(h.subj, "Passivschaltung!");
  EXPECT_EQ(Addr(h.orig), "2:240/100.0");
  EXPECT_EQ(Addr(h.dest), "2:240/100.0");
  EXPECT_EQ(msgs[0].text, "Der Downlink Anna Berg wurde heute auf Passiv geschaltet !\r");
  // The serial number of the MSGID is matched only as eight hex digits, and the last \x01 may be
  // absent when the control text is read back.
  EXPECT_TRUE(std::regex_match(
      msgs[0].control,
      std::regex("\x01PID: KVX V1\\.3\x01MSGID: 2:240/100 [0-9a-f]{8}\x01INTL 2:240/100 "
                 "2:240/100\x01?")))
      << msgs[0].control;
}

INSTANTIATE_TEST_SUITE_P(Formats, RobotAreaTest, ::testing::Values(MSGTYPE_SDM, MSGTYPE_SQUISH),
                         [](const auto& info) {
                           // Names the two runs in the test output, which would otherwise carry
                           // only an index.
                           return info.param == MSGTYPE_SDM ? std::string("Msg")
                                                            : std::string("Squish");
                         });

}  // namespace
