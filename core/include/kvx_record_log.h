// Records of a data file changed in place, behind an intent log: a change of
// a few points writes those records, not the whole point database.
//
//   1. the intent log DIR/kvx-records.log (the file, a commit id, every
//      record's offset with its old and its new bytes, the journal's events
//      of the change, a checksum over all) is written and synced: from here
//      on the change is decided;
//   2. the new records are written at their offsets and the file is synced;
//   3. the journal takes the events and the commit id in one transaction;
//   4. the log is removed. That removal is synced only for a change without
//      events: otherwise the journal's commit id tells a log that comes back
//      after a crash as done.
//
// A crash before the log is whole leaves a log whose checksum fails (or
// none): nothing was written in place, and the log is dropped. A crash after
// it is rolled forward by the next program that opens the installation
// (RecoverOnOpen): the new records written again (the same bytes), the
// events recorded unless the journal has the commit id already. A record is
// never torn for a reader that comes after recovery. (A log that an earlier
// version left keeps its events pending in the journal under its commit id;
// recovery moves them.)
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
// `journal_of` gives the installation's journal (null when it has none; false
// with `error` when it cannot be opened); it is asked only for a log of a
// change with events. A change the journal already holds only loses its
// log. `done` receives one line per action. False with `error` when a whole
// log cannot be completed (it stays for the next start).
bool RecoverRecordLog(const std::string& dir, std::vector<std::string>* done, std::string* error,
                      const std::function<bool(Journal** journal, std::string* error)>& journal_of);

// A fingerprint of what a change wrote that needs only those records read:
// the file's size and the bytes at `slots` (offset, length). Differs as soon
// as the file was replaced by one of another size or any of those records
// was written since. "records:" and 64 hex digits; kNoFile when the file
// cannot be read.
std::string SlotsFingerprint(const std::string& path,
                             const std::vector<std::pair<uint64_t, uint32_t>>& slots);

}  // namespace kvx

#endif  // KVX_CORE_RECORD_LOG_H_
