// kvx in the sysop's language: German under a German locale, English under
// C.UTF-8, from the catalog that the build put beside build/bin; the JSON
// documents, exit codes and the log the same in both.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kvx_run.h"
#include "kvx_testing.h"

namespace kvx::testing {
namespace {

constexpr const char* kGerman = "de_DE.UTF-8";

class LanguageTest : public DemoInstallationTest {
 protected:
  // The German locale, built with localedef into a directory of its own
  // when the system has not installed it (found through LOCPATH).
  static void SetUpTestSuite() {
    locales_ = std::make_unique<TempDir>();
    const RunResult r = RunProgram(
        {"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", *locales_ / kGerman});
    built_ = r.exit_code == 0 || r.exit_code == 1;  // 1: built with warnings
    why_ = r.out + r.err;
  }
  static void TearDownTestSuite() { locales_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(built_) << "localedef could not build " << kGerman << ": " << why_;
    DemoInstallationTest::SetUp();
  }

  // kvx under LANG=`lang` (no LC_ALL, LC_MESSAGES or LANGUAGE above it).
  RunResult KvxIn(const std::string& lang, std::vector<std::string> args) {
    RunOptions opt;
    opt.faketime = kToday;
    opt.unset = {"KVX_PATH", "LC_ALL", "LC_MESSAGES", "LANGUAGE"};
    opt.env["LANG"] = lang;
    opt.env["LOCPATH"] = locales_->path();
    std::vector<std::string> argv{BinDir() + "/kvx", "--dir", dir.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, opt);
  }

  static std::unique_ptr<TempDir> locales_;
  static bool built_;
  static std::string why_;
};

std::unique_ptr<TempDir> LanguageTest::locales_;
bool LanguageTest::built_ = false;
std::string LanguageTest::why_;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Help, a listing, the statistics and a refusal: the German words where the
// German locale is set (as UTF-8, umlauts included), the English ones
// under C.UTF-8, and none of the other language's words.
TEST_F(LanguageTest, EachLocaleReadsItsOwnWords) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    bool on_stderr;
    std::vector<std::string> german, english;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, false,
       {"Aufruf:", "Rückgabewerte:", "Befehle:", "Die Points des Nodes", "Diese Hilfe anzeigen"},
       {"Usage:", "Exit codes:", "Subcommands:", "The points of the node", "Print this help"}},
      {{"stats", "--help"}, 0, false,
       {"Die Points nach Mahnstufe", "Bildhöhe in Pixeln", "Optionen:"},
       {"The points by dunning stage", "picture height in pixels", "Options:"}},
      {{"points", "list"}, 0, false,
       {"Adresse", "Konto", "Bezahlt bis", "Mahnstufe", "keine Mahnung", " Points\n"},
       {"Address", "Account", "Paid till", "Stage", "no reminder", " points\n"}},
      {{"stats"}, 0, false,
       {"Summe der Kontostände:", "  davon Schulden:", "Monatliche Einnahmen:", "  1. Mahnung:",
        "  passiv:"},
       {"Sum of the balances:", "  of which debts:", "Monthly income:", "  first reminder:",
        "  passive:"}},
      {{"stats", "--chart", "pies"}, 2, true,
       {"kvx: --chart pies: keins von stages, debts"},
       {"kvx: --chart pies: not one of stages, debts"}},
      {{"points", "pay", ".1"}, 2, true, {"BETRAG fehlt"}, {"AMOUNT is required"}},
      // CLI11's own refusals, with the names and values they carry.
      {{"points", "list", "--bogus"}, 2, true,
       {"dieses Argument wurde nicht erwartet: --bogus", "Mehr dazu mit --help."},
       {"The following argument was not expected: --bogus", "Run with --help for more"}},
      // A refusal the admin library joins from its parts.
      {{"points", "pay", ".1", "12,3x"}, 2, true,
       {"amount: „12,3x“ ist kein Betrag"}, {"amount: \"12,3x\" is no amount"}},
      {{"journal", "--since", "2026-13-01"}, 2, true,
       {"ein Datum TT.MM.JJJJ oder JJJJ-MM-TT wird erwartet"}, {"a date YYYY-MM-DD is expected"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const RunResult de = KvxIn(kGerman, c.args);
    const RunResult en = KvxIn("C.UTF-8", c.args);
    EXPECT_EQ(de.exit_code, c.exit_code) << de.err;
    EXPECT_EQ(en.exit_code, c.exit_code) << en.err;
    const std::string& de_text = c.on_stderr ? de.err : de.out;
    const std::string& en_text = c.on_stderr ? en.err : en.out;
    for (const std::string& w : c.german) {
      EXPECT_TRUE(Has(de_text, w)) << "German lacks \"" << w << "\":\n" << de_text;
      EXPECT_FALSE(Has(en_text, w)) << "English has \"" << w << "\":\n" << en_text;
    }
    for (const std::string& w : c.english) {
      EXPECT_TRUE(Has(en_text, w)) << "English lacks \"" << w << "\":\n" << en_text;
      EXPECT_FALSE(Has(de_text, w)) << "German has \"" << w << "\":\n" << de_text;
    }
  }
}

// The machine's outputs do not follow the language: the JSON documents
// byte for byte, and the log and journal of a payment booked in German.
TEST_F(LanguageTest, MachineOutputIsTheSameInEveryLanguage) {
  // A note with an umlaut: stored in code page 850, shown as UTF-8 in every
  // JSON document that carries it.
  const RunResult paid = KvxIn(kGerman, {"points", "pay", ".1", "12,50", "--note", "Überweisung"});
  ASSERT_EQ(paid.exit_code, 0) << paid.err;
  EXPECT_TRUE(Has(paid.out, "bezahlt 12,50")) << paid.out;

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"stats", "--json"}, {"journal", "--json"},
        {"stats", "--json", "--chart", "point", ".1"}, {"area", "list", "--json"}}) {
    const RunResult de = KvxIn(kGerman, args);
    const RunResult en = KvxIn("C.UTF-8", args);
    ASSERT_EQ(de.exit_code, 0) << args[0] << ": " << de.err;
    EXPECT_EQ(de.exit_code, en.exit_code);
    EXPECT_TRUE(de.out == en.out) << args[0] << " differs:\n" << de.out << "\n---\n" << en.out;
    if (args[0] == "journal" || args.back() == ".1") {
      EXPECT_TRUE(Has(de.out, "12,50")) << args[0] << ":\n" << de.out;
      EXPECT_TRUE(Has(de.out, "\"Überweisung\"")) << args[0] << ":\n" << de.out;
    }
  }
  const std::string log = ReadFile(dir / "kvx.log");
  EXPECT_TRUE(Has(log, "kvx points pay ")) << log;
  EXPECT_FALSE(Has(log, "Kontostand")) << log;
}

// Dates where people read them follow the language (17.12.2026 in German),
// and a date typed in either form is taken in every language; the journal's
// kinds are words of the language, its stored values stay.
TEST_F(LanguageTest, DatesAndJournalWordsFollowTheLanguage) {
  ASSERT_EQ(KvxIn(kGerman, {"points", "pay", ".1", "12,50", "--date", "15.12.2026"}).exit_code, 0);
  const RunResult de = KvxIn(kGerman, {"journal", ".1"});
  const RunResult en = KvxIn("C.UTF-8", {"journal", ".1"});
  ASSERT_EQ(de.exit_code, 0) << de.err;
  ASSERT_EQ(en.exit_code, 0) << en.err;
  EXPECT_TRUE(Has(de.out, "16.12.2026 10:00")) << de.out;
  EXPECT_TRUE(Has(de.out, "Zahlung")) << de.out;
  EXPECT_TRUE(Has(de.out, "15.12.2026")) << de.out;  // the new paid_at
  EXPECT_FALSE(Has(de.out, "2026-12-1")) << de.out;
  EXPECT_TRUE(Has(en.out, "2026-12-16 10:00")) << en.out;
  EXPECT_TRUE(Has(en.out, "payment")) << en.out;
  EXPECT_FALSE(Has(en.out, "16.12.2026")) << en.out;
  // The journal stores the date as it always did.
  EXPECT_TRUE(Has(KvxIn(kGerman, {"journal", "--json"}).out, "\"2026-12-15\"")) << "paid_at";
  for (const char* lang : {kGerman, "C.UTF-8"}) {
    for (const char* since : {"16.12.2026", "2026-12-16"}) {
      const RunResult r = KvxIn(lang, {"journal", "--since", since, "--json"});
      EXPECT_EQ(r.exit_code, 0) << lang << " " << since << ": " << r.err;
      EXPECT_TRUE(Has(r.out, "12,50")) << lang << " " << since << ":\n" << r.out;
    }
  }
}

}  // namespace
}  // namespace kvx::testing
