// Pieces of the JAM layer that tests and tools look at directly.
#ifndef KVX_MSGAPI_JAM_H_
#define KVX_MSGAPI_JAM_H_

#include <cstdint>
#include <string_view>

namespace kvx::msgapi {

// The name checksum of JAM indexes: reflected CRC-32 (0xEDB88320), register
// preset to all ones, no final inversion, A-Z folded to lower case first.
uint32_t JamCrc(std::string_view text);

// Attribute words: the MsgAPI bits (XMSG.attr) to the JAM header's bits and
// back. Bits without a counterpart on the other side are dropped.
uint32_t JamAttrFromXmsg(uint32_t xmsg_attr);
uint32_t XmsgAttrFromJam(uint32_t jam_attr);
// The JAM bits that have a MsgAPI counterpart.
uint32_t JamMappedBits();

}  // namespace kvx::msgapi

#endif  // KVX_MSGAPI_JAM_H_
