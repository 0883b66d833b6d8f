// The pages' picture of an installation: a point's page reads that point,
// not the whole point database, unless the whole picture is current anyway.
#include <gtest/gtest.h>

#include "kvx_admin/edit_session.h"
#include "kvx_admin/install.h"
#include "kvx_admin/point_ops.h"
#include "kvx_testing.h"
#include "kvx_text.h"
#include "web_data.h"

namespace kvx::web {
namespace {

// Points .1 to .4, and a second record under .3's address written otherwise.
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
    const char* akas[] = {"2:240/100.1", "2:240/100.2", "2:240/100.3", "2:240/100.4",
                          "2:240/0100.3"};
    for (const char* aka : akas) {
      _TPointstruct p{};
      SetField(p.firstname, std::string("P") + aka);
      SetField(p.mailaka, aka);
      SetField(p.account, "0,00");
      store.points.push_back(p);
    }
    EXPECT_TRUE(SavePoints(store, &error)) << error;
  }
  std::string Dir() const { return dir.path() + "/node"; }
  testing::TempDir dir;
};

TEST(WebData, APointsPageReadsThePointsOfItsAddressOnlyOnceThePictureIsOld) {
  Node node;
  Installation inst(node.Dir());
  std::string error;
  auto all = inst.Current(&error);
  ASSERT_TRUE(all) << error;
  ASSERT_EQ(all->store.points.size(), 5u);
  // While the picture is current it serves the point's page as well.
  EXPECT_EQ(inst.OnePoint("2:240/100.3", &error), all);

  // Another program's payment: the point's page shows it, from the records
  // of that address alone (both texts of it, as the point's chart counts
  // them), in file order.
  {
    EditSession session("test pay");
    int code = 0;
    ASSERT_TRUE(session.OpenPointWithAddress(node.Dir(), "2:240/100.3", false, &code, &error))
        << error;
    Payment paid;
    ASSERT_TRUE(BookPayment(&session.store(), 0, "4,00", "", &paid, &error)) << error;
    ASSERT_TRUE(session.Commit({.points = true}, "pay", &code, &error)) << error;
  }
  auto one = inst.OnePoint("2:240/100.3", &error);
  ASSERT_TRUE(one) << error;
  ASSERT_EQ(one->store.points.size(), 2u);
  const long i = one->Find("2:240/100.3");
  ASSERT_EQ(i, 0);
  EXPECT_EQ(FieldText(one->store.points[0].account), "4,00");
  EXPECT_EQ(one->rows[0].balance, 400);
  EXPECT_EQ(one->Find("2:240/0100.3"), 1);
  EXPECT_EQ(one->Find("2:240/100.2"), -1);
  EXPECT_FALSE(one->store.setup.mailaka[0] == '\0') << "the setup is read with the point";
  // A point that is not there: no points, and the page says so.
  auto none = inst.OnePoint("2:240/100.77", &error);
  ASSERT_TRUE(none) << error;
  EXPECT_EQ(none->Find("2:240/100.77"), -1);
  // The whole picture is read again when a page needs it.
  auto again = inst.Current(&error);
  ASSERT_TRUE(again) << error;
  EXPECT_NE(again, all);
  EXPECT_EQ(FieldText(again->store.points[2].account), "4,00");
}

}  // namespace
}  // namespace kvx::web
