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
#include "kvx_admin/preview.h"
#include "records_io.h"
#include "kvx_admin/records_json.h"
#include "kvx_admin/stages.h"

namespace fs = std::filesystem;

namespace kvx {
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
    if (!known) Fail(kExitRefused, Format(_("--job: no job %s"), args.job.c_str()));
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
      "preview", _("What a run of kvx_com on DATE would do: the jobs, every letter in full, the "
                   "fee deduction and the dunning stages. Writes nothing"));
  preview->add_option("DATE", args.date,
                      _("YYYY-MM-DD (default: today, or tomorrow when today's jobs have run)"));
  preview->add_option("--point", args.point,
                      _("only the letters and changes of this point (number or address)"));
  preview->add_option("--job", args.job,
                      _("only the letters of this job: reminders, birthdays, monthinfo, sysopinfo, "
                        "requests"));
  preview->add_flag("--console", args.console, _("also what kvx_com itself would print"));
  preview->callback([&ctx] { Preview(ctx, args); });
}

}  // namespace kvx
