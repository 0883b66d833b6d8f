// Records of a data file changed in place, behind an intent log: a change of
// a few points writes those records, not the whole point database.
//
//   1. the journal's events of the change are recorded pending under a
//      commit id (as for a commit list, kvx_recovery.h);
//   2. the intent log DIR/kvx-records.log (the file, the commit id, every
//      record's offset with its old and its new bytes, a checksum over all)
//      is written and synced: from here on the change is decided;
//   3. the new records are written at their offsets and the file is synced;
//   4. the pending events move into the journal;
//   5. the log is removed (and the removal synced).
//
// A crash before the log is whole leaves a log whose checksum fails (or
// none): nothing was written in place, the log is dropped and so are the
// pending events. A crash after it is rolled forward by the next program
// that opens the installation (RecoverOnOpen): the new records written again
// (the same bytes), the events moved. A record is never torn for a reader
// that comes after recovery.
//
// The caller holds the daily run's lock (kvx_run_lock.h) throughout.
#ifndef KVX_CORE_RECORD_LOG_H_
#define KVX_CORE_RECORD_LOG_H_

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kvx_journal.h"

namespace kvx {

inline constexpr char kRecordLogFile[] = "kvx-records.log";

struct RecordChange {
  uint64_t offset = 0;
  std::string old_bytes;  // what the file holds there now
  std::string new_bytes;  // the same size
};

// Writes `changes` into `path` in place as described above, with `events`
// (may be empty; then `journal` may be null). Before anything is written the
// file must hold `old_bytes` at every offset: otherwise false and nothing
// changed. False with `error` on a failure; `decided` then says whether the
// log was complete: the change stands all the same, completed at the latest
// by the next start.
bool WriteRecordsInPlace(const std::string& dir, const std::string& path,
                         const std::vector<RecordChange>& changes, Journal* journal,
                         std::vector<JournalEvent>* events, bool* decided, std::string* error);

// Whether DIR holds a record log (a change to complete or to drop).
bool HasRecordLog(const std::string& dir);

// Completes or drops the record log of `dir`, under the daily run's lock.
// `complete` runs with the log's commit id after the records are written
// and before the log is removed. `done` receives one line per action. False
// with `error` when a whole log cannot be completed (it stays for the next
// start).
bool RecoverRecordLog(const std::string& dir, std::vector<std::string>* done, std::string* error,
                      const std::function<bool(const std::string& id, std::string* error)>& complete);

// A fingerprint of what a change wrote that needs only those records read:
// the file's size and the bytes at `slots` (offset, length). Differs as soon
// as the file was replaced by one of another size or any of those records
// was written since. "records:" and 64 hex digits; kNoFile when the file
// cannot be read.
std::string SlotsFingerprint(const std::string& path,
                             const std::vector<std::pair<uint64_t, uint32_t>>& slots);

}  // namespace kvx

#endif  // KVX_CORE_RECORD_LOG_H_
