// Template conversion: line ends, comments, the subject line, the macros and
// their order, the tear line.
#include <cstring>
#include <string>

#include "letters_support.h"

namespace {

using namespace kvxtest;  // the fixtures of letters_support.h

// The leading \r is part of the tear line, so Body takes it off too and the expected texts show
// only line ends of the template.
const std::string kTear = "\r--- Korvex 1.3";

// Body writes a template, converts it with a new converter and returns the text; Value wraps a
// single macro in the smallest letter, subject "S" and an empty line. Tests change point_, setup_
// or the clock first and then call one of them.
class TemplateTest : public ::testing::Test {
 protected:
  TemplateTest() : clock_(Day(14, 6, 1996, 21, 40, 31)) {}

  // Converts `bytes` as a template file for point_; returns the text
  // without the tear line (which must be there) and fills subject_.
  std::string Body(const std::string& bytes) {
    const std::string path = dir_.Write("t.tpl", bytes);
    // The two totals come in as finished text and are inserted as they are; the converter does not
    // add up points_ for them.
    TConvertTemplate conv(&points_, "7,50", "5,00");
    EXPECT_EQ(conv.Convert(path.c_str(), point_.get(), setup_.get(), subject_), 1);
    // Copied into a string because conv, and with it the text, ends with this function.
    std::string text = conv.PTR();
    EXPECT_GE(text.size(), kTear.size());
    EXPECT_EQ(text.substr(text.size() - kTear.size()), kTear);
    return text.substr(0, text.size() - kTear.size());
  }
  // The value that a macro alone on the body's line gives.
  std::string Value(const std::string& macro) { return Body("S\n\n" + macro); }

  FixedClock clock_;
  TempDir dir_;
  TPointList points_;
  std::unique_ptr<_TPointstruct> point_ = NewPoint("Anna", "Berg", "2:240/100.5");
  std::unique_ptr<_TGlobsetup> setup_ = NewSetup();
  // Room for 71 characters and the closing NUL.
  char subject_[72] = {};
};

TEST_F(TemplateTest, FourLineLetter) {
  EXPECT_EQ(Body("Hallo\n\nLieber @D$FIRSTNAME@;Kommentar\nGruss\n"), "Lieber Anna\rGruss\r");
  EXPECT_STREQ(subject_, "Hallo");
  // The same file with DOS line ends and a Ctrl-Z behind the end.
  EXPECT_EQ(Body("Hallo\r\n\r\nLieber @D$FIRSTNAME@;Kommentar\r\nGruss\r\n\x1a" "rest"),
            "Lieber Anna\rGruss\r");
}

TEST_F(TemplateTest, CommentsLineEndsAndSubject) {
  struct Case {
    const char* name;
    // A std::string with an explicit length, since the NUL case goes on behind the NUL: its 9
    // bytes include "CD" and the last line end.
    std::string file;
    const char* subject;
    const char* body;
  };
  // A comment between two texts leaves one line end behind, and an empty line right after it adds
  // no second: "A;x\n\nB" gives "A\rB", but "A;x\n;y\nB" has two comments and gives "A\r\rB". At
  // the start or the end of the file a comment leaves nothing.
  const Case cases[] = {
      {"comment line at the very start", ";Notiz\nBetreff\n\nText\n", "Betreff", "Text\r"},
      {"comment line in the middle", "S\n\nA\n;Notiz\nB\n", "S", "A\r\rB\r"},
      {"comment at the end of a line", "S\n\nA ;Notiz\nB\n", "S", "A \rB\r"},
      {"comment last, with line end", "S\n\nA\n;Notiz\n", "S", "A\r"},
      {"comment last, without line end", "S\n\nA\n;Notiz", "S", "A\r"},
      {"two comments in a row", "S\n\nA;x\n;y\nB", "S", "A\r\rB"},
      {"comment before an empty line", "S\n\nA;x\n\nB", "S", "A\rB"},
      {"only semicolons", ";;;;", "", ""},
      // The comment takes the line end with it, so the empty line becomes the
      // line end of the subject and the body loses its first character.
      {"comment in the subject line", "Betreff ;geheim\n\nText", "Betreff ", "ext"},
      {"line after the subject loses a character", "S\nXYZ\nW", "S", "YZ\rW"},
      {"no line end at all", "Nur ein Betreff", "Nur ein Betreff", ""},
      {"only the subject and its line end", "S\n", "S", ""},
      {"empty file", "", "", ""},
      {"a NUL byte ends the text", std::string("S\n\nAB\0CD\n", 9), "S", "AB"},
      {"lone CR counts as a line end", "S\r\rA\rB", "S", "A\rB"},
      {"macro in the subject stays", "Hallo @D$NAME@\n\n@D$NAME@", "Hallo @D$NAME@", "Berg"},
      {"unknown and lower-case macros stay", "S\n\n@d$name@ @FOO@ @D$NAME", "S",
       "@d$name@ @FOO@ @D$NAME"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Body has to run first, as it fills subject_ for the next check.
    EXPECT_EQ(Body(c.file), c.body);
    EXPECT_STREQ(subject_, c.subject);
  }
}

TEST_F(TemplateTest, LongSubjectIsCutAndZeroFilled) {
  // Old bytes in the buffer make visible what Convert does not overwrite: after "kurz" everything
  // from index 4 on must be zero.
  memset(subject_, 'x', sizeof subject_);
  Body(std::string(100, 'B') + "\n\nText");
  EXPECT_EQ(std::string(subject_), std::string(71, 'B'));
  memset(subject_, 'x', sizeof subject_);
  Body("kurz\n\n");
  for (size_t i = 4; i < sizeof subject_; ++i) ASSERT_EQ(subject_[i], 0) << i;
}

TEST_F(TemplateTest, MegabyteLineWithoutLineEnd) {
  // Without a line end the whole megabyte is the subject, so the body is empty and only 71
  // characters are kept.
  EXPECT_EQ(Body(std::string(1 << 20, 'Z')), "");
  EXPECT_EQ(std::string(subject_), std::string(71, 'Z'));
}

TEST_F(TemplateTest, MacroValues) {
  _TPointstruct& p = *point_;
  // Shown as an unsigned 32-bit number, so -1 comes out as 4294967295.
  p.ul = -1;
  p.ul1 = 11;
  p.ul2 = 12;
  p.ulp = 13;
  p.uld = 14;
  p.status = 2;
  p.nl_flag = 3;
  p.paid_till = _CDATE{1, 8, 1997};
  // A two-digit year is printed as it stands, "65", but counts as 1965 for the age: 1996 - 1965 =
  // 31, the birthday in March being past.
  p.born = _CDATE{5, 3, 65};
  kvx::SetField(p.account, "12,50");
  // The fee is shown only while fee_due is set; until then the macro gives "-/-".
  kvx::SetField(p.fee, "5,00");
  kvx::SetField(p.city, "Kiel");
  kvx::SetField(p.remark, std::string(512, 'r'));
  kvx::SetField(setup_->sysname, "Nordlicht");
  // @COUNT@ counts this list. point_ is not in it, so two entries give 2.
  points_.PushBack(NewPoint("a", "b", "").release());
  points_.PushBack(NewPoint("c", "d", "").release());

  const std::pair<const char*, std::string> cases[] = {
      {"@D$UL@", "4294967295"},      {"@D$UL1@", "11"},
      {"@D$ULD@", "14"},             {"@D$STATUS@", "2"},
      {"@D$ACCOUNT@", "12,50"},      {"@D$FEE@", "-/-"},
      {"@D$NAME@", "Berg"},          {"@S$NAME@", "Sysop"},
      {"@S$FIRSTNAME@", "Hans"},     {"@S$SYSNAME@", "Nordlicht"},
      {"@S$MAILAKA@", "2:240/100"},  {"@D$MAILAKA@", "2:240/100.5"},
      {"@PRGSMALL@", "KVX"},         {"@PRGLARGE@", "Korvex"},
      {"@VER@", "1.3"},              {"@DATE@", "14.06.1996"},
      {"@TIME@", "21:40:31"},        {"@D$BORN@", "05.03.65"},
      {"@D$PAID_TILL@", "01.08.1997"}, {"@D$WARNING@", "00.00.00"},
      {"@D$AGE@", "31"},             {"@D$NL_FLAG@", "Hold"},
      {"@D$CITY@", "Kiel"},          {"@D$PWMAIL@", ""},
      {"@COUNT@", "2"},              {"@ACCOUNTSUM@", "7,50"},
      {"@GET_IN@", "5,00"},          {"@D$REMARK@", std::string(512, 'r')},
  };
  for (const auto& [macro, value] : cases) {
    SCOPED_TRACE(macro);
    EXPECT_EQ(Value(macro), value);
  }
  p.fee_due = 1;
  EXPECT_EQ(Value("@D$FEE@"), "5,00");
  // Flags without a word of their own, such as 7, read "None" like 0.
  const std::pair<int32_t, const char*> words[] = {{2, "Down"}, {4, "Pvt"}, {0, "None"}, {7, "None"}};
  for (const auto& [flag, word] : words) {
    p.nl_flag = flag;
    EXPECT_EQ(Value("@D$NL_FLAG@"), word);
  }
}

// Reading must stop at the end of the array, or the bytes of the next field would run into the
// letter.
TEST_F(TemplateTest, FieldWithoutTerminatorIsReadToItsWidth) {
  memset(point_->city, 'K', sizeof point_->city);  // 31 bytes, no NUL
  EXPECT_EQ(Value("@D$CITY@"), std::string(31, 'K'));
}

// Two macros side by side share no @; each must be found with its own pair.
TEST_F(TemplateTest, EveryOccurrenceIsReplaced) {
  EXPECT_EQ(Body("S\n\n@D$NAME@@D$NAME@x@D$NAME@"), "BergBergxBerg");
}

TEST_F(TemplateTest, TextInsertedBySomeMacroIsSeenOnlyByLaterMacros) {
  kvx::SetField(point_->firstname, "@D$CITY@");
  kvx::SetField(point_->city, "@D$FIRSTNAME@");
  // FIRSTNAME (10th) inserts "@D$CITY@", which CITY (42nd) then replaces; the
  // city's own "@D$FIRSTNAME@" comes too late to be replaced.
  EXPECT_EQ(Body("S\n\n@D$FIRSTNAME@"), "@D$FIRSTNAME@");
  // A value is not searched again for its own macro.
  kvx::SetField(point_->name, "@D$NAME@!");
  // A search that started again inside the inserted value would never end here, because the value
  // holds the macro itself.
  EXPECT_EQ(Body("S\n\n@D$NAME@"), "@D$NAME@!");
}

TEST_F(TemplateTest, AgeAroundTheBirthday) {
  point_->born = _CDATE{15, 6, 65};
  // The day before the birthday: 1996 - 1965 is 31, less one. In January 1997 the same rule gives
  // 32 - 1 = 31.
  clock_.Set(Day(14, 6, 1996));
  EXPECT_EQ(Value("@D$AGE@"), "30");
  clock_.Set(Day(15, 6, 1996));
  EXPECT_EQ(Value("@D$AGE@"), "31");
  clock_.Set(Day(1, 1, 1997));
  EXPECT_EQ(Value("@D$AGE@"), "31");
  point_->born = _CDATE{15, 6, 0};  // no year: no age
  EXPECT_EQ(Value("@D$AGE@"), "");
}

TEST_F(TemplateTest, MissingFileLeavesObjectUnconverted) {
  // A known text shows that a failed conversion leaves the caller's subject alone.
  strcpy(subject_, "vorher");
  TConvertTemplate conv(&points_, "0,00", "0,00");
  EXPECT_EQ(conv.Convert(dir_.File("fehlt.tpl").c_str(), point_.get(), setup_.get(), subject_), 0);
  EXPECT_EQ(conv.PTR(), nullptr);
  EXPECT_STREQ(subject_, "vorher");
  // A directory exists but is no template, and is refused in the same way.
  EXPECT_EQ(conv.Convert(dir_.path().c_str(), point_.get(), setup_.get(), subject_), 0);
}

TEST_F(TemplateTest, DateText) {
  // Formatting a date needs neither points nor totals.
  TConvertTemplate conv(nullptr, "", "");
  EXPECT_STREQ(conv.c_cdate_str(_CDATE{3, 5, 1997}), "03.05.1997");
  // Day and month are padded to two digits but never cut. This text is 13 characters long, so its
  // buffer needs at least 14 bytes.
  EXPECT_STREQ(conv.c_cdate_str(_CDATE{255, 255, 65535}), "255.255.65535");
}

}  // namespace
