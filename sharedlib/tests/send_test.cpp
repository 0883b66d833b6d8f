// dll_SendMsgTempl: the header, the control information, the totals, the
// results and the send dialog; written letters are read back from real areas.
#include <cstddef>
#include <regex>
#include <string>

#include "letters_support.h"

namespace {

using namespace kvxtest;  // the fixtures of letters_support.h

const char kTemplate[] = "Monatsinfo\n\nHallo @D$FIRSTNAME@,\nSumme @ACCOUNTSUM@ / @GET_IN@\n";

// The setup, the lists and the template file are built anew for each test, so a test may change
// them freely; what the library itself remembers, such as the last totals, outlives the fixture.
// The one net entry gives node 2:240/5 the uplink 2:240/1.
class SendTest : public ::testing::Test {
 protected:
  SendTest() : clock_(Day(14, 12, 1996, 21, 40, 31)) {
    templ_ = dir_.Write("info.tpl", kTemplate);
    nets_.PushBack(NewNet(4, "2:240/5", "2:240/1"));
  }

  // Sends to `p` through `area`; the totals are computed anew each time.
  int Send(_TPointstruct* p, HAREA area, TSendDialog* dialog = nullptr, TLog* log = nullptr,
           const char* from = nullptr, const char* templ = nullptr) {
    // The callee sets the flag back to 0 when it has computed the totals, so it must be a variable
    // and start at 1 in each call. With 0 a letter would carry the sums of an earlier one.
    uint32_t flag = 1;
    return dll_SendMsgTempl(setup_.get(), log, &points_, nullptr, templ ? templ : templ_.c_str(),
                            p, "Vorgabe", area, flag, dialog, &nets_, from);
  }
  // The one letter that `fake` holds.
  const kvxtest::StoredMsg& Only(const FakeArea& fake) {
    // ASSERT_ macros need a function that returns void, so a wrong count is only reported here,
    // and at(0) throws when there is no letter.
    EXPECT_EQ(fake.written.size(), 1u);
    return fake.written.at(0);
  }

  FixedClock clock_;
  TempDir dir_;
  std::string templ_;
  TPointList points_;
  TNetList nets_;
  std::unique_ptr<_TGlobsetup> setup_ = NewSetup();
};

// SendTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SendToAreaTest : public SendTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(SendToAreaTest, LetterReadsBackFieldByField) {
  RealArea area(dir_, GetParam());
  ASSERT_NE(area.get(), nullptr);
  setup_->use_msgid = 1;
  setup_->attr_private = 1;
  setup_->attr_kill = 1;
  // Without release() the temporary unique_ptr would delete the record at once, while points_ goes
  // on to use it.
  _TPointstruct* p = NewPoint("Anna", "Berg", "2:240/100.5").release();
  kvx::SetField(p->account, "10,50");
  points_.PushFront(p);

  // The second letter is there for the serial comparison at the end; the fields are checked on the
  // first.
  ASSERT_EQ(Send(p, area.get()), 0);
  ASSERT_EQ(Send(p, area.get()), 0);
  const std::vector<kvxtest::StoredMsg> msgs = area.ReadAll();
  ASSERT_EQ(msgs.size(), 2u);
  const XMSG& h = msgs[0].header;
  // The three masked bits may be set or not; of all the others, just the two switched on above
  // must be there.
  EXPECT_EQ(h.attr & ~(MSGLOCAL | MSGSCANNED | MSGUID), MSGPRIVATE | MSGKILL);
  EXPECT_STREQ(h.from, "Hans Sysop");
  EXPECT_STREQ(h.to, "Anna Berg");
  // The template's first line wins over the "Vorgabe" that Send passes.
  EXPECT_STREQ(h.subj, "Monatsinfo");
  EXPECT_EQ(h.dest.zone, 2);
  EXPECT_EQ(h.dest.net, 240);
  EXPECT_EQ(h.dest.node, 100);
  EXPECT_EQ(h.dest.point, 5);
  EXPECT_EQ(h.orig.zone, 2);  // a point's uplink is its boss node
  EXPECT_EQ(h.orig.node, 100);
  EXPECT_EQ(h.orig.point, 0);
  EXPECT_EQ(MSGAPI_DAY(h.date_written.date), 14);
  EXPECT_EQ(MSGAPI_MONTH(h.date_written.date), 12);
  // The year lies above the low nine bits and counts from 1980, so 1996 is stored as 16.
  EXPECT_EQ(h.date_written.date >> 9, 1996 - 1980);
  EXPECT_EQ(MSGAPI_HOUR(h.date_written.time), 21);
  EXPECT_EQ(MSGAPI_MIN(h.date_written.time), 40);
  // Seconds take the low five bits in steps of two: 31 / 2 gives 15.
  EXPECT_EQ(h.date_written.time & 31, 15);
  EXPECT_EQ(h.date_arrived.date, h.date_written.date);
  EXPECT_EQ(h.date_arrived.time, h.date_written.time);
  // p is the only point in the list, so the sum is its own 10,50; no fee is due, hence 0,00. One
  // \r ends the template's last line, the other belongs to the tear line.
  EXPECT_EQ(msgs[0].text, "Hallo Anna,\rSumme 10,50 / 0,00\r\r--- Korvex 1.3");
  const std::regex control(
      "\x01PID: KVX V1\\.3\x01MSGID: 2:240/100 [0-9a-f]{8}\x01INTL 2:240/100 2:240/100\x01?");
  // The message base adds the TOPT line that a point's letter needs.
  std::string ctrl = msgs[0].control;
  const size_t topt = ctrl.find("\x01TOPT 5");
  ASSERT_NE(topt, std::string::npos) << ctrl;
  // Seven characters: the \x01 and the six of "TOPT 5".
  ctrl.erase(topt, 7);
  EXPECT_TRUE(std::regex_match(ctrl, control)) << ctrl;
  EXPECT_NE(msgs[0].control, msgs[1].control);  // a fresh serial for each letter
}

INSTANTIATE_TEST_SUITE_P(Formats, SendToAreaTest, ::testing::Values(MSGTYPE_SDM, MSGTYPE_SQUISH),
                         [](const auto& info) {
                           return info.param == MSGTYPE_SDM ? std::string("Msg")
                                                            : std::string("Squish");
                         });

TEST_F(SendTest, ControlInformationFollowsTheZoneRule) {
  struct Case {
    const char* name;
    int32_t use_msgid;
    const char* mailaka;
    const char* pattern;
  };
  // INTL names the destination, then the origin, and appears only where the destination is in the
  // system's own zone 2 and an uplink was found. 2:240/6 matches no net entry, so its origin stays
  // 0:0/0: the MSGID shows that and INTL is left out.
  const Case cases[] = {
      {"no MSGID, another zone", 0, "1:100/200.1", "\x01PID: KVX V1\\.3\x01"},
      {"MSGID, another zone", 1, "1:100/200.1",
       "\x01PID: KVX V1\\.3\x01MSGID: 1:100/200 [0-9a-f]{8}\x01"},
      {"node with uplink, default zone", 0, "2:240/5",
       "\x01PID: KVX V1\\.3\x01INTL 2:240/5 2:240/1\x01"},
      {"node without uplink", 1, "2:240/6",
       "\x01PID: KVX V1\\.3\x01MSGID: 0:0/0 [0-9a-f]{8}\x01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setup_->use_msgid = c.use_msgid;
    // A new area for each case, because Only expects exactly one letter.
    FakeArea fake;
    auto p = NewPoint("A", "B", c.mailaka);
    ASSERT_EQ(Send(p.get(), fake.get()), 0);
    const std::string& ctrl = Only(fake).control;
    EXPECT_TRUE(std::regex_match(ctrl, std::regex(c.pattern))) << ctrl;
  }
}

TEST_F(SendTest, AttributeSwitches) {
  struct Case {
    size_t offset;  // of the switch in the setup record
    uint32_t attr;
  };
  // attr_direct sets two bits, 0x200 and the crash bit 0x2. robot_attr_crash must leave these
  // letters without any attribute.
  const Case cases[] = {
      {offsetof(_TGlobsetup, attr_local), 0x100},  {offsetof(_TGlobsetup, attr_private), 0x1},
      {offsetof(_TGlobsetup, attr_crash), 0x2},    {offsetof(_TGlobsetup, attr_kill), 0x80},
      {offsetof(_TGlobsetup, attr_direct), 0x202}, {offsetof(_TGlobsetup, attr_rrq), 0x1000},
      {offsetof(_TGlobsetup, robot_attr_crash), 0},
  };
  auto p = NewPoint("A", "B", "2:240/100.5");
  for (const Case& c : cases) {
    auto setup = NewSetup();
    // A value other than 1 shows that a switch counts as on whenever it is not zero.
    const int32_t on = 7;
    memcpy(reinterpret_cast<char*>(setup.get()) + c.offset, &on, sizeof on);
    // Send reads setup_, so the changed record is swapped in; the one before it is freed at the
    // end of the pass. Each case thus has a single switch on.
    setup_.swap(setup);
    FakeArea fake;
    ASSERT_EQ(Send(p.get(), fake.get()), 0);
    EXPECT_EQ(Only(fake).header.attr, c.attr);
  }
}

TEST_F(SendTest, NamesAreJoinedAndCutToTheirFields) {
  FakeArea fake;
  auto anna = NewPoint("Anna", "", "2:240/100.5");
  ASSERT_EQ(Send(anna.get(), fake.get()), 0);
  // The header names hold 35 characters and a NUL: 30 F, the space and 4 N fill the field, and the
  // rest of the name is dropped.
  auto longer = NewPoint(std::string(30, 'F').c_str(), std::string(30, 'N').c_str(), "2:240/100.6");
  kvx::SetField(setup_->firstname, std::string(40, 'S'));
  ASSERT_EQ(Send(longer.get(), fake.get()), 0);
  // The setup still holds the long S name, so the name given as argument must win over it.
  ASSERT_EQ(Send(anna.get(), fake.get(), nullptr, nullptr, "Kassenwart"), 0);
  ASSERT_EQ(fake.written.size(), 3u);
  EXPECT_STREQ(fake.written[0].header.to, "Anna");
  EXPECT_STREQ(fake.written[0].header.from, "Hans Sysop");
  EXPECT_EQ(std::string(fake.written[1].header.to), std::string(30, 'F') + " " + std::string(4, 'N'));
  EXPECT_EQ(std::string(fake.written[1].header.from), std::string(35, 'S'));
  EXPECT_STREQ(fake.written[2].header.from, "Kassenwart");
}

TEST_F(SendTest, TotalsAreComputedOnlyWhenTheFlagAsks) {
  _TPointstruct* a = NewPoint("A", "B", "2:240/100.1").release();
  _TPointstruct* b = NewPoint("C", "D", "2:240/100.2").release();
  kvx::SetField(a->account, "10,50");
  // Only a's fee is marked as due, so GET_IN is 5,00 and leaves out b's 7,00. The accounts give
  // 10,50 - 3,00 = 7,50.
  kvx::SetField(a->fee, "5,00");
  a->fee_due = 1;
  kvx::SetField(b->account, "-3,00");
  kvx::SetField(b->fee, "7,00");
  points_.PushBack(a);
  points_.PushBack(b);
  FakeArea fake;
  uint32_t flag = 1;
  // Send would start with a flag of 1 each time; here the same flag has to live on from call to
  // call.
  auto send = [&] {
    return dll_SendMsgTempl(setup_.get(), nullptr, &points_, nullptr, templ_.c_str(), a, "",
                            fake.get(), flag, nullptr, &nets_, nullptr);
  };
  ASSERT_EQ(send(), 0);
  EXPECT_EQ(flag, 0u);
  kvx::SetField(a->account, "99,00");
  ASSERT_EQ(send(), 0);  // flag 0: the last totals
  // Any value but 0 seems enough to ask: with 5 the new account counts, 99,00 - 3,00 = 96,00.
  flag = 5;
  ASSERT_EQ(send(), 0);
  ASSERT_EQ(fake.written.size(), 3u);
  EXPECT_NE(fake.written[0].text.find("Summe 7,50 / 5,00\r"), std::string::npos);
  EXPECT_NE(fake.written[1].text.find("Summe 7,50 / 5,00\r"), std::string::npos);
  EXPECT_NE(fake.written[2].text.find("Summe 96,00 / 5,00\r"), std::string::npos);
}

TEST_F(SendTest, FailuresAndTheirResults) {
  LogFile log(dir_);
  auto p = NewPoint("A", "B", "2:240/100.5");
  // An empty address, one without a zone and one with zone 0 are all refused with 1 before
  // anything is written.
  for (const char* mailaka : {"", "240/100.5", "0:240/100"}) {
    FakeArea fake;
    auto nozone = NewPoint("A", "B", mailaka);
    EXPECT_EQ(Send(nozone.get(), fake.get(), nullptr, log.get()), 1) << mailaka;
    EXPECT_TRUE(fake.written.empty());
  }
  FakeArea fake;
  const std::string missing = dir_.File("fehlt.tpl");
  EXPECT_EQ(Send(p.get(), fake.get(), nullptr, log.get(), nullptr, missing.c_str()), 2);
  // The template fails before a message is opened, so there is nothing to close.
  EXPECT_EQ(fake.closes, 0);

  fake.fail_create = true;
  EXPECT_EQ(Send(p.get(), fake.get()), 3);
  fake.fail_create = false;
  fake.fail_write_at = 0;
  EXPECT_EQ(Send(p.get(), fake.get()), 98);
  // The count covers all sends to this area so far: neither the missing template nor the failed
  // create closed a message.
  EXPECT_EQ(fake.closes, 1);  // closed after the failed write
  EXPECT_TRUE(fake.written.empty());
  EXPECT_EQ(Send(p.get(), nullptr), 3);  // no area at all

  // One line in all: the refused addresses were sent with the same log and add nothing to it. The
  // literal is split after \x94 because the f that follows is a hex digit and would become part of
  // the escape.
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"!Konnte die Templatedatei \"" + missing + "\" nicht \x94" "ffnen!"});
}

// All four setters append to one list, so comparing it checks the order of the calls as well as
// the values.
class RecordingDialog : public TSendDialog {
 public:
  explicit RecordingDialog(int end_code) : end_code_(end_code) {}
  void SetText(const char* t) override { fields.push_back(t); }
  void SetAddress(const char* a) override { fields.push_back(a); }
  void SetToName(const char* n) override { fields.push_back(n); }
  void SetTemplatePath(const char* p) override { fields.push_back(p); }
  int Run() override {
    ++runs;
    return end_code_;
  }
  std::vector<std::string> fields;
  int runs = 0;

 private:
  int end_code_;
};

TEST_F(SendTest, SendDialogShowsTheLetterAndMayCancel) {
  auto p = NewPoint("Anna", "Berg", "2:240/100.5");
  FakeArea fake;
  RecordingDialog cancel(2), ok(1);
  EXPECT_EQ(Send(p.get(), fake.get(), &cancel), 0);  // preview off: not shown
  EXPECT_EQ(cancel.runs, 0);
  setup_->show_preview = 1;
  // A cancelled dialog gives the same 3 as a message that cannot be created; the caller cannot
  // tell them apart by the result.
  EXPECT_EQ(Send(p.get(), fake.get(), &cancel), 3);
  EXPECT_EQ(cancel.runs, 1);
  // The dialog gets the finished text, macros replaced and tear line added. The sums are 0,00
  // because p is not in points_.
  EXPECT_EQ(cancel.fields,
            (std::vector<std::string>{"Hallo Anna,\rSumme 0,00 / 0,00\r\r--- Korvex 1.3",
                                      "2:240/100.5", "Anna Berg", templ_}));
  EXPECT_EQ(Send(p.get(), fake.get(), &ok), 0);
  EXPECT_EQ(ok.runs, 1);
  // The letter sent without preview and the confirmed one; the cancelled one left nothing behind.
  EXPECT_EQ(fake.written.size(), 2u);
}

}  // namespace
