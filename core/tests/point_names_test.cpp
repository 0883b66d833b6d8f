/*
 * Checks how a text typed by the user is resolved to one point record: as a full address, as a
 * point number after a dot, or as a name or part of one. FindPoint answers with an index, with a
 * list of candidates or with a message, and it must give the same answer over the whole list, with
 * a PointIndex, and over just the records that PointFitsSpec lets through. The remaining tests
 * cover the normalized addresses that the index uses as keys and the text shown for an address.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "kvx_point_names.h"
#include "kvx_text.h"

namespace kvx {
namespace {

_TPointstruct P(const char* first, const char* last, const char* aka) {
  _TPointstruct p;
  std::memset(&p, 0, sizeof p);
  SetField(p.firstname, first);
  SetField(p.name, last);
  SetField(p.mailaka, aka);
  return p;
}

TEST(FindPoint, NamesThatDoNotChangeWithTheOrder) {
  const std::vector<_TPointstruct> points = {
      P("Anna", "Beispiel", "2:240/100.1"),  P("Bernd", "Schuldner", "2:240/100.12"),
      P("Anna", "Annabell", "2:240/100.7"),  P("J\x9Crgen", "M\x81ller", "2:240/100.24"),
      P("Fremd", "Netz", "21:1/5.12"),       P("Eva", "", "2:240/100.5"),
  };
  // The index counts only for kFound. For the other outcomes the message must contain the given
  // part, and the index in the row is ignored.
  struct Case {
    const char* spec;
    PointLookup::Outcome outcome;
    size_t index;        // kFound
    const char* message; // otherwise: a part of the message
  };
  // Point 1 and point 4 both end in .12, and .1 is also the beginning of .12, so matching the text
  // alone would pick wrong records. A bare "12" is refused with a hint to write .12, and is not
  // taken for a number or a name.
  const Case cases[] = {
      {"2:240/100.12", PointLookup::kFound, 1, ""},
      {".12", PointLookup::kFound, 1, ""},           // the node's own net, not 21:1/5.12
      {"21:1/5.12", PointLookup::kFound, 4, ""},
      {".1", PointLookup::kFound, 0, ""},            // not .12 or .24
      {"schuld", PointLookup::kFound, 1, ""},
      {"M\x9A" "LLER", PointLookup::kFound, 3, ""},  // case-blind, umlauts too
      {"eva", PointLookup::kFound, 5, ""},
      {"anna beispiel", PointLookup::kFound, 0, ""},
      {"Anna", PointLookup::kAmbiguous, 0, "2:240/100.7 (Anna Annabell)"},
      {".99", PointLookup::kUnknown, 0, "no point has the address 2:240/100.99"},
      {"Zorro", PointLookup::kUnknown, 0, "Zorro"},
      {"12", PointLookup::kRefused, 0, "write .12"},
      {".0", PointLookup::kRefused, 0, "from 1 to 65535"},
      {".x", PointLookup::kRefused, 0, "from 1 to 65535"},
      {"2:240/100.70000", PointLookup::kRefused, 0, "no address"},
      {"2:240", PointLookup::kRefused, 0, "no address"},
      {"", PointLookup::kRefused, 0, "empty"},
  };
  // The same answers with and without the index of the addresses.
  const PointIndex index(points);
  // The cast gives both entries one type; a list of a plain nullptr and a pointer would not
  // compile.
  for (const PointIndex* with : {static_cast<const PointIndex*>(nullptr), &index}) {
    for (const Case& c : cases) {
      const PointLookup r = FindPoint(points, "2:240/100", c.spec, with);
      EXPECT_EQ(r.outcome, c.outcome) << c.spec << ": " << r.message;
      if (c.outcome == PointLookup::kFound) {
        EXPECT_EQ(r.index, c.index) << c.spec;
      } else {
        EXPECT_NE(r.message.find(c.message), std::string::npos) << c.spec << ": " << r.message;
      }
    }
  }
  // And over the points that fit the spec only (a reader passing through
  // the file keeps no others).
  for (const Case& c : cases) {
    std::vector<_TPointstruct> fits;
    std::vector<size_t> where;
    for (size_t i = 0; i < points.size(); ++i) {
      // The filter sees one record at a time and cannot know about the others, so it must let
      // every candidate through. If it dropped one of the two Annas, an ambiguous name would look
      // unique.
      if (!PointFitsSpec(points[i], "2:240/100", c.spec)) continue;
      fits.push_back(points[i]);
      where.push_back(i);
    }
    const PointLookup all = FindPoint(points, "2:240/100", c.spec);
    const PointLookup few = FindPoint(fits, "2:240/100", c.spec);
    // This includes the refused texts: even if no record passes the filter, the answer must stay
    // "refused" and not become "unknown".
    EXPECT_EQ(few.outcome, all.outcome) << c.spec;
    EXPECT_EQ(few.message, all.message) << c.spec;
    // The index counts within the shorter list, and where leads back to the full one. If only
    // Bernd passes for ".12", index 0 becomes where[0], which is 1.
    if (all.outcome == PointLookup::kFound) EXPECT_EQ(where[few.index], all.index) << c.spec;
  }
}

TEST(PointIndex, EveryPointUnderTheAddressItsMailakaReadsAs) {
  const std::vector<_TPointstruct> points = {
      P("A", "", "2:240/100.07"), P("B", "", "no address"), P("C", "", "2:240/100.7"),
      P("D", "", "2:240/100"),    P("E", "", ""),           P("F", "", "2:240/100.8"),
  };
  const PointIndex index(points);
  // "100.07" and "100.7" read as the same address, so both records stand under one key, in list
  // order.
  EXPECT_EQ(index.At("2:240/100.7"), (std::vector<size_t>{0, 2}));
  // An address without a point number is filed as point 0.
  EXPECT_EQ(index.At("2:240/100.0"), (std::vector<size_t>{3}));
  EXPECT_EQ(index.At("2:240/100.8"), (std::vector<size_t>{5}));
  EXPECT_TRUE(index.At("2:240/100.9").empty());
  EXPECT_TRUE(index.At("no address").empty());  // only addresses are indexed
  EXPECT_TRUE(index.At("").empty());
}

TEST(FindPoint, AmbiguityListsEveryCandidateAndAnExactNameWins) {
  const std::vector<_TPointstruct> points = {P("Anna", "", "2:240/100.1"),
                                             P("Anna", "Berg", "2:240/100.2"),
                                             P("Hanna", "Tal", "2:240/100.3")};
  // "Anna" alone is the whole name of .1.
  EXPECT_EQ(FindPoint(points, "2:240/100", "anna").index, 0u);
  const PointLookup r = FindPoint(points, "2:240/100", "nna");
  ASSERT_EQ(r.outcome, PointLookup::kAmbiguous);
  // "nna" is no one's whole name, so all three stay candidates.
  EXPECT_EQ(r.candidates, (std::vector<size_t>{0, 1, 2}));
  // Two records with one address: neither is picked.
  const std::vector<_TPointstruct> twins = {P("A", "", "2:240/100.1"), P("B", "", "2:240/100.1")};
  EXPECT_EQ(FindPoint(twins, "2:240/100", ".1").outcome, PointLookup::kAmbiguous);
  // Without a node address .N has nothing to count from.
  EXPECT_EQ(FindPoint(points, "", ".1").outcome, PointLookup::kRefused);
}

// Leading zeros go, and a node's address gets no ".0" added, unlike its key in the index. A text
// that is no address is returned as it is stored.
TEST(PointAddressText, PlainFormOrTheStoredText) {
  EXPECT_EQ(PointAddressText(P("a", "", "2:240/100.07")), "2:240/100.7");
  EXPECT_EQ(PointAddressText(P("a", "", "2:240/100")), "2:240/100");
  EXPECT_EQ(PointAddressText(P("a", "", "Bernd")), "Bernd");
}

}  // namespace
}  // namespace kvx
