#include "kvx_record_log.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstring>
#include <functional>
#include <optional>

#include "kvx_platform.h"
#include "local_time_text.h"

namespace kvx {
namespace {

// A log of the first form holds records only (the change's events wait in
// the journal's pending events); one of the second form carries the events
// as well, which the journal takes under the log's commit id.
constexpr char kMagic[8] = {'K', 'V', 'X', 'R', 'L', 'O', 'G', '2'};
constexpr char kMagicRecordsOnly[8] = {'K', 'V', 'X', 'R', 'L', 'O', 'G', '1'};
constexpr size_t kHash = crypto_hash_sha256_BYTES;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string LogPath(const std::string& dir) { return InstallFile(dir, kRecordLogFile); }

void SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

template <typename T>
void Put(std::string* out, T value) {
  out->append(reinterpret_cast<const char*>(&value), sizeof value);
}

void PutText(std::string* out, const std::string& text) {
  Put(out, static_cast<uint32_t>(text.size()));
  out->append(text);
}

// Reads what Put wrote; false past the end.
struct Reader {
  std::string_view rest;
  template <typename T>
  bool Get(T* value) {
    if (rest.size() < sizeof *value) return false;
    std::memcpy(value, rest.data(), sizeof *value);
    rest.remove_prefix(sizeof *value);
    return true;
  }
  bool Bytes(size_t n, std::string* out) {
    if (rest.size() < n) return false;
    out->assign(rest.data(), n);
    rest.remove_prefix(n);
    return true;
  }
  bool Text(std::string* out) {
    uint32_t n = 0;
    return Get(&n) && Bytes(n, out);
  }
  bool OptInt(std::optional<int64_t>* out) {
    uint8_t set = 0;
    int64_t v = 0;
    if (!Get(&set) || !Get(&v) || set > 1) return false;
    if (set) *out = v; else out->reset();
    return true;
  }
};

void PutOptInt(std::string* out, const std::optional<int64_t>& v) {
  Put(out, static_cast<uint8_t>(v.has_value()));
  Put(out, v.value_or(0));
}

void PutEvent(std::string* out, const JournalEvent& e) {
  for (const std::string* t : {&e.time, &e.point, &e.kind, &e.field, &e.old_value, &e.new_value})
    PutText(out, *t);
  PutOptInt(out, e.old_cents);
  PutOptInt(out, e.new_cents);
  PutText(out, e.source);
  PutText(out, e.note);
  Put(out, e.reverses);
}

bool GetEvent(Reader* r, JournalEvent* e) {
  for (std::string* t : {&e->time, &e->point, &e->kind, &e->field, &e->old_value, &e->new_value})
    if (!r->Text(t)) return false;
  return r->OptInt(&e->old_cents) && r->OptInt(&e->new_cents) && r->Text(&e->source) &&
         r->Text(&e->note) && r->Get(&e->reverses);
}

struct Log {
  std::string id;
  std::string path;
  uint64_t file_size = 0;
  std::vector<RecordChange> changes;
  bool carries_events = false;  // the second form
  std::vector<JournalEvent> events;
};

std::string Sha256(std::string_view bytes) {
  unsigned char hash[kHash];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return std::string(reinterpret_cast<const char*>(hash), kHash);
}

std::string LogBytes(const Log& log) {
  std::string out(kMagic, sizeof kMagic);
  PutText(&out, log.id);
  PutText(&out, log.path);
  Put(&out, log.file_size);
  Put(&out, static_cast<uint32_t>(log.changes.size()));
  for (const RecordChange& c : log.changes) {
    Put(&out, c.offset);
    Put(&out, static_cast<uint32_t>(c.new_bytes.size()));
    out += c.old_bytes;
    out += c.new_bytes;
  }
  Put(&out, static_cast<uint32_t>(log.events.size()));
  for (const JournalEvent& e : log.events) PutEvent(&out, e);
  out += Sha256(out);
  return out;
}

// False for a log that is not whole (a crash while it was written).
bool ParseLog(std::string_view bytes, Log* log) {
  if (bytes.size() < sizeof kMagic + kHash) return false;
  log->carries_events = std::memcmp(bytes.data(), kMagic, sizeof kMagic) == 0;
  if (!log->carries_events &&
      std::memcmp(bytes.data(), kMagicRecordsOnly, sizeof kMagicRecordsOnly) != 0)
    return false;
  const std::string_view body = bytes.substr(0, bytes.size() - kHash);
  if (Sha256(body) != bytes.substr(body.size())) return false;
  Reader r{body.substr(sizeof kMagic)};
  uint32_t count = 0;
  if (!r.Text(&log->id) || !r.Text(&log->path) || !r.Get(&log->file_size) || !r.Get(&count))
    return false;
  for (uint32_t i = 0; i < count; ++i) {
    RecordChange c;
    uint32_t size = 0;
    if (!r.Get(&c.offset) || !r.Get(&size) || !r.Bytes(size, &c.old_bytes) ||
        !r.Bytes(size, &c.new_bytes))
      return false;
    log->changes.push_back(std::move(c));
  }
  if (log->carries_events) {
    if (!r.Get(&count)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      JournalEvent e;
      if (!GetEvent(&r, &e)) return false;
      log->events.push_back(std::move(e));
    }
  }
  return r.rest.empty() && !log->path.empty();
}

bool PreadAll(int fd, uint64_t offset, size_t size, std::string* out) {
  out->assign(size, '\0');
  size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(fd, out->data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool PwriteAll(int fd, uint64_t offset, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Checks that the file has `file_size` bytes and each slot the old bytes
// (or, with `new_allowed`, the new ones: a change rolled forward again);
// with `write`, then writes every change's new bytes and syncs the file.
enum class Apply { kDone, kForeign, kFailed };
Apply ApplyChanges(const std::string& path, uint64_t file_size,
                   const std::vector<RecordChange>& changes, bool new_allowed, bool write,
                   std::string* error) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = Errno(path);
    return Apply::kFailed;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != file_size) {
    close(fd);
    *error = path + ": not the file the change was made for (its size differs)";
    return Apply::kForeign;
  }
  std::string now;
  for (const RecordChange& c : changes) {
    if (c.offset + c.new_bytes.size() > file_size || c.old_bytes.size() != c.new_bytes.size() ||
        !PreadAll(fd, c.offset, c.old_bytes.size(), &now)) {
      close(fd);
      *error = path + ": a record lies beyond the end of the file";
      return Apply::kForeign;
    }
    if (now != c.old_bytes && !(new_allowed && now == c.new_bytes)) {
      close(fd);
      *error = path + ": the record at byte " + std::to_string(c.offset) +
               " is not the one the change was made for";
      return Apply::kForeign;
    }
  }
  if (!write) {
    close(fd);
    return Apply::kDone;
  }
  for (const RecordChange& c : changes) {
    if (!PwriteAll(fd, c.offset, c.new_bytes)) {
      *error = Errno(path);
      close(fd);
      return Apply::kFailed;
    }
  }
  // The file keeps its inode and size: readers that tell a change by the
  // modification time (the web's picture of the points) must see it move
  // even when two changes fall into one tick of the file system's clock.
  timespec stamp{};
  clock_gettime(CLOCK_REALTIME, &stamp);
  if (stamp.tv_sec < st.st_mtim.tv_sec ||
      (stamp.tv_sec == st.st_mtim.tv_sec && stamp.tv_nsec <= st.st_mtim.tv_nsec)) {
    stamp = st.st_mtim;
    if (++stamp.tv_nsec == 1000000000) {
      stamp.tv_nsec = 0;
      ++stamp.tv_sec;
    }
  }
  const timespec times[2] = {{0, UTIME_OMIT}, stamp};
  futimens(fd, times);
  if (fdatasync(fd) != 0) {
    *error = Errno(path);
    close(fd);
    return Apply::kFailed;
  }
  if (close(fd) != 0) {
    *error = Errno(path);
    return Apply::kFailed;
  }
  return Apply::kDone;
}

bool WriteLog(const std::string& dir, const std::string& bytes, std::string* error) {
  const std::string path = LogPath(dir);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = Errno(path);
    return false;
  }
  GiveToOwnerOf(fd, dir);
  bool ok = PwriteAll(fd, 0, bytes) && fsync(fd) == 0;
  if (!ok) *error = Errno(path);
  if (close(fd) != 0 && ok) {
    ok = false;
    *error = Errno(path);
  }
  if (!ok) {
    unlink(path.c_str());
    return false;
  }
  SyncDirectory(dir);
  return true;
}

// `synced`: the removal is on disk before anything else is written. A log
// that came back after a crash would be rolled forward over what the next
// program writes, unless the journal knows its change as done.
void RemoveLog(const std::string& dir, bool synced) {
  unlink(LogPath(dir).c_str());
  if (synced) SyncDirectory(dir);
}

}  // namespace

bool HasRecordLog(const std::string& dir) {
  struct stat st;
  return lstat(LogPath(dir).c_str(), &st) == 0;
}

bool WriteRecordsInPlace(const std::string& dir, const std::string& path,
                         const std::vector<RecordChange>& changes, Journal* journal,
                         std::vector<JournalEvent>* events, bool* decided, std::string* error) {
  *decided = false;
  if (changes.empty()) return true;
  Log log;
  log.path = path;
  log.changes = changes;
  log.carries_events = true;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *error = Errno(path);
    return false;
  }
  log.file_size = static_cast<uint64_t>(st.st_size);
  log.id = NewCommitId();
  const bool journaled = events != nullptr && !events->empty();
  if (journaled) {
    if (journal == nullptr || !journal->is_open()) {
      *error = "the journal is not open";
      return false;
    }
    // The times go into the log, so that a change completed by the next
    // start is journaled as of when it was made.
    const std::string now = LocalTimeText();
    for (JournalEvent& e : *events)
      if (e.time.empty()) e.time = now;
    log.events = *events;
  }
  // Nothing is written in place before the slots are known to hold what the
  // change was made from.
  if (ApplyChanges(path, log.file_size, log.changes, false, false, error) != Apply::kDone)
    return false;
  if (!WriteLog(dir, LogBytes(log), error)) return false;
  *decided = true;
  const Apply a = ApplyChanges(path, log.file_size, log.changes, true, true, error);
  if (a != Apply::kDone) {
    *error += " (completed by the next start)";
    return false;
  }
  if (journaled && !journal->RecordCommitted(log.id, events, nullptr, error)) {
    *error += " (completed by the next start)";
    return false;
  }
  // Once the journal holds the change, a log that a crash brings back is
  // known as done: its removal need not reach the disk before what follows.
  RemoveLog(dir, !journaled);
  return true;
}

bool RecoverRecordLog(const std::string& dir, std::vector<std::string>* done, std::string* error,
                      const std::function<bool(Journal** journal, std::string* error)>& journal_of) {
  std::string bytes;
  if (!ReadFileBytes(LogPath(dir), &bytes)) return true;
  Log log;
  if (!ParseLog(bytes, &log)) {
    // Never synced whole: nothing was written in place. Its pending events
    // are dropped with those of every commit that did not get its list.
    RemoveLog(dir, true);
    if (done) done->push_back("dropped the record log of a change that was not made");
    return true;
  }
  const bool journaled = !log.carries_events || !log.events.empty();
  Journal* journal = nullptr;
  if (journaled && !journal_of(&journal, error)) return false;
  if (journal != nullptr && log.carries_events) {
    bool committed = false;
    if (!journal->IsCommitted(log.id, &committed, error)) return false;
    if (committed) {
      // The records were on disk before the journal took the change: only
      // the log's removal was lost.
      RemoveLog(dir, true);
      if (done) done->push_back("removed the record log of a change that was complete");
      return true;
    }
  }
  const Apply a = ApplyChanges(log.path, log.file_size, log.changes, true, true, error);
  if (a != Apply::kDone) {
    *error = LogPath(dir) + ": the interrupted change cannot be completed, log left as it is: " +
             *error;
    return false;
  }
  if (journal != nullptr) {
    int moved = 0;
    bool recorded = false;
    if (log.carries_events) {
      if (!journal->RecordCommitted(log.id, &log.events, &recorded, error)) return false;
      if (recorded) moved = static_cast<int>(log.events.size());
    } else if (!journal->CompletePending(log.id, &moved, error)) {
      return false;
    }
    if (moved > 0 && done)
      done->push_back("recorded the " + std::to_string(moved) +
                      " journal events of the interrupted save");
  }
  RemoveLog(dir, true);
  if (done) {
    done->push_back("completed the interrupted change of " + std::to_string(log.changes.size()) +
                    " record(s) of " + log.path);
  }
  return true;
}

std::string SlotsFingerprint(const std::string& path,
                             const std::vector<std::pair<uint64_t, uint32_t>>& slots) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "none";
  struct stat st;
  std::string all;
  bool ok = fstat(fd, &st) == 0;
  Put(&all, static_cast<uint64_t>(ok ? st.st_size : 0));
  std::string bytes;
  for (const auto& [offset, size] : slots) {
    if (!ok) break;
    Put(&all, offset);
    if (offset + size > static_cast<uint64_t>(st.st_size)) {
      Put(&all, uint32_t{0});  // the file ends before the slot
      continue;
    }
    ok = PreadAll(fd, offset, size, &bytes);
    Put(&all, size);
    all += bytes;
  }
  close(fd);
  if (!ok) return "none";
  static const char digits[] = "0123456789abcdef";
  std::string out = "records:";
  for (unsigned char b : Sha256(all)) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace kvx
