// Internals shared by the two storage formats.
#ifndef KVX_MSGAPI_INTERNAL_H_
#define KVX_MSGAPI_INTERNAL_H_

#include <cstdint>
#include <cstring>
#include <sys/types.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "kvx_platform.h"
#include "msgapi.h"

namespace kvx::msgapi {

// ---- Little-endian field access -------------------------------------------
inline uint16_t Get16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void Put16(unsigned char* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Sets the error word; returns `result` so that failures read as one line.
template <typename T>
T Fail(uint16_t code, T result) {
  msgapierr = code;
  return result;
}

// ---- Calls that change files ------------------------------------------------
// Every change to a message base goes through these (see kvx_msgapi_io.h);
// they behave like the system calls of the same names.
namespace io {
long PWrite(int fd, const void* buf, size_t n, int64_t ofs);
int FTruncate(int fd, int64_t len);
int Rename(const char* from, const char* to);
int Link(const char* from, const char* to);
int LinkAt(int fromdir, const char* from, int todir, const char* to, int flags);
int Unlink(const char* path);
// fdatasync, or nothing when syncs are switched off.
int Sync(int fd);
// syncfs of the file system holding fd, or nothing when switched off.
int SyncFs(int fd);
}  // namespace io

// ---- A file descriptor that closes itself ----------------------------------
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  ~File() { Close(); }

  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void Close();
  // Whole reads and writes at an offset; false on error or short read.
  bool ReadAt(uint64_t ofs, void* buf, size_t n) const;
  bool WriteAt(uint64_t ofs, const void* buf, size_t n) const;
  // Reads up to n bytes; returns the count or -1.
  long ReadSome(uint64_t ofs, void* buf, size_t n) const;
  int64_t Size() const;  // -1 on error

 private:
  int fd_ = -1;
};

// ---- Dates -----------------------------------------------------------------
// "DD Mon YY  HH:MM:SS" from a stamp.
void FormatFtscDate(const _stamp& st, char out[FTSC_DATE_SIZE]);
// Parses the FTS-0001 date forms; false when the text is not a date.
bool ParseFtscDate(const char* text, _stamp* st);
// The current local time as a stamp.
_stamp NowStamp();
// The program's clock (kvx::Now()) as the C library's broken-down local time.
struct tm NowTm();
// A stamp whose fields are all in range.
bool StampValid(const _stamp& st);

// ---- Control information ---------------------------------------------------
// Where the kludge lines at the start of a *.MSG body end.
struct KludgeScan {
  uint64_t text_start = 0;  // offset of the first text byte in the body
};
// Walks the kludge lines at the start of a body of `n` bytes, whose byte at
// offset k is at(k) (0..255, or -1 when it cannot be read): lines that start
// with SOH or "AREA:", each ended by CR, LF, CR LF, LF CR or NUL, with blank
// lines between them. Calls line(start, end) with the offsets of each line's
// content (without SOH and line end). Blank lines after the last kludge line
// belong to the text. Nothing is kept: memory does not grow with the body.
template <typename At, typename Line>
KludgeScan ScanKludges(At&& at, uint64_t n, Line&& line) {
  KludgeScan r;
  auto is_eol = [](int c) { return c == '\r' || c == '\n'; };
  for (uint64_t i = 0;;) {
    uint64_t p = i;
    while (p < n && is_eol(at(p))) ++p;
    if (p >= n) return r;
    bool soh = at(p) == 1;
    if (!soh) {
      static const char kArea[] = "AREA:";
      for (uint64_t k = 0; k < 5; ++k)
        if (p + k >= n || at(p + k) != kArea[k]) return r;
    }
    i = soh ? p + 1 : p;
    uint64_t start = i;
    int c = 0;
    if constexpr (requires { at.LineEnd(i, n); }) {
      i = at.LineEnd(i, n);  // the same, a buffer at a time
      c = i < n ? at(i) : 0;
    } else {
      while (i < n && (c = at(i)) != 0 && !is_eol(c)) ++i;
    }
    line(start, i);
    if (i >= n || c == 0) {
      // The body ends inside the kludge block: there is no text.
      r.text_start = i;
      return r;
    }
    ++i;
    if (i < n && is_eol(at(i)) && at(i) != c) ++i;
    r.text_start = i;
  }
}

// Each SOH token of `ctrl` as a stored line: SOH token CR ("AREA:" without SOH).
std::string CtrlToKludgeLines(std::string_view ctrl);
// The SOH-separated control string, cut at the first NUL.
std::string_view CtrlView(const unsigned char* ctxt, uint32_t clen);
bool CtrlHas(std::string_view ctrl, std::string_view tag);
// The text of the first control line starting with `tag`, up to SOH or CR.
std::string_view CtrlValue(std::string_view ctrl, std::string_view tag);
// The lines INTL/FMPT/TOPT that a netmail needs and `ctrl` lacks, as SOH tokens.
std::string AddressKludges(std::string_view ctrl, const XMSG& msg, uint16_t def_zone);
// Applies INTL/FMPT/TOPT of `ctrl` to the addresses (INTL only when its
// net/node pairs match the header's).
void ApplyAddressKludges(std::string_view ctrl, NETADDR* orig, NETADDR* dest);

// The header as it is stored: text fields NUL-terminated, and the date text
// and stamps filled from each other (from the current time when both are empty).
XMSG PrepareHeader(const XMSG& in);
// "\x01K1\x01K2" with empty tokens and stray CR/LF removed.
std::string NormalizeCtrl(std::string_view ctrl);

// Copies at most n-1 bytes and NUL-terminates; bytes after the first NUL are zero.
void CopyField(char* dst, const char* src, size_t n);

// ---- Implementation objects behind the C handles -------------------------
class AreaImpl;

class MsgImpl {
 public:
  explicit MsgImpl(AreaImpl* area, uint16_t mode, uint32_t num);
  virtual ~MsgImpl() = default;
  virtual uint32_t Read(XMSG* msg, uint32_t ofs, uint32_t bytes, unsigned char* text,
                        uint32_t clen, unsigned char* ctxt) = 0;
  virtual int16_t Write(uint16_t append, const XMSG* msg, const unsigned char* text,
                        uint32_t textlen, uint32_t totlen, uint32_t clen,
                        const unsigned char* ctxt) = 0;
  virtual uint32_t TextLen() = 0;
  virtual uint32_t CtrlLen() = 0;
  virtual int16_t Finish() { return 0; }  // called by MsgCloseMsg

  MSGH handle{};
  AreaImpl* area;
  uint16_t mode;
  uint16_t write_error = MERR_NONE;  // of the last failed write, for MsgCloseMsg
  bool guarded = false;  // a new message's first write passed the area's guard
  uint32_t num;  // message number at open (0 for a new message)
};

class AreaImpl {
 public:
  AreaImpl(uint16_t type, bool echo);
  virtual ~AreaImpl() = default;
  virtual MsgImpl* OpenMsg(uint16_t mode, uint32_t num) = 0;
  virtual int16_t Kill(uint32_t num) = 0;
  virtual int16_t Lock() = 0;
  virtual int16_t Unlock() = 0;
  virtual UMSGID MsgnToUid(uint32_t num) = 0;
  virtual uint32_t UidToMsgn(UMSGID uid, uint16_t type) = 0;
  virtual uint32_t GetHighWater() = 0;
  virtual int16_t SetHighWater(uint32_t num) = 0;
  virtual UMSGID GetNextUid() = 0;
  virtual uint32_t GetHash(uint32_t num) = 0;
  // The number a new message gets (MsgNextNumber): the next position, unless
  // the format numbers otherwise.
  virtual uint32_t NextNumber() const { return handle.num_msg + 1; }
  // Brings what was written to the disk (at unlock and close).
  virtual int16_t Flush() { return 0; }

  // Resolves CUR/PREV/NEXT against the current position.
  uint32_t Resolve(uint32_t num) const;

  MSGA handle{};
  int open_msgs = 0;
  MsgWriteGuard write_guard = nullptr;  // MsgSetWriteGuard
  void* write_guard_ctx = nullptr;
  uint16_t def_zone = 0;
};

// ---- Areas with a base lock ---------------------------------------------------
// Takes (F_WRLCK) or releases (F_UNLCK) the record lock on byte 0 of a base's
// main file as an open-file-description lock: it conflicts with the classic
// fcntl locks of other tools, and also with a second handle of this process.
// A reader's lock (F_RDLCK) waits for writers only. Waits up to the time
// MsgSetLockWait set, kLockWaitMs unless changed.
constexpr int kLockWaitMs = 5000;  // what the other tools wait
extern uint32_t g_lock_wait_ms;
bool LockByte0(int fd, short type);
// The same without waiting: false (errno EAGAIN or EACCES) while another
// holds a conflicting lock.
bool TryLockByte0(int fd, short type);

// An area whose changes all run under the lock on byte 0 of its main file
// (Squish, JAM). MsgLock holds the lock until MsgUnlock; what was written
// reaches the disk at unlock or close, once, not per message.
// Reads of a file through a window of the bytes that follow the last read:
// a scan that goes forward through a file (a JAM base's headers and texts
// lie in the order of their messages) costs one system call per window, not
// one per message. The owner drops the window whenever the file may have
// changed under it: before its own changes, and when it sees another
// program's.
class ReadAhead {
 public:
  explicit ReadAhead(size_t window) : window_(window) {}
  // Up to n bytes from `ofs`; the count, or -1.
  long ReadSome(const File& f, uint64_t ofs, void* out, size_t n);
  // Exactly n bytes from `ofs`.
  bool ReadAt(const File& f, uint64_t ofs, void* out, size_t n) {
    return ReadSome(f, ofs, out, n) == long(n);
  }
  void Drop() { len_ = 0; }

 private:
  size_t window_;
  std::vector<unsigned char> buf_;
  uint64_t start_ = 0;
  size_t len_ = 0;
};

// What a reader without the lock saw of a base's file when it last read the
// base's header. Other programs' changes all end with a write to that file,
// so while its size and modification time stay as they were, and that time
// lay far enough in the past when they were seen (a later write within the
// same clock tick, or the two seconds of a FAT time stamp, cannot leave the
// time unchanged), the copy in memory is current: one fstat per look.
class SeenFile {
 public:
  bool Unchanged(const struct stat& st) const {
    return settled_ && st.st_size == size_ && st.st_mtim.tv_sec == mtime_.tv_sec &&
           st.st_mtim.tv_nsec == mtime_.tv_nsec;
  }
  // After the header was read: the file as it was then.
  void Remember(const struct stat& st);

 private:
  bool settled_ = false;
  int64_t size_ = -1;
  struct timespec mtime_ {};
};

class LockedArea : public AreaImpl {
 public:
  using AreaImpl::AreaImpl;

  int16_t Lock() override;
  int16_t Unlock() override;
  int16_t Flush() override;

  // Runs `op` under the base lock with a fresh view of the base.
  template <typename F>
  int16_t Exclusive(F op) {
    if (read_only_) return Fail<int16_t>(MERR_EACCES, -1);
    bool mine = depth_ == 0;
    if (mine && !TakeFileLock()) return -1;
    int16_t rc = Refresh() && BeforeChange() ? 0 : -1;
    if (rc == 0) {
      dirty_ = true;
      rc = op();
    }
    if (rc != 0) ChangeFailed();
    if (mine) ReleaseFileLock();
    return rc;
  }

  // Re-reads the base's header, and the index when it changed.
  virtual bool Refresh() = 0;
  // Outside MsgLock other programs may have written since the last look.
  bool RefreshForRead() { return depth_ > 0 || RefreshUnlocked(); }
  // How a reader without the lock catches up; a format may look cheaper.
  virtual bool RefreshUnlocked() { return Refresh(); }
  bool read_only() const { return read_only_; }
  void Touched() { dirty_ = true; }

  // The high-water mark is kept as a UMSGID and shown as a message number.
  uint32_t GetHighWater() override;
  int16_t SetHighWater(uint32_t num) override;

 protected:
  virtual int LockFd() const = 0;
  // Under the lock, before a change: false (error word set) refuses it.
  virtual bool BeforeChange() = 0;
  // After a failed change: what is in memory may be ahead of the files.
  virtual void ChangeFailed() = 0;
  // Syncs the base's files; false on failure.
  virtual bool SyncFiles() = 0;
  virtual UMSGID StoredHighWater() const = 0;
  virtual bool StoreHighWater(UMSGID uid) = 0;  // under the lock

  bool TakeFileLock();
  void ReleaseFileLock();
  // Checks for MsgOpenMsg: a new message needs a writable base.
  bool MayCreate() const;
  bool MayOpen(uint16_t mode) const;
  // Moves the current position to `num` (CUR/PREV/NEXT resolved) among
  // `count` messages; 0 with MERR_NOENT when there is none.
  uint32_t MoveTo(uint32_t num, uint32_t count);

  bool read_only_ = false, file_locked_ = false, dirty_ = false;
  int depth_ = 0;
};

// Opens (or with MSGAREA_CREATE/MSGAREA_CRIFNEC creates, with any missing
// parent directories of base name `name`) the main file `path` of a base;
// *created says which. Falls back to reading only where writing is not
// allowed (*read_only). Sets msgapierr on failure.
bool OpenMainFile(const std::string& name, const std::string& path, uint16_t mode, mode_t perm,
                  File* f, bool* created, bool* read_only);

// A netmail area is shared with the tosser, which runs as a user of its own:
// every file we create in it takes the group of the directory it lies in
// (and, as root, its owner too) and exactly the permission bits `perm`,
// whatever the process's umask. `dir` is that directory.
void ShareLikeDirectory(int fd, const std::string& dir, mode_t perm);
// The same worked out once from the directory's status, for a writer that
// creates many files there: which of owner and group a new file must be
// given (none when it is created with the right ones already).
struct DirShare {
  bool give_owner = false, give_group = false;
  uid_t uid = uid_t(-1);
  gid_t gid = gid_t(-1);
};
DirShare ShareOf(const struct stat& dir);
void ApplyShare(int fd, const DirShare& share, mode_t perm);
// A file that replaces `old` (a rewrite written aside and renamed over it)
// keeps the old file's owner, group and mode. False (errno EPERM) when this
// process may not give it that owner or group: the caller leaves the old
// file as it is rather than taking it away from its owner.
bool KeepOwnership(int fd, const struct stat& old);
// The directory part of `path` ("." when there is none).
std::string DirectoryOf(const std::string& path);

// Opens area `a` (deleted on failure, keeping the error word).
template <typename A>
AreaImpl* OpenOrDelete(A* a, uint16_t mode) {
  if (!a->Open(mode)) {
    uint16_t err = msgapierr;
    delete a;
    return Fail<AreaImpl*>(err, nullptr);
  }
  return a;
}

// MsgUidToMsgn over `count` messages whose UMSGIDs ascend, uid_of(i) being
// the UMSGID of the message at 0-based position i.
template <typename UidOf>
uint32_t FindUid(uint32_t count, UMSGID uid, uint16_t type, UidOf uid_of) {
  uint32_t lo = 0, hi = count;  // first position whose UMSGID is >= uid
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (uid_of(mid) < uid)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < count && uid_of(lo) == uid) return lo + 1;
  if (type == UID_NEXT && lo < count) return lo + 1;
  if (type == UID_PREV && lo > 0) return lo;
  return Fail<uint32_t>(MERR_NOENT, 0);
}

// Moves *end back over the NUL bytes that end [start, *end) of `f`.
bool TrimTrailingNuls(const File& f, uint64_t start, uint64_t* end);

// Copies at most `clen` bytes of the control string and a NUL.
void CopyCtrl(const std::string& ctrl, uint32_t clen, unsigned char* ctxt);

// ---- *.MSG names ------------------------------------------------------------
constexpr uint32_t kMaxFileNumber = 65535;  // peers keep file numbers in 16 bits
enum class MsgName {
  kNone,     // not a message name
  kMessage,  // "N.msg": N plain decimal, 1..kMaxFileNumber, no leading zero
  kUpper,    // the same with another case of ".msg" (counts for numbering only)
  kForeign,  // other digits before ".msg": 0, leading zeros, too large
};
MsgName ClassifyMsgName(const char* name, uint32_t* num);
// A writer's temporary file in a *.MSG directory, and the writer's process.
bool IsWriterTemp(const char* name, pid_t* pid);

AreaImpl* OpenSquish(const std::string& name, uint16_t mode, bool echo);
AreaImpl* OpenSdm(const std::string& name, uint16_t mode, bool echo);
AreaImpl* OpenJam(const std::string& name, uint16_t mode, bool echo);

uint16_t DefaultZone();

}  // namespace kvx::msgapi

#endif  // KVX_MSGAPI_INTERNAL_H_
