// The journal's schema, one step per version. A step is never changed once
// it has been released; a new table or column is a new step at the end.
#include "kvx_journal.h"

namespace kvx {

const std::vector<JournalMigration>& JournalMigrations() {
  static const std::vector<JournalMigration> steps = {
      {"money events",
       "CREATE TABLE events ("
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
       "  op INTEGER NOT NULL,"
       "  time TEXT NOT NULL,"
       "  point TEXT NOT NULL,"
       "  kind TEXT NOT NULL,"
       "  field TEXT NOT NULL,"
       "  old_value TEXT NOT NULL,"
       "  new_value TEXT NOT NULL,"
       "  old_cents INTEGER,"
       "  new_cents INTEGER,"
       "  source TEXT NOT NULL,"
       "  note TEXT NOT NULL DEFAULT '',"
       "  reverses INTEGER REFERENCES events(id)"
       ");"
       "CREATE INDEX events_point_time ON events(point, time);"
       "CREATE INDEX events_time ON events(time);"
       "CREATE INDEX events_op ON events(op);"
       "CREATE INDEX events_reverses ON events(reverses);"},
      {"letters of the daily run",
       // One row per letter the day's jobs wrote, recorded as soon as it is
       // written: a run after a crash skips the letters already sent.
       "CREATE TABLE letters ("
       "  day TEXT NOT NULL,"
       "  point TEXT NOT NULL,"
       "  letter TEXT NOT NULL,"
       "  time TEXT NOT NULL,"
       "  PRIMARY KEY (day, point, letter)"
       ");"},
      {"daily snapshots",
       // The point system as the daily run left it, one row per day: points
       // per dunning stage and the money sums in cents (NULL: beyond range).
       "CREATE TABLE snapshots ("
       "  day TEXT PRIMARY KEY,"
       "  points INTEGER NOT NULL,"
       "  stage0 INTEGER NOT NULL,"
       "  stage1 INTEGER NOT NULL,"
       "  stage2 INTEGER NOT NULL,"
       "  stage3 INTEGER NOT NULL,"
       "  other_stage INTEGER NOT NULL,"
       "  account_cents INTEGER,"
       "  debt_cents INTEGER,"
       "  income_cents INTEGER"
       ");"},
      {"jobs of the daily run",
       // One row per day and job of kvx_com: done 1 when the job's work is
       // complete, 0 when it could not open, lock or write the netmail area.
       // A later run of the same day repeats the jobs that are not done.
       "CREATE TABLE jobs ("
       "  day TEXT NOT NULL,"
       "  job TEXT NOT NULL,"
       "  done INTEGER NOT NULL,"
       "  time TEXT NOT NULL,"
       "  PRIMARY KEY (day, job)"
       ");"},
      {"passive switchings at the robots",
       // A passive switching at one robot of one point: its new password,
       // kept before the first uplink is asked to take it, and one row per
       // address whose uplink was asked. A run after a failure or a crash
       // asks only the others, with the same password. Once the point
       // database holds the new password the switching is closed and the
       // password emptied: only the open ones keep it.
       "CREATE TABLE passive_switches ("
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
       "  point TEXT NOT NULL,"
       "  name TEXT NOT NULL,"
       "  robot TEXT NOT NULL,"
       "  password TEXT NOT NULL,"
       "  begun TEXT NOT NULL,"
       "  closed TEXT"
       ");"
       "CREATE INDEX passive_switches_open ON passive_switches(point) WHERE closed IS NULL;"
       "CREATE TABLE robot_requests ("
       "  switch INTEGER NOT NULL REFERENCES passive_switches(id),"
       "  aka TEXT NOT NULL,"
       "  uplink TEXT NOT NULL,"
       "  time TEXT NOT NULL,"
       "  PRIMARY KEY (switch, aka)"
       ");"},
      {"pending events of a commit",
       // The events of a change that replaces data files, kept apart until
       // its files are in place: the commit list names the same commit id,
       // and whoever completes the commit moves them into events. Events of
       // a commit that never got its list are dropped.
       "CREATE TABLE pending_events ("
       "  commit_id TEXT NOT NULL,"
       "  pid INTEGER NOT NULL,"
       "  seq INTEGER NOT NULL,"
       "  time TEXT NOT NULL,"
       "  point TEXT NOT NULL,"
       "  kind TEXT NOT NULL,"
       "  field TEXT NOT NULL,"
       "  old_value TEXT NOT NULL,"
       "  new_value TEXT NOT NULL,"
       "  old_cents INTEGER,"
       "  new_cents INTEGER,"
       "  source TEXT NOT NULL,"
       "  note TEXT NOT NULL,"
       "  reverses INTEGER,"
       "  PRIMARY KEY (commit_id, seq)"
       ");"},
      {"letters about to be written",
       // One row per letter of the daily run, on disk before the letter is
       // written into the netmail area: what it is (the day, the job, the
       // recipient and the letter's key as in `letters`) and how it is known
       // in the area (its MSGID, or its header where there is none). A run
       // that finds a row without its letter in `letters` looks for the
       // letter in the area instead of writing it again. Rows carry nothing
       // of each other, so many can be written in one transaction before
       // their letters.
       "CREATE TABLE letter_intents ("
       "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
       "  day TEXT NOT NULL,"
       "  job TEXT NOT NULL,"
       "  point TEXT NOT NULL,"
       "  letter TEXT NOT NULL,"
       "  identity TEXT NOT NULL,"
       "  time TEXT NOT NULL"
       ");"
       "CREATE INDEX letter_intents_letter ON letter_intents(point, letter);"},
      {"requests the robot answered",
       // One row per request that kvx_com answered (a letter, a program
       // started, the wrong-password letter, or nothing when no keyword
       // matched): the area as the setup names it, what tells the request
       // apart (origin and MSGID, or origin, date, a hash of the text and
       // the subject), its number in the area and what was written. A
       // request with a row is never answered again.
       "CREATE TABLE answered_requests ("
       "  area TEXT NOT NULL,"
       "  identity TEXT NOT NULL,"
       "  number INTEGER NOT NULL,"
       "  answer TEXT NOT NULL,"
       "  time TEXT NOT NULL,"
       "  PRIMARY KEY (area, identity)"
       ");"},
      {"where the robot's scan ended",
       // One row per netmail area whose message ids only grow (Squish,
       // JAM): the id of the last message that a complete scan looked at,
       // what that message was (a fingerprint of its header) and the area's
       // next id at the time. The next run reads only the messages after it
       // while that message is still there, unchanged, and the ids have not
       // started again (a tosser's renumbering shows in either).
       "CREATE TABLE request_scan_marks ("
       "  area TEXT PRIMARY KEY,"
       "  uid INTEGER NOT NULL,"
       "  header TEXT NOT NULL,"
       "  next_uid INTEGER NOT NULL,"
       "  time TEXT NOT NULL"
       ");"},
      {"changes of records written in place",
       // One row per change of records written in place behind the record
       // log (its commit id), in the same transaction as the change's
       // events: a log that outlives its change (its removal not yet on
       // disk) is known to be done and never brings the events back twice.
       "CREATE TABLE record_commits ("
       "  commit_id TEXT PRIMARY KEY,"
       "  time TEXT NOT NULL"
       ");"},
  };
  return steps;
}

}  // namespace kvx
