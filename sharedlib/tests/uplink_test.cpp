// The uplink lookup: points, masks, entry kinds and the first match.
#include "letters_support.h"

namespace {

using kvxtest::NewNet;

// Point 0 stands for the node itself.
_netaddr Addr(uint16_t z, uint16_t n, uint16_t f, uint16_t p = 0) { return _netaddr{z, n, f, p}; }

void ExpectAddr(const _netaddr& a, const _netaddr& b) {
  EXPECT_EQ(a.zone, b.zone);
  EXPECT_EQ(a.net, b.net);
  EXPECT_EQ(a.node, b.node);
  EXPECT_EQ(a.point, b.point);
}

TEST(UplinkTest, PointGoesToItsBossNodeWhateverTheList) {
  TNetList nets;
  // The mask fits the node and would lead to 2:999/9, so the test fails if the list is asked for a
  // point.
  nets.PushBack(NewNet(4, "2:246/17", "2:999/9"));
  ExpectAddr(dll_SearchUplink(Addr(2, 246, 17, 5), &nets), Addr(2, 246, 17));
  ExpectAddr(dll_SearchUplink(Addr(2, 246, 17, 5), nullptr), Addr(2, 246, 17));
}

TEST(UplinkTest, MaskMustMatchCharacterByCharacter) {
  struct Case {
    const char* mask;
    bool match;
  };
  const Case cases[] = {
      {"2:246/1?", true},  {"2:246/17", true},  {"?:??" "?/??", true},
      {"2:246/?", false},  {"2:246/1??", false}, {"2:246/18", false},
      {"", false},         {"2:246/17 ", false}, {"2:246/1*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    TNetList nets;
    nets.PushBack(NewNet(4, c.mask, "2:246/1"));
    _netaddr r = dll_SearchUplink(Addr(2, 246, 17), &nets);
    ExpectAddr(r, c.match ? Addr(2, 246, 1) : Addr(0, 0, 0));
  }
}

TEST(UplinkTest, FirstMatchingUplinkEntryWins) {
  TNetList nets;
  nets.PushBack(NewNet(3, "2:246/17", "2:111/1"));      // another kind
  nets.PushBack(NewNet(4, "2:246/1??", "2:222/2"));     // too long, no effect
  nets.PushBack(NewNet(4, "2:246/??", "2:333/3.4"));    // first match
  nets.PushBack(NewNet(4, "2:246/17", "2:444/4"));
  // The point of the uplink text is kept, and the exact mask behind the first match no longer
  // counts.
  ExpectAddr(dll_SearchUplink(Addr(2, 246, 17), &nets), Addr(2, 333, 3, 4));
}

TEST(UplinkTest, NothingFoundGivesZeroAddress) {
  TNetList empty;
  ExpectAddr(dll_SearchUplink(Addr(2, 246, 17), &empty), Addr(0, 0, 0));
  ExpectAddr(dll_SearchUplink(Addr(2, 246, 17), nullptr), Addr(0, 0, 0));
}

TEST(UplinkTest, PartsMissingFromTheUplinkTextAreZeroNotLeftOver) {
  TNetList nets;
  nets.PushBack(NewNet(4, "1:1/1", "1:10/20.7"));
  nets.PushBack(NewNet(4, "2:2/2", "2:30/40"));
  nets.PushBack(NewNet(4, "3:3/3", "50/60"));
  // The order matters: this lookup yields point 7, which would show up in the next one if a
  // missing part kept its old value.
  ExpectAddr(dll_SearchUplink(Addr(1, 1, 1), &nets), Addr(1, 10, 20, 7));
  ExpectAddr(dll_SearchUplink(Addr(2, 2, 2), &nets), Addr(2, 30, 40, 0));
  // No zone in the text: zone 0, which every caller reads as "not found".
  ExpectAddr(dll_SearchUplink(Addr(3, 3, 3), &nets), Addr(0, 50, 60, 0));
}

TEST(UplinkTest, MaskWithoutTerminatorIsReadToItsWidth) {
  TNetList nets;
  _TNet* n = NewNet(4, "", "2:246/1");
  // Without a NUL the mask is as long as its field, longer than the address, so even all ? cannot
  // match and the 9s of the uplink are not used.
  memset(n->downlink_mask, '?', sizeof n->downlink_mask);
  memset(n->uplink, '9', sizeof n->uplink);
  nets.PushBack(n);
  ExpectAddr(dll_SearchUplink(Addr(2, 246, 17), &nets), Addr(0, 0, 0));
}

}  // namespace
