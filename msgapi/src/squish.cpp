// Squish areas: <base>.sqd (a 256-byte header and a chain of frames) and
// <base>.sqi (12-byte index records, one per message).
//
// The index is the only thing kept in memory. Every structural change runs
// under the record lock on byte 0 of the .sqd file and re-reads the header
// first. The writes of a change come in an order that keeps every counted
// message readable, by us and by other tools, whichever write is the last one
// to happen (a crash, a full disk):
// - a frame is written whole before anything points to it, and taken off
//   the free chain (header included) before it is written;
// - a killed message leaves the message chain first, then the index (one
//   write), then the count, and only then joins the free chain.
// The next change finishes or works around what such a stop left: an index
// whose last record appears twice or that is shorter than the count (an
// interrupted kill) gets the count set right, a free chain that runs into a
// frame that is not free is cut there, wrong back links and a wrong tail are
// set right. At worst a frame belongs to no chain (lost space until a
// repair); no message is lost and none is ever written over.
//
// Where this layer differs from the husky library on purpose:
// - the error word is cleared on success;
// - high_water stays a UMSGID when messages are killed;
// - a damaged area is still opened; each message is checked when it is opened,
//   and intact ones stay readable;
// - MSGAREA_CREATE on an existing base opens it instead of failing;
// - netmail gets INTL/FMPT/TOPT control lines, as in *.MSG areas, so that a
//   tosser routes a letter to a point correctly.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal.h"
#include "squish_format.h"

namespace kvx::msgapi {
namespace {

using namespace squish;

// Bytes read with a frame header when a message is opened: the message
// header, and with it usually the control information and the start of the
// text, come in the same call.
constexpr size_t kReadAhead = 1024;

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
  // The first bytes of the frame as read when the message was opened.
  unsigned char ahead[kReadAhead];
  size_t ahead_len = 0;

 private:
  bool LoadCtrl();
  bool ComputeTextLen();
  uint64_t TextStart() const;
  // Bytes [at, at + n) of the frame, from `ahead` when it holds them.
  bool ReadFrameBytes(uint64_t at, void* dst, size_t n);

  SquishArea* sq_;
  bool ctrl_loaded_ = false;
  uint32_t ctrl_len_ = 0;  // up to the first NUL; the control string itself is read on demand
  bool text_len_known_ = false;
  uint32_t text_len_ = 0;
};

class SquishArea : public LockedArea {
 public:
  SquishArea(std::string name, bool echo)
      : LockedArea(MSGTYPE_SQUISH, echo), name_(std::move(name)) {}
  ~SquishArea() override { ReleaseFileLock(); }

  bool Open(uint16_t mode);

  // ---- Locking (see LockedArea) ----
  int LockFd() const override { return sqd_.fd(); }
  bool BeforeChange() override { return Heal(); }
  // After a failure the header in memory may be ahead of the file.
  void ChangeFailed() override { loaded_ = false; }
  bool SyncFiles() override { return io::Sync(sqi_.fd()) == 0 && io::Sync(sqd_.fd()) == 0; }

  // ---- Header and index ----
  // Re-reads the header; the index only when the header changed.
  bool Refresh() override {
    unsigned char raw[kBaseSize];
    size_ = -1;  // others may have written, or we are about to
    if (!sqd_.ReadAt(0, raw, kBaseSize)) return Fail<bool>(MERR_BADF, false);
    return Adopt(raw);
  }

  // Takes `raw` as the current header; reads the index when it changed.
  bool Adopt(const unsigned char* raw) {
    if (loaded_ && memcmp(raw, base_.raw, kBaseSize) == 0) return true;
    Base b;
    memcpy(b.raw, raw, kBaseSize);
    b.Parse();
    if (!b.Valid()) return Fail<bool>(MERR_BADF, false);
    int64_t isize = sqi_.Size();
    if (isize < 0) return Fail<bool>(MERR_BADF, false);
    // The records are read straight into the index in memory (their layout
    // on disk is that of Idx), so that opening a large area needs the
    // index's memory once, not twice.
    static_assert(sizeof(Idx) == 12, "an index record is 12 bytes on disk");
    idx_.resize(size_t(std::min<uint64_t>(uint64_t(b.num_msg), uint64_t(isize) / 12)));
    long got = sqi_.ReadSome(0, idx_.data(), idx_.size() * 12);
    if (got < 0) {
      loaded_ = false;
      return Fail<bool>(MERR_BADF, false);
    }
    idx_.resize(size_t(got) / 12);
    for (Idx& r : idx_) {
      const auto* p = reinterpret_cast<const unsigned char*>(&r);
      r = {Get32(p), Get32(p + 4), Get32(p + 8)};  // the file's byte order to ours
    }
    // A kill stopped between moving the index records and lowering the
    // count leaves the last record twice (UMSGIDs never repeat otherwise):
    // the count is one too high. Readers see it right at once; the next
    // change writes it.
    size_t n = idx_.size();
    if (n == b.num_msg && n >= 2 && idx_[n - 1].ofs == idx_[n - 2].ofs &&
        idx_[n - 1].umsgid == idx_[n - 2].umsgid) {
      idx_.pop_back();
      --b.num_msg;
      --b.high_msg;
    }
    base_ = b;
    loaded_ = true;
    SyncCounts();
    return true;
  }

  // A reader without the lock: one fstat per message opened while the .sqd
  // file is as it was (see SeenFile). Otherwise the header is re-read under a short shared lock, so that a
  // writer's half-done change is never seen; when a writer holds the lock
  // (a tosser's long MsgLock, say) it is not waited for, and the header is
  // read until two reads agree.
  bool RefreshUnlocked() override {
    struct stat st;
    if (fstat(sqd_.fd(), &st) != 0) return Fail<bool>(MERR_BADF, false);
    if (seen_.Unchanged(st)) {
      size_ = st.st_size;
      return true;
    }
    bool shared = TryLockByte0(sqd_.fd(), F_RDLCK);
    bool ok = shared ? Refresh() : StableRefresh();
    if (shared) LockByte0(sqd_.fd(), F_UNLCK);
    if (!ok) return false;
    size_ = st.st_size;
    seen_.Remember(st);
    return true;
  }

  // Refresh while a writer may be changing the header.
  bool StableRefresh() {
    unsigned char a[kBaseSize], b[kBaseSize];
    if (!sqd_.ReadAt(0, a, kBaseSize)) return Fail<bool>(MERR_BADF, false);
    for (int tries = 0; tries < 100; ++tries) {
      if (!sqd_.ReadAt(0, b, kBaseSize)) return Fail<bool>(MERR_BADF, false);
      if (memcmp(a, b, kBaseSize) == 0) return Adopt(b);
      memcpy(a, b, kBaseSize);
    }
    return Fail<bool>(MERR_SHARE, false);
  }

  // True while another handle or program holds the base lock.
  bool LockedElsewhere() {
    if (depth_ > 0) return false;
    if (!TryLockByte0(sqd_.fd(), F_RDLCK)) return errno == EAGAIN || errno == EACCES;
    LockByte0(sqd_.fd(), F_UNLCK);
    return false;
  }

  // The .sqd file's size for a reader; asked of the system once per lock or
  // unlocked open (any Refresh forgets it).
  int64_t SqdSize() {
    if (size_ < 0) size_ = sqd_.Size();
    return size_;
  }

  // Finishes what an interrupted change left in the count and the index:
  // an index shorter than the count (a kill cut the index and stopped; the
  // messages it no longer lists cannot be opened by number anyway, and their
  // frames stay for a repair), a count one too high (see Refresh), index
  // records past the count. Then checks the tail of the free chain.
  bool Heal() {
    if (idx_.size() < base_.num_msg || Get32(base_.raw + 4) != base_.num_msg) {
      base_.num_msg = base_.high_msg = uint32_t(idx_.size());
      if (!WriteBase()) return false;
    }
    int64_t isize = sqi_.Size();
    if (isize > int64_t(base_.num_msg) * 12 &&
        io::FTruncate(sqi_.fd(), int64_t(base_.num_msg) * 12) != 0)
      return Fail<bool>(MERR_NODS, false);
    if (!FreeTailOk()) {
      Found none;
      if (!WalkFree(0, &none)) return false;
    }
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

  // Moves records from..end of the index to slot `to`, in one write.
  bool WriteIdxRange(size_t to, size_t from) {
    std::vector<unsigned char> buf((idx_.size() - from) * 12);
    for (size_t i = from; i < idx_.size(); ++i) {
      unsigned char* p = buf.data() + (i - from) * 12;
      Put32(p, idx_[i].ofs);
      Put32(p + 4, idx_[i].umsgid);
      Put32(p + 8, idx_[i].hash);
    }
    return buf.empty() || sqi_.WriteAt(uint64_t(to) * 12, buf.data(), buf.size()) ||
           Fail<bool>(MERR_NODS, false);
  }

  // ---- Frames ----
  // Reads the frame header at `ofs`. A reader opening a message passes
  // `ahead`: up to kReadAhead bytes from `ofs` come in the same call, their
  // count in *got.
  bool ReadFrame(uint32_t ofs, Frame* f, unsigned char* ahead = nullptr, size_t* got = nullptr) {
    unsigned char b[kHdrSize];
    int64_t size = ahead != nullptr ? SqdSize() : sqd_.Size();
    if (ofs < kBaseSize || size < 0 || uint64_t(ofs) + base_.sz_sqhdr > uint64_t(size))
      return Fail<bool>(MERR_BADF, false);
    if (ahead == nullptr) {
      if (!sqd_.ReadAt(ofs, b, kHdrSize)) return Fail<bool>(MERR_BADF, false);
    } else {
      long n = sqd_.ReadSome(ofs, ahead, size_t(std::min<uint64_t>(kReadAhead, uint64_t(size) - ofs)));
      if (n < long(kHdrSize)) return Fail<bool>(MERR_BADF, false);
      memcpy(b, ahead, kHdrSize);
      *got = size_t(n);
    }
    f->Parse(b);
    if (f->id != kFrameId) return Fail<bool>(MERR_BADF, false);
    return true;
  }
  bool WriteFrame(uint32_t ofs, const Frame& f) {
    unsigned char b[kHdrSize];
    f.Store(b);
    return sqd_.WriteAt(ofs, b, kHdrSize) || Fail<bool>(MERR_NODS, false);
  }
  // Links of the message chain are set only in message frames: a link
  // that names anything else is left for a repair, never written into a
  // free frame.
  bool SetMsgLink(uint32_t ofs, bool next, uint32_t to) {
    Frame f;
    if (!ReadFrame(ofs, &f) || f.type != kFrameNormal) {
      msgapierr = MERR_NONE;
      return true;
    }
    (next ? f.next : f.prev) = to;
    return WriteFrame(ofs, f);
  }

  // ---- The free chain ----
  struct Found {
    uint32_t at = 0, prev = 0;
    Frame f;
  };

  // Whether the header's tail of the free chain is a free frame that ends
  // the chain and that its predecessor (or the header) names.
  bool FreeTailOk() {
    uint32_t t = base_.last_free_frame;
    Frame f, p;
    bool ok = t == 0 ? base_.free_frame == 0
                     : ReadFrame(t, &f) && f.type == kFrameFree && f.next == 0 &&
                           (f.prev == 0 ? base_.free_frame == t
                                        : ReadFrame(f.prev, &p) && p.type == kFrameFree &&
                                              p.next == t);
    msgapierr = MERR_NONE;
    return ok;
  }

  // Walks the free chain forward from the header, stopping at the first
  // frame with at least `need` data bytes (need 0: the whole chain). The
  // forward links decide: a frame that is not a free frame inside the area,
  // or a link back into the walked part, ends the chain before it (the rest
  // is lost space until a repair); a wrong back link is set right. A whole
  // walk also sets the header's tail.
  bool WalkFree(uint32_t need, Found* out) {
    *out = Found{};
    uint32_t prev = 0;
    std::unordered_set<uint32_t> seen;
    for (uint32_t at = base_.free_frame; at != 0;) {
      Frame f;
      bool ok = seen.insert(at).second && at < base_.end_frame && ReadFrame(at, &f) &&
                f.type == kFrameFree &&
                uint64_t(at) + base_.sz_sqhdr + f.frame_length <= base_.end_frame;
      msgapierr = MERR_NONE;
      if (!ok) {
        if (prev != 0) {
          if (!SetNext(prev, 0)) return false;
        } else {
          base_.free_frame = 0;
        }
        base_.last_free_frame = prev;
        return WriteBase();
      }
      if (f.prev != prev) {
        f.prev = prev;
        if (!WriteFrame(at, f)) return false;
      }
      if (need != 0 && f.frame_length >= need) {
        if (f.next == at || seen.count(f.next)) f.next = 0;  // a loop ends the chain
        *out = {at, prev, f};
        return true;
      }
      prev = at;
      at = f.next;
    }
    if (need == 0 && base_.last_free_frame != prev) {
      base_.last_free_frame = prev;
      return WriteBase();
    }
    return true;
  }

  bool SetNext(uint32_t ofs, uint32_t next) {
    Frame f;
    if (!ReadFrame(ofs, &f)) return false;
    f.next = next;
    return WriteFrame(ofs, f);
  }

  // Takes a found frame off the free chain, the header included, before
  // anything is written into it: a stop after this loses the frame's space
  // at worst. Where the header names the frame, the header goes first.
  bool TakeFree(const Found& fr) {
    uint32_t p = fr.prev, nx = fr.f.next;
    Frame n;
    if (nx != 0 && !(ReadFrame(nx, &n) && n.type == kFrameFree)) nx = 0;  // chain ends here
    msgapierr = MERR_NONE;
    if (nx != 0) {
      n.prev = p;
      if (!WriteFrame(nx, n)) return false;
    } else {
      base_.last_free_frame = p;
      if (p == 0) base_.free_frame = 0;
      if (!WriteBase()) return false;
    }
    if (p != 0) return SetNext(p, nx);
    if (nx == 0) return true;
    base_.free_frame = nx;
    return WriteBase();
  }

  // Appends a frame that nothing else names any more to the free chain:
  // the frame first, then the link to it, then the header.
  bool AddFree(uint32_t ofs, Frame f) {
    f.type = kFrameFree;
    f.msg_length = f.clen = 0;
    f.next = 0;
    f.prev = base_.last_free_frame;
    if (!WriteFrame(ofs, f)) return false;
    if (f.prev != 0) {
      if (!SetNext(f.prev, ofs)) return false;
    } else {
      base_.free_frame = ofs;
    }
    base_.last_free_frame = ofs;
    return WriteBase();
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
      Frame old;
      uint32_t old_ofs = 0;
      if (replace != 0) {
        old_ofs = idx_[replace - 1].ofs;
        if (!ReadFrame(old_ofs, &old)) return -1;
        if (old.type != kFrameNormal) return Fail<int16_t>(MERR_BADF, -1);
      }
      Found fr;
      if (!WalkFree(need, &fr)) return -1;
      bool reused = fr.at != 0;
      uint32_t ofs;
      Frame f;
      if (reused) {
        if (!TakeFree(fr)) return -1;
        ofs = fr.at;
        f = fr.f;
      } else {
        if (uint64_t(base_.end_frame) + base_.sz_sqhdr + need > 0xFFFFFFFFu)
          return Fail<int16_t>(MERR_NODS, -1);
        ofs = base_.end_frame;
        f.frame_length = need;
      }
      XMSG x = hdr;
      x.attr |= MSGUID;
      x.umsgid = replace ? idx_[replace - 1].umsgid : base_.uid;
      // The message, then its frame header: until the index names the frame
      // it is no message to anyone.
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
        // The index names the new frame first; the old one leaves the
        // message chain and only then becomes free.
        idx_[replace - 1].ofs = ofs;
        idx_[replace - 1].hash = HashOf(x);
        if (!WriteIdx(replace - 1)) return -1;
        if (nf.prev) {
          if (!SetMsgLink(nf.prev, true, ofs)) return -1;
        } else {
          base_.begin_frame = ofs;
        }
        if (nf.next) {
          if (!SetMsgLink(nf.next, false, ofs)) return -1;
        } else {
          base_.last_frame = ofs;
        }
        if (!WriteBase() || !AddFree(old_ofs, old)) return -1;
      } else {
        // The index record lies past the count until the header counts it.
        idx_.push_back({ofs, x.umsgid, HashOf(x)});
        if (!WriteIdx(uint32_t(idx_.size() - 1))) {
          idx_.pop_back();
          return -1;
        }
        if (base_.last_frame != 0 && !SetMsgLink(base_.last_frame, true, ofs)) return -1;
        if (base_.begin_frame == 0 || base_.num_msg == 0) base_.begin_frame = ofs;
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
      // 1. Out of the message chain; the header first where it names the
      //    frame. The index still lists the message, so it stays readable.
      if (base_.begin_frame == ofs || base_.last_frame == ofs) {
        if (base_.begin_frame == ofs) base_.begin_frame = f.next;
        if (base_.last_frame == ofs) base_.last_frame = f.prev;
        if (!WriteBase()) return -1;
      }
      if (f.prev && !SetMsgLink(f.prev, true, f.next)) return -1;
      if (f.next && !SetMsgLink(f.next, false, f.prev)) return -1;
      // 2. Out of the index in one write: the later records move down, the
      //    last one stays behind until the count drops (see Refresh).
      if (!WriteIdxRange(num - 1, num)) return -1;
      idx_.erase(idx_.begin() + (num - 1));
      // 3. The count, 4. the index file's length, 5. the free chain.
      --base_.num_msg;
      --base_.high_msg;
      if (handle.cur_msg >= num && handle.cur_msg > 0) --handle.cur_msg;
      if (!WriteBase()) return -1;
      if (io::FTruncate(sqi_.fd(), int64_t(idx_.size() * 12)) != 0)
        return Fail<int16_t>(MERR_NODS, -1);
      return AddFree(ofs, f) ? 0 : -1;
    });
  }

  UMSGID MsgnToUid(uint32_t num) override {
    if (num == 0 || num > idx_.size()) return Fail<UMSGID>(MERR_NOENT, 0);
    return idx_[num - 1].umsgid;
  }

  uint32_t UidToMsgn(UMSGID uid, uint16_t type) override {
    return FindUid(uint32_t(idx_.size()), uid, type, [this](uint32_t i) { return idx_[i].umsgid; });
  }

  UMSGID StoredHighWater() const override { return base_.high_water; }
  bool StoreHighWater(UMSGID uid) override {
    base_.high_water = uid;
    return WriteBase();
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

  UMSGID GetNextUid() override { return RefreshForRead() ? base_.uid : 0; }

  uint32_t GetHash(uint32_t num) override {
    if (num == 0 || num > idx_.size()) return Fail<uint32_t>(MERR_NOENT, 0);
    return idx_[num - 1].hash;
  }

  const Base& base() const { return base_; }
  const std::vector<Idx>& idx() const { return idx_; }
  File& sqd() { return sqd_; }

 private:
  std::string name_;
  File sqd_, sqi_;
  Base base_{};
  std::vector<Idx> idx_;
  bool loaded_ = false;
  int64_t size_ = -1;  // see SqdSize
  SeenFile seen_;  // the .sqd file when RefreshUnlocked last read the header
};

SquishMsg::SquishMsg(SquishArea* a, uint16_t mode, uint32_t num)
    : MsgImpl(a, mode, num), sq_(a) {}

bool SquishArea::Open(uint16_t mode) {
  std::string sqd = name_ + ".sqd", sqi = name_ + ".sqi";
  mode_t perm = handle.isecho ? 0666 : 0660;
  bool create = false;
  if (!OpenMainFile(name_, sqd, mode, perm, &sqd_, &create, &read_only_)) return false;
  int iflags = (read_only_ ? O_RDONLY : O_RDWR) | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0);
  sqi_ = File(open(sqi.c_str(), iflags, perm));
  if (!sqi_.ok()) return Fail<bool>(errno == ENOENT ? MERR_NOENT : MERR_EACCES, false);
  if (create) {
    ShareLikeDirectory(sqi_.fd(), DirectoryOf(sqi), perm);
    Base b;
    b.Fresh(name_);
    if (!sqd_.WriteAt(0, b.raw, kBaseSize)) {
      io::Unlink(sqd.c_str());
      return Fail<bool>(MERR_NODS, false);
    }
  }
  return Refresh();
}

MsgImpl* SquishArea::OpenMsg(uint16_t mode, uint32_t num) {
  if (!RefreshForRead()) return nullptr;
  if (mode == MOPEN_CREATE) {
    if (!MayCreate()) return nullptr;
    return new SquishMsg(this, mode, num <= base_.num_msg ? num : 0);
  }
  if (!MayOpen(mode)) return nullptr;
  uint32_t n = MoveTo(num, base_.num_msg);
  if (n == 0) return nullptr;
  if (n > idx_.size()) return Fail<MsgImpl*>(MERR_BADF, nullptr);
  const Idx& e = idx_[n - 1];
  // No writer leaves a zero offset in the index, and a frame marked as
  // being rewritten is finished before its writer lets go of the lock: they
  // mean "busy" only while someone holds the lock, else the area is damaged.
  if (e.ofs == 0) return Fail<MsgImpl*>(LockedElsewhere() ? MERR_SHARE : MERR_BADF, nullptr);
  auto m = std::make_unique<SquishMsg>(this, mode, n);
  Frame f;
  if (!ReadFrame(e.ofs, &f, m->ahead, &m->ahead_len)) return nullptr;
  if (f.type == kFrameFree) return Fail<MsgImpl*>(MERR_BADMSG, nullptr);
  if (f.type == kFrameUpdate)
    return Fail<MsgImpl*>(LockedElsewhere() ? MERR_SHARE : MERR_BADF, nullptr);
  if (f.type != kFrameNormal || f.msg_length < XMSG_SIZE || f.msg_length > f.frame_length ||
      f.clen > f.msg_length - XMSG_SIZE ||
      uint64_t(e.ofs) + base_.sz_sqhdr + f.msg_length > uint64_t(SqdSize()))
    return Fail<MsgImpl*>(MERR_BADF, nullptr);
  m->frame_ofs = e.ofs;
  m->fh = f;
  m->umsgid = e.umsgid;
  return m.release();
}

uint64_t SquishMsg::TextStart() const {
  return uint64_t(frame_ofs) + sq_->base().sz_sqhdr + XMSG_SIZE + fh.clen;
}

bool SquishMsg::ReadFrameBytes(uint64_t at, void* dst, size_t n) {
  if (at >= frame_ofs && at - frame_ofs + n <= ahead_len) {
    memcpy(dst, ahead + (at - frame_ofs), n);
    return true;
  }
  return sq_->sqd().ReadAt(at, dst, n);
}

// Finds the length of the control string (up to its first NUL) in pieces,
// so that memory does not grow with a hostile control block.
bool SquishMsg::LoadCtrl() {
  if (ctrl_loaded_) return true;
  uint64_t at = uint64_t(frame_ofs) + sq_->base().sz_sqhdr + XMSG_SIZE;
  char buf[4096];
  ctrl_len_ = 0;
  while (ctrl_len_ < fh.clen) {
    size_t n = std::min<size_t>(sizeof buf, fh.clen - ctrl_len_);
    if (!ReadFrameBytes(at + ctrl_len_, buf, n)) return Fail<bool>(MERR_BADF, false);
    size_t k = strnlen(buf, n);
    ctrl_len_ += uint32_t(k);
    if (k < n) break;
  }
  ctrl_loaded_ = true;
  return true;
}

// The text without the NULs that pad the end of its frame.
bool SquishMsg::ComputeTextLen() {
  if (text_len_known_) return true;
  uint64_t start = TextStart();
  uint64_t end = uint64_t(frame_ofs) + sq_->base().sz_sqhdr + fh.msg_length;
  // A frame that came whole with the open is trimmed in memory.
  uint64_t ahead_end = uint64_t(frame_ofs) + ahead_len;
  if (end <= ahead_end) {
    while (end > start && ahead[end - 1 - frame_ofs] == 0) --end;
  } else if (!TrimTrailingNuls(sq_->sqd(), start, &end)) {
    return false;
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
  return LoadCtrl() ? uint32_t(std::min<uint64_t>(uint64_t(ctrl_len_) + 1, UINT32_MAX - 1)) : UINT32_MAX;
}

uint32_t SquishMsg::Read(XMSG* msg, uint32_t ofs, uint32_t bytes, unsigned char* text,
                         uint32_t clen, unsigned char* ctxt) {
  if (frame_ofs == 0) return Fail<uint32_t>(MERR_EACCES, UINT32_MAX);
  if (msg != nullptr) {
    unsigned char b[XMSG_SIZE];
    if (!ReadFrameBytes(uint64_t(frame_ofs) + sq_->base().sz_sqhdr, b, XMSG_SIZE))
      return Fail<uint32_t>(MERR_BADF, UINT32_MAX);
    LoadXmsg(b, msg);
  }
  if (ctxt != nullptr && clen > 0) {
    if (!LoadCtrl()) return UINT32_MAX;
    uint32_t n = std::min(clen, ctrl_len_);
    if (n && !ReadFrameBytes(uint64_t(frame_ofs) + sq_->base().sz_sqhdr + XMSG_SIZE, ctxt, n))
      return Fail<uint32_t>(MERR_BADF, UINT32_MAX);
    ctxt[n] = 0;
  }
  uint32_t got = 0;
  if (text != nullptr && bytes > 0) {
    // Read up to the end of the frame's text room first; the padding NULs
    // are looked for only when what was read ends in a NUL (a text read to
    // its end, or a short text in a larger frame).
    uint32_t limit = text_len_known_ ? text_len_ : fh.msg_length - XMSG_SIZE - fh.clen;
    if (ofs < limit) got = std::min(bytes, limit - ofs);
    if (got && !ReadFrameBytes(TextStart() + ofs, text, got))
      return Fail<uint32_t>(MERR_BADF, UINT32_MAX);
    if (got && text[got - 1] == 0 && !text_len_known_) {
      if (!ComputeTextLen()) return UINT32_MAX;
      got = ofs < text_len_ ? std::min(got, text_len_ - ofs) : 0;
    }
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
  sq_->Touched();
  uint64_t room = fh.msg_length - XMSG_SIZE - fh.clen;
  if (text != nullptr) {
    uint64_t at = append ? handle.bytes_written : 0;
    if (at + textlen > room) return Fail<int16_t>(MERR_TOOBIG, -1);
    ahead_len = 0;  // what was read ahead is old now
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
    ahead_len = 0;
    if (!sq_->sqd().WriteAt(uint64_t(frame_ofs) + sq_->base().sz_sqhdr, b, XMSG_SIZE))
      return Fail<int16_t>(MERR_NODS, -1);
    sq_->UpdateHash(umsgid, HashOf(x));
  }
  return 0;
}

}  // namespace

AreaImpl* OpenSquish(const std::string& name, uint16_t mode, bool echo) {
  return OpenOrDelete(new SquishArea(name, echo), mode);
}

}  // namespace kvx::msgapi
