// The records as JSON: every byte comes back, and bad values are refused
// with the record and the field named.
#include "kvx_admin/records_json.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kvx_admin/document.h"
#include "kvx_admin/edit.h"

namespace kvx {
namespace {

using json = nlohmann::ordered_json;

// Fills every byte, padding included, so the records also hold invalid dates, unterminated texts
// and odd switches.
template <typename Rec>
void RandomFill(Rec* rec, std::mt19937* rng) {
  auto* p = reinterpret_cast<unsigned char*>(rec);
  for (size_t i = 0; i < sizeof(Rec); ++i) p[i] = static_cast<unsigned char>((*rng)() & 0xFF);
}

// Through text, as a document travels.
template <typename Rec>
void ExpectRoundTrip(const Rec& rec, const std::vector<FieldDef>& fields) {
  // Going through text also tests escaping and the way numbers are written, which passing the JSON
  // object on would not.
  const std::string text = EncodeRecord(&rec, fields).dump(1);
  // Left uninitialised on purpose of the comparison below: it can be relied on to match only if
  // DecodeRecord sets each byte.
  Rec back;
  std::vector<std::string> errors;
  ASSERT_TRUE(DecodeRecord(json::parse(text), fields, &back, sizeof back, "rec", &errors))
      << (errors.empty() ? "" : errors[0]) << "\n" << text;
  // Compares memory instead of fields, so bytes that no named value shows count as well.
  ASSERT_EQ(0, std::memcmp(&rec, &back, sizeof rec)) << text;
}

TEST(RecordsJson, RandomBytesComeBackByteForByte) {
  // The fixed seed gives the same records on every run, so a failing round can be repeated.
  std::mt19937 rng(20261216);
  for (int round = 0; round < 200; ++round) {
    _TPointstruct p;
    _TGlobsetup s;
    _TNet n;
    _TKeyword k;
    RandomFill(&p, &rng);
    RandomFill(&s, &rng);
    RandomFill(&n, &rng);
    RandomFill(&k, &rng);
    ExpectRoundTrip(p, PointFields());
    ExpectRoundTrip(s, SetupFields());
    ExpectRoundTrip(n, NetFields());
    ExpectRoundTrip(k, KeywordFields());
  }
}

// Raw bytes appear only for the fields whose named value cannot give them
// back; the named values stay readable and the rest stays editable.
TEST(RecordsJson, RawBytesOnlyWhereTheValueIsNotEnough) {
  // Starts from zeros, so that only the oddities set below can call for raw bytes.
  _TPointstruct p{};
  std::memcpy(p.name, "Kurz\0Alt", 9);      // bytes behind the NUL
  std::strcpy(p.firstname, "Anna");
  std::strcpy(p.mailaka, "2:240/100.1");
  // Entry 1 stays zero and ends the list, so the named value shows one address and entry 2
  // survives only in the raw bytes.
  p.akas[0] = {2, 240, 100, 1};
  p.akas[2] = {9, 9, 9, 9};                  // behind the terminating entry
  p.fee_due = 7;                             // a switch that is on, but not 1
  p.paid_at = {31, 2, 2026};                 // a date that does not exist
  // The year counts from 1900: 65 is written as 1965 and read back as 65, so no raw bytes are
  // needed.
  p.born = {3, 3, 65};
  p.res_1354[2] = 0xAB;
  std::strcpy(p.account, "-2,50");

  const json obj = EncodeRecord(&p, PointFields());
  EXPECT_EQ(obj["name"], "Kurz");
  EXPECT_EQ(obj["fee_due"], true);
  EXPECT_EQ(obj["born"], "1965-03-03");
  EXPECT_EQ(obj["akas"], json::array({"2:240/100.1"}));
  EXPECT_TRUE(obj["paid_at"].is_null());
  // Already the hex of all four bytes, with 0xAB third, so the field needs no entry under raw.
  EXPECT_EQ(obj["res_1354"], "0000ab00");
  EXPECT_EQ(obj["account"], "-2,50");
  ASSERT_TRUE(obj.contains("raw"));
  std::vector<std::string> raw;
  for (const auto& [key, value] : obj["raw"].items()) raw.push_back(key);
  // The JSON type keeps insertion order, so this also fixes the order in which the encoder adds
  // the entries.
  EXPECT_EQ(raw, (std::vector<std::string>{"akas", "name", "fee_due", "paid_at"}));
  ExpectRoundTrip(p, PointFields());
}

// Each case puts one bad value beside a valid first name, so the single error expected can only
// come from that field.
TEST(RecordsJson, BadValuesAreRefusedNamingTheField) {
  struct Case {
    const char* field;
    json value;
    const char* message;
  };
  // Several cases sit just past a limit: 41 characters where 40 fit, status 4 where 3 is the
  // highest, and 29 February in 1990, which was no leap year.
  const Case cases[] = {
      {"name", std::string(41, 'x'), "has 41 characters, the field holds at most 40"},
      {"name", "Preis 5\xE2\x82\xAC", "code page 850 does not have"},  // the euro sign
      {"born", "1990-02-29", "no date that exists"},
      {"born", "1899-12-31", "before 1900"},
      {"paid_till", "16.12.2026", "not a date of the form YYYY-MM-DD"},
      {"mailaka", "2:240", "no address"},
      {"mailaka", "2:240/100.70000", "no address"},
      {"akas", json::array({"2:240/100.1", "0:1/2"}), "entry 2"},
      {"account", "12,3x", "is no amount"},
      {"fee", "1.000,00", "is no amount"},
      {"fee", "4,105", "is no amount"},  // no fractions of a cent
      {"status", 4, "from 0 to 3"},
      {"nl_flag", 1.5, "whole number"},
      {"fee_due", "yes", "true or false"},
      {"res_244", "0011", "8 expected"},
      {"nickname", "x", "no such field"},
  };
  for (const Case& c : cases) {
    json obj = {{"firstname", "Anna"}, {c.field, c.value}};
    _TPointstruct p;
    std::vector<std::string> errors;
    EXPECT_FALSE(DecodeRecord(obj, PointFields(), &p, sizeof p, "point 3 (Anna)", &errors))
        << c.field;
    ASSERT_EQ(errors.size(), 1u) << c.field;
    // rfind from position 0 matches only at the start, so the message must begin with the record
    // and the field.
    EXPECT_EQ(errors[0].rfind(std::string("point 3 (Anna), field ") + c.field + ": ", 0), 0u)
        << errors[0];
    EXPECT_NE(errors[0].find(c.message), std::string::npos) << errors[0];
  }
}

TEST(RecordsJson, AnEditedValueMustNotContradictItsRawBytes) {
  _TPointstruct p{};
  // Nine bytes: "Alt", a NUL, "Rest" and its NUL. The part behind the first NUL is what makes the
  // encoder add raw.name.
  std::memcpy(p.name, "Alt\0Rest", 9);
  json obj = EncodeRecord(&p, PointFields());
  // raw.name still holds the old bytes, so value and raw bytes now disagree and the decoder must
  // refuse instead of choosing one.
  obj["name"] = "Neu";
  _TPointstruct back;
  std::vector<std::string> errors;
  EXPECT_FALSE(DecodeRecord(obj, PointFields(), &back, sizeof back, "point 1", &errors));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("remove raw.name"), std::string::npos) << errors[0];

  // An assignment from the command line replaces the value and its raw bytes.
  obj = EncodeRecord(&p, PointFields());
  errors.clear();
  ASSERT_TRUE(ApplyAssignments(&obj, PointFields(), {"name=Neu", "fee_due=yes", "born=1965-03-04",
                                                     "akas=2:240/100.1, 2:241/5"},
                               &errors));
  ASSERT_TRUE(DecodeRecord(obj, PointFields(), &back, sizeof back, "point 1", &errors));
  // The field has 41 bytes: three letters and 38 NULs. "Rest" must be gone, not merely hidden
  // behind the new terminator.
  EXPECT_EQ(std::string(back.name, sizeof back.name), std::string("Neu") + std::string(38, '\0'));
  // The unary plus passes a promoted copy instead of a reference to the record's field, and a
  // failure prints it as a number.
  EXPECT_EQ(+back.fee_due, 1);
  EXPECT_EQ(+back.born.year, 65);
  EXPECT_EQ(+back.akas[1].net, 241);
  EXPECT_EQ(+back.akas[1].node, 5);
  EXPECT_FALSE(ApplyAssignments(&obj, PointFields(), {"status=drei", "fee_due=vielleicht", "x"},
                                &errors));
  // No number, no switch value and no equals sign: one error each, so the work goes on after the
  // first bad assignment.
  EXPECT_EQ(errors.size(), 3u);
}

TEST(Document, RefusesUnknownPartsAndCollectsEveryError) {
  // Holds three faults: the unknown part, an address without a node, and status -1 in the second
  // point.
  json doc = {{"format", "korvex-installation"},
              {"version", 1},
              {"setup", {{"version", "1.2"}, {"db_path", "/x/points.dat"}, {"mailaka", "2:240"}}},
              {"points", json::array({{{"firstname", "A"}}, {{"firstname", "B"}, {"name", "C"}, {"status", -1}}})},
              {"extras", 1}};
  Store store;
  std::vector<std::string> errors;
  EXPECT_FALSE(ImportDocument(doc, &store, &errors));
  ASSERT_EQ(errors.size(), 3u);
  // The unknown part is reported first although it stands last in the document.
  EXPECT_EQ(errors[0], "extras: no such part of an installation document");
  EXPECT_NE(errors[1].find("setup, field mailaka"), std::string::npos) << errors[1];
  // Points are numbered from 1 in messages, so index 1 is "point 2", followed by its first name
  // and name.
  EXPECT_NE(errors[2].find("point 2 (B C), field status"), std::string::npos) << errors[2];

  doc.erase("extras");
  doc["setup"]["mailaka"] = "2:240/100";
  doc["points"][1]["status"] = 3;
  errors.clear();
  // The same store is used again after the refused import, and the count of two below shows that
  // nothing was added twice. errors[0] is evaluated only when the import fails.
  ASSERT_TRUE(ImportDocument(doc, &store, &errors)) << errors[0];
  EXPECT_EQ(store.points.size(), 2u);
  EXPECT_EQ(store.points[1].status, 3);
}

}  // namespace
}  // namespace kvx
