// Undo sets: before a program writes data files, it keeps the files it is
// about to replace in DIR/undo/NNNNNN/ (the newest kUndoKeep sets stay), and
// RestoreLastUndo puts the newest set back.
//
// A set also remembers what its command wrote. When a file changed after
// that (kvx_com ran, another edit came), putting the set back would throw
// the later change away: the restore is refused unless forced.
//
// The caller holds the edit locks (kvx_run_lock.h) around both.
#ifndef KVX_CORE_UNDO_H_
#define KVX_CORE_UNDO_H_

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvx_journal.h"
#include "kvx_record_log.h"

namespace kvx {

inline constexpr char kUndoDir[] = "undo";
inline constexpr int kUndoKeep = 10;

// A letter that a change wrote into the netmail area: undoing the change
// does not take it back, so the set names it for the sysop. The identity
// (kvx_letter_identity.h) is kept as a fingerprint only: a robot request's
// subject holds a password.
struct UndoLetter {
  std::string identity;  // BytesFingerprint of the letter's identity
  std::string to;        // the addressee's name, as stored (code page 850)
  std::string dest;      // the address it goes to
};

class UndoSet {
 public:
  UndoSet() = default;
  ~UndoSet();  // a set that was begun and not finished is removed
  UndoSet(const UndoSet&) = delete;
  UndoSet& operator=(const UndoSet&) = delete;

  // Copies `paths` (a missing file is noted as missing) into a new set.
  // `command` says what is about to change them, for RestoreLastUndo's report.
  bool Begin(std::string_view install_dir, const std::vector<std::string>& paths,
             std::string_view command, std::string* error);
  // For a change of records in place (kvx_record_log.h): keeps only the old
  // bytes of the records that `changes` replace in `path`.
  bool BeginRecords(std::string_view install_dir, const std::string& path,
                    const std::vector<RecordChange>& changes, std::string_view command,
                    std::string* error);
  // The letters the command wrote besides the files, noted in the set.
  void NoteLetters(const std::vector<UndoLetter>& letters) { letters_ = letters; }
  // After the writes: notes what the files hold now and makes the set the
  // one that the next restore takes; drops the oldest sets beyond kUndoKeep.
  // `error` may be null.
  bool Finish(std::string* error);

 private:
  bool MakeSetDir(std::string_view install_dir, std::string_view command, std::string* error);
  std::string install_dir_;
  std::string set_dir_;
  std::string command_;
  std::vector<std::string> paths_;
  std::vector<bool> existed_;
  // BeginRecords: the slots (offset, size) of the one file.
  std::vector<std::pair<uint64_t, uint32_t>> slots_;
  std::vector<UndoLetter> letters_;
  std::string kept_;  // BeginRecords: the kept records' fingerprint
};

struct UndoReport {
  std::string command;                // what the set's command was
  std::vector<UndoLetter> letters;    // the letters the command wrote
  std::string time;                   // when it was made
  std::vector<std::string> restored;  // files put back
  std::vector<std::string> removed;   // files that had not existed before
  std::vector<std::string> changed;   // kChanged: files changed since
};

enum class UndoOutcome {
  kRestored,
  kNothing,  // no set is kept
  kChanged,  // a file changed since the set's command wrote it; nothing done
  kFailed,   // a file could not be written (`error`)
};

// A set's manifest (the file "manifest" in its directory), as Finish writes
// it. False when it is malformed; a restore then passes the set over.
struct UndoManifestFile {
  bool existed = false;
  std::string after;  // the fingerprint of what the command wrote
  std::string path;   // absolute
  bool records = false;  // only the records the command replaced are kept
  std::string kept;      // records: the fingerprint of the kept records ("" in older sets)
};
struct UndoManifest {
  bool done = false;
  std::string command, time;
  std::vector<UndoManifestFile> files;
  std::vector<UndoLetter> letters;
};
bool ParseUndoManifest(std::string_view text, UndoManifest* manifest);

// Given the files about to be put back as (path, bytes), the journal events
// that putting them back makes.
using UndoEventsFor = std::function<std::vector<JournalEvent>(
    const std::vector<std::pair<std::string, std::string>>& contents)>;

// With `journal` (open) and `events_for`, the events are recorded in the
// same commit as the files (CommitWithEvents). kFailed after the commit was
// decided says so in `error`; the next start completes it, and settles the
// set (SettleInterruptedUndo). A set left from such a restore is settled
// before the last set is chosen.
UndoOutcome RestoreLastUndo(std::string_view install_dir, bool force, UndoReport* report,
                            std::string* error, Journal* journal = nullptr,
                            const UndoEventsFor& events_for = nullptr);

// A set that a restore marked before putting its files back, and that a
// failure or a crash left marked: when its kept files are back in place (the
// commit went through, completed by RecoverOnOpen at the latest), the set is
// dropped like a restored one; otherwise the mark goes and the set is the
// next undo's again. `done` (may be null) receives a line per set settled.
// Run under the edit locks, after RecoverOnOpen's completion of a commit.
bool SettleInterruptedUndo(std::string_view install_dir, std::vector<std::string>* done,
                           std::string* error);
// Whether a set carries that mark.
bool HasInterruptedUndo(std::string_view install_dir);

}  // namespace kvx

#endif  // KVX_CORE_UNDO_H_
