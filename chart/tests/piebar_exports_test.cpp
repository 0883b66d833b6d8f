// libpiebar.so exports RegisterChartClass and nothing else of ours.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Lists the built library's defined dynamic symbols with nm and compares the names, so both an
// extra and a missing export fail.
TEST(PiebarLibrary, ExportsOnlyTheRegistration) {
  std::string lib = std::string(KVX_BINARY_DIR) + "/lib/libpiebar.so";
  FILE* p = popen(("nm -D --defined-only " + lib + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> symbols;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    // Without a blank, rfind gives npos, and npos + 1 wraps to 0: the whole line is kept.
    symbols.push_back(s.substr(s.rfind(' ') + 1));
  }
  int rc = pclose(p);
  ASSERT_EQ(rc, 0) << "nm failed";
  EXPECT_EQ(symbols, std::vector<std::string>{"RegisterChartClass"});
}

}  // namespace
