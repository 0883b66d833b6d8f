// Any bytes as a point name typed by the sysop, against a few points whose
// names and addresses come from the same bytes: a lookup either finds one
// point that fits or says why not, and never reads outside the list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kvx_point_names.h"
#include "kvx_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Lines: the spec, the node address, then name/address pairs.
  std::vector<std::string_view> lines;
  while (!in.empty() && lines.size() < 12) {
    const size_t nl = in.find('\n');
    lines.push_back(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  if (lines.size() < 2) return 0;
  std::vector<_TPointstruct> points;
  for (size_t i = 2; i + 1 < lines.size(); i += 2) {
    _TPointstruct p;
    std::memset(&p, 0, sizeof p);
    kvx::SetField(p.firstname, lines[i]);
    kvx::SetField(p.mailaka, lines[i + 1]);
    points.push_back(p);
  }
  const kvx::PointLookup r = kvx::FindPoint(points, lines[1], lines[0]);
  switch (r.outcome) {
    case kvx::PointLookup::kFound:
      if (r.index >= points.size()) std::abort();
      break;
    case kvx::PointLookup::kAmbiguous:
      if (r.candidates.size() < 2) std::abort();
      for (size_t c : r.candidates)
        if (c >= points.size()) std::abort();
      [[fallthrough]];
    default:
      if (r.message.empty()) std::abort();
  }
  _netaddr a;
  if (kvx::ParsePointAddress(lines[0], &a)) {
    _netaddr b;
    if (!kvx::ParsePointAddress(kvx::FormatAddress(a), &b) || std::memcmp(&a, &b, sizeof a) != 0) {
      std::abort();
    }
  }
  return 0;
}
