// The commands of kvx, registered on the CLI11 application by main().
#ifndef KVX_CLI_COMMANDS_H_
#define KVX_CLI_COMMANDS_H_

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "kvx_i18n.h"
#include "kvx_lists.h"
#include "kvx_platform.h"
#include "kvxsub.h"
#include "msgapi.h"
#include "kvx_point_names.h"
#include "kvx_run_lock.h"
#include "kvx_admin/mail_session.h"
#include "kvx_admin/store.h"

namespace kvx {

struct Context {
  std::string dir_option;  // --dir; empty: KVX_PATH
  bool wait = false;       // --wait: wait for the daily run instead of refusing
};

// Say() of the sysop's-language form of `fmt` (the arguments in code page
// 850, as for Say). The texts of the console in the catalog go through here.
void Tell(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Format (kvx_i18n.h): printf into a string, for the messages of Fail (UTF-8).

// The sysop's language for CLI11's own words of --help (headings, group
// names, the help flag); called after every command is registered.
void TranslateHelp(CLI::App& app);

// Prints "kvx: <message>" on standard error and ends the command with `code`.
[[noreturn]] void Fail(int code, const std::string& message);

// The installation directory, and the installation loaded from it (Fail on
// error).
std::string InstallDir(const Context& ctx);
void LoadOrFail(const Context& ctx, Store* store);

// Takes the edit locks of the installation (the daily run's lock, then the
// running flag) for the rest of the command, waiting with --wait, and
// completes an interrupted save.
void LockOrFail(const Context& ctx, EditLocks* locks);

// A point by its address, .N or a unique part of its name (the text as
// typed, UTF-8); Fails with kExitRefused and the candidates otherwise.
size_t SelectPoint(const Store& store, const std::string& spec);
// For a command that only reads one point: the installation without the
// point database, and the one point `spec` names, found in one pass through
// the file. Fails like SelectPoint otherwise, or with `lookup` (may be
// null) set and false returned when `may_be_missing`.
bool ReadOnePoint(const Context& ctx, const std::string& spec, Store* store, _TPointstruct* point,
                  bool may_be_missing = false, PointLookup* lookup = nullptr);

// Opens an edit session on the installation (Fail on error), and commits it
// (Fail on error), printing nothing.
class EditSession;
struct DataFiles;
void OpenOrFail(const Context& ctx, EditSession* session, bool may_be_empty = false);
// The same for a command that changes one point's money only: the session
// holds just the point `spec` names (EditSession::OpenPoint), as its point 0.
void OpenPointOrFail(const Context& ctx, EditSession* session, const std::string& spec);
void CommitOrFail(EditSession* session, const DataFiles& files, const std::string& log_text);

// Takes the edit locks, then loads the installation (Fail on error).
void LockAndLoad(const Context& ctx, EditLocks* locks, Store* store);

// The file of a template NAME: a name of InstallationTemplates, else the
// path of a template file. Fails (input refused) for a name whose path the
// setup leaves empty.
std::string TemplatePath(const Store& store, const std::string& name);

// "kvx: warning: PROBLEM -- ADVICE" on standard error for every problem that
// the files show (the netmail area is not opened).
void WarnAboutInstallation(const Store& store);

void AddDataCommands(CLI::App& app, Context& ctx);    // export, import, setup
void AddPointCommands(CLI::App& app, Context& ctx);   // points ...
void AddMailCommands(CLI::App& app, Context& ctx);    // send, area ...
void AddAreaCheckCommands(CLI::App& app, Context& ctx);  // area check, area repair
void AddStatsCommand(CLI::App& app, Context& ctx);    // stats
void AddTemplateCommands(CLI::App& app, Context& ctx);  // template ...
void AddJournalCommands(CLI::App& app, Context& ctx); // journal, undo
void AddPreviewCommand(CLI::App& app, Context& ctx);    // preview
void AddCheckCommand(CLI::App& app, Context& ctx);      // check
void AddAreaTidyCommands(CLI::App& app, Context& ctx);  // area delete, area purge
void AddLogCommand(CLI::App& app, Context& ctx);        // log
void AddWebCommand(CLI::App& app, Context& ctx);        // web, web passwd

}  // namespace kvx

#endif  // KVX_CLI_COMMANDS_H_
