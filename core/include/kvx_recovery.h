// The first step of every program of ours that opens an installation, taken
// before any data file is read: a save that a crash interrupted is completed
// (rolled forward from its commit list), and the temporaries of our saves
// whose process no longer runs are removed, in the installation directory
// and in the directory of the point database that setup.dat names.
#ifndef KVX_CORE_RECOVERY_H_
#define KVX_CORE_RECOVERY_H_

#include <string>
#include <utility>
#include <vector>

#include "kvx_journal.h"
#include "kvx_platform.h"

namespace kvx {

// `lock_held`: the caller holds the daily run's lock (kvx_com, an edit
// session). Otherwise a program that only reads takes the lock for this step
// without waiting, and only when a commit list is there; when another program
// holds the lock, that program completes the commit and nothing is done here.
// `done` receives one line per action, for the console or the log. False
// (with `error`) when a commit list could not be completed; the data files
// may then disagree with each other, and a program that writes must stop.
bool RecoverOnOpen(const std::string& dir, bool lock_held, std::vector<std::string>* done,
                   std::string* error);

// Replaces the prepared `files` and records `events` in `journal` as one
// commit. The events are recorded pending under the commit's id before the
// commit list (the point of no return) is written, and moved into the
// journal after the last rename, before the list is removed; RecoverOnOpen
// does the same for a commit a crash interrupted, and drops the pending
// events of a commit that never got its list. So after a crash at any step,
// once the next program has opened the installation, there are the old
// files and none of the events, or the new files and all of them.
//
// `journal` must be open when `events` is not empty; with no events a
// single file is saved without a commit list. False with `error` on a
// failure; `decided` then says whether the commit list was written: the
// new files stand all the same, completed at the latest by the next start.
bool CommitWithEvents(const std::string& dir, const std::vector<AtomicFile*>& files,
                      Journal* journal, std::vector<JournalEvent>* events, bool* decided,
                      std::string* error);
// The same for whole files given as (path, bytes).
bool WriteFilesWithEvents(const std::string& dir,
                          const std::vector<std::pair<std::string, std::string>>& files,
                          Journal* journal, std::vector<JournalEvent>* events, bool* decided,
                          std::string* error);

// The directory of the point database named by DIR/setup.dat, or "" when it
// cannot be told (no setup, no directory part).
std::string PointDatabaseDir(const std::string& dir);

}  // namespace kvx

#endif  // KVX_CORE_RECOVERY_H_
