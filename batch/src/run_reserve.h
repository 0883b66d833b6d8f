// Room on the disk kept for the daily run's own records. Before the first
// letter the run takes the room that its records and its save will need; a
// disk without it stops the run before any letter is written. When a record
// fails all the same (the letters filled the disk), the room is given back,
// so that the run can still record how far it came and save its files.
#ifndef KVX_BATCH_RUN_RESERVE_H_
#define KVX_BATCH_RUN_RESERVE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "batch_state.h"

class RunReserve {
 public:
  RunReserve() = default;
  ~RunReserve() { Release(); }
  RunReserve(const RunReserve&) = delete;
  RunReserve& operator=(const RunReserve&) = delete;

  // Takes `bytes` of room in directory `dir`, as a file of ours that the
  // next start of a program removes when this process died. False with
  // `error` (naming the directory and the room) when the disk lacks it.
  bool Keep(const std::string& dir, uint64_t bytes, std::string* error);
  // Gives all of it back.
  void Release();

 private:
  std::vector<std::string> files_;
};

// What the run's records and save need: the journal's rows and log for the
// day's letters and changes, and new copies of the setup and the point
// database, in the directories that hold them (the installation directory,
// and the point database's directory when that is another disk).
struct RecordsRoom {
  std::string dir;
  uint64_t bytes = 0;
};
std::vector<RecordsRoom> RoomForRecords(const TBatchState& state, const std::string& setup_path);

#endif  // KVX_BATCH_RUN_RESERVE_H_
