#include "kvx_recovery.h"

#include <sys/stat.h>

#include <cstring>

#include "kvx_platform.h"
#include "kvx_record_log.h"
#include "kvx_records.h"
#include "kvx_run_lock.h"
#include "kvx_undo.h"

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

namespace {

// The journal, when the installation has one; none is created here.
bool OpenExistingJournal(const std::string& dir, Journal* journal, std::string* error) {
  struct stat st;
  if (lstat(Journal::PathIn(dir).c_str(), &st) != 0) return true;
  return journal->Open(Journal::PathIn(dir), error);
}

// Moves the pending events of the interrupted commit `id` into the journal.
bool CompleteJournal(const std::string& dir, const std::string& id, Journal* journal,
                     std::vector<std::string>* done, std::string* error) {
  if (id.empty()) return true;
  if (!journal->is_open() && !OpenExistingJournal(dir, journal, error)) return false;
  if (!journal->is_open()) return true;
  int moved = 0;
  if (!journal->CompletePending(id, &moved, error)) return false;
  if (moved > 0 && done)
    done->push_back("recorded the " + std::to_string(moved) +
                    " journal events of the interrupted save");
  return true;
}

// Drops the pending events of commits that never got their list.
void DropStalePending(const std::string& dir, Journal* journal, std::vector<std::string>* done) {
  std::string ignored;
  if (!journal->is_open() && !OpenExistingJournal(dir, journal, &ignored)) return;
  if (!journal->is_open()) return;
  int dropped = 0;
  if (journal->DiscardStalePending(std::string(), &dropped, &ignored) && dropped > 0 && done)
    done->push_back("dropped the " + std::to_string(dropped) +
                    " journal events of a save that was not completed");
}

}  // namespace

bool CommitWithEvents(const std::string& dir, const std::vector<AtomicFile*>& files,
                      Journal* journal, std::vector<JournalEvent>* events, bool* decided,
                      std::string* error) {
  *decided = false;
  if (files.empty()) return true;
  const bool journaled = events != nullptr && !events->empty();
  if (!journaled && files.size() == 1) {
    if (!files[0]->Commit(error)) return false;
    *decided = true;
    return true;
  }
  const std::string id = NewCommitId();
  if (journaled) {
    if (journal == nullptr || !journal->is_open()) {
      if (error) *error = "the journal is not open";
      return false;
    }
    if (!journal->RecordPending(id, events, error)) return false;
  }
  const bool ok = CommitTogether(dir, files, error, id, [&](std::string* e) {
    return !journaled || journal->CompletePending(id, nullptr, e);
  });
  // A file still prepared was not renamed: the list was never written.
  *decided = ok || !files[0]->prepared();
  if (!ok && !*decided && journaled) {
    // Left behind when this fails too; the next writer's start drops them.
    journal->DiscardPending(id, nullptr);
  }
  return ok;
}

bool WriteFilesWithEvents(const std::string& dir,
                          const std::vector<std::pair<std::string, std::string>>& files,
                          Journal* journal, std::vector<JournalEvent>* events, bool* decided,
                          std::string* error) {
  *decided = false;
  std::vector<AtomicFile> prepared(files.size());
  std::vector<AtomicFile*> list;
  for (size_t i = 0; i < files.size(); ++i) {
    AtomicFile& f = prepared[i];
    if (!f.Open(files[i].first, error)) return false;
    f.Write(files[i].second.data(), files[i].second.size());
    if (!f.Prepare(error)) return false;
    list.push_back(&f);
  }
  return CommitWithEvents(dir, list, journal, events, decided, error);
}

bool RecoverOnOpen(const std::string& dir, bool lock_held, std::vector<std::string>* done,
                   std::string* error) {
  RunLock lock;
  if (!lock_held) {
    struct stat st;
    if (lstat(InstallFile(dir, kCommitListFile).c_str(), &st) != 0 && !HasRecordLog(dir) &&
        !HasInterruptedUndo(dir)) {
      // No commit to complete: what is left are temporaries of processes
      // that are gone, which no one will ever rename.
      RemoveStaleIn(dir, done);
      RemoveStaleBesidePoints(dir, done);
      return true;
    }
    // The holder of the lock (the daily run, an edit) completes it itself.
    if (lock.AcquireForRecovery(dir) != LockResult::kHeld) return true;
  }
  std::vector<std::string> steps;
  Journal journal;
  if (!RecoverInstallation(dir, &steps, error,
                           [&](const std::string& id, std::string* e) {
                             return CompleteJournal(dir, id, &journal, &steps, e);
                           })) {
    if (done) done->insert(done->end(), steps.begin(), steps.end());
    return false;
  }
  // A change of records in place that a crash interrupted.
  if (!RecoverRecordLog(dir, &steps, error, [&](Journal** j, std::string* e) {
        if (!journal.is_open() && !OpenExistingJournal(dir, &journal, e)) return false;
        *j = journal.is_open() ? &journal : nullptr;
        return true;
      })) {
    if (done) done->insert(done->end(), steps.begin(), steps.end());
    return false;
  }
  DropStalePending(dir, &journal, &steps);
  // An undo that ended half way is settled by the files the commit left.
  if (!SettleInterruptedUndo(dir, &steps, error)) {
    if (done) done->insert(done->end(), steps.begin(), steps.end());
    return false;
  }
  if (done) done->insert(done->end(), steps.begin(), steps.end());
  RemoveStaleBesidePoints(dir, done);
  return true;
}

}  // namespace kvx
