// The first step of every program of ours that opens an installation, taken
// before any data file is read: a save that a crash interrupted is completed
// (rolled forward from its commit list), and the temporaries of our saves
// whose process no longer runs are removed, in the installation directory
// and in the directory of the point database that setup.dat names.
#ifndef KVX_CORE_RECOVERY_H_
#define KVX_CORE_RECOVERY_H_

#include <string>
#include <vector>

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

// The directory of the point database named by DIR/setup.dat, or "" when it
// cannot be told (no setup, no directory part).
std::string PointDatabaseDir(const std::string& dir);

}  // namespace kvx

#endif  // KVX_CORE_RECOVERY_H_
