/*
 * Carries password switchings at the robots across runs, so that an interrupted one can be taken
 * up again. The constructor loads the open rows and the addresses already told; CloseCompleted
 * closes those whose password the point already has. Serve selects the point that Find, and
 * through it Pending, WasTold and Told, work on, so it must come before them and before Begin.
 * Complete only collects ids in state->passive_done, and ClosePassiveSwitchings closes their rows
 * later.
 */
#include "passive_record.h"


#include <algorithm>

#include "batch_journal.h"
#include "kvx_point_names.h"
#include "letter_record.h"
#include "kvx_sql_statement.h"
#include "kvx_text.h"

namespace {

using Query = kvx::SqlStatement;

// Unlike RecordsFailed this leaves the run's letters going: it serves failed closings, where the
// row just stays open for a later run.
void Report(TBatchState* state, const std::string& error) {
  const std::string text = "Journal nicht geschrieben: " + error;
  kvx::Say("%s\n", text.c_str());
  if (state->log) state->log->Write(text.c_str(), 1);
}

std::string SwitchingKey(int64_t id) { return "\tswitching " + std::to_string(id); }

// The point's password field at `robot` (as the library names it).
std::string CurrentPassword(const _TPointstruct& p, const std::string& robot) {
  // Any name other than FILEROBOT selects the mail password.
  return robot == "FILEROBOT" ? kvx::FieldString(p.pwfile) : kvx::FieldString(p.pwmail);
}

bool CloseSwitching(TBatchState* state, kvx::Journal* journal, int64_t id) {
  // The password is blanked in the same statement that closes the row, so a closed switching keeps
  // none. An id without a row also ends in SQLITE_DONE and counts as closed.
  Query q(journal->db(),
          "UPDATE passive_switches SET password = '',"
          " closed = kvx_now() WHERE id = ?1");
  if (q.Int(1, id).Step() != SQLITE_DONE) {
    Report(state, q.error());
    return false;
  }
  return true;
}

}  // namespace

PassiveRecord::PassiveRecord(TBatchState* state) : state_(state) {
  kvx::Journal* journal = RunJournal(state);
  if (journal == nullptr) {
    // A preview of an installation without a journal: nothing was begun.
    usable_ = state->journal_read_only;
    return;
  }
  // The id order matters: Find walks the list backwards to meet the latest switching first.
  Query q(journal->db(),
          "SELECT id, point, name, robot, password FROM passive_switches"
          " WHERE closed IS NULL ORDER BY id");
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    Switching s;
    s.id = q.ColInt(0);
    s.point = q.ColText(1);
    s.name = q.ColText(2);
    s.robot = q.ColText(3);
    s.password = q.ColText(4);
    open_.push_back(std::move(s));
  }
  if (rc != SQLITE_DONE) {
    RecordsFailed(state, q.error());
    return;
  }
  Query told(journal->db(),
             "SELECT r.switch, r.aka FROM robot_requests r"
             " JOIN passive_switches s ON s.id = r.switch WHERE s.closed IS NULL");
  while ((rc = told.Step()) == SQLITE_ROW) {
    const int64_t id = told.ColInt(0);
    for (Switching& s : open_) {
      if (s.id == id) s.told.insert(told.ColText(1));
    }
  }
  if (rc != SQLITE_DONE) {
    RecordsFailed(state, told.error());
    // With the told addresses incomplete, uplinks could be asked again, so the switchings are
    // dropped too.
    open_.clear();
    return;
  }
  usable_ = true;
}

bool PassiveRecord::HasOpen(const _TPointstruct& point) const {
  const std::string address = kvx::PointAddressText(point), name = kvx::PointDisplayName(point);
  return std::any_of(open_.begin(), open_.end(), [&](const Switching& s) {
    // Both must match, so a new point under an old address does not inherit its switchings.
    return s.point == address && s.name == name;
  });
}

void PassiveRecord::CloseCompleted(const TPointList& points) {
  if (open_.empty() || state_->journal_read_only) return;
  for (const _TPointstruct& p : points) {
    const std::string address = kvx::PointAddressText(p), name = kvx::PointDisplayName(p);
    for (Switching& s : open_) {
      if (s.id == 0 || s.point != address || s.name != name) continue;
      // The point already has the recorded password, so the switching is finished. Id 0 marks it
      // for the erase after the loops; when Close fails, the id and the entry stay.
      if (CurrentPassword(p, s.robot) == s.password && Close(s.id)) s.id = 0;
    }
  }
  open_.erase(std::remove_if(open_.begin(), open_.end(), [](const Switching& s) { return s.id == 0; }),
              open_.end());
}

bool PassiveRecord::Close(int64_t id) {
  kvx::Journal* journal = RunJournal(state_);
  return journal != nullptr && CloseSwitching(state_, journal, id);
}

void PassiveRecord::Serve(const _TPointstruct& point) {
  point_ = kvx::PointAddressText(point);
  name_ = kvx::PointDisplayName(point);
}

void PassiveRecord::Complete(const _TPointstruct& point) {
  Serve(point);
  for (const Switching& s : open_) {
    // The row stays open until ClosePassiveSwitchings, so a run that ends before then leaves it
    // for the next one to find.
    if (s.id != 0 && s.point == point_ && s.name == name_) state_->passive_done.push_back(s.id);
  }
}

// The pointer leads into open_, so a later Begin, which appends to it, can invalidate it.
PassiveRecord::Switching* PassiveRecord::Find(const char* robot) {
  // The latest switching of the point at the robot.
  for (auto s = open_.rbegin(); s != open_.rend(); ++s) {
    if (s->point == point_ && s->name == name_ && s->robot == robot) return &*s;
  }
  return nullptr;
}

std::string PassiveRecord::Pending(const char* robot) {
  const Switching* s = Find(robot);
  return s ? s->password : std::string();
}

// The row is written before the entry joins open_, so on failure the list is unchanged and the
// caller gets false. A preview keeps the entry in memory only.
bool PassiveRecord::Begin(const char* robot, const std::string& password) {
  Switching s;
  s.point = point_;
  s.name = name_;
  s.robot = robot;
  s.password = password;
  if (!state_->journal_read_only) {
    kvx::Journal* journal = RunJournal(state_);
    if (journal == nullptr) return false;
    Query q(journal->db(),
            "INSERT INTO passive_switches (point, name, robot, password, begun)"
            " VALUES (?1, ?2, ?3, ?4, kvx_now())");
    if (q.Text(1, s.point).Text(2, s.name).Text(3, s.robot).Text(4, password).Step() !=
        SQLITE_DONE) {
      RecordsFailed(state_, q.error());
      return false;
    }
    // Holds the connection's latest insert, so it is read before any other statement can add a
    // row.
    s.id = sqlite3_last_insert_rowid(journal->db());
  }
  open_.push_back(std::move(s));
  return true;
}

// For FILEROBOT and switching 7 the key is a tab, "robot request FILEROBOT ", the address, a tab
// and "switching 7". The id keeps requests of different switchings apart.
std::string PassiveRecord::RequestKey(const char* robot, const _netaddr& aka) {
  const Switching* s = Find(robot);
  return "\trobot request " + std::string(robot) + " " + kvx::FormatAddress(aka) +
         (s ? SwitchingKey(s->id) : std::string());
}

// Takes the lowest id: with 12 and 15 open the text names 12, and it stays the same when a
// switching with a higher id joins them.
std::string PassiveRecord::Occasion(const _TPointstruct& point) const {
  const std::string address = kvx::PointAddressText(point), name = kvx::PointDisplayName(point);
  int64_t first = 0;
  for (const Switching& s : open_) {
    if (s.id != 0 && s.point == address && s.name == name && (first == 0 || s.id < first))
      first = s.id;
  }
  return first == 0 ? std::string() : SwitchingKey(first);
}

bool PassiveRecord::WasTold(const char* robot, const _netaddr& aka) {
  const Switching* s = Find(robot);
  if (s == nullptr) return false;
  if (s->told.count(kvx::FormatAddress(aka)) != 0) return true;
  // Written by a run that could not note it (a crash, a full disk): the
  // request is in the area under the identity recorded before it.
  if (!IntendedLetterInArea(state_, point_, RequestKey(robot, aka), std::string())) return false;
  // A point address has its own node as uplink: 2:240/100.5 gives 2:240/100.0. Other addresses are
  // looked up in the nets.
  const _netaddr uplink = aka.point != 0 ? _netaddr{aka.zone, aka.net, aka.node, 0}
                                         : dll_SearchUplink(aka, &state_->nets);
  // Noting it now lets the next call return at the set above without searching the area.
  Told(robot, aka, uplink);
  return true;
}

void PassiveRecord::Told(const char* robot, const _netaddr& aka, const _netaddr& uplink) {
  Switching* s = Find(robot);
  if (s == nullptr) return;
  // Entered before the journal is tried, so this run counts the address as told even when the row
  // fails.
  s->told.insert(kvx::FormatAddress(aka));
  if (s->id == 0 || state_->journal_read_only) return;
  // Not kept: a repeat asks this uplink once more, with the same password.
  kvx::Journal* journal = RunJournal(state_);
  if (journal == nullptr) return;
  Query q(journal->db(),
          "INSERT OR IGNORE INTO robot_requests (switch, aka, uplink, time)"
          " VALUES (?1, ?2, ?3, kvx_now())");
  if (q.Int(1, s->id).Text(2, kvx::FormatAddress(aka)).Text(3, kvx::FormatAddress(uplink)).Step() !=
      SQLITE_DONE) {
    RecordsFailed(state_, q.error());
  }
}

void ClosePassiveSwitchings(TBatchState* state) {
  if (state->passive_done.empty() || state->journal_read_only) return;
  kvx::Journal* journal = RunJournal(state);
  if (journal != nullptr) {
    // One failed closing does not stop the others. Its id is dropped below all the same, but the
    // row stays open and CloseCompleted can close it in a later run.
    for (int64_t id : state->passive_done) CloseSwitching(state, journal, id);
  }
  state->passive_done.clear();
}
