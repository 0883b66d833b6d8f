/*
 * An exclusive flock on kvx.sem, not the presence of the file, says that a program is at work, so
 * a leftover file blocks nobody. RunningFlag creates the file if needed and keeps the lock through
 * fd_ until Release. WaitForRunningFlag only probes with a shared lock and drops it before
 * returning, so its caller holds nothing afterwards.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kvx_platform.h"

namespace kvx {
int FlockRetrying(int fd, int op) {
  int rc;
  do {
    rc = flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

bool WaitForRunningFlag(std::string_view install_dir, const std::function<void()>& on_wait) {
  std::string path = InstallFile(install_dir, "kvx.sem");
  // The batch program never creates the file: no file, nobody running.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  if (FlockRetrying(fd, LOCK_SH | LOCK_NB) == 0) {
    flock(fd, LOCK_UN);
    close(fd);
    return false;
  }
  if (on_wait) on_wait();
  FlockRetrying(fd, LOCK_SH);  // no time limit; the result is not examined
  flock(fd, LOCK_UN);
  close(fd);
  return true;
}

RunningFlag::~RunningFlag() { Release(); }

bool RunningFlag::Acquire(std::string_view install_dir, bool wait, std::string* error) {
  // A flock belongs to the open file description, so a lock kept from an earlier call would
  // conflict with the new one.
  Release();
  busy_ = false;
  std::string path = InstallFile(install_dir, "kvx.sem");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = path + ": " + strerror(errno);
    return false;
  }
  GiveToOwnerOf(fd, std::string(install_dir));
  if (FlockRetrying(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    close(fd);
    busy_ = e == EWOULDBLOCK;
    if (error) {
      *error = e == EWOULDBLOCK ? path + ": another Korvex program is working on these files"
                                : path + ": " + strerror(e);
    }
    return false;
  }
  fd_ = fd;
  return true;
}

void RunningFlag::Release() {
  if (fd_ >= 0) {
    flock(fd_, LOCK_UN);
    close(fd_);
    fd_ = -1;
  }
}

}  // namespace kvx
