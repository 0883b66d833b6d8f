// The stored layout of JAM bases, shared by the area code and the checker:
// the base header, message headers and their subfields, index records.
#ifndef KVX_MSGAPI_JAM_FORMAT_H_
#define KVX_MSGAPI_JAM_FORMAT_H_

#include <cstring>
#include <string>
#include <vector>

#include "internal.h"

namespace kvx::msgapi::jam {

// Converts the records of a JAM base between stored bytes and structs, field by field at fixed
// offsets, so struct padding never reaches the stored form. Base and Header each pair a Parse with
// a Store; ParseSubfields and StoreSubfields do the same for the variable block of tagged strings,
// which FirstOf searches. No file is touched here: callers fill Base::raw or pass a buffer of
// kHdrSize bytes.
constexpr uint32_t kBaseSize = 1024;
constexpr uint32_t kHdrSize = 76;
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kDeleted = 0x80000000u;
constexpr uint32_t kTypeEcho = 0x01000000u, kTypeNet = 0x02000000u;
constexpr uint32_t kAttr2ReadTimer = 0x00000800u;  // MSGREADTMR's place
constexpr uint32_t kMaxSubfieldLen = 16u << 20;    // larger is taken as damage

enum : uint16_t {
  kOAddress = 0, kDAddress = 1, kSenderName = 2, kReceiverName = 3, kMsgId = 4, kReplyId = 5,
  kSubject = 6, kPid = 7, kTrace = 8, kEnclosedFile = 9, kEnclosedFreq = 11,
  kKludge = 2000, kSeenBy = 2001, kPath = 2002, kFlags = 2003, kTzUtc = 2004,
};

// Reads four bytes, so the caller must have that many; the zero after the letters counts too.
inline bool HasSignature(const unsigned char* p) {
  return p[0] == 'J' && p[1] == 'A' && p[2] == 'M' && p[3] == 0;
}

inline void PutSignature(unsigned char* p) {
  p[0] = 'J';
  p[1] = 'A';
  p[2] = 'M';
  p[3] = 0;
}

// Holds the whole record in raw beside four decoded values. Changes to those reach raw only
// through Store, and Parse needs raw filled first; it does not check the signature.
struct Base {
  unsigned char raw[kBaseSize];
  uint32_t mod_counter, active, base_num, high_water;

  void Parse() {
    mod_counter = Get32(raw + 8);
    active = Get32(raw + 12);
    base_num = Get32(raw + 20);
    if (base_num == 0) base_num = 1;  // some writers leave 0; numbers start at 1
    high_water = Get32(raw + 24);
  }
  // Bytes 28..1023 stay as other tools left them.
  void Store() {
    Put32(raw + 8, mod_counter);
    Put32(raw + 12, active);
    Put32(raw + 20, base_num);
    Put32(raw + 24, high_water);
  }
  // Zeroing comes first because it would wipe the signature, and Store last because it copies the
  // four values into raw.
  void Fresh(uint32_t created) {
    memset(raw, 0, sizeof raw);
    PutSignature(raw);
    Put32(raw + 4, created);
    Put32(raw + 16, kNone);  // no area password
    mod_counter = 1;
    active = 0;
    base_num = 1;
    high_water = 0;
    Store();
  }
};

// The fields cover every byte after the signature, so Parse followed by Store gives back the same
// 76 bytes.
struct Header {
  uint32_t subfield_len = 0, times_read = 0, msgid_crc = kNone, reply_crc = kNone;
  uint32_t reply_to = 0, reply_1st = 0, reply_next = 0;
  uint32_t date_written = 0, date_received = 0, date_processed = 0;
  uint32_t msg_num = 0, attr = 0, attr2 = 0, txt_offset = 0, txt_len = 0;
  uint32_t password_crc = kNone, cost = 0;
  uint16_t revision = 1, reserved = 0;

  // False when the signature is missing.
  bool Parse(const unsigned char* b) {
    // Tested before any assignment, so a failed Parse leaves the earlier values in place.
    if (!HasSignature(b)) return false;
    revision = Get16(b + 4);
    reserved = Get16(b + 6);
    subfield_len = Get32(b + 8);
    times_read = Get32(b + 12);
    msgid_crc = Get32(b + 16);
    reply_crc = Get32(b + 20);
    reply_to = Get32(b + 24);
    reply_1st = Get32(b + 28);
    reply_next = Get32(b + 32);
    date_written = Get32(b + 36);
    date_received = Get32(b + 40);
    date_processed = Get32(b + 44);
    msg_num = Get32(b + 48);
    attr = Get32(b + 52);
    attr2 = Get32(b + 56);
    txt_offset = Get32(b + 60);
    txt_len = Get32(b + 64);
    password_crc = Get32(b + 68);
    cost = Get32(b + 72);
    return true;
  }
  void Store(unsigned char* b) const {
    PutSignature(b);
    Put16(b + 4, revision);
    Put16(b + 6, reserved);
    Put32(b + 8, subfield_len);
    Put32(b + 12, times_read);
    Put32(b + 16, msgid_crc);
    Put32(b + 20, reply_crc);
    Put32(b + 24, reply_to);
    Put32(b + 28, reply_1st);
    Put32(b + 32, reply_next);
    Put32(b + 36, date_written);
    Put32(b + 40, date_received);
    Put32(b + 44, date_processed);
    Put32(b + 48, msg_num);
    Put32(b + 52, attr);
    Put32(b + 56, attr2);
    Put32(b + 60, txt_offset);
    Put32(b + 64, txt_len);
    Put32(b + 68, password_crc);
    Put32(b + 72, cost);
  }
};

struct Subfield {
  uint16_t lo = 0, hi = 0;
  std::string data;
};

// Splits a subfield block; false when a subfield runs past the block.
inline bool ParseSubfields(const unsigned char* p, uint32_t len, std::vector<Subfield>* out) {
  out->clear();
  uint32_t at = 0;
  while (at < len) {
    // Here at is below len, so the subtraction cannot wrap; one to seven leftover bytes cannot
    // hold a subfield's header.
    if (len - at < 8) return false;
    Subfield sf;
    sf.lo = Get16(p + at);
    sf.hi = Get16(p + at + 2);
    uint32_t n = Get32(p + at + 4);
    at += 8;
    // Comparing with the remainder avoids the overflow at + n could have. With len 20 and at 8, n
    // = 12 passes and ends the loop, while 13 fails; subfields already split stay in out.
    if (n > len - at) return false;
    sf.data.assign(reinterpret_cast<const char*>(p + at), n);
    at += n;
    out->push_back(std::move(sf));
  }
  return true;
}

// Each subfield takes 8 bytes plus its data, so "ab" gives 10; order and duplicates are kept.
inline std::string StoreSubfields(const std::vector<Subfield>& subs) {
  std::string out;
  for (const Subfield& sf : subs) {
    unsigned char h[8];
    Put16(h, sf.lo);
    Put16(h + 2, sf.hi);
    Put32(h + 4, uint32_t(sf.data.size()));
    out.append(reinterpret_cast<const char*>(h), 8);
    out += sf.data;
  }
  return out;
}

// Ignores hi. The result points into subs, so it must not outlive the vector or a change to it;
// null means no match.
inline const Subfield* FirstOf(const std::vector<Subfield>& subs, uint16_t lo) {
  for (const Subfield& sf : subs)
    if (sf.lo == lo) return &sf;
  return nullptr;
}

}  // namespace kvx::msgapi::jam

#endif  // KVX_MSGAPI_JAM_FORMAT_H_
