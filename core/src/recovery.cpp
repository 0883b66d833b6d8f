#include "kvx_recovery.h"

#include <sys/stat.h>

#include <cstring>

#include "kvx_platform.h"
#include "kvx_records.h"
#include "kvx_run_lock.h"

namespace kvx {
namespace {

void RemoveStaleIn(const std::string& dir, std::vector<std::string>* done) {
  std::vector<std::string> removed;
  RemoveStaleTemporaries(dir, &removed);
  if (done)
    for (const std::string& r : removed) done->push_back("removed the stale temporary " + r);
}

// The point database may live outside the installation directory.
void RemoveStaleBesidePoints(const std::string& dir, std::vector<std::string>* done) {
  const std::string db_dir = PointDatabaseDir(dir);
  if (!db_dir.empty() && db_dir != dir) RemoveStaleIn(db_dir, done);
}

}  // namespace

std::string PointDatabaseDir(const std::string& dir) {
  std::string bytes;
  if (!ReadFileBytes(InstallFile(dir, "setup.dat"), &bytes) || bytes.size() < sizeof(_TGlobsetup))
    return std::string();
  _TGlobsetup setup;
  std::memcpy(&setup, bytes.data(), sizeof setup);
  const std::string db(setup.db_path, strnlen(setup.db_path, sizeof setup.db_path));
  const size_t slash = db.rfind('/');
  if (slash == std::string::npos || slash == 0) return std::string();
  return db.substr(0, slash);
}

bool RecoverOnOpen(const std::string& dir, bool lock_held, std::vector<std::string>* done,
                   std::string* error) {
  RunLock lock;
  if (!lock_held) {
    struct stat st;
    if (lstat(InstallFile(dir, kCommitListFile).c_str(), &st) != 0) {
      // No commit to complete: what is left are temporaries of processes
      // that are gone, which no one will ever rename.
      RemoveStaleIn(dir, done);
      RemoveStaleBesidePoints(dir, done);
      return true;
    }
    // The holder of the lock (the daily run, an edit) completes it itself.
    if (lock.Acquire(dir, false, nullptr) != LockResult::kHeld) return true;
  }
  std::vector<std::string> steps;
  if (!RecoverInstallation(dir, &steps, error)) return false;
  if (done) done->insert(done->end(), steps.begin(), steps.end());
  RemoveStaleBesidePoints(dir, done);
  return true;
}

}  // namespace kvx
