// The journal of an installation: every change of a point's money (balance,
// fee, paid-till date, dunning stage, ...) as one row, whoever made it.
// A SQLite file in the installation directory (journal.db), written in WAL
// mode with synchronous=FULL: an event that Record reported is on disk.
//
// Other components keep tables of their own in the same file: they add a
// step to the migration list in journal_schema.cpp (never change an old
// step) and reach the database through Journal::db().
#ifndef KVX_CORE_JOURNAL_H_
#define KVX_CORE_JOURNAL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvx_records.h"

struct sqlite3;

namespace kvx {

inline constexpr char kJournalFile[] = "journal.db";

// What happened. Payments, reversals and deductions name the money; the
// others say which kind of change touched the field.
namespace journal_kind {
inline constexpr char kPayment[] = "payment";        // kvx points pay
inline constexpr char kReversal[] = "reversal";      // a payment taken back
inline constexpr char kDeduction[] = "deduction";    // the monthly fees (kvx_com)
inline constexpr char kReminder[] = "reminder";      // a dunning stage reached (kvx_com)
inline constexpr char kPassive[] = "passive";        // switched passive (kvx_com)
inline constexpr char kActivation[] = "activation";  // switched active again
inline constexpr char kAdd[] = "add";
inline constexpr char kSet[] = "set";
inline constexpr char kDelete[] = "delete";
inline constexpr char kImport[] = "import";
inline constexpr char kUndo[] = "undo";
}  // namespace journal_kind

struct JournalEvent {
  int64_t id = 0;          // given by Record
  int64_t op = 0;          // the id of the first event of the same change
  std::string time;        // local time "YYYY-MM-DD HH:MM:SS"; empty: Record fills in now
  std::string point;       // the point's address (PointAddressText)
  std::string kind;        // journal_kind
  std::string field;       // the record's field: account, fee, paid_till, status, ...
  std::string old_value;   // as the record holds it; "" when not set
  std::string new_value;
  std::optional<int64_t> old_cents;  // money fields, exact
  std::optional<int64_t> new_cents;
  std::string source;      // who: "kvx points pay", "kvx_com", "web", ...
  std::string note;
  int64_t reverses = 0;    // the event this one takes back; 0: none
};

struct JournalFilter {
  std::string point;       // an address; empty: every point
  std::string since;       // "YYYY-MM-DD" or a full time; empty: from the start
  std::string kind;        // empty: every kind
  int64_t id = 0;          // one event
  int64_t op = 0;          // the events of one change
  int64_t reverses = 0;    // the events that take back this one
};

class Journal {
 public:
  Journal() = default;
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  static std::string PathIn(std::string_view install_dir);

  // Opens the file, creating it (0600) when missing and bringing its schema
  // up to date. False with a message naming the file. Its statements may
  // call kvx_now(): the program's clock (Now()) as "YYYY-MM-DD HH:MM:SS".
  bool Open(const std::string& path, std::string* error);
  void Close();
  bool is_open() const { return db_ != nullptr; }
  int schema_version() const { return version_; }

  // Appends the events as one change, all or none: each gets its id and
  // time, all share the id of the first as `op`.
  bool Record(std::vector<JournalEvent>* events, std::string* error);

  // The events that fit the filter, oldest first.
  bool Query(const JournalFilter& filter, std::vector<JournalEvent>* out, std::string* error);

  // A transaction around several Records and the caller's file writes:
  // Begin, Record..., write the files, then Commit (or Rollback when a file
  // could not be written). Record alone commits by itself.
  bool Begin(std::string* error);
  bool Commit(std::string* error);
  void Rollback();

  // Events of a change whose data files are replaced as one commit
  // (CommitTogether's id): kept apart from the journal, which Query and every
  // reader of the events table never see, until the commit's files are in
  // place. Recorded before the commit list is written; the one that
  // completes the commit (the writer itself, or the next program's recovery)
  // moves them into the journal as one change, keeping their times.
  bool RecordPending(const std::string& commit_id, std::vector<JournalEvent>* events,
                     std::string* error);
  // Moves the pending events of `commit_id` into the journal; `moved` (may
  // be null) receives how many. Nothing to move is no failure.
  bool CompletePending(const std::string& commit_id, int* moved, std::string* error);
  // Drops the pending events of `commit_id` (its files were not replaced).
  bool DiscardPending(const std::string& commit_id, std::string* error);
  // Drops the pending events of every commit but `keep` whose process no
  // longer runs: commits that never got their list. Only under the daily
  // run's lock, which every writer holds while it commits.
  bool DiscardStalePending(const std::string& keep, int* dropped, std::string* error);

  // The events of a change of records written in place (kvx_record_log.h)
  // under that change's commit id, as one change: the events and the id in
  // one transaction. An id recorded before records nothing again, and
  // `recorded` (may be null) says whether this call recorded them.
  bool RecordCommitted(const std::string& commit_id, std::vector<JournalEvent>* events,
                       bool* recorded, std::string* error);
  // Whether the events of `commit_id` were recorded by RecordCommitted.
  bool IsCommitted(const std::string& commit_id, bool* committed, std::string* error);

  sqlite3* db() { return db_; }

 private:
  bool Exec(const char* sql, std::string* error);
  sqlite3* db_ = nullptr;
  std::string path_;
  int version_ = 0;
};

// The schema steps: step k brings a journal from user_version k to k + 1.
struct JournalMigration {
  const char* what;
  const char* sql;
};
const std::vector<JournalMigration>& JournalMigrations();

// The money fields of a point that the journal follows, in journal order.
const std::vector<std::string>& JournalFields();

// The events for the followed fields that differ between `before` and
// `after` (null: the point did not exist / no longer exists), for the
// point's address. `kind`, `source` and `note` go into every event.
std::vector<JournalEvent> PointChanges(const _TPointstruct* before, const _TPointstruct* after,
                                       std::string_view kind, std::string_view source,
                                       std::string_view note = {});

// The same over two whole point lists, points matched by address: changed,
// added and removed points.
std::vector<JournalEvent> PointListChanges(const std::vector<_TPointstruct>& before,
                                           const std::vector<_TPointstruct>& after,
                                           std::string_view kind, std::string_view source,
                                           std::string_view note = {});

// A field's value as the journal writes it ("" for an unset date).
std::string JournalFieldValue(const _TPointstruct& p, std::string_view field);

}  // namespace kvx

#endif  // KVX_CORE_JOURNAL_H_
