#include "edit_session.h"

#include <sys/stat.h>

#include <cstdio>

#include "kvx_recovery.h"
#include "kvx_undo.h"
#include "kvxsub.h"
#include "kvx_text.h"

namespace kvx {

bool EditSession::Open(const std::string& dir, bool wait, int* code, std::string* error,
                       bool may_be_empty) {
  switch (locks_.Acquire(dir, wait, error)) {
    case LockResult::kHeld:
      break;
    case LockResult::kBusy:
      *code = kExitBusy;
      *error += "; nothing was changed (try again later, or use --wait)";
      return false;
    case LockResult::kFailed:
      *code = kExitCannotOpen;
      return false;
  }
  // A save that a crash interrupted is completed before anything is read.
  std::vector<std::string> recovered;
  if (!RecoverOnOpen(dir, true, &recovered, error)) {
    locks_.Release();
    *code = kExitFailed;
    *error += "; nothing was changed";
    return false;
  }
  ReportRecovery(recovered);
  loaded_ = LoadStore(dir, &store_, error);
  if (loaded_)
    for (const std::string& line : recovered) LogLine(store_, line);
  if (!loaded_) {
    if (!may_be_empty) {
      locks_.Release();
      *code = kExitFailed;
      return false;
    }
    store_ = Store();
    store_.dir = dir;
    error->clear();
  }
  before_ = store_;
  return true;
}

void EditSession::LogLine(const Store& store, const std::string& text) {
  if (!store.setup.log_on) return;
  const std::string path = FieldString(store.setup.log_path);
  // One entry in the log's own format, without the separator that opening
  // a TLog writes for a new run.
  TLog stamp(path.c_str());
  char head[32];
  stamp.GetTime(head, 2);
  std::string line = std::string(head) + " KVX " + text.substr(0, 276) + "\n";
  FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) {
    Console::Out().Flush();
    std::fprintf(stderr, "kvx: warning: %s: the log cannot be written\n", path.c_str());
    return;
  }
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

bool EditSession::Commit(const DataFiles& files, const std::string& log_text, int* code,
                         std::string* error) {
  *code = kExitFailed;
  std::vector<JournalEvent> events;
  if (files.points) {
    events = PointListChanges(before_.points, store_.points, kind_, source_, note_);
    for (JournalEvent& e : events) e.reverses = reverses_;
  }
  // A change without money events (the setup, the networks) needs no
  // journal; one with them is not made when the journal cannot take them.
  Journal journal;
  if (!events.empty() && !journal.Open(Journal::PathIn(store_.dir), error)) {
    *error += "; nothing was changed";
    return false;
  }
  std::vector<std::string> paths;
  if (files.setup) paths.push_back(store_.SetupPath());
  if (files.nets) paths.push_back(store_.NetPath());
  if (files.keywords) paths.push_back(store_.KeywordPath());
  if (files.points) {
    paths.push_back(store_.PointPath());
    // An import may move the point database: the old file stays as it was,
    // and undo brings back the setup that names it.
  }
  UndoSet undo;
  if (!undo.Begin(store_.dir, paths, source_, error)) {
    *error = "the undo copy cannot be made: " + *error + "; nothing was changed";
    return false;
  }
  if (journal.is_open() && (!journal.Begin(error) || !journal.Record(&events, error))) {
    journal.Rollback();
    *error += "; nothing was changed";
    return false;
  }
  // All files as one commit: a crash between the renames is completed by
  // the next program that opens the installation.
  std::vector<std::pair<std::string, std::string>> contents;
  if (files.setup) contents.emplace_back(store_.SetupPath(), SetupFileBytes(store_));
  if (files.nets) contents.emplace_back(store_.NetPath(), NetFileBytes(store_));
  if (files.keywords) contents.emplace_back(store_.KeywordPath(), KeywordFileBytes(store_));
  if (files.points) contents.emplace_back(store_.PointPath(), PointFileBytes(store_));
  if (!AtomicWriteFiles(store_.dir, contents, error)) {
    *error = "cannot write " + *error;
    struct stat st;
    if (lstat(InstallFile(store_.dir, kCommitListFile).c_str(), &st) == 0) {
      // The commit was decided before a rename failed: the files will be
      // the new ones, so the journal keeps the change.
      std::string journal_error;
      if (journal.is_open() && !journal.Commit(&journal_error)) journal.Rollback();
      undo.Finish(nullptr);
    } else {
      journal.Rollback();
      *error += "; nothing was changed";
    }
    return false;
  }
  if (journal.is_open() && !journal.Commit(error)) {
    *error = "the files were written, but the journal could not record it: " + *error;
    undo.Finish(nullptr);
    return false;
  }
  std::string undo_error;
  if (!undo.Finish(&undo_error)) {
    Console::Out().Flush();
    std::fprintf(stderr, "kvx: warning: no undo copy was kept: %s\n", undo_error.c_str());
  }
  LogLine(store_, log_text);
  *code = kExitOk;
  return true;
}

bool UndoLastChange(EditSession* session, const std::string& source, bool force,
                    UndoReport* report, int* code, std::string* error, std::string* warning) {
  // The files before and after go to the journal like any other change of
  // the money.
  const std::string dir = session->store().dir;
  *code = kExitFailed;
  Journal journal;
  if (!journal.Open(Journal::PathIn(dir), error)) {
    *error += "; nothing was changed";
    return false;
  }
  switch (RestoreLastUndo(dir, force, report, error)) {
    case UndoOutcome::kNothing:
      *code = kExitRefused;
      *error = "there is nothing to undo";
      return false;
    case UndoOutcome::kChanged: {
      std::string files;
      for (const std::string& f : report->changed) files += "\n  " + f;
      *code = kExitRefused;
      *error = "the last change (" + report->command + ", " + report->time +
               ") is not undone: these files changed since, and putting them back would lose "
               "that:" + files + "\n--force undoes it anyway";
      return false;
    }
    case UndoOutcome::kFailed:
      return false;
    case UndoOutcome::kRestored:
      break;
  }
  Store after;
  std::string load_error;
  if (session->loaded() && LoadStore(dir, &after, &load_error)) {
    std::vector<JournalEvent> events =
        PointListChanges(session->before().points, after.points, journal_kind::kUndo, source,
                         "undid: " + report->command + " of " + report->time);
    std::string journal_error;
    if (!journal.Record(&events, &journal_error)) {
      *warning = "the journal could not record the undo: " + journal_error;
    }
  }
  EditSession::LogLine(after.dir.empty() ? session->store() : after,
                       source + ": " + report->command + " of " + report->time);
  *code = kExitOk;
  return true;
}

}  // namespace kvx
