// Pieces the formats share: file I/O, dates, control information.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "internal.h"
#include "kvx_msgapi_io.h"

namespace kvx::msgapi {

// ---- The seam of changing calls ----------------------------------------------
namespace {
// These variables are the state behind the io wrappers. ArmFault picks the call that fails,
// Allowed counts the calls and decides, and ChangeCalls and SyncCalls read the totals.
FaultMode g_fault = FaultMode::kNone;
long g_fault_at = 0;
long g_calls = 0;
long g_syncs = 0;
bool g_sync = true;

// Counts the call; false when it must fail (errno is then EIO).
bool Allowed() {
  ++g_calls;
  if (g_fault == FaultMode::kNone || g_calls < g_fault_at) return true;
  // With nth = 3, calls 1 and 2 pass and call 3 fails. Under kCrash calls 4, 5 and so on fail too,
  // as if the process had stopped writing there; otherwise they pass again.
  if (g_calls == g_fault_at || g_fault == FaultMode::kCrash) {
    errno = EIO;
    return false;
  }
  return true;
}
}  // namespace

// An nth of zero or less disarms. Both counters restart here, so nth counts from this call, and a
// run with kNone tells through ChangeCalls how many calls there are to try.
void ArmFault(FaultMode mode, long nth) {
  g_fault = nth > 0 ? mode : FaultMode::kNone;
  g_fault_at = nth;
  g_calls = g_syncs = 0;
}

long ChangeCalls() { return g_calls; }

void SetSyncEnabled(bool on) { g_sync = on; }

long SyncCalls() { return g_syncs; }

namespace io {
long PWrite(int fd, const void* buf, size_t n, int64_t ofs) {
  return Allowed() ? long(::pwrite(fd, buf, n, off_t(ofs))) : -1;
}
int FTruncate(int fd, int64_t len) { return Allowed() ? ::ftruncate(fd, off_t(len)) : -1; }
int Rename(const char* from, const char* to) { return Allowed() ? ::rename(from, to) : -1; }
int Link(const char* from, const char* to) { return Allowed() ? ::link(from, to) : -1; }
int LinkAt(int fromdir, const char* from, int todir, const char* to, int flags) {
  return Allowed() ? ::linkat(fromdir, from, todir, to, flags) : -1;
}
int Unlink(const char* path) { return Allowed() ? ::unlink(path) : -1; }
// A switched-off sync returns before Allowed, so it takes no number in the fault count. The same
// nth can therefore hit a different call depending on SetSyncEnabled.
int Sync(int fd) {
  if (!g_sync) return 0;
  ++g_syncs;
  return Allowed() ? ::fdatasync(fd) : -1;
}
int SyncFs(int fd) {
  if (!g_sync) return 0;
  ++g_syncs;
  return Allowed() ? ::syncfs(fd) : -1;
}
}  // namespace io

// ---- Areas with a base lock ---------------------------------------------------
bool TryLockByte0(int fd, short type) {
  // The zero initialisation matters: open-file-description locks require l_pid to be 0 and fail
  // with EINVAL otherwise.
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

uint32_t g_lock_wait_ms = kLockWaitMs;

// Polls every 10 ms, adding up the intended sleeps rather than measuring the clock. At 5000 ms
// that is 501 tries; a limit of 0 still tries once. Errors other than a conflict or an interrupted
// call end the wait at once.
bool LockByte0(int fd, short type) {
  for (uint64_t waited = 0;; waited += 10) {
    if (TryLockByte0(fd, type)) return true;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    if (waited >= g_lock_wait_ms) return false;
    struct timespec ts {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

bool LockedArea::TakeFileLock() {
  if (!LockByte0(LockFd(), F_WRLCK)) return Fail<bool>(MERR_SHARE, false);
  file_locked_ = true;
  return true;
}

// Does nothing unless TakeFileLock succeeded before, so failure paths may call it freely.
void LockedArea::ReleaseFileLock() {
  if (!file_locked_ || LockFd() < 0) return;
  LockByte0(LockFd(), F_UNLCK);
  file_locked_ = false;
}

// Locks nest: the outermost call takes the file lock and re-reads the base, since others may have
// changed it until then. Inner calls only raise depth_. If the refresh fails, the file lock is
// given back and depth_ stays 0.
int16_t LockedArea::Lock() {
  if (depth_ == 0) {
    if (!TakeFileLock()) return -1;
    if (!Refresh()) {
      ReleaseFileLock();
      return -1;
    }
  }
  ++depth_;
  handle.locked = 1;
  return 0;
}

int16_t LockedArea::Unlock() {
  int16_t rc = 0;
  if (depth_ > 0 && --depth_ == 0) {
    // The sync comes before the release, so the file lock is still held while the data goes to
    // disk. A failed sync is reported, but the lock is released all the same.
    rc = Flush();
    ReleaseFileLock();
  }
  handle.locked = depth_ > 0;
  return rc;
}

int16_t LockedArea::Flush() {
  if (!dirty_) return 0;
  dirty_ = false;
  return SyncFiles() ? 0 : Fail<int16_t>(MERR_NODS, -1);
}

// Returns UINT32_MAX when the base can't be read, which keeps that apart from 0, no mark. UID_PREV
// makes a mark whose message is gone resolve to the nearest earlier one.
uint32_t LockedArea::GetHighWater() {
  if (!Refresh()) return UINT32_MAX;
  UMSGID hw = StoredHighWater();
  if (hw == 0) return 0;
  uint32_t n = UidToMsgn(hw, UID_PREV);
  // A mark with no message at or before it gives 0, which is a valid answer here, so the error
  // word left by the lookup is cleared.
  msgapierr = MERR_NONE;
  return n;
}

int16_t LockedArea::SetHighWater(uint32_t num) {
  // The range check runs inside Exclusive because num_msg is current only after the refresh under
  // the lock. A num of 0 clears the mark.
  return Exclusive([&]() -> int16_t {
    if (num > handle.num_msg) return Fail<int16_t>(MERR_NOENT, -1);
    return StoreHighWater(num ? MsgnToUid(num) : 0) ? 0 : -1;
  });
}

bool LockedArea::MayCreate() const { return !read_only_ || Fail<bool>(MERR_EACCES, false); }

bool LockedArea::MayOpen(uint16_t mode) const {
  return mode == MOPEN_READ || !read_only_ || Fail<bool>(MERR_EACCES, false);
}

// A number that resolves to 0 also resets the position to 0, while one beyond count leaves the
// position where it was.
uint32_t LockedArea::MoveTo(uint32_t num, uint32_t count) {
  uint32_t n = Resolve(num);
  if (n == 0 || n > count) {
    if (n == 0) handle.cur_msg = 0;
    return Fail<uint32_t>(MERR_NOENT, 0);
  }
  // The position moves even when the message turns out damaged, so that a
  // reader walking with MSGNUM_NEXT gets past it.
  handle.cur_msg = n;
  return n;
}

// Serves the read from the window, refilling it at ofs when ofs lies outside. Going backwards
// therefore also refills, and the count is short only where the file ends.
long ReadAhead::ReadSome(const File& f, uint64_t ofs, void* out, size_t n) {
  if (n == 0) return 0;
  if (ofs < start_ || ofs - start_ >= len_) {
    // A request at least as large as the window gains nothing from buffering, so it goes straight
    // to the caller and the present window stays valid.
    if (n >= window_) return f.ReadSome(ofs, out, n);
    buf_.resize(window_);
    long got = f.ReadSome(ofs, buf_.data(), window_);
    if (got < 0) {
      // A failed read may have overwritten part of the buffer, so the window is emptied rather
      // than left describing the old bytes.
      len_ = 0;
      return -1;
    }
    start_ = ofs;
    len_ = size_t(got);
  }
  const size_t at = size_t(ofs - start_);
  size_t have = std::min(n, len_ - at);
  memcpy(out, buf_.data() + at, have);
  // A window that came back less than full already reached the end of the file, so no second read
  // is made. With a full 4096-byte window at 0, a read of 200 bytes at 4000 copies 96 and fetches
  // 104 directly.
  if (have < n && len_ == window_) {
    // The rest lies past the window (or the file ends there): read it.
    long more = f.ReadSome(ofs + have, static_cast<unsigned char*>(out) + have, n - have);
    if (more < 0) return -1;
    have += size_t(more);
  }
  return long(have);
}

void SeenFile::Remember(const struct stat& st) {
  constexpr time_t kSettledSeconds = 3;
  // Compared with the file's modification time: the file system's clock,
  // not the day a run or a preview works on.
  struct timespec now;
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  size_ = st.st_size;
  mtime_ = st.st_mtim;
  // Whole seconds are compared: a file modified at second 100 counts as settled from second 104.
  // Until then Unchanged answers false and the reader looks at the header again.
  settled_ = st.st_mtim.tv_sec + kSettledSeconds < now.tv_sec;
}

DirShare ShareOf(const struct stat& dir) {
  DirShare s;
  const uid_t euid = geteuid();
  // A new file gets the process's owner, and its group, or the directory's
  // when the directory is set-group-ID.
  const gid_t made_gid = (dir.st_mode & S_ISGID) ? dir.st_gid : getegid();
  // Only root may give a file away; anyone may give it a group of his own.
  s.give_owner = euid == 0 && dir.st_uid != euid;
  // A set-group-ID directory already hands its group to new files, so made_gid equals its group
  // and no change is needed.
  s.give_group = dir.st_gid != made_gid;
  s.uid = dir.st_uid;
  s.gid = dir.st_gid;
  return s;
}

// The mode is set after the owner because fchown can clear set-ID bits. Both results are ignored:
// the file stays usable by its creator even if it can't be given away. An id of -1 leaves that id
// unchanged.
void ApplyShare(int fd, const DirShare& share, mode_t perm) {
  if (share.give_owner || share.give_group)
    (void)!fchown(fd, share.give_owner ? share.uid : uid_t(-1),
                  share.give_group ? share.gid : gid_t(-1));
  (void)!fchmod(fd, perm);
}

void ShareLikeDirectory(int fd, const std::string& dir, mode_t perm) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    ApplyShare(fd, ShareOf(st), perm);
  } else {
    (void)!fchmod(fd, perm);
  }
}

// Only an id that differs is passed to fchown, so a process without privileges succeeds when owner
// and group already match. The mode follows, since a change of owner may strip bits from it.
bool KeepOwnership(int fd, const struct stat& old) {
  struct stat now;
  if (fstat(fd, &now) != 0) return false;
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
      fchown(fd, now.st_uid != old.st_uid ? old.st_uid : uid_t(-1),
             now.st_gid != old.st_gid ? old.st_gid : gid_t(-1)) != 0)
    return false;
  return fchmod(fd, old.st_mode & 07777) == 0;
}

// "base" gives ".", "/base" gives "/", and "a/b/base" gives "a/b".
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool OpenMainFile(const std::string& name, const std::string& path, uint16_t mode, mode_t perm,
                  File* f, bool* created, bool* read_only) {
  *created = *read_only = false;
  // MSGAREA_NORMAL skips creation altogether, so a missing base then ends in MERR_NOENT below.
  if (mode != MSGAREA_NORMAL && access(path.c_str(), F_OK) != 0) {
    // For "/a/b/base" this makes "/a" and then "/a/b"; starting at 1 skips the leading slash.
    // Results are ignored because existing directories fail too, and a directory that is really
    // missing shows up in the open.
    for (size_t pos = name.find('/', 1); pos != std::string::npos; pos = name.find('/', pos + 1))
      mkdir(name.substr(0, pos).c_str(), 0755);
    // O_EXCL lets exactly one of several simultaneous creators win, and only that one gets
    // *created. The others see EEXIST and go on to open the winner's file.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, perm);
    if (fd >= 0) {
      ShareLikeDirectory(fd, DirectoryOf(path), perm);
      *f = File(fd);
      *created = true;
      return true;
    }
    if (errno != EEXIST) return Fail<bool>(MERR_NOENT, false);
  }
  *f = File(open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!f->ok() && (errno == EACCES || errno == EROFS)) {
    *f = File(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    *read_only = true;
  }
  if (!f->ok()) return Fail<bool>(errno == ENOENT ? MERR_NOENT : MERR_EACCES, false);
  return true;
}

// Works backwards in blocks of up to 256 bytes. With 300 bytes of text and 300 NULs from start 0,
// the first block moves *end from 600 to 344, and the second finds its last text byte and stops at
// 300.
bool TrimTrailingNuls(const File& f, uint64_t start, uint64_t* end) {
  unsigned char buf[256];
  while (*end > start) {
    size_t n = size_t(std::min<uint64_t>(sizeof buf, *end - start));
    if (!f.ReadAt(*end - n, buf, n)) return Fail<bool>(MERR_BADF, false);
    size_t k = n;
    while (k > 0 && buf[k - 1] == 0) --k;
    *end -= n - k;
    if (k > 0) break;
  }
  return true;
}

// Writes up to clen + 1 bytes, so ctxt needs room for the NUL beyond clen.
void CopyCtrl(const std::string& ctrl, uint32_t clen, unsigned char* ctxt) {
  size_t n = std::min<size_t>(clen, ctrl.size());
  memcpy(ctxt, ctrl.data(), n);
  ctxt[n] = 0;
}

// ---- File ------------------------------------------------------------------
File& File::operator=(File&& o) noexcept {
  // The descriptor held so far is closed before the new one is taken over. Without the self-check,
  // assigning a File to itself would close its own descriptor.
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Loops over partial reads, so a count below n means the end of the file. An error after some
// bytes still returns -1 and drops the partial count.
long File::ReadSome(uint64_t ofs, void* buf, size_t n) const {
  size_t done = 0;
  auto* p = static_cast<unsigned char*>(buf);
  while (done < n) {
    ssize_t r = ::pread(fd_, p + done, n - done, off_t(ofs + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += size_t(r);
  }
  return long(done);
}

bool File::ReadAt(uint64_t ofs, void* buf, size_t n) const {
  return ReadSome(ofs, buf, n) == long(n);
}

bool File::WriteAt(uint64_t ofs, const void* buf, size_t n) const {
  size_t done = 0;
  auto* p = static_cast<const unsigned char*>(buf);
  while (done < n) {
    long r = io::PWrite(fd_, p + done, n - done, int64_t(ofs + done));
    if (r < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, as repeating it could loop forever. Bytes written
    // before a failure stay in the file.
    if (r <= 0) return false;
    done += size_t(r);
  }
  return true;
}

int64_t File::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

// ---- Dates -----------------------------------------------------------------
namespace {
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int MonthIndex(const char* word) {
  for (int i = 0; i < 12; ++i)
    if (strncasecmp(word, kMonths[i], 3) == 0) return i + 1;
  return 0;
}

// Two-digit years: a window of 50 years either side of the current year.
int FullYear(int y) {
  if (y >= 100) return y;
  const struct tm tmv = NowTm();
  int cur = tmv.tm_year + 1900;
  int year = cur - cur % 100 + y;
  if (year > cur + 50) year -= 100;
  if (year <= cur - 50) year += 100;
  return year;
}

// Leaves *st untouched when a field is out of range, so callers keep the value they had.
bool MakeStamp(int day, int mon, int year, int h, int m, int s, _stamp* st) {
  if (day < 1 || day > 31 || mon < 1 || mon > 12 || year < 1980 || year > 2107 || h < 0 ||
      h > 23 || m < 0 || m > 59 || s < 0 || s > 59)
    return false;
  st->date = MSGAPI_MKDATE(day, mon, year);
  st->time = MSGAPI_MKTIME(h, m, s);
  return true;
}
}  // namespace

void FormatFtscDate(const _stamp& st, char out[FTSC_DATE_SIZE]) {
  int day = MSGAPI_DAY(st.date), mon = MSGAPI_MONTH(st.date);
  // An empty or damaged stamp is bent into range rather than refused: the month must index
  // kMonths, and the remainders keep each field at two digits so the text fits.
  if (day == 0) day = 1;
  if (mon < 1 || mon > 12) mon = 1;
  snprintf(out, FTSC_DATE_SIZE, "%02d %s %02d  %02d:%02d:%02d", day, kMonths[mon - 1],
           MSGAPI_YEAR(st.date) % 100, MSGAPI_HOUR(st.time) % 24, MSGAPI_MIN(st.time) % 60,
           MSGAPI_SEC(st.time) % 60);
}

bool ParseFtscDate(const char* text, _stamp* st) {
  char copy[FTSC_DATE_SIZE + 1];
  // The field may fill its whole size without a NUL, so sscanf works on a terminated copy.
  size_t n = strnlen(text, FTSC_DATE_SIZE);
  memcpy(copy, text, n);
  copy[n] = '\0';
  int day, year, h, m, s = 0;
  char mon[4];
  char wday[4];
  // Five matches are enough because seconds are optional: "01 Jan 86  02:34" leaves s at 0. The
  // second form, "Mon  1 Jan 86 02:34", fails the first scan at the weekday.
  if (sscanf(copy, "%d %3s %d %d:%d:%d", &day, mon, &year, &h, &m, &s) >= 5 ||
      (s = 0, sscanf(copy, "%3s %d %3s %d %d:%d", wday, &day, mon, &year, &h, &m) == 6)) {
    int month = MonthIndex(mon);
    if (month == 0) return false;
    return MakeStamp(day, month, FullYear(year), h, m, s, st);
  }
  int month;
  // The numeric form has the month first, so 03/04/95 is 4 March, and here the seconds are
  // required.
  if (sscanf(copy, "%d/%d/%d %d:%d:%d", &month, &day, &year, &h, &m, &s) == 6)
    return MakeStamp(day, month, FullYear(year), h, m, s, st);
  return false;
}

struct tm NowTm() {
  const LocalTime now = Now();
  struct tm t {};
  t.tm_year = now.year - 1900;
  t.tm_mon = now.month - 1;
  t.tm_mday = now.day;
  t.tm_hour = now.hour;
  t.tm_min = now.minute;
  t.tm_sec = now.second;
  t.tm_isdst = -1;
  return t;
}

_stamp NowStamp() {
  const struct tm t = NowTm();
  _stamp st{};
  // If the clock is outside the range MakeStamp accepts, the stamp stays all zero.
  MakeStamp(t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, &st);
  return st;
}

bool StampValid(const _stamp& st) {
  int day = MSGAPI_DAY(st.date), mon = MSGAPI_MONTH(st.date);
  return day >= 1 && mon >= 1 && mon <= 12 && MSGAPI_HOUR(st.time) <= 23 &&
         MSGAPI_MIN(st.time) <= 59 && MSGAPI_SEC(st.time) <= 59;
}

// Needs n of at least 1. Copying at most n - 1 bytes leaves room for one zero or more, so text
// that is too long is cut, not left unterminated.
void CopyField(char* dst, const char* src, size_t n) {
  size_t len = strnlen(src, n - 1);
  memcpy(dst, src, len);
  memset(dst + len, 0, n - len);
}

XMSG PrepareHeader(const XMSG& in) {
  XMSG x = in;
  // Copying each field onto itself from `in` clears whatever followed the first NUL, so no stray
  // bytes get stored.
  CopyField(x.from, in.from, sizeof x.from);
  CopyField(x.to, in.to, sizeof x.to);
  CopyField(x.subj, in.subj, sizeof x.subj);
  CopyField(x.__ftsc_date, in.__ftsc_date, sizeof x.__ftsc_date);
  if (x.__ftsc_date[0] == '\0') {
    if (x.date_written.date == 0) x.date_written = NowStamp();
    FormatFtscDate(x.date_written, x.__ftsc_date);
  } else if (x.date_written.date == 0) {
    // Text that can't be parsed leaves date_written at zero; the text itself is kept.
    ParseFtscDate(x.__ftsc_date, &x.date_written);
  }
  // This has to come last, so that an arrival date takes the written date just filled in.
  if (x.date_arrived.date == 0) x.date_arrived = x.date_written;
  return x;
}

namespace {

// Calls `fn` with every control line of `ctrl` (SOH-separated), without its
// SOH and trailing line ends; empty lines are skipped.
template <typename Fn>
void ForEachCtrlLine(std::string_view ctrl, Fn fn) {
  // Anything before the first SOH is skipped. "x\x01A\r\x01\x01B" calls fn with "A" and then "B",
  // as the empty token between them is dropped.
  for (size_t i = ctrl.find('\x01'); i != std::string_view::npos;) {
    size_t start = i + 1;
    i = ctrl.find('\x01', start);
    std::string_view tok = ctrl.substr(start, (i == std::string_view::npos ? ctrl.size() : i) - start);
    while (!tok.empty() && (tok.back() == '\r' || tok.back() == '\n')) tok.remove_suffix(1);
    if (!tok.empty()) fn(tok);
  }
}

}  // namespace

std::string NormalizeCtrl(std::string_view ctrl) {
  std::string out;
  ForEachCtrlLine(ctrl, [&out](std::string_view tok) {
    out += '\x01';
    out.append(tok);
  });
  return out;
}

// ---- Control information ---------------------------------------------------
std::string CtrlToKludgeLines(std::string_view ctrl) {
  std::string out;
  ForEachCtrlLine(ctrl, [&out](std::string_view tok) {
    // ScanKludges recognises an AREA line by its text alone, so it is stored without the SOH that
    // the others need.
    if (tok.substr(0, 5) != "AREA:") out += '\x01';
    out.append(tok);
    out += '\r';
  });
  return out;
}

// The view points into the caller's buffer, which must outlive it. The length is bounded by clen
// even when there is no NUL.
std::string_view CtrlView(const unsigned char* ctxt, uint32_t clen) {
  if (ctxt == nullptr) return {};
  const char* p = reinterpret_cast<const char*>(ctxt);
  return std::string_view(p, strnlen(p, clen));
}

// Compares only the characters right after each SOH, so a tag also matches a longer word that
// begins with it.
bool CtrlHas(std::string_view ctrl, std::string_view tag) {
  for (size_t pos = ctrl.find('\x01'); pos != std::string_view::npos;
       pos = ctrl.find('\x01', pos + 1)) {
    if (ctrl.substr(pos + 1, tag.size()) == tag) return true;
  }
  return false;
}

// Blanks after the tag stay in the result and callers skip them. An empty result means either no
// such line or a line without a value.
std::string_view CtrlValue(std::string_view ctrl, std::string_view tag) {
  for (size_t pos = ctrl.find('\x01'); pos != std::string_view::npos;
       pos = ctrl.find('\x01', pos + 1)) {
    if (ctrl.substr(pos + 1, tag.size()) == tag) {
      std::string_view rest = ctrl.substr(pos + 1 + tag.size());
      size_t end = rest.find_first_of("\x01\r");
      return rest.substr(0, end);
    }
  }
  return {};
}

namespace {

bool ParseUnsigned(std::string_view s, size_t* i, uint16_t* out) {
  size_t start = *i;
  unsigned long v = 0;
  while (*i < s.size() && isdigit(static_cast<unsigned char>(s[*i]))) {
    v = v * 10 + unsigned(s[*i] - '0');
    // Checking after each digit keeps v from overflowing, however long the number: "65536" is
    // refused at its last digit.
    if (v > 0xFFFF) return false;
    ++*i;
  }
  *out = uint16_t(v);
  // Without digits *out has been set to 0, so callers must test the result before using the
  // number.
  return *i > start;
}

// "zone:net/node" (a ".point" is read and ignored).
bool ParseZnn(std::string_view s, size_t* i, NETADDR* a) {
  uint16_t point;
  if (!ParseUnsigned(s, i, &a->zone) || *i >= s.size() || s[(*i)++] != ':') return false;
  if (!ParseUnsigned(s, i, &a->net) || *i >= s.size() || s[(*i)++] != '/') return false;
  if (!ParseUnsigned(s, i, &a->node)) return false;
  if (*i < s.size() && s[*i] == '.') {
    ++*i;
    ParseUnsigned(s, i, &point);
  }
  return true;
}
}  // namespace

std::string AddressKludges(std::string_view ctrl, const XMSG& msg, uint16_t def_zone) {
  std::string out;
  char buf[80];
  // INTL names the destination first and carries no points; those go into FMPT and TOPT. With
  // default zone 2, mail from 2:200/3.4 to 1:100/5 gets "INTL 1:100/5 2:200/3" and "FMPT 4".
  if ((msg.dest.zone != def_zone || msg.orig.zone != def_zone) && !CtrlHas(ctrl, "INTL")) {
    snprintf(buf, sizeof buf, "\x01INTL %u:%u/%u %u:%u/%u", msg.dest.zone, msg.dest.net,
             msg.dest.node, msg.orig.zone, msg.orig.net, msg.orig.node);
    out += buf;
  }
  if (msg.orig.point != 0 && !CtrlHas(ctrl, "FMPT")) {
    snprintf(buf, sizeof buf, "\x01" "FMPT %u", msg.orig.point);
    out += buf;
  }
  if (msg.dest.point != 0 && !CtrlHas(ctrl, "TOPT")) {
    snprintf(buf, sizeof buf, "\x01TOPT %u", msg.dest.point);
    out += buf;
  }
  return out;
}

void ApplyAddressKludges(std::string_view ctrl, NETADDR* orig, NETADDR* dest) {
  std::string_view intl = CtrlValue(ctrl, "INTL ");
  if (!intl.empty()) {
    size_t i = 0;
    // Both addresses are parsed into local copies first, so a malformed line leaves the header's
    // zones alone.
    NETADDR d{}, o{};
    while (i < intl.size() && intl[i] == ' ') ++i;
    bool ok = ParseZnn(intl, &i, &d);
    while (ok && i < intl.size() && intl[i] == ' ') ++i;
    ok = ok && ParseZnn(intl, &i, &o);
    // An INTL naming other nets/nodes than the header belongs to a gateway.
    if (ok && d.net == dest->net && d.node == dest->node && o.net == orig->net &&
        o.node == orig->node) {
      dest->zone = d.zone;
      orig->zone = o.zone;
    }
  }
  uint16_t v;
  size_t i = 0;
  std::string_view fmpt = CtrlValue(ctrl, "FMPT");
  while (i < fmpt.size() && fmpt[i] == ' ') ++i;
  // The point changes only when a number was read; a missing or malformed FMPT keeps the header's
  // own value, and TOPT below works the same way.
  if (ParseUnsigned(fmpt, &i, &v)) orig->point = v;
  i = 0;
  std::string_view topt = CtrlValue(ctrl, "TOPT");
  while (i < topt.size() && topt[i] == ' ') ++i;
  if (ParseUnsigned(topt, &i, &v)) dest->point = v;
}

}  // namespace kvx::msgapi
