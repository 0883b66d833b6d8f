// The netmail view: the numbers it shows are the area's own, attributes are
// words, filters pick the right messages, and no control byte of a message
// reaches the console.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "installation.h"
#include "kvx_areaview.h"
#include "kvx_testing.h"
#include "msgapi.h"

namespace kvx::testing {
namespace {

TEST(VisibleText, ControlBytesAreShownInCaretNotation) {
  struct Case {
    std::string in;
    VisibleMode mode;
    std::string out;
  };
  // A control byte becomes a caret and the byte with bit 0x40 flipped: 0x1b gives ^[, 0x00 gives
  // ^@ and 0x7f gives ^?. Bytes from 0x80 up pass unchanged. kLine also shows CR and LF this way,
  // so a field stays on one line, while kBody turns CR or CR LF into one newline and keeps the
  // tab. The explicit length 3 keeps the zero byte in the input.
  const Case cases[] = {
      {"plain \x84 text", VisibleMode::kLine, "plain \x84 text"},  // code page 850 stays
      {"\x1b[2J\x1b]0;x\x07", VisibleMode::kLine, "^[[2J^[]0;x^G"},
      {std::string("a\0b", 3), VisibleMode::kLine, "a^@b"},
      {"a\x7f" "b\x9b", VisibleMode::kLine, "a^?b\x9b"},
      {"one\rtwo\r\nthree\n", VisibleMode::kLine, "one^Mtwo^M^Jthree^J"},
      {"one\rtwo\r\nthree\tx", VisibleMode::kBody, "one\ntwo\nthree\tx"},
      {"\x1b[31mred\x8d", VisibleMode::kBody, "^[[31mred\x8d"},
      {"\x01PID\x01", VisibleMode::kBody, "^APID^A"},
  };
  for (const Case& c : cases) EXPECT_EQ(VisibleText(c.in, c.mode), c.out) << c.in;
}

TEST(AttributeWords, BitsBecomeTheUsualWords) {
  struct Case {
    uint32_t attr;
    const char* words;
  };
  // The words come in a fixed order with one blank between them. A bit without a word is shown in
  // hexadecimal, so it is not lost from the view; MSGUID is left out, as the last row shows.
  const Case cases[] = {
      {0, ""},
      {MSGPRIVATE | MSGKILL | MSGLOCAL, "Pvt K/s Loc"},
      {MSGCRASH | MSGHOLD, "Cra Hld"},
      {MSGREAD | MSGSENT | MSGFILE | MSGXX2, "Rcv Snt Att Dir"},
      {MSGFRQ | MSGRRQ | MSGCPT | MSGARQ | MSGURQ, "Frq Rrq Cpt Arq Urq"},
      {MSGPRIVATE | 0x00800000u, "Pvt 0x800000"},
      {MSGUID | MSGSCANNED, "Scn"},
  };
  for (const Case& c : cases) EXPECT_EQ(AttributeWords(c.attr), c.words) << c.attr;
}

// An installation whose netmail area holds the messages a test writes.
class AreaFixture : public ::testing::TestWithParam<uint16_t> {
 protected:
  // Squish and JAM bases number by position and keep header bytes as given.
  bool squish() const { return GetParam() != MSGTYPE_SDM; }

  // The setup has to be complete before inst_.Write(), because the kvx commands find the area
  // through it. Only then is the area created at the same path through the message API.
  void SetUp() override {
    if (squish()) {
      area_path_ = inst_.dir / "netmail/netmail";
      Put(inst_.setup.netmail_path, area_path_);
      inst_.setup.netmail_is_msg = 0;
    } else {
      area_path_ = inst_.dir / "netmail";
    }
    inst_.Write();
    // The API must be opened before any area. The braces set the fields not named here to zero.
    struct _minf mi {};
    mi.req_version = 2;
    mi.def_zone = 2;
    MsgOpenApi(&mi);
    // MSGAREA_CRIFNEC creates the area if it does not exist yet, which a Squish or JAM base needs
    // here.
    area_ = MsgOpenArea(area_path_.c_str(), MSGAREA_CRIFNEC, GetParam());
    ASSERT_NE(area_, nullptr);
  }
  void TearDown() override {
    // Most tests close the area early and set area_ to null, and a handle must not be closed
    // twice. The area goes before the API it was opened with.
    if (area_) MsgCloseArea(area_);
    MsgCloseApi();
  }

  // Stores one message dated in December 2026, of which a test picks the day. Lines of text end in
  // CR, and each control line begins with the byte 0x01, with one more at the end. The ASSERTs
  // leave only this function, not the calling test.
  void Write(const char* from, const char* to, const char* subj, uint32_t attr, int day,
             const std::string& text = "Hallo\r", const std::string& ctrl = "\x01PID: T\x01") {
    XMSG x{};
    x.attr = attr;
    Put(x.from, from);
    Put(x.to, to);
    Put(x.subj, subj);
    x.orig = {2, 240, 100, 0};
    x.dest = {2, 240, 100, 1};
    x.date_written.date = MSGAPI_MKDATE(day, 12, 2026);
    x.date_written.time = MSGAPI_MKTIME(10, 0, 0);
    x.date_arrived = x.date_written;
    HMSG m = MsgOpenMsg(area_, MOPEN_CREATE, 0);
    ASSERT_NE(m, nullptr);
    // The whole text goes out in one call, so the length of this piece and the total length are
    // the same.
    ASSERT_EQ(MsgWriteMsg(m, 0, &x, reinterpret_cast<const unsigned char*>(text.data()),
                          uint32_t(text.size()), uint32_t(text.size()), uint32_t(ctrl.size()),
                          reinterpret_cast<const unsigned char*>(ctrl.data())),
              0);
    MsgCloseMsg(m);
  }

  RunResult Kvx(std::vector<std::string> args) { return inst_.RunKvx(std::move(args)); }

  // The number at the start of every message line of a listing.
  static std::vector<uint32_t> Numbers(const std::string& listing) {
    std::vector<uint32_t> numbers;
    size_t at = listing.find('\n') + 1;  // behind the heading
    while (at < listing.size()) {
      // stoul skips leading blanks and stops behind the digits, so the rest of the line does no
      // harm. A line that does not begin with a number throws and fails the test.
      numbers.push_back(uint32_t(std::stoul(listing.substr(at))));
      at = listing.find('\n', at) + 1;
      // find returns npos when no newline is left, and npos + 1 wraps to 0. Without this check the
      // loop would start again at the heading.
      if (at == 0) break;
    }
    return numbers;
  }

  Installation inst_;
  std::string area_path_;
  HAREA area_ = nullptr;
};

TEST_P(AreaFixture, NumbersAreTheAreasOwn) {
  for (int i = 0; i < 5; ++i) Write("Hans Muster", "Anna Beispiel", "Brief", MSGLOCAL, 10 + i);
  // Two messages leave: the *.MSG files keep their numbers, Squish closes up.
  ASSERT_EQ(MsgKillMsg(area_, 2), 0);
  // Where the area closes up, the former third message is number 2 by now, so this call removes
  // the fourth one written. The first, third and fifth stay as 1, 2 and 3.
  ASSERT_EQ(MsgKillMsg(area_, 3), 0);

  std::vector<uint32_t> expected;
  std::set<UMSGID> uids;
  // The expected numbers come from the message API or from the file names, not from kvx, so the
  // listing is checked against an independent source.
  if (squish()) {
    for (uint32_t n = 1; n <= MsgNumMsg(area_); ++n) {
      expected.push_back(n);
      uids.insert(MsgMsgnToUid(area_, n));
    }
  } else {
    for (const auto& f : std::filesystem::directory_iterator(area_path_)) {
      expected.push_back(uint32_t(std::stoul(f.path().stem().string())));
    }
    // A directory is read in no particular order, while the listing is expected in ascending
    // order.
    std::sort(expected.begin(), expected.end());
  }
  ASSERT_EQ(expected.size(), 3u);
  MsgCloseArea(area_);
  area_ = nullptr;

  RunResult list = Kvx({"area", "list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(Numbers(list.out), expected) << list.out;
  if (!squish()) {
    EXPECT_EQ(expected.front(), 2u) << "the first *.MSG letter is 2.msg";
  }

  // Every listed number opens its message; Squish shows the UMSGID beside
  // the message number, JAM its own message number.
  for (uint32_t n : expected) {
    RunResult show = Kvx({"area", "show", std::to_string(n)});
    ASSERT_EQ(show.exit_code, 0) << n << show.err;
    // The blank and the bracket behind the number end the match, so that 3 is not found in 30.
    EXPECT_NE(show.out.find("Message:  " + std::to_string(n) + " ("), std::string::npos) << show.out;
    if (squish()) {
      bool found = false;
      const std::string label = GetParam() == MSGTYPE_JAM ? "JAM number " : "UMSGID ";
      // The UMSGIDs were collected after the deletions, when message number and UMSGID need no
      // longer agree. The closing bracket keeps 1 from matching 12.
      for (UMSGID u : uids) found |= show.out.find(label + std::to_string(u) + ")") != std::string::npos;
      EXPECT_TRUE(found) << show.out;
    }
  }

  // A number the area does not have: input refused, one line, exit code 2.
  const uint32_t missing = squish() ? 4 : 3;  // past the end / a removed file
  // Besides the gap, 0 lies below the first number and 70000 does not fit into 16 bits; a number
  // cut short must not open some other message.
  for (uint32_t n : {missing, 0u, 70000u}) {
    RunResult r = Kvx({"area", "show", std::to_string(n)});
    EXPECT_EQ(r.exit_code, 2) << n;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_P(AreaFixture, ALargeMessageIsShownInPartAndItsTextWholeOnRequest) {
  std::string text, ctrl;
  // The text passes 200 KiB, well over the 65536 bytes shown. The line numbers in it let the
  // comparison below notice a piece that is lost, doubled or out of place.
  for (int k = 0; text.size() < 200 * 1024; ++k) text += "Zeile " + std::to_string(k) + " des Textes\r";
  while (ctrl.size() < 70 * 1024) ctrl += "\x01X-PAD: " + std::string(90, 'p');
  ctrl += "\x01";
  Write("Hans Muster", "Anna Beispiel", "Riesig", MSGLOCAL, 3, text, ctrl);
  Write("Hans Muster", "Anna Beispiel", "Klein", MSGLOCAL, 4);
  MsgCloseArea(area_);
  area_ = nullptr;
  // The first *.MSG letter is 2.msg, so both numbers are one higher there.
  const std::string big = squish() ? "1" : "2", small = squish() ? "2" : "3";

  RunResult show = Kvx({"area", "show", big});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  // Text and control lines may each fill 65536 bytes, together 131072. The limit of 143360 leaves
  // 12288 for the header, the notes and the label before each control line.
  EXPECT_LT(show.out.size(), 140u * 1024);
  EXPECT_NE(show.out.find("the first 65536 of " + std::to_string(text.size()) +
                          " bytes of the text; kvx area show " + big + " --text writes the whole text)"),
            std::string::npos)
      << show.out.substr(show.out.size() - 300);
  EXPECT_NE(show.out.find(" bytes of the control lines, the first 65536 of"), std::string::npos);
  std::string lines = text;
  std::replace(lines.begin(), lines.end(), '\r', '\n');
  RunResult whole = Kvx({"area", "show", big, "--text"});
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  // With --text the output is the text and nothing else, with CR as newline, so it can be compared
  // byte for byte.
  EXPECT_EQ(whole.out, lines);

  // A small message is shown whole, without a note.
  RunResult plain = Kvx({"area", "show", small});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out.find("(shown:"), std::string::npos);
  EXPECT_EQ(Kvx({"area", "show", small, "--text"}).out, "Hallo\n");
  EXPECT_EQ(Kvx({"area", "show", "9", "--text"}).exit_code, 2);
}

TEST_P(AreaFixture, FiltersPickTheMessages) {
  Write("Hans Muster", "Anna Beispiel", "Monatliche Information", MSGLOCAL, 1);
  Write("Hans Muster", "Bernd Schuldner", "1. Mahnung", MSGLOCAL | MSGSENT, 5);
  Write("KVX", "Anna Beispiel", "Falsches Passwort", MSGLOCAL | MSGKILL, 9);
  Write("Anna Beispiel", "KVX", "ANNA4711", MSGPRIVATE | MSGSENT, 12);
  MsgCloseArea(area_);
  area_ = nullptr;

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> subjects;  // of the messages shown, in order
  };
  // Names and subjects match in part and without regard to case, and --since includes the day
  // given. Several filters must all hold: --unsent leaves the messages of the 1st and the 9th,
  // --to Anna keeps both, and --since 2026-12-02 drops the first. ANNA4711 is addressed to KVX, so
  // --to anna must not find it by its subject.
  const Case cases[] = {
      {{}, {"Monatliche Information", "1. Mahnung", "Falsches Passwort", "ANNA4711"}},
      {{"--to", "anna"}, {"Monatliche Information", "Falsches Passwort"}},
      {{"--from", "KVX"}, {"Falsches Passwort"}},
      {{"--subject", "mahnung"}, {"1. Mahnung"}},
      {{"--since", "2026-12-05"}, {"1. Mahnung", "Falsches Passwort", "ANNA4711"}},
      {{"--unsent"}, {"Monatliche Information", "Falsches Passwort"}},
      {{"--unsent", "--to", "Anna", "--since", "2026-12-02"}, {"Falsches Passwort"}},
      {{"--to", "Nobody"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"area", "list", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Kvx(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto doc = nlohmann::json::parse(r.out);
    std::vector<std::string> subjects;
    for (const auto& m : doc["messages"]) subjects.push_back(m["subject"]);
    EXPECT_EQ(subjects, c.subjects) << ::testing::PrintToString(c.args);
    // The total counts the area and not the selection: it is 4 even when nobody matches.
    EXPECT_EQ(doc["total"], 4);
  }
  const auto doc = nlohmann::json::parse(Kvx({"area", "list", "--json", "--from", "Anna"}).out);
  EXPECT_EQ(doc["messages"][0]["attributes"], nlohmann::json({"Pvt", "Snt"}));
  // A day the calendar does not have is refused, not carried over into March.
  EXPECT_EQ(Kvx({"area", "list", "--since", "2026-02-30"}).exit_code, 2);
}

TEST_P(AreaFixture, EscapeBytesInEveryFieldAreShownHarmlessly) {
  // The literal is split before "1m" because a hexadecimal escape takes in every hexadecimal digit
  // that follows, here the 1.
  Write("Evil\x1b[2JFrom", "To\x1b]0;pwned\x07", "Subj\x1b[31m\x9b" "1m", MSGLOCAL, 3,
        "Body\x1b[2J line\rsecond\x1b[0m\x7f\r",
        "\x01PID: X\x1b[5m\x01MSGID: 2:240/100 1234\x1b\x01");
  MsgCloseArea(area_);
  area_ = nullptr;
  const std::string number = squish() ? "1" : "2";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"area", "list"}, {"area", "show", number},
        {"area", "list", "--json"}}) {
    RunResult r = Kvx(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The loop variable is unsigned: as a signed char, a byte such as 0x9b would be negative and
    // fail the comparison although it may pass.
    for (unsigned char c : r.out) {
      EXPECT_TRUE(c >= 0x20 || c == '\n') << "control byte " << int(c) << " in\n" << r.out;
    }
  }
  RunResult show = Kvx({"area", "show", number});
  // The *.MSG header has no room for control bytes (its reader blanks them);
  // Squish and JAM headers keep them, and the view shows them.
  if (squish()) {
    EXPECT_NE(show.out.find("From:     Evil^[[2JFrom"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("To:       To^[]0;pwned^G"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("Subject:  Subj^[[31m"), std::string::npos) << show.out;
  }
  // The 0x01 bytes only separate the control lines and are not shown, while an escape byte inside
  // a line is. The next check has one right before the closing 0x01.
  EXPECT_NE(show.out.find("Control:  PID: X^[[5m\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("Control:  MSGID: 2:240/100 1234^[\n"), std::string::npos) << show.out;
  // Each CR of the body starts a new line; the escape and 0x7f bytes around it appear in caret
  // notation.
  EXPECT_NE(show.out.find("\nBody^[[2J line\nsecond^[[0m^?\n"), std::string::npos) << show.out;
}

INSTANTIATE_TEST_SUITE_P(AreaTypes, AreaFixture,
                         ::testing::Values(MSGTYPE_SDM, MSGTYPE_SQUISH, MSGTYPE_JAM),
                         [](const auto& info) {
                           return std::string(info.param == MSGTYPE_SDM      ? "Msg"
                                              : info.param == MSGTYPE_SQUISH ? "Squish"
                                                                             : "Jam");
                         });

}  // namespace
}  // namespace kvx::testing
