// The preview of a day's run: the real jobs of the batch program on the
// installation's records in memory, with the clock set to that day, no log, no
// program starts and no saving; their letters go into a scratch netmail area
// and are read back.
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "daily_run.h"
#include "kvx_netmail_area.h"
#include "kvx_point_names.h"
#include "kvx_clock_check.h"
#include "kvx_run_lock.h"
#include "kvx_text.h"
#include "kvx_admin/mail_session.h"
#include "kvx_admin/preview.h"
#include "kvx_admin/store.h"
#include "records_io.h"
#include "kvx_admin/records_json.h"
#include "kvx_admin/stages.h"

namespace fs = std::filesystem;

namespace kvx {

// ---------------------------------------------------------------------------
// ScratchArea

ScratchArea::~ScratchArea() {
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

bool ScratchArea::MakeDir(std::string* error) {
  std::string dir = (fs::temp_directory_path() / "kvx-preview.XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    *error = "no scratch directory for the preview in " + fs::temp_directory_path().string();
    return false;
  }
  dir_ = dir;
  return true;
}

bool ScratchArea::Create(uint16_t type, std::string* error) {
  if (!MakeDir(error)) return false;
  type_ = type;
  if (type == MSGTYPE_SDM) {
    path_ = dir_ + "/netmail";
    if (mkdir(path_.c_str(), 0700) != 0) {
      *error = path_ + ": cannot be created";
      return false;
    }
    return true;
  }
  path_ = dir_ + "/netmail";
  struct _minf minf {};
  minf.req_version = 2;
  MsgOpenApi(&minf);
  HAREA area = MsgOpenArea(path_.c_str(), MSGAREA_CRIFNEC, type);
  if (area != nullptr) MsgCloseArea(area);
  MsgCloseApi();
  if (area == nullptr) *error = path_ + ": no " + AreaTypeName(type) + " area can be made there";
  return area != nullptr;
}

bool ScratchArea::CopyOf(_TGlobsetup* setup, std::string* error) {
  const std::string source = FieldString(setup->netmail_path);
  // The scratch area first: making it opens and closes the message API,
  // which would close the locked area as well.
  if (!Create(NetmailAreaType(setup->netmail_is_msg != 0, source), error)) return false;
  HAREA locked = OpenNetmailArea(setup, error);
  if (locked == nullptr) return false;
  std::error_code ec;
  if (type_ == MSGTYPE_SDM) {
    // Every *.msg file, by the same name: the numbers stay those of the area.
    for (const auto& f : fs::directory_iterator(source, ec)) {
      const std::string name = f.path().filename().string();
      if (name.size() < 5 || strcasecmp(name.c_str() + name.size() - 4, ".msg") != 0) continue;
      if (!fs::is_regular_file(f.symlink_status())) continue;
      fs::copy_file(f.path(), path_ + "/" + name, ec);
      if (ec) break;
    }
  } else {
    // The base's files (netmail.sqd, netmail.sqi or netmail.jhr, ...) under
    // the scratch name.
    const fs::path base(source);
    for (const auto& f : fs::directory_iterator(base.parent_path(), ec)) {
      const std::string name = f.path().filename().string();
      const std::string stem = base.filename().string() + ".";
      if (name.compare(0, stem.size(), stem) != 0 || name.find('.', stem.size()) != std::string::npos) continue;
      if (!fs::is_regular_file(f.symlink_status())) continue;
      fs::copy_file(f.path(), path_ + name.substr(stem.size() - 1), fs::copy_options::overwrite_existing, ec);
      if (ec) break;
    }
  }
  CloseNetmailArea(locked);
  if (ec) *error = "the netmail area cannot be copied for the preview: " + ec.message();
  return !ec;
}

AreaViewOptions ViewOptions(const _TGlobsetup& setup) {
  AreaViewOptions opt;
  opt.format = NetmailAreaFormat(setup.netmail_is_msg != 0, FieldString(setup.netmail_path));
  opt.utf8 = Console::Out().utf8();
  _TGlobsetup copy = setup;
  opt.default_zone = static_cast<uint16_t>(dll_GetDefaultZone(&copy));
  return opt;
}

AreaViewOptions ScratchArea::view(const _TGlobsetup& setup) const {
  AreaViewOptions opt = ViewOptions(setup);
  opt.format = type_ == MSGTYPE_SDM ? AreaFormat::kMsg
               : type_ == MSGTYPE_JAM ? AreaFormat::kJam
                                      : AreaFormat::kSquish;
  return opt;
}

namespace {

LocalTime NextDay(LocalTime t) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day + 1;
  tm.tm_hour = 12;
  std::mktime(&tm);
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  return t;
}

// The messages that the scratch area numbers `*next` or higher (the letters
// written since the last call), read with one opening of the area; `*next`
// moves behind them.
bool NewMessages(const ScratchArea& area, const AreaViewOptions& opt, uint32_t* next,
                 std::vector<Message>* out, std::string* error) {
  if (ReadAreaMessagesFrom(area.path(), opt, *next, out, next, error) != ViewResult::kOk) {
    *error = "the preview's scratch area cannot be read: " + *error;
    return false;
  }
  return true;
}

}  // namespace

std::string DisplayName(const _TPointstruct& p) {
  std::string name(FieldText(p.firstname));
  if (!FieldText(p.name).empty()) name += " " + FieldString(p.name);
  return name;
}

std::string PreviewChangeValue(const JournalEvent& e, const std::string& value) {
  if (e.field == "status" && !value.empty()) {
    const char* word = StageName(std::atoi(value.c_str()));
    return value + " (" + Utf8ToCp850(_(word)) + ")";
  }
  return value.empty() ? Utf8ToCp850(_("(none)")) : value;
}

namespace {

// The run's own report (German, as kvx_com prints it) is kept apart.
struct Capture {
  explicit Capture(std::string* sink) { Console::Out().CaptureInto(sink); }
  ~Capture() { Console::Out().CaptureInto(nullptr); }
};

// The run state of a preview: no log, the journal only read (what the day's
// runs so far recorded, jobs done, letters sent, passive switchings begun,
// counts as it does for kvx_com) and the programs the robot would start
// noted instead of started.
void PrepareState(const std::string& dir, TBatchState* state, std::vector<std::string>* programs) {
  state->install_dir = dir;
  state->open_log = false;
  state->journal_read_only = true;
  state->start_program = [programs](const std::string& program, std::string_view params) {
    programs->push_back(program + (params.empty() ? "" : " " + std::string(params)));
    return 0;
  };
}

// The day shown: `date_text`, else today, or tomorrow when today's jobs ran
// and all are done (the next run that does jobs is tomorrow's).
bool PreviewDay(TBatchState* state, const std::string& date_text, LocalTime* day, int* code,
                std::string* error) {
  if (!date_text.empty()) {
    _CDATE d{};
    if (!ParseDateText(date_text, &d, error)) {
      *code = kExitRefused;
      return false;
    }
    day->year = d.year;
    day->month = d.month;
    day->day = d.day;
  } else if (RanToday(state->last_run, *day)) {
    const RunPlan today = PlanRun(state, *day);
    const bool repeats = std::any_of(today.jobs.begin(), today.jobs.end(),
                                     [](const PlannedJob& j) { return j.repeat; });
    if (!repeats) *day = NextDay(*day);
  }
  return true;
}

// The files are read, and the area copied, under the run lock; it is given
// back before the jobs run.
// A day before the last run or fee month ends it early with `clock_behind`
// saying why.
bool ReadUnderLocks(const std::string& dir, const std::string& date_text, TBatchState* state,
                    ScratchArea* area, LocalTime* day, std::optional<ThreadDay>* clock,
                    std::string* transcript,
                    std::string* clock_behind, int* code, std::string* error) {
  // Taken as a reader that holds it for a moment: an editor starting
  // meanwhile waits for the read instead of being refused.
  RunLock lock;
  switch (lock.AcquireForRecovery(dir)) {
    case LockResult::kHeld: break;
    case LockResult::kBusy:
      *code = kExitBusy;
      *error = "the daily run (kvx_com) or another editor is at work";
      return false;
    case LockResult::kFailed:
      *code = kExitCannotOpen;
      *error = InstallFile(dir, kRunLockFile) + ": the lock cannot be taken";
      return false;
  }
  Capture capture(transcript);
  const std::string setup_path = InstallFile(dir, "setup.dat");
  if (LoadSetup(state, setup_path) != LoadResult::kOk) {
    *error = setup_path + " cannot be used";
    return false;
  }
  if (!PreviewDay(state, date_text, day, code, error)) return false;
  const LocalTime chosen = *day;
  clock->emplace(chosen);
  // A clock set back: kvx_com would do nothing on that day.
  LocalTime recorded{};
  const ClockState clock_state = CheckClockAgainstSetup(*state, chosen, &recorded);
  if (clock_state != ClockState::kFine) {
    char text[160];
    if (clock_state == ClockState::kBeforeLastRun)
      std::snprintf(text, sizeof text, "it lies before the last run of kvx_com (%04d-%02d-%02d)",
                    recorded.year, recorded.month, recorded.day);
    else
      std::snprintf(text, sizeof text, "it lies before the month of the last fee deduction (%04d-%02d)",
                    recorded.year, recorded.month);
    *clock_behind = text;
    return true;
  }
  if (LoadPoints(state) != LoadResult::kOk) {
    *error = FieldString(state->db_path) + " cannot be used";
    return false;
  }
  return area->CopyOf(state, error);
}

// The same plan as kvx_com's: the day's first run does every job, a later
// run of the day the jobs not done and the requests. Each job's letters are
// read back from the scratch area as it ends.
bool RunPlannedJobs(TBatchState* state, const ScratchArea& area, std::vector<std::string>* programs,
                    uint32_t* next, RunPreview* out, std::string* error) {
  const RunPlan plan = PlanRun(state, out->day);
  out->full = !plan.again;
  Capture capture(&out->transcript);
  if (out->full) BeginFullRun(state, out->day);
  for (const PlannedJob& planned : plan.jobs) {
    if (planned.repeat) out->repeated.push_back(planned.job->name);
    programs->clear();
    BeginPlannedJob(state, plan, planned);
    planned.job->run(state);
    PreviewJob done;
    done.job = planned.job->name;
    if (!NewMessages(area, out->view, next, &done.letters, error)) return false;
    done.programs = *programs;
    out->jobs.push_back(std::move(done));
  }
  return true;
}

// The changes of the points, each with its point's name (of the last point
// with that address, as the journal names it).
void NameChanges(const TBatchState& state, RunPreview* out) {
  std::unordered_map<std::string, const _TPointstruct*> by_address;
  by_address.reserve(state.points.Count());
  for (const _TPointstruct& p : state.points) by_address[PointAddressText(p)] = &p;
  for (const JournalEvent& e : state.journal_events) {
    out->changes.push_back(e);
    const auto found = by_address.find(e.point);
    out->names.push_back(found == by_address.end() ? std::string() : DisplayName(*found->second));
  }
}

}  // namespace

bool PreviewRunOn(const std::string& dir, const std::string& date_text, RunPreview* out, int* code,
                  std::string* error) {
  *code = kExitFailed;
  TBatchState state;
  std::vector<std::string> programs;
  PrepareState(dir, &state, &programs);
  // Gives the state back on every way out.
  struct Release {
    TBatchState* state;
    ~Release() { ReleaseState(state); }
  } release{&state};
  ScratchArea area;
  LocalTime day = Now();
  // This thread's clock shows the day from the moment it is known: every
  // date, age, paid-till date and stamp of the jobs is the day's.
  std::optional<ThreadDay> clock;
  if (!ReadUnderLocks(dir, date_text, &state, &area, &day, &clock, &out->transcript,
                      &out->clock_behind, code, error))
    return false;
  if (!out->clock_behind.empty()) {
    out->day = day;
    *code = kExitOk;
    return true;
  }
  state.answered_area = FieldString(state.netmail_path);
  SetField(state.netmail_path, area.path());
  out->view = area.view(state);
  out->day = day;
  // The copy's own messages are not read: only the number after them.
  uint32_t next = 0;
  if (!NewMessages(area, out->view, &next, nullptr, error)) return false;
  if (!RunPlannedJobs(&state, area, &programs, &next, out, error)) return false;
  NameChanges(state, out);
  *code = kExitOk;
  return true;
}

}  // namespace kvx
