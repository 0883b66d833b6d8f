#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "kvx_admin/edit_session.h"
#include "kvx_admin/install.h"
#include "kvx_admin/point_ops.h"
#include "kvx_testing.h"
#include "kvx_text.h"

namespace kvx {
namespace {

using testing::ReadFile;
using testing::TempDir;

constexpr size_t kRecordsStart = 14;

// An empty installation with points .1 to .5 (Anna, Bernd, ...).
struct Node {
  Node() {
    InitOptions init;
    init.dir = dir.path() + "/node";
    init.demo = false;
    std::string error;
    testing::QuietStdout quiet;
    EXPECT_TRUE(CreateInstallation(init, &error)) << error;
    Store store;
    EXPECT_TRUE(LoadStore(init.dir, &store, &error)) << error;
    const char* names[] = {"Anna", "Bernd", "Carla", "Dora", "Emil"};
    for (int i = 0; i < 5; ++i) {
      _TPointstruct p{};
      SetField(p.firstname, names[i]);
      SetField(p.mailaka, "2:240/100." + std::to_string(i + 1));
      SetField(p.account, "0,00");
      SetField(p.fee, "5,00");
      store.points.push_back(p);
    }
    EXPECT_TRUE(SavePoints(store, &error)) << error;
    path = store.PointPath();
  }
  std::string Dir() const { return dir.path() + "/node"; }
  TempDir dir;
  std::string path;
};

// The records of the file other than record `except`.
std::string OtherRecords(const std::string& bytes, size_t except) {
  std::string out = bytes;
  out.erase(kRecordsStart + except * sizeof(_TPointstruct), sizeof(_TPointstruct));
  return out;
}

// A payment through a session of the whole database and through one of the
// point (named, or by the text of its address as a page links to it): the
// file keeps its inode, every other record its bytes.
TEST(EditSession, APaymentWritesTheOneRecordInPlace) {
  for (const char* how : {"whole database", "named", "address text"}) {
    SCOPED_TRACE(how);
    const bool one_point = std::strcmp(how, "whole database") != 0;
    Node node;
    const std::string before = ReadFile(node.path);
    struct stat st_before;
    ASSERT_EQ(stat(node.path.c_str(), &st_before), 0);

    EditSession session("test pay");
    session.SetKind(journal_kind::kPayment);
    int code = 0;
    std::string error;
    size_t i = 2;
    if (one_point) {
      if (std::strcmp(how, "named") == 0) {
        ASSERT_TRUE(session.OpenPoint(node.Dir(), "carla", false, &code, &error)) << error;
      } else {
        ASSERT_TRUE(session.OpenPointWithAddress(node.Dir(), "2:240/100.3", false, &code, &error))
            << error;
      }
      ASSERT_EQ(session.store().points.size(), 1u);
      EXPECT_TRUE(session.one_point());
      i = 0;
    } else {
      ASSERT_TRUE(session.Open(node.Dir(), false, &code, &error)) << error;
    }
    Payment paid;
    ASSERT_TRUE(BookPayment(&session.store(), i, "7,50", "", &paid, &error)) << error;
    ASSERT_TRUE(session.Commit({.points = true}, "pay", &code, &error)) << error;

    const std::string after = ReadFile(node.path);
    struct stat st_after;
    ASSERT_EQ(stat(node.path.c_str(), &st_after), 0);
    EXPECT_EQ(st_after.st_ino, st_before.st_ino);
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(OtherRecords(after, 2), OtherRecords(before, 2));
    _TPointstruct carla;
    std::memcpy(&carla, after.data() + kRecordsStart + 2 * sizeof carla, sizeof carla);
    EXPECT_EQ(FieldText(carla.account), "7,50");
  }
}

TEST(EditSession, ASessionOfOnePointNamesItOrRefusesAndKeepsItsAddress) {
  Node node;
  int code = 0;
  std::string error;
  {
    EditSession session("test");
    EXPECT_FALSE(session.OpenPoint(node.Dir(), "2:240/100.9", false, &code, &error));
    EXPECT_EQ(code, kExitRefused);
    EXPECT_NE(error.find("no point has the address 2:240/100.9"), std::string::npos) << error;
  }
  {
    // The locks were given back: another session opens.
    EditSession session("test");
    EXPECT_FALSE(session.OpenPoint(node.Dir(), "a", false, &code, &error));  // Anna, Carla, Dora
    EXPECT_EQ(code, kExitRefused);
    EXPECT_NE(error.find("fits 3 points"), std::string::npos) << error;
  }
  // By its address's text, as it stands in the record: the same address
  // written otherwise is no link to the point.
  for (const char* text : {"2:240/100.9", "2:240/100.03", "Carla"}) {
    EditSession session("test");
    EXPECT_FALSE(session.OpenPointWithAddress(node.Dir(), text, false, &code, &error)) << text;
    EXPECT_EQ(code, kExitRefused) << text;
    EXPECT_NE(error.find(std::string("no point with the address \"") + text + "\""),
              std::string::npos)
        << error;
  }
  const std::string before = ReadFile(node.path);
  EditSession session("test");
  ASSERT_TRUE(session.OpenPoint(node.Dir(), ".4", false, &code, &error)) << error;
  EXPECT_EQ(FieldText(session.store().points[0].firstname), "Dora");
  // No other point is there to tell whether an address is free.
  SetField(session.store().points[0].mailaka, "2:240/100.1");
  EXPECT_FALSE(session.Commit({.points = true}, "move", &code, &error));
  EXPECT_EQ(ReadFile(node.path), before);
}

}  // namespace
}  // namespace kvx
