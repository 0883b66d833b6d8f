#include "kvx_admin/edit_session.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include <sys/stat.h>

#include "kvx_i18n.h"
#include "kvx_admin/export.h"
#include "kvx_point_names.h"
#include "kvx_record_log.h"
#include "kvx_recovery.h"
#include "kvx_undo.h"
#include "kvxsub.h"
#include "kvx_text.h"

namespace kvx {

bool EditSession::Lock(const std::string& dir, bool wait, int* code, std::string* error,
                       std::vector<std::string>* recovered) {
  // Another user than the installation's owner would leave files of its own
  // behind that the service cannot read.
  if (std::string refusal = InstallationOwnerRefusal(dir, "kvx ..."); !refusal.empty()) {
    *code = kExitCannotOpen;
    *error = Format(_("%s; nothing was changed"), refusal.c_str());
    return false;
  }
  switch (locks_.Acquire(dir, wait, error)) {
    case LockResult::kHeld:
      break;
    case LockResult::kBusy:
      *code = kExitBusy;
      *error += _("; nothing was changed (try again later)");
      return false;
    case LockResult::kFailed:
      *code = kExitCannotOpen;
      return false;
  }
  // A save that a crash interrupted is completed before anything is read.
  if (!RecoverOnOpen(dir, true, recovered, error)) {
    locks_.Release();
    *code = kExitFailed;
    *error += _("; nothing was changed");
    return false;
  }
  ReportRecovery(*recovered);
  return true;
}

bool EditSession::Open(const std::string& dir, bool wait, int* code, std::string* error,
                       bool may_be_empty) {
  std::vector<std::string> recovered;
  if (!Lock(dir, wait, code, error, &recovered)) return false;
  loaded_ = LoadStore(dir, &store_, error);
  if (loaded_)
    for (const std::string& line : recovered) LogLine(store_, line);
  if (!loaded_) {
    if (!may_be_empty) {
      locks_.Release();
      *code = kExitFailed;
      return false;
    }
    store_ = Store();
    store_.dir = dir;
    error->clear();
  }
  before_ = store_;
  for (size_t i = 0; i < store_.points.size(); ++i) positions_.push_back(i);
  return true;
}

bool EditSession::OpenPoint(const std::string& dir, std::string_view spec, bool wait, int* code,
                            std::string* error) {
  std::optional<std::string> node_aka;  // the setup is read before the first point
  return OpenOne(
      dir, wait, code, error,
      [&](const _TPointstruct& p) {
        if (!node_aka) node_aka = FieldString(store_.setup.mailaka);
        return PointFitsSpec(p, *node_aka, spec);
      },
      [&](const std::vector<_TPointstruct>& fits) {
        return FindPoint(fits, FieldText(store_.setup.mailaka), spec);
      });
}

bool EditSession::OpenPointWithAddress(const std::string& dir, std::string_view address,
                                       bool wait, int* code, std::string* error) {
  return OpenOne(
      dir, wait, code, error,
      [&](const _TPointstruct& p) { return FieldText(p.mailaka) == address; },
      [&](const std::vector<_TPointstruct>& fits) {
        PointLookup found;
        if (fits.empty()) {
          found.outcome = PointLookup::kUnknown;
          found.message = "no point with the address \"" + std::string(address) + "\"";
        } else {
          found.outcome = PointLookup::kFound;
          found.index = 0;
        }
        return found;
      });
}

bool EditSession::OpenOne(
    const std::string& dir, bool wait, int* code, std::string* error,
    const std::function<bool(const _TPointstruct&)>& keep,
    const std::function<PointLookup(const std::vector<_TPointstruct>&)>& select) {
  std::vector<std::string> recovered;
  if (!Lock(dir, wait, code, error, &recovered)) return false;
  std::vector<_TPointstruct> fits;
  std::vector<size_t> where;
  if (!LoadStoreButPoints(dir, &store_, error) ||
      !ReadPointsWhere(&store_, keep, &fits, error, &where)) {
    locks_.Release();
    *code = kExitFailed;
    return false;
  }
  for (const std::string& line : recovered) LogLine(store_, line);
  const PointLookup found = select(fits);
  if (found.outcome != PointLookup::kFound) {
    locks_.Release();
    *code = kExitRefused;
    *error = found.message;
    return false;
  }
  store_.points = {fits[found.index]};
  positions_ = {where[found.index]};
  one_point_ = true;
  loaded_ = true;
  before_ = store_;
  return true;
}

void EditSession::LogLine(const Store& store, const std::string& text) {
  if (!store.setup.log_on) return;
  const std::string path = FieldString(store.setup.log_path);
  // One entry in the log's own format, without the separator that opening
  // a TLog writes for a new run.
  TLog stamp(path.c_str());
  char head[32];
  stamp.GetTime(head, 2);
  std::string line = std::string(head) + " KVX " + text.substr(0, 276) + "\n";
  FILE* f = std::fopen(path.c_str(), "a");
  if (f != nullptr) GiveToOwnerOf(fileno(f), DirectoryOf(path));
  if (f == nullptr) {
    Console::Out().Flush();
    std::fprintf(stderr, "kvx: warning: %s: the log cannot be written\n", path.c_str());
    return;
  }
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

namespace {

// At most this many records are changed in place; a change of more (an
// import, a mass edit) writes the whole file.
constexpr size_t kMaxInPlace = 256;

// The records of the point database that a change of `before` into `after`
// replaces, when it can be written in place: the same database at the same
// path with the same number of records as the file on disk holds, every
// changed point keeping its address (its journal events are its own), at
// least one and not too many changed. False otherwise.
bool InPlaceChanges(const Store& before, const Store& after, bool one_point,
                    std::vector<size_t>* changed) {
  changed->clear();
  if (before.points.size() != after.points.size() || before.PointPath() != after.PointPath() ||
      before.db_header_value != after.db_header_value) {
    return false;
  }
  // A session of one point holds no others to compare the file with; the
  // record's old bytes are checked when it is written.
  struct stat st;
  const uint64_t size =
      KVX_FILE_HEADER_SIZE + 4 + uint64_t{sizeof(_TPointstruct)} * before.points.size();
  if (!one_point &&
      (stat(before.PointPath().c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != size))
    return false;
  for (size_t i = 0; i < before.points.size(); ++i) {
    if (std::memcmp(&before.points[i], &after.points[i], sizeof(_TPointstruct)) == 0) continue;
    if (changed->size() == kMaxInPlace ||
        PointAddressText(before.points[i]) != PointAddressText(after.points[i]))
      return false;
    changed->push_back(i);
  }
  return !changed->empty();
}

// The end of a commit: the undo set kept when the change was decided, the
// log line written when it was made.
bool Conclude(const Store& store, UndoSet* undo, bool written, bool decided,
              const std::string& log_text, int* code, std::string* error) {
  if (!written) {
    *error = Format(_("cannot write %s"), error->c_str());
    if (decided) {
      undo->Finish(nullptr);
    } else {
      *error += _("; nothing was changed");
    }
    return false;
  }
  std::string undo_error;
  if (!undo->Finish(&undo_error)) {
    Console::Out().Flush();
    std::fprintf(stderr, "kvx: warning: no undo copy was kept: %s\n", undo_error.c_str());
  }
  EditSession::LogLine(store, log_text);
  *code = kExitOk;
  return true;
}

}  // namespace

bool EditSession::CommitInPlace(const std::vector<size_t>& changed, const std::string& log_text,
                                int* code, std::string* error) {
  std::vector<JournalEvent> events;
  std::vector<RecordChange> records;
  for (size_t i : changed) {
    const _TPointstruct& was = before_.points[i];
    const _TPointstruct& now = store_.points[i];
    for (JournalEvent& e : PointChanges(&was, &now, kind_, source_, note_)) {
      e.reverses = reverses_;
      events.push_back(std::move(e));
    }
    RecordChange c;
    c.offset = KVX_FILE_HEADER_SIZE + 4 + uint64_t{sizeof(_TPointstruct)} * positions_[i];
    c.old_bytes.assign(reinterpret_cast<const char*>(&was), sizeof was);
    c.new_bytes.assign(reinterpret_cast<const char*>(&now), sizeof now);
    records.push_back(std::move(c));
  }
  Journal journal;
  if (!events.empty() && !journal.Open(Journal::PathIn(store_.dir), error)) {
    *error += _("; nothing was changed");
    return false;
  }
  const std::string path = store_.PointPath();
  UndoSet undo;
  if (!undo.BeginRecords(store_.dir, path, records, source_, error)) {
    *error = Format(_("the undo copy cannot be made: %s; nothing was changed"), error->c_str());
    return false;
  }
  bool decided = false;
  const bool written =
      WriteRecordsInPlace(store_.dir, path, records, &journal, &events, &decided, error);
  undo.NoteLetters(letters_);
  if (!Conclude(store_, &undo, written, decided, log_text, code, error)) return false;
  RewriteExportsOfAll();
  return true;
}

void EditSession::RewriteExportsOfAll() {
  if (!one_point_) {
    RewriteExports(store_);
    return;
  }
  // The exports list every point: read them all, but only when an export
  // is wanted at all.
  ExportSettings settings;
  std::string error;
  if (LoadExportSettings(store_.dir, &settings, &error) && !settings.AnyWanted()) return;
  Store all;
  if (LoadStore(store_.dir, &all, &error)) {
    RewriteExports(all);
  } else {
    Console::Out().Flush();
    std::fprintf(stderr, "kvx: warning: the exports were not rewritten: %s\n", error.c_str());
  }
}

bool EditSession::Commit(const DataFiles& files, const std::string& log_text, int* code,
                         std::string* error) {
  *code = kExitFailed;
  // A change of a few points writes their records, not the whole database.
  if (files.points && !files.setup && !files.nets && !files.keywords && loaded_) {
    std::vector<size_t> changed;
    if (InPlaceChanges(before_, store_, one_point_, &changed))
      return CommitInPlace(changed, log_text, code, error);
  }
  if (one_point_) {
    // The session read one point: only that record can be written, and
    // only when it keeps its address (no other is there to compare with).
    if (files.setup || files.nets || files.keywords ||
        (store_.points.size() == 1 &&
         PointAddressText(store_.points[0]) != PointAddressText(before_.points[0]))) {
      *error = _("a session of one point changes that point's fields only; nothing was changed");
      return false;
    }
    LogLine(store_, log_text);  // nothing changed
    *code = kExitOk;
    return true;
  }
  std::vector<JournalEvent> events;
  if (files.points) {
    events = PointListChanges(before_.points, store_.points, kind_, source_, note_);
    for (JournalEvent& e : events) e.reverses = reverses_;
  }
  // A change without money events (the setup, the networks) needs no
  // journal; one with them is not made when the journal cannot take them.
  Journal journal;
  if (!events.empty() && !journal.Open(Journal::PathIn(store_.dir), error)) {
    *error += _("; nothing was changed");
    return false;
  }
  std::vector<std::string> paths;
  if (files.setup) paths.push_back(store_.SetupPath());
  if (files.nets) paths.push_back(store_.NetPath());
  if (files.keywords) paths.push_back(store_.KeywordPath());
  if (files.points) {
    paths.push_back(store_.PointPath());
    // An import may move the point database: the old file stays as it was,
    // and undo brings back the setup that names it.
  }
  UndoSet undo;
  if (!undo.Begin(store_.dir, paths, source_, error)) {
    *error = Format(_("the undo copy cannot be made: %s; nothing was changed"), error->c_str());
    return false;
  }
  // All files and the journal's events as one commit: a crash at any point
  // leaves the old files without the events or, once the next program has
  // opened the installation, the new files with all of them.
  std::vector<std::pair<std::string, std::string>> contents;
  if (files.setup) contents.emplace_back(store_.SetupPath(), SetupFileBytes(store_));
  if (files.nets) contents.emplace_back(store_.NetPath(), NetFileBytes(store_));
  if (files.keywords) contents.emplace_back(store_.KeywordPath(), KeywordFileBytes(store_));
  if (files.points) contents.emplace_back(store_.PointPath(), PointFileBytes(store_));
  bool decided = false;
  const bool written = WriteFilesWithEvents(store_.dir, contents, &journal, &events, &decided, error);
  undo.NoteLetters(letters_);
  if (!Conclude(store_, &undo, written, decided, log_text, code, error)) return false;
  if (files.points || files.setup) RewriteExports(store_);
  return true;
}

namespace {

// The point list once `contents` (path, bytes) replace their files: the
// database the (new) setup names, from `contents` or as it is on disk.
bool PointsAfter(const Store& before,
                 const std::vector<std::pair<std::string, std::string>>& contents,
                 std::vector<_TPointstruct>* points) {
  auto replaced = [&contents](const std::string& path) -> const std::string* {
    for (const auto& [p, bytes] : contents)
      if (p == path) return &bytes;
    return nullptr;
  };
  Store after;
  after.dir = before.dir;
  after.setup = before.setup;
  if (const std::string* setup = replaced(before.SetupPath())) {
    if (setup->size() < sizeof after.setup) return false;
    std::memcpy(&after.setup, setup->data(), sizeof after.setup);
  }
  std::string bytes;
  if (const std::string* db = replaced(after.PointPath())) {
    bytes = *db;
  } else if (!ReadFileBytes(after.PointPath(), &bytes)) {
    return false;
  }
  return ParsePointFileBytes(bytes, &after.db_header_value, points);
}

}  // namespace

bool UndoLastChange(EditSession* session, const std::string& source, bool force,
                    UndoReport* report, int* code, std::string* error, std::string* warning) {
  // The files before and after go to the journal like any other change of
  // the money, in the same commit as the files.
  const std::string dir = session->store().dir;
  *code = kExitFailed;
  Journal journal;
  if (!journal.Open(Journal::PathIn(dir), error)) {
    *error += _("; nothing was changed");
    return false;
  }
  bool unknown_after = false;
  const UndoEventsFor events_for =
      [&](const std::vector<std::pair<std::string, std::string>>& contents) {
        std::vector<_TPointstruct> after;
        if (!session->loaded()) return std::vector<JournalEvent>();
        if (!PointsAfter(session->before(), contents, &after)) {
          unknown_after = true;
          return std::vector<JournalEvent>();
        }
        return PointListChanges(session->before().points, after, journal_kind::kUndo, source,
                                "undid: " + report->command + " of " + report->time);
      };
  switch (RestoreLastUndo(dir, force, report, error, &journal, events_for)) {
    case UndoOutcome::kNothing:
      *code = kExitRefused;
      *error = _("there is nothing to undo");
      return false;
    case UndoOutcome::kChanged: {
      std::string files;
      for (const std::string& f : report->changed) files += "\n  " + f;
      *code = kExitRefused;
      *error = Format(_("the last change (%s, %s) is not undone: these files changed since, and "
                        "putting them back would lose that:%s\n--force undoes it anyway"),
                      report->command.c_str(), ReadersDate(report->time).c_str(), files.c_str());
      return false;
    }
    case UndoOutcome::kFailed:
      return false;
    case UndoOutcome::kRestored:
      break;
  }
  if (unknown_after) {
    *warning = _("the journal could not record the undo: the point database it puts back cannot "
                 "be read");
  }
  Store after;
  std::string load_error;
  const bool loaded = LoadStore(dir, &after, &load_error);
  EditSession::LogLine(loaded ? after : session->store(),
                       source + ": " + report->command + " of " + report->time);
  if (loaded) RewriteExports(after);
  *code = kExitOk;
  return true;
}

}  // namespace kvx
