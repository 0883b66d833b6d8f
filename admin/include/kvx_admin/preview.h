// Seeing letters before they go: a netmail area in a scratch directory that
// the real letter code writes into, and the reading back of what it wrote.
//
// Contract: a preview takes the run lock only while it reads the files and
// copies the netmail area, as a reader that holds it for a moment (an editor
// starting meanwhile waits for it; while the daily run or an editor holds it
// the preview refuses with kExitBusy), refuses a date it cannot read
// with kExitRefused, writes nothing of the installation and leaves no scratch
// file behind.
#ifndef KVX_ADMIN_PREVIEW_H_
#define KVX_ADMIN_PREVIEW_H_

#include <string>
#include <vector>

#include "kvx_areaview.h"
#include "kvx_journal.h"
#include "kvx_platform.h"
#include "kvx_records.h"

namespace kvx {

// How kvx shows the setup's netmail area: its kind, the console's character
// set and the node's zone for *.MSG addresses.
AreaViewOptions ViewOptions(const _TGlobsetup& setup);

// How much of a message's text and of its control lines `kvx area show` and
// the web's message page show at most (AreaViewOptions::shown_limit).
inline constexpr uint32_t kShownBytes = 64 * 1024;

// A netmail area of the setup's kind (*.MSG directory or Squish base) in a
// new scratch directory, removed with the object.
class ScratchArea {
 public:
  ScratchArea() = default;
  ~ScratchArea();
  ScratchArea(const ScratchArea&) = delete;
  ScratchArea& operator=(const ScratchArea&) = delete;

  // An empty area of storage type `type` (MSGTYPE_SDM, _SQUISH or _JAM).
  bool Create(uint16_t type, std::string* error);
  // A copy of the setup's netmail area, taken while that area is locked.
  bool CopyOf(_TGlobsetup* setup, std::string* error);

  const std::string& path() const { return path_; }
  AreaViewOptions view(const _TGlobsetup& setup) const;

 private:
  bool MakeDir(std::string* error);
  std::string dir_;   // the scratch directory
  std::string path_;  // the area in it, as netmail_path names an area
  uint16_t type_ = MSGTYPE_SDM;
};

// What a run of kvx_com on a day would do, found by running the real jobs on
// the installation's records in memory with the clock set to that day, no
// log, no program starts and no saving; their letters go into a copy of the
// netmail area in a scratch directory and are read back.
//
// The calling thread's clock (ThreadDay) shows that day while the jobs run;
// the program's other threads keep the real time.
struct PreviewJob {
  const char* job = "";
  std::vector<Message> letters;
  std::vector<std::string> programs;  // programs the robot would start
};
struct RunPreview {
  LocalTime day{};
  bool full = false;  // the day's first run (else the jobs not done and the request robot)
  std::vector<std::string> repeated;  // a later run: the day's jobs it repeats
  // The changes of the points, and each one's point name (code page 850;
  // empty when the point has none).
  std::vector<JournalEvent> changes;
  std::vector<std::string> names;
  std::vector<PreviewJob> jobs;
  AreaViewOptions view;     // how to show the letters
  std::string transcript;  // what kvx_com itself would print
  // The day lies before the last run or the month of the last fee
  // deduction: kvx_com would do nothing and end with exit code 6. What
  // stands in the way (English); no job is previewed then.
  std::string clock_behind;
};

// `date_text`: YYYY-MM-DD; empty: today, or the next day when today's jobs
// have run and are all done. Letters that the journal records as sent on
// that day are left out, as kvx_com leaves them out. False with `code` (kExitRefused, kExitBusy, kExitFailed) and a
// message; nothing is written either way.
bool PreviewRunOn(const std::string& dir, const std::string& date_text, RunPreview* out, int* code,
                  std::string* error);

// A point as the preview names it: first name and name (code page 850).
std::string DisplayName(const _TPointstruct& p);

// A value of a change as the preview shows it: a stage with its name,
// "(none)" for an empty one; the words in the sysop's language, code page
// 850 as the values.
std::string PreviewChangeValue(const JournalEvent& e, const std::string& value);

}  // namespace kvx

#endif  // KVX_ADMIN_PREVIEW_H_
