// FidoNet type 2+ packets as a point's mailer sends them to its node, and
// the messages of a packet a tosser packed: for the tests that run Debian's
// crashmail beside kvx_com.
#ifndef KVX_BATCH_TESTS_FTN_PACKET_H_
#define KVX_BATCH_TESTS_FTN_PACKET_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "msgapi.h"

namespace kvx::testing {

inline const char kCrashmail[] = "/usr/bin/crashmail";

#pragma pack(push, 1)
// A type 2+ packet header (58 bytes).
struct PacketHeader {
  uint16_t orig_node, dest_node, year, month, day, hour, minute, second, baud, version;
  uint16_t orig_net, dest_net;
  uint8_t product_lo, revision_major;
  char password[8];
  uint16_t q_orig_zone, q_dest_zone, aux_net, cw_copy;
  uint8_t product_hi, revision_minor;
  uint16_t cw, orig_zone, dest_zone, orig_point, dest_point;
  uint32_t product_data;
};
// The fixed part of a packed message.
struct PackedMessage {
  uint16_t type, orig_node, dest_node, orig_net, dest_net, attr, cost;
  char date[20];
};
#pragma pack(pop)
static_assert(sizeof(PacketHeader) == 58);
static_assert(sizeof(PackedMessage) == 34);

inline std::string Raw(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// A packet from the point 2:240/100.7 to its node with one netmail.
inline std::string RequestPacket(const std::string& to, const std::string& subject,
                          const std::string& text) {
  PacketHeader h{};
  h.orig_node = h.dest_node = 100;
  h.orig_net = h.dest_net = 240;
  h.year = 2026;
  h.month = 11;  // 0-based: December
  h.day = 15;
  h.version = 2;
  h.q_orig_zone = h.q_dest_zone = h.orig_zone = h.dest_zone = 2;
  h.cw = 0x0001;
  h.cw_copy = 0x0100;
  h.orig_point = 7;
  PackedMessage m{};
  m.type = 2;
  m.orig_node = m.dest_node = 100;
  m.orig_net = m.dest_net = 240;
  m.attr = MSGPRIVATE;
  memcpy(m.date, "15 Dec 26  18:00:00", 19);
  std::string p = Raw(&h, sizeof h) + Raw(&m, sizeof m);
  for (const std::string& s : {to, std::string("Anna Beispiel"), subject, text})
    p += s + '\0';
  return p + std::string(2, '\0');
}

struct Unpacked {
  PacketHeader hdr{};
  PackedMessage msg{};
  std::string to, from, subj, text;
};

// The messages of a packet; stops at the first that does not parse.
inline std::vector<Unpacked> Unpack(const std::string& pkt) {
  std::vector<Unpacked> out;
  if (pkt.size() < sizeof(PacketHeader)) return out;
  PacketHeader hdr;
  memcpy(&hdr, pkt.data(), sizeof hdr);
  size_t pos = sizeof hdr;
  auto next = [&](std::string* s) {
    size_t end = pkt.find('\0', pos);
    if (end == std::string::npos) return false;
    *s = pkt.substr(pos, end - pos);
    pos = end + 1;
    return true;
  };
  while (pos + sizeof(PackedMessage) <= pkt.size()) {
    Unpacked u;
    u.hdr = hdr;
    memcpy(&u.msg, pkt.data() + pos, sizeof u.msg);
    if (u.msg.type != 2) break;
    pos += sizeof u.msg;
    if (!next(&u.to) || !next(&u.from) || !next(&u.subj) || !next(&u.text)) break;
    out.push_back(u);
  }
  return out;
}

}  // namespace kvx::testing

#endif  // KVX_BATCH_TESTS_FTN_PACKET_H_
