// Fuzz target: the uplink lookup over network entries of arbitrary bytes
// (as setup.net may hold them), for an address taken from the input.
#include <cstdint>
#include <cstring>

#include "kvxsub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  _netaddr address{};
  if (size < sizeof address) return 0;
  memcpy(&address, data, sizeof address);
  data += sizeof address;
  size -= sizeof address;

  TNetList nets;
  while (size > 0) {
    auto* net = new _TNet;
    memset(net, 0, sizeof *net);
    const size_t n = size < sizeof *net ? size : sizeof *net;
    memcpy(net, data, n);
    nets.PushBack(net);
    data += n;
    size -= n;
  }
  const _netaddr r = dll_SearchUplink(address, &nets);
  if (address.point != 0 && (r.zone != address.zone || r.point != 0)) __builtin_trap();
  return 0;
}
