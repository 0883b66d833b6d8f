/*
 * Keeps a history of changes to points in an SQLite database. PointChanges and PointListChanges
 * compare states and give one event per changed field; a Journal, once opened and migrated, stores
 * such events and reads them back. Events go in directly through Record, or in two stages:
 * RecordPending parks them under a commit id, and CompletePending later moves them through Record
 * while DiscardPending drops them. RecordCommitted instead ties events to a commit id that is
 * marked at most once, which IsCommitted can look up. The writers use savepoints, so they work
 * alone or between Begin and Commit.
 */
#include "kvx_journal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "kvx_money.h"
#include "kvx_platform.h"
#include "kvx_sql_statement.h"
#include "local_time_text.h"
#include "kvx_point_names.h"
#include "kvx_text.h"

namespace kvx {
namespace {

// The text belongs to the latest failed call on db, so it has to be fetched before a rollback or
// Close. SQLite leaves the handle null when it could not allocate one, hence the fallback.
std::string SqlError(sqlite3* db, const std::string& what) {
  return what + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

using Statement = SqlStatement;

// Binds an event's columns from time to reverses, in table order, from
// parameter `first` on.
void BindEvent(Statement* q, int first, const JournalEvent& e) {
  // The callers' SQL must list these eleven columns in the same order: Record starts at 2, after
  // op, and RecordPending at 4, after commit_id, pid and seq.
  q->Text(first, e.time);
  q->Text(first + 1, e.point);
  q->Text(first + 2, e.kind);
  q->Text(first + 3, e.field);
  q->Text(first + 4, e.old_value);
  q->Text(first + 5, e.new_value);
  q->OptInt(first + 6, e.old_cents);
  q->OptInt(first + 7, e.new_cents);
  q->Text(first + 8, e.source);
  q->Text(first + 9, e.note);
  // An event that reverses nothing has 0 here and is stored as NULL. Reading it back with
  // sqlite3_column_int64 turns NULL into 0 again.
  if (e.reverses) q->Int(first + 10, e.reverses); else sqlite3_bind_null(q->get(), first + 10);
}

// Day 5, month 3, year 2024 gives "2024-03-05". A date of all zeros counts as unset and gives an
// empty text, which PointChanges relies on to skip unset fields.
std::string DateText(const _CDATE& d) {
  if (d.day == 0 && d.month == 0 && d.year == 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", unsigned{d.year}, unsigned{d.month},
                unsigned{d.day});
  return buf;
}

// A money text in cents; none for an unset (empty) field or a text that
// is no amount.
std::optional<int64_t> Cents(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const std::optional<Money> m = Money::Read(text);
  if (!m) return std::nullopt;
  return m->Cents();
}

}  // namespace

// The order here is the order of a point's events in PointChanges. A name added here also needs a
// branch in JournalFieldValue, or both sides read as empty and no event ever appears for it; a
// money field needs adding to the cents test in PointChanges too.
const std::vector<std::string>& JournalFields() {
  static const std::vector<std::string> fields = {"account",  "fee",       "fee_due", "last_paid",
                                                  "paid_at",  "paid_till", "status"};
  return fields;
}

// An unknown field name gives the same empty text as an unset field. fee_due and status have a
// text for every value, so they never count as unset.
std::string JournalFieldValue(const _TPointstruct& p, std::string_view field) {
  if (field == "account") return FieldString(p.account);
  if (field == "fee") return FieldString(p.fee);
  if (field == "fee_due") return p.fee_due ? "yes" : "no";
  if (field == "last_paid") return FieldString(p.last_paid);
  if (field == "paid_at") return DateText(p.paid_at);
  if (field == "paid_till") return DateText(p.paid_till);
  if (field == "status") return std::to_string(p.status);
  return "";
}

// A null before means the point was added, a null after that it was removed; with both null there
// are no events. The events carry no time or id yet, which Record fills in.
std::vector<JournalEvent> PointChanges(const _TPointstruct* before, const _TPointstruct* after,
                                       std::string_view kind, std::string_view source,
                                       std::string_view note) {
  std::vector<JournalEvent> events;
  const _TPointstruct* any = after ? after : before;
  if (any == nullptr) return events;
  const std::string point = PointAddressText(*any);
  for (const std::string& field : JournalFields()) {
    const std::string old_value = before ? JournalFieldValue(*before, field) : "";
    const std::string new_value = after ? JournalFieldValue(*after, field) : "";
    // With both sides present, a field that became empty is still recorded, since its old value is
    // lost otherwise. The two tests below apply to added or removed points: a new point with no
    // paid_at gets no paid_at event, but gets a fee_due event even when the value is "no".
    if (before && after && old_value == new_value) continue;
    if (!before && new_value.empty()) continue;  // nothing to say about an unset field
    if (!after && old_value.empty()) continue;
    JournalEvent e;
    e.point = point;
    e.kind = kind;
    e.field = field;
    e.old_value = old_value;
    e.new_value = new_value;
    // These fields hold money as text, so the amount is kept in cents beside it. A side that is
    // empty or no amount stays without cents while its text is still recorded.
    if (field == "account" || field == "fee" || field == "last_paid") {
      e.old_cents = Cents(old_value);
      e.new_cents = Cents(new_value);
    }
    e.source = source;
    e.note = note;
    events.push_back(std::move(e));
  }
  return events;
}

// Points are matched by address, not by position, so reordering a list gives no events. With A and
// B before and B and C after, the result is B's changed fields, then C as added, then A as
// removed.
std::vector<JournalEvent> PointListChanges(const std::vector<_TPointstruct>& before,
                                           const std::vector<_TPointstruct>& after,
                                           std::string_view kind, std::string_view source,
                                           std::string_view note) {
  std::map<std::string, const _TPointstruct*> old_by_address;
  // The map points into the caller's vector, which must stay unchanged during the call. When an
  // address occurs twice, emplace keeps the first point.
  for (const _TPointstruct& p : before) old_by_address.emplace(PointAddressText(p), &p);
  std::vector<JournalEvent> events;
  auto append = [&events](std::vector<JournalEvent> more) {
    for (JournalEvent& e : more) events.push_back(std::move(e));
  };
  for (const _TPointstruct& p : after) {
    auto it = old_by_address.find(PointAddressText(p));
    if (it == old_by_address.end()) {
      append(PointChanges(nullptr, &p, kind, source, note));
    } else {
      append(PointChanges(it->second, &p, kind, source, note));
      // What is left in the map after this loop are the points that have gone. An address that
      // comes again in after finds no entry and is treated as added.
      old_by_address.erase(it);
    }
  }
  // Walking before instead of the map lists removed points in their old order, not sorted by
  // address. The pointer test makes a repeated address count once, for the point the map holds.
  for (const _TPointstruct& p : before) {
    auto it = old_by_address.find(PointAddressText(p));
    if (it != old_by_address.end() && it->second == &p) {
      append(PointChanges(&p, nullptr, kind, source, note));
    }
  }
  return events;
}

std::string Journal::PathIn(std::string_view install_dir) {
  return InstallFile(install_dir, kJournalFile);
}

Journal::~Journal() { Close(); }

// Can be called repeatedly, and also after a failed open, where SQLite may still have given a
// handle that must be released. A transaction still open is rolled back by SQLite. path_ is kept
// for later messages.
void Journal::Close() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  version_ = 0;
}

// Runs one or more statements separated by semicolons and stops at the first that fails. error may
// be null, and is left alone on success.
bool Journal::Exec(const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    if (error) *error = path_ + ": " + (message ? message : "SQLite failed");
    // SQLite allocated the message, so it must be released with sqlite3_free, which accepts null.
    // The text was copied into error before this.
    sqlite3_free(message);
    return false;
  }
  return true;
}

namespace {
void SqlNow(sqlite3_context* ctx, int, sqlite3_value**) {
  // The string is a temporary that dies at the end of this statement; SQLITE_TRANSIENT makes
  // SQLite take its own copy.
  sqlite3_result_text(ctx, LocalTimeText().c_str(), -1, SQLITE_TRANSIENT);
}
}  // namespace

// On any failure the object ends up closed, with version_ at 0. On success the schema is at the
// last step this program knows.
bool Journal::Open(const std::string& path, std::string* error) {
  Close();
  path_ = path;
  // The journal holds every account's history: readable by its owner only.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (error) *error = path + ": the journal cannot be opened: " + std::strerror(errno);
    return false;
  }
  // Given to the installation's owner before SQLite makes its log files,
  // which SQLite run as root then gives to the same owner.
  const bool given = GiveToOwnerOf(fd, DirectoryOf(path));
  // Closed before SQLite opens the file: under POSIX, closing any descriptor of a file drops the
  // locks the process holds on it, which would include SQLite's.
  close(fd);
  if (!given) {
    if (error) *error = path + ": the journal cannot be given to the installation's owner";
    return false;
  }
  // There is no create flag, because the file already exists from the open call above, with its
  // mode and owner set. Both opens refuse a symbolic link.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    if (error) *error = SqlError(db_, path + ": the journal cannot be opened");
    Close();
    return false;
  }
  // A statement that meets another program's lock retries for up to 30 seconds before it fails as
  // busy.
  sqlite3_busy_timeout(db_, 30000);
  // The times that statements record come from the program's clock, not from
  // SQLite's own reading of the time.
  if (sqlite3_create_function(db_, "kvx_now", 0, SQLITE_UTF8, nullptr, &SqlNow, nullptr, nullptr) !=
      SQLITE_OK) {
    if (error) *error = SqlError(db_, path + ": the journal cannot be opened");
    Close();
    return false;
  }
  // WAL keeps readers (the web administration) from blocking the writer;
  // synchronous=FULL makes every commit durable before it returns.
  if (!Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;",
            error)) {
    Close();
    return false;
  }
  {
    // A newly created, empty file reads as version 0, so it goes through every schema step below.
    Statement q(db_, "PRAGMA user_version");
    if (!q.ok() || sqlite3_step(q.get()) != SQLITE_ROW) {
      if (error) *error = SqlError(db_, path + ": not a journal");
      Close();
      return false;
    }
    version_ = sqlite3_column_int(q.get(), 0);
  }
  const auto& steps = JournalMigrations();
  // A newer schema is refused before any step runs, since this program cannot know what its tables
  // mean.
  if (version_ > static_cast<int>(steps.size())) {
    if (error) {
      *error = path + ": the journal has schema version " + std::to_string(version_) +
               ", newer than this program knows (" + std::to_string(steps.size()) + ")";
    }
    Close();
    return false;
  }
  if (version_ < static_cast<int>(steps.size())) {
    // All steps in one exclusive transaction: a journal is never left half
    // migrated, and two programs never migrate it at once.
    if (!Exec("BEGIN EXCLUSIVE", error)) {
      Close();
      return false;
    }
    // Read again now that the lock is held: another program may have migrated the journal since
    // the first reading. Then v already equals the number of steps and the loop runs none.
    int v = 0;
    {
      Statement q(db_, "PRAGMA user_version");
      if (q.ok() && sqlite3_step(q.get()) == SQLITE_ROW) v = sqlite3_column_int(q.get(), 0);
    }
    // steps[v] leads from version v to v + 1. With five steps and a journal at version 3, steps[3]
    // and steps[4] run and the version becomes 5.
    for (; v < static_cast<int>(steps.size()); ++v) {
      if (!Exec(steps[static_cast<size_t>(v)].sql, error)) {
        if (error) *error += " (schema step " + std::to_string(v + 1) + ")";
        Exec("ROLLBACK", nullptr);
        Close();
        return false;
      }
    }
    const std::string set = "PRAGMA user_version=" + std::to_string(v);
    if (!Exec(set.c_str(), error) || !Exec("COMMIT", error)) {
      Exec("ROLLBACK", nullptr);
      Close();
      return false;
    }
    version_ = v;
  }
  return true;
}

// IMMEDIATE takes the write lock at once, so waiting for another writer happens here and not at
// the first insert. SQLite refuses a BEGIN inside an open transaction.
bool Journal::Begin(std::string* error) {
  if (!db_) {
    if (error) *error = "the journal is not open";
    return false;
  }
  return Exec("BEGIN IMMEDIATE", error);
}

bool Journal::Commit(std::string* error) { return db_ && Exec("COMMIT", error); }

void Journal::Rollback() {
  // Autocommit is off while a transaction is open, so this does nothing after a successful Commit
  // or without a Begin.
  if (db_ && !sqlite3_get_autocommit(db_)) Exec("ROLLBACK", nullptr);
}

// Stores all events or none, and gives them a shared op, the id of the first row. If three rows
// get ids 41, 42 and 43, each has op 41. On success the caller's events hold their ids, op and
// time.
bool Journal::Record(std::vector<JournalEvent>* events, std::string* error) {
  if (!db_) {
    if (error) *error = "the journal is not open";
    return false;
  }
  if (events->empty()) return true;
  // A savepoint nests inside a transaction of the caller; with none open it starts one, and its
  // RELEASE commits.
  if (!Exec("SAVEPOINT record_events", error)) return false;
  Statement insert(db_,
                   "INSERT INTO events (op, time, point, kind, field, old_value, new_value, "
                   "old_cents, new_cents, source, note, reverses) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  Statement set_op(db_, "UPDATE events SET op = ?1 WHERE id = ?1");
  bool ok = insert.ok() && set_op.ok();
  // Taken once, so that events without a time of their own all get the same one.
  const std::string now = LocalTimeText();
  int64_t op = 0;
  for (JournalEvent& e : *events) {
    if (!ok) break;
    if (e.time.empty()) e.time = now;
    // A statement that has been stepped must be reset before SQLite accepts new bindings.
    sqlite3_reset(insert.get());
    insert.Int(1, op);  // the first row gets its own id below
    BindEvent(&insert, 2, e);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) {
      ok = false;
      break;
    }
    e.id = sqlite3_last_insert_rowid(db_);
    if (op == 0) {
      op = e.id;
      // The id is known only after the insert, so the first row went in with op 0 and is corrected
      // here. Later rows get the right op directly.
      set_op.Int(1, op);
      ok = sqlite3_step(set_op.get()) == SQLITE_DONE;
    }
    e.op = op;
  }
  if (!ok) {
    if (error) *error = SqlError(db_, path_ + ": the journal cannot be written");
    // ROLLBACK TO undoes the rows but leaves the savepoint open; the RELEASE removes it, so the
    // caller's transaction can go on.
    Exec("ROLLBACK TO record_events; RELEASE record_events", nullptr);
    // The rows are gone, so their ids must not remain in the caller's events.
    for (JournalEvent& e : *events) e.id = e.op = 0;
    return false;
  }
  return Exec("RELEASE record_events", error);
}

// Gives the matching events in the order of their ids. Empty texts and zeros in the filter set no
// condition, so an empty filter returns the whole journal. After a read error, out may hold the
// rows read so far.
bool Journal::Query(const JournalFilter& filter, std::vector<JournalEvent>* out,
                    std::string* error) {
  out->clear();
  if (!db_) {
    if (error) *error = "the journal is not open";
    return false;
  }
  // Only the conditions that are set, each a parameter, so that SQLite can
  // answer one point's or one change's events from an index.
  std::string sql =
      "SELECT id, op, time, point, kind, field, old_value, new_value, old_cents, "
      "new_cents, source, note, reverses FROM events";
  // The first condition gets WHERE and the following ones AND: with kind and op set, the text ends
  // in "WHERE kind = ?3 AND op = ?5 ORDER BY id".
  const char* glue = " WHERE ";
  auto where = [&](const char* condition) {
    sql += glue;
    sql += condition;
    glue = " AND ";
  };
  if (!filter.point.empty()) where("point = ?1");
  // Times are compared as texts and the limit itself is included, so since has to be written in
  // the form of the stored times.
  if (!filter.since.empty()) where("time >= ?2");
  if (!filter.kind.empty()) where("kind = ?3");
  if (filter.id != 0) where("id = ?4");
  if (filter.op != 0) where("op = ?5");
  if (filter.reverses != 0) where("reverses = ?6");
  sql += " ORDER BY id";
  Statement q(db_, sql.c_str());
  if (!q.ok()) {
    if (error) *error = SqlError(db_, path_);
    return false;
  }
  // Numbered parameters that the text does not use are ignored by SQLite.
  if (!filter.point.empty()) q.Text(1, filter.point);
  if (!filter.since.empty()) q.Text(2, filter.since);
  if (!filter.kind.empty()) q.Text(3, filter.kind);
  if (filter.id != 0) q.Int(4, filter.id);
  if (filter.op != 0) q.Int(5, filter.op);
  if (filter.reverses != 0) q.Int(6, filter.reverses);
  int rc;
  while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
    JournalEvent e;
    e.id = sqlite3_column_int64(q.get(), 0);
    e.op = sqlite3_column_int64(q.get(), 1);
    e.time = q.ColText(2);
    e.point = q.ColText(3);
    e.kind = q.ColText(4);
    e.field = q.ColText(5);
    e.old_value = q.ColText(6);
    e.new_value = q.ColText(7);
    e.old_cents = q.ColOptInt(8);
    e.new_cents = q.ColOptInt(9);
    e.source = q.ColText(10);
    e.note = q.ColText(11);
    e.reverses = sqlite3_column_int64(q.get(), 12);
    out->push_back(std::move(e));
  }
  if (rc != SQLITE_DONE) {
    if (error) *error = SqlError(db_, path_ + ": the journal cannot be read");
    return false;
  }
  return true;
}

// Parks events under commit_id without giving them an id or op; those come when CompletePending
// passes them to Record. All are stored or none.
bool Journal::RecordPending(const std::string& commit_id, std::vector<JournalEvent>* events,
                            std::string* error) {
  if (!db_) {
    if (error) *error = "the journal is not open";
    return false;
  }
  if (events->empty()) return true;
  // Kept with each row so that DiscardStalePending can tell whether the process that left it is
  // still running.
  const long pid = static_cast<long>(getpid());
  if (!Exec("SAVEPOINT record_pending", error)) return false;
  Statement insert(db_,
                   "INSERT INTO pending_events (commit_id, pid, seq, time, point, kind, field, "
                   "old_value, new_value, old_cents, new_cents, source, note, reverses) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
  bool ok = insert.ok();
  const std::string now = LocalTimeText();
  int64_t seq = 0;
  for (JournalEvent& e : *events) {
    if (!ok) break;
    if (e.time.empty()) e.time = now;
    sqlite3_reset(insert.get());
    insert.Text(1, commit_id);
    insert.Int(2, pid);
    // Numbers the events from 0, so that CompletePending reads them back in this order and the
    // first one supplies the op.
    insert.Int(3, seq++);
    BindEvent(&insert, 4, e);
    ok = sqlite3_step(insert.get()) == SQLITE_DONE;
  }
  if (!ok) {
    if (error) *error = SqlError(db_, path_ + ": the journal cannot be written");
    Exec("ROLLBACK TO record_pending; RELEASE record_pending", nullptr);
    return false;
  }
  return Exec("RELEASE record_pending", error);
}

// Copying into events and deleting from pending_events share one savepoint, so a failure leaves
// the pending rows as they were. An unknown or already completed commit_id succeeds with moved at
// 0.
bool Journal::CompletePending(const std::string& commit_id, int* moved, std::string* error) {
  if (moved) *moved = 0;
  if (!db_) {
    if (error) *error = "the journal is not open";
    return false;
  }
  if (!Exec("SAVEPOINT complete_pending", error)) return false;
  std::vector<JournalEvent> events;
  bool ok;
  {
    Statement q(db_,
                "SELECT time, point, kind, field, old_value, new_value, old_cents, new_cents, "
                "source, note, reverses FROM pending_events WHERE commit_id = ?1 ORDER BY seq");
    ok = q.ok();
    if (ok) {
      q.Text(1, commit_id);
      int rc;
      while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
        JournalEvent e;
        e.time = q.ColText(0);
        e.point = q.ColText(1);
        e.kind = q.ColText(2);
        e.field = q.ColText(3);
        e.old_value = q.ColText(4);
        e.new_value = q.ColText(5);
        e.old_cents = q.ColOptInt(6);
        e.new_cents = q.ColOptInt(7);
        e.source = q.ColText(8);
        e.note = q.ColText(9);
        e.reverses = sqlite3_column_int64(q.get(), 10);
        events.push_back(std::move(e));
      }
      ok = rc == SQLITE_DONE;
    }
  }
  if (!ok && error) *error = SqlError(db_, path_ + ": the journal cannot be read");
  // The rows carry the time set by RecordPending, and Record fills in empty times only, so events
  // keep the time of the change and not that of the move.
  if (ok) ok = Record(&events, error);
  if (ok) {
    Statement del(db_, "DELETE FROM pending_events WHERE commit_id = ?1");
    del.Text(1, commit_id);
    ok = del.ok() && sqlite3_step(del.get()) == SQLITE_DONE;
    if (!ok && error) *error = SqlError(db_, path_ + ": the journal cannot be written");
  }
  if (!ok) {
    Exec("ROLLBACK TO complete_pending; RELEASE complete_pending", nullptr);
    return false;
  }
  if (!Exec("RELEASE complete_pending", error)) return false;
  // Set after the release, so moved stays 0 on every failure.
  if (moved) *moved = static_cast<int>(events.size());
  return true;
}

bool Journal::IsCommitted(const std::string& commit_id, bool* committed, std::string* error) {
  *committed = false;
  if (!db_) {
    if (error) *error = "the journal is not open";
    return false;
  }
  Statement q(db_, "SELECT 1 FROM record_commits WHERE commit_id = ?1");
  if (!q.ok()) {
    if (error) *error = SqlError(db_, path_ + ": the journal cannot be read");
    return false;
  }
  q.Text(1, commit_id);
  // A row means the commit is marked, DONE without a row that it is not; anything else is an error
  // and leaves committed false.
  const int rc = sqlite3_step(q.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    if (error) *error = SqlError(db_, path_ + ": the journal cannot be read");
    return false;
  }
  *committed = rc == SQLITE_ROW;
  return true;
}

// Makes recording repeatable: a commit_id already marked returns true with recorded false and
// leaves events untouched. Mark and events share a savepoint, so a failed Record also removes the
// mark and a retry starts afresh.
bool Journal::RecordCommitted(const std::string& commit_id, std::vector<JournalEvent>* events,
                              bool* recorded, std::string* error) {
  if (recorded) *recorded = false;
  if (!db_) {
    if (error) *error = "the journal is not open";
    return false;
  }
  if (!Exec("SAVEPOINT record_committed", error)) return false;
  bool ok;
  bool fresh = false;
  {
    Statement mark(db_,
                   "INSERT OR IGNORE INTO record_commits (commit_id, time) VALUES (?1, kvx_now())");
    ok = mark.ok();
    if (ok) {
      mark.Text(1, commit_id);
      ok = sqlite3_step(mark.get()) == SQLITE_DONE;
      // An insert that was ignored changes no row, so a count of 1 means that this call set the
      // mark.
      fresh = ok && sqlite3_changes(db_) == 1;
    }
  }
  if (!ok && error) *error = SqlError(db_, path_ + ": the journal cannot be written");
  // Record has a savepoint of its own inside this one.
  if (ok && fresh) ok = Record(events, error);
  if (!ok) {
    Exec("ROLLBACK TO record_committed; RELEASE record_committed", nullptr);
    return false;
  }
  if (!Exec("RELEASE record_committed", error)) return false;
  if (recorded) *recorded = fresh;
  return true;
}

// Having no rows for commit_id is a success too.
bool Journal::DiscardPending(const std::string& commit_id, std::string* error) {
  if (!db_) {
    if (error) *error = "the journal is not open";
    return false;
  }
  Statement del(db_, "DELETE FROM pending_events WHERE commit_id = ?1");
  del.Text(1, commit_id);
  if (del.ok() && sqlite3_step(del.get()) == SQLITE_DONE) return true;
  if (error) *error = SqlError(db_, path_ + ": the journal cannot be written");
  return false;
}

// Drops pending events left by processes that no longer run, except those of keep. Without a
// transaction of the caller each discard stands by itself, so after a failure dropped counts what
// was already removed.
bool Journal::DiscardStalePending(const std::string& keep, int* dropped, std::string* error) {
  if (dropped) *dropped = 0;
  if (!db_) {
    if (error) *error = "the journal is not open";
    return false;
  }
  // Collected first and deleted afterwards, so that the table does not change under the running
  // SELECT.
  std::vector<std::pair<std::string, int>> stale;
  {
    Statement q(db_, "SELECT commit_id, pid, count(*) FROM pending_events GROUP BY commit_id, pid");
    if (!q.ok()) {
      if (error) *error = SqlError(db_, path_ + ": the journal cannot be read");
      return false;
    }
    while (sqlite3_step(q.get()) == SQLITE_ROW) {
      const std::string id = q.ColText(0);
      if (id == keep || OtherProcessRuns(static_cast<long>(sqlite3_column_int64(q.get(), 1))))
        continue;
      // The count is the number of events, not of commits: a stale commit with three rows adds 3
      // to dropped.
      stale.emplace_back(id, sqlite3_column_int(q.get(), 2));
    }
  }
  for (const auto& [id, count] : stale) {
    if (!DiscardPending(id, error)) return false;
    if (dropped) *dropped += count;
  }
  return true;
}

}  // namespace kvx
