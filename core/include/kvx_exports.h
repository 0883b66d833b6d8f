// The node's other programs' view of the point records: binkd's node lines,
// crashmail's and hpt's links, and the node's point-list segment, made from
// the records and written where the installation's export settings say.
//
// Contract: Render* work on records in memory only and never fail: a point
// whose fields the target format cannot hold is left out of that export and
// named in `problems`, the rest is rendered. WriteExport replaces its file
// atomically and only when the content changed (for the point list the date
// of its first line does not count as a change); a crashmail file keeps
// everything outside its marked block. UpdateExports writes every export the
// settings ask for, then runs the sysop's hook (no shell, a time limit) once
// when one of them changed. Nothing here takes a lock of the installation:
// callers hold the locks under which the records were read.
#ifndef KVX_CORE_EXPORTS_H_
#define KVX_CORE_EXPORTS_H_

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "kvx_records.h"

namespace kvx {

enum class ExportKind { kBinkd = 0, kCrashmail, kHpt, kPointlist };
inline constexpr std::array<ExportKind, 4> kExportKinds = {
    ExportKind::kBinkd, ExportKind::kCrashmail, ExportKind::kHpt, ExportKind::kPointlist};

// "binkd", "crashmail", "hpt", "pointlist".
const char* ExportName(ExportKind kind);
bool ParseExportKind(std::string_view name, ExportKind* kind);

// The export settings, kept in the installation's exports.conf: lines
// NAME=VALUE, '#' starts a comment line. Everything is off by default.
struct ExportSettings {
  std::array<std::string, 4> path;    // per ExportKind; empty: not written
  std::string binkd_config;           // binkd's configuration (kvx check looks for the include)
  std::string hpt_config;             // hpt's configuration (the same)
  bool keep_without_password = false; // write points without a session password
  bool keep_passive = false;          // write points switched passive
  bool pointlist_cp850 = false;       // the point list in code page 850 (else 7-bit)
  std::string hook;                   // program and its words, split at blanks
  int hook_timeout_s = 30;

  bool AnyWanted() const;
};

inline constexpr char kExportSettingsFile[] = "exports.conf";

// The keys and what each means, for help texts.
struct ExportSettingKey {
  const char* name;
  const char* help;
};
const std::vector<ExportSettingKey>& ExportSettingKeys();

// Sets one key from its text; false with a message naming the key.
bool SetExportSetting(ExportSettings* settings, const std::string& name, const std::string& value,
                      std::string* error);
// The settings file's bytes and back. Parse adds one message per refused
// line ("line N: ...") and keeps the lines it could read.
std::string ExportSettingsText(const ExportSettings& settings);
bool ParseExportSettings(std::string_view text, ExportSettings* settings,
                         std::vector<std::string>* errors);
// A missing file gives the defaults; false with a message when it cannot be
// read or holds a line that cannot be used.
bool LoadExportSettings(const std::string& dir, ExportSettings* settings, std::string* error);
bool SaveExportSettings(const std::string& dir, const ExportSettings& settings, std::string* error);

// A point left out of an export: its address, the field at fault and what
// is wrong with it, in English (UTF-8) and in German (code page 850, for
// the daily run's console and log).
struct ExportProblem {
  std::string point;
  std::string field;
  std::string what;
  std::string was;
};

struct ExportOutput {
  std::string text;                      // the file's bytes
  std::vector<ExportProblem> problems;   // points left out for bad input
  std::vector<std::string> points;       // the mailakas written
};

// `today` is "YYYY-MM-DD" for the point list's first line.
ExportOutput RenderExport(ExportKind kind, const _TGlobsetup& setup,
                          const std::vector<_TPointstruct>& points, const ExportSettings& settings,
                          const std::string& today);

// Why one point is not in an export (empty when it is): incomplete, passive,
// no session password, or the bad input named.
std::string WhyNotExported(ExportKind kind, const _TGlobsetup& setup, const _TPointstruct& point,
                           const ExportSettings& settings);

enum class WriteOutcome { kUnchanged, kWritten, kFailed };
WriteOutcome WriteExport(ExportKind kind, const std::string& path, const std::string& text,
                         std::string* error);

// The crashmail file with its block (between the marker lines) replaced by
// `block`; a file without the markers gets the block appended.
std::string SpliceCrashmailBlock(std::string_view file, std::string_view block);

// The files a mailer or tosser configuration includes (`include FILE`
// lines, keyword case-insensitive), nested includes followed up to a depth.
std::vector<std::string> IncludedFiles(const std::string& config_path);
// The include lines of one configuration text, as written.
std::vector<std::string> IncludeLines(std::string_view text);

// What UpdateExports did, one line each.
struct ExportReport {
  std::vector<std::string> lines;   // what was written, left out, run
  // Points left out of an export that did not change (named when it did;
  // the daily run, which runs every few minutes, leaves them to kvx check).
  std::vector<std::string> known;
  std::vector<std::string> errors;  // what failed
};

// Writes each export the settings of `dir` ask for, then runs the hook when
// one changed. `today` as for RenderExport. The report is English (UTF-8),
// or with `german` German in code page 850 (the daily run's language).
ExportReport UpdateExports(const std::string& dir, const _TGlobsetup& setup,
                           const std::vector<_TPointstruct>& points, const std::string& today,
                           bool german = false);

// Runs `command` (program and words, no shell) with standard input, output
// and error on /dev/null, waiting up to `timeout_s` seconds; a program still
// running then is killed. Returns its exit status, -1 when it could not be
// started (`error` says why) or was killed (`error` says so).
int RunHook(const std::string& command, int timeout_s, std::string* error);

// Today as "YYYY-MM-DD" from the local clock.
std::string TodayText();

}  // namespace kvx

#endif  // KVX_CORE_EXPORTS_H_
