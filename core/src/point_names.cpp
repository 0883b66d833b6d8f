/*
 * Turns what a user types for a point into a position in the point list, and converts addresses
 * between text and numbers. A spec is first sorted into address or name: addresses are compared as
 * packed 64-bit keys, through an index if the caller has one, and names by case-folded search.
 * More than one match is reported as ambiguous with the candidates listed, never settled by
 * picking one. Positions refer to the list as it was passed in, so an index must have been built
 * from that same list.
 */
#include "kvx_point_names.h"

#include <charconv>

#include "kvx_text.h"

namespace kvx {
namespace {

// Takes the leading digits off text and leaves the rest for the next step. On failure text and
// *out stay as they were: no digit, a sign or a value above 65535 is refused.
bool ReadNumber(std::string_view& text, uint16_t* out) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr == text.data() || value > 0xFFFF) return false;
  *out = static_cast<uint16_t>(value);
  text.remove_prefix(static_cast<size_t>(ptr - text.data()));
  return true;
}

bool Expect(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

// Case folding of code page 850 letters: ASCII and the German umlauts.
char Fold(char c) {
  // Plain char may be signed, in which case 0x8E would be negative and match none of the cases
  // below.
  const unsigned char u = static_cast<unsigned char>(c);
  if (u >= 'A' && u <= 'Z') return static_cast<char>(u + 32);
  switch (u) {
    case 0x8E: return '\x84';  // A-umlaut
    case 0x99: return '\x94';  // O-umlaut
    case 0x9A: return '\x81';  // U-umlaut
    default: return c;
  }
}

std::string Folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Fold(c);
  return out;
}

std::string Describe(const _TPointstruct& p) {
  const std::string name = PointDisplayName(p);
  const std::string aka = PointAddressText(p);
  return name.empty() ? aka : aka + " (" + name + ")";
}

// A template because the points come either as the full vector or as a OnePoint.
template <typename Points>
PointLookup Many(const Points& points, std::vector<size_t> found,
                 std::string_view spec) {
  PointLookup r;
  r.outcome = PointLookup::kAmbiguous;
  r.candidates = std::move(found);
  r.message = "\"" + std::string(spec) + "\" fits " + std::to_string(r.candidates.size()) +
              " points; name one by its address:";
  for (size_t i : r.candidates) r.message += "\n  " + Describe(points[i]);
  return r;
}

}  // namespace

// Accepts zone:net/node with an optional .point, and nothing after it. Without the point part
// a.point stays 0, so "2:240/1" and "2:240/1.0" are the same address. *out is written only on
// success.
bool ParsePointAddress(std::string_view text, _netaddr* out) {
  _netaddr a{};
  if (!ReadNumber(text, &a.zone) || !Expect(text, ':') || !ReadNumber(text, &a.net) ||
      !Expect(text, '/') || !ReadNumber(text, &a.node)) {
    return false;
  }
  if (!text.empty() && (!Expect(text, '.') || !ReadNumber(text, &a.point))) return false;
  if (!text.empty()) return false;
  *out = a;
  return true;
}

std::string FormatAddress(const _netaddr& a) {
  std::string s = std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" +
                  std::to_string(a.node);
  if (a.point != 0) s += "." + std::to_string(a.point);
  return s;
}

std::string PointDisplayName(const _TPointstruct& p) {
  std::string first = FieldString(p.firstname), last = FieldString(p.name);
  if (last.empty()) return first;
  if (first.empty()) return last;
  return first + " " + last;
}

// Parsing and formatting again evens out spellings: "2:0240/01.0" becomes "2:240/1". Text that is
// no address is returned unchanged.
std::string PointAddressText(const _TPointstruct& p) {
  _netaddr a;
  const std::string text = FieldString(p.mailaka);
  return ParsePointAddress(text, &a) ? FormatAddress(a) : text;
}

namespace {

// Each part has 16 bits of its own, so different addresses never share a key: 2:240/1.5 is 2<<48 |
// 240<<32 | 1<<16 | 5.
uint64_t AddressKey(const _netaddr& a) {
  return uint64_t{a.zone} << 48 | uint64_t{a.net} << 32 | uint64_t{a.node} << 16 | a.point;
}

// At returns a reference, so a miss needs an empty list that outlives the call.
const std::vector<size_t>& NoPositions() {
  static const std::vector<size_t> none;
  return none;
}

}  // namespace

// Records whose address does not parse get no entry. Points sharing an address are all kept, in
// list order, which lets a lookup notice the duplicate.
PointIndex::PointIndex(const std::vector<_TPointstruct>& points) {
  by_address_.reserve(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    _netaddr a;
    if (ParsePointAddress(FieldText(points[i].mailaka), &a)) by_address_[AddressKey(a)].push_back(i);
  }
}

void PointIndex::Add(const _netaddr& a, size_t position) {
  by_address_[AddressKey(a)].push_back(position);
}

const std::vector<size_t>& PointIndex::At(const _netaddr& a) const {
  auto it = by_address_.find(AddressKey(a));
  return it == by_address_.end() ? NoPositions() : it->second;
}

const std::vector<size_t>& PointIndex::At(std::string_view text) const {
  _netaddr a;
  return ParsePointAddress(text, &a) ? At(a) : NoPositions();
}

namespace {

// One record seen as a list of one.
struct OnePoint {
  const _TPointstruct& point;
  size_t size() const { return 1; }
  const _TPointstruct& operator[](size_t) const { return point; }
};

template <typename Points>
PointLookup FindIn(const Points& points, std::string_view node_aka, std::string_view spec,
                   const PointIndex* index) {
  PointLookup r;
  if (spec.empty()) {
    r.outcome = PointLookup::kRefused;
    r.message = "an empty point name";
    return r;
  }
  // Must follow the check for an empty spec, which would also pass this test.
  if (spec.find_first_not_of("0123456789") == std::string_view::npos) {
    r.outcome = PointLookup::kRefused;
    r.message = "\"" + std::string(spec) + "\" is no point name: write ." + std::string(spec) +
                " for point " + std::string(spec) + " of the node, a full address, or a part of "
                "the name (positions in the list change with every run of kvx_com)";
    return r;
  }

  _netaddr wanted{};
  bool by_address = false;
  if (spec.front() == '.') {
    _netaddr node{};
    std::string_view number = spec.substr(1);
    uint16_t point = 0;
    // Point 0 would mean the node itself, since an address without a point part parses to 0.
    if (!ReadNumber(number, &point) || !number.empty() || point == 0) {
      r.outcome = PointLookup::kRefused;
      r.message = "\"" + std::string(spec) + "\": .N needs a point number from 1 to 65535";
      return r;
    }
    if (!ParsePointAddress(node_aka, &node)) {
      r.outcome = PointLookup::kRefused;
      r.message = "\"" + std::string(spec) + "\": the setup holds no node address (mailaka \"" +
                  std::string(node_aka) + "\") that .N could count from";
      return r;
    }
    // Only zone, net and node come from the setup: with node_aka "2:240/1.7", ".5" means
    // 2:240/1.5.
    wanted = node;
    wanted.point = point;
    by_address = true;
  } else if (spec.find_first_of(":/") != std::string_view::npos) {
    if (!ParsePointAddress(spec, &wanted)) {
      r.outcome = PointLookup::kRefused;
      r.message = "\"" + std::string(spec) + "\" is no address (zone:net/node.point)";
      return r;
    }
    by_address = true;
  }

  if (by_address) {
    std::vector<size_t> found;
    if (index != nullptr) {
      found = index->At(wanted);
    } else {
      for (size_t i = 0; i < points.size(); ++i) {
        _netaddr a;
        if (ParsePointAddress(FieldText(points[i].mailaka), &a) &&
            AddressKey(a) == AddressKey(wanted)) {
          found.push_back(i);
        }
      }
    }
    if (found.size() == 1) {
      r.outcome = PointLookup::kFound;
      r.index = found[0];
      return r;
    }
    if (found.size() > 1) return Many(points, std::move(found), spec);
    r.outcome = PointLookup::kUnknown;
    r.message = "no point has the address " + FormatAddress(wanted);
    return r;
  }

  const std::string needle = Folded(spec);
  std::vector<size_t> exact, partial;
  for (size_t i = 0; i < points.size(); ++i) {
    const std::string name = Folded(PointDisplayName(points[i]));
    if (name.empty()) continue;
    if (name == needle) exact.push_back(i);
    if (name.find(needle) != std::string::npos) partial.push_back(i);
  }
  // A single exact match wins over longer names: "jan" finds "Jan" even beside "Jan Meyer". With
  // two points named "Jan" the partial list is used, which holds the exact matches too, so the
  // answer is ambiguous.
  const std::vector<size_t>& found = exact.size() == 1 ? exact : partial;
  if (found.size() == 1) {
    r.outcome = PointLookup::kFound;
    r.index = found[0];
    return r;
  }
  if (found.size() > 1) return Many(points, found, spec);
  r.outcome = PointLookup::kUnknown;
  r.message = "no point's name contains \"" + std::string(spec) + "\"";
  return r;
}

}  // namespace

PointLookup FindPoint(const std::vector<_TPointstruct>& points, std::string_view node_aka,
                      std::string_view spec, const PointIndex* index) {
  return FindIn(points, node_aka, spec, index);
}

// Judges the record alone, so a fit does not mean that FindPoint would choose it: "jan" fits "Jan
// Meyer" here even when the list also has a "Jan".
bool PointFitsSpec(const _TPointstruct& point, std::string_view node_aka, std::string_view spec) {
  return FindIn(OnePoint{point}, node_aka, spec, nullptr).outcome == PointLookup::kFound;
}

}  // namespace kvx
