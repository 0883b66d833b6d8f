// The uplink lookup: which node feeds an address.
#include <cstdio>
#include <string>
#include <string_view>

#include "kvx_letters.h"
#include "kvx_text.h"
#include "kvxsub.h"

namespace {

constexpr int32_t kUplinkEntry = 4;

// A mask matches when it is exactly as long as the address text and each of
// its characters is "?" or the address's character at that place.
bool MaskMatches(std::string_view mask, std::string_view address) {
  if (mask.size() != address.size()) return false;
  for (size_t i = 0; i < mask.size(); ++i)
    if (mask[i] != '?' && mask[i] != address[i]) return false;
  return true;
}

}  // namespace

extern "C" _netaddr dll_SearchUplink(const _netaddr& address, TNetList* nets) {
  if (address.point != 0) return _netaddr{address.zone, address.net, address.node, 0};

  char text[24];
  snprintf(text, sizeof text, "%u:%u/%u", address.zone, address.net, address.node);

  // Cleared before every read, so that parts missing from an uplink text are
  // 0 rather than left over from an earlier lookup.
  _netaddr result{};
  if (nets == nullptr) return result;
  for (const _TNet& net : *nets) {
    if (net.kind != kUplinkEntry) continue;
    if (!MaskMatches(kvx::FieldText(net.downlink_mask), text)) continue;
    ParseNNN(kvx::FieldString(net.uplink).c_str(), &result, 0);
    break;
  }
  return result;
}
