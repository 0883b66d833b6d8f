#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kvx_platform.h"

namespace kvx {
namespace {

constexpr size_t kWriteBuffer = 1 << 20;

std::string Errno(const std::string& what) { return what + ": " + strerror(errno); }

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

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string InstallFile(std::string_view dir, std::string_view name) {
  std::string p(dir);
  p += '/';
  p += name;
  return p;
}

AtomicFile::~AtomicFile() { Abort(); }

bool AtomicFile::Open(const std::string& path, std::string* error) {
  Abort();
  path_ = path;
  temp_ = path + ".XXXXXX";
  fd_ = mkostemp(temp_.data(), O_CLOEXEC);
  if (fd_ < 0) {
    if (error) *error = Errno(path);
    temp_.clear();
    return false;
  }
  // Keep the old file's permission bits; a new file holds passwords: 0600.
  struct stat st;
  mode_t mode = 0600;
  if (stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (fchmod(fd_, mode) != 0) {
    if (error) *error = Errno(temp_);
    Abort();
    return false;
  }
  failed_ = false;
  error_.clear();
  buffer_.clear();
  buffer_.reserve(kWriteBuffer);
  return true;
}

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

bool AtomicFile::Commit(std::string* error) {
  if (fd_ < 0) {
    if (error) *error = path_ + ": not open";
    return false;
  }
  bool ok = FlushBuffer();
  if (ok && fsync(fd_) != 0) {
    ok = false;
    error_ = Errno(temp_);
  }
  if (close(fd_) != 0 && ok) {
    ok = false;
    error_ = Errno(temp_);
  }
  fd_ = -1;
  if (ok && rename(temp_.c_str(), path_.c_str()) != 0) {
    ok = false;
    error_ = Errno(path_);
  }
  if (!ok) {
    unlink(temp_.c_str());
    temp_.clear();
    if (error) *error = error_;
    return false;
  }
  temp_.clear();
  // Make the rename itself durable.
  int dfd = open(DirOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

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
}

bool AtomicWriteFile(const std::string& path, std::string_view data, std::string* error) {
  AtomicFile f;
  if (!f.Open(path, error)) return false;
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
