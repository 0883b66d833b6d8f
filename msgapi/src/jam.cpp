// JAM areas: <base>.jhr (a 1024-byte base header, then message headers of
// 76 bytes followed by their subfields), <base>.jdt (the texts, back to
// back), <base>.jdx (8-byte index records: recipient checksum, header
// offset) and <base>.jlr (lastread records, which this layer never touches
// but creates empty when missing, because some tossers re-create an area
// without one).
//
// Message numbers are positions 1..num_msg over the live messages in index
// order, as in the other formats; a UMSGID is the JAM message number (the
// base number plus the index position). The index and the list of live
// positions are the only things kept in memory.
//
// Every change runs under the write lock on byte 0 of the .jhr file, re-reads
// the base header first, writes text and header before the index record that
// makes them visible, and ends by writing the base header with the active
// count and the modification counter. A failed append is cut off again.
//
// A damaged base (a partial index record, more index records than message
// numbers, an index offset outside the header file) is opened for reading and
// never written into; an active count that disagrees with the index is only
// put right by the next change. A damaged message (bad signature, subfields running past
// their length, text outside the text file, a header that carries another
// message's number) reads as MERR_BADF; the position still moves past it.
#include "jam.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "internal.h"
#include "jam_format.h"

namespace kvx::msgapi {

namespace {

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// MsgAPI bit, JAM bit.
constexpr uint32_t kAttrMap[][2] = {
    {MSGPRIVATE, 0x00000004}, {MSGCRASH, 0x00000100},  {MSGREAD, 0x00000008},
    {MSGSENT, 0x00000010},    {MSGFILE, 0x00002000},   {MSGFWD, 0x00000002},
    {MSGORPHAN, 0x00040000},  {MSGKILL, 0x00000020},   {MSGLOCAL, 0x00000001},
    {MSGHOLD, 0x00000080},    {MSGXX2, 0x00000400},    {MSGFRQ, 0x00001000},
    {MSGRRQ, 0x00010000},     {MSGCPT, 0x00020000},    {MSGIMM, 0x00000200},
    {MSGLOCKED, 0x40000000},
};

}  // namespace

uint32_t JamCrc(std::string_view text) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
    crc = kCrcTable[(crc ^ c) & 0xFF] ^ (crc >> 8);
  }
  return crc;
}

uint32_t JamAttrFromXmsg(uint32_t xmsg_attr) {
  uint32_t a = 0;
  for (const auto& m : kAttrMap)
    if (xmsg_attr & m[0]) a |= m[1];
  return a;
}

uint32_t XmsgAttrFromJam(uint32_t jam_attr) {
  uint32_t a = 0;
  for (const auto& m : kAttrMap)
    if (jam_attr & m[1]) a |= m[0];
  return a;
}

uint32_t JamMappedBits() { return JamAttrFromXmsg(0xFFFFFFFFu); }

namespace {

using namespace jam;

constexpr uint32_t kTextCacheMax = 4096;           // texts read whole up to this size
constexpr size_t kHeadRead = kHdrSize + 1024;      // first read of a header

// ---- Dates: local wall-clock time counted as if it were UTC ---------------
uint32_t JamTime(const _stamp& st) {
  if (!StampValid(st)) return 0;
  struct tm t {};
  t.tm_year = MSGAPI_YEAR(st.date) - 1900;
  t.tm_mon = MSGAPI_MONTH(st.date) - 1;
  t.tm_mday = MSGAPI_DAY(st.date);
  t.tm_hour = MSGAPI_HOUR(st.time);
  t.tm_min = MSGAPI_MIN(st.time);
  t.tm_sec = MSGAPI_SEC(st.time);
  time_t v = timegm(&t);
  return v < 0 || v > time_t(0xFFFFFFFFu) ? 0 : uint32_t(v);
}

bool SplitTime(uint32_t v, struct tm* t) {
  time_t tt = time_t(v);
  return v != 0 && gmtime_r(&tt, t) != nullptr && t->tm_year + 1900 >= 1980 &&
         t->tm_year + 1900 <= 2107;
}

_stamp StampOf(uint32_t v) {
  struct tm t;
  if (!SplitTime(v, &t)) return {};
  return {MSGAPI_MKDATE(t.tm_mday, t.tm_mon + 1, t.tm_year + 1900),
          MSGAPI_MKTIME(t.tm_hour, t.tm_min, t.tm_sec)};
}

void FtscDateOf(uint32_t v, char out[FTSC_DATE_SIZE]) {
  static const char kMonthNames[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  struct tm t;
  if (!SplitTime(v, &t)) {
    out[0] = '\0';
    return;
  }
  char buf[64];
  snprintf(buf, sizeof buf, "%02d %.3s %02d  %02d:%02d:%02d", t.tm_mday,
           kMonthNames + 3 * t.tm_mon, t.tm_year % 100, t.tm_hour, t.tm_min, t.tm_sec);
  CopyField(out, buf, FTSC_DATE_SIZE);
}

uint32_t NowJamTime() {
  struct tm t = NowTm();
  time_t v = timegm(&t);
  return v < 0 ? 0 : uint32_t(v);
}

// ---- Addresses ---------------------------------------------------------------
std::string AddressText(const NETADDR& a, uint16_t def_zone) {
  char buf[48];
  unsigned zone = a.zone ? a.zone : def_zone;
  if (a.point)
    snprintf(buf, sizeof buf, "%u:%u/%u.%u", zone, a.net, a.node, a.point);
  else
    snprintf(buf, sizeof buf, "%u:%u/%u", zone, a.net, a.node);
  return buf;
}

bool ReadNumber(std::string_view s, size_t* i, uint16_t* out) {
  size_t start = *i;
  uint32_t v = 0;
  while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9') {
    v = v * 10 + uint32_t(s[*i] - '0');
    if (v > 0xFFFF) return false;
    ++*i;
  }
  *out = uint16_t(v);
  return *i > start;
}

// "[zone:]net/node[.point][@domain]", leading blanks allowed.
bool ParseAddress(std::string_view s, uint16_t def_zone, NETADDR* a) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  NETADDR r{};
  uint16_t first;
  if (!ReadNumber(s, &i, &first) || i >= s.size()) return false;
  if (s[i] == ':') {
    r.zone = first;
    ++i;
    if (!ReadNumber(s, &i, &r.net) || i >= s.size()) return false;
  } else {
    r.zone = def_zone;
    r.net = first;
  }
  if (s[i++] != '/' || !ReadNumber(s, &i, &r.node)) return false;
  if (i < s.size() && s[i] == '.' && !(++i, ReadNumber(s, &i, &r.point))) return false;
  if (i < s.size() && s[i] != '@' && s[i] != ' ') return false;
  *a = r;
  return true;
}

// ---- Control lines <-> subfields ---------------------------------------------
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// One control line (without SOH) as a subfield; false for lines that JAM
// does not store (the address lines, whose content is in the address
// subfields, and AREA:).
bool SubfieldOfLine(std::string_view line, Subfield* sf) {
  line = Trimmed(line);
  struct Tag {
    std::string_view tag;
    uint16_t lo;
  };
  static const Tag kTags[] = {{"MSGID: ", kMsgId}, {"REPLY: ", kReplyId}, {"PID: ", kPid},
                              {"FLAGS ", kFlags},  {"PATH: ", kPath},     {"SEEN-BY: ", kSeenBy}};
  if (line.empty() || StartsWith(line, "INTL ") || StartsWith(line, "FMPT ") ||
      StartsWith(line, "TOPT ") || StartsWith(line, "AREA:"))
    return false;
  for (const Tag& t : kTags) {
    if (StartsWith(line, t.tag)) {
      sf->lo = t.lo;
      sf->data = std::string(Trimmed(line.substr(t.tag.size())));
      return true;
    }
  }
  sf->lo = kKludge;  // TZUTC, Via, CHRS, ... kept as written
  sf->data = std::string(line);
  return true;
}

// The text of a new message without its kludge and SEEN-BY lines, which are
// added to `lines` (SOH-separated).
std::string TextWithoutKludges(std::string_view text, std::string* lines) {
  std::string body;
  body.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find('\r', i);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(i, next - i);
    std::string_view bare = line.substr(line.front() == '\n' ? 1 : 0);
    if (!bare.empty() && bare.front() == '\x01') {
      *lines += '\x01';
      lines->append(Trimmed(bare.substr(1)));
    } else if (StartsWith(bare, "SEEN-BY: ")) {
      *lines += '\x01';
      lines->append(Trimmed(bare));
    } else {
      body.append(line);
    }
    i = next;
  }
  while (!body.empty() && body.back() == '\0') body.pop_back();
  return body;
}

// Subfield data shown as a control line: no byte may start or end a line.
std::string LineSafe(std::string_view data) {
  std::string s(data);
  for (char& c : s)
    if (c == '\x01' || c == '\r' || c == '\n' || c == '\0') c = ' ';
  return s;
}

class JamArea;

class JamMsg : public MsgImpl {
 public:
  JamMsg(JamArea* a, uint16_t mode, uint32_t num);
  uint32_t Read(XMSG* msg, uint32_t ofs, uint32_t bytes, unsigned char* text, uint32_t clen,
                unsigned char* ctxt) override;
  int16_t Write(uint16_t append, const XMSG* msg, const unsigned char* text, uint32_t textlen,
                uint32_t totlen, uint32_t clen, const unsigned char* ctxt) override;
  uint32_t TextLen() override;
  uint32_t CtrlLen() override;

  bool stored = false;   // the message has a header on disk
  uint32_t pos = 0;      // its index position
  uint32_t hdr_ofs = 0;  // where its header is
  Header hdr;
  std::vector<Subfield> subs;

 private:
  void BuildCtrl();
  bool LoadText();
  bool ReadStored(uint64_t ofs, unsigned char* out, uint32_t n);

  JamArea* jam_;
  bool ctrl_built_ = false;
  std::string ctrl_, tail_;
  bool text_loaded_ = false;
  uint32_t stored_len_ = 0;  // stored text without trailing NULs
  std::string cache_;        // the whole stored text when it is short
  std::string sep_;          // a CR between stored text and tail when needed
};

class JamArea : public LockedArea {
 public:
  JamArea(std::string name, bool echo) : LockedArea(MSGTYPE_JAM, echo), name_(std::move(name)) {}
  ~JamArea() override { ReleaseFileLock(); }

  bool Open(uint16_t mode);

  // ---- Locking (see LockedArea) ----
  int LockFd() const override { return jhr_.fd(); }
  bool BeforeChange() override {
    DropWindows();
    return !damaged_ || Fail<bool>(MERR_BADF, false);
  }
  void ChangeFailed() override {
    DropWindows();
    loaded_ = false;
    Refresh();  // the counts callers see follow what is on disk
  }
  bool SyncFiles() override {
    return io::Sync(jdt_.fd()) == 0 && io::Sync(jhr_.fd()) == 0 && io::Sync(jdx_.fd()) == 0;
  }

  // ---- The view of the base ----
  // Re-reads the base header and the index when either changed. The read
  // windows start afresh: under the lock (taken right before) nobody else
  // writes while they are used.
  bool Refresh() override {
    DropWindows();
    Base b;
    if (!jhr_.ReadAt(0, b.raw, kBaseSize) || !HasSignature(b.raw)) return Fail<bool>(MERR_BADF, false);
    int64_t xsize = jdx_.Size();
    if (xsize < 0) return Fail<bool>(MERR_BADF, false);
    if (loaded_ && xsize == jdx_size_ && memcmp(b.raw, base_.raw, kBaseSize) == 0) return true;
    b.Parse();
    // Read straight into the records (their layout on disk is that of Idx):
    // the index's memory once, not twice.
    static_assert(sizeof(Idx) == 8, "an index record is 8 bytes on disk");
    std::vector<Idx> idx(size_t(xsize / 8));
    if (!idx.empty() && !jdx_.ReadAt(0, idx.data(), idx.size() * 8)) return Fail<bool>(MERR_BADF, false);
    for (Idx& r : idx) {
      const auto* p = reinterpret_cast<const unsigned char*>(&r);
      r = {Get32(p), Get32(p + 4)};  // the file's byte order to ours
    }
    int64_t hsize = jhr_.Size();
    if (hsize < kBaseSize) return Fail<bool>(MERR_BADF, false);
    // The active count is not trusted: readers count from the index, and
    // every change writes the exact count. (Some tossers store it wrong as
    // soon as it passes 127.)
    bool damaged = xsize % 8 != 0 || uint64_t(b.base_num) + idx.size() > 0x100000000ull;
    // Live positions: index records with a header that is not marked deleted.
    // Headers are read in large pieces; they mostly follow each other.
    std::vector<uint32_t> live;
    std::vector<unsigned char> chunk;
    uint64_t chunk_ofs = 0;
    for (uint32_t i = 0; i < idx.size(); ++i) {
      uint32_t ofs = idx[i].ofs;
      if (ofs == kNone) continue;
      if (ofs < kBaseSize || uint64_t(ofs) + kHdrSize > uint64_t(hsize)) {
        damaged = true;  // shows as a damaged message
        live.push_back(i);
        continue;
      }
      if (ofs < chunk_ofs || uint64_t(ofs) + kHdrSize > chunk_ofs + chunk.size()) {
        chunk.resize(64 * 1024);
        long got = jhr_.ReadSome(ofs, chunk.data(), chunk.size());
        if (got < long(kHdrSize)) return Fail<bool>(MERR_BADF, false);
        chunk.resize(size_t(got));
        chunk_ofs = ofs;
      }
      const unsigned char* h = chunk.data() + (ofs - chunk_ofs);
      if (!HasSignature(h) || !(Get32(h + 52) & kDeleted)) live.push_back(i);
    }
    base_ = b;
    idx_ = std::move(idx);
    live_ = std::move(live);
    jdx_size_ = xsize;
    jhr_size_ = hsize;
    damaged_ = damaged;
    loaded_ = true;
    SyncCounts();
    return true;
  }

  // A reader without the lock: one fstat of the header file per message
  // opened while it is as it was (see SeenFile); every change, ours or
  // another program's, writes to it.
  bool RefreshUnlocked() override {
    struct stat st;
    if (fstat(jhr_.fd(), &st) != 0) return Fail<bool>(MERR_BADF, false);
    if (loaded_ && seen_.Unchanged(st)) return true;
    if (!Refresh()) return false;
    seen_.Remember(st);
    return true;
  }

  void SyncCounts() {
    handle.num_msg = uint32_t(live_.size());
    handle.high_msg = handle.num_msg;
    handle.high_water = base_.high_water;
    if (handle.cur_msg > handle.num_msg) handle.cur_msg = handle.num_msg;
  }

  // The base header after a change: exact active count, counter moved on.
  // After a message was written or killed (its index record is the commit)
  // a failure here is not the change's failure: readers count from the
  // index, and the next change writes the counts again.
  bool WriteBase() {
    base_.active = uint32_t(live_.size());
    ++base_.mod_counter;  // wraps to 0 after 0xFFFFFFFF
    base_.Store();
    dirty_ = true;
    SyncCounts();
    return jhr_.WriteAt(0, base_.raw, 28) || Fail<bool>(MERR_NODS, false);
  }

  bool WriteIdx(uint32_t i) {
    unsigned char b[8];
    Put32(b, idx_[i].crc);
    Put32(b + 4, idx_[i].ofs);
    dirty_ = true;
    if (!jdx_.WriteAt(uint64_t(i) * 8, b, 8)) return Fail<bool>(MERR_NODS, false);
    jdx_size_ = std::max<int64_t>(jdx_size_, int64_t(i + 1) * 8);
    return true;
  }

  // The header (and subfields) of index position `pos`, checked.
  bool LoadMessage(uint32_t pos, JamMsg* m) {
    uint32_t ofs = idx_[pos].ofs;
    if (ofs == kNone) return Fail<bool>(MERR_BADMSG, false);
    if (ofs < kBaseSize) return Fail<bool>(MERR_BADF, false);
    unsigned char head[kHeadRead];
    long got = jhr_ahead_.ReadSome(jhr_, ofs, head, sizeof head);
    if (got < long(kHdrSize) || !m->hdr.Parse(head)) return Fail<bool>(MERR_BADF, false);
    const Header& h = m->hdr;
    if (h.attr & kDeleted) return Fail<bool>(MERR_BADMSG, false);
    if (h.subfield_len > kMaxSubfieldLen || h.msg_num != base_.base_num + pos)
      return Fail<bool>(MERR_BADF, false);
    std::vector<unsigned char> block(h.subfield_len);
    size_t have = std::min<size_t>(h.subfield_len, size_t(got) - kHdrSize);
    if (have > 0) memcpy(block.data(), head + kHdrSize, have);
    if (have < h.subfield_len &&
        !jhr_ahead_.ReadAt(jhr_, uint64_t(ofs) + kHdrSize + have, block.data() + have,
                           h.subfield_len - have))
      return Fail<bool>(MERR_BADF, false);
    if (!ParseSubfields(block.data(), h.subfield_len, &m->subs)) return Fail<bool>(MERR_BADF, false);
    uint64_t text_end = uint64_t(h.txt_offset) + h.txt_len;
    if (h.txt_len > 0 && text_end > uint64_t(jdt_size_)) {
      jdt_size_ = jdt_.Size();
      if (text_end > uint64_t(jdt_size_)) return Fail<bool>(MERR_BADF, false);
    }
    m->stored = true;
    m->pos = pos;
    m->hdr_ofs = ofs;
    return true;
  }

  // ---- Writing ----
  // A header and its subfields as stored.
  static std::string HeaderBytes(const Header& h, const std::string& block) {
    std::string out(kHdrSize, '\0');
    Header c = h;
    c.subfield_len = uint32_t(block.size());
    c.Store(reinterpret_cast<unsigned char*>(out.data()));
    return out + block;
  }

  // Appends a message, or a new copy of message position `replace` (which
  // keeps its number; the old header is marked deleted).
  int16_t Store(JamMsg* m, Header h, const std::vector<Subfield>& subs, const std::string& text,
                uint32_t user_crc, bool replace) {
    return Exclusive([&]() -> int16_t {
      if (replace && (m->pos >= idx_.size() || idx_[m->pos].ofs == kNone))
        return Fail<int16_t>(MERR_NOENT, -1);
      uint32_t pos = replace ? m->pos : uint32_t(idx_.size());
      if (!replace && uint64_t(base_.base_num) + pos >= 0xFFFFFFFFull)
        return Fail<int16_t>(MERR_LIMIT, -1);
      int64_t tsize = jdt_.Size(), hsize = jhr_.Size();
      if (tsize < 0 || hsize < kBaseSize) return Fail<int16_t>(MERR_BADF, -1);
      std::string block = StoreSubfields(subs);
      if (uint64_t(tsize) + text.size() > 0xFFFFFFFFull ||
          uint64_t(hsize) + kHdrSize + block.size() > 0xFFFFFFFFull)
        return Fail<int16_t>(MERR_TOOBIG, -1);
      h.msg_num = base_.base_num + pos;
      h.txt_offset = uint32_t(tsize);
      h.txt_len = uint32_t(text.size());
      std::string bytes = HeaderBytes(h, block);
      dirty_ = true;
      // Text, header, index record: the record makes the message visible.
      auto undo = [&](uint16_t err) {
        if (io::FTruncate(jdt_.fd(), tsize) != 0 || io::FTruncate(jhr_.fd(), hsize) != 0)
          damaged_ = true;
        return Fail<int16_t>(err, -1);
      };
      if (!text.empty() && !jdt_.WriteAt(uint64_t(tsize), text.data(), text.size()))
        return undo(MERR_NODS);
      if (!jhr_.WriteAt(uint64_t(hsize), bytes.data(), bytes.size())) return undo(MERR_NODS);
      jhr_size_ = hsize + int64_t(bytes.size());
      jdt_size_ = tsize + int64_t(text.size());
      uint32_t old_ofs = replace ? idx_[pos].ofs : kNone;
      Idx rec{user_crc, uint32_t(hsize)};
      if (replace) {
        Idx before = idx_[pos];
        idx_[pos] = rec;
        if (!WriteIdx(pos)) {
          idx_[pos] = before;
          return undo(MERR_NODS);
        }
        MarkDeleted(old_ofs);
      } else {
        idx_.push_back(rec);
        if (!WriteIdx(pos)) {
          idx_.pop_back();
          if (io::FTruncate(jdx_.fd(), int64_t(pos) * 8) != 0) damaged_ = true;
          return undo(MERR_NODS);
        }
        live_.push_back(pos);
      }
      WriteBase();  // committed: see WriteBase
      m->stored = true;
      m->pos = pos;
      m->hdr_ofs = uint32_t(hsize);
      m->hdr = h;
      m->hdr.subfield_len = uint32_t(block.size());
      m->subs = subs;
      m->num = uint32_t(std::lower_bound(live_.begin(), live_.end(), pos) - live_.begin()) + 1;
      return 0;
    });
  }

  // Marks an unreferenced header deleted, its text released.
  void MarkDeleted(uint32_t ofs) {
    unsigned char b[kHdrSize];
    Header old;
    if (!jhr_.ReadAt(ofs, b, kHdrSize) || !old.Parse(b)) return;
    old.attr |= kDeleted;
    old.txt_len = 0;
    old.Store(b);
    jhr_.WriteAt(ofs, b, kHdrSize);
  }

  // Rewrites a stored message's header: in place when the subfields fit,
  // else as a new copy at the end of the header file.
  int16_t Rewrite(JamMsg* m, const Header& h, const std::vector<Subfield>& subs, bool subs_changed,
                  uint32_t user_crc) {
    return Exclusive([&]() -> int16_t {
      if (m->pos >= idx_.size() || idx_[m->pos].ofs != m->hdr_ofs)
        return Fail<int16_t>(MERR_BADMSG, -1);  // moved or deleted since opened
      std::string block = subs_changed ? StoreSubfields(subs) : std::string();
      Header nh = h;
      nh.subfield_len = subs_changed ? uint32_t(block.size()) : m->hdr.subfield_len;
      dirty_ = true;
      if (!subs_changed) {
        unsigned char b[kHdrSize];
        nh.Store(b);
        if (!jhr_.WriteAt(m->hdr_ofs, b, kHdrSize)) return Fail<int16_t>(MERR_NODS, -1);
      } else if (block.size() <= m->hdr.subfield_len) {
        std::string bytes = HeaderBytes(nh, block);
        if (!jhr_.WriteAt(m->hdr_ofs, bytes.data(), bytes.size())) return Fail<int16_t>(MERR_NODS, -1);
      } else {
        int64_t hsize = jhr_.Size();
        if (hsize < kBaseSize || uint64_t(hsize) + kHdrSize + block.size() > 0xFFFFFFFFull)
          return Fail<int16_t>(MERR_TOOBIG, -1);
        std::string bytes = HeaderBytes(nh, block);
        if (!jhr_.WriteAt(uint64_t(hsize), bytes.data(), bytes.size()))
          return Fail<int16_t>(MERR_NODS, -1);
        jhr_size_ = hsize + int64_t(bytes.size());
        uint32_t old_ofs = m->hdr_ofs;
        Idx before = idx_[m->pos];
        idx_[m->pos] = {user_crc, uint32_t(hsize)};
        if (!WriteIdx(m->pos)) {
          idx_[m->pos] = before;
          return -1;
        }
        MarkDeleted(old_ofs);
        m->hdr_ofs = uint32_t(hsize);
      }
      if (idx_[m->pos].crc != user_crc) {
        idx_[m->pos].crc = user_crc;
        if (!WriteIdx(m->pos)) return -1;
      }
      m->hdr = nh;
      if (subs_changed) m->subs = subs;
      WriteBase();  // committed: see WriteBase
      return 0;
    });
  }

  // Appends text to the text file for a stored message (a new or longer text).
  bool AppendText(const std::string& text, uint32_t* ofs) {
    DropWindows();
    int64_t tsize = jdt_.Size();
    if (tsize < 0 || uint64_t(tsize) + text.size() > 0xFFFFFFFFull) return Fail<bool>(MERR_TOOBIG, false);
    dirty_ = true;
    if (!text.empty() && !jdt_.WriteAt(uint64_t(tsize), text.data(), text.size()))
      return Fail<bool>(MERR_NODS, false);
    jdt_size_ = tsize + int64_t(text.size());
    *ofs = uint32_t(tsize);
    return true;
  }

  // ---- Area calls ----
  MsgImpl* OpenMsg(uint16_t mode, uint32_t num) override {
    if (!RefreshForRead()) return nullptr;
    if (mode == MOPEN_CREATE) {
      if (!MayCreate()) return nullptr;
      if (damaged_) return Fail<MsgImpl*>(MERR_BADF, nullptr);
      auto* m = new JamMsg(this, mode, 0);
      if (num >= 1 && num <= live_.size()) {
        m->num = num;
        m->pos = live_[num - 1];
      }
      return m;
    }
    if (!MayOpen(mode)) return nullptr;
    uint32_t n = MoveTo(num, uint32_t(live_.size()));
    if (n == 0) return nullptr;
    auto* m = new JamMsg(this, mode, n);
    if (!LoadMessage(live_[n - 1], m)) {
      uint16_t err = msgapierr;
      delete m;
      return Fail<MsgImpl*>(err, nullptr);
    }
    return m;
  }

  int16_t Kill(uint32_t num) override {
    return Exclusive([&]() -> int16_t {
      if (num == 0 || num > live_.size()) return Fail<int16_t>(MERR_NOENT, -1);
      uint32_t pos = live_[num - 1];
      uint32_t ofs = idx_[pos].ofs;
      unsigned char b[kHdrSize];
      Header h;
      if (ofs == kNone || ofs < kBaseSize || !jhr_.ReadAt(ofs, b, kHdrSize) || !h.Parse(b))
        return Fail<int16_t>(MERR_BADF, -1);
      dirty_ = true;
      h.attr |= kDeleted;
      h.txt_len = 0;
      h.Store(b);
      if (!jhr_.WriteAt(ofs, b, kHdrSize)) return Fail<int16_t>(MERR_NODS, -1);
      // The deleted header ends the message for every reader (some tools
      // kill with it alone): a failed index write no longer fails the kill,
      // which a caller might otherwise repeat on the next message.
      idx_[pos] = {kNone, kNone};
      WriteIdx(pos);
      live_.erase(live_.begin() + (num - 1));
      if (handle.cur_msg >= num && handle.cur_msg > 0) --handle.cur_msg;
      WriteBase();  // committed: see WriteBase
      return 0;
    });
  }

  UMSGID MsgnToUid(uint32_t num) override {
    if (num == 0 || num > live_.size()) return Fail<UMSGID>(MERR_NOENT, 0);
    return base_.base_num + live_[num - 1];
  }

  uint32_t UidToMsgn(UMSGID uid, uint16_t type) override {
    return FindUid(uint32_t(live_.size()), uid, type,
                   [this](uint32_t i) { return base_.base_num + live_[i]; });
  }

  UMSGID StoredHighWater() const override { return base_.high_water; }
  bool StoreHighWater(UMSGID uid) override {
    base_.high_water = uid;
    return WriteBase();
  }

  UMSGID GetNextUid() override {
    return RefreshForRead() ? base_.base_num + uint32_t(idx_.size()) : 0;
  }

  uint32_t GetHash(uint32_t num) override {
    if (num == 0 || num > live_.size()) return Fail<uint32_t>(MERR_NOENT, 0);
    return idx_[live_[num - 1]].crc;
  }

  const Base& base() const { return base_; }
  File& jdt() { return jdt_; }
  // Stored text bytes, through the text file's read window.
  bool ReadText(uint64_t ofs, void* out, size_t n) { return jdt_ahead_.ReadAt(jdt_, ofs, out, n); }

 private:
  struct Idx {
    uint32_t crc, ofs;
  };

  std::string name_;
  File jhr_, jdt_, jdx_;
  Base base_{};
  std::vector<Idx> idx_;
  std::vector<uint32_t> live_;  // index positions of the live messages, ascending
  int64_t jdx_size_ = -1, jhr_size_ = 0, jdt_size_ = 0;
  bool loaded_ = false, damaged_ = false;
  // Headers and texts of the messages that a reader goes through in order.
  static constexpr size_t kWindow = 64 * 1024;
  ReadAhead jhr_ahead_{kWindow}, jdt_ahead_{kWindow};
  void DropWindows() {
    jhr_ahead_.Drop();
    jdt_ahead_.Drop();
  }
  SeenFile seen_;  // the header file when RefreshUnlocked last read the base
};

JamMsg::JamMsg(JamArea* a, uint16_t mode, uint32_t num) : MsgImpl(a, mode, num), jam_(a) {}

bool JamArea::Open(uint16_t mode) {
  const std::string jhr = name_ + ".jhr", jdt = name_ + ".jdt", jdx = name_ + ".jdx",
                    jlr = name_ + ".jlr";
  mode_t perm = handle.isecho ? 0666 : 0660;
  bool create = false;
  if (!OpenMainFile(name_, jhr, mode, perm, &jhr_, &create, &read_only_)) return false;
  int flags = (read_only_ ? O_RDONLY : O_RDWR) | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0);
  jdt_ = File(open(jdt.c_str(), flags, perm));
  jdx_ = File(open(jdx.c_str(), flags, perm));
  // A header file without its text or index is a damaged base.
  if (!jdt_.ok() || !jdx_.ok()) return Fail<bool>(errno == ENOENT ? MERR_BADF : MERR_EACCES, false);
  if (!read_only_) {
    const bool new_jlr = access(jlr.c_str(), F_OK) != 0;
    int fd = open(jlr.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (create ? O_TRUNC : 0), perm);
    if (fd >= 0) {
      if (new_jlr) ShareLikeDirectory(fd, DirectoryOf(jlr), perm);
      close(fd);
    }
  }
  if (create) {
    ShareLikeDirectory(jdt_.fd(), DirectoryOf(jdt), perm);
    ShareLikeDirectory(jdx_.fd(), DirectoryOf(jdx), perm);
    Base b;
    b.Fresh(NowJamTime());
    if (!jhr_.WriteAt(0, b.raw, kBaseSize)) {
      io::Unlink(jhr.c_str());
      return Fail<bool>(MERR_NODS, false);
    }
    dirty_ = true;
  }
  return Refresh();
}

// ---- Messages ------------------------------------------------------------------

void JamMsg::BuildCtrl() {
  if (ctrl_built_) return;
  ctrl_built_ = true;
  const Subfield* o = FirstOf(subs, kOAddress);
  const Subfield* d = FirstOf(subs, kDAddress);
  NETADDR orig{}, dest{};
  uint16_t zone = area->def_zone;
  bool addresses = !area->handle.isecho && o && d && ParseAddress(o->data, zone, &orig) &&
                   ParseAddress(d->data, zone, &dest);
  char buf[96];
  if (addresses) {
    // The lines a tosser routes by; JAM keeps their content in the addresses.
    snprintf(buf, sizeof buf, "\x01INTL %u:%u/%u %u:%u/%u", dest.zone, dest.net, dest.node,
             orig.zone, orig.net, orig.node);
    ctrl_ += buf;
    if (orig.point) {
      snprintf(buf, sizeof buf, "\x01" "FMPT %u", orig.point);
      ctrl_ += buf;
    }
    if (dest.point) {
      snprintf(buf, sizeof buf, "\x01TOPT %u", dest.point);
      ctrl_ += buf;
    }
  }
  for (const Subfield& sf : subs) {
    std::string data = LineSafe(sf.data);
    switch (sf.lo) {
      case kMsgId: ctrl_ += "\x01MSGID: " + data; break;
      case kReplyId: ctrl_ += "\x01REPLY: " + data; break;
      case kPid: ctrl_ += "\x01PID: " + data; break;
      case kFlags: ctrl_ += "\x01" "FLAGS " + data; break;
      case kTzUtc: ctrl_ += "\x01TZUTC: " + data; break;
      case kTrace: tail_ += "\x01Via " + data + "\r"; break;
      case kPath: tail_ += "\x01PATH: " + data + "\r"; break;
      case kSeenBy: tail_ += "SEEN-BY: " + data + "\r"; break;
      case kKludge:
        if (StartsWith(data, "Via ") || StartsWith(data, "Recd")) {
          tail_ += "\x01" + data + "\r";
        } else if (!(addresses && (StartsWith(data, "INTL") || StartsWith(data, "FMPT") ||
                                   StartsWith(data, "TOPT")))) {
          ctrl_ += "\x01" + data;
        }
        break;
      default: break;  // addresses, names, files and unknown kinds: not control lines
    }
  }
}

bool JamMsg::LoadText() {
  if (text_loaded_) return true;
  uint32_t len = hdr.txt_len;
  if (len <= kTextCacheMax) {
    cache_.resize(len);
    if (len && !jam_->ReadText(hdr.txt_offset, cache_.data(), len)) return Fail<bool>(MERR_BADF, false);
    while (!cache_.empty() && cache_.back() == '\0') cache_.pop_back();
    stored_len_ = uint32_t(cache_.size());
  } else {
    // Trailing NULs are not text; look for them from the end.
    uint64_t start = hdr.txt_offset, end = start + len;
    if (!TrimTrailingNuls(jam_->jdt(), start, &end)) return false;
    stored_len_ = uint32_t(end - start);
  }
  BuildCtrl();
  if (stored_len_ > 0 && !tail_.empty()) {
    unsigned char last;
    if (!ReadStored(stored_len_ - 1, &last, 1)) return false;
    if (last != '\r') sep_ = "\r";
  }
  text_loaded_ = true;
  return true;
}

bool JamMsg::ReadStored(uint64_t ofs, unsigned char* out, uint32_t n) {
  if (n == 0) return true;
  if (hdr.txt_len <= kTextCacheMax && cache_.size() >= ofs + n) {
    memcpy(out, cache_.data() + ofs, n);
    return true;
  }
  return jam_->ReadText(hdr.txt_offset + ofs, out, n) || Fail<bool>(MERR_BADF, false);
}

uint32_t JamMsg::TextLen() {
  if (!stored) return Fail<uint32_t>(MERR_EACCES, UINT32_MAX);
  if (!LoadText()) return UINT32_MAX;
  uint64_t n = uint64_t(stored_len_) + sep_.size() + tail_.size();
  return uint32_t(std::min<uint64_t>(n, UINT32_MAX - 1));
}

uint32_t JamMsg::CtrlLen() {
  if (!stored) return Fail<uint32_t>(MERR_EACCES, UINT32_MAX);
  BuildCtrl();
  return uint32_t(ctrl_.size() + 1);
}

uint32_t JamMsg::Read(XMSG* msg, uint32_t ofs, uint32_t bytes, unsigned char* text, uint32_t clen,
                      unsigned char* ctxt) {
  if (!stored) return Fail<uint32_t>(MERR_EACCES, UINT32_MAX);
  if (msg != nullptr) {
    XMSG& x = *msg;
    memset(&x, 0, sizeof x);
    x.attr = XmsgAttrFromJam(hdr.attr) | MSGUID;
    if (hdr.attr2 & kAttr2ReadTimer) x.attr |= MSGREADTMR;
    auto text_of = [&](uint16_t lo, char* out, size_t size) {
      const Subfield* sf = FirstOf(subs, lo);
      if (sf == nullptr) return;
      std::string v = sf->data.substr(0, size - 1);
      CopyField(out, v.c_str(), size);
    };
    text_of(kSenderName, x.from, sizeof x.from);
    text_of(kReceiverName, x.to, sizeof x.to);
    text_of(kSubject, x.subj, sizeof x.subj);
    if (x.subj[0] == '\0') {
      // File names may travel only as enclosed-file subfields.
      std::string names;
      for (const Subfield& sf : subs)
        if (sf.lo == kEnclosedFile || sf.lo == kEnclosedFreq)
          names += (names.empty() ? "" : " ") + sf.data.substr(0, sf.data.find('\0'));
      CopyField(x.subj, names.substr(0, sizeof x.subj - 1).c_str(), sizeof x.subj);
    }
    uint16_t zone = area->def_zone;
    const Subfield* o = FirstOf(subs, kOAddress);
    const Subfield* d = FirstOf(subs, kDAddress);
    const Subfield* id = FirstOf(subs, kMsgId);
    if (o == nullptr || !ParseAddress(o->data, zone, &x.orig)) {
      if (id == nullptr || !ParseAddress(id->data, zone, &x.orig)) x.orig.zone = zone;
    }
    if (d == nullptr || !ParseAddress(d->data, zone, &x.dest)) x.dest.zone = zone;
    x.date_written = StampOf(hdr.date_written);
    x.date_arrived = hdr.date_processed ? StampOf(hdr.date_processed) : x.date_written;
    FtscDateOf(hdr.date_written, x.__ftsc_date);
    x.replyto = hdr.reply_to;
    x.replies[0] = hdr.reply_1st;
    x.replies[6] = hdr.cost;
    x.replies[7] = hdr.times_read;
    x.replies[8] = hdr.reply_next;
    x.umsgid = jam_->base().base_num + pos;
  }
  if (ctxt != nullptr && clen > 0) {
    BuildCtrl();
    CopyCtrl(ctrl_, clen, ctxt);
  }
  uint32_t got = 0;
  if (text != nullptr && bytes > 0) {
    if (!LoadText()) return UINT32_MAX;
    uint64_t total = uint64_t(stored_len_) + sep_.size() + tail_.size();
    if (ofs < total) got = uint32_t(std::min<uint64_t>(bytes, total - ofs));
    uint64_t at = ofs;
    uint32_t done = 0;
    if (at < stored_len_ && done < got) {
      uint32_t n = uint32_t(std::min<uint64_t>(got - done, stored_len_ - at));
      if (!ReadStored(at, text, n)) return UINT32_MAX;
      done += n;
      at += n;
    }
    std::string rest = sep_ + tail_;
    if (done < got) memcpy(text + done, rest.data() + (at - stored_len_), got - done);
    text[got] = 0;
    handle.cur_pos = ofs + got;
  }
  return got;
}

bool KnownKind(uint16_t lo) { return lo <= 13 || (lo >= kKludge && lo <= kTzUtc); }

// The header fields and the subfields that an XMSG carries.
struct Written {
  Header hdr;
  std::vector<Subfield> subs;
  uint32_t user_crc = kNone;
};

void AddText(std::vector<Subfield>* subs, uint16_t lo, const char* text) {
  subs->push_back({lo, 0, std::string(text, strnlen(text, 100))});
}

// A new message's header and subfields from the caller's header, control
// information and text (whose kludge lines move into subfields).
Written Compose(const XMSG& in, std::string_view ctrl, std::string_view text, bool echo,
                uint16_t def_zone, std::string* body) {
  Written w;
  XMSG x = PrepareHeader(in);
  std::string lines = NormalizeCtrl(ctrl);
  *body = TextWithoutKludges(text, &lines);
  NETADDR orig = x.orig, dest = x.dest;
  ApplyAddressKludges(lines, &orig, &dest);
  Header& h = w.hdr;
  h.attr = JamAttrFromXmsg(x.attr) | (echo ? kTypeEcho : kTypeNet);
  h.attr2 = (x.attr & MSGREADTMR) ? kAttr2ReadTimer : 0;
  h.date_written = JamTime(x.date_written);
  h.date_processed = JamTime(x.date_arrived);
  h.reply_to = x.replyto;
  h.reply_1st = x.replies[0];
  h.reply_next = x.replies[8];
  h.times_read = x.replies[7];
  h.cost = x.replies[6];
  AddText(&w.subs, kSenderName, x.from);
  AddText(&w.subs, kReceiverName, x.to);
  AddText(&w.subs, kSubject, x.subj);
  NETADDR none{};
  if (memcmp(&orig, &none, sizeof none) != 0)
    w.subs.push_back({kOAddress, 0, AddressText(orig, def_zone)});
  if (!echo && memcmp(&dest, &none, sizeof none) != 0)
    w.subs.push_back({kDAddress, 0, AddressText(dest, def_zone)});
  if (x.attr & (MSGFILE | MSGFRQ)) {
    // The file names also as enclosed-file subfields, one per word.
    std::string_view s(x.subj);
    for (size_t i = 0; i < s.size();) {
      size_t e = s.find_first_of(" ,", i);
      if (e == std::string_view::npos) e = s.size();
      if (e > i)
        w.subs.push_back({(x.attr & MSGFILE) ? kEnclosedFile : kEnclosedFreq, 0,
                          std::string(s.substr(i, e - i))});
      i = e + 1;
    }
  }
  for (size_t i = 0; i < lines.size();) {
    size_t e = lines.find('\x01', i + 1);
    if (e == std::string::npos) e = lines.size();
    Subfield sf;
    if (SubfieldOfLine(std::string_view(lines).substr(i + 1, e - i - 1), &sf)) {
      if (sf.lo == kMsgId) h.msgid_crc = JamCrc(sf.data);
      if (sf.lo == kReplyId) h.reply_crc = JamCrc(sf.data);
      w.subs.push_back(std::move(sf));
    }
    i = e;
  }
  w.user_crc = JamCrc(std::string_view(x.to, strnlen(x.to, sizeof x.to)));
  return w;
}

// The XMSG-carried subfields of `subs` replaced by those of `fresh`; false
// when they are the same already (names compared as far as an XMSG holds them).
bool MergeHeaderSubfields(const std::vector<Subfield>& subs, const std::vector<Subfield>& fresh,
                          uint16_t def_zone, std::vector<Subfield>* out) {
  static const uint16_t kOwn[] = {kSenderName, kReceiverName, kSubject, kOAddress, kDAddress};
  bool same = true;
  for (uint16_t lo : kOwn) {
    const Subfield* a = FirstOf(subs, lo);
    const Subfield* b = FirstOf(fresh, lo);
    if ((a != nullptr) != (b != nullptr)) {
      same = false;
    } else if (a == nullptr) {
      continue;
    } else if (lo == kOAddress || lo == kDAddress) {
      NETADDR x{}, y{};
      if (!ParseAddress(a->data, def_zone, &x) || !ParseAddress(b->data, def_zone, &y) ||
          memcmp(&x, &y, sizeof x) != 0)
        same = false;
    } else {
      size_t width = lo == kSubject ? XMSG_SUBJ_SIZE - 1 : XMSG_FROM_SIZE - 1;
      std::string av = a->data.substr(0, width);
      if (av.substr(0, av.find('\0')) != b->data) same = false;
    }
  }
  if (same) return false;
  out->clear();
  for (uint16_t lo : kOwn)
    if (const Subfield* b = FirstOf(fresh, lo)) out->push_back(*b);
  for (const Subfield& sf : subs)
    if (std::find(std::begin(kOwn), std::end(kOwn), sf.lo) == std::end(kOwn)) out->push_back(sf);
  return true;
}

int16_t JamMsg::Write(uint16_t append, const XMSG* msg, const unsigned char* text,
                      uint32_t textlen, uint32_t, uint32_t clen, const unsigned char* ctxt) {
  std::string_view given(reinterpret_cast<const char*>(text), text ? textlen : 0);
  bool echo = area->handle.isecho;
  if (mode == MOPEN_CREATE && !stored) {
    // A whole new message (or a new copy of an existing number).
    if (msg == nullptr) return Fail<int16_t>(MERR_BADA, -1);
    std::string body;
    Written w = Compose(*msg, CtrlView(ctxt, clen), given, echo, area->def_zone, &body);
    if (jam_->Store(this, w.hdr, w.subs, body, w.user_crc, num != 0) != 0) return -1;
    handle.bytes_written = textlen;
    return 0;
  }
  if (!stored) return Fail<int16_t>(MERR_EACCES, -1);
  if (jam_->read_only()) return Fail<int16_t>(MERR_EACCES, -1);
  Header h = hdr;
  std::vector<Subfield> subs_new;
  bool subs_changed = false;
  uint32_t user_crc = kNone;
  if (msg != nullptr) {
    std::string ignored;
    Written w = Compose(*msg, {}, {}, echo, area->def_zone, &ignored);
    // Bits and dates an XMSG cannot hold stay as they are.
    h.attr = (hdr.attr & ~JamMappedBits()) | (w.hdr.attr & JamMappedBits());
    h.attr2 = (hdr.attr2 & ~kAttr2ReadTimer) | w.hdr.attr2;
    XMSG now;
    Read(&now, 0, 0, nullptr, 0, nullptr);
    if (memcmp(&now.date_written, &msg->date_written, sizeof(_stamp)) != 0)
      h.date_written = w.hdr.date_written;
    if (memcmp(&now.date_arrived, &msg->date_arrived, sizeof(_stamp)) != 0)
      h.date_processed = w.hdr.date_processed;
    h.reply_to = w.hdr.reply_to;
    h.reply_1st = w.hdr.reply_1st;
    h.reply_next = w.hdr.reply_next;
    h.times_read = w.hdr.times_read;
    h.cost = w.hdr.cost;
    subs_changed = MergeHeaderSubfields(subs, w.subs, area->def_zone, &subs_new);
    user_crc = w.user_crc;
  } else {
    const Subfield* to = FirstOf(subs, kReceiverName);
    user_crc = to ? JamCrc(to->data) : kNone;
  }
  if (text != nullptr) {
    // A new text (or more text) goes to the end of the text file.
    std::string lines, body;
    if (append) {
      if (!LoadText()) return -1;
      body.resize(stored_len_);
      if (!ReadStored(0, reinterpret_cast<unsigned char*>(body.data()), stored_len_)) return -1;
      body.append(given);
    } else {
      body = TextWithoutKludges(given, &lines);
    }
    uint32_t at;
    if (!jam_->AppendText(body, &at)) return -1;
    h.txt_offset = at;
    h.txt_len = uint32_t(body.size());
    handle.bytes_written = append ? handle.bytes_written + textlen : textlen;
  }
  if (clen > 0 && ctxt != nullptr) {
    // New control information replaces the stored control subfields.
    std::string body;
    XMSG x{};
    Read(&x, 0, 0, nullptr, 0, nullptr);
    if (msg != nullptr) x = *msg;
    Written w = Compose(x, CtrlView(ctxt, clen), {}, echo, area->def_zone, &body);
    subs_new = w.subs;
    for (const Subfield& sf : subs)
      if (!KnownKind(sf.lo)) subs_new.push_back(sf);  // kinds this layer does not know stay
    subs_changed = true;
    h.msgid_crc = w.hdr.msgid_crc;
    h.reply_crc = w.hdr.reply_crc;
  }
  if (!subs_changed) subs_new = subs;
  if (jam_->Rewrite(this, h, subs_new, subs_changed, user_crc) != 0) return -1;
  ctrl_built_ = text_loaded_ = false;
  ctrl_.clear();
  tail_.clear();
  sep_.clear();
  cache_.clear();
  return 0;
}

}  // namespace

AreaImpl* OpenJam(const std::string& name, uint16_t mode, bool echo) {
  return OpenOrDelete(new JamArea(name, echo), mode);
}

}  // namespace kvx::msgapi
