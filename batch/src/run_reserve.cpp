/*
 * Works out how much disk room a run's records need and holds it in preallocated temporary files.
 * RoomForRecords turns file sizes and the point count into one or two directory-and-size pairs of
 * the shape Keep takes. Keep lists its files in files_, and Release, which the destructor also
 * runs, unlinks them.
 */
#include "run_reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kvx_platform.h"
#include "kvx_text.h"

namespace {

// A journal row with its index entries, and the log's frames for it, per
// letter and change; the log itself stays below its checkpoint size.
constexpr uint64_t kPerPoint = 4096;
constexpr uint64_t kJournalBase = 256 * 1024;

uint64_t SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

dev_t DeviceOf(const std::string& dir) {
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 ? st.st_dev : 0;
}

}  // namespace

bool RunReserve::Keep(const std::string& dir, uint64_t bytes, std::string* error) {
  std::string name = kvx::InstallFile(dir, "kvx_com.reserve") + ".kvx-" +
                     std::to_string(static_cast<long>(getpid())) + "-XXXXXX";
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = name + ": " + std::strerror(errno);
    return false;
  }
  // Listed before the allocation, so that Release also removes this file when the allocation
  // fails.
  files_.push_back(name);
  // Blocks taken for the file, not a hole: the room is really gone.
  const int rc = posix_fallocate(fd, 0, static_cast<off_t>(bytes));
  ::close(fd);
  // posix_fallocate returns the error number instead of setting errno. The message rounds up to
  // whole KiB: 1025 bytes read as 2.
  if (rc != 0) {
    *error = dir + ": " + std::to_string((bytes + 1023) / 1024) +
             " KiB for the run's records cannot be kept: " + std::strerror(rc);
    // Gives back the files of earlier calls as well, so a failed Keep leaves nothing held.
    Release();
    return false;
  }
  return true;
}

void RunReserve::Release() {
  for (const std::string& f : files_) ::unlink(f.c_str());
  files_.clear();
}

std::vector<RecordsRoom> RoomForRecords(const TBatchState& state, const std::string& setup_path) {
  const std::string db_path = kvx::FieldString(state.db_path);
  const uint64_t points = SizeOf(db_path);
  // With 100 points this is 262144 + 409600 = 671744 bytes.
  const uint64_t journal = kJournalBase + kPerPoint * state.points.Count();
  std::vector<RecordsRoom> rooms = {{state.install_dir, journal + SizeOf(setup_path)}};
  const size_t slash = db_path.rfind('/');
  // "points.dat" gives ".", "/points.dat" gives "/" and "/kvx/points.dat" gives "/kvx".
  const std::string db_dir = slash == std::string::npos ? std::string(".")
                             : slash == 0               ? std::string("/")
                                                        : db_path.substr(0, slash);
  // On one device both needs draw on the same free space and become one sum.
  if (DeviceOf(db_dir) == DeviceOf(state.install_dir)) {
    rooms[0].bytes += points;
  } else {
    rooms.push_back({db_dir, points});
  }
  return rooms;
}
