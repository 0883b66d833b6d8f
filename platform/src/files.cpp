/*
 * Replaces files so that a crash leaves the old or the new contents, for one file or for several
 * together. AtomicFile gathers data in a temporary beside the target, Prepare brings it to disk,
 * and Commit renames it into place. CommitTogether takes files already prepared and first writes a
 * commit list naming each temporary and target; once that list exists, the save is carried
 * through. RecoverInstallation finishes a listed save at the next start and then sweeps
 * temporaries left by dead processes. The process id in each temporary's name and in the list ties
 * these steps together.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <pwd.h>
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kvx_platform.h"

namespace kvx {
namespace {

constexpr size_t kWriteBuffer = 1 << 20;

// Reads errno, so it must run before any cleanup call that could change it.
std::string Errno(const std::string& what) { return what + ": " + strerror(errno); }

// write may accept only part of the data, so the loop goes on from where it stopped; a signal just
// repeats the call.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string DirOf(const std::string& path) { return DirectoryOf(path); }

// Makes renames and removals in `dir` durable.
void SyncDir(const std::string& dir) {
  // Best effort: the renames have already happened when this runs, so a failure here is not
  // reported.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

// Our temporaries are TARGET.kvx-PID-XXXXXX, so that a later start can tell
// whose they are and whether that process still runs.
std::string TempPrefix(const std::string& target) {
  return target + ".kvx-" + std::to_string(static_cast<long>(getpid())) + "-";
}

// The process id in a temporary's name, or -1 when `name` is not one of ours.
// With `target` set the temporary must belong to exactly that file.
long TempOwner(std::string_view name, std::string_view target = {}) {
  // Searching from the right finds our mark even if the target's own name contains one. For
  // "a.dat.kvx-412-x7Kp2Q" the target is "a.dat" and the result 412.
  size_t mark = name.rfind(".kvx-");
  if (mark == std::string_view::npos || mark == 0) return -1;
  if (!target.empty() && name.substr(0, mark) != target) return -1;
  std::string_view rest = name.substr(mark + 5);
  size_t dash = rest.find('-');
  // At most nine digits, so the sum below cannot overflow a long.
  if (dash == std::string_view::npos || dash == 0 || dash > 9) return -1;
  long pid = 0;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return -1;
    pid = pid * 10 + (c - '0');
  }
  std::string_view suffix = rest.substr(dash + 1);
  if (suffix.size() != 6 || pid <= 0) return -1;
  for (char c : suffix)
    if (!std::isalnum(static_cast<unsigned char>(c))) return -1;
  return pid;
}


constexpr const char* kCommitList = kCommitListFile;

// The id stands after a blank in the first line of the commit list; allowing only letters, digits
// and dashes keeps it from breaking that line apart.
bool IsCommitId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

}  // namespace

// A bare name gives ".", "/a" gives "/", and "/x/a" gives "/x", so the result can always be opened
// as a directory path.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Only root can leave a file with the wrong owner here, so for other users this succeeds without
// looking. Root hands the open file to the directory's owner and group, so that a service running
// as that user can still read it.
bool GiveToOwnerOf(int fd, const std::string& dir) {
  if (geteuid() != 0) return true;
  struct stat d, f;
  if (stat(dir.c_str(), &d) != 0 || fstat(fd, &f) != 0) return false;
  if (f.st_uid == d.st_uid && f.st_gid == d.st_gid) return true;
  return fchown(fd, d.st_uid, d.st_gid) == 0;
}

// The same for a path. lstat and lchown act on a symbolic link itself, not on the file it names.
bool GivePathToOwnerOf(const std::string& path, const std::string& dir) {
  if (geteuid() != 0) return true;
  struct stat d, f;
  if (stat(dir.c_str(), &d) != 0 || lstat(path.c_str(), &f) != 0) return false;
  if (f.st_uid == d.st_uid && f.st_gid == d.st_gid) return true;
  return lchown(path.c_str(), d.st_uid, d.st_gid) == 0;
}

// Empty means no objection: the caller is root, owns the directory, or the directory cannot be
// examined. Otherwise the text names both users and the command to run instead.
std::string InstallationOwnerRefusal(const std::string& dir, std::string_view command) {
  struct stat st;
  const uid_t me = geteuid();
  if (me == 0 || stat(dir.c_str(), &st) != 0 || st.st_uid == me) return {};
  std::string owner = std::to_string(st.st_uid), mine = std::to_string(me);
  // getpwuid may reuse its result for the next call, so each name is copied at once. A user
  // without an entry is shown by number.
  if (const passwd* pw = getpwuid(st.st_uid)) owner = pw->pw_name;
  if (const passwd* pw = getpwuid(me)) mine = pw->pw_name;
  return dir + " belongs to " + owner + ", not to " + mine +
         ": what this user wrote there the service could not read. Run it as " + owner +
         ": sudo -u " + owner + " " + std::string(command);
}

bool OtherProcessRuns(long pid) {
  if (pid <= 0 || pid == static_cast<long>(getpid())) return false;  // a dead process's, reused
  // Signal 0 only tests for existence. A refusal such as EPERM means the process exists under
  // another user, so anything but ESRCH counts as running.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

// Process id, a dash and 16 hex digits, which stays within the form and the 64 characters that
// IsCommitId accepts.
std::string NewCommitId() {
  unsigned char random[8];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // No entropy to be had: the time still tells two commits of one process apart.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint64_t t = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    std::memcpy(random, &t, sizeof random);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string id = std::to_string(static_cast<long>(getpid())) + "-";
  for (unsigned char b : random) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

std::string InstallFile(std::string_view dir, std::string_view name) {
  std::string p(dir);
  p += '/';
  p += name;
  return p;
}

// A file that was not committed vanishes with its object; the target is not touched.
AtomicFile::~AtomicFile() { Abort(); }

// Starts with Abort, so one object can serve several saves in turn. The temporary is placed in the
// target's own directory, since rename works only within one file system. Permissions and owner
// are set before any data is written.
bool AtomicFile::Open(const std::string& path, std::string* error) {
  Abort();
  path_ = path;
  // Saving through a symbolic link replaces the file it names, not the link.
  struct stat lst;
  if (lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char* real = realpath(path.c_str(), nullptr);
    if (real != nullptr) {
      path_ = real;
      free(real);
    }
  }
  temp_ = TempPrefix(path_) + "XXXXXX";
  // mkostemp replaces the X's inside temp_ with the name it chose, so temp_ is the real path from
  // here on.
  fd_ = mkostemp(temp_.data(), O_CLOEXEC);
  if (fd_ < 0) {
    if (error) *error = Errno(path_);
    temp_.clear();
    return false;
  }
  // Keep the old file's permission bits; a new file holds passwords: 0600.
  struct stat st;
  mode_t mode = 0600;
  if (stat(path_.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (fchmod(fd_, mode) != 0) {
    if (error) *error = Errno(temp_);
    Abort();
    return false;
  }
  if (!GiveToOwnerOf(fd_, DirOf(path_))) {
    if (error) *error = Errno(temp_ + ": cannot give it to the owner of its directory");
    Abort();
    return false;
  }
  failed_ = false;
  prepared_ = false;
  error_.clear();
  buffer_.clear();
  buffer_.reserve(kWriteBuffer);
  return true;
}

// A failure sticks: failed_ stays set until the next Open, and later writes and Prepare refuse.
// The buffer is emptied either way.
bool AtomicFile::FlushBuffer() {
  if (failed_) return false;
  if (!buffer_.empty() && !WriteAll(fd_, buffer_.data(), buffer_.size())) {
    failed_ = true;
    error_ = Errno(temp_);
  }
  buffer_.clear();
  return !failed_;
}

bool AtomicFile::Write(const void* data, size_t size) {
  if (fd_ < 0 || failed_) return false;
  const char* p = static_cast<const char*>(data);
  // Buffered data goes out first to keep the order. With 1000000 bytes waiting, 100000 more force
  // a flush and are then buffered; a block of 1 MiB or more is written directly.
  if (buffer_.size() + size > kWriteBuffer) {
    if (!FlushBuffer()) return false;
    if (size >= kWriteBuffer) {
      if (!WriteAll(fd_, p, size)) {
        failed_ = true;
        error_ = Errno(temp_);
        return false;
      }
      return true;
    }
  }
  buffer_.append(p, size);
  return true;
}

bool AtomicFile::Prepare(std::string* error) {
  if (fd_ < 0) {
    if (error) *error = path_ + (prepared_ ? ": already prepared" : ": not open");
    return false;
  }
  bool ok = FlushBuffer();
  // The contents must be on disk before the rename, or a crash could leave the target's name on
  // incomplete data.
  if (ok && fsync(fd_) != 0) {
    ok = false;
    error_ = Errno(temp_);
  }
  // Closed even after an earlier failure, whose message is kept.
  if (close(fd_) != 0 && ok) {
    ok = false;
    error_ = Errno(temp_);
  }
  fd_ = -1;
  if (!ok) {
    Abort();
    if (error) *error = error_;
    return false;
  }
  prepared_ = true;
  return true;
}

bool AtomicFile::Commit(std::string* error) {
  if (!prepared_ && !Prepare(error)) return false;
  if (rename(temp_.c_str(), path_.c_str()) != 0) {
    // The message is built before Abort, whose unlink could change errno.
    error_ = Errno(path_);
    Abort();
    if (error) *error = error_;
    return false;
  }
  // The name is gone after the rename; forgetting it keeps a later Abort from trying to remove it.
  temp_.clear();
  prepared_ = false;
  SyncDir(DirOf(path_));
  return true;
}

// Can be called in any state and repeatedly. It leaves error_ alone, so callers can still report
// the cause afterwards.
void AtomicFile::Abort() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    unlink(temp_.c_str());
    temp_.clear();
  }
  buffer_.clear();
  prepared_ = false;
}

bool AtomicWriteFile(const std::string& path, std::string_view data, std::string* error) {
  AtomicFile f;
  if (!f.Open(path, error)) return false;
  // The result can be ignored: a failed write is remembered and makes Commit fail.
  f.Write(data.data(), data.size());
  return f.Commit(error);
}

bool ReadFileBytes(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return false;
  }
  out->clear();
  // The size is only a hint for the reservation; reading goes on until end of file, so a file that
  // grows meanwhile or reports size 0 is still read.
  if (st.st_size > 0) out->reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// CR LF becomes LF, a CR on its own stays, and byte 26 ends the text wherever it stands.
std::string TextModeDecode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == 26) break;
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace kvx

namespace kvx {

// One head line, "kvx-commit 412 ID" or without the id, then a line with temporary, tab and target
// for each file. ParseCommitList must accept exactly this form.
std::string CommitListText(long pid, const std::vector<std::pair<std::string, std::string>>& files,
                           std::string_view id) {
  std::string text = "kvx-commit " + std::to_string(pid);
  if (!id.empty()) (text += ' ') += id;
  text += '\n';
  for (const auto& [temp, target] : files) text += temp + "\t" + target + "\n";
  return text;
}

bool ParseCommitList(std::string_view text, long* pid,
                     std::vector<std::pair<std::string, std::string>>* files, std::string* id) {
  files->clear();
  if (id) id->clear();
  constexpr std::string_view kHead = "kvx-commit ";
  // The final line break proves that the last line is whole, and it lets each search for a line
  // end below succeed.
  if (text.substr(0, kHead.size()) != kHead || text.empty() || text.back() != '\n') return false;
  size_t eol = text.find('\n');
  std::string_view number = text.substr(kHead.size(), eol - kHead.size());
  if (const size_t blank = number.find(' '); blank != std::string_view::npos) {
    const std::string_view tag = number.substr(blank + 1);
    if (!IsCommitId(tag)) return false;
    if (id) *id = tag;
    number = number.substr(0, blank);
  }
  if (number.empty() || number.size() > 9 || number[0] == '0') return false;
  long value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *pid = value;
  text.remove_prefix(eol + 1);
  while (!text.empty()) {
    eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return false;
    std::string_view temp = line.substr(0, tab), target = line.substr(tab + 1);
    if (target.empty() || target.find('\t') != std::string_view::npos ||
        target.find('\0') != std::string_view::npos || temp.find('\0') != std::string_view::npos ||
        TempOwner(temp, target) != value)
      return false;
    files->emplace_back(temp, target);
  }
  return !files->empty();
}

bool CommitTogether(const std::string& dir, const std::vector<AtomicFile*>& files,
                    std::string* error, std::string_view id,
                    const std::function<bool(std::string*)>& before_removal) {
  if (!id.empty() && !IsCommitId(id)) {
    if (error) *error = "not a commit id: " + std::string(id);
    return false;
  }
  std::vector<std::pair<std::string, std::string>> list;
  // Everything is checked before the list is written, so a refusal here leaves all files prepared
  // and all targets as they were. Tabs and line breaks would corrupt the list's format.
  for (AtomicFile* f : files) {
    if (!f->prepared()) {
      if (error) *error = f->path() + ": not prepared";
      return false;
    }
    if (f->path().find_first_of("\t\n") != std::string::npos) {
      if (error) *error = f->path() + ": a tab or line break in the name";
      return false;
    }
    list.emplace_back(f->temp(), f->path());
  }
  const std::string list_path = InstallFile(dir, kCommitList);
  if (!AtomicWriteFile(list_path, CommitListText(static_cast<long>(getpid()), list, id), error))
    return false;
  // From here on the commit is decided: a rename that fails now is completed
  // by the next start, which finds the list.
  for (AtomicFile* f : files) {
    if (rename(f->temp_.c_str(), f->path_.c_str()) != 0) {
      if (error) *error = Errno(f->path_) + " (completed by the next start)";
      for (AtomicFile* g : files) {
        // Without this, the destructors would delete the temporaries that the next start needs to
        // finish the save.
        g->temp_.clear();
        g->prepared_ = false;
      }
      return false;
    }
  }
  for (AtomicFile* f : files) {
    // The renames must be durable before the list goes, or a crash could lose both.
    SyncDir(DirOf(f->path_));
    f->temp_.clear();
    f->prepared_ = false;
  }
  // Runs when all files are in place but the list still exists. If it fails, the list stays, and
  // recovery hands the same id to its complete callback.
  if (before_removal && !before_removal(error)) {
    if (error) *error += " (completed by the next start)";
    return false;
  }
  unlink(list_path.c_str());
  SyncDir(dir);
  return true;
}

// A temporary with this process's own id also counts as stale, because the number may be reused.
// Call this before opening an AtomicFile in the directory.
void RemoveStaleTemporaries(const std::string& dir, std::vector<std::string>* removed) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    const long pid = TempOwner(e->d_name);
    if (pid < 0 || OtherProcessRuns(pid)) continue;
    const std::string path = InstallFile(dir, e->d_name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (unlink(path.c_str()) == 0 && removed) removed->push_back(path);
  }
  closedir(d);
}

bool RecoverInstallation(
    const std::string& dir, std::vector<std::string>* done, std::string* error,
    const std::function<bool(const std::string& id, std::string* error)>& complete) {
  const std::string list_path = InstallFile(dir, kCommitList);
  std::string text;
  bool ok = true;
  if (ReadFileBytes(list_path, &text)) {
    long pid = 0;
    std::vector<std::pair<std::string, std::string>> files;
    std::string id;
    if (!ParseCommitList(text, &pid, &files, &id)) {
      ok = false;
      if (error) *error = list_path + ": damaged commit list, left as it is";
    } else if (OtherProcessRuns(pid)) {
      ok = false;
      if (error) *error = list_path + ": process " + std::to_string(pid) + " is still saving";
    } else {
      for (const auto& [temp, target] : files) {
        struct stat st;
        if (lstat(temp.c_str(), &st) != 0) continue;  // renamed before the crash
        if (rename(temp.c_str(), target.c_str()) != 0) {
          ok = false;
          if (error) *error = Errno(target);
          break;
        }
        if (done) done->push_back("completed the interrupted save of " + target);
        SyncDir(DirOf(target));
      }
      // Called after all renames and before the list is removed. If it fails, or a crash follows,
      // it is called again with the same id, so it must tolerate repetition.
      if (ok && complete) ok = complete(id, error);
      if (ok) {
        unlink(list_path.c_str());
        SyncDir(dir);
      }
    }
    // Stops before the sweep, which would otherwise delete temporaries that the remaining list
    // still needs.
    if (!ok) return false;
  }
  std::vector<std::string> removed;
  RemoveStaleTemporaries(dir, &removed);
  if (done)
    for (const std::string& r : removed) done->push_back("removed the stale temporary " + r);
  return true;
}

}  // namespace kvx
