/*
 * Holds the batch run's one journal connection and writes its letters, job outcomes and point
 * changes. Point changes are only collected in the state until CommitWithJournal saves them
 * together with the data files, through a journal object of its own. Letters and job outcomes are
 * written at once through the connection that RunJournal opens on first use. A failed write of
 * these goes to RecordsFailed, while a failed read is only reported. In a preview no letter or
 * outcome is written.
 */
#include "batch_journal.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include "kvx_platform.h"
#include "kvx_recovery.h"
#include "kvx_sql_statement.h"
#include "letter_record.h"

// One call may add several events, or none. They stay in memory, so they are lost if no commit
// follows.
void NoteChanges(TBatchState* state, const _TPointstruct& before, const _TPointstruct& after,
                 std::string_view kind) {
  for (kvx::JournalEvent& e : kvx::PointChanges(&before, &after, kind, kBatchSource)) {
    state->journal_events.push_back(std::move(e));
  }
}

namespace {

void ReportJournalError(TBatchState* state, const std::string& error) {
  const std::string text = "Journal nicht geschrieben: " + error;
  kvx::Say("%s\n", text.c_str());
  if (state->log) state->log->Write(text.c_str(), 1);
}

}  // namespace

// Saves the files with the collected events, but does not let a broken journal block the save. The
// events leave the state first, so a later commit cannot write them again. If the journal does not
// open, the files are saved with an empty event list.
bool CommitWithJournal(TBatchState* state, const std::vector<kvx::AtomicFile*>& files,
                       std::string* error) {
  std::vector<kvx::JournalEvent> events = std::move(state->journal_events);
  state->journal_events.clear();
  kvx::Journal journal;
  std::string journal_error;
  if (!events.empty() && !journal.Open(kvx::Journal::PathIn(state->install_dir), &journal_error)) {
    ReportJournalError(state, journal_error);
    events.clear();
  }
  bool decided = false;
  if (kvx::CommitWithEvents(state->install_dir, files, &journal, &events, &decided, error))
    return true;
  // With the outcome already decided, or without events to blame, a second attempt is ruled out
  // and the caller gets the error.
  if (decided || events.empty()) return false;
  // Nothing was replaced. When the journal was what failed, the files are
  // saved without it.
  ReportJournalError(state, *error);
  events.clear();
  return kvx::CommitWithEvents(state->install_dir, files, &journal, &events, &decided, error);
}

// The state owns the returned journal, so the pointer is valid only until letter_journal is reset.
// A failed open is remembered: later calls return null at once and do not report it again.
kvx::Journal* RunJournal(TBatchState* state) {
  if (state->letter_journal_failed) return nullptr;
  if (!state->letter_journal) {
    const std::string path = kvx::Journal::PathIn(state->install_dir);
    struct stat st;
    if (state->journal_read_only && ::stat(path.c_str(), &st) != 0) {
      state->letter_journal_failed = true;  // nothing recorded yet; a preview creates nothing
      return nullptr;
    }
    auto journal = std::make_unique<kvx::Journal>();
    std::string error;
    if (!journal->Open(path, &error)) {
      state->letter_journal_failed = true;
      if (state->journal_read_only) {
        ReportJournalError(state, error);
      } else {
        RecordsFailed(state, error);
      }
      return nullptr;
    }
    // The run's records are small and many: the log is folded back into
    // the file often, so that it stays small and reuses its own room
    // instead of growing with every letter of the run.
    sqlite3_exec(journal->db(), "PRAGMA wal_autocheckpoint=16", nullptr, nullptr, nullptr);
    state->letter_journal = std::move(journal);
  }
  return state->letter_journal.get();
}

namespace {

// An empty letter_day switches the letter records off: lookups then find nothing, and no error is
// reported.
kvx::Journal* LetterJournal(TBatchState* state) {
  return state->letter_day.empty() ? nullptr : RunJournal(state);
}

// Runs `sql` with the day, point, letter and `since` bound as ?1..?4; the
// result of the last step. A failed write stops the run's letters.
int StepLetter(TBatchState* state, const char* sql, const std::string& point,
               const std::string& letter, const std::string& since, bool writes) {
  // Without a journal the result is SQLITE_ERROR, which callers see as neither a row nor a
  // finished write.
  kvx::Journal* journal = LetterJournal(state);
  if (journal == nullptr) return SQLITE_ERROR;
  kvx::SqlStatement q(journal->db(), sql);
  const int rc = q.Text(1, state->letter_day).Text(2, point).Text(3, letter)
                     .Text(4, since).Step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    if (writes) {
      RecordsFailed(state, q.error());
    } else {
      ReportJournalError(state, q.error());
    }
  }
  return rc;
}

}  // namespace

// The result is a lower limit that the day itself does not satisfy. An empty text sorts before
// every written day, so any recorded day counts, also when letter_until_saved is set but saved_day
// is empty.
std::string LetterSince(const TBatchState* state) {
  if (!state->letter_occasion.empty()) return std::string();  // any day
  if (state->letter_until_saved) return state->saved_day;
  return kTodayOnly;
}

// Days are compared as text, which works because "YYYY-MM-DD" sorts by date. With since
// "2024-03-05", a letter of 2024-03-06 counts as written; one of 2024-03-05 counts only if that is
// the run's own day. A failed lookup returns false, as if the letter had not been written.
bool LetterWrittenToday(TBatchState* state, const std::string& point, const std::string& letter,
                        const std::string& since) {
  return StepLetter(state,
                    "SELECT 1 FROM letters WHERE (day = ?1 OR day > ?4) AND point = ?2"
                    " AND letter = ?3",
                    point, letter, since, false) == SQLITE_ROW;
}

// A row the table already holds under its key is ignored and still counts as success, so noting a
// letter twice does no harm.
bool NoteLetterWritten(TBatchState* state, const std::string& point, const std::string& letter) {
  if (state->journal_read_only) return true;
  return StepLetter(state,
                    "INSERT OR IGNORE INTO letters (day, point, letter, time)"
                    " VALUES (?1, ?2, ?3, kvx_now())",
                    point, letter, kTodayOnly, true) == SQLITE_DONE;
}

// False also when the day has no rows, so the caller cannot tell that from a read error by the
// result alone. After a read error `done` may hold part of the rows.
bool JobOutcomesOfDay(TBatchState* state, const std::string& day,
                      std::map<std::string, bool>* done) {
  done->clear();
  kvx::Journal* journal = RunJournal(state);
  if (journal == nullptr) return false;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(journal->db(), "SELECT job, done FROM jobs WHERE day = ?1", -1,
                              &stmt, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, day.c_str(), -1, SQLITE_TRANSIENT);
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      (*done)[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] =
          sqlite3_column_int(stmt, 1) != 0;
    }
  }
  // The message is fetched before the finalize, since later calls on the connection may change it.
  // Finalizing a null statement after a failed prepare does nothing.
  if (rc != SQLITE_DONE) ReportJournalError(state, sqlite3_errmsg(journal->db()));
  sqlite3_finalize(stmt);
  return rc == SQLITE_DONE && !done->empty();
}

// False in a preview too, although nothing failed there. REPLACE lets a repeated job's new outcome
// take the place of the row with the same key.
bool NoteJobOutcome(TBatchState* state, const std::string& day, const std::string& job,
                    bool done) {
  if (state->journal_read_only) return false;
  kvx::Journal* journal = RunJournal(state);
  if (journal == nullptr) return false;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(journal->db(),
                              "INSERT OR REPLACE INTO jobs (day, job, done, time)"
                              " VALUES (?1, ?2, ?3, kvx_now())",
                              -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, day.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, job.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(stmt, 3, done ? 1 : 0);
    rc = sqlite3_step(stmt);
  }
  if (rc != SQLITE_DONE) RecordsFailed(state, sqlite3_errmsg(journal->db()));
  sqlite3_finalize(stmt);
  return rc == SQLITE_DONE;
}
