// setup.key: the version rule and whole records only.
#include <gtest/gtest.h>

#include <string>

#include "keywords.h"
#include "kvx_platform.h"
#include "robot_fixture.h"

namespace kvx::testing {
namespace {

using namespace std::string_literals;

// A 10-byte file header: the text, padded with NULs.
std::string Header(std::string text) {
  text.resize(10, '\0');
  return text;
}

TEST(Keywords, VersionHeader) {
  const _TKeyword info = Keyword("INFO", "/t/info.tpl", 1);
  struct Case {
    std::string header;
    bool accepted;
  } cases[] = {
      {Header("1.3\0abcdef"s), true},           // the six bytes behind are not examined
      {Header("1.3\0\0\0\0\0\0"s), true},
      {Header("1.30\0\0\0\0\0"s), false},
      {Header("1.2\0\0\0\0\0\0"s), false},
      {Header("1.3abcdefg"s), false},           // no NUL inside the header
      {Header("\0\0\0\0\0\0\0\0\0\0"s), false},
  };
  for (const Case& c : cases) {
    TKeywordList list;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ParseKeywords(KeywordFileBytes({info}, c.header), &list), c.accepted)
        << c.header.c_str();
    kvx::Console::Out().Flush();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(list.size(), c.accepted ? 1u : 0u);
    if (!c.accepted) {
      EXPECT_NE(out.find("Versionskennung!"), std::string::npos) << out;
    }
  }
}

TEST(Keywords, WholeRecordsOnlyInFileOrder) {
  std::vector<_TKeyword> recs = {Keyword("INFO", "/t/info.tpl", 1),
                                 Keyword("", "/bin/prog", 3, "a b"), Keyword("X", "", 7)};
  TKeywordList list;
  ASSERT_TRUE(ParseKeywords(KeywordFileBytes(recs) + std::string(100, 'z'), &list));
  ASSERT_EQ(list.size(), 3u);
  for (size_t i = 0; i < recs.size(); ++i)
    EXPECT_EQ(0, memcmp(&list[i], &recs[i], sizeof(_TKeyword))) << i;

  // One byte short of the third record drops it.
  std::string cut = KeywordFileBytes(recs);
  cut.pop_back();
  ASSERT_TRUE(ParseKeywords(cut, &list));
  EXPECT_EQ(list.size(), 2u);
}

TEST(Keywords, ShortOrMissingFilesGiveAnEmptyList) {
  TKeywordList list{Keyword("OLD", "", 1)};
  for (const std::string& bytes :
       {std::string(), std::string("1.2", 3), std::string("1.3\0\0\0\0\0\0", 9),
        std::string("1.3\0\0\0\0\0\0\0", 10)}) {
    EXPECT_TRUE(ParseKeywords(bytes, &list));
    EXPECT_TRUE(list.empty());
  }

  TempDir dir;
  list.push_back(Keyword("OLD", "", 1));
  EXPECT_TRUE(LoadKeywords(dir.path(), &list));  // no setup.key at all
  EXPECT_TRUE(list.empty());
  mkdir((dir / "setup.key").c_str(), 0755);  // not a file
  EXPECT_TRUE(LoadKeywords(dir.path(), &list));
  EXPECT_TRUE(list.empty());

  TempDir other;
  WriteFile(other / "setup.key", KeywordFileBytes({Keyword("INFO", "x", 1)}));
  EXPECT_TRUE(LoadKeywords(other.path() + "/", &list));  // a trailing slash in KVX_PATH
  ASSERT_EQ(list.size(), 1u);
  EXPECT_STREQ(list[0].keyword, "INFO");
}

}  // namespace
}  // namespace kvx::testing
