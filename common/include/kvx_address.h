// FidoNet address in numeric form: zone, net, node, point.
//
// This is the message base's own address type (NETADDR); the message-base
// library and every other part of Korvex share this one definition.
#ifndef KVX_COMMON_ADDRESS_H_
#define KVX_COMMON_ADDRESS_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)
struct _netaddr {
  uint16_t zone;
  uint16_t net;
  uint16_t node;
  uint16_t point;
};
#pragma pack(pop)

typedef struct _netaddr NETADDR;

// The value that ParseNNN stores for "All"/"World" when wildcards are asked for.
#define KVX_ADDR_ALL ((uint16_t)0xDD6D)

#ifdef __cplusplus
}  // extern "C"
static_assert(sizeof(_netaddr) == 8, "_netaddr is four 16-bit words");
#endif

#endif  // KVX_COMMON_ADDRESS_H_
