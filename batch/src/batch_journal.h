// The daily run's side of the journal: the money changes of the run are
// gathered while the jobs work and written in the same commit as the point
// database holding them. The run never depends on the journal: when it cannot
// be written, that is reported (console, log level 1) and the run goes on.
#ifndef KVX_BATCH_JOURNAL_H_
#define KVX_BATCH_JOURNAL_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "batch_state.h"

inline constexpr char kBatchSource[] = "kvx_com";

// Notes the journal's fields that differ between `before` and `after`.
void NoteChanges(TBatchState* state, const _TPointstruct& before, const _TPointstruct& after,
                 std::string_view kind);
// Replaces the prepared data files and records the noted changes in
// DIR/journal.db as one commit (kvx::CommitWithEvents), and forgets them.
// When the journal cannot take them, that is reported and the files are
// saved without them. False with `error` when the files were not replaced.
bool CommitWithJournal(TBatchState* state, const std::vector<kvx::AtomicFile*>& files,
                       std::string* error);

// Which earlier days' records of a letter count as well: those of the days
// after the returned one ("YYYY-MM-DD"; kTodayOnly: none; "": every day).
// A letter whose key names its occasion (a passive switching) counts on any
// day; a reminder also on the days since the last run whose save went
// through, since the stage it gave the point was not saved.
inline constexpr char kTodayOnly[] = "~";
std::string LetterSince(const TBatchState* state);

// The day's letters (state->letter_day set): whether `letter` to `point` was
// already written today (or after `since`), and recording that it was. Each
// record is on disk before the next letter is started. Without a usable
// journal no letter is written (letter_record.h); a record that cannot be
// written stops the letters.
bool LetterWrittenToday(TBatchState* state, const std::string& point, const std::string& letter,
                        const std::string& since = kTodayOnly);
bool NoteLetterWritten(TBatchState* state, const std::string& point, const std::string& letter);

// The day's jobs ("YYYY-MM-DD", the job's name): whether each job that a
// run of `day` recorded got its work done. False when the journal holds no
// outcome for the day (or cannot be read). A job is recorded as not done
// when it could not open, lock or write the netmail area.
// The journal of the run, opened on first use; null when it cannot be
// used (reported once), or in a preview when the installation has none.
kvx::Journal* RunJournal(TBatchState* state);

bool JobOutcomesOfDay(TBatchState* state, const std::string& day,
                      std::map<std::string, bool>* done);
bool NoteJobOutcome(TBatchState* state, const std::string& day, const std::string& job, bool done);

#endif  // KVX_BATCH_JOURNAL_H_
