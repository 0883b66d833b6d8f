// kvx log: the installation's log, decoded to UTF-8, with full dates.
#include <sys/stat.h>

#include <ctime>
#include <iostream>

#include "commands.h"
#include "kvx_text.h"
#include "kvx_admin/log_view.h"
#include "kvx_admin/records_json.h"

namespace kvx {
namespace {

// Prints the installation's log in UTF-8 with full dates, optionally only from a given day or
// level on. LogCommand takes the path from the setup, reads the file together with its
// modification time, which supplies the missing year, and passes the bytes through ParseLog and
// FormatLog. The conversion from CP850 comes last.
struct LogArgs {
  std::string since;
  int level = 0;
};

void LogCommand(const Context& ctx, const LogArgs& args) {
  Store store;
  std::string error;
  if (!LoadSetupOnly(InstallDir(ctx), &store, &error)) Fail(kExitFailed, error);
  LogFilter filter;
  if (!args.since.empty()) {
    _CDATE d{};
    if (!ParseDateText(args.since, &d, &error)) Fail(kExitRefused, "--since: " + error);
    // The day becomes one number whose order is that of the dates: 2026-12-16 gives 20261216.
    filter.since = d.year * 10000 + d.month * 100 + d.day;
  }
  // 0 is the default when no level is given, so only negative values are refused.
  if (args.level < 0) Fail(kExitRefused, _("--level: a level is 1 or more"));
  filter.level = args.level;
  const std::string path = FieldString(store.setup.log_path);
  if (path.empty()) Fail(kExitFailed, _("the setup names no log (log_path)"));
  std::string bytes;
  struct stat st {};
  if (!ReadFileBytes(path, &bytes) || stat(path.c_str(), &st) != 0) {
    // If logging is switched off, that explains a missing file better than a read error does.
    if (!store.setup.log_on) {
      Fail(kExitFailed, Format(_("%s: no log (the setup's log_on is off)"), path.c_str()));
    }
    Fail(kExitFailed, Format(_("%s: cannot be read"), path.c_str()));
  }
  // The stamps carry no year: the last entry is of the year the file was
  // last written.
  std::tm tm{};
  const time_t mtime = st.st_mtime;
  localtime_r(&mtime, &tm);
  // tm_year counts from 1900, so 126 stands for 2026.
  const std::string text = FormatLog(ParseLog(bytes, tm.tm_year + 1900), filter);
  std::cout << Cp850ToUtf8(text) << std::flush;
}

}  // namespace

void AddLogCommand(CLI::App& app, Context& ctx) {
  static LogArgs args;
  CLI::App* log = app.add_subcommand(
      "log", _("The installation's log (kvx.log) in UTF-8, each entry with its full date; "
               "\"!\" marks the errors (level 1)"));
  log->add_option("--since", args.since, _("only entries of this day (YYYY-MM-DD) and later"));
  log->add_option("--level", args.level,
                  _("1: only the errors; the log marks no other level, so 2 and more show all"));
  log->callback([&ctx] { LogCommand(ctx, args); });
}

}  // namespace kvx
