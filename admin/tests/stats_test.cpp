// The debts chart's items: who owes what, in a stable order, to the cent.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kvx_admin/stats.h"

namespace kvx {
namespace {

struct PointRow {
  const char* firstname;
  const char* address;
  const char* account;
};

Store Points(const std::vector<PointRow>& rows) {
  Store store;
  for (const PointRow& r : rows) {
    _TPointstruct p{};
    std::strncpy(p.firstname, r.firstname, sizeof p.firstname - 1);
    std::strncpy(p.mailaka, r.address, sizeof p.mailaka - 1);
    std::strncpy(p.account, r.account, sizeof p.account - 1);
    store.points.push_back(p);
  }
  return store;
}

struct Expected {
  std::string label;
  uint32_t value;
};

void ExpectItems(const std::vector<ChartEntry>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].label, want[i].label) << "item " << i;
    EXPECT_EQ(got[i].value, want[i].value) << "item " << i;
  }
}

// Stored in an order that is neither by amount nor by address, with a
// credit, an even balance and a text that is no number among them.
const std::vector<PointRow> kNode = {
    {"Anna", "2:240/100.10", "-2,50"}, {"Carl", "2:240/100.3", "12,00"},
    {"Bernd", "2:240/100.2", "-2.5"},  {"Dora", "2:240/100.4", "-12,30"},
    {"Egon", "2:240/100.5", "0,00"},   {"Fritz", "2:240/100.6", "-0,01"},
    {"Gabi", "2:240/100.7", "abc"},
};

TEST(DebtEntries, LargestFirstEqualDebtsByAddressCreditsLeftOut) {
  ExpectItems(DebtEntries(Points(kNode)), {{"Dora -12,30", 1230},
                                           {"Bernd -2,50", 250},  // .2 before .10
                                           {"Anna -2,50", 250},
                                           {"Fritz -0,01", 1}});
  // The file order does not matter.
  std::vector<PointRow> reversed(kNode.rbegin(), kNode.rend());
  ExpectItems(DebtEntries(Points(reversed)), {{"Dora -12,30", 1230},
                                              {"Bernd -2,50", 250},
                                              {"Anna -2,50", 250},
                                              {"Fritz -0,01", 1}});
  EXPECT_TRUE(DebtEntries(Points({{"Carl", "2:240/100.3", "12,00"}})).empty());
}

TEST(DebtEntries, SmallestDebtorsBecomeOthersBeyondTheLimit) {
  ExpectItems(DebtEntries(Points(kNode), 3),
              {{"Dora -12,30", 1230}, {"Bernd -2,50", 250}, {"others (2) -2,51", 251}});
  // Exactly as many debtors as fit: no "others".
  EXPECT_EQ(DebtEntries(Points(kNode), 4).size(), 4u);
}

TEST(DebtEntries, LabelsKeepTheWholeAmountAndValuesStayProportional) {
  const std::string longname(40, 'L');
  auto items = DebtEntries(Points({{longname.c_str(), "2:240/100.1", "-99999999999,99"},
                                   {"Small", "2:240/100.2", "-1,00"}}));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].label, std::string(15, 'L') + " -99999999999,99");
  EXPECT_LE(items[0].label.size(), 31u);
  // 9999999999999 cents do not fit 32 bits: both are divided alike.
  const uint64_t divisor = 9999999999999ull / UINT32_MAX + 1;
  EXPECT_EQ(items[0].value, 9999999999999ull / divisor);
  EXPECT_EQ(items[1].value, 100u / divisor);
}

}  // namespace
}  // namespace kvx
