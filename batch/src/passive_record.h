// The journal's record of passive switchings at the robots. A switching at
// one robot gets its new password on record before the first uplink is
// asked to take it, and each address whose uplink was asked gets a row, so
// that a repeat (a later run, after a failure or a crash) asks only the
// uplinks not yet asked, with the same password, and the point's stage and
// passwords become final only once all were asked.
#ifndef KVX_BATCH_PASSIVE_RECORD_H_
#define KVX_BATCH_PASSIVE_RECORD_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "batch_state.h"
#include "kvxsub.h"

class PassiveRecord : public TRobotRecord {
 public:
  // Reads the open switchings. Without a usable journal the record is not
  // usable, and the dunning job switches points unrecorded.
  explicit PassiveRecord(TBatchState* state);

  bool usable() const { return usable_; }
  // Whether `point` has a switching that was begun and not completed.
  bool HasOpen(const _TPointstruct& point) const;
  // Closes the open switchings whose new password the point database
  // already holds as the point's current one (completed, saved, and the
  // run ended before it could close them).
  void CloseCompleted(const TPointList& points);
  // The point that the next requests are for.
  void Serve(const _TPointstruct& point);
  // The point's switchings are complete: closed once the point database is
  // saved (ClosePassiveSwitchings).
  void Complete(const _TPointstruct& point);

  // The key under which the journal records the request to the uplink of
  // `aka` at `robot` in the switching being served.
  std::string RequestKey(const char* robot, const _netaddr& aka);
  // The point being served, as the journal names it.
  const std::string& point() const { return point_; }
  // What the notices of the point's switching are recorded under, so that
  // they go out once per switching whatever the day ("" when nothing of it
  // is on record).
  std::string Occasion(const _TPointstruct& point) const;

  std::string Pending(const char* robot) override;
  bool Begin(const char* robot, const std::string& password) override;
  bool WasTold(const char* robot, const _netaddr& aka) override;
  void Told(const char* robot, const _netaddr& aka, const _netaddr& uplink) override;

 private:
  struct Switching {
    int64_t id = 0;  // 0: kept in memory only (a preview)
    std::string point, name, robot, password;
    std::set<std::string> told;  // the addresses whose uplinks were asked
  };
  Switching* Find(const char* robot);
  bool Close(int64_t id);

  TBatchState* state_;
  bool usable_ = false;
  std::vector<Switching> open_;
  std::string point_, name_;  // the point being served
};

// After the point database was saved: closes the switchings this run
// completed, emptying their passwords in the journal.
void ClosePassiveSwitchings(TBatchState* state);

#endif  // KVX_BATCH_PASSIVE_RECORD_H_
