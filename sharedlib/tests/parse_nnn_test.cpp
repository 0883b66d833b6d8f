/*
 * Table tests for ParseNNN, which lays the parts found in a zone:net/node.point text over an
 * address the caller has filled, and for the word search FindWord. Every row starts from defaults
 * that differ in each part, so a part left alone can be told from one set to 0.
 */
#include <gtest/gtest.h>

#include "kvxsub.h"
#include "parse_nnn_internal.h"

namespace {

constexpr uint16_t A = KVX_ADDR_ALL;

// With `all` set, a missing point becomes KVX_ADDR_ALL: "2:240/100" gives point A, but keeps 9999
// when `all` is 0.
struct Case {
  const char* text;
  uint16_t all;
  _netaddr start;
  _netaddr want;
};

TEST(ParseNNN, Table) {
  const _netaddr d{9, 99, 999, 9999};  // the caller's defaults
  const Case cases[] = {
      {"2:240/100.5", 0, d, {2, 240, 100, 5}},
      {"240/100", 0, d, {9, 240, 100, 9999}},
      {"100", 0, d, {9, 99, 100, 9999}},
      {".5", 0, d, {9, 99, 999, 5}},
      {"2:240/100.", 0, d, {2, 240, 100, 0}},
      {"2:", 0, d, {2, 99, 999, 9999}},
      {"", 0, d, d},
      {"", 1, d, {9, 99, 999, A}},
      {"World", 1, d, {A, A, A, A}},
      {"All", 1, d, {A, A, A, A}},
      {"all", 1, d, {A, A, A, A}},
      {"2:All", 1, d, {2, A, A, A}},
      {"2:240/All", 1, d, {2, 240, A, A}},
      {"2:240/100.All", 1, d, {2, 240, 100, A}},
      {"2:240/100", 1, d, {2, 240, 100, A}},
      {"All", 0, d, {9, 99, 0, 9999}},
      {"2:All/100", 0, d, {2, 0, 100, 9999}},
      {"A", 1, d, {A, A, A, A}},  // shorter than the word: no read past the end
      {"2:240/100.70000", 0, d, {2, 240, 100, 70000 % 65536}},
      {"2::240/100", 0, d, {2, 240, 100, 9999}},
      {":", 0, d, {0, 99, 999, 9999}},
      {"/", 0, d, {9, 0, 999, 9999}},
  };
  for (const Case& c : cases) {
    _netaddr a = c.start;
    ParseNNN(c.text, &a, c.all);
    EXPECT_EQ(a.zone, c.want.zone) << c.text;
    EXPECT_EQ(a.net, c.want.net) << c.text;
    EXPECT_EQ(a.node, c.want.node) << c.text;
    EXPECT_EQ(a.point, c.want.point) << c.text;
  }
}

// Words count from 1, runs of separators count as one, and the result points at the rest of the
// text, uncut: word 1 of "a/b/c" is "a/b/c".
TEST(ParseNNN, WordFinder) {
  EXPECT_STREQ(kvx::FindWord("2:240/100", ":", 2), "240/100");
  EXPECT_STREQ(kvx::FindWord("::a::b", ":", 2), "b");
  EXPECT_STREQ(kvx::FindWord("a/b/c", "/", 1), "a/b/c");
  EXPECT_EQ(kvx::FindWord("2:", ":", 2), nullptr);
  EXPECT_EQ(kvx::FindWord("", ":", 1), nullptr);
  EXPECT_EQ(kvx::FindWord(nullptr, ":", 1), nullptr);
}

}  // namespace
