#include "kvx_run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <thread>

namespace kvx {
namespace {

// A reader's recovery renames a few files and updates the journal; one that
// takes longer than this is waited for no further.
constexpr auto kRecoveryWait = std::chrono::seconds(60);

// True while a reader holds the recovery lock of `install_dir`.
bool RecoveryInProgress(std::string_view install_dir) {
  const std::string path = InstallFile(install_dir, kRecoveryLockFile);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool held = FlockRetrying(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

}  // namespace

RunLock::~RunLock() { Release(); }

LockResult RunLock::Acquire(std::string_view install_dir, bool wait, std::string* error,
                            const std::function<void()>& on_wait) {
  Release();
  const std::string path = InstallFile(install_dir, kRunLockFile);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    if (error) *error = path + ": " + strerror(errno);
    return LockResult::kFailed;
  }
  GiveToOwnerOf(fd, std::string(install_dir));
  int e = FlockRetrying(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
  // A reader completing a save, or a look at whether the daily run is at
  // work, holds the lock for a moment only. The holder may have let go
  // between the failed try and the look at the recovery lock, so one more
  // try follows every look: only a holder seen without the recovery lock and
  // still there after it counts as busy.
  for (const auto until = std::chrono::steady_clock::now() + kRecoveryWait;
       e == EWOULDBLOCK && std::chrono::steady_clock::now() < until;) {
    const bool momentary = RecoveryInProgress(install_dir);
    e = FlockRetrying(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    if (!momentary || e != EWOULDBLOCK) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (e != 0) {
    if (e != EWOULDBLOCK || !wait) {
      close(fd);
      if (error) {
        *error = e != EWOULDBLOCK       ? path + ": " + strerror(e)
                 : DailyRunHeld(install_dir) ? "the daily run (kvx_com) is in progress"
                                             : "another program (kvx or kvx web) is changing the installation";
      }
      return e == EWOULDBLOCK ? LockResult::kBusy : LockResult::kFailed;
    }
    if (on_wait) on_wait();
    if (FlockRetrying(fd, LOCK_EX) != 0) {
      if (error) *error = path + ": " + strerror(errno);
      close(fd);
      return LockResult::kFailed;
    }
  }
  fd_ = fd;
  return LockResult::kHeld;
}

LockResult RunLock::AcquireForRecovery(std::string_view install_dir) {
  Release();
  const std::string path = InstallFile(install_dir, kRecoveryLockFile);
  const int recovery = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (recovery < 0) return LockResult::kFailed;
  GiveToOwnerOf(recovery, std::string(install_dir));
  if (FlockRetrying(recovery, LOCK_EX) != 0) {
    close(recovery);
    return LockResult::kFailed;
  }
  const std::string run_path = InstallFile(install_dir, kRunLockFile);
  const int fd = open(run_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) GiveToOwnerOf(fd, std::string(install_dir));
  if (fd < 0 || FlockRetrying(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool busy = fd >= 0 && errno == EWOULDBLOCK;
    if (fd >= 0) close(fd);
    flock(recovery, LOCK_UN);
    close(recovery);
    return busy ? LockResult::kBusy : LockResult::kFailed;
  }
  fd_ = fd;
  recovery_fd_ = recovery;
  return LockResult::kHeld;
}

namespace {
struct flock MarkRecord(short type) {
  struct flock record {};
  record.l_type = type;
  record.l_whence = SEEK_SET;
  record.l_start = 0;
  record.l_len = 1;
  return record;
}
}  // namespace

bool RunLock::MarkDailyRun() {
  if (fd_ < 0) return false;
  struct flock record = MarkRecord(F_WRLCK);
  return fcntl(fd_, F_SETLK, &record) == 0;
}

bool DailyRunHeld(std::string_view install_dir) {
  const std::string path = InstallFile(install_dir, kRunLockFile);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // F_GETLK reports other processes' record locks only. This process holds
  // none on the file, so closing the descriptor gives nothing up.
  struct flock record = MarkRecord(F_RDLCK);
  const bool held = fcntl(fd, F_GETLK, &record) == 0 && record.l_type != F_UNLCK;
  close(fd);
  return held;
}

void RunLock::Release() {
  // The run lock first: one who waits for the recovery finds it free.
  if (fd_ >= 0) {
    flock(fd_, LOCK_UN);
    close(fd_);
    fd_ = -1;
  }
  if (recovery_fd_ >= 0) {
    flock(recovery_fd_, LOCK_UN);
    close(recovery_fd_);
    recovery_fd_ = -1;
  }
}

LockResult EditLocks::Acquire(std::string_view install_dir, bool wait, std::string* error) {
  Release();
  const LockResult run = run_.Acquire(install_dir, wait, error);
  if (run != LockResult::kHeld) return run;
  std::string flag_error;
  if (!flag_.Acquire(install_dir, wait, &flag_error)) {
    run_.Release();
    const bool busy = flag_.busy();
    if (error) *error = busy ? "another program is editing the installation (" + flag_error + ")"
                             : flag_error;
    return busy ? LockResult::kBusy : LockResult::kFailed;
  }
  return LockResult::kHeld;
}

void EditLocks::Release() {
  flag_.Release();
  run_.Release();
}

}  // namespace kvx
