/*
 * Serves a loaded store's exports: rendering one, updating them after a change, telling where a
 * point is listed, and checking that the configured files can work. The functions that need the
 * export settings themselves read them from store.dir on each call and keep no copy. They differ
 * in what a failed load means: rendering goes on with defaults, the lookup answers with nothing,
 * and the check reports that one problem and stops. Points and setup come from the store as it is
 * in memory, so a change shows up in an export once the store holds it.
 */
#include "kvx_admin/export.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "kvx_admin/edit_session.h"
#include "kvx_platform.h"
#include "kvx_text.h"

namespace kvx {

// A failed load does not stop the rendering. The settings are reset as a whole, so no half-read
// values get in, and the only trace of the failure is what the loader put into *error.
ExportOutput RenderStoreExport(const Store& store, ExportKind kind, std::string* error) {
  ExportSettings settings;
  if (!LoadExportSettings(store.dir, &settings, error)) settings = ExportSettings();
  return RenderExport(kind, store.setup, store.points, settings, TodayText());
}

void RewriteExports(const Store& store) {
  const ExportReport report = UpdateExports(store.dir, store.setup, store.points, TodayText());
  if (report.lines.empty() && report.errors.empty() && report.known.empty()) return;
  // Buffered normal output goes out first, so the stderr lines below appear after the text that
  // led to them.
  Console::Out().Flush();
  // The sysop who just made a change hears of every point left out, also of
  // an export that stays as it was.
  std::vector<std::string> lines = report.known;
  lines.insert(lines.end(), report.lines.begin(), report.lines.end());
  for (const std::string& line : lines) {
    std::fprintf(stderr, "kvx: %s\n", line.c_str());
    // The terminal gets the line as it is in UTF-8, the log gets it in code page 850.
    EditSession::LogLine(store, Utf8ToCp850(line));
  }
  for (const std::string& line : report.errors) {
    std::fprintf(stderr, "kvx: warning: %s\n", line.c_str());
    EditSession::LogLine(store, "! " + Utf8ToCp850(line));
  }
}

// An empty result means that the settings did not load or that index is past the last point; the
// error text is dropped. Otherwise there is one entry for each kind in kExportKinds, also for
// those that leave the point out.
std::vector<ExportPlace> WherePointAppears(const Store& store, size_t index) {
  std::vector<ExportPlace> places;
  ExportSettings settings;
  std::string error;
  if (!LoadExportSettings(store.dir, &settings, &error) || index >= store.points.size()) return places;
  for (ExportKind k : kExportKinds) {
    ExportPlace place;
    place.kind = ExportName(k);
    place.path = settings.path[static_cast<int>(k)];
    // An empty reason is what marks the point as listed, so listed and why cannot contradict each
    // other.
    place.why = WhyNotExported(k, store.setup, store.points[index], settings);
    place.listed = place.why.empty();
    places.push_back(place);
  }
  return places;
}

namespace {

// A file that does not exist yet passes, as long as its directory allows creating it. An existing
// one needs both: a writable file in a directory closed to this user still fails, because a rename
// changes the directory and not the file.
bool Writable(const std::string& path, std::string* why) {
  if (access(path.c_str(), F_OK) == 0) {
    if (access(path.c_str(), W_OK) != 0) {
      *why = path + " cannot be written by this user";
      return false;
    }
  }
  const std::string dir = DirectoryOf(path);
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    *why = "its directory " + dir + " cannot be written by this user (the file is replaced by a rename)";
    return false;
  }
  return true;
}

// Adds at most one problem. Each test depends on the one before: an unnamed configuration cannot
// be opened, and an unreadable one cannot be searched for the include.
void CheckInclude(const std::string& name, const std::string& config, const std::string& path,
                  std::vector<InstallProblem>* problems) {
  if (config.empty()) {
    problems->push_back({"export_" + name + ": " + name + "'s configuration is not named, so it is "
                                                          "not known whether it includes " + path,
                         "kvx setup set export_" + name + "_config=FILE"});
    return;
  }
  if (access(config.c_str(), R_OK) != 0) {
    problems->push_back({"export_" + name + "_config: " + config + " cannot be read",
                         "name " + name + "'s configuration file, readable for this user"});
    return;
  }
  const std::vector<std::string> included = IncludedFiles(config);
  // realpath resolves links and returns null for a file that does not exist; the path is then
  // compared as configured. The match below is by exact string. The buffer comes from malloc,
  // hence free, which accepts null.
  char* real = realpath(path.c_str(), nullptr);
  const std::string want = real != nullptr ? real : path;
  free(real);
  if (std::find(included.begin(), included.end(), want) == included.end()) {
    problems->push_back({config + " does not include " + path + ", so " + name +
                             " does not see the exported points",
                         "add the line: include " + path});
  }
}

}  // namespace

std::vector<InstallProblem> CheckExports(const Store& store) {
  std::vector<InstallProblem> problems;
  ExportSettings settings;
  std::string error;
  if (!LoadExportSettings(store.dir, &settings, &error)) {
    problems.push_back({error, "correct it with kvx setup set export_...=..."});
    return problems;
  }
  for (ExportKind k : kExportKinds) {
    const std::string& path = settings.path[static_cast<int>(k)];
    if (path.empty()) continue;
    const std::string name = ExportName(k);
    std::string why;
    if (!Writable(path, &why)) {
      problems.push_back({"export_" + name + ": " + why, "make it writable for the installation's owner"});
    }
    if (k == ExportKind::kBinkd) CheckInclude(name, settings.binkd_config, path, &problems);
    if (k == ExportKind::kHpt) CheckInclude(name, settings.hpt_config, path, &problems);
    if (k == ExportKind::kCrashmail && access(path.c_str(), F_OK) != 0) {
      problems.push_back({"export_crashmail: " + path + " does not exist; crashmail includes no other "
                                                          "file, so the points must go into its own configuration",
                          "name crashmail's configuration file: Korvex replaces only its marked block"});
    }
    // Rendered only for its list of problems; the text is not written anywhere.
    const ExportOutput out = RenderExport(k, store.setup, store.points, settings, TodayText());
    for (const ExportProblem& p : out.problems) {
      problems.push_back({"export " + name + ": point " + Cp850ToUtf8(p.point) + " is left out: " +
                              p.field + " " + p.what,
                          "correct it with kvx points set " + Cp850ToUtf8(p.point) + " " + p.field + "=..."});
    }
  }
  // Only the first word is tested, the rest being arguments: "/opt/x/run -q" tests "/opt/x/run".
  // Without a space, find returns npos and substr takes the whole string.
  if (!settings.hook.empty() && access(settings.hook.substr(0, settings.hook.find(' ')).c_str(), X_OK) != 0) {
    problems.push_back({"export_hook: " + settings.hook.substr(0, settings.hook.find(' ')) +
                            " is not a program this user can run",
                        "name an executable file (no shell reads the words)"});
  }
  return problems;
}

}  // namespace kvx
