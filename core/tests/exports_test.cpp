// The exports of the point records: the point-list segment against the
// nodelist format's rules, the links of the mailer and the tossers, the
// settings file, and files replaced only when their content changed.
#include "kvx_exports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kvx_testing.h"
#include "kvx_text.h"

namespace kvx::testing {
namespace {

// The node that every export in these tests is rendered for. Value initialization leaves all its
// other fields zero, so 2:240/100 is its only address, and points numbered 2:240/100.N belong to
// it.
_TGlobsetup Node() {
  _TGlobsetup s{};
  SetField(s.mailaka, "2:240/100");
  return s;
}

// A record complete enough for every export kind. Phone, speed, flags, status and nl_flag stay
// zero, which is why the plain list line ends in "-Unpublished-,300" and has no keyword before its
// first comma. A test changes only the field it is about.
_TPointstruct Point(const char* aka, const char* first, const char* name = "Beispiel") {
  _TPointstruct p{};
  SetField(p.mailaka, aka);
  SetField(p.firstname, first);
  SetField(p.name, name);
  SetField(p.city, "Berlin");
  SetField(p.sysname, "Annas Box");
  SetField(p.pwsession, "geheim");
  return p;
}

// Splits at CR LF only. A lone LF stays inside its line, where the character check of
// ExpectListLine catches it in a data line. A final CR LF adds no empty line at the end.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find("\r\n", at);
    // Without a further CR LF, nl is npos and the count becomes huge; substr cuts it to what is
    // left of the text.
    out.push_back(text.substr(at, nl - at));
    at = nl == std::string::npos ? text.size() : nl + 2;
  }
  return out;
}

// The rules every line of a point-list segment must keep.
void ExpectListLine(const std::string& line) {
  // Comment lines contain spaces, as the header does, so the rules below do not apply to them.
  if (line.empty() || line[0] == ';') return;
  // The length is counted without the CR LF, which Lines has already cut off.
  EXPECT_LE(line.size(), 157u) << line;
  size_t fields = 1;
  for (char c : line) {
    // Where plain char is signed, byte 0x81 would be reported as -127; the cast makes it 129.
    const auto u = static_cast<unsigned char>(c);
    // The space is excluded as well: inside a field it has to appear as an underscore, as in
    // Annas_Box.
    EXPECT_TRUE(u > 0x20 && u < 0x7F) << "character " << int(u) << " in " << line;
    if (c == ',') ++fields;
  }
  // The Boss line has only a keyword and an address, so the minimum number of fields does not
  // apply to it; length and characters were checked above.
  if (line.rfind("Boss,", 0) == 0) return;
  // The seven are keyword, number, system, city, name, phone and speed. The keyword may be empty:
  // ",7,Annas_Box,Berlin,Anna_Beispiel,-Unpublished-,300" has six commas and so seven fields.
  // Flags come after them.
  EXPECT_GE(fields, 7u) << line;
}

// One change to the default point and what must come of it. There are three outcomes: a line is
// written; the point is left out and a field is named; or, with both pointers null, the record
// counts as incomplete and is left out without a problem.
struct ListCase {
  const char* what;
  // Gets a fresh copy of the default point in each round, so the edits of different cases never
  // add up.
  std::function<void(_TPointstruct*)> edit;
  const char* line;     // the point's line; nullptr: left out
  const char* problem;  // the field named when left out for bad input
};

// Each case is rendered next to a good point, so a record that is left out must neither stop the
// export nor change its neighbour's line.
TEST(PointListExport, EachRecordBecomesOneLineOrIsNamed) {
  const std::vector<ListCase> cases = {
      {"plain", [](_TPointstruct*) {}, ",7,Annas_Box,Berlin,Anna_Beispiel,-Unpublished-,300", nullptr},
      {"umlauts spelt out", [](_TPointstruct* p) {
         // Byte 0x81 is the u umlaut of code page 850. It is spelt with two letters, so a line can
         // grow longer than its stored fields.
         SetField(p->city, "M\x81nchen");
         // The literal is split because a hex escape takes in every hex digit that follows:
         // without the gap, the d of "dinghaus" would become part of the escape.
         SetField(p->name, "M\x81ller-L\x81" "dinghaus\xe1");
       }, ",7,Annas_Box,Muenchen,Anna_Mueller-Luedinghausss,-Unpublished-,300", nullptr},
      {"commas removed", [](_TPointstruct* p) { SetField(p->sysname, "Box, die zweite"); },
       ",7,Box_die_zweite,Berlin,Anna_Beispiel,-Unpublished-,300", nullptr},
      {"phone, speed, flags", [](_TPointstruct* p) {
         // The plus sign is dropped, and the blanks and the slash become dashes: "+49 30 123/456"
         // gives 49-30-123-456.
         SetField(p->tel_modem, "+49 30 123/456");
         SetField(p->baud, "33600");
         // The commas of the flags stay as separators, unlike the one in the system name above;
         // only the blank after "XA," goes.
         SetField(p->flags, "XA, V34,IBN");
       }, ",7,Annas_Box,Berlin,Anna_Beispiel,49-30-123-456,33600,XA,V34,IBN", nullptr},
      {"no last name, no system name", [](_TPointstruct* p) {
         // An empty last name leaves no trailing underscore, and an empty system name is filled
         // with the person's name, so Anna appears twice in the line.
         SetField(p->name, "");
         SetField(p->sysname, "");
       }, ",7,Anna,Berlin,Anna,-Unpublished-,300", nullptr},
      {"Down", [](_TPointstruct* p) { p->nl_flag = 2; }, "Down,7,Annas_Box,Berlin,Anna_Beispiel,-Unpublished-,300", nullptr},
      {"Hold", [](_TPointstruct* p) { p->nl_flag = 3; }, "Hold,7,Annas_Box,Berlin,Anna_Beispiel,-Unpublished-,300", nullptr},
      {"Pvt hides the phone", [](_TPointstruct* p) {
         p->nl_flag = 4;
         SetField(p->tel_modem, "49-30-1");
       }, "Pvt,7,Annas_Box,Berlin,Anna_Beispiel,-Unpublished-,300", nullptr},
      {"any other flag is none", [](_TPointstruct* p) { p->nl_flag = 9; },
       ",7,Annas_Box,Berlin,Anna_Beispiel,-Unpublished-,300", nullptr},
      {"no first name: incomplete", [](_TPointstruct* p) { SetField(p->firstname, ""); }, nullptr, nullptr},
      {"no address: incomplete", [](_TPointstruct* p) { SetField(p->mailaka, ""); }, nullptr, nullptr},
      {"empty city", [](_TPointstruct* p) { SetField(p->city, ""); }, nullptr, "city"},
      {"a letter without a 7-bit spelling", [](_TPointstruct* p) { SetField(p->city, "Z\xb0rich"); }, nullptr, "city"},
      {"a control character", [](_TPointstruct* p) { SetField(p->sysname, "Box\tEins"); }, nullptr, "sysname"},
      {"a word for a phone", [](_TPointstruct* p) { SetField(p->tel_modem, "auf Anfrage"); }, nullptr, "tel_modem"},
      {"a speed with a comma", [](_TPointstruct* p) { SetField(p->baud, "33,6"); }, nullptr, "baud"},
      {"an address of another node", [](_TPointstruct* p) { SetField(p->mailaka, "2:240/101.7"); }, nullptr, "mailaka"},
      {"a node's address", [](_TPointstruct* p) { SetField(p->mailaka, "2:240/100"); }, nullptr, "mailaka"},
      {"too long a line", [](_TPointstruct* p) {
         // No field is bad by itself here, the sum is too long: 50 flags, 50 for the system, 45
         // for "Anna_" with the name and 30 for the city make 175, above the limit of 157. The
         // problem is booked on the flags.
         SetField(p->flags, std::string(50, 'X'));
         SetField(p->sysname, std::string(50, 'S'));
         SetField(p->name, std::string(40, 'N'));
         SetField(p->city, std::string(30, 'C'));
       }, nullptr, "flags"},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.what);
    _TPointstruct p = Point("2:240/100.7", "Anna");
    c.edit(&p);
    // A second, plain point is always written.
    const std::vector<_TPointstruct> points = {p, Point("2:240/100.3", "Bernd", "Zwei")};
    // The day is passed in as text, so the expected header does not depend on the clock.
    const ExportOutput out = RenderExport(ExportKind::kPointlist, Node(), points, ExportSettings(), "2026-12-16");
    const std::vector<std::string> lines = Lines(out.text);
    for (const std::string& l : lines) ExpectListLine(l);
    ASSERT_GE(lines.size(), 5u) << out.text;
    EXPECT_EQ(lines[0], ";A Pointlist segment of 2:240/100, 2026-12-16");
    // The number of comment lines before the Boss line is not fixed here, so that line is searched
    // for and the points are whatever follows it.
    const auto boss = std::find(lines.begin(), lines.end(), "Boss,2:240/100");
    ASSERT_NE(boss, lines.end()) << out.text;
    std::vector<std::string> body(boss + 1, lines.end());
    ASSERT_FALSE(body.empty());
    // Bernd was passed second but comes first, because the lines are sorted by point number and 3
    // is below 7.
    EXPECT_EQ(body[0], ",3,Annas_Box,Berlin,Bernd_Zwei,-Unpublished-,300");
    if (c.line != nullptr) {
      ASSERT_EQ(body.size(), 2u) << out.text;
      EXPECT_EQ(body[1], c.line);
      // The streamed text is evaluated only when the check fails, so problems[0] is not read while
      // the list is empty.
      EXPECT_TRUE(out.problems.empty()) << out.problems[0].what;
    } else {
      EXPECT_EQ(body.size(), 1u) << out.text;
      if (c.problem != nullptr) {
        ASSERT_EQ(out.problems.size(), 1u);
        EXPECT_EQ(out.problems[0].field, c.problem);
        // The problem carries the address as the record stores it, even when that address is the
        // bad field, as with 2:240/101.7.
        EXPECT_EQ(out.problems[0].point, FieldString(p.mailaka));
      } else {
        EXPECT_TRUE(out.problems.empty());
      }
    }
  }
}

TEST(PointListExport, SortedByNumberWhateverTheOrderOfTheList) {
  // kvx keeps the file's order, kvx_com the reverse: both write the same.
  std::vector<_TPointstruct> points = {Point("2:240/100.20", "Zoe"), Point("2:240/100.3", "Anna"),
                                       Point("2:240/100.5", "Doppelt"), Point("2:240/100.5", "Zweimal")};
  for (ExportKind k : kExportKinds) {
    SCOPED_TRACE(ExportName(k));
    const ExportOutput out = RenderExport(k, Node(), points, ExportSettings(), "2026-12-16");
    std::vector<_TPointstruct> reversed(points.rbegin(), points.rend());
    EXPECT_EQ(RenderExport(k, Node(), reversed, ExportSettings(), "2026-12-16").text, out.text);
    // A list line holds just the point number as its second field, the other exports write the
    // full address, so the text to search for differs.
    const bool list = k == ExportKind::kPointlist;
    // This must stop the test: if .20 were missing, find would return npos, the largest value, and
    // the comparison below would pass without proving anything.
    ASSERT_NE(out.text.find(list ? ",20," : "100.20"), std::string::npos) << out.text;
    EXPECT_LT(out.text.find(list ? ",3," : "100.3"), out.text.find(list ? ",20," : "100.20"));
    // Which of two records with one address is meant cannot be told.
    EXPECT_EQ(out.text.find(list ? ",5," : "100.5"), std::string::npos) << out.text;
    // One problem for each of the two records, so neither of the pair is dropped without notice.
    ASSERT_EQ(out.problems.size(), 2u);
    EXPECT_EQ(out.problems[0].what, "address used by another record");
  }
}

TEST(PointListExport, CodePage850KeepsTheLetters) {
  _TPointstruct p = Point("2:240/100.7", "J\x94rg");
  ExportSettings s;
  // By default the umlaut would be spelt out. With this setting byte 0x94 passes unchanged and the
  // header names the code page. ExpectListLine is not used here because it accepts 7-bit
  // characters only.
  s.pointlist_cp850 = true;
  const ExportOutput out = RenderExport(ExportKind::kPointlist, Node(), {p}, s, "2026-12-16");
  EXPECT_NE(out.text.find(",J\x94rg_Beispiel,"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find(";A Code page: 850"), std::string::npos);
}

// Five points that differ in one respect each: .7 has two addresses, .8 no password, .9 is
// passive, .10 has a blank in its password and .11 a password of 13 characters. They are rendered
// with the default settings first and then with both keep options on.
TEST(LinkExports, PasswordsPassiveAndAddresses) {
  _TPointstruct anna = Point("2:240/100.7", "Anna");
  anna.akas[0] = {2, 240, 100, 7};
  // A second address in another zone. Both addresses must become links of their own with the same
  // password.
  anna.akas[1] = {21, 1, 100, 7};
  SetField(anna.pwmail, "robot");
  SetField(anna.pwfile, "files");
  _TPointstruct nopw = Point("2:240/100.8", "Ohne");
  SetField(nopw.pwsession, "");
  _TPointstruct passive = Point("2:240/100.9", "Passiv");
  passive.status = 3;
  _TPointstruct blank = Point("2:240/100.10", "Leer");
  // In a binkd line the blanks separate the words, so a password with a blank cannot be written as
  // one word and is reported.
  SetField(blank.pwsession, "ge heim");
  _TPointstruct longpw = Point("2:240/100.11", "Lang");
  SetField(longpw.pwsession, "zwoelfzeichen");
  const std::vector<_TPointstruct> points = {anna, nopw, passive, blank, longpw};

  ExportOutput binkd = RenderExport(ExportKind::kBinkd, Node(), points, ExportSettings(), "");
  // The leading line feed ties the match to the start of a line, and the two lines must follow
  // each other directly.
  EXPECT_NE(binkd.text.find("\nnode 2:240/100.7 - geheim\nnode 21:1/100.7 - geheim\n"), std::string::npos)
      << binkd.text;
  EXPECT_NE(binkd.text.find("\nnode 2:240/100.11 - zwoelfzeichen\n"), std::string::npos);
  EXPECT_EQ(binkd.text.find(".8 "), std::string::npos);
  EXPECT_EQ(binkd.text.find(".9 "), std::string::npos);
  // Leaving out .8 and .9 follows from the settings and is no problem; only the password that
  // cannot be written is reported.
  ASSERT_EQ(binkd.problems.size(), 1u);
  EXPECT_EQ(binkd.problems[0].point, "2:240/100.10");

  ExportSettings keep;
  keep.keep_passive = true;
  keep.keep_without_password = true;
  binkd = RenderExport(ExportKind::kBinkd, Node(), points, keep, "");
  // The last dash stands for the missing password; the one before it is in every node line
  // expected here.
  EXPECT_NE(binkd.text.find("\nnode 2:240/100.8 - -\n"), std::string::npos) << binkd.text;
  EXPECT_NE(binkd.text.find("\nnode 2:240/100.9 - geheim\n"), std::string::npos);

  const ExportOutput crash = RenderExport(ExportKind::kCrashmail, Node(), points, keep, "");
  EXPECT_NE(crash.text.find("NODE 2:240/100.7 \"\" \"geheim\" PACKNETMAIL\n"
                            "ROUTE \"2:240/100.7\" \"2:240/100.7\" 2:240/100.0\n"),
            std::string::npos) << crash.text;
  // Crashmail marks a passive link that is kept, while the binkd line above shows no difference
  // from an active one.
  EXPECT_NE(crash.text.find("NODE 2:240/100.9 \"\" \"geheim\" PACKNETMAIL PASSIVE\n"), std::string::npos);
  EXPECT_NE(crash.text.find("NODE 2:240/100.8 \"\" \"\" PACKNETMAIL\n"), std::string::npos);
  // A packet holds eight characters of password.
  ASSERT_EQ(crash.problems.size(), 2u);
  // The 13 characters of .11 were accepted for binkd above, but they exceed the eight allowed
  // here.
  EXPECT_EQ(crash.problems[1].point, "2:240/100.11");

  const ExportOutput hpt = RenderExport(ExportKind::kHpt, Node(), points, keep, "");
  // Node() knows no address in zone 21, so OurAka has to come from the link's own address without
  // its point number: 21:1/100.7 gives 21:1/100.
  EXPECT_NE(hpt.text.find("\nLink Anna Beispiel\nAka 21:1/100.7\nOurAka 21:1/100\nPassword geheim\n"
                          "AreafixPwd robot\nFilefixPwd files\n"),
            std::string::npos) << hpt.text;
  EXPECT_NE(hpt.text.find("Aka 2:240/100.9\nOurAka 2:240/100\nPassword geheim\nPause on\n"), std::string::npos);
}

TEST(LinkExports, WhyNotExportedNamesTheReason) {
  _TPointstruct p = Point("2:240/100.7", "Anna");
  // Being passive keeps a point out of the mailer's links but not out of the point list. An empty
  // reason means that the point is exported.
  p.status = 3;
  EXPECT_EQ(WhyNotExported(ExportKind::kBinkd, Node(), p, ExportSettings()), "switched passive (export_passive=omit)");
  EXPECT_EQ(WhyNotExported(ExportKind::kPointlist, Node(), p, ExportSettings()), "");
  SetField(p.city, "");
  EXPECT_EQ(WhyNotExported(ExportKind::kPointlist, Node(), p, ExportSettings()),
            "city: empty (the list needs a location)");
}

TEST(ExportFiles, WrittenOnlyWhenTheContentChanged) {
  TempDir dir;
  const std::string path = dir / "points.txt";
  std::string error;
  const std::vector<_TPointstruct> points = {Point("2:240/100.7", "Anna")};
  // Same points and settings in each call, so two results differ in nothing but the date.
  auto render = [&](const char* day) {
    return RenderExport(ExportKind::kPointlist, Node(), points, ExportSettings(), day).text;
  };
  ASSERT_EQ(WriteExport(ExportKind::kPointlist, path, render("2026-12-16"), &error), WriteOutcome::kWritten) << error;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. The owner may read and write, the group may read, others
  // get nothing.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Kept to tell a file left alone from one replaced by a new file of the same content.
  const ino_t inode = st.st_ino;
  // Another day alone is no change: the file keeps its date line and inode.
  EXPECT_EQ(WriteExport(ExportKind::kPointlist, path, render("2026-12-17"), &error), WriteOutcome::kUnchanged);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_NE(ReadFile(path).find("2026-12-16"), std::string::npos);

  const std::string other = RenderExport(ExportKind::kPointlist, Node(), {Point("2:240/100.8", "Bernd")},
                                         ExportSettings(), "2026-12-17").text;
  // A different point is a real change, so the whole new text goes in, this time with its date.
  EXPECT_EQ(WriteExport(ExportKind::kPointlist, path, other, &error), WriteOutcome::kWritten);
  EXPECT_EQ(ReadFile(path), other);
  // Missing folders are not created on the way; the write fails instead.
  EXPECT_EQ(WriteExport(ExportKind::kPointlist, dir / "no/such/dir/x", other, &error), WriteOutcome::kFailed);
}

TEST(ExportFiles, CrashmailKeepsEverythingOutsideItsBlock) {
  TempDir dir;
  const std::string path = dir / "crashmail.prefs";
  // A configuration without a block yet: the first export has to append its block and leave these
  // lines as they are.
  WriteFile(path, "SYSOP \"Hans\"\nAKA 2:240/100.0\n");
  std::string error;
  const std::vector<_TPointstruct> one = {Point("2:240/100.7", "Anna")};
  const std::string block = RenderExport(ExportKind::kCrashmail, Node(), one, ExportSettings(), "").text;
  ASSERT_EQ(WriteExport(ExportKind::kCrashmail, path, block, &error), WriteOutcome::kWritten);
  EXPECT_EQ(ReadFile(path), "SYSOP \"Hans\"\nAKA 2:240/100.0\n" + block);
  // A line after the block shows that the next write replaces the block in place, neither cutting
  // the file off behind it nor adding a second block at the end.
  WriteFile(path, ReadFile(path) + "NETMAIL \"NETMAIL\" 2:240/100.0 MSG \"/x\"\n");
  // Only the block is compared, since the file as a whole now holds more than the text passed in.
  EXPECT_EQ(WriteExport(ExportKind::kCrashmail, path, block, &error), WriteOutcome::kUnchanged);
  const std::string two = RenderExport(ExportKind::kCrashmail, Node(),
                                       {Point("2:240/100.7", "Anna"), Point("2:240/100.8", "Bernd")},
                                       ExportSettings(), "").text;
  ASSERT_EQ(WriteExport(ExportKind::kCrashmail, path, two, &error), WriteOutcome::kWritten);
  EXPECT_EQ(ReadFile(path), "SYSOP \"Hans\"\nAKA 2:240/100.0\n" + two + "NETMAIL \"NETMAIL\" 2:240/100.0 MSG \"/x\"\n");
}

TEST(ExportSettingsFile, ReadBackAndRefusals) {
  ExportSettings s;
  std::string error;
  ASSERT_TRUE(SetExportSetting(&s, "export_binkd", "/etc/binkd/points.inc", &error));
  ASSERT_TRUE(SetExportSetting(&s, "export_passive", "keep", &error));
  ASSERT_TRUE(SetExportSetting(&s, "export_hook", "/usr/bin/touch /tmp/x", &error));
  ExportSettings back;
  std::vector<std::string> errors;
  ASSERT_TRUE(ParseExportSettings(ExportSettingsText(s), &back, &errors));
  // The paths are stored by position, and export_binkd fills the first one.
  EXPECT_EQ(back.path[0], "/etc/binkd/points.inc");
  EXPECT_TRUE(back.keep_passive);
  EXPECT_EQ(back.hook, "/usr/bin/touch /tmp/x");

  // In order: a path that is not absolute, a word other than those accepted, a time limit below
  // and one above the range, a hook whose program has no absolute path, and an unknown name.
  const struct {
    const char* name;
    const char* value;
  } refused[] = {{"export_binkd", "relative.inc"}, {"export_passive", "yes"},
                 {"export_hook_timeout", "0"},     {"export_hook_timeout", "99999"},
                 {"export_hook", "touch x"},       {"export_nothing", "1"}};
  for (const auto& r : refused) {
    // Cleared in every round, so a message left from the previous setting cannot satisfy the
    // search for the name.
    error.clear();
    EXPECT_FALSE(SetExportSetting(&s, r.name, r.value, &error)) << r.name << "=" << r.value;
    EXPECT_NE(error.find(r.name), std::string::npos) << error;
  }
  errors.clear();
  EXPECT_FALSE(ParseExportSettings("# c\n\nexport_pointlist=/x\nrubbish\n", &back, &errors));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "line 4: NAME=VALUE expected");
}

TEST(ExportHook, ExitCodeTimeLimitAndNoShell) {
  std::string error;
  // The words reach the program as they are: "exit" alone, with $0 = 3.
  EXPECT_EQ(RunHook("/bin/sh -c exit 3", 10, &error), 0);
  EXPECT_EQ(RunHook("/bin/false", 10, &error), 1);
  // A hook stopped at its time limit and one that cannot be started both return -1; only the error
  // text tells them apart.
  EXPECT_EQ(RunHook("/bin/sleep 30", 1, &error), -1);
  EXPECT_NE(error.find("killed after 1 s"), std::string::npos) << error;
  EXPECT_EQ(RunHook("/no/such/program", 1, &error), -1);
  EXPECT_NE(error.find("/no/such/program"), std::string::npos);
}

TEST(IncludeScan, FindsNestedIncludes) {
  TempDir dir;
  WriteFile(dir / "binkd.conf", "# main\ninclude " + (dir / "sub.conf") + "\nnode 1:2/3 - x\n");
  // Covers leading blanks, a capital letter, quotes and a name without a folder, which is looked
  // up in the folder of the configuration.
  WriteFile(dir / "sub.conf", "  Include \"points.inc\"\n");
  WriteFile(dir / "points.inc", "");
  const std::vector<std::string> files = IncludedFiles(dir / "binkd.conf");
  ASSERT_EQ(files.size(), 2u);
  // The result holds resolved paths, and the temporary folder may be reached through a link. Given
  // a null buffer, realpath allocates the string, hence the free below.
  char* real = realpath((dir / "points.inc").c_str(), nullptr);
  EXPECT_EQ(files[1], real);
  free(real);
}

}  // namespace
}  // namespace kvx::testing
