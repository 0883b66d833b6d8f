// *.MSG areas: a directory with one file per message, N.msg, each a 190-byte
// header followed by the kludge lines and the text.
//
// Where this layer differs from the husky library on purpose:
// - MSGNUM_NEXT works (husky rejects it), so a reader can walk with -3.
// - New files are numbered max+1 but never 1 (1.msg is the high-water file of
//   other tools), written as an unnamed file (or a temporary one where the
//   file system has no unnamed files) and published with a hard link, which
//   fails if the name exists: two writers never share a file, and no tool
//   ever sees a half-written one.
// - The kludges are always split from the whole kludge block, whatever the
//   first read asks for, and every read is NUL-terminated.
// - A header-only rewrite never touches the body.
// - SetHighWater refuses: writing the marker would overwrite 1.msg.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "internal.h"
#include "kvx_areacheck.h"

namespace kvx::msgapi {
namespace {

// Opens an existing message file. Anything a stranger may have put under
// the name is refused without waiting and without following it: a FIFO
// (O_NONBLOCK: the open returns at once), a symbolic link (O_NOFOLLOW), a
// directory or a device. errno is ENOENT, or EINVAL for such a file. The
// descriptor keeps O_NONBLOCK, which means nothing for a regular file; `st`
// (when given) receives the file's status, so that no second fstat is needed.
File OpenMessageFile(const std::string& path, int flags, struct stat* st = nullptr) {
  File f(open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.ok()) {
    if (errno == ELOOP || errno == ENXIO || errno == EISDIR) errno = EINVAL;
    return f;
  }
  struct stat own;
  if (st == nullptr) st = &own;
  if (fstat(f.fd(), st) != 0 || !S_ISREG(st->st_mode)) {
    errno = EINVAL;
    return File();
  }
  return f;
}

struct OMsg {
  unsigned char b[OMSG_SIZE];
};

void SanitizeText(char* s, size_t n) {
  s[n - 1] = '\0';
  for (size_t i = 0; i < n && s[i]; ++i)
    if (static_cast<unsigned char>(s[i]) < 0x20) s[i] = ' ';
}

OMsg HeaderFromXmsg(const XMSG& x) {
  OMsg h{};
  CopyField(reinterpret_cast<char*>(h.b + 0), x.from, 36);
  CopyField(reinterpret_cast<char*>(h.b + 36), x.to, 36);
  CopyField(reinterpret_cast<char*>(h.b + 72), x.subj, 72);
  char date[FTSC_DATE_SIZE];
  if (x.__ftsc_date[0] != '\0') {
    CopyField(date, x.__ftsc_date, FTSC_DATE_SIZE);
  } else {
    FormatFtscDate(x.date_written, date);
  }
  CopyField(reinterpret_cast<char*>(h.b + 144), date, FTSC_DATE_SIZE);
  Put16(h.b + 164, uint16_t(x.replies[7]));
  Put16(h.b + 166, x.dest.node);
  Put16(h.b + 168, x.orig.node);
  Put16(h.b + 170, uint16_t(x.replies[6]));
  Put16(h.b + 172, x.orig.net);
  Put16(h.b + 174, x.dest.net);
  // Opus-style date stamps; zones and points travel in INTL/FMPT/TOPT.
  Put16(h.b + 176, x.date_written.date);
  Put16(h.b + 178, x.date_written.time);
  Put16(h.b + 180, x.date_arrived.date);
  Put16(h.b + 182, x.date_arrived.time);
  Put16(h.b + 184, uint16_t(x.replyto));
  Put16(h.b + 186, uint16_t(x.attr));
  Put16(h.b + 188, uint16_t(x.replies[0]));
  return h;
}

void XmsgFromHeader(const OMsg& h, std::string_view ctrl, uint16_t def_zone, XMSG* x) {
  memset(x, 0, sizeof *x);
  memcpy(x->from, h.b + 0, 36);
  memcpy(x->to, h.b + 36, 36);
  memcpy(x->subj, h.b + 72, 72);
  SanitizeText(x->from, 36);
  SanitizeText(x->to, 36);
  SanitizeText(x->subj, 72);
  memcpy(x->__ftsc_date, h.b + 144, FTSC_DATE_SIZE);
  x->__ftsc_date[FTSC_DATE_SIZE - 1] = '\0';
  x->replies[7] = Get16(h.b + 164);
  x->dest.node = Get16(h.b + 166);
  x->orig.node = Get16(h.b + 168);
  x->replies[6] = Get16(h.b + 170);
  x->orig.net = Get16(h.b + 172);
  x->dest.net = Get16(h.b + 174);
  x->orig.zone = x->dest.zone = def_zone;
  // Bytes 176-183 are date stamps for some writers and zones/points for
  // others; the text date decides, and the stamps count only when valid.
  _stamp written{Get16(h.b + 176), Get16(h.b + 178)};
  _stamp arrived{Get16(h.b + 180), Get16(h.b + 182)};
  bool stamps = StampValid(written) && StampValid(arrived);
  if (!ParseFtscDate(x->__ftsc_date, &x->date_written)) {
    if (stamps) x->date_written = written;
  }
  x->date_arrived = stamps ? arrived : x->date_written;
  x->replyto = Get16(h.b + 184);
  x->attr = Get16(h.b + 186);
  x->replies[0] = Get16(h.b + 188);
  ApplyAddressKludges(ctrl, &x->orig, &x->dest);
}

class SdmArea;

class SdmMsg : public MsgImpl {
 public:
  SdmMsg(SdmArea* a, uint16_t mode, uint32_t num, uint32_t filenum);
  ~SdmMsg() override;
  bool OpenExisting();
  uint32_t Read(XMSG* msg, uint32_t ofs, uint32_t bytes, unsigned char* text, uint32_t clen,
                unsigned char* ctxt) override;
  int16_t Write(uint16_t append, const XMSG* msg, const unsigned char* text, uint32_t textlen,
                uint32_t totlen, uint32_t clen, const unsigned char* ctxt) override;
  uint32_t TextLen() override;
  uint32_t CtrlLen() override;

 private:
  bool Split();
  // Copies the first `n` bytes of the control string into `out` (n at most
  // ctrl_len_), or all of it into `whole`; reads the file again when the
  // kept head is too short.
  bool ReadCtrl(uint64_t n, unsigned char* out, std::string* whole);
  bool ComputeTextLen();
  int16_t WriteWhole(const XMSG& msg, std::string_view ctrl, const unsigned char* text,
                     uint32_t textlen);
  int16_t Append(const unsigned char* text, uint32_t textlen);

  SdmArea* sdm_;
  uint32_t filenum_;  // 0 while a new message is unpublished
  File f_;
  OMsg hdr_{};
  int64_t size_ = 0;
  // The file's first bytes as read when it was opened (header, kludges and
  // the start of the text: most netmails whole), so that a reader needs one
  // read; empty once the message is written.
  static constexpr size_t kHeadRead = 16384;
  std::string head_;
  bool split_ = false;
  // The control string is not kept whole (a hostile message may carry
  // megabytes of kludges): its length, its first kCtrlHead bytes, and the
  // first INTL, FMPT and TOPT lines that the addresses need.
  static constexpr size_t kCtrlHead = 4096;
  uint64_t ctrl_len_ = 0;
  std::string ctrl_head_;
  std::string addr_ctrl_;
  uint64_t text_ofs_ = 0;  // absolute file offset of the text
  uint64_t text_len_ = 0;  // without trailing NULs
  bool text_len_known_ = false;
  uint64_t text_end_ = 0;  // where an append continues (written messages)
};

class SdmArea : public AreaImpl {
 public:
  SdmArea(std::string dir, bool echo) : AreaImpl(MSGTYPE_SDM, echo), dir_(std::move(dir)) {}

  bool Scan() {
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) return false;
    nums_.clear();
    highest_any_ = 0;
    struct stat st;
    if (fstat(dirfd(d), &st) == 0) share_ = ShareOf(st);
    while (struct dirent* e = readdir(d)) {
      uint32_t n = 0;
      MsgName kind = ClassifyMsgName(e->d_name, &n);
      if (kind == MsgName::kNone) continue;
      if (kind == MsgName::kForeign) {
        // Not a number of this area: ignored for numbering and reading, and
        // offered once to the caller (ForeignFiles).
        if (reported_.insert(e->d_name).second) foreign_.push_back(e->d_name);
        continue;
      }
      highest_any_ = std::max(highest_any_, n);
      // Other tools open only lower-case names; upper-case ones still count
      // for numbering. A name that is no regular file (a FIFO, a link, a
      // directory) keeps its number from being used, but is never read.
      if (kind == MsgName::kMessage && IsRegular(dirfd(d), *e)) nums_.push_back(n);
    }
    closedir(d);
    std::sort(nums_.begin(), nums_.end());
    SyncCounts();
    return true;
  }

  void SyncCounts() {
    handle.num_msg = uint32_t(nums_.size());
    handle.high_msg = nums_.empty() ? 0 : nums_.back();
    if (handle.cur_msg > handle.num_msg) handle.cur_msg = handle.num_msg;
  }

  // Whether the entry is a regular file itself (a symbolic link is not).
  static bool IsRegular(int dfd, const struct dirent& e) {
    if (e.d_type == DT_REG) return true;
    if (e.d_type != DT_UNKNOWN) return false;
    struct stat st;
    return fstatat(dfd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  }

  std::vector<std::string> TakeForeign() { return std::exchange(foreign_, {}); }

  std::string PathOf(uint32_t filenum) const { return dir_ + std::to_string(filenum) + ".msg"; }

  MsgImpl* OpenMsg(uint16_t mode, uint32_t num) override {
    if (mode == MOPEN_CREATE) {
      uint32_t n = (num >= 1 && num <= nums_.size()) ? num : 0;
      return new SdmMsg(this, mode, n, n ? nums_[n - 1] : 0);
    }
    uint32_t n = Resolve(num);
    if (n == 0 || n > nums_.size()) {
      if (n == 0) handle.cur_msg = 0;
      return Fail<MsgImpl*>(MERR_NOENT, nullptr);
    }
    // The position moves even when the file turns out damaged, so that a
    // reader walking with MSGNUM_NEXT gets past it.
    handle.cur_msg = n;
    auto* m = new SdmMsg(this, mode, n, nums_[n - 1]);
    if (!m->OpenExisting()) {
      delete m;
      return nullptr;
    }
    return m;
  }

  int16_t Kill(uint32_t num) override {
    if (num == 0 || num > nums_.size()) return Fail<int16_t>(MERR_NOENT, -1);
    Touched();
    if (io::Unlink(PathOf(nums_[num - 1]).c_str()) != 0 && errno != ENOENT)
      return Fail<int16_t>(MERR_NODS, -1);
    nums_.erase(nums_.begin() + (num - 1));
    if (handle.cur_msg >= num && handle.cur_msg > 0) --handle.cur_msg;
    SyncCounts();
    return 0;
  }

  // There is no lock file for *.MSG areas; unique names keep writers apart.
  // Taking the lock re-reads the directory so that the count is current.
  int16_t Lock() override {
    if (depth_++ == 0 && !Scan()) {
      --depth_;
      return Fail<int16_t>(MERR_NOENT, -1);
    }
    handle.locked = 1;
    return 0;
  }
  int16_t Unlock() override {
    if (depth_ > 0) --depth_;
    handle.locked = depth_ > 0;
    return depth_ == 0 ? Flush() : 0;
  }

  // New, rewritten and removed files reach the disk, names included: one
  // sync of the file system per unlock (or close), not one per message.
  int16_t Flush() override {
    if (!dirty_) return 0;
    dirty_ = false;
    File d(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d.ok() || io::SyncFs(d.fd()) != 0) return Fail<int16_t>(MERR_NODS, -1);
    return 0;
  }
  void Touched() { dirty_ = true; }

  UMSGID MsgnToUid(uint32_t num) override {
    if (num == 0 || num > nums_.size()) return Fail<UMSGID>(MERR_NOENT, 0);
    return nums_[num - 1];
  }

  uint32_t UidToMsgn(UMSGID uid, uint16_t type) override {
    auto it = std::lower_bound(nums_.begin(), nums_.end(), uid);
    uint32_t pos = uint32_t(it - nums_.begin());  // index of first >= uid
    switch (type) {
      case UID_EXACT:
        if (it != nums_.end() && *it == uid) return pos + 1;
        break;
      case UID_NEXT:
        if (it != nums_.end()) return pos + 1;
        break;
      case UID_PREV:
        if (it != nums_.end() && *it == uid) return pos + 1;
        if (pos > 0) return pos;
        break;
    }
    return Fail<uint32_t>(MERR_NOENT, 0);
  }

  // The high-water file number kept in 1.msg's replyTo by echomail tools.
  uint32_t GetHighWater() override {
    File f = OpenMessageFile(PathOf(1), O_RDONLY);
    unsigned char b[OMSG_SIZE];
    if (!f.ok() || !f.ReadAt(0, b, sizeof b)) return 0;
    return UidToMsgn(Get16(b + 184), UID_PREV);
  }

  int16_t SetHighWater(uint32_t) override { return Fail<int16_t>(MERR_BADA, -1); }

  UMSGID GetNextUid() override { return NextNumber(); }

  uint32_t GetHash(uint32_t num) override {
    if (num == 0 || num > nums_.size()) return Fail<uint32_t>(MERR_NOENT, 0);
    File f = OpenMessageFile(PathOf(nums_[num - 1]), O_RDONLY);
    unsigned char b[OMSG_SIZE];
    if (!f.ok() || !f.ReadAt(0, b, sizeof b)) return Fail<uint32_t>(MERR_BADF, 0);
    char to[36];
    memcpy(to, b + 36, 36);
    to[35] = '\0';
    return SquishHash(to) | ((Get16(b + 186) & MSGREAD) ? 0x80000000u : 0);
  }

  uint32_t NextNumber() const override { return std::max<uint32_t>(highest_any_ + 1, 2); }

  // Stores `data` as a new message under the next free number and gives back
  // the open file. The file is written unnamed (O_TMPFILE) and then linked
  // to its name, which fails when the name exists: four system calls. Where
  // the file system or a missing /proc cannot do that, a named temporary
  // file takes its place from then on.
  int16_t PublishNew(const std::string& data, uint32_t* filenum, File* out) {
    if (unnamed_ok_) {
      File t(open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, file_mode()));
      if (t.ok()) {
        ApplyShare(t.fd(), share_, file_mode());
        if (!t.WriteAt(0, data.data(), data.size())) return Fail<int16_t>(MERR_NODS, -1);
        // A descriptor is linked through its /proc name (AT_EMPTY_PATH would
        // need a privilege).
        std::string self = "/proc/self/fd/" + std::to_string(t.fd());
        for (uint32_t n = NextNumber();; ++n) {
          if (n > kMaxFileNumber) return Fail<int16_t>(MERR_LIMIT, -1);
          if (io::LinkAt(AT_FDCWD, self.c_str(), AT_FDCWD, PathOf(n).c_str(), AT_SYMLINK_FOLLOW) == 0) {
            Published(n, filenum);
            *out = std::move(t);
            return 0;
          }
          if (errno == EEXIST) continue;
          if (errno != ENOENT && errno != EPERM && errno != EOPNOTSUPP && errno != EXDEV &&
              errno != EMLINK && errno != ENOSYS)
            return Fail<int16_t>(MERR_NODS, -1);
          break;  // no /proc, or no hard links here
        }
      } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return Fail<int16_t>(MERR_NODS, -1);
      }
      unnamed_ok_ = false;
    }
    std::string tmp = TempPath();
    File t(open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, file_mode()));
    if (!t.ok()) return Fail<int16_t>(MERR_NODS, -1);
    ApplyShare(t.fd(), share_, file_mode());
    if (!t.WriteAt(0, data.data(), data.size())) {
      io::Unlink(tmp.c_str());
      return Fail<int16_t>(MERR_NODS, -1);
    }
    if (Publish(tmp, filenum) != 0) {
      io::Unlink(tmp.c_str());
      return -1;
    }
    *out = std::move(t);
    return 0;
  }

  // Publishes the written temporary file under a new number.
  int16_t Publish(const std::string& tmp, uint32_t* filenum) {
    for (uint32_t n = NextNumber();; ++n) {
      if (n > kMaxFileNumber) return Fail<int16_t>(MERR_LIMIT, -1);
      std::string path = PathOf(n);
      if (io::Link(tmp.c_str(), path.c_str()) == 0) {
        io::Unlink(tmp.c_str());
      } else if (errno == EEXIST) {
        continue;
      } else if (errno == EPERM || errno == ENOSYS || errno == EOPNOTSUPP || errno == EMLINK) {
        // No hard links here: claim the name exclusively, then move over it.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return Fail<int16_t>(MERR_NODS, -1);
        close(fd);
        if (io::Rename(tmp.c_str(), path.c_str()) != 0) {
          io::Unlink(path.c_str());
          return Fail<int16_t>(MERR_NODS, -1);
        }
      } else {
        return Fail<int16_t>(MERR_NODS, -1);
      }
      Published(n, filenum);
      return 0;
    }
  }

  // The number is remembered, so that the next message does not search for
  // it again.
  void Published(uint32_t n, uint32_t* filenum) {
    highest_any_ = std::max(highest_any_, n);
    nums_.insert(std::upper_bound(nums_.begin(), nums_.end(), n), n);
    SyncCounts();
    *filenum = n;
  }

  std::string TempPath() {
    static std::atomic<unsigned> counter{0};
    return dir_ + ".kvx-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".tmp";
  }

  const std::string& dir() const { return dir_; }
  mode_t file_mode() const { return handle.isecho ? 0666 : 0660; }

 private:
  std::string dir_;  // ends with '/'
  std::vector<uint32_t> nums_;
  uint32_t highest_any_ = 0;
  int depth_ = 0;
  bool unnamed_ok_ = true;  // O_TMPFILE and linking through /proc work here
  DirShare share_;          // what new files need to share the directory, as of the last scan
  bool dirty_ = false;
  std::vector<std::string> foreign_;  // found and not yet taken by the caller
  std::set<std::string> reported_;
};

SdmMsg::SdmMsg(SdmArea* a, uint16_t mode, uint32_t num, uint32_t filenum)
    : MsgImpl(a, mode, num), sdm_(a), filenum_(filenum) {}

SdmMsg::~SdmMsg() = default;

bool SdmMsg::OpenExisting() {
  struct stat st;
  f_ = OpenMessageFile(sdm_->PathOf(filenum_), mode == MOPEN_READ ? O_RDONLY : O_RDWR, &st);
  if (!f_.ok()) {
    return Fail<bool>(errno == ENOENT ? MERR_NOENT : errno == EINVAL ? MERR_BADF : MERR_EACCES,
                      false);
  }
  size_ = st.st_size;
  if (size_ < int64_t(OMSG_SIZE)) return Fail<bool>(MERR_BADF, false);
  head_.resize(size_t(std::min<int64_t>(size_, int64_t(kHeadRead))));
  long got = f_.ReadSome(0, head_.data(), head_.size());
  if (got < long(OMSG_SIZE)) return Fail<bool>(MERR_BADF, false);
  head_.resize(size_t(got));
  memcpy(hdr_.b, head_.data(), OMSG_SIZE);
  text_end_ = uint64_t(size_);
  return true;
}

// The bytes of an open file from a given offset, read through a window:
// what a scan of the kludge block needs, in memory that does not grow with
// the file. The first window may be bytes already read (`head`, the file
// from offset 0).
class FileBytes {
 public:
  FileBytes(const File& f, uint64_t base, std::string_view head) : f_(f), base_(base) {
    if (head.size() > base) {
      win_ = reinterpret_cast<const unsigned char*>(head.data()) + base;
      len_ = head.size() - base;
    }
  }
  int operator()(uint64_t k) {
    if (k < start_ || k >= start_ + len_) {
      long got = f_.ReadSome(base_ + k, buf_, sizeof buf_);
      if (got <= 0) {
        failed_ = true;
        return -1;
      }
      win_ = buf_;
      start_ = k;
      len_ = uint64_t(got);
    }
    return win_[k - start_];
  }
  // The first offset from `k` (below n) holding NUL, CR or LF, else n.
  uint64_t LineEnd(uint64_t k, uint64_t n) {
    while (k < n && (*this)(k) >= 0) {
      const unsigned char* p = win_ + (k - start_);
      const unsigned char* end = win_ + std::min<uint64_t>(len_, n - start_);
      const unsigned char* stop = end;
      for (int c : {0, int('\r'), int('\n')}) {
        const void* hit = memchr(p, c, size_t(stop - p));
        if (hit != nullptr) stop = static_cast<const unsigned char*>(hit);
      }
      k = start_ + uint64_t(stop - win_);
      if (stop < end) return k;
    }
    return std::min(k, n);
  }
  bool failed() const { return failed_; }

 private:
  const File& f_;
  uint64_t base_, start_ = 0, len_ = 0;
  bool failed_ = false;
  const unsigned char* win_ = nullptr;
  unsigned char buf_[16384];
};

// Scans the kludge block; keeps its length, head and address lines. The
// text itself is not read here.
bool SdmMsg::Split() {
  if (split_) return true;
  FileBytes at(f_, OMSG_SIZE, head_);
  uint64_t body_len = uint64_t(size_) - OMSG_SIZE;
  bool seen[3] = {false, false, false};
  ctrl_len_ = 0;
  ctrl_head_.clear();
  addr_ctrl_.clear();
  KludgeScan ks = ScanKludges(at, body_len, [&](uint64_t start, uint64_t end) {
    uint64_t len = end - start;
    if (ctrl_head_.size() < kCtrlHead) {
      ctrl_head_ += '\x01';
      for (uint64_t k = start; k < end && ctrl_head_.size() < kCtrlHead; ++k) ctrl_head_ += char(at(k));
    }
    static const char* const kTags[] = {"INTL", "FMPT", "TOPT"};
    for (int t = 0; t < 3; ++t) {
      bool match = !seen[t] && len >= 4;
      for (uint64_t k = 0; match && k < 4; ++k) match = at(start + k) == kTags[t][k];
      if (!match) continue;
      seen[t] = true;
      addr_ctrl_ += '\x01';
      for (uint64_t k = start; k < end && k < start + 128; ++k) addr_ctrl_ += char(at(k));
    }
    ctrl_len_ += 1 + len;
  });
  if (at.failed()) return Fail<bool>(MERR_BADF, false);
  text_ofs_ = OMSG_SIZE + ks.text_start;
  split_ = true;
  return true;
}

bool SdmMsg::ReadCtrl(uint64_t n, unsigned char* out, std::string* whole) {
  if (whole == nullptr && n <= ctrl_head_.size()) {
    memcpy(out, ctrl_head_.data(), size_t(n));
    return true;
  }
  FileBytes at(f_, OMSG_SIZE, head_);
  uint64_t done = 0;
  auto put = [&](int c) {
    if (whole != nullptr) {
      *whole += char(c);
    } else if (done < n) {
      out[done] = static_cast<unsigned char>(c);
    }
    ++done;
  };
  ScanKludges(at, uint64_t(size_) - OMSG_SIZE, [&](uint64_t start, uint64_t end) {
    put(1);
    for (uint64_t k = start; k < end && (whole != nullptr || done < n); ++k) put(at(k));
  });
  return !at.failed() || Fail<bool>(MERR_BADF, false);
}

bool SdmMsg::ComputeTextLen() {
  if (text_len_known_) return true;
  if (!Split()) return false;
  uint64_t end = uint64_t(size_);
  if (head_.size() == uint64_t(size_)) {
    while (end > text_ofs_ && head_[size_t(end - 1)] == '\0') --end;
  } else if (!TrimTrailingNuls(f_, text_ofs_, &end)) {
    return false;
  }
  text_len_ = end - text_ofs_;
  text_len_known_ = true;
  return true;
}

uint32_t SdmMsg::TextLen() {
  if (!f_.ok()) return Fail<uint32_t>(MERR_EACCES, UINT32_MAX);
  if (!ComputeTextLen()) return UINT32_MAX;
  return uint32_t(std::min<uint64_t>(text_len_, UINT32_MAX - 1));
}

uint32_t SdmMsg::CtrlLen() {
  if (!f_.ok()) return Fail<uint32_t>(MERR_EACCES, UINT32_MAX);
  if (!Split()) return UINT32_MAX;
  return uint32_t(std::min<uint64_t>(ctrl_len_ + 1, UINT32_MAX - 1));
}

uint32_t SdmMsg::Read(XMSG* msg, uint32_t ofs, uint32_t bytes, unsigned char* text,
                      uint32_t clen, unsigned char* ctxt) {
  if (!f_.ok()) return Fail<uint32_t>(MERR_EACCES, UINT32_MAX);
  if (!Split()) return UINT32_MAX;
  if (msg != nullptr) XmsgFromHeader(hdr_, addr_ctrl_, area->def_zone, msg);
  if (ctxt != nullptr && clen > 0) {
    uint64_t n = std::min<uint64_t>(clen, ctrl_len_);
    if (!ReadCtrl(n, ctxt, nullptr)) return UINT32_MAX;
    ctxt[n] = 0;
  }
  uint32_t got = 0;
  if (text != nullptr && bytes > 0) {
    if (!ComputeTextLen()) return UINT32_MAX;
    if (ofs < text_len_) got = uint32_t(std::min<uint64_t>(bytes, text_len_ - ofs));
    const uint64_t from = text_ofs_ + ofs;
    if (got > 0 && from + got <= head_.size()) {
      memcpy(text, head_.data() + from, got);
    } else if (got > 0 && !f_.ReadAt(from, text, got)) {
      return Fail<uint32_t>(MERR_BADF, UINT32_MAX);
    }
    text[got] = 0;
    handle.cur_pos = ofs + got;
  }
  return got;
}

int16_t SdmMsg::WriteWhole(const XMSG& msg, std::string_view ctrl, const unsigned char* text,
                           uint32_t textlen) {
  std::string data;
  OMsg h = HeaderFromXmsg(PrepareHeader(msg));
  data.append(reinterpret_cast<const char*>(h.b), OMSG_SIZE);
  if (!area->handle.isecho) data += CtrlToKludgeLines(AddressKludges(ctrl, msg, area->def_zone));
  data += CtrlToKludgeLines(ctrl);
  size_t text_start = data.size();
  if (textlen > 0) data.append(reinterpret_cast<const char*>(text), textlen);
  data += '\0';  // FTS-0001: the stored text ends with a NUL

  File t;
  if (filenum_ == 0) {
    if (sdm_->PublishNew(data, &filenum_, &t) != 0) return -1;
  } else {
    // A new body for an existing number: written aside, then moved over it,
    // with the old file's owner, group and mode.
    const std::string path = sdm_->PathOf(filenum_);
    struct stat old;
    if (stat(path.c_str(), &old) != 0) return Fail<int16_t>(MERR_NOENT, -1);
    std::string tmp = sdm_->TempPath();
    t = File(open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, sdm_->file_mode()));
    if (!t.ok()) return Fail<int16_t>(MERR_NODS, -1);
    if (!KeepOwnership(t.fd(), old)) {
      io::Unlink(tmp.c_str());
      return Fail<int16_t>(MERR_EACCES, -1);
    }
    if (!t.WriteAt(0, data.data(), data.size()) ||
        io::Rename(tmp.c_str(), sdm_->PathOf(filenum_).c_str()) != 0) {
      io::Unlink(tmp.c_str());
      return Fail<int16_t>(MERR_NODS, -1);
    }
  }
  f_ = std::move(t);  // the same inode now carries the message's name
  head_.clear();
  size_ = int64_t(data.size());
  hdr_ = h;
  split_ = text_len_known_ = false;
  text_end_ = text_start + textlen;
  handle.bytes_written = textlen;
  return 0;
}

int16_t SdmMsg::Append(const unsigned char* text, uint32_t textlen) {
  head_.clear();
  if (textlen > 0 && !f_.WriteAt(text_end_, text, textlen)) return Fail<int16_t>(MERR_NODS, -1);
  unsigned char nul = 0;
  if (!f_.WriteAt(text_end_ + textlen, &nul, 1)) return Fail<int16_t>(MERR_NODS, -1);
  text_end_ += textlen;
  size_ = std::max<int64_t>(size_, int64_t(text_end_ + 1));
  handle.bytes_written += textlen;
  split_ = text_len_known_ = false;
  return 0;
}

int16_t SdmMsg::Write(uint16_t append, const XMSG* msg, const unsigned char* text,
                      uint32_t textlen, uint32_t, uint32_t clen, const unsigned char* ctxt) {
  std::string_view ctrl = CtrlView(ctxt, clen);
  sdm_->Touched();
  bool fresh = mode == MOPEN_CREATE && handle.bytes_written == 0 && size_ == 0;
  if (fresh) {
    if (msg == nullptr) return Fail<int16_t>(MERR_BADA, -1);
    return WriteWhole(*msg, ctrl, text, textlen);
  }
  if (append && text != nullptr) {
    if (msg != nullptr) {
      OMsg h = HeaderFromXmsg(*msg);
      if (!f_.WriteAt(0, h.b, OMSG_SIZE)) return Fail<int16_t>(MERR_NODS, -1);
      hdr_ = h;
    }
    return Append(text, textlen);
  }
  if (text == nullptr && clen == 0) {
    // Header only (e.g. marking a netmail Sent): the body stays as it is.
    if (msg == nullptr) return 0;
    OMsg h = HeaderFromXmsg(*msg);
    if (!f_.WriteAt(0, h.b, OMSG_SIZE)) return Fail<int16_t>(MERR_NODS, -1);
    hdr_ = h;
    if (head_.size() >= OMSG_SIZE) memcpy(head_.data(), h.b, OMSG_SIZE);
    return 0;
  }
  // A new body for an existing message: written aside, then moved over it.
  XMSG x{};
  if (msg != nullptr) {
    x = *msg;
  } else {
    if (!Split()) return -1;
    XmsgFromHeader(hdr_, addr_ctrl_, area->def_zone, &x);
  }
  std::string keep(ctrl);
  if (ctxt == nullptr && (!Split() || !ReadCtrl(0, nullptr, &keep))) return -1;
  return WriteWhole(x, keep, text, textlen);
}

}  // namespace

std::vector<std::string> ForeignFiles(HAREA ha) {
  if (ha == nullptr || ha->id != MSGAPI_ID || ha->apidata == nullptr) return {};
  auto* sdm = dynamic_cast<SdmArea*>(static_cast<AreaImpl*>(ha->apidata));
  return sdm != nullptr ? sdm->TakeForeign() : std::vector<std::string>{};
}

MsgName ClassifyMsgName(const char* name, uint32_t* num) {
  uint64_t v = 0;
  const char* p = name;
  while (*p >= '0' && *p <= '9') {
    if (v <= kMaxFileNumber) v = v * 10 + uint64_t(*p - '0');
    ++p;
  }
  if (p == name || strcasecmp(p, ".msg") != 0) return MsgName::kNone;
  *num = uint32_t(std::min<uint64_t>(v, UINT32_MAX));
  if (v == 0 || v > kMaxFileNumber || name[0] == '0') return MsgName::kForeign;
  return strcmp(p, ".msg") == 0 ? MsgName::kMessage : MsgName::kUpper;
}

bool IsWriterTemp(const char* name, pid_t* pid) {
  unsigned long p = 0;
  unsigned serial = 0;
  int end = 0;
  if (sscanf(name, ".kvx-%lu-%u.tmp%n", &p, &serial, &end) != 2 || name[end] != '\0') return false;
  *pid = pid_t(p);
  return true;
}

AreaImpl* OpenSdm(const std::string& name, uint16_t mode, bool echo) {
  std::string dir = name;
  if (dir.back() != '/') dir += '/';
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    if (mode == MSGAREA_NORMAL || errno != ENOENT) return Fail<AreaImpl*>(MERR_NOENT, nullptr);
    // Create the directory and any missing parents.
    for (size_t pos = 1; pos != std::string::npos; pos = dir.find('/', pos + 1)) {
      std::string part = dir.substr(0, pos);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
        return Fail<AreaImpl*>(MERR_NOENT, nullptr);
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return Fail<AreaImpl*>(MERR_NOENT, nullptr);
  }
  auto* a = new SdmArea(dir, echo);
  if (!a->Scan()) {
    delete a;
    return Fail<AreaImpl*>(MERR_NOENT, nullptr);
  }
  return a;
}

}  // namespace kvx::msgapi
