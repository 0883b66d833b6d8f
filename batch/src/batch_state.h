// The batch program's run state: the setup record exactly as in setup.dat,
// followed by the values that exist only while kvx_com runs. A pointer to the
// state serves wherever the library expects a pointer to the setup.
#ifndef KVX_BATCH_STATE_H_
#define KVX_BATCH_STATE_H_

#include <cstdint>
#include <memory>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kvx_journal.h"
#include "kvx_lists.h"
#include "kvx_platform.h"
#include "kvx_records.h"
#include "kvxsub.h"
#include "msgapi.h"

// The default wait for a netmail area held by another program: long enough
// for a tosser's run.
inline constexpr uint32_t kDefaultAreaWait = 600;

struct TBatchState : _TGlobsetup {
  TLog* log = nullptr;           // null when logging is off
  int32_t points_changed = 0;    // save the point database at the end
  int32_t setup_changed = 0;     // save setup.dat at the end
  uint32_t db_header_value = 0;  // the 4 bytes behind the database header
  struct _minf minf {};          // message-base start-up block
  uint32_t req_msgnum = 0;       // the request being answered (robot)
  HMSG req_msg = nullptr;
  bool mark_answered = false;    // mark answered requests Received, skip marked ones
  // Answer every request on every run and record none (the journal's
  // answered_requests otherwise keeps each request answered once).
  bool answer_every_run = false;
  // The netmail area under which answered requests are recorded when it is
  // not netmail_path (a preview works on a copy of the area).
  std::string answered_area;
  // LoadPoints deducts the fees of the months passed (off for a run that
  // only answers requests).
  bool deduct_fees = true;
  // A preview runs the real jobs on a copy of the state: it opens no log and
  // starts no program (the robot's keyword action 3 goes through this call;
  // 0 or an errno value, as kvx::SpawnDetached returns).
  bool open_log = true;
  std::function<int(const std::string& program, std::string_view params)> start_program =
      kvx::SpawnDetached;

  TPointList points;             // reverse file order
  TNetList nets;                 // file order
  std::string install_dir;       // KVX_PATH as given
  // The money changes of this run, written to the journal once the point
  // database that holds them has been saved (batch_journal.h).
  std::vector<kvx::JournalEvent> journal_events;
  // The day ("YYYY-MM-DD") whose letters are recorded one by one in the
  // journal while the day's jobs run; empty: letters are not recorded (the
  // request robot, a preview).
  std::string letter_day;
  std::unique_ptr<kvx::Journal> letter_journal;  // opened on the first letter
  bool letter_journal_failed = false;            // reported once
  // A preview reads what the journal holds of the day (jobs done, letters
  // sent, passive switchings begun) and writes nothing to it.
  bool journal_read_only = false;
  // The passive switchings completed in this run: closed in the journal
  // once the point database that holds their new passwords is saved.
  std::vector<int64_t> passive_done;

  // The day's letter being written (letter_record.h): recorded in the
  // journal as about to be written before the area takes its bytes. The
  // letter's key is `letter`, or what `letter_of` makes of the header (a
  // robot request: one per uplink).
  struct LetterInHand {
    std::string point;
    std::string letter;
    std::function<std::string(const XMSG& header)> letter_of;
  } letter_in_hand;
  // The occasion the next letters belong to beyond their day ("" none): a
  // passive switching's notices are sent once per switching, whatever day.
  std::string letter_occasion;
  // A reminder is being written: its records of the days since the last
  // saved run count too (batch_journal.h, LetterSince).
  bool letter_until_saved = false;
  // last_run as kvx_com found it, "YYYY-MM-DD"; "~" (the default, as in a
  // preview): no earlier day counts.
  std::string saved_day = "~";
  std::string job_name;           // the job being run
  HAREA job_area = nullptr;       // its open netmail area
  // What the area holds, as letter identities, read once per job when a
  // record of an earlier run leaves open whether its letter got there.
  std::vector<std::string> area_identities;
  bool area_identities_read = false;
  // The journal could not record a letter about to be written (or that it
  // was written): no further letter is written in this run.
  bool records_failed = false;
  // Called once when records_failed is set: gives back the room kept for
  // the run's own records, so that its end (job outcomes, the save) fits.
  std::function<void()> release_reserve;

  // The job being run could not open, lock or write the netmail area (or
  // its final write failed): it is recorded as not done, and a later run of
  // the day repeats it.
  bool area_failed = false;
  // How long a job waits for a netmail area that another program holds, in
  // seconds (KVX_AREA_WAIT); once a wait ran out, later jobs only try.
  uint32_t area_wait_s = kDefaultAreaWait;
  bool area_wait_expired = false;

  TBatchState() : _TGlobsetup{} {}
  TBatchState(const TBatchState&) = delete;
  TBatchState& operator=(const TBatchState&) = delete;
  _TGlobsetup* setup() { return this; }
};

#endif  // KVX_BATCH_STATE_H_
