// Checking and repairing areas on disk (see kvx_areacheck.h).
//
// The checker reads the files directly, frame by frame, so that it sees what
// the reader hides (a count one too high, space no chain names). Memory stays
// at a few bytes per frame; message texts are never held whole.
#include "kvx_areacheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "internal.h"
#include "jam.h"
#include "jam_format.h"
#include "squish_format.h"

namespace kvx::msgapi {

bool AreaCheck::Damaged() const {
  if (!readable) return true;
  for (const AreaFinding& f : findings)
    if (f.level == AreaFinding::kDamage) return true;
  return false;
}

bool AreaCheck::Clean() const {
  if (!readable) return false;
  for (const AreaFinding& f : findings)
    if (f.level != AreaFinding::kNote) return false;
  return true;
}

namespace {

using namespace squish;

std::string Hex(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string TimeTag() {
  const struct tm t = NowTm();
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &t);
  return buf;
}

// Keeps each file path+ext as path+ext.<tag>.bak (a hard link: nothing is
// copied), then renames the new file over it; the main file comes last.
bool PutInPlace(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files,
                const std::string& tag, std::vector<std::string>* backups, std::string* error) {
  for (const auto& [ext, tmp] : files) {
    std::string from = path + ext, to = path + ext + "." + tag + ".bak";
    if (access(from.c_str(), F_OK) != 0) continue;
    if (io::Link(from.c_str(), to.c_str()) != 0) {
      *error = "cannot keep " + from + " as " + to;
      return false;
    }
    backups->push_back(to);
  }
  for (const auto& [ext, tmp] : files) {
    if (io::Rename(tmp.c_str(), (path + ext).c_str()) != 0) {
      *error = "cannot put the new files in place (the originals are in the backups)";
      return false;
    }
  }
  std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.find_last_of('/') + 1);
  File d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.ok()) io::Sync(d.fd());
  return true;
}

// A frame found in the .sqd file.
struct Found {
  uint32_t ofs;
  Frame f;
  bool message;  // a normal frame whose lengths fit
};

// The frames of a .sqd file. They follow each other from the end of the
// header; where that breaks, the rest of the file is searched for frame
// signatures (outside frames already found), so that messages behind a
// damaged spot are found, too.
class FrameScan {
 public:
  FrameScan(const File& sqd, uint64_t size, uint16_t hdr_size) : sqd_(sqd), size_(size), hdr_(hdr_size) {}

  std::vector<Found> frames;
  std::vector<uint64_t> breaks;  // offsets where the frames stopped following

  // Adds the message frames that the records name and the scan did not
  // find (an index may name a frame inside a damaged neighbour).
  void AddListed(const std::vector<Idx>& records) {
    std::unordered_set<uint32_t> have;
    for (const Found& fr : frames) have.insert(fr.ofs);
    for (const Idx& e : records) {
      Found fr;
      if (have.insert(e.ofs).second && Take(e.ofs, size_, &fr) && fr.message) frames.push_back(fr);
    }
  }

  void Run(uint64_t limit) {
    uint64_t at = kBaseSize;
    while (at + kHdrSize <= limit) {
      Found fr;
      if (Take(at, limit, &fr)) {
        frames.push_back(fr);
        at += hdr_ + fr.f.frame_length;
        continue;
      }
      breaks.push_back(at);
      at = Resync(at + 1, limit);
    }
  }

 private:
  bool Take(uint64_t at, uint64_t limit, Found* out) {
    unsigned char b[kHdrSize];
    if (at > 0xFFFFFFFFu || !sqd_.ReadAt(at, b, kHdrSize)) return false;
    Frame f;
    f.Parse(b);
    if (f.id != kFrameId || at < kBaseSize) return false;
    out->ofs = uint32_t(at);
    out->f = f;
    out->message = f.type == kFrameNormal && f.msg_length >= XMSG_SIZE &&
                   f.msg_length <= f.frame_length && f.clen <= f.msg_length - XMSG_SIZE &&
                   at + hdr_ + uint64_t(f.msg_length) <= limit;
    // A message frame whose unused end lies past the file still counts.
    return out->message || at + hdr_ + uint64_t(f.frame_length) <= limit;
  }

  // The next offset from `at` holding a plausible frame, or `limit`.
  uint64_t Resync(uint64_t at, uint64_t limit) {
    unsigned char buf[65536];
    while (at + kHdrSize <= limit) {
      size_t n = size_t(std::min<uint64_t>(sizeof buf, limit - at));
      long got = sqd_.ReadSome(at, buf, n);
      if (got < 4) return limit;
      for (long i = 0; i + 4 <= got; ++i) {
        if (Get32(buf + i) != kFrameId) continue;
        Found fr;
        if (Take(at + uint64_t(i), limit, &fr)) return at + uint64_t(i);
      }
      at += uint64_t(got - 3);
    }
    return limit;
  }

  const File& sqd_;
  uint64_t size_;
  uint16_t hdr_;
};

struct SquishFiles {
  File sqd, sqi;
  int64_t sqd_size = 0, sqi_size = 0;
  Base base{};
  bool header_ok = false;
  std::vector<Idx> idx;  // every record of the .sqi file

  bool Open(const std::string& path, bool write, std::string* error) {
    sqd = File(open((path + ".sqd").c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW));
    if (!sqd.ok()) {
      *error = path + ".sqd: " + strerror(errno);
      return false;
    }
    sqi = File(open((path + ".sqi").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    sqd_size = sqd.Size();
    sqi_size = sqi.ok() ? sqi.Size() : 0;
    if (sqd_size >= int64_t(kBaseSize) && sqd.ReadAt(0, base.raw, kBaseSize)) {
      base.Parse();
      header_ok = base.Valid();
    }
    std::vector<unsigned char> buf(size_t(std::max<int64_t>(sqi_size, 0)) / 12 * 12);
    if (sqi.ok() && !buf.empty() && sqi.ReadSome(0, buf.data(), buf.size()) == long(buf.size())) {
      idx.resize(buf.size() / 12);
      for (size_t i = 0; i < idx.size(); ++i)
        idx[i] = {Get32(&buf[i * 12]), Get32(&buf[i * 12 + 4]), Get32(&buf[i * 12 + 8])};
    }
    return true;
  }

  FrameScan Scan() const {
    uint64_t limit = uint64_t(sqd_size);
    FrameScan scan(sqd, limit, header_ok ? base.sz_sqhdr : kHdrSize);
    scan.Run(limit);
    return scan;
  }
};

// Walks a chain from `first`; returns the frames in order, stopping at a
// frame that is not of `type`, a loop, or a link to no frame.
struct Walk {
  std::vector<uint32_t> order;
  bool stopped = false;      // ended at something that is no frame of the type
  bool back_links = true;    // every prev names the frame before
};

Walk WalkChain(const std::unordered_map<uint32_t, const Found*>& at, uint32_t first,
               uint16_t type) {
  Walk w;
  std::unordered_set<uint32_t> seen;
  uint32_t prev = 0;
  for (uint32_t ofs = first; ofs != 0;) {
    auto it = at.find(ofs);
    if (it == at.end() || it->second->f.type != type || !seen.insert(ofs).second) {
      w.stopped = true;
      break;
    }
    if (it->second->f.prev != prev) w.back_links = false;
    w.order.push_back(ofs);
    prev = ofs;
    ofs = it->second->f.next;
  }
  return w;
}

}  // namespace

AreaCheck CheckSquish(const std::string& path) {
  AreaCheck r;
  SquishFiles sf;
  std::string error;
  auto add = [&r](AreaFinding::Level l, std::string text) { r.findings.push_back({l, std::move(text)}); };
  if (!sf.Open(path, false, &error)) {
    add(AreaFinding::kDamage, error);
    return r;
  }
  // A reader's lock: what a writer does is finished before we look.
  bool locked = LockByte0(sf.sqd.fd(), F_RDLCK);
  r.readable = true;
  if (!sf.sqi.ok()) add(AreaFinding::kDamage, path + ".sqi: missing or unreadable");
  if (!sf.header_ok) {
    add(AreaFinding::kDamage, "the base header is damaged: no program can open the area");
    r.readable = false;
  }
  const Base& b = sf.base;
  uint64_t limit = sf.header_ok ? std::min<uint64_t>(b.end_frame, uint64_t(sf.sqd_size))
                                : uint64_t(sf.sqd_size);
  if (sf.header_ok && b.end_frame > uint64_t(sf.sqd_size))
    add(AreaFinding::kDamage, "the header's end of data " + Hex(b.end_frame) +
                                   " lies past the end of the file " + Hex(sf.sqd_size));
  else if (sf.header_ok && b.end_frame < uint64_t(sf.sqd_size))
    add(AreaFinding::kUntidy, std::to_string(uint64_t(sf.sqd_size) - b.end_frame) +
                                  " bytes after the last frame (an unfinished write)");
  FrameScan scan(sf.sqd, limit, sf.header_ok ? b.sz_sqhdr : kHdrSize);
  scan.Run(limit);
  for (uint64_t at : scan.breaks)
    add(AreaFinding::kDamage, "no frame where one should begin at " + Hex(at));
  std::unordered_map<uint32_t, const Found*> at;
  for (const Found& fr : scan.frames) at[fr.ofs] = &fr;

  std::set<uint32_t> listed;
  if (sf.header_ok) {
    uint32_t count = b.num_msg;
    if (sf.idx.size() < count)
      add(AreaFinding::kDamage, "the index lists " + std::to_string(sf.idx.size()) + " of " +
                                    std::to_string(count) + " counted messages");
    else if (sf.idx.size() > count)
      add(AreaFinding::kUntidy, "the index holds " + std::to_string(sf.idx.size() - count) +
                                    " records past the count");
    uint32_t last_uid = 0;
    size_t n = std::min<size_t>(count, sf.idx.size());
    for (size_t i = 0; i < n; ++i) {
      const Idx& e = sf.idx[i];
      std::string which = "message " + std::to_string(i + 1) + ": ";
      auto it = at.find(e.ofs);
      if (it == at.end() || !it->second->message) {
        add(AreaFinding::kDamage, which + "the index names no message frame (" + Hex(e.ofs) + ")");
        continue;
      }
      if (i > 0 && e.umsgid <= last_uid)
        add(AreaFinding::kDamage,
            which + (e.umsgid == last_uid && e.ofs == sf.idx[i - 1].ofs
                         ? "listed twice (an interrupted kill; the count is too high)"
                         : "UMSGIDs out of order"));
      if (e.umsgid >= b.uid) add(AreaFinding::kDamage, which + "UMSGID not below the next one");
      last_uid = e.umsgid;
      if (listed.insert(e.ofs).second) ++r.messages;
    }
    // The message chain, as tools that walk frames see it.
    Walk mw = WalkChain(at, b.begin_frame, kFrameNormal);
    std::set<uint32_t> chained(mw.order.begin(), mw.order.end());
    if (chained != listed || (!mw.order.empty() && mw.order.back() != b.last_frame) ||
        (mw.order.empty() && count > 0))
      add(AreaFinding::kUntidy, "the message chain differs from the index");
    else if (!mw.back_links)
      add(AreaFinding::kUntidy, "back links of the message chain are wrong");
    // The free chain: other writers put new messages into it.
    Walk fw = WalkChain(at, b.free_frame, kFrameFree);
    if (fw.stopped)
      add(AreaFinding::kDamage, "the free chain runs into something that is not a free frame");
    else if (fw.order.empty() ? b.last_free_frame != 0 : fw.order.back() != b.last_free_frame)
      // A tail inside the chain costs other writers the space after it at
      // worst; one outside it may make them write into a message.
      add(std::find(fw.order.begin(), fw.order.end(), b.last_free_frame) != fw.order.end()
              ? AreaFinding::kUntidy
              : AreaFinding::kDamage,
          "the header names a wrong end of the free chain");
    else if (!fw.back_links)
      add(AreaFinding::kUntidy, "back links of the free chain are wrong");
    std::set<uint32_t> free_set(fw.order.begin(), fw.order.end());
    uint64_t lost = 0, lost_bytes = 0, orphans = 0;
    for (const Found& fr : scan.frames) {
      if (listed.count(fr.ofs) || free_set.count(fr.ofs)) continue;
      ++lost;
      lost_bytes += kHdrSize + fr.f.frame_length;
      if (fr.message) ++orphans;
    }
    if (lost > 0)
      add(AreaFinding::kUntidy,
          std::to_string(lost) + " frames (" + std::to_string(lost_bytes) +
              " bytes) belong to no chain" +
              (orphans ? "; " + std::to_string(orphans) +
                             " hold a message the index does not list (killed or unfinished)"
                       : ""));
  }
  if (locked) LockByte0(sf.sqd.fd(), F_UNLCK);
  return r;
}

namespace {

// A message frame that a Squish repair keeps, with the UMSGID it gets.
struct SquishMsg {
  const Found* fr;
  uint32_t uid;
  bool listed;
  XMSG x;
};

// Every message frame whose header can be read and whose text lies inside
// the file; each gets the UMSGID the index gives it, else its own header's.
std::vector<SquishMsg> CollectSquishMessages(SquishFiles& sf, const FrameScan& scan, uint64_t hs,
                                             uint32_t* max_uid, AreaRepair* r) {
  std::unordered_map<uint32_t, uint32_t> listed_uid;
  size_t listed_n = sf.header_ok ? std::min<size_t>(sf.base.num_msg, sf.idx.size()) : sf.idx.size();
  for (size_t i = 0; i < listed_n; ++i) listed_uid.emplace(sf.idx[i].ofs, sf.idx[i].umsgid);
  std::vector<SquishMsg> msgs;
  *max_uid = 0;
  for (const Found& fr : scan.frames) {
    if (!fr.message) continue;
    unsigned char hb[XMSG_SIZE];
    if (!sf.sqd.ReadAt(fr.ofs + hs, hb, XMSG_SIZE) ||
        fr.ofs + hs + fr.f.msg_length > uint64_t(sf.sqd_size)) {
      ++r->dropped;
      continue;
    }
    SquishMsg m{&fr, 0, false, {}};
    LoadXmsg(hb, &m.x);
    auto it = listed_uid.find(fr.ofs);
    if (it != listed_uid.end()) {
      m.uid = it->second;
      m.listed = true;
    } else if ((m.x.attr & MSGUID) && m.x.umsgid != 0) {
      m.uid = m.x.umsgid;
    }
    *max_uid = std::max(*max_uid, m.uid);
    msgs.push_back(m);
  }
  return msgs;
}

// Unique UMSGIDs in ascending order: a UMSGID held twice (an old frame left
// by an interrupted replace) stays with the listed frame, the other one gets
// a new one. Returns the next free UMSGID.
uint64_t AssignSquishUmsgids(std::vector<SquishMsg>* msgs, uint32_t max_uid, const SquishFiles& sf,
                             AreaRepair* r) {
  std::sort(msgs->begin(), msgs->end(), [](const SquishMsg& a, const SquishMsg& b) {
    return a.uid != b.uid ? a.uid < b.uid : a.listed > b.listed;
  });
  size_t fresh = 0;
  for (size_t i = 0; i < msgs->size(); ++i) {
    if ((*msgs)[i].uid != 0 && (i == 0 || (*msgs)[i].uid != (*msgs)[i - 1].uid)) continue;
    (*msgs)[i].uid = 0;
    ++fresh;
  }
  uint64_t next_uid = std::max<uint64_t>(uint64_t(max_uid) + 1, sf.header_ok ? sf.base.uid : 1u);
  if (next_uid + fresh >= 0xFFFFFFFFu) {  // the next letter needs a UMSGID too
    // No room above the highest UMSGID: every message is numbered anew.
    for (SquishMsg& m : *msgs) m.uid = 0;
    next_uid = 1;
    r->actions.push_back("UMSGIDs ran out: every message got a new one (lastread pointers start over)");
  }
  for (SquishMsg& m : *msgs)
    if (m.uid == 0) m.uid = uint32_t(next_uid++);
  std::stable_sort(msgs->begin(), msgs->end(),
                   [](const SquishMsg& a, const SquishMsg& b) { return a.uid < b.uid; });
  return next_uid;
}

// The repaired base written into `nd` (.sqd) and `ni` (.sqi): the messages
// in a chain of their own, no free frames. False with the reason.
bool WriteRepairedSquish(SquishFiles& sf, const std::string& path, uint64_t hs,
                         const std::vector<SquishMsg>& msgs, uint64_t next_uid, File& nd, File& ni,
                         AreaRepair* r, std::string* why) {
  Base nb;
  if (sf.header_ok) {
    nb = sf.base;
  } else {
    nb.Fresh(path.substr(path.find_last_of('/') + 1));
  }
  Put16(nb.raw + 0, kBaseSize);
  Put16(nb.raw + 130, kHdrSize);
  nb.Parse();
  uint64_t pos = kBaseSize, prev_pos = 0;
  std::vector<unsigned char> index(msgs.size() * 12);
  std::vector<unsigned char> buf(65536);
  for (size_t i = 0; i < msgs.size(); ++i) {
    const SquishMsg& m = msgs[i];
    const Frame& of = m.fr->f;
    Frame f;
    f.msg_length = of.msg_length;
    f.frame_length = of.msg_length;
    f.clen = of.clen;
    f.prev = uint32_t(prev_pos);
    f.next = i + 1 < msgs.size() ? uint32_t(pos + kHdrSize + of.msg_length) : 0;
    if (pos + kHdrSize + of.msg_length > 0xFFFFFFFFu) {
      *why = "the repaired base would pass 4 GB";
      return false;
    }
    unsigned char fb[kHdrSize];
    f.Store(fb);
    if (!nd.WriteAt(pos, fb, kHdrSize)) {
      *why = "cannot write the new .sqd file";
      return false;
    }
    uint64_t from = m.fr->ofs + hs;
    for (uint64_t done = 0; done < of.msg_length;) {
      size_t n = size_t(std::min<uint64_t>(buf.size(), of.msg_length - done));
      if (!sf.sqd.ReadAt(from + done, buf.data(), n)) {
        *why = "cannot read the old .sqd file";
        return false;
      }
      if (done == 0 && m.uid != m.x.umsgid) {
        Put32(buf.data(), m.x.attr | MSGUID);  // the header keeps the UMSGID the index names
        Put32(buf.data() + 214, m.uid);
      }
      if (!nd.WriteAt(pos + kHdrSize + done, buf.data(), n)) {
        *why = "cannot write the new .sqd file";
        return false;
      }
      done += n;
    }
    unsigned char* p = index.data() + i * 12;
    Put32(p, uint32_t(pos));
    Put32(p + 4, m.uid);
    Put32(p + 8, HashOf(m.x));
    if (i == 0) nb.begin_frame = uint32_t(pos);
    nb.last_frame = uint32_t(pos);
    prev_pos = pos;
    pos += kHdrSize + of.msg_length;
    if (m.listed) {
      ++r->kept;
    } else {
      ++r->recovered;
    }
  }
  if (msgs.empty()) nb.begin_frame = nb.last_frame = 0;
  nb.num_msg = nb.high_msg = uint32_t(msgs.size());
  nb.uid = uint32_t(msgs.empty() ? next_uid : std::max<uint64_t>(next_uid, msgs.back().uid + uint64_t(1)));
  nb.free_frame = nb.last_free_frame = 0;
  nb.end_frame = uint32_t(pos);
  nb.Store();
  if (!nd.WriteAt(0, nb.raw, kBaseSize) ||
      (!index.empty() && !ni.WriteAt(0, index.data(), index.size())) || io::Sync(nd.fd()) != 0 ||
      io::Sync(ni.fd()) != 0) {
    *why = "cannot write the new files";
    return false;
  }
  return true;
}

}  // namespace

AreaRepair RepairSquish(const std::string& path) {
  AreaRepair r;
  SquishFiles sf;
  if (!sf.Open(path, true, &r.error)) return r;
  if (!LockByte0(sf.sqd.fd(), F_WRLCK)) {
    r.error = "the area is locked by another program";
    return r;
  }
  FrameScan scan = sf.Scan();
  scan.AddListed(sf.idx);
  const uint64_t hs = sf.header_ok ? sf.base.sz_sqhdr : kHdrSize;
  uint32_t max_uid = 0;
  std::vector<SquishMsg> msgs = CollectSquishMessages(sf, scan, hs, &max_uid, &r);
  const uint64_t next_uid = AssignSquishUmsgids(&msgs, max_uid, sf, &r);

  // The new files, written aside and moved over the old ones at the end.
  std::string tag = TimeTag();
  std::string tmp_sqd = path + ".sqd.repair.tmp", tmp_sqi = path + ".sqi.repair.tmp";
  File nd(open(tmp_sqd.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0660));
  File ni(open(tmp_sqi.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0660));
  auto fail = [&](const std::string& why) {
    io::Unlink(tmp_sqd.c_str());
    io::Unlink(tmp_sqi.c_str());
    r.error = why;
    LockByte0(sf.sqd.fd(), F_UNLCK);
    return r;
  };
  if (!nd.ok() || !ni.ok()) return fail("cannot create the new files next to the area");
  struct stat st;
  if (fstat(sf.sqd.fd(), &st) == 0 && (!KeepOwnership(nd.fd(), st) || !KeepOwnership(ni.fd(), st)))
    return fail("cannot give the new files the owner, group and mode of the old ones");
  std::string why;
  if (!WriteRepairedSquish(sf, path, hs, msgs, next_uid, nd, ni, &r, &why)) return fail(why);
  if (!PutInPlace(path, {{".sqi", tmp_sqi}, {".sqd", tmp_sqd}}, tag, &r.backups, &why)) return fail(why);
  r.kept += r.recovered;
  r.actions.push_back("rebuilt from " + std::to_string(scan.frames.size()) + " frames: " +
                      std::to_string(r.kept) + " messages kept");
  if (r.recovered)
    r.actions.push_back(std::to_string(r.recovered) +
                        " messages the index did not list were put back (killed messages whose "
                        "kill did not finish come back, too)");
  if (r.dropped)
    r.actions.push_back(std::to_string(r.dropped) + " damaged messages are only in the backup");
  r.ok = true;
  LockByte0(sf.sqd.fd(), F_UNLCK);
  return r;
}

// ---- JAM ----------------------------------------------------------------

namespace {

// A message header found in the .jhr file: where, and its fixed part.
struct JamHead {
  uint32_t ofs;
  jam::Header h;
};

struct JamFiles {
  File jhr, jdt, jdx;
  int64_t jhr_size = 0, jdt_size = 0, jdx_size = 0;
  jam::Base base{};
  bool header_ok = false;
  std::vector<std::pair<uint32_t, uint32_t>> idx;  // user checksum, header offset

  // False (with `error`) when a file is missing: no program can open the area.
  bool Open(const std::string& path, bool write, std::string* error) {
    int mode = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW;
    for (auto [f, ext] : {std::pair{&jhr, ".jhr"}, {&jdt, ".jdt"}, {&jdx, ".jdx"}}) {
      *f = File(open((path + ext).c_str(), mode));
      if (!f->ok()) {
        *error = path + ext + ": " + strerror(errno);
        return false;
      }
    }
    jhr_size = jhr.Size();
    jdt_size = jdt.Size();
    jdx_size = jdx.Size();
    if (jhr_size >= int64_t(jam::kBaseSize) && jhr.ReadAt(0, base.raw, jam::kBaseSize) &&
        jam::HasSignature(base.raw)) {
      base.Parse();
      header_ok = true;
    }
    std::vector<unsigned char> buf(size_t(std::max<int64_t>(jdx_size, 0)) / 8 * 8);
    if (!buf.empty() && jdx.ReadSome(0, buf.data(), buf.size()) == long(buf.size())) {
      idx.resize(buf.size() / 8);
      for (size_t i = 0; i < idx.size(); ++i) idx[i] = {Get32(&buf[i * 8]), Get32(&buf[i * 8 + 4])};
    }
    return true;
  }

  // The header at `ofs` with its subfields checked and its text inside the
  // text file; otherwise an empty string naming what is wrong.
  // *found says whether there is a header at all.
  std::string Intact(uint32_t ofs, jam::Header* h, std::vector<jam::Subfield>* subs = nullptr,
                     bool* found = nullptr) const {
    unsigned char b[jam::kHdrSize];
    if (found) *found = false;
    if (ofs < jam::kBaseSize || uint64_t(ofs) + jam::kHdrSize > uint64_t(jhr_size))
      return "the index names offset " + Hex(ofs) + ", outside the header file";
    if (!jhr.ReadAt(ofs, b, sizeof b) || !h->Parse(b)) return "no message header at " + Hex(ofs);
    if (found) *found = true;
    if (h->subfield_len > jam::kMaxSubfieldLen ||
        uint64_t(ofs) + jam::kHdrSize + h->subfield_len > uint64_t(jhr_size))
      return "its subfields run past the end of the header file";
    std::vector<unsigned char> block(h->subfield_len);
    std::vector<jam::Subfield> local;
    if ((!block.empty() && !jhr.ReadAt(uint64_t(ofs) + jam::kHdrSize, block.data(), block.size())) ||
        !jam::ParseSubfields(block.data(), h->subfield_len, subs ? subs : &local))
      return "a subfield runs past the subfields of its header";
    if (h->txt_len > 0 && uint64_t(h->txt_offset) + h->txt_len > uint64_t(jdt_size))
      return "its text lies beyond the end of the text file";
    return {};
  }

  // Every header that follows another from the end of the base header; past
  // slack or damage the file is searched for the next signature.
  std::vector<JamHead> Scan() const {
    std::vector<JamHead> out;
    uint64_t at = jam::kBaseSize, size = uint64_t(std::max<int64_t>(jhr_size, 0));
    std::vector<unsigned char> buf(65536);
    while (at + jam::kHdrSize <= size) {
      JamHead hd{uint32_t(at), {}};
      unsigned char b[jam::kHdrSize];
      if (at <= 0xFFFFFFFFu && jhr.ReadAt(at, b, sizeof b) && hd.h.Parse(b) &&
          hd.h.subfield_len <= jam::kMaxSubfieldLen &&
          at + jam::kHdrSize + hd.h.subfield_len <= size) {
        out.push_back(hd);
        at += jam::kHdrSize + hd.h.subfield_len;
        continue;
      }
      // The next "JAM\0" after `at`.
      uint64_t next = size;
      for (uint64_t from = at + 1; from + 4 <= size && next == size;) {
        long got = jhr.ReadSome(from, buf.data(), std::min<uint64_t>(buf.size(), size - from));
        if (got < 4) break;
        for (long i = 0; i + 4 <= got; ++i) {
          if (jam::HasSignature(&buf[size_t(i)])) {
            next = from + uint64_t(i);
            break;
          }
        }
        from += uint64_t(got - 3);
      }
      at = next;
    }
    return out;
  }
};

// Reply links as numbers: what a message answers, and its first answer and
// next sibling. Returns the numbers whose link closes a loop (readers that
// walk a thread would never finish), by link: 0 reply_to, 1 reply_1st,
// 2 reply_next.
std::vector<std::pair<uint32_t, int>> ReplyLoops(const std::map<uint32_t, std::array<uint32_t, 3>>& links) {
  std::vector<std::pair<uint32_t, int>> loops;
  // The parent chain (one link each) and the answer tree (first answer and
  // next sibling) are walked apart: a parent's first answer names its parent.
  for (int graph = 0; graph < 2; ++graph) {
    std::map<uint32_t, int> color;  // 1 on the current path, 2 done
    for (const auto& [start, unused] : links) {
      if (color[start]) continue;
      std::vector<std::pair<uint32_t, int>> stack{{start, 0}};  // number, next link to follow
      color[start] = 1;
      while (!stack.empty()) {
        auto& [n, k] = stack.back();
        int first = graph == 0 ? 0 : 1, last = graph == 0 ? 0 : 2;
        if (k == 0) k = first;
        if (k > last) {
          color[n] = 2;
          stack.pop_back();
          continue;
        }
        int link = k++;
        uint32_t to = links.at(n)[size_t(link)];
        if (to == 0 || !links.count(to)) continue;
        int& c = color[to];
        if (c == 1) {
          loops.push_back({n, link});
        } else if (c == 0) {
          c = 1;
          stack.push_back({to, 0});
        }
      }
    }
  }
  return loops;
}

const char* const kLinkName[] = {"its parent link", "its first-answer link", "its next-answer link"};

}  // namespace

AreaCheck CheckJam(const std::string& path) {
  AreaCheck r;
  JamFiles jf;
  std::string error;
  auto add = [&r](AreaFinding::Level l, std::string text) { r.findings.push_back({l, std::move(text)}); };
  if (!jf.Open(path, false, &error)) {
    add(AreaFinding::kDamage, error + ": no program can open the area");
    return r;
  }
  if (!jf.header_ok) {
    add(AreaFinding::kDamage, "the base header is damaged: no program can open the area");
    return r;
  }
  bool locked = LockByte0(jf.jhr.fd(), F_RDLCK);
  r.readable = true;
  const jam::Base& b = jf.base;
  if (jf.jdx_size % 8 != 0)
    add(AreaFinding::kDamage, "the index ends in a partial record (" + std::to_string(jf.jdx_size % 8) +
                                  " bytes); writers would misplace every new message");
  if (uint64_t(b.base_num) + jf.idx.size() > 0x100000000ull)
    add(AreaFinding::kDamage, "the index holds more records than there are message numbers above the base number");
  // The messages as the index names them.
  std::map<uint32_t, uint32_t> by_ofs;  // header offset -> first number naming it
  std::map<uint32_t, std::array<uint32_t, 3>> links;
  std::set<uint32_t> live_nums;
  uint64_t text_used = 0;
  uint32_t live = 0;
  for (size_t i = 0; i < jf.idx.size(); ++i) {
    uint32_t ofs = jf.idx[i].second, num = uint32_t(b.base_num + i);
    if (ofs == jam::kNone) continue;
    std::string which = "message number " + std::to_string(num) + ": ";
    auto [it, fresh] = by_ofs.emplace(ofs, num);
    if (!fresh) {
      add(AreaFinding::kDamage, which + "its index record names the header of number " + std::to_string(it->second));
      continue;
    }
    jam::Header h;
    std::string why = jf.Intact(ofs, &h);
    if (h.attr & jam::kDeleted) continue;  // killed (the header was readable)
    if (!why.empty()) {
      ++live;  // counted by readers, who cannot read it
      add(AreaFinding::kDamage, which + why);
      continue;
    }
    ++live;
    if (h.msg_num != num) {
      add(AreaFinding::kDamage, which + "its header carries number " + std::to_string(h.msg_num));
      continue;
    }
    ++r.messages;
    live_nums.insert(num);
    links[num] = {h.reply_to, h.reply_1st, h.reply_next};
    text_used += h.txt_len;
  }
  if (b.active != live)
    add(AreaFinding::kUntidy, "the base header counts " + std::to_string(b.active) + " active messages, the index " +
                                  std::to_string(live) + " (readers count from the index; the next change writes the right count)");
  for (const auto& [num, link] : ReplyLoops(links))
    add(AreaFinding::kDamage, "message number " + std::to_string(num) + ": " + kLinkName[link] +
                                  " closes a loop of reply links (thread readers never finish)");
  // Headers no index record names.
  uint64_t orphans = 0, stale = 0;
  for (const JamHead& hd : jf.Scan()) {
    jam::Header h;
    if (by_ofs.count(hd.ofs) || (hd.h.attr & jam::kDeleted) || !jf.Intact(hd.ofs, &h).empty()) continue;
    if (live_nums.count(h.msg_num)) {
      ++stale;
    } else {
      ++orphans;
    }
  }
  if (orphans > 0)
    add(AreaFinding::kUntidy, std::to_string(orphans) +
                                  " message headers no index record names (an unfinished write or a cut "
                                  "index; a repair puts them back)");
  if (stale > 0)
    add(AreaFinding::kUntidy, std::to_string(stale) +
                                  " old copies of rewritten messages are not marked deleted (an unfinished rewrite)");
  if (uint64_t(jf.jdt_size) > text_used)
    add(AreaFinding::kNote, std::to_string(uint64_t(jf.jdt_size) - text_used) +
                                " bytes of text belong to no message (killed or rewritten ones; a repair gives them back)");
  if (locked) LockByte0(jf.jhr.fd(), F_UNLCK);
  return r;
}

namespace {

// A message a JAM repair keeps: its header, the index's number for it (0
// when no index record names it) and the number it gets.
struct JamMsg {
  uint32_t ofs;
  jam::Header h;
  uint32_t slot;
  uint32_t num = 0;
};

// Every intact, not deleted header: those the index names first (in index
// order), then those it does not name (in file order). `listed` is how many
// the index names.
std::vector<JamMsg> CollectJamMessages(JamFiles& jf, size_t* listed, AreaRepair* r) {
  std::vector<JamMsg> msgs;
  std::unordered_set<uint32_t> named;
  for (size_t i = 0; i < jf.idx.size(); ++i) {
    uint32_t ofs = jf.idx[i].second;
    if (ofs == jam::kNone || !named.insert(ofs).second) continue;
    jam::Header h;
    bool found;
    bool intact = jf.Intact(ofs, &h, nullptr, &found).empty();
    if (h.attr & jam::kDeleted) continue;
    if (!intact) {
      if (found) ++r->dropped;  // a damaged message (a record naming no header is no message)
      continue;
    }
    msgs.push_back({ofs, h, uint32_t(i + 1)});
  }
  *listed = msgs.size();
  for (const JamHead& hd : jf.Scan()) {
    jam::Header h;
    if (named.count(hd.ofs) || (hd.h.attr & jam::kDeleted) || !jf.Intact(hd.ofs, &h).empty()) continue;
    msgs.push_back({hd.ofs, h, 0});
  }
  return msgs;
}

// Numbers: a listed header keeps the number its header carries when the
// index has that place; else the place it was listed at. An unlisted one
// keeps its own number when no other message holds it and it lies within
// what the area numbers, else it gets a new one after all others.
// (Beyond the index, a header's own number is believed within a margin for
// killed messages; a wild one would only make the index huge.) Old copies
// of kept messages are left out and counted in `stale`. The messages end up
// in number order; false when no number is left.
bool NumberJamMessages(std::vector<JamMsg>* msgs, size_t listed, uint32_t base_num,
                       uint32_t idx_count, uint64_t* stale, AreaRepair* r) {
  const uint64_t limit = std::min<uint64_t>(
      uint64_t(base_num) + idx_count + (msgs->size() > listed ? msgs->size() - listed + 65536 : 0),
      0xFFFFFFFFu);
  std::set<uint32_t> taken;
  auto fits = [&](uint32_t n) { return n >= base_num && n < limit && !taken.count(n); };
  for (size_t pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < listed; ++i) {
      JamMsg& m = (*msgs)[i];
      uint32_t slot = uint32_t(base_num + m.slot - 1);
      if (m.num != 0) continue;
      if (pass == 0 ? m.h.msg_num == slot && fits(slot) : fits(m.h.msg_num)) {
        m.num = m.h.msg_num;
      } else if (pass == 1 && taken.count(m.h.msg_num)) {
        m.ofs = jam::kNone;  // an old copy of a message that is kept
        ++*stale;
        continue;
      } else if (pass == 1 && fits(slot)) {
        m.num = slot;
      }
      if (m.num) taken.insert(m.num);
    }
  }
  for (size_t i = listed; i < msgs->size(); ++i) {
    JamMsg& m = (*msgs)[i];
    if (fits(m.h.msg_num)) {
      m.num = m.h.msg_num;
      taken.insert(m.num);
    } else if (m.h.msg_num >= base_num && m.h.msg_num < limit) {
      ++*stale;  // an older copy of a message that is kept
      m.ofs = jam::kNone;
    }
  }
  msgs->erase(std::remove_if(msgs->begin(), msgs->end(),
                             [](const JamMsg& m) { return m.ofs == jam::kNone; }),
              msgs->end());
  uint64_t next = std::max<uint64_t>(limit, taken.empty() ? 0 : uint64_t(*taken.rbegin()) + 1);
  for (JamMsg& m : *msgs) {
    if (m.num != 0) continue;
    if (next >= 0xFFFFFFFFull) {
      r->error = "no message numbers are left for the messages to keep";
      return false;
    }
    m.num = uint32_t(next++);
  }
  std::sort(msgs->begin(), msgs->end(), [](const JamMsg& a, const JamMsg& b) { return a.num < b.num; });
  return true;
}

// Reply links that close a loop are cut; returns how many.
uint64_t CutReplyLoops(std::vector<JamMsg>* msgs) {
  std::map<uint32_t, std::array<uint32_t, 3>> links;
  for (const JamMsg& m : *msgs) links[m.num] = {m.h.reply_to, m.h.reply_1st, m.h.reply_next};
  std::map<uint32_t, JamMsg*> by_num;
  for (JamMsg& m : *msgs) by_num[m.num] = &m;
  uint64_t cut = 0;
  for (const auto& [num, link] : ReplyLoops(links)) {
    jam::Header& h = by_num[num]->h;
    (link == 0 ? h.reply_to : link == 1 ? h.reply_1st : h.reply_next) = 0;
    ++cut;
  }
  return cut;
}

// The repaired base written into `nh` (.jhr), `nt` (.jdt) and `nx` (.jdx):
// the kept messages in number order, their texts packed. False with the
// reason.
bool WriteRepairedJam(JamFiles& jf, std::vector<JamMsg>* msgs, uint32_t base_num, uint32_t idx_count,
                      File& nh, File& nt, File& nx, AreaRepair* r, std::string* why) {
  jam::Base nb;
  if (jf.header_ok) {
    nb = jf.base;  // date created, password, high-water mark and reserved bytes stay
  } else {
    struct tm t = NowTm();
    nb.Fresh(uint32_t(timegm(&t)));
  }
  uint64_t slots = std::max<uint64_t>(jf.header_ok ? idx_count : 0,
                                      msgs->empty() ? 0 : msgs->back().num - base_num + 1);
  if (uint64_t(base_num) + slots >= 0xFFFFFFFFull) {
    // No number is left for the next letter: every message is numbered anew.
    base_num = 1;
    for (size_t i = 0; i < msgs->size(); ++i) {
      JamMsg& m = (*msgs)[i];
      m.num = uint32_t(i + 1);
      m.h.reply_to = m.h.reply_1st = m.h.reply_next = 0;  // they named old numbers
    }
    slots = msgs->size();
    r->actions.push_back("message numbers ran out: every message got a new one (lastread pointers start over)");
  }
  nb.base_num = base_num;
  std::vector<unsigned char> index(size_t(slots) * 8, 0xFF);
  uint64_t hpos = jam::kBaseSize, tpos = 0;
  std::vector<unsigned char> buf(65536);
  auto fail = [why](const char* text) {
    *why = text;
    return false;
  };
  for (const JamMsg& m : *msgs) {
    std::vector<jam::Subfield> subs;
    jam::Header h;
    std::vector<unsigned char> block(m.h.subfield_len);
    if (!jf.Intact(m.ofs, &h, &subs).empty() ||
        (!block.empty() && !jf.jhr.ReadAt(uint64_t(m.ofs) + jam::kHdrSize, block.data(), block.size())))
      return fail("cannot read the old .jhr file");
    h = m.h;
    h.msg_num = m.num;
    h.txt_offset = uint32_t(tpos);
    if (hpos + jam::kHdrSize + block.size() > 0xFFFFFFFFu || tpos + h.txt_len > 0xFFFFFFFFu)
      return fail("the repaired base would pass 4 GB");
    unsigned char hb[jam::kHdrSize];
    h.Store(hb);
    if (!nh.WriteAt(hpos, hb, sizeof hb) || (!block.empty() && !nh.WriteAt(hpos + sizeof hb, block.data(), block.size())))
      return fail("cannot write the new .jhr file");
    for (uint32_t done = 0; done < h.txt_len;) {
      size_t n = std::min<size_t>(buf.size(), h.txt_len - done);
      if (!jf.jdt.ReadAt(uint64_t(m.h.txt_offset) + done, buf.data(), n)) return fail("cannot read the old .jdt file");
      if (!nt.WriteAt(tpos + done, buf.data(), n)) return fail("cannot write the new .jdt file");
      done += uint32_t(n);
    }
    const jam::Subfield* to = jam::FirstOf(subs, jam::kReceiverName);
    unsigned char* rec = index.data() + size_t(m.num - base_num) * 8;
    Put32(rec, JamCrc(to ? std::string_view(to->data) : std::string_view()));
    Put32(rec + 4, uint32_t(hpos));
    hpos += sizeof hb + block.size();
    tpos += h.txt_len;
  }
  nb.active = uint32_t(msgs->size());
  ++nb.mod_counter;
  nb.Store();
  if (!nh.WriteAt(0, nb.raw, jam::kBaseSize) || (!index.empty() && !nx.WriteAt(0, index.data(), index.size())) ||
      io::Sync(nh.fd()) != 0 || io::Sync(nt.fd()) != 0 || io::Sync(nx.fd()) != 0)
    return fail("cannot write the new files");
  return true;
}

}  // namespace

AreaRepair RepairJam(const std::string& path) {
  AreaRepair r;
  JamFiles jf;
  if (!jf.Open(path, true, &r.error)) return r;
  if (!LockByte0(jf.jhr.fd(), F_WRLCK)) {
    r.error = "the area is locked by another program";
    return r;
  }
  const uint32_t idx_count = uint32_t(std::min<size_t>(jf.idx.size(), 0xFFFFFFFFu));
  uint32_t base_num = jf.header_ok ? jf.base.base_num : 0;
  size_t listed = 0;
  std::vector<JamMsg> msgs = CollectJamMessages(jf, &listed, &r);
  if (!jf.header_ok) {
    // The base number is lost: the lowest number a header carries.
    base_num = 0xFFFFFFFFu;
    for (const JamMsg& m : msgs) base_num = std::min(base_num, std::max<uint32_t>(m.h.msg_num, 1));
    if (msgs.empty()) base_num = 1;
  }
  uint64_t stale = 0;
  if (!NumberJamMessages(&msgs, listed, base_num, idx_count, &stale, &r)) {
    LockByte0(jf.jhr.fd(), F_UNLCK);
    return r;
  }
  const uint64_t cut = CutReplyLoops(&msgs);

  // The new files, written aside and moved over the old ones at the end.
  std::string tag = TimeTag();
  const std::vector<std::pair<std::string, std::string>> files = {
      {".jdt", path + ".jdt.repair.tmp"}, {".jdx", path + ".jdx.repair.tmp"}, {".jhr", path + ".jhr.repair.tmp"}};
  std::vector<File> out;
  for (const auto& f : files)
    out.emplace_back(open(f.second.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0660));
  File &nt = out[0], &nx = out[1], &nh = out[2];
  auto fail = [&](const std::string& why) {
    for (const auto& f : files) io::Unlink(f.second.c_str());
    r.error = why;
    LockByte0(jf.jhr.fd(), F_UNLCK);
    return r;
  };
  for (const File& f : out)
    if (!f.ok()) return fail("cannot create the new files next to the area");
  struct stat st {};
  st.st_mode = 0660;
  if (fstat(jf.jhr.fd(), &st) == 0)
    for (const File& f : out)
      if (!KeepOwnership(f.fd(), st))
        return fail("cannot give the new files the owner, group and mode of the old ones");
  std::string why;
  if (!WriteRepairedJam(jf, &msgs, base_num, idx_count, nh, nt, nx, &r, &why)) return fail(why);
  if (!PutInPlace(path, files, tag, &r.backups, &why)) return fail(why);
  // Tossers that find no lastread file make the area anew.
  int lr = open((path + ".jlr").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 0666);
  if (lr >= 0) close(lr);
  r.kept = uint32_t(msgs.size());
  r.recovered = uint32_t(msgs.size() - std::count_if(msgs.begin(), msgs.end(), [](const JamMsg& m) { return m.slot != 0; }));
  r.actions.push_back("rebuilt: " + std::to_string(r.kept) + " messages kept, numbers " +
                      (msgs.empty() ? std::string("none") : std::to_string(msgs.front().num) + " to " + std::to_string(msgs.back().num)) +
                      "; text no message uses was given back");
  if (r.recovered)
    r.actions.push_back(std::to_string(r.recovered) + " messages the index did not name were put back");
  if (stale) r.actions.push_back(std::to_string(stale) + " old copies of rewritten messages were left out");
  if (cut) r.actions.push_back(std::to_string(cut) + " reply links that ran in a loop were cleared");
  if (r.dropped) r.actions.push_back(std::to_string(r.dropped) + " damaged messages are only in the backup");
  r.ok = true;
  LockByte0(jf.jhr.fd(), F_UNLCK);
  return r;
}

AreaCheck CheckArea(uint16_t type, const std::string& path) {
  switch (type & MSGTYPE_STORAGES) {
    case MSGTYPE_SDM: return CheckMsgDir(path);
    case MSGTYPE_JAM: return CheckJam(path);
    default: return CheckSquish(path);
  }
}

AreaRepair RepairArea(uint16_t type, const std::string& path) {
  switch (type & MSGTYPE_STORAGES) {
    case MSGTYPE_SDM: return RepairMsgDir(path);
    case MSGTYPE_JAM: return RepairJam(path);
    default: return RepairSquish(path);
  }
}

// ---- *.MSG ----------------------------------------------------------------

namespace {

struct DirEntry {
  std::string name;
  MsgName kind;
  uint32_t num;
  enum { kMessage, kShort, kNotRegular, kStaleTemp, kForeign, kUpper } what;
};

std::vector<DirEntry> ScanMsgDir(const std::string& dir, bool* ok) {
  std::vector<DirEntry> out;
  DIR* d = opendir(dir.c_str());
  *ok = d != nullptr;
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    DirEntry de{e->d_name, MsgName::kNone, 0, DirEntry::kMessage};
    pid_t pid = 0;
    if (IsWriterTemp(e->d_name, &pid)) {
      if (kill(pid, 0) != 0 && errno == ESRCH) {
        de.what = DirEntry::kStaleTemp;
        out.push_back(de);
      }
      continue;
    }
    de.kind = ClassifyMsgName(e->d_name, &de.num);
    if (de.kind == MsgName::kNone) continue;
    struct stat st;
    std::string path = dir + "/" + de.name;
    if (de.kind == MsgName::kForeign) {
      de.what = DirEntry::kForeign;
    } else if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      de.what = DirEntry::kNotRegular;
    } else if (de.kind == MsgName::kUpper) {
      de.what = DirEntry::kUpper;
    } else if (st.st_size < int64_t(OMSG_SIZE)) {
      de.what = DirEntry::kShort;
    }
    out.push_back(de);
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) {
    return a.num != b.num ? a.num < b.num : a.name < b.name;
  });
  return out;
}

}  // namespace

AreaCheck CheckMsgDir(const std::string& dir) {
  AreaCheck r;
  bool ok;
  std::vector<DirEntry> entries = ScanMsgDir(dir, &ok);
  if (!ok) {
    r.findings.push_back({AreaFinding::kDamage, dir + ": " + strerror(errno)});
    return r;
  }
  r.readable = true;
  // What each kind of entry means, in the order of DirEntry's kinds.
  static const struct {
    AreaFinding::Level level;
    const char* says;
  } kSays[] = {
      {AreaFinding::kNote, nullptr},
      {AreaFinding::kDamage, ": shorter than a message header"},
      {AreaFinding::kUntidy, ": not a regular file (ignored)"},
      {AreaFinding::kUntidy, ": left by a writer that stopped"},
      {AreaFinding::kNote, ": not a message number of the area (ignored)"},
      {AreaFinding::kNote, ": upper-case name, not read (counts for numbering)"},
  };
  for (const DirEntry& e : entries) {
    if (e.what == DirEntry::kMessage) {
      ++r.messages;
    } else {
      r.findings.push_back({kSays[e.what].level, e.name + kSays[e.what].says});
    }
  }
  return r;
}

AreaRepair RepairMsgDir(const std::string& dir_in) {
  AreaRepair r;
  std::string dir = dir_in;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  bool ok;
  std::vector<DirEntry> entries = ScanMsgDir(dir, &ok);
  if (!ok) {
    r.error = dir + ": " + strerror(errno);
    return r;
  }
  std::string backup = dir + "." + TimeTag() + ".bak";
  for (const DirEntry& e : entries) {
    if (e.what == DirEntry::kMessage) ++r.kept;
    if (e.what != DirEntry::kShort && e.what != DirEntry::kNotRegular && e.what != DirEntry::kStaleTemp)
      continue;
    if (r.backups.empty()) {
      if (mkdir(backup.c_str(), 0700) != 0) {
        r.error = backup + ": " + strerror(errno);
        return r;
      }
      r.backups.push_back(backup);
    }
    std::string from = dir + "/" + e.name, to = backup + "/" + e.name;
    if (io::Rename(from.c_str(), to.c_str()) != 0) {
      r.error = "cannot move " + from + " to " + to + ": " + strerror(errno);
      return r;
    }
    if (e.what == DirEntry::kShort) ++r.dropped;
    r.actions.push_back("moved " + e.name + " to " + backup + "/");
  }
  if (r.actions.empty()) r.actions.push_back("nothing to repair");
  r.ok = true;
  return r;
}

}  // namespace kvx::msgapi
