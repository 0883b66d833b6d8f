// Squish areas: <base>.sqd (a 256-byte header and a chain of frames) and
// <base>.sqi (12-byte index records, one per message).
//
// The index is the only thing kept in memory. Every structural change runs
// under the record lock on byte 0 of the .sqd file, re-reads the header first,
// and writes a frame completely before anything points to it, so a failed
// write leaves the area as it was.
//
// Where this layer differs from the husky library on purpose:
// - the error word is cleared on success;
// - high_water stays a UMSGID when messages are killed;
// - a damaged area is still opened; each message is checked when it is opened,
//   intact ones stay readable and nothing is written into a damaged base;
// - MSGAREA_CREATE on an existing base opens it instead of failing;
// - netmail gets INTL/FMPT/TOPT control lines, as in *.MSG areas, so that a
//   tosser routes a letter to a point correctly.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "internal.h"

namespace kvx::msgapi {
namespace {

constexpr uint32_t kFrameId = 0xAFAE4453u;
constexpr uint32_t kBaseSize = 256;
constexpr uint32_t kHdrSize = 28;
constexpr uint16_t kFrameNormal = 0, kFrameFree = 1, kFrameUpdate = 3;
constexpr int kLockWaitMs = 5000;  // what the other Squish tools wait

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
    return len >= kBaseSize && len < 1024 && num_msg == high_msg && num_msg <= uint64_t(uid) + 1 &&
           num_msg <= 1000000 && end_frame >= kBaseSize && begin_frame <= end_frame &&
           last_frame <= end_frame && free_frame <= end_frame && last_free_frame <= end_frame &&
           sz_sqhdr >= kHdrSize && sz_sqhdr <= 1024;
  }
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
    Put16(b + 26, 0);
  }
};

struct Idx {
  uint32_t ofs, umsgid, hash;
};

void StoreXmsg(const XMSG& x, unsigned char* b) {
  Put32(b + 0, x.attr);
  memcpy(b + 4, x.from, 36);
  memcpy(b + 40, x.to, 36);
  memcpy(b + 76, x.subj, 72);
  const NETADDR* a[2] = {&x.orig, &x.dest};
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
  for (int i = 0; i < MAX_REPLY; ++i) Put32(b + 178 + 4 * i, x.replies[i]);
  Put32(b + 214, x.umsgid);
  memcpy(b + 218, x.__ftsc_date, 20);
}

void LoadXmsg(const unsigned char* b, XMSG* x) {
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
  x->utc_ofs = int16_t(Get16(b + 172));
  x->replyto = Get32(b + 174);
  for (int i = 0; i < MAX_REPLY; ++i) x->replies[i] = Get32(b + 178 + 4 * i);
  x->umsgid = Get32(b + 214);
  memcpy(x->__ftsc_date, b + 218, 20);
  // Stored texts need not be terminated; ours always are.
  x->from[35] = x->to[35] = x->subj[71] = x->__ftsc_date[19] = '\0';
}

uint32_t HashOf(const XMSG& x) {
  return SquishHash(x.to) | ((x.attr & MSGREAD) ? 0x80000000u : 0);
}

class SquishArea;

class SquishMsg : public MsgImpl {
 public:
  SquishMsg(SquishArea* a, uint16_t mode, uint32_t num);
  uint32_t Read(XMSG* msg, uint32_t ofs, uint32_t bytes, unsigned char* text, uint32_t clen,
                unsigned char* ctxt) override;
  int16_t Write(uint16_t append, const XMSG* msg, const unsigned char* text, uint32_t textlen,
                uint32_t totlen, uint32_t clen, const unsigned char* ctxt) override;
  uint32_t TextLen() override;
  uint32_t CtrlLen() override;

  uint32_t frame_ofs = 0;  // 0 until a new message has its frame
  Frame fh;
  UMSGID umsgid = 0;

 private:
  bool LoadCtrl();
  bool ComputeTextLen();
  uint64_t TextStart() const;

  SquishArea* sq_;
  bool ctrl_loaded_ = false;
  std::string ctrl_;
  bool text_len_known_ = false;
  uint32_t text_len_ = 0;
};

class SquishArea : public AreaImpl {
 public:
  SquishArea(std::string name, bool echo) : AreaImpl(MSGTYPE_SQUISH, echo), name_(std::move(name)) {}
  ~SquishArea() override { ReleaseFileLock(); }

  bool Open(uint16_t mode);

  // ---- Locking ----
  // The record lock on byte 0 of the .sqd, as an open-file-description lock:
  // it conflicts with the classic fcntl locks of other tools, and also with a
  // second handle of this process.
  bool TakeFileLock() {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    for (int waited = 0;; waited += 10) {
      if (fcntl(sqd_.fd(), F_OFD_SETLK, &fl) == 0) return true;
      if (errno != EAGAIN && errno != EACCES && errno != EINTR) return Fail<bool>(MERR_SHARE, false);
      if (waited >= kLockWaitMs) return Fail<bool>(MERR_SHARE, false);
      struct timespec ts {0, 10 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }
  void ReleaseFileLock() {
    if (!file_locked_ || !sqd_.ok()) return;
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    fcntl(sqd_.fd(), F_OFD_SETLK, &fl);
    file_locked_ = false;
  }

  // Runs `op` under the base lock with a fresh header; MsgLock holds it longer.
  template <typename F>
  int16_t Exclusive(F op) {
    if (read_only_) return Fail<int16_t>(MERR_EACCES, -1);
    bool mine = depth_ == 0;
    if (mine) {
      if (!TakeFileLock()) return -1;
      file_locked_ = true;
    }
    int16_t rc = Refresh() ? 0 : -1;
    if (rc == 0 && damaged_) rc = Fail<int16_t>(MERR_BADF, -1);
    if (rc == 0) rc = op();
    if (mine) ReleaseFileLock();
    return rc;
  }

  int16_t Lock() override {
    if (depth_ == 0) {
      if (!TakeFileLock()) return -1;
      file_locked_ = true;
      if (!Refresh()) {
        ReleaseFileLock();
        return -1;
      }
    }
    ++depth_;
    handle.locked = 1;
    return 0;
  }

  int16_t Unlock() override {
    if (depth_ > 0 && --depth_ == 0) ReleaseFileLock();
    handle.locked = depth_ > 0;
    return 0;
  }

  // ---- Header and index ----
  // Re-reads the header; the index only when the header changed.
  bool Refresh() {
    unsigned char raw[kBaseSize];
    if (!sqd_.ReadAt(0, raw, kBaseSize)) return Fail<bool>(MERR_BADF, false);
    if (loaded_ && memcmp(raw, base_.raw, kBaseSize) == 0) return true;
    Base b;
    memcpy(b.raw, raw, kBaseSize);
    b.Parse();
    if (!b.Valid()) return Fail<bool>(MERR_BADF, false);
    std::vector<unsigned char> buf(size_t(b.num_msg) * 12);
    long got = sqi_.ReadSome(0, buf.data(), buf.size());
    if (got < 0) return Fail<bool>(MERR_BADF, false);
    idx_.resize(size_t(got) / 12);
    for (size_t i = 0; i < idx_.size(); ++i) {
      const unsigned char* p = buf.data() + i * 12;
      idx_[i] = {Get32(p), Get32(p + 4), Get32(p + 8)};
    }
    damaged_ = idx_.size() < b.num_msg;
    base_ = b;
    loaded_ = true;
    SyncCounts();
    return true;
  }

  void SyncCounts() {
    handle.num_msg = base_.num_msg;
    handle.high_msg = base_.num_msg;
    handle.high_water = base_.high_water;
    if (handle.cur_msg > handle.num_msg) handle.cur_msg = handle.num_msg;
  }

  bool WriteBase() {
    base_.Store();
    if (!sqd_.WriteAt(0, base_.raw, kBaseSize)) return Fail<bool>(MERR_NODS, false);
    SyncCounts();
    return true;
  }

  bool WriteIdx(uint32_t i) {
    unsigned char b[12];
    Put32(b, idx_[i].ofs);
    Put32(b + 4, idx_[i].umsgid);
    Put32(b + 8, idx_[i].hash);
    return sqi_.WriteAt(uint64_t(i) * 12, b, 12) || Fail<bool>(MERR_NODS, false);
  }

  // ---- Frames ----
  bool ReadFrame(uint32_t ofs, Frame* f) {
    unsigned char b[kHdrSize];
    int64_t size = sqd_.Size();
    if (ofs < kBaseSize || size < 0 || uint64_t(ofs) + base_.sz_sqhdr > uint64_t(size) ||
        !sqd_.ReadAt(ofs, b, kHdrSize))
      return Fail<bool>(MERR_BADF, false);
    f->Parse(b);
    if (f->id != kFrameId) return Fail<bool>(MERR_BADF, false);
    return true;
  }
  bool WriteFrame(uint32_t ofs, const Frame& f) {
    unsigned char b[kHdrSize];
    f.Store(b);
    return sqd_.WriteAt(ofs, b, kHdrSize) || Fail<bool>(MERR_NODS, false);
  }
  bool SetNext(uint32_t ofs, uint32_t next) {
    Frame f;
    if (!ReadFrame(ofs, &f)) return false;
    f.next = next;
    return WriteFrame(ofs, f);
  }
  bool SetPrev(uint32_t ofs, uint32_t prev) {
    Frame f;
    if (!ReadFrame(ofs, &f)) return false;
    f.prev = prev;
    return WriteFrame(ofs, f);
  }

  // A frame of at least `need` data bytes: first fit from the free chain,
  // else new space at the end. Nothing on disk changes here.
  bool FindFrame(uint32_t need, uint32_t* ofs, Frame* f, bool* reused) {
    uint32_t prev = 0;
    uint64_t limit = (uint64_t(base_.end_frame) - kBaseSize) / kHdrSize + 1;
    for (uint32_t at = base_.free_frame; at != 0; limit--) {
      if (limit == 0 || !ReadFrame(at, f) || f->type != kFrameFree || f->prev != prev ||
          f->next == at || f->next > base_.end_frame)
        return Fail<bool>(MERR_BADF, false);
      if (f->frame_length >= need) {
        *ofs = at;
        *reused = true;
        return true;
      }
      prev = at;
      at = f->next;
    }
    uint64_t end = uint64_t(base_.end_frame) + base_.sz_sqhdr + need;
    if (end > 0xFFFFFFFFu) return Fail<bool>(MERR_NODS, false);
    *ofs = base_.end_frame;
    *f = Frame{};
    f->frame_length = need;
    *reused = false;
    return true;
  }

  // Takes a reused frame off the free chain.
  bool UnlinkFree(const Frame& f) {
    if (f.prev != 0) {
      if (!SetNext(f.prev, f.next)) return false;
    } else {
      base_.free_frame = f.next;
    }
    if (f.next != 0) {
      if (!SetPrev(f.next, f.prev)) return false;
    } else {
      base_.last_free_frame = f.prev;
    }
    return true;
  }

  // Appends a frame to the tail of the free chain.
  bool AddFree(uint32_t ofs, Frame f) {
    f.type = kFrameFree;
    f.msg_length = f.clen = 0;
    f.next = 0;
    f.prev = base_.last_free_frame;
    if (base_.last_free_frame != 0) {
      if (!SetNext(base_.last_free_frame, ofs)) return false;
    } else {
      base_.free_frame = ofs;
    }
    base_.last_free_frame = ofs;
    return WriteFrame(ofs, f);
  }

  // Writes a message into a new frame and links it: appended as the last
  // message (replace == 0) or in place of message `replace`.
  int16_t Store(SquishMsg* m, const XMSG& hdr, const std::string& ctrl, const unsigned char* text,
                uint32_t textlen, uint32_t totlen, uint32_t replace) {
    return Exclusive([&]() -> int16_t {
      if (replace > base_.num_msg) replace = 0;
      if (replace == 0 && base_.uid == 0xFFFFFFFFu) return Fail<int16_t>(MERR_LIMIT, -1);
      uint32_t body = uint32_t(std::max(totlen, textlen));
      uint64_t need64 = uint64_t(XMSG_SIZE) + ctrl.size() + body;
      if (need64 > 0x7FFFFFFF) return Fail<int16_t>(MERR_TOOBIG, -1);
      uint32_t need = uint32_t(need64);
      uint32_t ofs;
      Frame f;
      bool reused;
      if (!FindFrame(need, &ofs, &f, &reused)) return -1;
      Frame old;
      uint32_t old_ofs = 0;
      if (replace != 0) {
        old_ofs = idx_[replace - 1].ofs;
        if (!ReadFrame(old_ofs, &old)) return -1;
      }
      XMSG x = hdr;
      x.attr |= MSGUID;
      x.umsgid = replace ? idx_[replace - 1].umsgid : base_.uid;
      // Data first, frame header next: a failure leaves a free frame free.
      std::vector<unsigned char> data(XMSG_SIZE + ctrl.size() + textlen);
      StoreXmsg(x, data.data());
      memcpy(data.data() + XMSG_SIZE, ctrl.data(), ctrl.size());
      if (textlen) memcpy(data.data() + XMSG_SIZE + ctrl.size(), text, textlen);
      uint64_t data_ofs = uint64_t(ofs) + base_.sz_sqhdr;
      if (!sqd_.WriteAt(data_ofs, data.data(), data.size())) return Fail<int16_t>(MERR_NODS, -1);
      if (!reused && need > data.size()) {
        unsigned char zero = 0;  // reserve the rest of the frame
        if (!sqd_.WriteAt(data_ofs + need - 1, &zero, 1)) return Fail<int16_t>(MERR_NODS, -1);
      }
      if (reused && !UnlinkFree(f)) return -1;
      Frame nf = f;
      nf.id = kFrameId;
      nf.msg_length = need;
      nf.clen = uint32_t(ctrl.size());
      nf.type = kFrameNormal;
      nf.prev = replace ? old.prev : base_.last_frame;
      nf.next = replace ? old.next : 0;
      if (!WriteFrame(ofs, nf)) return -1;
      if (!reused) base_.end_frame = uint32_t(data_ofs + need);
      if (replace != 0) {
        idx_[replace - 1].ofs = ofs;
        idx_[replace - 1].hash = HashOf(x);
        if (!WriteIdx(replace - 1)) return -1;
        if (nf.prev) {
          if (!SetNext(nf.prev, ofs)) return -1;
        } else {
          base_.begin_frame = ofs;
        }
        if (nf.next) {
          if (!SetPrev(nf.next, ofs)) return -1;
        } else {
          base_.last_frame = ofs;
        }
        if (!AddFree(old_ofs, old)) return -1;
      } else {
        idx_.push_back({ofs, x.umsgid, HashOf(x)});
        if (!WriteIdx(uint32_t(idx_.size() - 1))) {
          idx_.pop_back();
          return -1;
        }
        if (base_.last_frame != 0 && !SetNext(base_.last_frame, ofs)) return -1;
        if (base_.begin_frame == 0) base_.begin_frame = ofs;
        base_.last_frame = ofs;
        ++base_.num_msg;
        ++base_.high_msg;
        ++base_.uid;
      }
      if (!WriteBase()) return -1;
      m->frame_ofs = ofs;
      m->fh = nf;
      m->umsgid = x.umsgid;
      m->num = replace ? replace : base_.num_msg;
      return 0;
    });
  }

  // ---- Area calls ----
  MsgImpl* OpenMsg(uint16_t mode, uint32_t num) override;

  int16_t Kill(uint32_t num) override {
    return Exclusive([&]() -> int16_t {
      if (num == 0 || num > base_.num_msg) return Fail<int16_t>(MERR_NOENT, -1);
      uint32_t ofs = idx_[num - 1].ofs;
      Frame f;
      if (!ReadFrame(ofs, &f)) return -1;
      if (f.type != kFrameNormal) return Fail<int16_t>(MERR_BADMSG, -1);
      if (f.prev) {
        if (!SetNext(f.prev, f.next)) return -1;
      } else {
        base_.begin_frame = f.next;
      }
      if (f.next) {
        if (!SetPrev(f.next, f.prev)) return -1;
      } else {
        base_.last_frame = f.prev;
      }
      if (!AddFree(ofs, f)) return -1;
      idx_.erase(idx_.begin() + (num - 1));
      std::vector<unsigned char> buf((idx_.size() - (num - 1)) * 12);
      for (size_t i = num - 1; i < idx_.size(); ++i) {
        unsigned char* p = buf.data() + (i - (num - 1)) * 12;
        Put32(p, idx_[i].ofs);
        Put32(p + 4, idx_[i].umsgid);
        Put32(p + 8, idx_[i].hash);
      }
      if (!sqi_.WriteAt(uint64_t(num - 1) * 12, buf.data(), buf.size()) ||
          ftruncate(sqi_.fd(), off_t(idx_.size() * 12)) != 0)
        return Fail<int16_t>(MERR_NODS, -1);
      --base_.num_msg;
      --base_.high_msg;
      if (handle.cur_msg >= num && handle.cur_msg > 0) --handle.cur_msg;
      return WriteBase() ? 0 : -1;
    });
  }

  UMSGID MsgnToUid(uint32_t num) override {
    if (num == 0 || num > idx_.size()) return Fail<UMSGID>(MERR_NOENT, 0);
    return idx_[num - 1].umsgid;
  }

  uint32_t UidToMsgn(UMSGID uid, uint16_t type) override {
    auto it = std::lower_bound(idx_.begin(), idx_.end(), uid,
                               [](const Idx& e, UMSGID u) { return e.umsgid < u; });
    uint32_t pos = uint32_t(it - idx_.begin());
    bool exact = it != idx_.end() && it->umsgid == uid;
    if (exact) return pos + 1;
    if (type == UID_NEXT && it != idx_.end()) return pos + 1;
    if (type == UID_PREV && pos > 0) return pos;
    return Fail<uint32_t>(MERR_NOENT, 0);
  }

  uint32_t GetHighWater() override {
    if (!Refresh()) return UINT32_MAX;
    if (base_.high_water == 0) return 0;
    uint32_t n = UidToMsgn(base_.high_water, UID_PREV);
    msgapierr = MERR_NONE;
    return n;
  }

  int16_t SetHighWater(uint32_t num) override {
    return Exclusive([&]() -> int16_t {
      if (num > base_.num_msg) return Fail<int16_t>(MERR_NOENT, -1);
      base_.high_water = num ? idx_[num - 1].umsgid : 0;
      return WriteBase() ? 0 : -1;
    });
  }

  void UpdateHash(UMSGID uid, uint32_t hash) {
    Exclusive([&]() -> int16_t {
      uint32_t n = UidToMsgn(uid, UID_EXACT);
      if (n != 0) {
        idx_[n - 1].hash = hash;
        WriteIdx(n - 1);
      }
      return 0;
    });
  }

  UMSGID GetNextUid() override { return Refresh() ? base_.uid : 0; }

  uint32_t GetHash(uint32_t num) override {
    if (num == 0 || num > idx_.size()) return Fail<uint32_t>(MERR_NOENT, 0);
    return idx_[num - 1].hash;
  }

  // Refreshes without the lock for readers (other programs may have written).
  bool RefreshForRead() { return depth_ > 0 || Refresh(); }

  const Base& base() const { return base_; }
  const std::vector<Idx>& idx() const { return idx_; }
  File& sqd() { return sqd_; }
  bool damaged() const { return damaged_; }
  bool read_only() const { return read_only_; }

 private:
  std::string name_;
  File sqd_, sqi_;
  Base base_{};
  std::vector<Idx> idx_;
  bool loaded_ = false, damaged_ = false, read_only_ = false, file_locked_ = false;
  int depth_ = 0;
};

SquishMsg::SquishMsg(SquishArea* a, uint16_t mode, uint32_t num)
    : MsgImpl(a, mode, num), sq_(a) {}

bool SquishArea::Open(uint16_t mode) {
  std::string sqd = name_ + ".sqd", sqi = name_ + ".sqi";
  mode_t perm = handle.isecho ? 0666 : 0660;
  bool create = false;
  if (mode != MSGAREA_NORMAL && access(sqd.c_str(), F_OK) != 0) {
    for (size_t pos = name_.find('/', 1); pos != std::string::npos; pos = name_.find('/', pos + 1))
      mkdir(name_.substr(0, pos).c_str(), 0755);
    int fd = open(sqd.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, perm);
    if (fd >= 0) {
      sqd_ = File(fd);
      create = true;
    } else if (errno != EEXIST) {
      return Fail<bool>(MERR_NOENT, false);
    }
  }
  if (!create) {
    sqd_ = File(open(sqd.c_str(), O_RDWR | O_CLOEXEC));
    if (!sqd_.ok() && (errno == EACCES || errno == EROFS)) {
      sqd_ = File(open(sqd.c_str(), O_RDONLY | O_CLOEXEC));
      read_only_ = true;
    }
    if (!sqd_.ok()) return Fail<bool>(errno == ENOENT ? MERR_NOENT : MERR_EACCES, false);
  }
  int iflags = (read_only_ ? O_RDONLY : O_RDWR) | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0);
  sqi_ = File(open(sqi.c_str(), iflags, perm));
  if (!sqi_.ok()) return Fail<bool>(errno == ENOENT ? MERR_NOENT : MERR_EACCES, false);
  if (create) {
    Base b;
    b.Fresh(name_);
    if (!sqd_.WriteAt(0, b.raw, kBaseSize)) {
      unlink(sqd.c_str());
      return Fail<bool>(MERR_NODS, false);
    }
  }
  return Refresh();
}

MsgImpl* SquishArea::OpenMsg(uint16_t mode, uint32_t num) {
  if (!RefreshForRead()) return nullptr;
  if (mode == MOPEN_CREATE) {
    if (read_only_) return Fail<MsgImpl*>(MERR_EACCES, nullptr);
    if (damaged_) return Fail<MsgImpl*>(MERR_BADF, nullptr);
    return new SquishMsg(this, mode, num <= base_.num_msg ? num : 0);
  }
  if (mode != MOPEN_READ && read_only_) return Fail<MsgImpl*>(MERR_EACCES, nullptr);
  uint32_t n = Resolve(num);
  if (n == 0 || n > base_.num_msg) {
    if (n == 0) handle.cur_msg = 0;
    return Fail<MsgImpl*>(MERR_NOENT, nullptr);
  }
  // The position moves even past a damaged message, so that a reader walking
  // with MSGNUM_NEXT gets beyond it.
  handle.cur_msg = n;
  if (n > idx_.size()) return Fail<MsgImpl*>(MERR_BADF, nullptr);
  const Idx& e = idx_[n - 1];
  if (e.ofs == 0) return Fail<MsgImpl*>(MERR_SHARE, nullptr);  // being written now
  Frame f;
  if (!ReadFrame(e.ofs, &f)) return nullptr;
  if (f.type == kFrameFree) return Fail<MsgImpl*>(MERR_BADMSG, nullptr);
  if (f.type == kFrameUpdate) return Fail<MsgImpl*>(MERR_SHARE, nullptr);
  int64_t size = sqd_.Size();
  if (f.type != kFrameNormal || f.msg_length < XMSG_SIZE || f.msg_length > f.frame_length ||
      f.clen > f.msg_length - XMSG_SIZE ||
      uint64_t(e.ofs) + base_.sz_sqhdr + f.msg_length > uint64_t(size))
    return Fail<MsgImpl*>(MERR_BADF, nullptr);
  auto* m = new SquishMsg(this, mode, n);
  m->frame_ofs = e.ofs;
  m->fh = f;
  m->umsgid = e.umsgid;
  return m;
}

uint64_t SquishMsg::TextStart() const {
  return uint64_t(frame_ofs) + sq_->base().sz_sqhdr + XMSG_SIZE + fh.clen;
}

bool SquishMsg::LoadCtrl() {
  if (ctrl_loaded_) return true;
  ctrl_.resize(fh.clen);
  if (fh.clen && !sq_->sqd().ReadAt(uint64_t(frame_ofs) + sq_->base().sz_sqhdr + XMSG_SIZE,
                                    ctrl_.data(), fh.clen))
    return Fail<bool>(MERR_BADF, false);
  ctrl_.resize(strnlen(ctrl_.c_str(), ctrl_.size()));
  ctrl_loaded_ = true;
  return true;
}

bool SquishMsg::ComputeTextLen() {
  if (text_len_known_) return true;
  uint64_t start = TextStart();
  uint64_t end = uint64_t(frame_ofs) + sq_->base().sz_sqhdr + fh.msg_length;
  unsigned char buf[256];
  while (end > start) {
    size_t n = size_t(std::min<uint64_t>(sizeof buf, end - start));
    if (!sq_->sqd().ReadAt(end - n, buf, n)) return Fail<bool>(MERR_BADF, false);
    size_t k = n;
    while (k > 0 && buf[k - 1] == 0) --k;
    end -= n - k;
    if (k > 0) break;
  }
  text_len_ = uint32_t(end - start);
  text_len_known_ = true;
  return true;
}

uint32_t SquishMsg::TextLen() {
  if (frame_ofs == 0) return Fail<uint32_t>(MERR_EACCES, UINT32_MAX);
  return ComputeTextLen() ? text_len_ : UINT32_MAX;
}

uint32_t SquishMsg::CtrlLen() {
  if (frame_ofs == 0) return Fail<uint32_t>(MERR_EACCES, UINT32_MAX);
  return LoadCtrl() ? uint32_t(ctrl_.size() + 1) : UINT32_MAX;
}

uint32_t SquishMsg::Read(XMSG* msg, uint32_t ofs, uint32_t bytes, unsigned char* text,
                         uint32_t clen, unsigned char* ctxt) {
  if (frame_ofs == 0) return Fail<uint32_t>(MERR_EACCES, UINT32_MAX);
  if (msg != nullptr) {
    unsigned char b[XMSG_SIZE];
    if (!sq_->sqd().ReadAt(uint64_t(frame_ofs) + sq_->base().sz_sqhdr, b, XMSG_SIZE))
      return Fail<uint32_t>(MERR_BADF, UINT32_MAX);
    LoadXmsg(b, msg);
  }
  if (ctxt != nullptr && clen > 0) {
    if (!LoadCtrl()) return UINT32_MAX;
    size_t n = std::min<size_t>(clen, ctrl_.size());
    memcpy(ctxt, ctrl_.data(), n);
    ctxt[n] = 0;
  }
  uint32_t got = 0;
  if (text != nullptr && bytes > 0) {
    if (!ComputeTextLen()) return UINT32_MAX;
    if (ofs < text_len_) got = std::min(bytes, text_len_ - ofs);
    if (got && !sq_->sqd().ReadAt(TextStart() + ofs, text, got))
      return Fail<uint32_t>(MERR_BADF, UINT32_MAX);
    text[got] = 0;
    handle.cur_pos = ofs + got;
  }
  return got;
}

int16_t SquishMsg::Write(uint16_t append, const XMSG* msg, const unsigned char* text,
                         uint32_t textlen, uint32_t totlen, uint32_t clen,
                         const unsigned char* ctxt) {
  if (mode == MOPEN_CREATE && frame_ofs == 0) {
    if (msg == nullptr) return Fail<int16_t>(MERR_BADA, -1);
    XMSG x = PrepareHeader(*msg);
    std::string ctrl = NormalizeCtrl(CtrlView(ctxt, clen));
    if (!area->handle.isecho) ctrl = AddressKludges(ctrl, x, area->def_zone) + ctrl;
    if (sq_->Store(this, x, ctrl, text, textlen, totlen, num) != 0) return -1;
    handle.bytes_written = textlen;
    return 0;
  }
  // Rewriting in place: the frame keeps its size and control information.
  if (!sq_->RefreshForRead()) return -1;
  if (sq_->read_only()) return Fail<int16_t>(MERR_EACCES, -1);
  uint64_t room = fh.msg_length - XMSG_SIZE - fh.clen;
  if (text != nullptr) {
    uint64_t at = append ? handle.bytes_written : 0;
    if (at + textlen > room) return Fail<int16_t>(MERR_TOOBIG, -1);
    if (textlen && !sq_->sqd().WriteAt(TextStart() + at, text, textlen))
      return Fail<int16_t>(MERR_NODS, -1);
    handle.bytes_written = uint32_t(at + textlen);
    text_len_known_ = false;
  }
  if (msg != nullptr) {
    XMSG x = PrepareHeader(*msg);
    x.attr |= MSGUID;
    x.umsgid = umsgid;
    unsigned char b[XMSG_SIZE];
    StoreXmsg(x, b);
    if (!sq_->sqd().WriteAt(uint64_t(frame_ofs) + sq_->base().sz_sqhdr, b, XMSG_SIZE))
      return Fail<int16_t>(MERR_NODS, -1);
    sq_->UpdateHash(umsgid, HashOf(x));
  }
  return 0;
}

}  // namespace

AreaImpl* OpenSquish(const std::string& name, uint16_t mode, bool echo) {
  auto* a = new SquishArea(name, echo);
  if (!a->Open(mode)) {
    uint16_t err = msgapierr;
    delete a;
    return Fail<AreaImpl*>(err, nullptr);
  }
  return a;
}

}  // namespace kvx::msgapi
