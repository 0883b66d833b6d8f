#include "kvx_run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvx {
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
  if (FlockRetrying(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e != EWOULDBLOCK || !wait) {
      close(fd);
      if (error) {
        *error = e == EWOULDBLOCK ? "the daily run (kvx_com) is in progress" : path + ": " + strerror(e);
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

void RunLock::Release() {
  if (fd_ >= 0) {
    flock(fd_, LOCK_UN);
    close(fd_);
    fd_ = -1;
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
