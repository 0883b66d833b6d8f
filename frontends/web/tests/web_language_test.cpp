// The languages of kvx web: which language a request asks for, the catalog
// read from a compiled .mo (made here by msgfmt), its plural forms, and the
// template texts marked {{#_}}...{{/_}} rendered through the catalog.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <tuple>

#include "kvx_testing.h"
#include "web_language.h"

namespace kvx::web {
namespace {

using kvx::testing::TempDir;

// Each row runs a header through LanguageOfAcceptHeader. An empty result means that nothing in the
// header could be served, and the caller must then choose by other means.
TEST(AcceptLanguage, PicksTheKnownLanguageOfHighestWeight) {
  // An entry without a weight counts as 1 and a region is ignored, so "de-DE" in the second row
  // wins for German before the lighter entries matter. In "fr, en;q=0.1, de;q=0.2" the heaviest
  // entry is unknown and is passed over, and German wins with 0.2 against 0.1. The fallback
  // answers for "*" alone: "fr-CA, it" gives an empty result although the fallback is "en".
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      // header, fallback for "*", expected
      {"de", "en", "de"},
      {"de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7", "en", "de"},
      {"en-US,en;q=0.9,de;q=0.8", "en", "en"},
      {"DE-at", "en", "de"},
      {"fr-FR,fr;q=0.9,de;q=0.5,en;q=0.4", "en", "de"},
      {"fr, en;q=0.1, de;q=0.2", "en", "de"},
      {"de;q=0.5, en;q=0.5", "en", "de"},  // equal weight: the earlier
      {"de;q=0, en;q=0.1", "en", "en"},    // q=0: not acceptable
      {"fr, *;q=0.5", "de", "de"},
      {"fr-CA, it", "en", ""},
      {"", "en", ""},
      {"de;q=2, en", "de", "en"},          // a weight beyond 1 is no weight
      {"de;q=abc", "en", ""},
      {" de ; q = 0.8 ", "en", "de"},       // "q = 0.8" is no weight: the one of 1 stays
      {"de ;q=0.8,en;q=0.9", "en", "en"},
      {",,;,de", "en", "de"},
  };
  for (const auto& [header, fallback, expected] : cases) {
    EXPECT_EQ(LanguageOfAcceptHeader(header, fallback), expected) << "\"" << header << "\"";
  }
}

// The directory is empty, so no catalog can be loaded, yet German can still be chosen. An unknown
// session language such as "xx" is skipped rather than refused, and the browser's header decides.
TEST(WebLanguagesChoose, SessionBeforeBrowserBeforeDefault) {
  TempDir none;
  WebLanguages languages(none.path());
  EXPECT_EQ(languages.Choose("", "de-DE"), "de");
  EXPECT_EQ(languages.Choose("en", "de-DE"), "en");
  EXPECT_EQ(languages.Choose("xx", "de-DE"), "de");
  EXPECT_EQ(languages.Choose("", "fr"), "en");
  // The default is the last resort: it changes the answer for "fr" and for an empty header, while
  // a browser that asks for "en" still gets it.
  languages.SetDefault("de");
  EXPECT_EQ(languages.Choose("", "fr"), "de");
  EXPECT_EQ(languages.Choose("", ""), "de");
  EXPECT_EQ(languages.Choose("", "en"), "en");
  // Without a catalog German is answered in English, and that is said.
  ASSERT_EQ(languages.problems().size(), 1u);
  EXPECT_NE(languages.problems()[0].find("korvex.mo"), std::string::npos);
  // A language without a catalog still yields an object to call, which hands the message back as
  // its own translation.
  EXPECT_STREQ(languages.Catalog("de")->Text("Points"), "Points");
}

// A form that cannot be parsed, or that divides by zero on the path taken, gives nullopt instead
// of a number.
TEST(PluralForm, EvaluatesTheExpressionsOfCatalogHeaders) {
  // For 11 the first test fails because 11%100 is 11, and the second because 11%10 is 1, which
  // leaves form 2. For 22 the last digit is 2 and 22%100 is at least 20, which gives form 1.
  const char* kRussian =
      "(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2)";
  // The rows also fix precedence and short circuits: "n-1*2" for 5 is 3, not 8, and "n==0 || 1/n"
  // for 0 is 1 because the division must not count once the left side is true. A very long number
  // and 200 nested parentheses are refused, so both literals and nesting have a limit.
  const std::vector<std::tuple<std::string, unsigned long, std::optional<unsigned long>>> cases = {
      {"(n != 1)", 1, 0},      {"(n != 1)", 0, 1},       {"n != 1", 2, 1},
      {"n>1", 1, 0},           {"n>1", 2, 1},            {"0", 7, 0},
      {kRussian, 1, 0},        {kRussian, 3, 1},         {kRussian, 11, 2},
      {kRussian, 22, 1},       {kRussian, 25, 2},        {kRussian, 101, 0},
      {"!n", 0, 1},            {"!(n==2)", 2, 0},        {"n-1*2", 5, 3},
      {"(n+1)%3", 4, 2},       {"n==0 || 1/n", 0, 1},    {"n && 4/n", 0, 0},
      {"n ? 6/n : 0", 0, 0},   {"6/n", 0, std::nullopt}, {"n%0", 3, std::nullopt},
      {"n +", 1, std::nullopt}, {"(n", 1, std::nullopt}, {"n)", 1, std::nullopt},
      {"x", 1, std::nullopt},  {"", 1, std::nullopt},    {"n ? 1", 1, std::nullopt},
      {"1234567890123", 1, std::nullopt},
      {std::string(200, '(') + "n" + std::string(200, ')'), 1, std::nullopt},
  };
  for (const auto& [expression, n, expected] : cases) {
    EXPECT_EQ(EvaluatePluralForm(expression, n), expected) << expression << " for " << n;
  }
}

// A catalog compiled by msgfmt from `po` (the header is added).
std::string Compile(const TempDir& dir, const std::string& po, const std::string& charset = "UTF-8",
                    const std::string& plural = "nplurals=2; plural=(n != 1);",
                    const std::vector<std::string>& options = {}) {
  // Calls with the same directory overwrite the same two files, so a caller that needs an earlier
  // catalog has to keep the returned bytes.
  const std::string source = dir.path() + "/de.po", mo = dir.path() + "/de.mo";
  // The stream is a temporary that is closed at the end of this statement; msgfmt therefore finds
  // the whole source on disk. The entry with the empty msgid is the catalog's header, from which
  // charset and plural rule are read.
  std::ofstream(source) << "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=" << charset
                        << "\\n\"\n\"Plural-Forms: " << plural << "\\n\"\n\n"
                        << po;
  std::vector<std::string> argv{"/usr/bin/msgfmt", "--output-file=" + mo, source};
  // Options go in behind the program's name, which has to stay first.
  argv.insert(argv.begin() + 1, options.begin(), options.end());
  const auto run = kvx::testing::RunProgram(argv);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return kvx::testing::ReadFile(mo);
}

// The German text for "Hello {{name}}" has triple braces on purpose: mustache prints such a value
// unescaped, and the template test expects that translation to be passed over.
const char kPo[] =
    "msgid \"Points\"\nmsgstr \"Punkte\"\n\n"
    "msgid \"%zu point\"\nmsgid_plural \"%zu points\"\nmsgstr[0] \"%zu Punkt\"\n"
    "msgstr[1] \"%zu Punkte\"\n\n"
    "msgid \"{{name}} owes {{balance}}\"\nmsgstr \"{{name}} schuldet {{balance}}\"\n\n"
    "msgid \"Hello {{name}}\"\nmsgstr \"Hallo {{{name}}}\"\n\n"
    "msgid \"Not yet\"\nmsgstr \"\"\n\n"
    "#, fuzzy\nmsgid \"Fuzzy\"\nmsgstr \"Unscharf\"\n";

TEST(MoCatalog, ReadsTextsAndPluralsInEitherByteOrder) {
  // Whatever the machine's own byte order, one of the two catalogs has the other one, so the
  // swapping of words is exercised everywhere.
  for (const char* order : {"--endianness=little", "--endianness=big"}) {
    TempDir dir;
    MoCatalog catalog;
    std::string error;
    ASSERT_TRUE(catalog.Parse(Compile(dir, kPo, "UTF-8", "nplurals=2; plural=(n != 1);", {order}),
                              &error))
        << order << ": " << error;
    EXPECT_STREQ(catalog.Text("Points"), "Punkte");
    EXPECT_STREQ(catalog.Text("Letters"), "Letters");
    // An empty msgstr counts as untranslated; the reader sees the source text and not a blank.
    EXPECT_STREQ(catalog.Text("Not yet"), "Not yet");
    EXPECT_STREQ(catalog.Text("Fuzzy"), "Fuzzy");  // msgfmt leaves fuzzy entries out
    EXPECT_STREQ(catalog.Plural("%zu point", "%zu points", 1), "%zu Punkt");
    // Zero takes the plural here because n != 1 is true for it, which selects form 1.
    EXPECT_STREQ(catalog.Plural("%zu point", "%zu points", 0), "%zu Punkte");
    // Without an entry the English rule applies: the singular for 1, the plural for other numbers.
    EXPECT_STREQ(catalog.Plural("%zu letter", "%zu letters", 1), "%zu letter");
    EXPECT_STREQ(catalog.Plural("%zu letter", "%zu letters", 3), "%zu letters");
  }
}

TEST(MoCatalog, PluralFormsFollowTheHeader) {
  TempDir dir;
  MoCatalog catalog;
  std::string error;
  const std::string po =
      "msgid \"%d file\"\nmsgid_plural \"%d files\"\nmsgstr[0] \"A\"\nmsgstr[1] \"B\"\n"
      "msgstr[2] \"C\"\n";
  ASSERT_TRUE(catalog.Parse(
      Compile(dir, po, "UTF-8",
              "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || "
              "n%100>=20) ? 1 : 2);"),
      &error))
      << error;
  // 21 ends in 1 and is not 11, so it takes form 0. 23 ends in 3 and 23%100 is at least 20, which
  // is form 1. 12 ends in 2, but 12%100 is neither below 10 nor at least 20, so form 2 is left.
  EXPECT_STREQ(catalog.Plural("%d file", "%d files", 21), "A");
  EXPECT_STREQ(catalog.Plural("%d file", "%d files", 23), "B");
  EXPECT_STREQ(catalog.Plural("%d file", "%d files", 12), "C");
}

TEST(MoCatalog, RefusesWhatIsNoCatalogItCanRead) {
  TempDir dir;
  const std::string good = Compile(dir, kPo);
  // The bytes are taken by value, so each case damages its own copy and the good catalog stays
  // whole for the next.
  auto word_at = [](std::string bytes, size_t at, uint32_t value) {
    std::memcpy(bytes.data() + at, &value, 4);
    return bytes;
  };
  // The word at offset 12 of a .mo says where the table of original strings begins. An entry there
  // is a length followed by an offset, 4 bytes each, so originals + 8 and originals + 12 are the
  // length and the offset of the second string.
  uint32_t originals;
  std::memcpy(&originals, good.data() + 12, 4);
  // Most cases break one field and leave the rest valid, so that each bound is tested by itself.
  // The length 0xfffffff0 is chosen to wrap: added to an offset of 100 in 32 bits it gives 84,
  // which would look like a place inside the file.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"short", good.substr(0, 16)},
      {"magic", word_at(good, 0, 0x12345678)},
      {"revision", word_at(good, 4, 0x00020000)},
      {"count", word_at(good, 8, 0x10000000)},
      {"table", word_at(good, 12, static_cast<uint32_t>(good.size()))},
      {"string offset", word_at(good, originals + 12, static_cast<uint32_t>(good.size() - 2))},
      {"string length", word_at(good, originals + 8, 0xfffffff0u)},
      {"truncated", good.substr(0, good.size() - 3)},
      {"charset", Compile(dir, kPo, "ISO-8859-1")},
      {"plural", Compile(dir, kPo, "UTF-8", "nplurals=2; plural=n ? ;")},
  };
  for (const auto& [what, bytes] : cases) {
    MoCatalog catalog;
    std::string error;
    EXPECT_FALSE(catalog.Parse(bytes, &error)) << what;
    EXPECT_FALSE(error.empty()) << what;
    // A refused catalog must stay usable and hold nothing of the bytes it rejected, so even a
    // message present in them comes back untranslated.
    EXPECT_STREQ(catalog.Text("Points"), "Points") << what;
  }
}

TEST(TemplateTexts, TranslatedThroughTheEngineWithValuesEscaped) {
  TempDir dir;
  MoCatalog catalog;
  std::string error;
  ASSERT_TRUE(catalog.Parse(Compile(dir, kPo), &error)) << error;
  // The second text is broken over lines and padded, so it matches its msgid only after its
  // whitespace is reduced. The text inside the rows has to find "_" from an inner context, since
  // the row itself is empty.
  kainjow::mustache::mustache page{
      "<h1>{{#_}}Points{{/_}}</h1><p>{{#_}} {{name}}\n   owes\t{{balance}} {{/_}}</p>"
      "<p>{{#_}}Hello {{name}}{{/_}}</p>{{#rows}}<i>{{#_}}Points{{/_}}</i>{{/rows}}"};
  kainjow::mustache::data d;
  d.set("_", TranslationLambda());
  d.set("name", "<b>Ann & \"Bo\"</b>");
  d.set("balance", "-12,50");
  kainjow::mustache::data rows{kainjow::mustache::data::type::list};
  rows.push_back(kainjow::mustache::data());
  d.set("rows", rows);
  const std::string escaped = "&lt;b&gt;Ann &amp; &quot;Bo&quot;&lt;/b&gt;";
  EXPECT_EQ(page.render(d), "<h1>Points</h1><p>" + escaped + " owes -12,50</p><p>Hello " +
                                escaped + "</p><i>Points</i>");
  {
    // The catalog is handed over by address and has to outlive this object.
    ThreadLanguage speak(&catalog);
    // The translation that would print the name unescaped is not used.
    EXPECT_EQ(page.render(d), "<h1>Punkte</h1><p>" + escaped + " schuldet -12,50</p><p>Hello " +
                                  escaped + "</p><i>Punkte</i>");
  }
  EXPECT_EQ(TemplateMessage("  a\n\t b  c \n"), "a b c");
}

TEST(TemplateTexts, EachThreadSpeaksItsOwnLanguage) {
  TempDir dir;
  MoCatalog catalog;
  SourceCatalog english;
  std::string error;
  ASSERT_TRUE(catalog.Parse(Compile(dir, kPo), &error)) << error;
  // The threads count their mismatches and the test checks once after the joins, so one fault does
  // not print thousands of failures.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The loop variable is copied because it changes while the thread runs; the catalogs and the
    // counter are shared by reference and live until the joins below.
    threads.emplace_back([&, t] {
      const bool german = t % 2 == 0;
      // The cast gives both branches a common pointer type, which two different catalog classes
      // would not have by themselves.
      ThreadLanguage speak(german ? static_cast<const MessageCatalog*>(&catalog) : &english);
      for (int k = 0; k < 2000; ++k) {
        if (TemplateText("Points") != (german ? "Punkte" : "Points")) ++wrong;
        if (std::string(P_("%zu point", "%zu points", 1)) != (german ? "%zu Punkt" : "%zu point")) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  // The thread that spoke no other language speaks the process's again.
  EXPECT_STREQ(_("Points"), dgettext(KVX_TEXT_DOMAIN, "Points"));
}

}  // namespace
}  // namespace kvx::web
