// The stored layout of Squish areas, shared by the area code and the
// checker: the base header, frame headers, index records, the stored message
// header (the lock on byte 0 of the .sqd is LockByte0 in internal.h).
#ifndef KVX_MSGAPI_SQUISH_FORMAT_H_
#define KVX_MSGAPI_SQUISH_FORMAT_H_

#include <fcntl.h>
#include <time.h>

#include <cerrno>
#include <string>

#include "internal.h"

namespace kvx::msgapi::squish {

// Converts between stored bytes and fields in both directions, working on memory only and touching
// no file. Base and Frame pair a Parse with a Store, StoreXmsg pairs with LoadXmsg, and HashOf
// derives its value from a message header. The offsets are written out as plain numbers on both
// sides of each pair, so a layout change has to be made in both alike.
constexpr uint32_t kFrameId = 0xAFAE4453u;
constexpr uint32_t kBaseSize = 256;
constexpr uint32_t kHdrSize = 28;
constexpr uint16_t kFrameNormal = 0, kFrameFree = 1, kFrameUpdate = 3;

// raw and the fields are two copies of one header. A changed field reaches raw only through Store,
// and bytes without a field of their own, such as the name at 24 to 103, survive a Parse and Store
// untouched.
struct Base {
  unsigned char raw[kBaseSize];
  uint32_t num_msg, high_msg, skip_msg, high_water, uid;
  uint32_t begin_frame, last_frame, free_frame, last_free_frame, end_frame;
  uint32_t max_msg;
  uint16_t len, sz_sqhdr;

  void Parse() {
    len = Get16(raw + 0);
    num_msg = Get32(raw + 4);
    high_msg = Get32(raw + 8);
    skip_msg = Get32(raw + 12);
    high_water = Get32(raw + 16);
    uid = Get32(raw + 20);
    begin_frame = Get32(raw + 104);
    last_frame = Get32(raw + 108);
    free_frame = Get32(raw + 112);
    last_free_frame = Get32(raw + 116);
    end_frame = Get32(raw + 120);
    max_msg = Get32(raw + 124);
    sz_sqhdr = Get16(raw + 130);
  }
  // len and sz_sqhdr are not written back, so raw keeps the values it already had for them.
  void Store() {
    Put32(raw + 4, num_msg);
    Put32(raw + 8, high_msg);
    Put32(raw + 12, skip_msg);
    Put32(raw + 16, high_water);
    Put32(raw + 20, uid);
    Put32(raw + 104, begin_frame);
    Put32(raw + 108, last_frame);
    Put32(raw + 112, free_frame);
    Put32(raw + 116, last_free_frame);
    Put32(raw + 120, end_frame);
    Put32(raw + 124, max_msg);
  }
  // The checks other tools make; a header failing them is never written.
  bool Valid() const {
    // The sum is taken in 64 bits: with uid at 0xFFFFFFFF a 32-bit uid + 1 would wrap to 0 and
    // refuse every area holding messages. Frame offsets of 0 pass, as a fresh header needs.
    return len >= kBaseSize && len < 1024 && num_msg == high_msg && num_msg <= uint64_t(uid) + 1 &&
           num_msg <= 1000000 && end_frame >= kBaseSize && begin_frame <= end_frame &&
           last_frame <= end_frame && free_frame <= end_frame && last_free_frame <= end_frame &&
           sz_sqhdr >= kHdrSize && sz_sqhdr <= 1024;
  }
  // Fills raw for an empty area and ends with Parse, so that both copies agree: uid 1, end_frame
  // 256, no messages and no frames.
  void Fresh(const std::string& name) {
    memset(raw, 0, sizeof raw);
    Put16(raw + 0, kBaseSize);
    Put32(raw + 20, 1);
    CopyField(reinterpret_cast<char*>(raw + 24), name.c_str(), 80);
    Put32(raw + 120, kBaseSize);
    Put16(raw + 130, kHdrSize);
    Parse();
  }
};

struct Frame {
  uint32_t id = kFrameId, next = 0, prev = 0, frame_length = 0, msg_length = 0, clen = 0;
  uint16_t type = kFrameNormal;

  // Accepts whatever id and type the bytes hold; comparing id with kFrameId is left to the caller.
  void Parse(const unsigned char* b) {
    id = Get32(b);
    next = Get32(b + 4);
    prev = Get32(b + 8);
    frame_length = Get32(b + 12);
    msg_length = Get32(b + 16);
    clen = Get32(b + 20);
    type = Get16(b + 24);
  }
  void Store(unsigned char* b) const {
    Put32(b, id);
    Put32(b + 4, next);
    Put32(b + 8, prev);
    Put32(b + 12, frame_length);
    Put32(b + 16, msg_length);
    Put32(b + 20, clen);
    Put16(b + 24, type);
    // Clears the last two of the kHdrSize bytes (26 + 2 = 28), so no leftover buffer content gets
    // stored.
    Put16(b + 26, 0);
  }
};

struct Idx {
  uint32_t ofs, umsgid, hash;
};

// b needs room for 238 bytes: the last field is 20 bytes long and starts at 218.
inline void StoreXmsg(const XMSG& x, unsigned char* b) {
  Put32(b + 0, x.attr);
  memcpy(b + 4, x.from, 36);
  memcpy(b + 40, x.to, 36);
  memcpy(b + 76, x.subj, 72);
  const NETADDR* a[2] = {&x.orig, &x.dest};
  // Each address takes 8 bytes, which puts orig at 148 to 155 and dest at 156 to 163.
  for (int i = 0; i < 2; ++i) {
    Put16(b + 148 + 8 * i, a[i]->zone);
    Put16(b + 150 + 8 * i, a[i]->net);
    Put16(b + 152 + 8 * i, a[i]->node);
    Put16(b + 154 + 8 * i, a[i]->point);
  }
  Put16(b + 164, x.date_written.date);
  Put16(b + 166, x.date_written.time);
  Put16(b + 168, x.date_arrived.date);
  Put16(b + 170, x.date_arrived.time);
  Put16(b + 172, uint16_t(x.utc_ofs));
  Put32(b + 174, x.replyto);
  // Nine replies fill 178 to 213; a larger MAX_REPLY would run into umsgid at 214.
  for (int i = 0; i < MAX_REPLY; ++i) Put32(b + 178 + 4 * i, x.replies[i]);
  Put32(b + 214, x.umsgid);
  memcpy(b + 218, x.__ftsc_date, 20);
}

inline void LoadXmsg(const unsigned char* b, XMSG* x) {
  x->attr = Get32(b);
  memcpy(x->from, b + 4, 36);
  memcpy(x->to, b + 40, 36);
  memcpy(x->subj, b + 76, 72);
  NETADDR* a[2] = {&x->orig, &x->dest};
  for (int i = 0; i < 2; ++i) {
    a[i]->zone = Get16(b + 148 + 8 * i);
    a[i]->net = Get16(b + 150 + 8 * i);
    a[i]->node = Get16(b + 152 + 8 * i);
    a[i]->point = Get16(b + 154 + 8 * i);
  }
  x->date_written = {Get16(b + 164), Get16(b + 166)};
  x->date_arrived = {Get16(b + 168), Get16(b + 170)};
  // The cast restores the sign: -60 is stored as 0xFFC4, which reads as 65476 without it.
  x->utc_ofs = int16_t(Get16(b + 172));
  x->replyto = Get32(b + 174);
  for (int i = 0; i < MAX_REPLY; ++i) x->replies[i] = Get32(b + 178 + 4 * i);
  x->umsgid = Get32(b + 214);
  memcpy(x->__ftsc_date, b + 218, 20);
  // Stored texts need not be terminated; ours always are.
  x->from[35] = x->to[35] = x->subj[71] = x->__ftsc_date[19] = '\0';
}

// Depends on both the recipient and MSGREAD, so a value computed before either changes is stale.
inline uint32_t HashOf(const XMSG& x) {
  return SquishHash(x.to) | ((x.attr & MSGREAD) ? 0x80000000u : 0);
}

}  // namespace kvx::msgapi::squish

#endif  // KVX_MSGAPI_SQUISH_FORMAT_H_
