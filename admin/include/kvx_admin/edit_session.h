// One change of an installation's data files, as kvx and the web
// administration make it:
//
//   1. the edit locks (the daily run's lock, then the running flag), so
//      that kvx_com and other editors wait or are refused;
//   2. the files read under those locks, never before them;
//   3. the caller changes the Store;
//   4. Commit: the journal opened (a journal that cannot be written stops
//      the change before any file is touched), the files about to be
//      replaced kept as an undo set, the money changes recorded in the
//      same transaction as the writes, one line in the installation's log.
//      A change of a few existing points (a payment, a field) writes just
//      their records in place behind an intent log (kvx_record_log.h) and
//      keeps just their old records for undo; other changes replace the
//      files whole.
//
// Contract: Open takes the locks (waiting only when asked) and refuses with
// kExitBusy while the daily run or another editor holds them, kExitCannotOpen
// when the installation's lock files cannot be made; Commit returns false
// with kExitFailed and a message naming the file when a write fails, and then
// no data file has been replaced.
#ifndef KVX_ADMIN_EDIT_SESSION_H_
#define KVX_ADMIN_EDIT_SESSION_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kvx_journal.h"
#include "kvx_point_names.h"
#include "kvx_run_lock.h"
#include "kvx_undo.h"
#include "kvx_admin/store.h"

namespace kvx {

// Which data files a change writes.
struct DataFiles {
  bool setup = false;
  bool nets = false;
  bool keywords = false;
  bool points = false;
};

class EditSession {
 public:
  // `source` names the change in the journal and the log ("kvx points pay").
  explicit EditSession(std::string source) : source_(std::move(source)) {}

  // Takes the locks and reads the installation. With `may_be_empty` an
  // installation whose files cannot be read counts as empty (an import can
  // create or repair it). False with `code` (kExitBusy; kExitCannotOpen when
  // the locks cannot be made; kExitFailed) and a message; nothing is held
  // then.
  bool Open(const std::string& dir, bool wait, int* code, std::string* error,
            bool may_be_empty = false);

  // The same for a command that changes one point's money or fields but
  // not its address (a payment): the installation without the point
  // database, and of the points only the one that `spec` (code page 850)
  // names, found in one pass through the file. kExitRefused with FindPoint's
  // message (code page 850) when `spec` names no point or several. Commit
  // then writes that record in place.
  bool OpenPoint(const std::string& dir, std::string_view spec, bool wait, int* code,
                 std::string* error);
  // OpenPoint for the first point in the file whose mailaka is `address`
  // as it stands there (a page's link to a point); kExitRefused when none.
  bool OpenPointWithAddress(const std::string& dir, std::string_view address, bool wait,
                            int* code, std::string* error);

  Store& store() { return store_; }
  // The installation as it was read; `loaded` false when it could not be.
  const Store& before() const { return before_; }
  bool loaded() const { return loaded_; }
  // Opened by OpenPoint or OpenPointWithAddress: store() holds that point only.
  bool one_point() const { return one_point_; }

  // What the journal says about the point changes of this session; every
  // event gets them. Default kind: "set".
  void SetKind(std::string kind) { kind_ = std::move(kind); }
  void SetNote(std::string note) { note_ = std::move(note); }
  void SetReverses(int64_t id) { reverses_ = id; }

  // Writes `files`, journals every change of a followed point field between
  // before() and store(), keeps an undo set and logs `log_text` (code page
  // 850). False with `code` and a message when nothing was changed, or the
  // message says what was.
  bool Commit(const DataFiles& files, const std::string& log_text, int* code, std::string* error);

  // Letters the change wrote into the netmail area (MailSession::letters):
  // the change's undo set names them, since undo cannot take them back.
  void NoteLetters(const std::vector<UndoLetter>& letters) {
    letters_.insert(letters_.end(), letters.begin(), letters.end());
  }

  // Writes one line to the installation's log when the setup keeps one.
  static void LogLine(const Store& store, const std::string& text);

 private:
  bool Lock(const std::string& dir, bool wait, int* code, std::string* error,
            std::vector<std::string>* recovered);
  // The configured exports after a change of the points, from all of them.
  void RewriteExportsOfAll();
  // Commit for a change of the records `changed` only, written in place.
  // OpenPoint's work: `select` picks the point among those `keep` let through.
  bool OpenOne(const std::string& dir, bool wait, int* code, std::string* error,
               const std::function<bool(const _TPointstruct&)>& keep,
               const std::function<PointLookup(const std::vector<_TPointstruct>&)>& select);
  bool CommitInPlace(const std::vector<size_t>& changed, const std::string& log_text, int* code,
                     std::string* error);

  std::string source_;
  std::string kind_ = journal_kind::kSet;
  std::string note_;
  int64_t reverses_ = 0;
  EditLocks locks_;
  Store store_;
  Store before_;
  bool loaded_ = false;
  bool one_point_ = false;        // opened by OpenPoint
  std::vector<size_t> positions_;  // each point's record number in the file
  std::vector<UndoLetter> letters_;
};

// Puts back the data files as they were before the last change (the newest
// undo set) under the locks of `session` (opened with may_be_empty), records
// the point changes this makes in the journal as `source`'s undo and logs it.
// False with `code` and a message: kExitRefused when there is nothing to
// undo, or (without `force`) when a file changed since and putting it back
// would lose that (`report->changed` names them); nothing was changed then.
// `warning` is set when the journal could not record a done undo.
bool UndoLastChange(EditSession* session, const std::string& source, bool force,
                    UndoReport* report, int* code, std::string* error, std::string* warning);

}  // namespace kvx

#endif  // KVX_ADMIN_EDIT_SESSION_H_
