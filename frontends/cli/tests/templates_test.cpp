// Templates: the check finds what changes a letter behind the sysop's back,
// the editor round trip keeps code page 850 on disk, and the macro reference
// is the table the conversion uses.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "installation.h"
#include "kvx_macros.h"
#include "kvx_platform.h"
#include "kvx_templates.h"
#include "kvx_testing.h"

namespace kvx::testing {
namespace {

// Line and column count from 1.
struct Finding {
  int line;
  int column;
  const char* says;  // a part of the message
};

TEST(CheckTemplate, FindsWhatTheLetterWouldLoseOrShowWrongly) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<Finding> findings;
  };
  // The files are code page 850 bytes, where \xE1 is the sharp s. Some literals are split, as in
  // "\x9F" "e", because a hex escape takes in every hex digit that follows. Columns point at the
  // first offending character: "Hallo " has 6 characters, so the macro after it stands at 7, and a
  // subject cut after 71 characters is reported at 72. A ";" set off by two blanks passes as a
  // comment, while one right behind a word is reported.
  const Case cases[] = {
      {"clean", "Hallo\n\nLieber @D$FIRSTNAME@,\nGru\xE1  ; mit Kommentar\n", {}},
      {"clean with CR LF", "Hallo\r\n\r\n@D$NAME@\r\n", {}},
      {"mail address is no macro", "Hallo\n\nhans@example.org, @ und @@\n", {}},
      {"unknown macro", "Betreff\n\nHallo @D$FRISTNAME@!\n",
       {{3, 7, "\"@D$FRISTNAME@\" is no macro"}, {3, 7, "did you mean @D$FIRSTNAME@?"}}},
      {"wrong case", "Betreff\n\nKonto: @d$account@\n", {{3, 8, "exact case: @D$ACCOUNT@"}}},
      {"missing closing at-sign", "Betreff\n\nHallo @D$FIRSTNAME, wie geht's\n",
       {{3, 7, "lacks its closing \"@\": write @D$FIRSTNAME@"}}},
      {"macro in subject", "Info fuer @D$NAME@\n\nText\n",
       {{1, 11, "stands in the subject line"}}},
      {"UTF-8 bytes", "Betreff\n\nViele Gr\xC3\xBC\xC3\x9F" "e aus Hamburg\n",
       {{3, 9, "UTF-8 byte sequences (\xC3\xBC, \xC3\x9F)"}}},
      {"comment swallows a name", "Betreff\n\nGru\xE1; Hans\n",
       {{3, 5, "\" Hans\" is left out of the letter"}}},
      {"comment in subject", "Termin;morgen\n\nText\n", {{1, 7, "\"morgen\" is left out"}}},
      {"empty subject", "\n\nText\n", {{1, 1, "it is empty"}}},
      {"comment as first line", "; Mahnung\nBetreff\n\nText\n", {{1, 1, "first line is a comment"}}},
      {"long subject", std::string(75, 'S') + "\n\nText\n", {{1, 72, "cut after 71 characters"}}},
      {"no line end", "Nur ein Betreff", {{1, 1, "no line end"}}},
      {"second line not empty", "Betreff\nHallo Anna\n", {{2, 1, "its first character \"H\" is lost"}}},
      {"escape byte", "Betreff\n\nrot\x1b[31m\n", {{3, 4, "control character \"^[\""}}},
      {"ctrl-z ends early", "Betreff\n\nText\n\x1aMehr Text\n", {{4, 1, "Ctrl-Z byte ends the template"}}},
      {"empty file", "", {{1, 1, "no line end"}, {1, 1, "template is empty"}}},
  };
  for (const Case& c : cases) {
    const std::vector<TemplateIssue> issues = CheckTemplate(c.file);
    // Collects all the issues as text, only to show them when a case fails.
    std::string all;
    for (const TemplateIssue& i : issues) {
      all += std::to_string(i.line) + ":" + std::to_string(i.column) + ": " + i.message + "\n";
    }
    // A case without findings must give no issue at all. For the others it is enough that each
    // expected finding is there; further issues do not fail the test.
    if (c.findings.empty()) {
      EXPECT_TRUE(issues.empty()) << c.name << "\n" << all;
    }
    for (const Finding& f : c.findings) {
      bool found = false;
      for (const TemplateIssue& i : issues) {
        // Line, column and text must agree in one and the same issue. Two findings may be met by a
        // single issue, as with the unknown macro and its suggestion.
        found |= i.line == f.line && i.column == f.column && i.message.find(f.says) != std::string::npos;
      }
      EXPECT_TRUE(found) << c.name << ": expected " << f.line << ":" << f.column << " " << f.says
                         << "\ngot:\n" << all;
    }
  }
}

TEST(CheckTemplate, KnowsEveryMacroOfTheTable) {
  std::string file = "Betreff\n\n";
  // The macros go below the subject and the empty second line, where they are allowed. A macro
  // that is in the table but unknown to the check fails here.
  for (const MacroInfo& m : kMacros) file += std::string(m.name) + "\n";
  EXPECT_TRUE(CheckTemplate(file).empty());
}

TEST(TemplateFromUtf8, StoresCodePage850AndRefusesWhatItLacks) {
  std::string out;
  std::vector<TemplateIssue> refused;
  // The input starts with the three bytes of a byte order mark and ends without a line end, in a
  // box-drawing character that code page 850 has as \xBC.
  ASSERT_TRUE(TemplateFromUtf8("\xEF\xBB\xBFGr\xC3\xBC\xC3\x9F" "e \xC3\x84\n\xE2\x95\x9D", &out, &refused));
  EXPECT_EQ(out, "Gr\x81\xE1" "e \x8E\n\xBC");  // the byte order mark is dropped
  EXPECT_EQ(TemplateToUtf8(out), "Gr\xC3\xBC\xC3\x9F" "e \xC3\x84\n\xE2\x95\x9D");

  struct Case {
    std::string utf8;
    int line, column;
    const char* says;
  };
  // Columns count characters, not bytes: in the second case the two-byte u-umlaut is column 1, the
  // blank column 2 and the emoji column 3, though it starts at the fourth byte of its line.
  const Case cases[] = {
      {"Preis: 5 \xE2\x82\xAC\n", 1, 10, "(U+20AC) has no code page 850 form"},
      {"a\nb\n\xC3\xBC \xF0\x9F\x98\x80", 3, 3, "(U+1F600)"},
      {"caf\xE9", 1, 4, "the byte 0xE9 is no UTF-8"},
      {"\xC0\xAF", 1, 1, "the byte 0xC0 is no UTF-8"},        // overlong "/"
      {"x\xED\xA0\x80", 1, 2, "the byte 0xED is no UTF-8"},  // a surrogate
      {"\xC3", 1, 1, "the byte 0xC3 is no UTF-8"},           // cut short
  };
  for (const Case& c : cases) {
    // Emptied for each case, so that refused[0] below can only come from this call.
    refused.clear();
    EXPECT_FALSE(TemplateFromUtf8(c.utf8, &out, &refused)) << c.says;
    // ASSERT, because reading refused[0] of an empty vector is undefined.
    ASSERT_FALSE(refused.empty()) << c.says;
    EXPECT_EQ(refused[0].line, c.line) << c.says;
    EXPECT_EQ(refused[0].column, c.column) << c.says;
    EXPECT_NE(refused[0].message.find(c.says), std::string::npos) << refused[0].message;
  }
}

TEST(MacroReference, TheDocumentationHoldsTheTableOfTheCode) {
  const std::string doc = ReadFile(std::string(KVX_SOURCE_DIR) + "/docs/templates.md");
  ASSERT_FALSE(doc.empty());
  // The table must stand in the document as one unbroken piece, so a change to the macros or to
  // the document alone fails here.
  EXPECT_NE(doc.find(MacroTableMarkdown()), std::string::npos)
      << "docs/templates.md must hold the output of `kvx template macros --markdown`";
}

// kvx template edit with an editor that a script plays.
class TemplateEdit : public ::testing::Test {
 protected:
  // gtest makes a new fixture for each test, so each starts from a fresh installation. A failed
  // ASSERT in here keeps the test body from running.
  void SetUp() override {
    RunOptions opt;
    opt.faketime = kToday;
    ASSERT_EQ(RunProgram({BinDir() + "/kvx", "init", dir.path()}, opt).exit_code, 0);
    tpl = dir / "templates/monatsinfo.tpl";
    // Raw bytes as init wrote them, the measure for whether a later edit changed the template.
    original = ReadFile(tpl);
  }

  // Runs `kvx template edit monthinfo` with an editor that runs `script` on
  // the file ($1).
  RunResult EditWith(const std::string& script) {
    const std::string editor = dir / "editor.sh";
    WriteFile(editor, "#!/bin/sh\n" + script + "\n");
    // The script is started as a program of its own, so it needs the execute permission.
    chmod(editor.c_str(), 0755);
    RunOptions opt;
    opt.env["EDITOR"] = editor;
    // Keeps the settings of the machine that runs the tests from having a say in the editor or the
    // installation used.
    opt.unset = {"VISUAL", "KVX_PATH"};
    return RunProgram({BinDir() + "/kvx", "--dir", dir.path(), "template", "edit", "monthinfo"}, opt);
  }

  TempDir dir;
  std::string tpl, original;
};

// If the grep does not find the UTF-8 word, the script exits with 9 and the edit fails, so exit
// code 0 proves what the editor was given. The appended bytes are octal escapes because every
// POSIX printf knows those, which is not so for hex ones.
TEST_F(TemplateEdit, Utf8RoundTripStoresCodePage850) {
  // The editor sees UTF-8 ("Schlüsselwort") and appends UTF-8.
  RunResult r = EditWith(
      "grep -q 'Schl\xC3\xBCsselwort' \"$1\" || exit 9\n"
      "printf 'Viele Gr\\303\\274\\303\\237e aus Hamburg\\n' >> \"$1\"");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Compares the whole file: the new line is stored in code page 850 and everything before it is
  // unchanged to the byte.
  EXPECT_EQ(ReadFile(tpl), original + "Viele Gr\x81\xE1" "e aus Hamburg\n");
  EXPECT_NE(r.out.find("saved in code page 850"), std::string::npos) << r.out;

  RunOptions opt;
  opt.unset = {"KVX_PATH"};
  RunResult show = RunProgram({BinDir() + "/kvx", "--dir", dir.path(), "template", "show", "monthinfo"}, opt);
  ASSERT_EQ(show.exit_code, 0);
  EXPECT_NE(show.out.find("Viele Gr\xC3\xBC\xC3\x9F" "e aus Hamburg\n"), std::string::npos) << show.out;

  // An editor that changes nothing leaves the file alone.
  RunResult same = EditWith("true");
  EXPECT_EQ(same.exit_code, 0);
  EXPECT_NE(same.out.find("no change"), std::string::npos);
}

TEST_F(TemplateEdit, ACharacterCodePage850LacksIsRefusedAndNothingIsLost) {
  RunResult r = EditWith("printf 'Beitrag: 5 \\342\\202\\254\\n' >> \"$1\"");
  EXPECT_EQ(r.exit_code, 2);
  const int last_line = int(std::count(original.begin(), original.end(), '\n')) + 1;
  EXPECT_NE(r.err.find("monatsinfo.tpl:" + std::to_string(last_line) + ":12: \"\xE2\x82\xAC\" (U+20AC)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(tpl), original);
  // The sysop's edit survives in the file the message names.
  const size_t at = r.err.find("your edit is kept in ");
  ASSERT_NE(at, std::string::npos) << r.err;
  // 21 is the length of "your edit is kept in "; the path is the rest of that line.
  const std::string kept = r.err.substr(at + 21, r.err.find('\n', at) - at - 21);
  EXPECT_NE(ReadFile(kept).find("Beitrag: 5 \xE2\x82\xAC"), std::string::npos) << kept;
  std::filesystem::remove_all(std::filesystem::path(kept).parent_path());

  // A failing editor changes nothing either.
  EXPECT_EQ(EditWith("echo x >> \"$1\"; exit 3").exit_code, 1);
  EXPECT_EQ(ReadFile(tpl), original);
}

}  // namespace
}  // namespace kvx::testing
