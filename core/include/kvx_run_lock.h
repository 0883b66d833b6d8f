// The daily run's lock: an exclusive flock on DIR/kvx_com.lock, held by
// kvx_com for its whole run and by every program that writes the data files
// (kvx, the web administration) for the whole of its change. It is a file of
// its own, apart from kvx.sem (the interactive programs' running flag, which
// kvx_com only waits for and never creates).
//
// Order: a writer takes the run lock first, then the running flag. kvx_com
// takes the run lock, then waits for the running flag. The same order on
// both sides leaves no cycle to deadlock in.
#ifndef KVX_CORE_RUN_LOCK_H_
#define KVX_CORE_RUN_LOCK_H_

#include <functional>
#include <string>
#include <string_view>

#include "kvx_platform.h"

namespace kvx {

inline constexpr char kRunLockFile[] = "kvx_com.lock";
// Held (exclusively) by a program that only reads while it takes the run
// lock for a moment to complete an interrupted save. Whoever finds the run
// lock held while this one is held waits for that moment to pass instead of
// taking the reader for the daily run or an editor.
inline constexpr char kRecoveryLockFile[] = "kvx_recover.lock";

enum class LockResult { kHeld, kBusy, kFailed };

class RunLock {
 public:
  RunLock() = default;
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Takes the lock (creating the file when missing). A holder that is only
  // completing an interrupted save (AcquireForRecovery) is waited for
  // quietly. Otherwise, without `wait` a held lock gives kBusy at once; with
  // it, `on_wait` is called (when set) and the call blocks until the holder
  // ends. kFailed: the file cannot be opened.
  LockResult Acquire(std::string_view install_dir, bool wait, std::string* error,
                     const std::function<void()>& on_wait = nullptr);
  // For a program that only reads: the recovery lock (waiting for another
  // reader's recovery), then the run lock without waiting; kBusy when a
  // writer or the daily run holds it (that program completes the save).
  LockResult AcquireForRecovery(std::string_view install_dir);
  void Release();
  bool held() const { return fd_ >= 0; }
  // kvx_com marks the lock it holds as the daily run's: a record lock
  // (fcntl) on the file's first byte, which no editor takes, held until
  // Release. False when the mark cannot be set.
  bool MarkDailyRun();

 private:
  int fd_ = -1;
  int recovery_fd_ = -1;
};

// True while a daily run (kvx_com, another process) holds the run lock with
// its mark; an editor (kvx, the web administration) holding the run lock is
// no daily run. The look takes no lock, so it is never reported as busy to a
// program starting at the same instant.
bool DailyRunHeld(std::string_view install_dir);

// What a program that writes the data files holds while it reads, changes
// and writes them: the run lock, then the running flag.
class EditLocks {
 public:
  // kBusy: the daily run or another editor is at work (`error` says which);
  // kFailed: a lock file cannot be opened. Nothing is held then.
  LockResult Acquire(std::string_view install_dir, bool wait, std::string* error);
  void Release();
  bool held() const { return run_.held() && flag_.held(); }

 private:
  RunLock run_;
  RunningFlag flag_;
};

}  // namespace kvx

#endif  // KVX_CORE_RUN_LOCK_H_
