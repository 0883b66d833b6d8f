// How the sysop names a point: by what does not change when the point
// database is rewritten (kvx_com saves it in reverse order on every run).
//
//   2:240/100.7   the full address (mailaka)
//   .7            point 7 of the node's own address (the setup's mailaka)
//   beisp         a part of the point's name, when exactly one name holds it
//
// A bare number is refused: it used to be a position in the list, and a
// position names a different point after every run.
#ifndef KVX_CORE_POINT_NAMES_H_
#define KVX_CORE_POINT_NAMES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "kvx_address.h"
#include "kvx_records.h"

namespace kvx {

// "zone:net/node[.point]" with decimal numbers that fit 16 bits, nothing
// else; false for any other text.
bool ParsePointAddress(std::string_view text, _netaddr* out);
// "zone:net/node.point" (".point" left out when 0).
std::string FormatAddress(const _netaddr& a);

// "first last", "first" or "last" (code page 850, as stored).
std::string PointDisplayName(const _TPointstruct& p);
// The point's address as the journal and the messages name it: the mailaka
// read as an address and written back in its plain form, or the text as
// stored when it is no address.
std::string PointAddressText(const _TPointstruct& p);

struct PointLookup {
  enum Outcome { kFound, kUnknown, kAmbiguous, kRefused };
  Outcome outcome = kUnknown;
  size_t index = 0;                // kFound: the point's index in the list
  std::vector<size_t> candidates;  // kAmbiguous: every point that fits
  std::string message;             // not kFound: why, naming the candidates
};

// The points of a list by address: what every loop that looks points up
// uses, so that looking up each of n points costs n, not n squared. A point
// is under the address its mailaka reads as (ParsePointAddress); one whose
// mailaka is no address is under none. Built from a list, it holds positions
// in that list and goes stale when the list changes: build it after the
// changes, or again.
class PointIndex {
 public:
  PointIndex() = default;
  explicit PointIndex(const std::vector<_TPointstruct>& points);
  // Over a list of pointers (positions in it), with the address of each
  // point as `read` gives it; a point for which it is false is under none.
  // For a reader that must read addresses by a rule of its own (the request
  // robot reads them as ParseNNN does).
  template <typename PointPointer>
  PointIndex(const std::vector<PointPointer>& points,
             bool (*read)(const _TPointstruct& point, _netaddr* address)) {
    by_address_.reserve(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
      _netaddr a;
      if (read(*points[i], &a)) Add(a, i);
    }
  }

  // The positions of the points with address `a`, in list order (empty
  // when none has it).
  const std::vector<size_t>& At(const _netaddr& a) const;
  // The same for an address text; empty when `text` is no address.
  const std::vector<size_t>& At(std::string_view text) const;

 private:
  void Add(const _netaddr& a, size_t position);
  std::unordered_map<uint64_t, std::vector<size_t>> by_address_;
};

// Finds the point named by `spec` (code page 850) among `points`, any order.
// `node_aka` is the setup's own address, for ".N". Names match without
// regard to case; a name equal to the whole spec beats names that only
// contain it. With `index` (built from `points`) an address is looked up
// there instead of reading every point's address.
PointLookup FindPoint(const std::vector<_TPointstruct>& points, std::string_view node_aka,
                      std::string_view spec, const PointIndex* index = nullptr);

// Whether FindPoint weighs `point` for `spec`: its address is the one named,
// or its name holds the spec. FindPoint over the points that fit, in their
// order, gives what it gives over all of them, so a reader can pass through
// a file and keep only those.
bool PointFitsSpec(const _TPointstruct& point, std::string_view node_aka, std::string_view spec);

}  // namespace kvx

#endif  // KVX_CORE_POINT_NAMES_H_
