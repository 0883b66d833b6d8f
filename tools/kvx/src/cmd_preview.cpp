// preview: what a run of kvx_com on a given day would do. The real jobs of
// the batch program run on the installation's records in memory, with the
// clock set to that day, no log, no program starts and no saving; their
// letters go into a copy of the netmail area in a scratch directory, from
// where they are read back and shown. Nothing of the installation is written.
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>

#include "commands.h"
#include "daily_run.h"
#include "kvx_netmail_area.h"
#include "kvx_point_names.h"
#include "kvx_run_lock.h"
#include "kvx_text.h"
#include "preview.h"
#include "kvx_clock_check.h"
#include "records_io.h"
#include "records_json.h"
#include "stages.h"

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

// The clock of the jobs: `day` at the time of day the preview started.
class DayClock {
 public:
  explicit DayClock(const LocalTime& t) {
    SetClockForTesting([t] { return t; });
  }
  ~DayClock() { SetClockForTesting(nullptr); }
};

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

// The messages of the scratch area behind the first `known`.
bool NewMessages(const ScratchArea& area, const AreaViewOptions& opt, size_t* known,
                 std::vector<Message>* out, std::string* error) {
  AreaListing listing;
  if (ReadAreaListing(area.path(), opt, {}, &listing, error) != ViewResult::kOk) {
    *error = "the preview's scratch area cannot be read: " + *error;
    return false;
  }
  for (size_t i = *known; i < listing.messages.size(); ++i) {
    Message m;
    if (ReadAreaMessage(area.path(), opt, listing.messages[i].number, &m, error) == ViewResult::kOk) {
      out->push_back(std::move(m));
    }
  }
  *known = listing.messages.size();
  return true;
}

std::string DisplayName(const _TPointstruct& p) {
  std::string name(FieldText(p.firstname));
  if (!FieldText(p.name).empty()) name += " " + FieldString(p.name);
  return name;
}

}  // namespace

std::string PreviewChangeValue(const JournalEvent& e, const std::string& value) {
  if (e.field == "status" && !value.empty()) {
    const char* word = StageName(std::atoi(value.c_str()));
    return value + " (" + word + ")";
  }
  return value.empty() ? "(none)" : value;
}

bool PreviewRunOn(const std::string& dir, const std::string& date_text, RunPreview* out, int* code,
                  std::string* error) {
  *code = kExitFailed;
  // The run's own report (German, as kvx_com prints it) is kept apart.
  struct Capture {
    explicit Capture(std::string* sink) { Console::Out().CaptureInto(sink); }
    ~Capture() { Console::Out().CaptureInto(nullptr); }
  };
  TBatchState state;
  state.install_dir = dir;
  state.open_log = false;
  // What the day's runs so far recorded (jobs done, letters sent, passive
  // switchings begun) counts as it does for kvx_com; nothing is written.
  state.journal_read_only = true;
  std::vector<std::string> programs;
  state.start_program = [&programs](const std::string& program, std::string_view params) {
    programs.push_back(program + (params.empty() ? "" : " " + std::string(params)));
    return 0;
  };
  // Gives the state back on every way out; the clock too.
  struct Release {
    TBatchState* state;
    ~Release() {
      SetClockForTesting(nullptr);
      ReleaseState(state);
    }
  } release{&state};
  ScratchArea area;
  LocalTime day = Now();
  {
    // The files are read, and the area copied, under the locks a writer
    // takes; they are given back before the jobs run.
    EditLocks locks;
    switch (locks.Acquire(dir, false, error)) {
      case LockResult::kHeld: break;
      case LockResult::kBusy: *code = kExitBusy; return false;
      case LockResult::kFailed: *code = kExitCannotOpen; return false;
    }
    Capture capture(&out->transcript);
    const std::string setup_path = InstallFile(dir, "setup.dat");
    if (LoadSetup(&state, setup_path) != LoadResult::kOk) {
      *error = setup_path + " cannot be used";
      return false;
    }
    if (!date_text.empty()) {
      _CDATE d{};
      if (!ParseDateText(date_text, &d, error)) {
        *code = kExitRefused;
        return false;
      }
      day.year = d.year;
      day.month = d.month;
      day.day = d.day;
    } else if (RanToday(state.last_run, day)) {
      // Today's jobs ran: a later run today repeats those not done; when
      // all are done, the next run that does jobs is tomorrow's.
      const RunPlan today = PlanRun(&state, day);
      const bool repeats = std::any_of(today.jobs.begin(), today.jobs.end(),
                                       [](const PlannedJob& j) { return j.repeat; });
      if (!repeats) day = NextDay(day);
    }
    SetClockForTesting([day] { return day; });
    LocalTime recorded{};
    const ClockState clock_state = CheckClockAgainstSetup(state, day, &recorded);
    if (clock_state != ClockState::kFine) {
      char text[160];
      if (clock_state == ClockState::kBeforeLastRun)
        std::snprintf(text, sizeof text, "it lies before the last run of kvx_com (%04d-%02d-%02d)",
                      recorded.year, recorded.month, recorded.day);
      else
        std::snprintf(text, sizeof text, "it lies before the month of the last fee deduction (%04d-%02d)",
                      recorded.year, recorded.month);
      out->clock_behind = text;
      out->day = day;
      *code = kExitOk;
      return true;
    }
    if (LoadPoints(&state) != LoadResult::kOk) {
      *error = FieldString(state.db_path) + " cannot be used";
      return false;
    }
    if (!area.CopyOf(&state, error)) return false;
  }
  DayClock clock(day);
  state.answered_area = FieldString(state.netmail_path);
  SetField(state.netmail_path, area.path());
  out->view = area.view(state);
  out->day = day;
  size_t known = 0;
  std::vector<Message> before;
  if (!NewMessages(area, out->view, &known, &before, error)) return false;

  // The same plan as kvx_com's: the day's first run does every job, a
  // later run of the day the jobs not done and the requests.
  const RunPlan plan = PlanRun(&state, day);
  out->full = !plan.again;
  {
    Capture capture(&out->transcript);
    if (out->full) BeginFullRun(&state, day);
    for (const PlannedJob& planned : plan.jobs) {
      if (planned.repeat) out->repeated.push_back(planned.job->name);
      programs.clear();
      BeginPlannedJob(&state, plan, planned);
      planned.job->run(&state);
      PreviewJob done;
      done.job = planned.job->name;
      if (!NewMessages(area, out->view, &known, &done.letters, error)) return false;
      done.programs = programs;
      out->jobs.push_back(std::move(done));
    }
  }
  for (const JournalEvent& e : state.journal_events) {
    out->changes.push_back(e);
    std::string name;
    for (const _TPointstruct& p : state.points) {
      if (PointAddressText(p) == e.point) name = DisplayName(p);
    }
    out->names.push_back(name);
  }
  *code = kExitOk;
  return true;
}

namespace {

struct PreviewArgs {
  std::string date;
  std::string point;
  std::string job;
  bool console = false;
};

std::string DayText(const LocalTime& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

// Prints into the preview's text what the console shows as code page 850.
std::string Shown(std::string_view cp850, bool utf8) {
  const std::string visible = VisibleText(cp850, VisibleMode::kLine);
  return utf8 ? Cp850ToUtf8(visible) : visible;
}

bool SameAddress(const _netaddr& a, const _netaddr& b) {
  return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point;
}

// Whether a letter concerns the point: to it, or in its name (the robot
// requests of its passive switching are written in the point's name).
bool Concerns(const Message& m, const _TPointstruct& p) {
  _netaddr address{};
  ParseNNN(FieldString(p.mailaka).c_str(), &address, 0);
  const std::string name = DisplayName(p);
  const XMSG& x = m.entry.header;
  return SameAddress(x.dest, address) || FieldText(x.to) == name || FieldText(x.from) == name;
}

void Preview(const Context& ctx, const PreviewArgs& args) {
  const std::string dir = InstallDir(ctx);
  const bool utf8 = Console::Out().utf8();

  // Which point, for --point: by its number in the point list or address.
  Store store;
  LoadOrFail(ctx, &store);
  std::optional<_TPointstruct> only_point;
  if (!args.point.empty()) only_point = store.points[SelectPoint(store, args.point)];
  if (!args.job.empty()) {
    bool known = false;
    for (const DailyJob& j : FullRunJobs()) known |= args.job == j.name;
    if (!known) Fail(kExitRefused, "--job: no job " + args.job);
  }
  RunPreview run;
  int code = kExitFailed;
  std::string error;
  if (!PreviewRunOn(dir, args.date, &run, &code, &error)) Fail(code, error);
  const AreaViewOptions& opt = run.view;

  std::ostringstream out;
  out << "Preview of kvx_com on " << DayText(run.day) << " (nothing is written)\n";
  if (!run.clock_behind.empty()) {
    // A clock set back: the run moves nothing.
    std::cout << out.str() << "kvx_com does nothing on this day and ends with exit code 7: "
              << run.clock_behind << ". No job runs, no fee is deducted or credited, no request "
              << "is answered; set the clock right.\n" << std::flush;
    return;
  }
  if (run.full) {
    out << "The day's first run: the daily jobs and the request robot run.\n";
  } else if (run.repeated.empty()) {
    out << "The daily jobs ran on this day already: a run only answers requests.\n";
  } else {
    out << "A later run of this day: it repeats the jobs not done (";
    for (size_t k = 0; k < run.repeated.size(); ++k) out << (k ? ", " : "") << run.repeated[k];
    out << ") and answers requests.\n";
  }
  out << "Letters that the day's runs already recorded as sent are not sent again.\n";
  out << "Random robot passwords and MSGID serial numbers are drawn anew by the real run.\n";

  auto wanted_point = [&](const std::string& address) {
    if (!only_point) return true;
    _netaddr a{}, b{};
    ParseNNN(address.c_str(), &a, 0);
    ParseNNN(FieldString(only_point->mailaka).c_str(), &b, 0);
    return SameAddress(a, b);
  };
  out << "\nChanges of the points:\n";
  size_t changes = 0;
  for (size_t k = 0; k < run.changes.size(); ++k) {
    const JournalEvent& e = run.changes[k];
    if (!wanted_point(e.point)) continue;
    std::string who = e.point;
    if (!run.names[k].empty()) who += " " + Shown(run.names[k], utf8);
    out << "  " << who << ": " << e.kind << ", " << e.field << " "
        << PreviewChangeValue(e, e.old_value) << " -> " << PreviewChangeValue(e, e.new_value) << "\n";
    ++changes;
  }
  if (changes == 0) out << "  none\n";

  out << "\nJobs:\n";
  for (const PreviewJob& j : run.jobs) {
    out << "  " << j.job << ": " << j.letters.size() << " letter(s)";
    for (const std::string& p : j.programs) out << "; would start " << Shown(p, utf8);
    out << "\n";
  }
  for (const PreviewJob& j : run.jobs) {
    if (!args.job.empty() && args.job != j.job) continue;
    for (const Message& m : j.letters) {
      if (only_point && !Concerns(m, *only_point)) continue;
      out << "\n======== " << j.job << ": letter to " << Shown(FieldText(m.entry.header.to), utf8)
          << ", " << FullAddressText(m.entry.header.dest) << " ========\n";
      PrintMessage(out, m, opt);
    }
  }
  if (args.console) {
    out << "\n======== what kvx_com prints ========\n"
        << run.transcript;
  }
  Console::Out().Flush();
  std::cout << out.str() << std::flush;
}

}  // namespace

void AddPreviewCommand(CLI::App& app, Context& ctx) {
  static PreviewArgs args;
  CLI::App* preview = app.add_subcommand(
      "preview", "What a run of kvx_com on DATE would do: the jobs, every letter in full, the "
                 "fee deduction and the dunning stages. Writes nothing");
  preview->add_option("DATE", args.date,
                      "YYYY-MM-DD (default: today, or tomorrow when today's jobs have run)");
  preview->add_option("--point", args.point,
                      "only the letters and changes of this point (number or address)");
  preview->add_option("--job", args.job,
                      "only the letters of this job: reminders, birthdays, monthinfo, sysopinfo, "
                      "requests");
  preview->add_flag("--console", args.console, "also what kvx_com itself would print");
  preview->callback([&ctx] { Preview(ctx, args); });
}

}  // namespace kvx
