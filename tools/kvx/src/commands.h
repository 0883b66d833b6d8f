// The commands of kvx, registered on the CLI11 application by main().
#ifndef KVX_TOOLS_COMMANDS_H_
#define KVX_TOOLS_COMMANDS_H_

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "kvx_lists.h"
#include "kvx_platform.h"
#include "kvxsub.h"
#include "msgapi.h"
#include "store.h"

namespace kvx {

struct Context {
  std::string dir_option;  // --dir; empty: KVX_PATH
};

// Prints "kvx: <message>" on standard error and ends the command with `code`.
[[noreturn]] void Fail(int code, const std::string& message);

// The installation directory, and the installation loaded from it (Fail on
// error).
std::string InstallDir(const Context& ctx);
void LoadOrFail(const Context& ctx, Store* store);

// Takes the running flag of the installation for the rest of the command.
void LockOrFail(const std::string& dir, RunningFlag* flag);

// A point by its number in the point database (1-based) or its address.
size_t SelectPoint(const Store& store, const std::string& spec);

// The netmail area of the setup, opened and locked as kvx_com opens it; null
// with a message on failure. CloseNetmailArea unlocks and closes it.
HAREA OpenNetmailArea(_TGlobsetup* setup, std::string* error);
void CloseNetmailArea(HAREA area);

// What a command that writes netmails needs: the network entries as the
// library's list, the log (when the setup keeps one) and the netmail area,
// opened and locked. Fails when the area cannot be opened; closes all at its
// end.
class MailSession {
 public:
  explicit MailSession(Store* store);
  ~MailSession();
  MailSession(const MailSession&) = delete;
  MailSession& operator=(const MailSession&) = delete;
  TNetList* nets() { return &nets_; }
  TLog* log() { return log_.get(); }
  HAREA area() { return area_; }

 private:
  TNetList nets_;
  std::unique_ptr<TLog> log_;
  HAREA area_ = nullptr;
};

// Takes the running flag, then loads the installation (Fail on error).
void LockAndLoad(const Context& ctx, RunningFlag* flag, Store* store);

// Today as a date record.
_CDATE Today();

void AddDataCommands(CLI::App& app, Context& ctx);    // export, import, setup
void AddPointCommands(CLI::App& app, Context& ctx);   // points ...
void AddMailCommands(CLI::App& app, Context& ctx);    // send, area ...
void AddStatsCommand(CLI::App& app, Context& ctx);    // stats
void AddTemplateCommands(CLI::App& app, Context& ctx);  // template ...

}  // namespace kvx

#endif  // KVX_TOOLS_COMMANDS_H_
